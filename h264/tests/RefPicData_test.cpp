// The reference sampler: every quarter and eighth sample position against a plain
// evaluation of the interpolation clauses, vectors far outside the picture, the
// 16-bit centre arithmetic, and the encoder's half-sample cache against direct
// computation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "H264Exception.h"
#include "RefPicData.h"
#include "RefPictureKit.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// Luma block of w x h at quarter position (xq, yq) through the dispatch tables;
// w 16 takes fTab16, widths 4 and 8 fTab.
const uint8_t* lumaBlock(RefPicData_MT& s, int xq, int yq, int w, int h)
{
    // Vertical fraction picks the row of four and horizontal fraction the column, the same order
    // as the switch in TestPicture::lumaAt. Masks and shifts agree below zero too: xq = -5 gives
    // fraction 3 and column -2, and 4 * -2 + 3 is -5.
    const int idx = ((yq & 3) << 2) | (xq & 3);
    if (w == 16)
        return (s.*RefPicData_MT::fTab16[idx])(xq >> 2, yq >> 2, h);
    return (s.*RefPicData_MT::fTab[idx])(xq >> 2, yq >> 2, w, h);
}

// Steps of 4 keep the fraction fixed over the whole block, and the block has a pitch of 16
// whatever its width. ASSERT_EQ leaves this helper at the first mismatch, while the calling test
// goes on with its next block.
void expectLumaMatchesClause(RefPicData_MT& s, TestPicture& pic, int xq, int yq, int w, int h)
{
    const uint8_t* b = lumaBlock(s, xq, yq, w, h);
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < w; ++i)
            ASSERT_EQ(b[16 * r + i], pic.lumaAt(xq + 4 * i, yq + 4 * r))
                << "position (" << xq << ", " << yq << ") " << w << "x" << h << " sample (" << i << ", " << r << ")";
}

void expectChromaMatchesClause(RefPicData_MT& s, TestPicture& pic, int cx, int cy, int rows)
{
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    // The pitch has to be taken from the call, since it varies: a full-sample block inside the
    // picture comes back as pointers into the planes, with strideC as the pitch. One pitch serves
    // both planes.
    const int pitch = s.getChromaPredPtr(cx, cy, rows, cb, cr);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(cb[pitch * r + i], pic.chromaAt(0, cx + 8 * i, cy + 8 * r)) << "Cb at (" << cx << ", " << cy << ") sample (" << i << ", " << r << ")";
            ASSERT_EQ(cr[pitch * r + i], pic.chromaAt(1, cx + 8 * i, cy + 8 * r)) << "Cr at (" << cx << ", " << cy << ") sample (" << i << ", " << r << ")";
        }
}

// A picture whose columns alternate between two vertical patterns, so that the
// six vertical intermediates of a centre sample are chosen extremes.
void paintColumns(TestPicture& pic, int x0, int y0, const bool high[6])
{
    // Under the taps 1, -5, 20, 20, -5, 1 this column gives 42 * 255 = 10710, the largest value
    // 8-bit samples reach. The inverted column has 255 under the two -5 taps alone and gives
    // -2550, the smallest.
    static const uint8_t kPeak[6] = {255, 0, 255, 255, 0, 255};  // intermediate 10710
    for (int k = 0; k < 6; ++k)
        for (int r = 0; r < 6; ++r) {
            const uint8_t v = kPeak[r];
            // These 36 samples are what the centre sample at (x0, y0) draws on. Its neighbours mix
            // in samples from outside, so callers can predict just the first sample of a block.
            pic.Y(x0 - 2 + k, y0 - 2 + r) = high[k] ? v : static_cast<uint8_t>(255 - v);
        }
    pic.extendBorders();
}

} // namespace

