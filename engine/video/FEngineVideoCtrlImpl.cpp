/*
 * Turns camera pictures into named items of the picture service and turns the items of other
 * participants back into pictures for the callback. Outgoing pictures of both forms go through
 * send(), which picks the size row, keeps the encoder matching it, decides on key frames and hands
 * over the payload. Incoming camera items arrive as unknown pictures and pass through
 * onUnknownReceived, decodeCameraFrame and deliver; ordinary pictures go through onPictureNotified
 * and onPictureReceived. The stream maps remember which clients were already announced. Detaching
 * only sets m_noService and removes the handlers, so code that must be silent while detached tests
 * that flag and not just the service reference.
 */
#include "FEngineVideoCtrlImpl.h"

#include <cwchar>
#include <type_traits>
#include <utility>
#include <string>

#include "CNSLog.h"
#include "FTypeGuid.h"

namespace FSpace {

namespace {

constexpr const wchar_t* kFramePrefix = L"H264:FRAME";
// Must equal the length of kFramePrefix, five characters for "H264:" and five for "FRAME", as
// onUnknownReceived compares exactly this many.
constexpr size_t kFramePrefixLength = 10;

std::wstring frameName(uint32_t counter) { return kFramePrefix + std::to_wstring(counter); }

using Hold = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// Removes by the index that contains() puts in at, so the caller must hold m_lock from the lookup
// to the removal.
template <class M>
bool removeKey(M& map, int key)
{
    long at = -1;
    if (!map.contains(key, at))
        return false;
    map.il_removeAt(at);
    return true;
}

}  // namespace

// m_yuv is declared before m_callback and so is initialised first; it has to read the parameter,
// not the member. Without a callback it is false.
FEngineVideoCtrlImpl::FEngineVideoCtrlImpl(FEngineVideoCallback* callback)
    : m_yuv(callback != nullptr && callback->canProcessYUVFrames()),
      m_callback(callback),
      m_clock([] { return std::chrono::steady_clock::now(); })
{
}

FEngineVideoCtrlImpl::~FEngineVideoCtrlImpl()
{
    // A platform that did not detach first would leave the service calling
    // into a destroyed controller: the handlers go with it.
    if (!m_noService)
        PictureService(FReference<FComSessionPicture>());
    Hold hold(m_lock);
    m_decoders.removeAll();
    m_pictureStreams.removeAll();
    m_yuvStreams.removeAll();
    m_encoder = nullptr;
    m_service = FReference<FComSessionPicture>();
}

// Returns a reference of the caller's own, so the service can be used after m_lock is released. It
// still returns the previous service after a detach.
FReference<FComSessionPicture> FEngineVideoCtrlImpl::currentService()
{
    Hold hold(m_lock);
    return m_service;
}

void FEngineVideoCtrlImpl::PictureService(FReference<FComSessionPicture> service)
{
    FReference<FComSessionPicture> current;
    {
        Hold hold(m_lock);
        current = m_service;
        // Set before the handlers are removed, so a handler already running on another thread
        // finds the flag and skips its callback.
        m_noService = !service;
    }
    // The events' locks are taken without ours: their handlers take ours.
    using Delegate = Picture::PictureNotifiedDelegate<FEngineVideoCtrlImpl>;
    auto each = [this](Picture& target, bool add) {
        const std::pair<FEvent<Picture, Arg>*, void (FEngineVideoCtrlImpl::*)(Picture*, Arg&)> handlers[] = {
            {&target.PictureNotified, &FEngineVideoCtrlImpl::onPictureNotified},
            {&target.PictureReceived, &FEngineVideoCtrlImpl::onPictureReceived},
            {&target.PictureCleared, &FEngineVideoCtrlImpl::onPictureCleared},
            {&target.UnknownReceived, &FEngineVideoCtrlImpl::onUnknownReceived},
        };
        for (const auto& [event, method] : handlers) {
            if (add)
                event->add(new Delegate(this, method));
            else
                event->remove(new Delegate(this, method));  // found by object and function
        }
    };
    // The old handlers go first, so attaching the same service again does not register them twice.
    // After a detach m_service still names the old service, which is why current can equal service
    // here.
    if (current)
        each(*current, false);
    if (service) {
        each(*service, true);
        Hold hold(m_lock);
        m_service = service;
    }
}

void FEngineVideoCtrlImpl::setClock(FEngineVideoCtrl::Clock clock)
{
    // An empty function is ignored, so m_clock can be called without a check in send().
    if (clock)
        m_clock = std::move(clock);
}

bool FEngineVideoCtrlImpl::getCurrentVideoCamSize(FEngineVideoQuality::sVideoSize& out, bool h264) const
{
    return FEngineVideoQuality::getCamVideoSizeFromQuality(m_quality, out, h264);
}

// Runs on the capture thread, which alone uses the item counter, frame number and key-frame time.
// The encode function is called without m_lock and only once the service has agreed to take the
// item.
template <class Encode>
bool FEngineVideoCtrlImpl::send(int pictureWidth, int pictureHeight, bool checkSize, Encode encode)
{
    FEngineVideoQuality::sVideoSize size;
    if (!FEngineVideoQuality::getCamVideoSizeFromQuality(m_quality, size, true)) {
        CNSLog("getCurrentVideoCamSize failed!");
        return false;
    }
    // A taller picture is accepted: the encoder reads its first rows.
    if (checkSize && (pictureWidth != size.width || pictureHeight < size.height)) {
        CNSDbgLog("currently selected video resolution does not match size of given video frame. Frame dropped.");
        return false;
    }
    bool key = false;
    FRef<FH264Encoder> encoder;
    {
        Hold hold(m_lock);
        // Quality() is compared with the row's level, not with the quality number. In the initial
        // table, qualities 1 and 2 are both 320x240 but have levels 5 and 7, so switching between
        // them still replaces the encoder.
        if (m_encoder
            && (m_encoder->Width() != size.width || m_encoder->Height() != size.height
                || m_encoder->Quality() != size.level)) {
            if (m_tracing)
                m_encoder->stopTracing();
            m_encoder = nullptr;
            CNSLog("Resolution does not match, need new H264 Encoder");
            key = true;
        }
        if (!m_encoder) {
            m_encoder = FRef<FH264Encoder>(
                new FH264Encoder(size.width, size.height, static_cast<unsigned char>(size.level)));
            if (m_tracing)
                m_encoder->traceOutputWithId(0);
            CNSDbgLog("New H264 Encoder created (%d, %d), quality: %d", size.width, size.height, size.level);
        }
        // A reference of its own lets the encoder work after the lock is released, so receiving
        // threads need not wait for an encode.
        encoder = m_encoder;
    }
    const auto now = m_clock();
    // The cast drops fractions, so the time rule asks for a key frame from 6 whole seconds on: 5.9
    // s counts as 5 and does not. The first picture has no earlier time and is a key frame.
    if (!m_lastKeyFrame || std::chrono::duration_cast<std::chrono::seconds>(now - *m_lastKeyFrame).count() > 5)
        key = true;
    m_frameNumber = key ? 0 : m_frameNumber + 1;

    FReference<FComSessionPicture> service = currentService();
    if (m_noService || !service)
        return true;
    const std::wstring name = frameName(m_itemCounter);
    // Asked before encoding: later H.264 frames may be predicted from earlier ones, so a frame
    // should not enter the encoder's history if receivers will not get it.
    if (!service->canSendPicture(name.c_str()))
        return true;
    TFBinary<unsigned char> buffer;
    // A failed encode sends the flag byte alone, which receivers decode to nothing.
    encode(*encoder, buffer, key);
    TFBinary<unsigned char> payload;
    const unsigned char flag = key ? 1 : 0;
    payload.append(&flag, 1);
    if (buffer.Size() > 0)
        payload.append(buffer.Data(), buffer.Size());
    service->sendPicture(name.c_str(), payload, FGUID(), m_frameNumber);
    // Moves on only after a send, so a refused picture leaves its name to the next one. The names
    // run from 0 to 9 and start again at 0.
    m_itemCounter = m_itemCounter >= 9 ? 0 : m_itemCounter + 1;
    // Noted only for a key frame handed to the service; one that was due by time but refused stays
    // due for the next picture.
    if (key)
        m_lastKeyFrame = now;
    return true;
}

bool FEngineVideoCtrlImpl::sendMP4(FRef<FWinDIBSurface> picture)
{
    if (!picture)
        return false;
    return send(picture->Width(), picture->Height(), true,
                [&picture](FH264Encoder& encoder, TFBinary<unsigned char>& buffer, bool key) {
                    encoder.encodeFrame(*picture, buffer, key);
                });
}

bool FEngineVideoCtrlImpl::sendSampleBuffer(const FCameraSample& sample)
{
    // Passes false for checkSize, so the sample's width and height do not decide whether it is
    // accepted; the encoder still gets the size of the selected row.
    return send(sample.width, sample.height, false,
                [&sample](FH264Encoder& encoder, TFBinary<unsigned char>& buffer, bool key) {
                    encoder.encodeFrameBuffer(sample, buffer, key);
                });
}

bool FEngineVideoCtrlImpl::stopSendMP4Video()
{
    FReference<FComSessionPicture> service = currentService();
    if (service) {
        TFBinary<unsigned char> empty;
        service->sendPicture(L"", empty, FGUID(), 0);
        // Covers every value m_itemCounter can take, so the name used last is among them without
        // reading the capture thread's counter here.
        for (uint32_t i = 0; i < 10; ++i) {
            TFBinary<unsigned char> none;
            service->sendPicture(frameName(i).c_str(), none, FGUID(), 0);
        }
    }
    return true;
}

void FEngineVideoCtrlImpl::traceStreams(bool on)
{
    Hold hold(m_lock);
    // Also read where encoders and decoders are created, so those made later start out tracing.
    m_tracing = on;
    if (m_encoder) {
        if (on)
            m_encoder->traceOutputWithId(0);
        else
            m_encoder->stopTracing();
    }
    for (long i = 0; i < m_decoders.getCount(); ++i) {
        FRef<FH264Decoder>& decoder = m_decoders[i].value;
        if (on)
            decoder->traceInputWithId(m_decoders[i].key);
        else
            decoder->stopTracing();
    }
}

// Only asks for the announced picture; its content is handled in onPictureReceived.
void FEngineVideoCtrlImpl::onPictureNotified(Picture* sender, Arg& arg)
{
    if (sender != nullptr)
        sender->requestPicture(arg.iClientId, arg.strName.c_str());
}

void FEngineVideoCtrlImpl::onPictureReceived(Picture* sender, Arg& arg)
{
    if (sender == nullptr)
        return;
    const int c = arg.iClientId;
    // Streams only for participants: a peer naming other ids makes the map no longer.
    if (!sender->getClient(c))
        return;
    FRef<Picture::Codec> picture = sender->getPicture(c, arg.strName.c_str());
    if (!picture)
        return;
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>());
    picture->serialize(*bytes);
    bool isNew = false;
    {
        Hold hold(m_lock);
        long at = -1;
        isNew = !m_pictureStreams.contains(c, at);
        // The null surface just marks the client as having a stream. Surfaces decoded by deliver()
        // use the same map, so a client's still and camera pictures then share one
        // onNewVideoStream call.
        m_pictureStreams.add(c, FRef<FWinSurface>());
    }
    if (m_noService || m_callback == nullptr)
        return;
    const auto width = static_cast<unsigned int>(picture->Width());
    const auto height = static_cast<unsigned int>(picture->Height());
    if (isNew)
        m_callback->onNewVideoStream(static_cast<unsigned int>(c), width, height);
    m_callback->onReceivedJPEG(static_cast<unsigned int>(c), bytes, width, height);
}

