// Camera video end to end through the loopback session server: A's facade
// sends ffmpeg's testsrc2 as I420 camera samples, B's delegate hears the
// stream start with A's name, planar frames that are A's pictures, and the
// stop; the software YUV renderer draws those frames as the formula says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "MetalImageRenderer.h"
#include "video_meeting.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct KeptPicture : SoftwareDrawable {
    void present(const ImageFrame& picture) override
    {
        const auto& buffer = picture.imagePlanes().at(0).buffer();
        pixels.assign(buffer->Data(), buffer->Data() + buffer->Size());
        width = picture.width();
        height = picture.height();
    }
    std::vector<unsigned char> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The conversion written out on its own: values / 255, u and v centred,
// clamped to 0..1, × 255 rounded; chroma of (x, y) at (x / 2, y / 2).
std::vector<unsigned char> formulaOracle(const VideoFrame& f)
{
    const auto& p = f.imagePlanes();
    std::vector<unsigned char> out;
    for (uint32_t y = 0; y < f.height(); ++y)
        for (uint32_t x = 0; x < f.width(); ++x) {
            const double Y = p[0].buffer()->Data()[y * p[0].stride() + x] / 255.0;
            const double U = p[1].buffer()->Data()[(y / 2) * p[1].stride() + x / 2] / 255.0 - 0.5;
            const double V = p[2].buffer()->Data()[(y / 2) * p[2].stride() + x / 2] / 255.0 - 0.5;
            for (const double c : {Y + 1.403 * V, Y - 0.344 * U - 0.714 * V, Y + 1.770 * U})
                out.push_back(static_cast<unsigned char>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)));
            out.push_back(255);
        }
    return out;
}

// PSNR in dB of a decoded luma plane against one packed source luma plane.
double lumaPsnr(const ImagePlane& decoded, const unsigned char* source, uint32_t width, uint32_t height)
{
    double sum = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double d = double(decoded.buffer()->Data()[y * decoded.stride() + x]) - source[y * width + x];
            sum += d * d;
        }
    const double mse = sum / (double(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

using CameraVideoEndToEnd = VideoMeeting;

TEST_F(CameraVideoEndToEnd, BsDelegateGetsAsStartPlanarFramesAndTheStop)
{
    constexpr int W = 320;
    constexpr int H = 240;
    constexpr int N = 12;
    const std::vector<unsigned char> frames = testsrcI420(W, H, N);
    ASSERT_FALSE(frames.empty()) << "ffmpeg made no frames";
    startVideos();
    ASSERT_TRUE(sendUntil(frames, W, H, [&] { return recorder->frames().size() >= 4; }))
        << ::testing::PrintToString(recorder->lines());

    const std::string from = std::to_string(aId) + " moderator " + std::to_string(W) + "x" + std::to_string(H);
    const std::vector<std::string> lines = recorder->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "start " + from);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "frame " + from) << i;

    const size_t frameBytes = size_t{W} * H * 3 / 2;
    for (const VideoFrame& f : recorder->frames()) {
        ASSERT_EQ(f.frameType(), VideoFrame::YUV);
        ASSERT_EQ(f.width(), uint32_t{W});
        ASSERT_EQ(f.imagePlanes().size(), 3u);
        // One of A's pictures, through the codec.
        double best = 0;
        for (int i = 0; i < N; ++i)
            best = std::max(best, lumaPsnr(f.imagePlanes()[0], frames.data() + frameBytes * i, W, H));
        EXPECT_GT(best, 30.0);

        MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
        KeptPicture picture;
        renderer.render(f);
        renderer.drawInMTKView(picture);
        ASSERT_EQ(picture.width, uint32_t{W});
        ASSERT_EQ(picture.height, uint32_t{H});
        EXPECT_TRUE(picture.pixels == formulaOracle(f)) << "the renderer's conversion departs from the formula";
    }

    aVideo->stopOwnVideo();
    EXPECT_TRUE(recorder->waitFor([&](const std::vector<std::string>& l) {
        return !l.empty() && l.back() == "stop " + std::to_string(aId);
    })) << ::testing::PrintToString(recorder->lines());
}

}  // namespace