TEST(RefPicData, EveryQuarterPositionMatchesTheClause)
{
    std::mt19937 rng(11);
    TestPicture pic(64, 48);
    pic.fillRandom(rng);
    RefPicData_MT s;
    s.setPicData(0, 0, pic.ref());
    EXPECT_FALSE(s.hasCache());
    const int sizes[][2] = {{16, 16}, {16, 8}, {16, 4}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    // Inside, across each edge, and far outside: 100 samples beyond every side.
    std::uniform_int_distribution<int> xs(-4 * 116, 4 * (64 + 100));
    std::uniform_int_distribution<int> ys(-4 * 116, 4 * (48 + 100));
    for (int frac = 0; frac < 16; ++frac)
        for (const auto& sz : sizes)
            for (int n = 0; n < 12; ++n) {
                // Clearing the low two bits and setting them from frac keeps the random whole
                // part, also below zero, and gives each of the 16 fractions 12 blocks of each
                // size.
                const int xq = (xs(rng) & ~3) | (frac & 3);
                const int yq = (ys(rng) & ~3) | (frac >> 2);
                expectLumaMatchesClause(s, pic, xq, yq, sz[0], sz[1]);
            }
}

TEST(RefPicData, VectorsHundredSamplesOutside)
{
    std::mt19937 rng(5);
    TestPicture pic(48, 32);
    pic.fillRandom(rng);
    RefPicData_MT s;
    s.setPicData(0, 0, pic.ref());
    for (int frac = 0; frac < 16; ++frac) {
        SCOPED_TRACE(frac);
        const int fx = frac & 3, fy = frac >> 2;
        expectLumaMatchesClause(s, pic, -400 + fx, 40 + fy, 16, 16);           // 100 left
        expectLumaMatchesClause(s, pic, 60 + fx, 4 * (32 + 100) + fy, 16, 16); // 100 below
        expectLumaMatchesClause(s, pic, -400 + fx, 4 * (32 + 100) + fy, 8, 8);
    }
    for (int frac = 0; frac < 64; ++frac) {
        const int fx = frac & 7, fy = frac >> 3;
        expectChromaMatchesClause(s, pic, -8 * 100 + fx, 16 + fy, 8);
        expectChromaMatchesClause(s, pic, 24 + fx, 8 * (16 + 100) + fy, 4);
        expectChromaMatchesClause(s, pic, 8 * 100 + fx, -8 * 100 + fy, 2);
    }
}

TEST(RefPicData, FarCornerReadsTheLastSample)
{
    std::mt19937 rng(3);
    TestPicture pic(32, 32);
    pic.fillRandom(rng);
    RefPicData_MT s;
    s.setPicData(0, 0, pic.ref());
    const int W = 32, H = 32;
    const uint8_t corner = pic.Y(W - 1, H - 1);
    // Both calls ask for (72, 72) in a 32 x 32 picture. The first block has a pitch of 16; the
    // second is read with strideY, so its pointer has to land where the border holds 16 x 16
    // copies of the corner.
    const uint8_t* b = s.getLumaPred16F_00(W + 40, H + 40, 16);
    const uint8_t* direct = s.getLumaPredSF_00(W + 40, H + 40);
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(b[16 * r + i], corner);
            ASSERT_EQ(direct[r * pic.strideY + i], corner);
        }
    pair16_t q{static_cast<int16_t>(4 * (W + 40)), static_cast<int16_t>(4 * (H + 40))};
    EXPECT_EQ(s.getLumaPred16SF_00(q), direct);
    // The two pairs add up to the position used above: 4 * 32 + 160 = 288 = 4 * 72 across, and 0 +
    // 288 down.
    EXPECT_EQ(s.getLumaPred16SF_00(pair16_t{static_cast<int16_t>(4 * W), 0}, pair16_t{160, static_cast<int16_t>(4 * (H + 40))}), direct);
}

TEST(RefPicData, CentreSampleWrapsInSixteenBits)
{
    // The sum formed as in the loop below shows the wrap: u0 and u2 are 13228 and u1 is -13292, so
    // wide is 26520 + 6630 = 33150, beyond 32767, and in 16 bits becomes -32386. The trough
    // mirrors it with -33150, which becomes 32386.
    const int16_t peak[6] = {10710, -2550, 10710, 10710, -2550, 10710};
    const int16_t trough[6] = {-2550, 10710, -2550, -2550, 10710, -2550};
    EXPECT_EQ(RefPicData_MT::centreSample(peak), 208);   // the clause gives 255
    EXPECT_EQ(RefPicData_MT::centreSample(trough), 47);  // the clause gives 0

    // Everywhere else the clause's rounding: all intermediates of 8-bit samples.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> t(-2550, 10710);
    for (int n = 0; n < 200000; ++n) {
        int16_t v[6];
        int j1 = 0;
        static const int kTap[6] = {1, -5, 20, 20, -5, 1};
        for (int k = 0; k < 6; ++k) {
            v[k] = static_cast<int16_t>(t(rng));
            j1 += kTap[k] * v[k];
        }
        const int u0 = v[0] - 4096 + v[5] - 4096, u1 = v[1] - 4096 + v[4] - 4096, u2 = v[2] - 4096 + v[3] - 4096;
        const int wide = u2 - u1 + ((u0 - u1) >> 2);
        if (wide > 32767 || wide < -32768)
            continue;  // the wrapping inputs, checked above
        ASSERT_EQ(RefPicData_MT::centreSample(v), std::clamp((j1 + 512) >> 10, 0, 255));
    }
}