// Forgetting the client's streams makes its next picture count as new, so onNewVideoStream is
// called again before it.
void FEngineVideoCtrlImpl::onPictureCleared(Picture* sender, Arg& arg)
{
    const int c = arg.iClientId;
    {
        Hold hold(m_lock);
        removeKey(m_pictureStreams, c);
        removeKey(m_yuvStreams, c);
        // A client that left keeps no decoder. The service clears every
        // picture of a leaving client (an empty name) while the session may
        // still list it.
        const wchar_t* name = arg.strName.c_str();
        const bool everyPicture = name == nullptr || *name == 0;
        if (everyPicture || (sender != nullptr && !sender->getClient(c)))
            removeKey(m_decoders, c);
    }
    if (!m_noService && m_callback != nullptr)
        m_callback->onRemoveVideoStream(static_cast<unsigned int>(c));
}

void FEngineVideoCtrlImpl::onUnknownReceived(Picture* sender, Arg& arg)
{
    const wchar_t* name = arg.strName.c_str();
    // The null test must come before wcslen. Only the prefix is compared: "H264:FRAME7" passes,
    // and the digit is not looked at.
    if (sender == nullptr || name == nullptr || std::wcslen(name) < kFramePrefixLength
        || std::wcsncmp(name, kFramePrefix, kFramePrefixLength) != 0 || !currentService())
        return;
    FRef<TFBinary<unsigned char>> bytes = sender->getBytes(arg.iClientId, name, 0);
    if (bytes)
        decodeCameraFrame(*sender, arg.iClientId, *bytes);
}

