// The camera-video controller receiving camera items from a participant: the
// input is one item's bytes as the picture service hands them over (flag byte,
// frame-buffer records, the 16-byte GUID tail), arriving as a fast video
// package of client 7 and read through UnknownReceived into the decoders of
// two controllers, one delivering planar frames and one surfaces. Both keep
// their decoder for client 7 across inputs, as a receiver does for a stream.
// Seeds: real items of our encoder (fuzz/camera_frame_seeds.cpp makes them).

#include <cstddef>
#include <cstdint>

#include "FComSessionPicture.h"
#include "FComStructsClient.h"
#include "FEngineVideoCtrl.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

unsigned g_sum = 0;

class Callback : public FEngineVideoCallback {
public:
    explicit Callback(bool yuv) : m_yuv(yuv) {}
    bool canProcessYUVFrames() override { return m_yuv; }
    void onReceivedFrame(unsigned int, FRef<FYUVFrame> frame) override
    {
        // Every byte the frame claims to hold must be there.
        const long y = static_cast<long>(frame->yStride) * frame->height;
        const long c = static_cast<long>(frame->chromaStride) * frame->chromaHeight;
        if (frame->Y->Size() != y || frame->U->Size() != c || frame->V->Size() != c || frame->width > frame->yStride)
            __builtin_trap();
        g_sum += frame->Y->Data()[y - 1] + frame->U->Data()[0];
    }
    void onReceivedPicture(unsigned int, FRef<FWinDIBSurface> picture) override
    {
        TFEncColorRgb<unsigned char> last{};
        picture->getPixel(picture->Width() - 1, picture->Height() - 1, last);
        g_sum += last.r;
    }
    void onReceivedJPEG(unsigned int, FRef<TFBinary<unsigned char>>, unsigned int, unsigned int) override {}
    void onNewVideoStream(unsigned int, unsigned int w, unsigned int h) override { g_sum += w + h; }
    void onRemoveVideoStream(unsigned int) override {}
    void onSizeChanged(unsigned int, int, int) override {}

private:
    bool m_yuv;
};

// Reaches the session's participant list as a received notification would.
struct ParticipantAccess : FComSessionTestDriver {
    static void add(FComSessionTestDriver& session, int id)
    {
        Structs::ClientUpdateNotification notification;
        Structs::Client record;
        record.iClientId = id;
        notification.client = record;
        (session.*(&ParticipantAccess::updateClientObject))(notification, true);
    }
};

constexpr int kSender = 7;

struct Harness : OnlineScriptedSession {
    Harness()
    {
        picture->start();
        session->attachService(picture);
        ParticipantAccess::add(*session, kSender);
        yuv.PictureService(picture);
        rgb.PictureService(picture);
    }
    ~Harness()
    {
        yuv.PictureService(FReference<FComSessionPicture>());
        rgb.PictureService(FReference<FComSessionPicture>());
    }
    FReference<FComSessionPicture> picture{new FComSessionPicture(FComSessionPicture::CodecList(), false)};
    Callback yuvCallback{true};
    Callback rgbCallback{false};
    FEngineVideoCtrl yuv{&yuvCallback};
    FEngineVideoCtrl rgb{&rgbCallback};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    constexpr unsigned int kVideo = 2;
    h.picture->onFastPackageReceived(kVideo, kSender, data, static_cast<unsigned int>(size));
    return 0;
}
