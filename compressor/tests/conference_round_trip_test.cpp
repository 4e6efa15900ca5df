// The conference codec end to end: a compressor on a scripted desktop, a
// decompressor on an offscreen renderer, joined through a slot table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "support/PictureTools.h"
#include "screen_pair.h"

namespace kmo_test {

namespace {

using Size = std::pair<int, int>;

// A late viewer given the whole table in a shuffled order, "IMGCOUNTER" last
// or first, then one forceRender.
long lateViewer(ConferencePair& pair, uint32_t seed, bool counterFirst)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineConferenceDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    // The shuffle and the erase work on a copy, because the pair goes on using its table in later
    // steps.
    std::vector<std::pair<std::string, Bytes>> slots = pair.table.slots;
    std::mt19937 random(seed);
    std::shuffle(slots.begin(), slots.end(), random);
    auto counter = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.first == "IMGCOUNTER"; });
    EXPECT_NE(counter, slots.end());
    // The -1 differs from the 0 the callers expect, and returning here keeps the end iterator from
    // being dereferenced.
    if (counter == slots.end())
        return -1;
    auto held = *counter;
    slots.erase(counter);
    if (counterFirst)
        slots.insert(slots.begin(), held);
    else
        slots.push_back(held);
    for (const auto& s : slots)
        viewer.putSlotData(wide(s.first), refOf(s.second));
    viewer.forceRender(false);
    return pair.grabberImpl->differingPixels(*renderer);
}

// ImageMagick's compare prints the metric on stderr, hence the 2>&1. Equal pictures print "inf",
// which becomes 99 so that the >= checks still hold. Output that does not start with a number
// fails the expectation and yields 0. The exit status is not looked at, since compare returns
// non-zero for pictures that merely differ.
double comparePsnr(const std::string& a, const std::string& b)
{
    const RunResult r = run("compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1");
    double value = 0;
    if (r.output.rfind("inf", 0) == 0)
        return 99;
    EXPECT_EQ(std::sscanf(r.output.c_str(), "%lf", &value), 1) << r.output;
    return value;
}

}  // namespace

class ConferenceRoundTrip : public ::testing::TestWithParam<Size> {};

TEST_P(ConferenceRoundTrip, Mode32DrawsTheScreenExactlyAfterEveryBatch)
{
    ConferencePair pair(GetParam().first, GetParam().second, 21, 32);
    for (int i = 0; i < 200; ++i) {
        if (i == 100)
            pair.compressor.setMonitorByExternalId(2);
        // Steps 130 to 139 run in mode 16, where exactness is not asserted. The switch back comes
        // before the batch of step 140, so the picture must be exact again at that very step.
        if (i == 130)
            pair.compressor.ColorMode(FEngineImageColorMode16);
        if (i == 140)
            pair.compressor.ColorMode(FEngineImageColorMode32);
        pair.step();
        if (i < 130 || i >= 140) {
            ASSERT_EQ(pair.differing(), 0) << "step " << i;
        }
        // The three late viewers join before the monitor change (60), after it (120) and after the
        // return to mode 32 (199).
        if (i == 60 || i == 120 || i == 199) {
            EXPECT_EQ(lateViewer(pair, static_cast<uint32_t>(i), false), 0) << "late viewer, counter last, step " << i;
            EXPECT_EQ(lateViewer(pair, static_cast<uint32_t>(i) + 1, true), 0) << "late viewer, counter first, step " << i;
        }
        // The desktop moves on after the comparisons, because they measure a viewer against the
        // grabber's present screen.
        pair.grabberImpl->step();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConferenceRoundTrip, ::testing::Values(Size(1366, 768), Size(1920, 1080)));

class ConferenceLossyRoundTrip : public ::testing::TestWithParam<std::pair<int, double>> {};

TEST_P(ConferenceLossyRoundTrip, GifBlocksExactAndThePictureWithinItsPsnr)
{
    const int mode = GetParam().first;
    ConferencePair pair(1366, 768, 22, mode);
    for (int i = 0; i < 200; ++i) {
        pair.step();
        pair.grabberImpl->step();
    }
    // The loop ends by advancing the desktop, so one more batch is needed before the viewer can be
    // compared with the current screen.
    pair.step();
    // A block whose base picture in the table is GIF is drawn exactly.
    const auto screen = pair.grabberImpl->screen();
    const auto picture = pair.rendererImpl->picture();
    int gifBlocks = 0;
    for (const auto& s : pair.table.slots) {
        if (s.first.rfind("IMG:", 0) != 0 || s.first.back() != '0')
            continue;
        const FEngineConferenceHeader h = conferenceHeaderOf(s.second);
        if (h.pictureType != 2)
            continue;
        ++gifBlocks;
        // Block edges are inclusive. The mask drops the top byte of the viewer's pixel, while the
        // screen value is compared whole and so must have zero there.
        for (int y = h.block.top; y <= h.block.bottom; ++y)
            for (int x = h.block.left; x <= h.block.right; ++x)
                ASSERT_EQ(picture[static_cast<size_t>(y) * 1366 + x] & 0xFFFFFF, screen[static_cast<size_t>(y) * 1366 + x])
                    << s.first << " at " << x << "," << y;
    }
    // With no GIF block in the table the loop above would pass without comparing a pixel.
    EXPECT_GT(gifBlocks, 0);
    ScratchDir dir;
    Picture expected{1366, 768, {}};
    for (uint32_t p : screen)
        expected.pixels.push_back(Pixel{static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p)});
    writePpm(dir.path("screen.ppm"), expected);
    ASSERT_TRUE(pair.rendererImpl->writePpm(dir.path("viewer.ppm")));
    const double db = comparePsnr(dir.path("screen.ppm"), dir.path("viewer.ppm"));
    // The same screen through libjpeg-turbo at the mode's quality, whole: the
    // codec (GIF where it can, JPEG blocks elsewhere) must do no worse.
    const int quality = mode == 16 ? 70 : 50;
    ASSERT_EQ(run("cjpeg -quality " + std::to_string(quality) + " '" + dir.path("screen.ppm") + "' > '" +
                  dir.path("direct.jpg") + "' && djpeg -pnm '" + dir.path("direct.jpg") + "' > '" +
                  dir.path("direct.ppm") + "'")
                  .status,
              0);
    const double direct = comparePsnr(dir.path("screen.ppm"), dir.path("direct.ppm"));
    std::printf("colour mode %d: PSNR %.2f dB (libjpeg-turbo alone at quality %d: %.2f dB)\n", mode, db, quality, direct);
    EXPECT_GE(db, direct);
    EXPECT_GE(db, GetParam().second);
}

// Each pair is a colour mode and its least PSNR in dB. Mode 16 must reach 28 dB and also the
// figure of cjpeg at quality 70; mode 8 must reach 26 dB and the figure at quality 50.
INSTANTIATE_TEST_SUITE_P(Modes, ConferenceLossyRoundTrip,
                         ::testing::Values(std::make_pair(16, 28.0), std::make_pair(8, 26.0)));

}  // namespace kmo_test
