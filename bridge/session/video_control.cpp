/*
 * Carries camera samples into the engine and hands the pictures, frames and stream events the
 * engine reports to the owner. On the way in, send_video_frame first brings the engine's size for
 * the current quality in line with the sample, then passes planes on directly or builds a
 * bottom-up surface. On the way out, the callbacks get the owner from renderingOwner and do
 * nothing when it returns none; pictures are wrapped as a VideoFrame first. Methods that use the
 * session or the service copy the reference under m_lock and work on the copy after letting go.
 * The shut-down flag goes one way, so a control cannot be started again after shutdown.
 */
#include "video_control.h"

#include <cstring>
#include <utility>
#include <vector>

#include "CNSLog.h"
#include "FComSessionPermissionKmo.h"
#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEngineVideoQuality.h"
#include "FPictureLimits.h"

namespace FSpace {

namespace {

FComSessionPicture::CodecList pictureCoders()
{
    FComSessionPicture::CodecList coders;
    for (const unsigned char quality : {60, 40, 15})
        coders.add(FRef<FComSessionPicture::Codec>(new FEncPictureRgbJpeg(quality)));
    coders.add(FRef<FComSessionPicture::Codec>(new FEncPictureRgbGif()));
    return coders;
}

using Buffer = FRef<TFBinary<unsigned char>>;

// The last two plane arguments are width and 4, where a YUV plane passes its stride and 1. Rows
// must therefore follow each other without padding, and both callers fill exactly width * height *
// 4 bytes.
VideoFrame rgbFrame(Buffer buffer, uint32_t width, uint32_t height)
{
    return VideoFrame(VideoFrame::RGB, width, height, {ImagePlane(std::move(buffer), width, height, width, 4)});
}

}  // namespace

video_control::video_control(FReference<FComSession> session, std::weak_ptr<FVideoControlOwner> owner,
                             bool fastPackets)
    : FEngineVideoCtrl(this),
      m_pictureService(new FComSessionPicture(pictureCoders(), fastPackets)),
      m_session(std::move(session)),
      m_owner(std::move(owner))
{
    // This has to wait for the constructor body: the engine base is built before the members, so
    // m_pictureService does not exist while that base is constructed.
    PictureService(m_pictureService);
    setQuality(1);
}

video_control::~video_control()
{
    // The service may still be raising one of its events on another thread
    // (shutdown from a callback returns at once there): detaching again
    // waits for that raise to end before the engine goes.
    PictureService(FReference<FComSessionPicture>());
    // The lock object ends with the destructor body, before the member m_lock is destroyed. After
    // an earlier shutdown both references are already empty and the two assignments change
    // nothing.
    Hold hold(m_lock);
    m_pictureService = FReference<FComSessionPicture>();
    m_session = FReference<FComSession>();
}

void video_control::start()
{
    FReference<FComSessionPicture> service;
    FReference<FComSession> session;
    {
        // The flag and both references are read in one locked step, so start cannot see a clear
        // flag together with references that shutdown has already taken. The copies keep both
        // objects alive for the rest of the call.
        Hold hold(m_lock);
        if (m_shutDown) {
            CNSLogWithStackTrace("start called after shutdown");
            return;
        }
        service = m_pictureService;
        session = m_session;
    }
    // Attaching comes before starting, the reverse of stop. Without a session the service is still
    // started, just not attached.
    if (session && service)
        session->attachService(FReference<FComSessionService>(service));
    if (service)
        service->start();
}

void video_control::stop()
{
    FReference<FComSessionPicture> service;
    FReference<FComSession> session;
    bool shutDown = false;
    {
        // The three values are copied together so that they belong to the same moment. A shutdown
        // that comes later does not pull the objects away from this call.
        Hold hold(m_lock);
        shutDown = m_shutDown;
        service = m_pictureService;
        session = m_session;
    }
    if (shutDown) {
        CNSLog("video_control stop called after shutdown");
        return;
    }
    if (!service)
        return;
    // The session lets go of the service before it is stopped, mirroring the order in start.
    if (session)
        session->detachService(FReference<FComSessionService>(service));
    service->stop();
}

// Neither detaches the service from the session nor stops it by name; that is the work of stop,
// which must be called before this, because afterwards it only logs.
void video_control::shutdown()
{
    FReference<FComSessionPicture> service;
    FReference<FComSession> session;
    {
        Hold hold(m_lock);
        if (m_shutDown)
            return;
        // Setting the flag under the same lock that tests it lets exactly one caller go on, even
        // when two threads call shutdown at once.
        m_shutDown = true;
        m_owner.reset();
        // The references move into locals declared outside the block, so they are released on
        // return, after the lock is free and the engine has let go of the service.
        service = std::move(m_pictureService);
        session = std::move(m_session);
        m_pictureService = FReference<FComSessionPicture>();
        m_session = FReference<FComSession>();
    }
    // Outside the lock: detaching waits for raises on other threads, whose
    // callbacks take the lock.
    PictureService(FReference<FComSessionPicture>());
}

FVideoSize video_control::get_prefered_video_size() const
{
    FEngineVideoQuality::sVideoSize size;
    if (!getCurrentVideoCamSize(size, true)) {
        CNSLog("Cannot determine correct video size");
        return {};
    }
    return {static_cast<double>(size.width), static_cast<double>(size.height)};
}

void video_control::stop_video()
{
    // After shutdown the engine no longer has a picture service, so the request is dropped instead
    // of being passed on.
    if (!m_shutDown)
        stopSendMP4Video();
}

bool video_control::autoShareVideo() const
{
    FReference<FComSession> session;
    {
        Hold hold(m_lock);
        session = m_session;
    }
    if (!session)
        return false;
    // The manager reference is held to the end of the method because kmo is only a plain pointer
    // into the same object. A missing manager, or one of another type, makes the cast yield null
    // and the answer false.
    const FRef<FComSessionPermissionManager> manager = session->PermissionManager();
    const auto* kmo = dynamic_cast<const FComSessionPermissionManagerKmo*>(manager.get());
    if (kmo == nullptr)
        return false;
    const FComSessionPermissionManagerKmo::Bindable flag = kmo->bindableVideo_AutoShare();
    // The bindable itself may be empty, so it is tested before its value is read; an empty one
    // counts as false.
    return flag && flag->Value();
}

void video_control::send_video_frame(const FCameraSample& sample)
{
    if (m_shutDown)
        return;
    const int width = sample.width;
    const int height = sample.height;
    FEngineVideoQuality::sVideoSize size;
    if (!getCurrentVideoCamSize(size, true)) {
        CNSLog("No current video cam size defined, dropping video frame");
        return;
    }
    const int quality = getQuality();
    // The engine's size for this quality follows the camera. With 640 x 480 set and a 1280 x 720
    // sample, the quality is given 1280 x 720; the log line shows the size being replaced.
    if (size.width != width || size.height != height) {
        CNSLog("Redefining video size: (%d, %d) for quality: %d", size.width, size.height, quality);
        FEngineVideoQuality::setSupportedCamVideoSizeForQuality(quality, width, height);
    }
    // The plane count alone decides that a sample is planar; its format is not looked at until the
    // packed formats below.
    if (sample.planeCount == 3) {
        sendPlanesToEngine(sample);
        return;
    }
    // The surface is as large as the sample says: a size beyond the picture
    // bound, or rows that cannot hold it, are no picture.
    const bool packed = sample.format == FCameraSample::FormatARGB32 || sample.format == FCameraSample::FormatBGRA;
    // The bound is asked first, so width * 4 is worked out only for a width it admits. The stride
    // may be larger than width * 4, but not smaller.
    if (!FPictureLimits().admits(width, height)
        || (packed && (sample.planes[0] == nullptr || sample.strides[0] < width * 4))) {
        CNSLog("video_control: camera sample %d x %d not usable, dropped", width, height);
        return;
    }
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // The trailing parentheses zero the memory. A sample that is neither planar nor in one of the
    // two packed formats copies nothing and goes out as an all-zero surface of its size.
    auto* pixels = new unsigned char[rowBytes * static_cast<size_t>(height)]();
    if (packed) {
        // The sample's first row becomes the surface's last memory row: a
        // surface is stored bottom-up.
        for (int r = 0; r < height; ++r) {
            // Reading steps by the sample's stride and writing by rowBytes, so padding at the end
            // of camera rows is left behind. With three rows, row 0 lands in memory row 2 and row
            // 2 in memory row 0.
            const unsigned char* from = sample.planes[0] + static_cast<size_t>(r) * sample.strides[0];
            unsigned char* to = pixels + static_cast<size_t>(height - 1 - r) * rowBytes;
            if (sample.format == FCameraSample::FormatBGRA) {
                std::memcpy(to, from, rowBytes);
            } else {
                // Reverses the four bytes of each pixel, turning A, R, G, B into the B, G, R, A
                // order of the other branch: FF 10 20 30 becomes 30 20 10 FF.
                for (size_t x = 0; x < rowBytes; x += 4) {
                    to[x] = from[x + 3];
                    to[x + 1] = from[x + 2];
                    to[x + 2] = from[x + 1];
                    to[x + 3] = from[x];
                }
            }
        }
    }
    sendSurfaceToEngine(FRef<FWinDIBSurface>(new FWinDIBSurface(width, height, 32, pixels, true)));
}

// Turns the weak owner into a strong one, which keeps it alive until the calling callback is done
// with it. Whether it draws is asked after the lock is released, so the owner may call back into
// the control.
std::shared_ptr<FVideoControlOwner> video_control::renderingOwner()
{
    if (m_shutDown)
        return nullptr;
    std::shared_ptr<FVideoControlOwner> owner;
    {
        Hold hold(m_lock);
        owner = m_owner.lock();
    }
    if (!owner || !owner->videoRenderingSupported())
        return nullptr;
    return owner;
}

void video_control::onReceivedFrame(unsigned int client, FRef<FYUVFrame> frame)
{
    const std::shared_ptr<FVideoControlOwner> owner = renderingOwner();
    if (!owner || !frame)
        return;
    const FYUVFrame& f = *frame;
    // Negative sizes become 0; a plain cast would turn -1 into 4294967295. The last two arguments
    // to the owner are still the frame's own signed values.
    const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); };
    std::vector<ImagePlane> planes{
        ImagePlane(f.Y, u32(f.width), u32(f.height), u32(f.yStride), 1),
        ImagePlane(f.U, u32(f.chromaWidth), u32(f.chromaHeight), u32(f.chromaStride), 1),
        ImagePlane(f.V, u32(f.chromaWidth), u32(f.chromaHeight), u32(f.chromaStride), 1),
    };
    const VideoFrame videoFrame(VideoFrame::YUV, u32(f.width), u32(f.height), std::move(planes));
    owner->videoReceivedFromClient(static_cast<int32_t>(client), videoFrame, f.width, f.height);
}