TEST(RefPicData, CentreSampleOfAlternatingColumnsInAPicture)
{
    // Direct and cached forms both give the wrapped value.
    const bool peak[6] = {true, false, true, true, false, true};
    const bool trough[6] = {false, true, false, false, true, false};
    for (const auto& [cols, expected] : {std::pair{peak, 208}, std::pair{trough, 47}}) {
        TestPicture pic(64, 64);
        std::mt19937 rng(1);
        pic.fillRandom(rng);
        paintColumns(pic, 20, 20, cols);
        RefPicData_MT direct;
        direct.setPicData(0, 0, pic.ref());
        EXPECT_EQ(direct.getLumaPredHDia(20, 20, 4, 4)[0], expected);
        EXPECT_EQ(direct.getLumaPred16HDia(20, 20, 4)[0], expected);
        // The copied desc still points at pic's planes; ref() re-aims it at enc's own before the
        // sampler sees it.
        TestPicture enc = pic;
        enc.desc.state = 3;
        RefPicData_MT cached;
        cached.setPicData(0, 4, enc.ref());
        ASSERT_TRUE(cached.hasCache());
        EXPECT_EQ(cached.getLumaPredHDia(20, 20, 4, 4)[0], expected);
        EXPECT_EQ(cached.getLumaPred16HDia(20, 20, 4)[0], expected);
    }
}

TEST(RefPicData, EveryEighthChromaPositionMatchesTheClause)
{
    std::mt19937 rng(13);
    TestPicture pic(64, 32);
    pic.fillRandom(rng);
    RefPicData_MT s;
    s.setPicData(0, 0, pic.ref());
    std::uniform_int_distribution<int> xs(-8 * 60, 8 * 100);
    std::uniform_int_distribution<int> ys(-8 * 60, 8 * 80);
    for (int frac = 0; frac < 64; ++frac)
        for (int rows : {2, 4, 8})
            for (int n = 0; n < 10; ++n)
                expectChromaMatchesClause(s, pic, (xs(rng) & ~7) | (frac & 7), (ys(rng) & ~7) | (frac >> 3), rows);
    // Full-sample blocks inside the picture are the planes themselves.
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    EXPECT_EQ(s.getChromaPredPtr(8 * 3, 8 * 8, 8, cb, cr), pic.strideC);
    EXPECT_EQ(cb, &pic.C(0, 3, 8));
    EXPECT_EQ(cr, &pic.C(1, 3, 8));
}

TEST(RefPicData, ChromaAboveThePictureBlendsRowZeroAlone)
{
    std::mt19937 rng(17);
    TestPicture pic(32, 32);
    pic.fillRandom(rng);
    RefPicData_MT s;
    s.setPicData(0, 0, pic.ref());
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    const int cx = 8 * 2 + 3;  // xFrac 3
    // -20 >> 3 is -3 and -20 & 7 is 4, so output rows 0 to 2 lie at -3 to -1 and take both source
    // rows from row 0. The equal vertical weights then merge, and (40a + 24b + 32) >> 6 reduces to
    // the shorter form checked first.
    const int pitch = s.getChromaPredPtr(cx, -20, 4, cb, cr);  // yInt -3, yFrac 4
    for (int i = 0; i < 8; ++i) {
        const int a = pic.C(0, 2 + i, 0), b = pic.C(0, 3 + i, 0);
        const int c = pic.C(0, 2 + i, 1), d = pic.C(0, 3 + i, 1);
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(cb[pitch * r + i], (5 * a + 3 * b + 4) >> 3) << "row " << r;
        // Output row 3 lies at source row 0 and is the first to reach row 1: the weights are 5 * 4
        // = 20 and 3 * 4 = 12 on each of the two rows.
        EXPECT_EQ(cb[pitch * 3 + i], (20 * a + 12 * b + 20 * c + 12 * d + 32) >> 6);
    }
}

