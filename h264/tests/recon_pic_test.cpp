// Picture reconstruction: prediction plus residual into the picture at the current
// macroblock, clipping, copies, and the decoder's macroblock and row finishing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "MacroBlock.h"
#include "ReconPic.h"

using namespace com::morvane::h264;

namespace {

// Three by two macroblocks. The strides are larger than the 48 luma and 24 chroma columns, so
// stepping by width instead of stride puts samples in the wrong place.
constexpr int kW = 48, kH = 32, kStrideY = 64, kStrideC = 32;

// Stands in for the picture's owner and logs each callback, so the tests can check how often, in
// what order and with which arguments they arrive.
struct Owner : IReconPictureOwner {
    void storeMBMotion(uint32_t mbIndex, const SMBHistory& h) override { motion.emplace_back(mbIndex, h.isIntra); }
    void finishMBRow(int top, int height, int y) override { rows.push_back({top, height, y}); }
    std::vector<std::pair<uint32_t, int>> motion;
    std::vector<std::vector<int>> rows;
};

// Planes are filled with 77 so that any sample a call should not have touched can be recognised
// afterwards.
class ReconPicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The origin lies 8 samples into each buffer, and the accessors below add the same 8. The
        // final false turns off motion storing; one test binds again with true.
        recon.bind(luma.data() + 8, cb.data() + 8, cr.data() + 8, kStrideY, kStrideC, kW, kH, &owner, false);
    }
    uint8_t& Y(int x, int yy) { return luma[8 + yy * kStrideY + x]; }
    uint8_t& U(int x, int yy) { return cb[8 + yy * kStrideC + x]; }
    uint8_t& V(int x, int yy) { return cr[8 + yy * kStrideC + x]; }

    std::vector<uint8_t> luma = std::vector<uint8_t>(kStrideY * kH + 16, 77);
    std::vector<uint8_t> cb = std::vector<uint8_t>(kStrideC * kH / 2 + 16, 77);
    std::vector<uint8_t> cr = std::vector<uint8_t>(kStrideC * kH / 2 + 16, 77);
    Owner owner;
    ReconPic_MT recon;
};

TEST_F(ReconPicTest, ResidualFreeMacroblockIsItsPrediction)
{
    alignas(16) uint8_t lumaPred[256], chromaPred[128];
    for (int k = 0; k < 256; ++k)
        lumaPred[k] = static_cast<uint8_t>(k);
    for (int k = 0; k < 128; ++k)
        chromaPred[k] = static_cast<uint8_t>(200 - k);
    recon.setPosition(1, 1);
    recon.reconstructMB_Zero(lumaPred, chromaPred);
    for (int yy = 0; yy < kH; ++yy)
        for (int x = 0; x < kW; ++x) {
            // Macroblock (1, 1) covers luma columns 16 to 31 from row 16 down; all other samples
            // must still be 77.
            const bool inside = x >= 16 && x < 32 && yy >= 16;
            EXPECT_EQ(Y(x, yy), inside ? lumaPred[16 * (yy - 16) + x - 16] : 77) << x << ',' << yy;
        }
    for (int yy = 0; yy < kH / 2; ++yy)
        for (int x = 0; x < kW / 2; ++x) {
            const bool inside = x >= 8 && x < 16 && yy >= 8;
            EXPECT_EQ(U(x, yy), inside ? chromaPred[16 * (yy - 8) + x - 8] : 77) << x << ',' << yy;
            // Cr sits in columns 8 to 15 of each 16-byte prediction row. As x also starts at 8
            // here, the index needs no further offset.
            EXPECT_EQ(V(x, yy), inside ? chromaPred[16 * (yy - 8) + x] : 77) << x << ',' << yy;
        }
}