void FEngineVideoCtrlImpl::decodeCameraFrame(Picture& service, int c, const TFBinary<unsigned char>& bytes)
{
    // Decoders only for participants: a peer naming other ids makes none.
    if (!service.getClient(c))
        return;
    if (bytes.isEmpty()) {
        // Carries the result out of the locked block, because the callback must run without
        // m_lock.
        bool removed = false;
        {
            Hold hold(m_lock);
            long at = -1;
            if (m_decoders.contains(c, at)) {
                if (m_tracing)
                    m_decoders[at].value->stopTracing();
                m_decoders.il_removeAt(at);
                removed = true;
            }
        }
        if (removed && !m_noService && m_callback != nullptr)
            m_callback->onRemoveVideoStream(static_cast<unsigned int>(c));
    }
    FRef<FH264Decoder> decoder;
    {
        // Lookup and creation share one lock, so two threads receiving for the same client cannot
        // each create a decoder.
        Hold hold(m_lock);
        decoder = m_decoders.Item(c, FRef<FH264Decoder>());
        if (!decoder) {
            decoder = FRef<FH264Decoder>(new FH264Decoder(m_yuv));
            if (m_tracing)
                decoder->traceInputWithId(c);
            m_decoders.add(c, decoder);
        }
    }
    // Without the flag byte; a copy, as the service may share its bytes.
    TFBinary<unsigned char> frameBuffer;
    // A payload of 501 bytes gives 500 bytes of frame data; a lone flag byte leaves the buffer
    // empty.
    if (bytes.Size() > 1)
        frameBuffer.assign(bytes.Data() + 1, bytes.Size() - 1);
    // The decoder was constructed with the same m_yuv, which does not change after construction,
    // so the picture type chosen here matches its output.
    if (m_yuv)
        deliver<FYUVFrame>(c, decoder, frameBuffer);
    else
        deliver<FWinDIBSurface>(c, decoder, frameBuffer);
}