namespace {

// An encoder reference and a plain sampler over the same samples.
struct CachePair {
    CachePair(int w, int h, uint32_t seed) : enc(w, h), plain(w, h)
    {
        std::mt19937 rng(seed);
        enc.fillRandom(rng);
        // The copy is taken before the state is set, so plain keeps the default state. It has its
        // own storage, and later writes to enc's planes leave its samples as they were.
        plain = enc;
        enc.desc.state = 3;
    }
    TestPicture enc;
    TestPicture plain;
};

// Every half-sample kind, in both forms, at (x, y) compared between the two.
void expectSameHalfBlocks(RefPicData_MT& cached, RefPicData_MT& direct, int x, int y, int h)
{
    // Fractions 2, 8 and 10 are the horizontal, vertical and centre half samples; 5 and 15 average
    // a horizontal with a vertical one, 15 taking them from the next row and column. None of the
    // five uses a full sample, which RingRowsWrapAroundSixtyFour relies on.
    for (int frac : {2, 8, 10, 5, 15}) {
        for (int w : {4, 8, 16}) {
            const int xq = 4 * x + (frac & 3), yq = 4 * y + (frac >> 2);
            const uint8_t* a = lumaBlock(cached, xq, yq, w, h);
            // Room for 16 rows at pitch 16, so h must not exceed 16. Whole rows are copied, even
            // for narrow blocks.
            uint8_t copy[256];
            std::memcpy(copy, a, 16 * static_cast<size_t>(h));
            const uint8_t* b = lumaBlock(direct, xq, yq, w, h);
            for (int r = 0; r < h; ++r)
                for (int i = 0; i < w; ++i)
                    ASSERT_EQ(copy[16 * r + i], b[16 * r + i]) << "frac " << frac << " width " << w << " at (" << x << ", " << y << ") sample (" << i << ", " << r << ")";
        }
    }
}

} // namespace

TEST(RefPicData, CacheEqualsDirectOverRandomPicturesAndBands)
{
    std::mt19937 rng(23);
    for (int trial = 0; trial < 6; ++trial) {
        const int wMbs = 2 + static_cast<int>(rng() % 4), hMbs = 2 + static_cast<int>(rng() % 6);
        CachePair p(16 * wMbs, 16 * hMbs, static_cast<uint32_t>(rng()));
        const unsigned first = rng() % hMbs;
        const unsigned count = 1 + rng() % (hMbs - first);
        RefPicData_MT cached;
        RefPicData_MT direct;
        cached.setPicData(first, count, p.enc.ref());
        direct.setPicData(first, count, p.plain.ref());
        ASSERT_TRUE(cached.hasCache());
        const int H = 16 * hMbs, W = 16 * wMbs;
        for (int step = 0; step < 8; ++step) {
            // Rows inside the window, including those past H + 12 of the first window.
            for (int y = cached.getWindowFirst(); y + 16 <= cached.getWindowEnd(); y += 1 + static_cast<int>(rng() % 5)) {
                for (int n = 0; n < 3; ++n) {
                    const int x = -20 + static_cast<int>(rng() % (W + 40));
                    expectSameHalfBlocks(cached, direct, x, y, 16);
                    expectSameHalfBlocks(cached, direct, x, y, 4);
                }
            }
            cached.updateHalfpelPredBuffer();
        }
        EXPECT_GE(cached.getWindowEnd(), std::min(static_cast<int>(16 * (first + count) + 4), H));
    }
}

TEST(RefPicData, RowsBeyondThePaddingAreFormedFromClippedRows)
{
    // A band starting at the last macroblock row: its first window runs 40 rows
    // from there, well past H + 12.
    CachePair p(32, 32, 29);
    RefPicData_MT cached;
    RefPicData_MT direct;
    cached.setPicData(1, 1, p.enc.ref());
    direct.setPicData(0, 0, p.plain.ref());
    EXPECT_EQ(cached.getWindowFirst(), 16);
    EXPECT_EQ(cached.getWindowEnd(), 56);
    // The vertical taps reach three rows down and the border ends at row 32 + 15 = 47, so row 44
    // is the last the padding can serve; rows 45 to 55 need clipped fetches. At y = 40 the block
    // ends on the window's last row.
    for (int y = 16; y <= 40; y += 3)
        for (int x : {-16, -3, 0, 7, 16, 25, 32})
            expectSameHalfBlocks(cached, direct, x, y, 16);
}