TEST_F(ReconPicTest, SumsClipToTheSampleRange)
{
    alignas(16) uint8_t lumaPred[256], chromaPred[128];
    alignas(16) int16_t lumaRes[256], chromaRes[128];
    const uint8_t preds[4] = {250, 3, 100, 0};
    const int16_t res[4] = {10, -10, -37, 300};
    // Column by column: 250 + 10 is cut to 255, 3 - 10 to 0, 100 - 37 = 63 stays, and 0 + 300 is
    // cut to 255.
    const int expect[4] = {255, 0, 63, 255};
    for (int k = 0; k < 256; ++k) {
        lumaPred[k] = preds[k % 4];
        lumaRes[k] = res[k % 4];
    }
    for (int k = 0; k < 128; ++k) {
        // The chroma pattern is shifted by one against luma, so swapped inputs would be noticed.
        // Cr starts 8 entries later, which gives the (x + 9) in its expectation.
        chromaPred[k] = preds[(k + 1) % 4];
        chromaRes[k] = res[(k + 1) % 4];
    }
    recon.setPosition(2, 0);
    recon.reconstructMB(lumaPred, chromaPred, lumaRes, chromaRes);
    for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(Y(32 + x, yy), expect[x % 4]) << x << ',' << yy;
    for (int yy = 0; yy < 8; ++yy)
        for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(U(16 + x, yy), expect[(x + 1) % 4]) << x << ',' << yy;
            ASSERT_EQ(V(16 + x, yy), expect[(x + 9) % 4]) << x << ',' << yy;
        }
    // The chroma-only forms leave the luma alone.
    recon.setPosition(0, 1);
    recon.reconstructMBChroma(chromaPred, chromaRes);
    EXPECT_EQ(U(0, 8), expect[1]);
    EXPECT_EQ(Y(0, 16), 77);
    recon.setPosition(1, 1);
    recon.reconstructMBChroma_Zero(chromaPred);
    EXPECT_EQ(U(8, 8), chromaPred[0]);
    EXPECT_EQ(V(8, 8), chromaPred[8]);
    EXPECT_EQ(Y(16, 16), 77);
}

TEST_F(ReconPicTest, IntraLumaRowForms)
{
    alignas(16) uint8_t pred[256];
    alignas(16) int16_t res[256];
    for (int k = 0; k < 256; ++k) {
        pred[k] = static_cast<uint8_t>(k / 16 * 10);
        // Sums are 10 x row + column - 8, from -8 to 157. Only row 0 goes below zero, so the
        // expectation needs the lower clip alone.
        res[k] = static_cast<int16_t>(k % 16 - 8);
    }
    recon.setPosition(0, 0);
    recon.reconstructLuma16Lines(0, pred, res);
    for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(Y(x, yy), std::max(0, yy * 10 + x - 8)) << x << ',' << yy;
    recon.setPosition(1, 0);
    recon.reconstructLuma8Lines_Zero(0, pred);
    recon.reconstructLuma8Lines_Zero(8, pred + 128);
    for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(Y(16 + x, yy), yy * 10) << x << ',' << yy;
    EXPECT_EQ(U(8, 0), 77);
}

// Concealment: the co-located block of another picture with the same layout, or grey.
TEST_F(ReconPicTest, ConcealmentCopiesAndGrey)
{
    // The sources hold a single macroblock row at the picture's strides. The pointers passed
    // therefore address the block to copy, not the origin of the other picture.
    std::vector<uint8_t> srcY(kStrideY * 16), srcU(kStrideC * 8), srcV(kStrideC * 8);
    for (size_t k = 0; k < srcY.size(); ++k)
        srcY[k] = static_cast<uint8_t>(k * 7);
    for (size_t k = 0; k < srcU.size(); ++k) {
        srcU[k] = static_cast<uint8_t>(k * 3);
        srcV[k] = static_cast<uint8_t>(k * 5);
    }
    recon.setPosition(2, 1);
    recon.reconstructMBCopy(srcY.data(), srcU.data(), srcV.data());
    for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(Y(32 + x, 16 + yy), srcY[yy * kStrideY + x]);
    for (int yy = 0; yy < 8; ++yy)
        for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(U(16 + x, 8 + yy), srcU[yy * kStrideC + x]);
            ASSERT_EQ(V(16 + x, 8 + yy), srcV[yy * kStrideC + x]);
        }
    EXPECT_EQ(Y(31, 16), 77);

    alignas(16) uint8_t grey[256];
    std::memset(grey, 128, sizeof grey);
    recon.setPosition(0, 0);
    // One grey buffer can serve for both arguments, as chroma reads only 128 of its 256 bytes.
    recon.reconstructMB_Zero(grey, grey);
    for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(Y(x, yy), 128);
    for (int yy = 0; yy < 8; ++yy)
        for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(U(x, yy), 128);
            ASSERT_EQ(V(x, yy), 128);
        }
}

