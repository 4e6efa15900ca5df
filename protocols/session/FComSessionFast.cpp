// Fast packages: camera video out through the packager's video fast channel,
// received video and sound packages to the session's events and to every
// attached service, sealed and opened with client-to-client encryption.

#include <memory>

#include "FComSession.h"
#include "FComSessionService.h"

namespace FSpace {

namespace {

constexpr int VideoFastChannel = 2;
constexpr unsigned int SoundKind = 1;
constexpr unsigned int VideoKind = 2;

FComSession::SoundArg soundArg(int clientId, const wchar_t* name, void* data, unsigned int length)
{
    FComSession::SoundArg arg;
    arg.iClientId = clientId;
    if (name != nullptr) {
        arg.strName = FGStr<wchar_t>(name);
    }
    arg.data = data;
    arg.length = length;
    return arg;
}

}  // namespace

void FComSession::setEncryptionPrototype(FRef<FEncByteStream> prototype)
{
    Guard guard(*this);
    m_refEncStream = prototype;
}

bool FComSession::encodeFastPackageData(TFBinary<unsigned char>& data, bool decode)
{
    // A fresh clone per package: each payload is sealed on its own, and the
    // work runs outside the session lock.
    std::unique_ptr<FEncByteStream> clone;
    {
        Guard guard(*this);
        const FRef<FEncByteStream>& stream = decode ? m_refDecStream : m_refEncStream;
        if (stream) {
            clone.reset(stream->clone());
        }
    }
    if (!clone) {
        return true;
    }
    long written = 0;
    if (clone->write(data.Data(), data.Size(), written) != 0 && !decode) {
        // What the stream holds now is no sealed frame; the caller sends nothing.
        return false;
    }
    // Whatever the stream made is the payload, nothing included: a package
    // the decryption cannot open must not pass on as it came.
    const long long ready = clone->Size();
    TFBinary<unsigned char> out;
    if (ready > 0) {
        std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<size_t>(ready)]);
        long got = 0;
        clone->read(block.get(), static_cast<long>(ready), got);
        if (got > 0) {
            out.setData(block.release(), got, true);
        }
    }
    data = std::move(out);
    return true;
}

bool FComSession::sendVideoData(TFBinary<unsigned char>& data, int parameter)
{
    if (!encodeFastPackageData(data, false)) {
        logSession("Video frame not sent: its encryption failed");
        return false;
    }
    if (data.isEmpty()) {
        return true;
    }
    if (!LocalClient() || !canSendVideoData()) {
        return false;
    }
    // The packager queues or drops the package itself (a channel without a
    // ready transporter); once handed over, the frame is the packager's.
    m_refPackager->sendFastPackage(VideoFastChannel, data.Data(), data.Size(), parameter, false, 0, 0);
    return true;
}

void FComSession::onFastPackageReceived(IFComPackager*, FComFastPackage* package)
{
    if (package == nullptr) {
        return;
    }
    // The length counts the 12 header bytes; a shorter one carries nothing.
    const long length = package->ContentLength();
    TFBinary<unsigned char> payload;
    if (length > 0 && package->content != nullptr) {
        payload.assign(package->content, length);
    }
    encodeFastPackageData(payload, true);
    const unsigned int kind = package->type & 0xFFu;
    const int clientId = package->param;
    const unsigned int size = static_cast<unsigned int>(payload.Size());
    if (kind == VideoKind) {
        onVideoReceived(clientId, payload.Data(), size);
    } else if (kind == SoundKind) {
        onSoundReceived(clientId, L"MIC", payload.Data(), size);
    }
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onFastPackageReceived(kind, clientId, payload.Data(), size);
    }
}

void FComSession::onSoundNotified(const int& clientId, const wchar_t* name, void* data, unsigned int length)
{
    SoundArg arg = soundArg(clientId, name, data, length);
    SoundNotified.raise(this, arg);
}

void FComSession::onSoundReceived(const int& clientId, const wchar_t* name, void* data, unsigned int length)
{
    SoundArg arg = soundArg(clientId, name, data, length);
    SoundReceived.raise(this, arg);
}

void FComSession::onSoundCleared(const int& clientId, const wchar_t* name, void* data, unsigned int length)
{
    SoundArg arg = soundArg(clientId, name, data, length);
    SoundCleared.raise(this, arg);
}

void FComSession::onVideoReceived(int clientId, const unsigned char* data, unsigned int length)
{
    VideoReceivedArg arg;
    arg.iClientId = clientId;
    arg.data = data;
    arg.length = length;
    VideoReceived.raise(this, arg);
}

}  // namespace FSpace