TEST(RefPicData, RingRowsWrapAroundSixtyFour)
{
    // Window 88 .. 151 after six advances; a block at rows 124..139 spans ring rows
    // 60..63 and 0..11. The plane is overwritten afterwards, so a matching block can
    // only have come from the ring.
    CachePair p(32, 160, 31);
    RefPicData_MT cached;
    cached.setPicData(0, 10, p.enc.ref());
    // The end starts at 40 and moves 16 rows per call: 40 + 7 * 16 = 152. With 64 rows in the ring
    // the window then starts at 152 - 64 = 88, and row 124 falls on ring row 124 - 64 = 60.
    for (int i = 0; i < 7; ++i)
        cached.updateHalfpelPredBuffer();
    ASSERT_EQ(cached.getWindowEnd(), 152);
    ASSERT_EQ(cached.getWindowFirst(), 88);
    std::fill(p.enc.luma.begin(), p.enc.luma.end(), uint8_t{0});
    RefPicData_MT direct;
    direct.setPicData(0, 0, p.plain.ref());
    expectSameHalfBlocks(cached, direct, 5, 124, 16);
}

TEST(RefPicData, OneRowBandStopsAtItsLimit)
{
    CachePair p(32, 128, 37);
    RefPicData_MT cached;
    cached.setPicData(2, 1, p.enc.ref());  // limit 16 * 3 + 4 = 52
    // The first window is 40 rows from the band's start, 32 + 40 = 72, which is already past the
    // limit of 52. The update has nothing to add, so the window stays put.
    EXPECT_EQ(cached.getWindowEnd(), 72);
    cached.updateHalfpelPredBuffer();
    EXPECT_EQ(cached.getWindowEnd(), 72);
    EXPECT_EQ(cached.getWindowFirst(), 32);

    // A band of two rows starting at row 0 grows to its limit, then stops.
    RefPicData_MT two;
    two.setPicData(0, 3, p.enc.ref());  // limit 52
    EXPECT_EQ(two.getWindowEnd(), 40);
    // A full step of 16 would reach 56; the limit, 16 * 3 + 4, cuts it to 52.
    two.updateHalfpelPredBuffer();
    EXPECT_EQ(two.getWindowEnd(), 52);
    two.updateHalfpelPredBuffer();
    EXPECT_EQ(two.getWindowEnd(), 52);
}

TEST(RefPicData, FailedWorkBufferAllocationRaisesOutOfMemory)
{
    // The test runs its own binary again with this variable set; that process takes this branch
    // and reports through its exit status. _Exit ends it at once, so neither destructors nor the
    // rest of the test run follow.
    if (std::getenv("KMO_REFPIC_CHILD") != nullptr) {
        SRefPicture huge;
        TestPicture small(16, 16);
        huge = *small.ref();
        huge.strideY = 0x7ffff000;  // rings of 192 times this
        huge.state = 3;
        RefPicData_MT s;
        std::_Exit(codeOf([&] { s.setPicData(0, 1, &huge); }) == err::OutOfMemory ? 0 : 1);
    }
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = 0;
    const std::string command = std::string("KMO_REFPIC_CHILD=1 ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0 ") +
                                path + " --gtest_filter=RefPicData.FailedWorkBufferAllocationRaisesOutOfMemory >/dev/null 2>&1";
    // The result is 0 only when the child exits with 0, which the branch above gives for
    // OutOfMemory alone.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(RefPicData, RebindingToAWiderPictureGrowsTheCache)
{
    // The rings are strideY wide; a wider encoder picture bound later must not
    // be written through rings sized for the first one.
    CachePair small(32, 48, 41);
    // strideY is 32 + 48 = 80 for the first picture and 160 + 48 = 208 for this one. The blocks at
    // x = 140 and 160 use columns for which a row of the first stride has no room.
    CachePair wide(160, 48, 43);
    RefPicData_MT cached;
    cached.setPicData(0, 3, small.enc.ref());
    cached.setPicData(0, 3, wide.enc.ref());
    ASSERT_TRUE(cached.hasCache());
    RefPicData_MT direct;
    direct.setPicData(0, 0, wide.plain.ref());
    for (int x : {-16, 40, 140, 160})
        expectSameHalfBlocks(cached, direct, x, 8, 16);
}