TEST_F(ReconPicTest, FinishingWalksRowsAndFinishesEachOnce)
{
    SMBHistory hist{};
    MacroBlock mb;
    mb.histCur = &hist;
    // No position is set after binding: finishing a macroblock moves the reconstruction on by
    // itself. Address 4 is expected at x = 16, y = 16, and the row count rises after addresses 2
    // and 5.
    for (uint32_t addr = 0; addr < 6; ++addr) {
        mb.pos = {addr, addr % 3, addr / 3};
        EXPECT_EQ(recon.x, static_cast<int>(16 * (addr % 3)));
        EXPECT_EQ(recon.y, static_cast<int>(16 * (addr / 3)));
        recon.finishMB_Decoder(mb);
        EXPECT_EQ(owner.rows.size(), (addr + 1) / 3) << addr;
    }
    ASSERT_EQ(owner.rows.size(), 2u);
    // The first two values stay the whole picture's top and height for both rows; only the last
    // one tells which macroblock row is done.
    EXPECT_EQ(owner.rows[0], (std::vector<int>{0, kH, 0}));
    EXPECT_EQ(owner.rows[1], (std::vector<int>{0, kH, 16}));
    // After the last macroblock the position has wrapped to the row just below the picture.
    EXPECT_EQ(recon.x, 0);
    EXPECT_EQ(recon.y, 32);
    // Motion is only stored when the binding asks for it (Baseline stores none).
    EXPECT_TRUE(owner.motion.empty());
}

TEST_F(ReconPicTest, MotionOfReferencePicturesGoesToTheOwner)
{
    recon.bind(luma.data() + 8, cb.data() + 8, cr.data() + 8, kStrideY, kStrideC, kW, kH, &owner, true);
    SMBHistory hist{};
    MacroBlock mb;
    mb.histCur = &hist;
    recon.setPosition(1, 1);
    // The address agrees with the position: 1 x 3 + 1 = 4, the index the owner must receive. An
    // intra macroblock is reported too, with its flag intact.
    mb.pos = {4, 1, 1};
    hist.isIntra = 1;
    recon.finishMB_Decoder(mb);
    ASSERT_EQ(owner.motion.size(), 1u);
    EXPECT_EQ(owner.motion[0].first, 4u);
    EXPECT_EQ(owner.motion[0].second, 1);
}

// A record type of the test's own: fillColMotion accepts it because it offers the members the
// function fills.
struct ColRecord {
    pair16_t mvL0[16];
    pair16_t mvL1[16];
    int8_t refIdxL0[16];
    int8_t refIdxL1[16];
};

TEST(ColMotion, IntraLeavesTheMarkerOnly)
{
    ColRecord rec{};
    // Filled beforehand so that the intra case shows exactly which entries it overwrites.
    for (int k = 0; k < 16; ++k) {
        rec.mvL0[k] = {1, 2};
        rec.refIdxL0[k] = 3;
    }
    SMBHistory hist{};
    hist.isIntra = 1;
    fillColMotion(rec, hist);
    // Intra writes only the first list 0 vector. The other entries keep their old values, so a
    // reader has to test this marker before using anything else in the record.
    EXPECT_EQ(rec.mvL0[0], (pair16_t{32767, 32767}));
    EXPECT_EQ(rec.mvL0[1], (pair16_t{1, 2}));
    EXPECT_EQ(rec.refIdxL0[0], 3);

    hist.isIntra = 0;
    for (int k = 0; k < 16; ++k) {
        // Each index gets its own vector, so a copy in the wrong order fails. The inter case
        // rewrites all 16 entries, which also removes the marker: entry 0 becomes (0, -4).
        hist.mvL0[k] = {static_cast<int16_t>(k), -4};
        hist.mvL1[k] = {-9, static_cast<int16_t>(k)};
        hist.refIdxL0[k] = static_cast<int8_t>(k % 3);
        hist.refIdxL1[k] = -1;
    }
    fillColMotion(rec, hist);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(rec.mvL0[k], hist.mvL0[k]);
        EXPECT_EQ(rec.mvL1[k], hist.mvL1[k]);
        EXPECT_EQ(rec.refIdxL0[k], k % 3);
        EXPECT_EQ(rec.refIdxL1[k], -1);
    }
}

} // namespace