void video_control::onReceivedPicture(unsigned int client, FRef<FWinDIBSurface> picture)
{
    const std::shared_ptr<FVideoControlOwner> owner = renderingOwner();
    if (!owner || !picture)
        return;
    const int width = picture->Width() > 0 ? picture->Width() : 0;
    const int height = picture->Height() > 0 ? picture->Height() : 0;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    Buffer buffer(new TFBinary<unsigned char>());
    // A picture without pixels skips the copy, since width - 1 or height - 1 would be -1 below.
    // The owner still gets a frame, with an empty buffer.
    if (count > 0) {
        // Picture lines from the top are memory rows from the last: the
        // surface's first row becomes the frame's last. The bytes stay in
        // the surface's order (decoded camera pictures hold red first).
        std::vector<TFEncColorRgba<unsigned char>> pixels(count);
        picture->getRange(0, 0, width - 1, height - 1, pixels.data());
        std::vector<unsigned char> bytes(count * 4);
        for (size_t i = 0; i < count; ++i) {
            bytes[4 * i] = pixels[i].b;
            bytes[4 * i + 1] = pixels[i].g;
            bytes[4 * i + 2] = pixels[i].r;
            bytes[4 * i + 3] = pixels[i].a;
        }
        buffer->assign(bytes.data(), static_cast<long>(bytes.size()));
    }
    owner->videoReceivedFromClient(static_cast<int32_t>(client),
                                   rgbFrame(buffer, static_cast<uint32_t>(width), static_cast<uint32_t>(height)),
                                   width, height);
}

