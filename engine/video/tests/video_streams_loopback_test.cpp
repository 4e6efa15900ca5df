// Whole camera streams between real clients of the loopback session server,
// in slot mode and in fast mode, with client-to-client encryption on and off:
// A's controller sends testsrc2 at quality 1 and then at quality 3; B decodes
// to planar frames, C to surfaces. B's luma against the source (ffmpeg's psnr
// filter) and C's pictures against A's (ImageMagick) keep the floors; a
// stop ends the streams and A leaving drops their decoders.
//
// CI sends 30 frames at each quality; KMO_CAMERA_FULL_MATRIX=1 sends 300.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "H264PeerCodecs.h"
#include "LogCapture.h"
#include "video_room.h"

namespace FSpace::Testing {
namespace {

using namespace std::chrono_literals;

int framesPerQuality() { return std::getenv("KMO_CAMERA_FULL_MATRIX") != nullptr ? 300 : 30; }

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class VideoStreams : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    void SetUp() override
    {
        if (!com::morvane::h264::testkit::H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
};

TEST_P(VideoStreams, TwoQualitiesReachAYuvAndAnRgbReceiverAboveTheFloors)
{
    const auto [fast, encrypted] = GetParam();
    const int n = framesPerQuality();
    VideoRoom v({.encrypted = encrypted, .fast = fast, .yuv = {true, true, false}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    VideoSide& c = v.sides[2];
    const struct {
        int quality, width, height;
        double floor;
    } parts[] = {{1, 320, 240, 32.0}, {3, 640, 480, 32.0}};
    size_t sent = 0;
    for (const auto& part : parts) {
        SCOPED_TRACE("quality " + std::to_string(part.quality));
        a.ctrl->setQuality(part.quality);
        const auto& source = cameraFrames(part.width, part.height, n);
        ASSERT_FALSE(source.empty());
        const size_t first = sent;
        for (int i = 0; i < n; ++i, ++sent) {
            ASSERT_TRUE(v.waitSendable(a, static_cast<int>(sent)));
            ASSERT_TRUE(a.ctrl->sendMP4(cameraSurface(part.width, part.height, n, i)));
            // Each frame is waited for, so a fast receiver's latest is never overwritten unread.
            ASSERT_TRUE(v.waitFor([&] {
                return b.callback->pictures(a.uid()).size() > sent && c.callback->pictures(a.uid()).size() > sent;
            })) << "frame " << sent;
            v.clock.advance(33ms);
        }
        // B: planar frames of the quality's size, luma against the source.
        const auto frames = b.callback->pictures(a.uid());
        std::vector<unsigned char> decoded;
        for (size_t k = first; k < sent; ++k) {
            ASSERT_EQ(frames[k].frame->width, part.width);
            ASSERT_EQ(frames[k].frame->height, part.height);
            const auto packed = packedFrame(*frames[k].frame);
            decoded.insert(decoded.end(), packed.begin(), packed.end());
        }
        ScratchFolder dir;
        writeBytes(dir.path("decoded.yuv"), decoded);
        writeBytes(dir.path("source.yuv"), source);
        std::string error;
        const auto psnr = com::morvane::h264::testkit::ffmpegPsnrYOfRaw(dir.path("decoded.yuv"), dir.path("source.yuv"),
                                                                         part.width, part.height, &error);
        ASSERT_TRUE(psnr) << error;
        std::printf("%s %s: quality %d luma PSNR %.2f dB\n", fast ? "fast" : "slots",
                    encrypted ? "encrypted" : "plain", part.quality, *psnr);
        EXPECT_GE(*psnr, part.floor);
        // C: surfaces of the same pictures, against A's surfaces.
        const auto pictures = c.callback->pictures(a.uid());
        double lowest = 99;
        for (int i = n / 3; i < n; i += n / 3) {
            const auto& got = pictures[first + static_cast<size_t>(i)];
            ASSERT_EQ(got.picture->Width(), part.width);
            ASSERT_TRUE(writeSurfacePpm(dir.path("in.ppm"), *cameraSurface(part.width, part.height, n, i), false));
            ASSERT_TRUE(writeSurfacePpm(dir.path("out.ppm"), *got.picture, true));
            const auto rgb = imageMagickPsnr(dir.path("in.ppm"), dir.path("out.ppm"), &error);
            ASSERT_TRUE(rgb) << error;
            EXPECT_GE(*rgb, 28.0) << "frame " << i;
            lowest = std::min(lowest, *rgb);
        }
        std::printf("%s %s: quality %d RGB PSNR at least %.2f dB\n", fast ? "fast" : "slots",
                    encrypted ? "encrypted" : "plain", part.quality, lowest);
    }
    // One stream each, although the size changed: the same decoder met the new parameter sets.
    const std::string id = std::to_string(a.id());
    EXPECT_EQ(b.callback->count("new "), 1u);
    EXPECT_EQ(c.callback->count("new "), 1u);
    EXPECT_EQ(b.callback->lines().front(), "new " + id + " 320 240");
    EXPECT_EQ(b.callback->count("frame " + id + " 640 480"), static_cast<size_t>(n));

    // A stop ends the streams on both receivers.
    EXPECT_TRUE(a.ctrl->stopSendMP4Video());
    for (VideoSide* side : {&b, &c})
        ASSERT_TRUE(v.waitFor([&] { return side->callback->count("remove " + id) >= 1; }));

    // A leaving drops its decoders: tracing then finds no decoder to trace.
    ScratchFolder logs;
    logs.useAsLogFolder();
    {
        LogCapture log;
        b.ctrl->traceStreams(true);
        c.ctrl->traceStreams(true);
        EXPECT_EQ(log.count("Creating FH264Decoder trace file"), 2u);
        b.ctrl->traceStreams(false);
        c.ctrl->traceStreams(false);
    }
    ASSERT_TRUE(a.member->session().leave());
    for (VideoSide* side : {&b, &c})
        ASSERT_TRUE(v.waitFor([&] { return PictureRoom::has(side->member->events, "cleared " + id + " "); }));
    {
        LogCapture log;
        b.ctrl->traceStreams(true);
        c.ctrl->traceStreams(true);
        EXPECT_EQ(log.count("Creating FH264Decoder trace file"), 0u);
        b.ctrl->traceStreams(false);
        c.ctrl->traceStreams(false);
    }
    logs.release();
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoStreams, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Fast" : "Slots")
                                 + (std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

}  // namespace
}  // namespace FSpace::Testing
