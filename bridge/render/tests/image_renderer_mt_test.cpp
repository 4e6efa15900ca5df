/*
 * Queues numbered 1 × 1 frames on one thread while another draws them. The low 24 bits of each
 * pixel carry the frame number, and the drawable keeps the last pixel and a count of presents, so
 * a lost or reordered frame shows.
 */
#include <gtest/gtest.h>

#include "MetalImageRenderer.h"
#include "PeerProcess.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct LastPixel : SoftwareDrawable {
    void present(const ImageFrame& picture) override
    {
        std::memcpy(&value, picture.imagePlanes()[0].buffer()->Data(), 4);
        ++count;
    }
    uint32_t value = 0;
    int count = 0;
};

ImageFrame onePixel(uint32_t value)
{
    return ImageFrame(ImageFrame::RGB, 1, 1,
                      {ImagePlane(fMakeBytes(reinterpret_cast<const unsigned char*>(&value), 4), 1, 1, 1, 4)});
}

}  // namespace

// A decoder thread queues frames while the drawing thread renders them: every
// frame is drawn once, in the order queued.
TEST(RenderViewThreads, QueuedFramesFromAnotherThreadAreAllDrawnInOrder)
{
    LastPixel out;
    MetalImageRenderView view(FPictureRect{0, 0, 10, 10}, out, false);
    view.imageFormat(0, false);
    constexpr uint32_t kFrames = 2000;
    std::thread decoder([&] {
        // Numbers start at 1 so that the first frame passes the strict comparison with last = 0.
        for (uint32_t i = 1; i <= kFrames; ++i)
            view.addFrame(onePixel(0xFF000000u | i));
    });
    uint32_t last = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (view.needsRenderFrames()) {
                view.renderFrames();
                // One renderFrames call may draw several queued frames, so the number must grow
                // but may skip; the count proves that none was lost.
                EXPECT_GT(out.value & 0xFFFFFFu, last);
                last = out.value & 0xFFFFFFu;
            }
            return static_cast<uint32_t>(out.count) == kFrames;
        },
        60000, 0));
    decoder.join();
    EXPECT_EQ(out.value, 0xFF000000u | kFrames);
}
