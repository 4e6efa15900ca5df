// The encoder tests' content: every source gives exactly the frames asked for, made
// once per program, and the drawn contents hold what they promise.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "H264Streams.h"

using namespace com::morvane::h264::testkit;

namespace {

// Gives the tests the tool check and the helpers that cut packed 4:2:0 content into frames.
class Content : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so missing tools show as a
        // failure and not as a skip.
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    // Luma plus two quarter-size chroma planes: 100x100 gives 15000 bytes.
    static std::size_t frameBytes(const StreamRecipe& r) { return std::size_t(r.width) * r.height * 3 / 2; }
    // Copies frame i, counted from 0. Nothing here checks the range, so the tests assert the total
    // size before they call it.
    static Bytes frame(const Bytes& all, const StreamRecipe& r, int i)
    {
        const auto at = all.begin() + static_cast<long>(frameBytes(r) * i);
        return Bytes(at, at + static_cast<long>(frameBytes(r)));
    }
};

TEST_F(Content, EverySourceGivesItsFramesAtOddMacroblockSizes)
{
    H264StreamMaker& maker = H264StreamMaker::shared();
    // Holds the first 176x144 frame of each source; a failed insert means that two sources drew
    // the same picture.
    std::set<Bytes> firstFrames;
    for (const char* source : {kContentTestsrc2, kContentMandelbrot, kContentBarsNoise, kContentDesktop, kContentCheckerboard}) {
        // 100 is no multiple of 16 (six macroblocks and 4 samples), while 176x144 is exactly 11 by
        // 9 macroblocks.
        for (const auto& [w, h] : {std::pair{100, 100}, std::pair{176, 144}}) {
            SCOPED_TRACE(std::string(source) + " " + std::to_string(w) + "x" + std::to_string(h));
            const StreamRecipe r{source, w, h, 3, ""};
            const Bytes& yuv = maker.content(r);
            ASSERT_EQ(yuv.size(), frameBytes(r) * 3) << maker.lastError();
            // Every source moves: a still would leave P pictures all skipped.
            EXPECT_NE(frame(yuv, r, 0), frame(yuv, r, 1));
            EXPECT_NE(frame(yuv, r, 1), frame(yuv, r, 2));
            // One size is enough for comparing sources, as frames of different sizes could never
            // be equal.
            if (w == 176) {
                EXPECT_TRUE(firstFrames.insert(frame(yuv, r, 0)).second) << "the same picture as another source";
            }
        }
    }
}

TEST_F(Content, MadeOnceAndKeptForTheProgram)
{
    const StreamRecipe r{kContentDesktop, 64, 48, 2, ""};
    const Bytes& first = H264StreamMaker::shared().content(r);
    ASSERT_FALSE(first.empty()) << H264StreamMaker::shared().lastError();
    const std::string path = H264StreamMaker::shared().rawYuv(r);
    // Compares addresses, not bytes: the second call must return the same stored object, and an
    // equal copy would fail.
    EXPECT_EQ(&H264StreamMaker::shared().content(r), &first);
    EXPECT_EQ(H264StreamMaker::shared().rawYuv(r), path);
    // Another length is other content.
    EXPECT_NE(H264StreamMaker::shared().rawYuv(StreamRecipe{kContentDesktop, 64, 48, 3, ""}), path);
}

TEST_F(Content, CheckerboardHoldsOnlyExtremesAndMovesTwoSamplesAFrame)
{
    const StreamRecipe r{kContentCheckerboard, 64, 32, 3, ""};
    const Bytes& yuv = H264StreamMaker::shared().content(r);
    ASSERT_EQ(yuv.size(), frameBytes(r) * 3) << H264StreamMaker::shared().lastError();
    // Covers the chroma planes as well as luma, which the sum check further down relies on.
    EXPECT_TRUE(std::all_of(yuv.begin(), yuv.end(), [](unsigned char b) { return b == 0 || b == 255; }));
    for (int f = 0; f < 3; ++f) {
        const Bytes pic = frame(yuv, r, f);
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                // Squares of 8 samples that move left by 2 a frame: at x = 6, y = 0, frame 0 gives
                // 6 / 8 = 0 and so 0, frame 1 gives 8 / 8 = 1 and so 255.
                const int expected = ((x + 2 * f) / 8 + y / 8) % 2 ? 255 : 0;
                ASSERT_EQ(pic[std::size_t(y) * r.width + x], expected) << "frame " << f << " at " << x << ", " << y;
            }
        }
        // U and V are opposite everywhere.
        const std::size_t chroma = std::size_t(r.width / 2) * (r.height / 2);
        const std::size_t u = std::size_t(r.width) * r.height;
        // As each sample is 0 or 255, a sum of 255 means that one plane holds 0 exactly where the
        // other holds 255.
        for (std::size_t i = 0; i < chroma; ++i)
            ASSERT_EQ(pic[u + i] + pic[u + chroma + i], 255) << "frame " << f << " chroma sample " << i;
    }
}

TEST_F(Content, DesktopIsFlatScreenContentThatZooms)
{
    const StreamRecipe r{kContentDesktop, 320, 240, 10, ""};
    const Bytes& yuv = H264StreamMaker::shared().content(r);
    ASSERT_EQ(yuv.size(), frameBytes(r) * 10) << H264StreamMaker::shared().lastError();
    // Screen content: few distinct luma values, unlike camera-like sources.
    std::set<unsigned char> values(yuv.begin(), yuv.begin() + r.width * r.height);
    // Fewer than 64 of the 256 possible values, counted over the luma of the first frame only.
    EXPECT_LT(values.size(), 64u);
    // The zoom grows: the last frame is further from the first than the second is.
    auto distance = [&](int a, int b) {
        // Sum of absolute luma differences. The bytes are promoted to int before the subtraction,
        // so a negative difference does not wrap.
        const Bytes fa = frame(yuv, r, a);
        const Bytes fb = frame(yuv, r, b);
        long d = 0;
        for (int i = 0; i < r.width * r.height; ++i)
            d += std::abs(fa[std::size_t(i)] - fb[std::size_t(i)]);
        return d;
    };
    EXPECT_GT(distance(0, 9), distance(0, 1));
}

TEST_F(Content, AMakerUnderAFolderOfItsOwnChoiceCleansUp)
{
    const std::string parent = H264StreamMaker::shared().folder();
    std::string folder;
    {
        // The inner scope ends this maker's life before the folder is looked for; folder is
        // declared outside so that the path outlives it.
        H264StreamMaker maker(parent);
        folder = maker.folder();
        // rfind with position 0 can match only at the start, so this tests for a prefix: the maker
        // adds a folder of its own under the parent.
        ASSERT_EQ(folder.rfind(parent + "/kmo-h264-", 0), 0u) << folder;
        // Makes real content first, so that the cleanup is tested on a maker that has been used.
        ASSERT_FALSE(maker.rawYuv(StreamRecipe{kContentTestsrc2, 32, 32, 1, ""}).empty()) << maker.lastError();
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Content, UnknownSourceFailsWithTheCommand)
{
    // A maker of its own, so the failure and its error text stay out of the shared one the other
    // tests use.
    H264StreamMaker maker;
    EXPECT_TRUE(maker.content(StreamRecipe{"no_such_source", 64, 48, 2, ""}).empty());
    // The error must name the source, so that a failing recipe can be recognised from the message
    // alone.
    EXPECT_NE(maker.lastError().find("no_such_source"), std::string::npos) << maker.lastError();
}

} // namespace
