// Decoders on different threads share only constant tables: four decoders created
// and decoding at once on four threads each give ffmpeg's frames.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

// Streams and ffmpeg's MD5s are prepared one after another on the test's own thread, so the
// decodes are what overlaps. Results are compared after the joins.
TEST(DecoderThreads, FourDecodersAtOnceAreEachBitExact)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    const StreamRecipe recipes[4] = {
        {"testsrc2", 176, 144, 6, "--profile main --bframes 2"},
        {"mandelbrot", 176, 144, 6, "--profile high --no-cabac"},
        {"testsrc2", 64, 48, 6, "--profile baseline"},
        {"mandelbrot", 176, 144, 6, "--profile high --bframes 1 --weightp 2"},
    };
    std::vector<std::vector<Bytes>> packets(4);
    std::vector<std::vector<std::string>> expected(4);
    for (int i = 0; i < 4; ++i) {
        const std::string path = maker.make(recipes[i]);
        ASSERT_FALSE(path.empty()) << maker.lastError();
        // Even indices take bare NAL units and odd ones Annex B, so both framings decode at once;
        // the thread below must repeat this choice.
        packets[i] = packetsForFraming(path, i % 2 == 0 ? ePacketNAL : ePacketAnnexB);
        expected[i] = ffmpegFrameMd5(path);
        // Without this, an empty reference would leave nothing to compare.
        ASSERT_EQ(expected[i].size(), 6u);
    }
    // Sized before the threads start: each writes its own element, so no lock is needed.
    std::vector<DecodeRun> runs(4);
    std::vector<std::thread> threads;
    // i is copied because the loop changes it while threads run.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { runs[i] = decodeStream(packets[i], i % 2 == 0 ? ePacketNAL : ePacketAnnexB); });
    // Join before any ASSERT can return, since destroying a joinable thread terminates the
    // process.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(recipes[i].x264Options);
        EXPECT_EQ(runs[i].firstError(), 0);
        // Stops before frames[f] could run past the end.
        ASSERT_EQ(runs[i].frames.size(), expected[i].size());
        for (std::size_t f = 0; f < expected[i].size(); ++f)
            EXPECT_EQ(runs[i].frames[f].md5, expected[i][f]) << f;
    }
}