// Takes the decoder by value, so it stays alive during decoding even if another thread removes it
// from the map.
template <class P>
void FEngineVideoCtrlImpl::deliver(int c, FRef<FH264Decoder> decoder, TFBinary<unsigned char>& frameBuffer)
{
    FRef<P> picture;
    const int result = decoder->decodeFrame(frameBuffer, picture);
    if (result == -1) {
        CNSDbgLog("H264-Decoder: no complete frame in packet");
        return;
    }
    if (result != 0 || !picture)
        return;
    bool isNew = false;
    unsigned int width = 0;
    unsigned int height = 0;
    {
        Hold hold(m_lock);
        long at = -1;
        // Must be if constexpr, as the two picture types are read differently: a planar frame has
        // width and height fields, a surface has Width() and Height().
        if constexpr (std::is_same_v<P, FYUVFrame>) {
            isNew = !m_yuvStreams.contains(c, at);
            m_yuvStreams.add(c, picture);
            width = static_cast<unsigned int>(picture->width);
            height = static_cast<unsigned int>(picture->height);
        } else {
            isNew = !m_pictureStreams.contains(c, at);
            m_pictureStreams.add(c, FRef<FWinSurface>(picture));
            width = static_cast<unsigned int>(picture->Width());
            height = static_cast<unsigned int>(picture->Height());
        }
    }
    if (m_noService || m_callback == nullptr)
        return;
    // Decided under the lock but called after it, and before the picture itself, so the platform
    // knows the stream's size first.
    if (isNew)
        m_callback->onNewVideoStream(static_cast<unsigned int>(c), width, height);
    if constexpr (std::is_same_v<P, FYUVFrame>)
        m_callback->onReceivedFrame(static_cast<unsigned int>(c), picture);
    else
        m_callback->onReceivedPicture(static_cast<unsigned int>(c), picture);
}

}  // namespace FSpace
