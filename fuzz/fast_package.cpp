// Fast packages as the packager hands them on, in state 40: arbitrary type,
// parameter and payload, with and without a decryptor, to a session with a
// service that reads every byte it is given and listeners on the video and
// sound events. Lengths below the 12 header bytes come too. With both
// streams set, every payload must also seal and open to itself. The first
// byte picks the streams; then each package is type (4 bytes), parameter
// (4), a short-length byte (its top bit asks for a length below 12 without
// content), payload length (2) and the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FComFastPackage.h"
#include "FComSessionService.h"
#include "FEncCryptAes.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

unsigned int g_sum = 0;

void touch(const unsigned char* data, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i) {
        g_sum += data[i];
    }
}

class Reader : public FComSessionService {
public:
    void onFastPackageReceived(unsigned int kind, int clientId, const unsigned char* data,
                               unsigned int length) override
    {
        g_sum += kind + static_cast<unsigned int>(clientId);
        touch(data, length);
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
};

struct Harness : OnlineScriptedSession {
    Harness()
    {
        session->attachService(FReference<FComSessionService>(new Reader()));
        session->VideoReceived.add(new FEventDelegate<Harness, FComSession, FComSession::VideoReceivedArg>(
            this, &Harness::video));
        session->SoundReceived.add(
            new FEventDelegate<Harness, FComSession, FComSession::SoundArg>(this, &Harness::sound));
    }
    void video(FComSession*, FComSession::VideoReceivedArg& arg) { touch(arg.data, arg.length); }
    void sound(FComSession*, FComSession::SoundArg& arg)
    {
        touch(static_cast<const unsigned char*>(arg.data), arg.length);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = *data++;
    --size;
    static Harness h;
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const bool decrypting = (flags & 1) != 0;
    const bool encrypting = (flags & 2) != 0;
    h.session->setDecryptionPrototype(decrypting
                                          ? FRef<FEncByteStream>(new FEncCryptAesDecStream(false, key, 32, nullptr))
                                          : FRef<FEncByteStream>());
    h.session->setEncryptionPrototype(encrypting
                                          ? FRef<FEncByteStream>(new FEncCryptAesEncStream(false, key, 32, nullptr))
                                          : FRef<FEncByteStream>());
    while (size > 0) {
        FComFastPackage package;
        package.type = takeBytes(data, size, 4);
        package.param = static_cast<int32_t>(takeBytes(data, size, 4));
        const uint8_t shortLength = static_cast<uint8_t>(takeBytes(data, size, 1));
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        if ((shortLength & 0x80) != 0) {
            package.length = shortLength % 12;
        } else {
            package.length = static_cast<uint32_t>(length + 12);
            if (length > 0) {
                package.content = new unsigned char[length];
                std::memcpy(package.content, data, length);
            }
        }
        h.session->onFastPackageReceived(h.packager, &package);

        if (decrypting && encrypting) {
            TFBinary<unsigned char> payload(data, static_cast<long>(length));
            if (!h.session->encodeFastPackageData(payload, false) || !h.session->encodeFastPackageData(payload, true) ||
                payload.Size() != static_cast<long>(length) ||
                (length > 0 && std::memcmp(payload.Data(), data, length) != 0)) {
                std::abort();  // a sealed payload must open to itself
            }
        }
        data += length;
        size -= length;
    }
    return 0;
}