void video_control::onReceivedJPEG(unsigned int client, FRef<TFBinary<unsigned char>> jpeg, unsigned int width,
                                   unsigned int height)
{
    const std::shared_ptr<FVideoControlOwner> owner = renderingOwner();
    if (!owner || !jpeg)
        return;
    // The size comes from the caller and sets the output allocation, so it is checked before
    // anything is decoded or allocated.
    if (!FPictureLimits().admits(width, height)) {
        CNSLog("video_control: picture of client %u with size %u x %u dropped", client, width, height);
        return;
    }
    // The decoder consumes what it reads: a copy, the engine shares the bytes.
    TFBinary<unsigned char> bytes(jpeg->Data(), jpeg->Size());
    FEncPictureRgbJpeg decoder(60);
    FEncPictureRgbJpeg::Pixel* source = nullptr;
    // The tests run in order: pixels are asked for only after decoding returned 0, and the decoded
    // size is read only once there is a pixel pointer. It may differ from width x height.
    if (decoder.deserialize(bytes) != 0 || decoder.getData(&source) != 0 || source == nullptr
        || decoder.Width() <= 0 || decoder.Height() <= 0) {
        CNSLog("video_control: JPEG picture of client %u not decoded, dropped", client);
        return;
    }
    // Scaled to the size the engine gives, nearest neighbour; R, G, B, 255.
    const size_t sourceWidth = static_cast<size_t>(decoder.Width());
    const size_t sourceHeight = static_cast<size_t>(decoder.Height());
    std::vector<unsigned char> out(static_cast<size_t>(width) * height * 4);
    unsigned char* to = out.data();
    for (size_t y = 0; y < height; ++y) {
        // Multiplying before dividing keeps the ratio in whole numbers: from 240 source rows to
        // 480, row 479 reads 479 * 240 / 480 = 239, the last one. As y stays below height, the
        // index stays below sourceHeight.
        const FEncPictureRgbJpeg::Pixel* row = source + (y * sourceHeight / height) * sourceWidth;
        for (size_t x = 0; x < width; ++x, to += 4) {
            const FEncPictureRgbJpeg::Pixel& p = row[x * sourceWidth / width];
            to[0] = p.r;
            to[1] = p.g;
            to[2] = p.b;
            to[3] = 255;
        }
    }
    Buffer buffer(new TFBinary<unsigned char>());
    buffer->assign(out.data(), static_cast<long>(out.size()));
    owner->videoReceivedFromClient(static_cast<int32_t>(client), rgbFrame(buffer, width, height), width, height);
}

// A stream's start, removal and size changes pass the same test as its pictures, so an owner that
// does not support rendering hears of none of them.
void video_control::onNewVideoStream(unsigned int client, unsigned int width, unsigned int height)
{
    if (const std::shared_ptr<FVideoControlOwner> owner = renderingOwner())
        owner->videoStartedFromClient(static_cast<int32_t>(client), width, height);
}

void video_control::onRemoveVideoStream(unsigned int client)
{
    if (const std::shared_ptr<FVideoControlOwner> owner = renderingOwner())
        owner->videoStoppedFromClient(static_cast<int32_t>(client));
}

void video_control::onSizeChanged(unsigned int client, int width, int height)
{
    if (const std::shared_ptr<FVideoControlOwner> owner = renderingOwner())
        owner->videoSizeChangedFromClient(static_cast<int32_t>(client), width, height);
}

}  // namespace FSpace
