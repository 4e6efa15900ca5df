// Deblocking filter: the threshold tables, boundary strengths from real macroblock
// records, and the filtering of a small picture through the row-pointer span.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CDeblockFilter.h"
#include "CParamCenter.h"
#include "DeblockTables.h"
#include "MacroBlock.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

TEST(DeblockTables, ChecksumsAndEndpoints)
{
    EXPECT_EQ(checksum(gcTable_Alpha), 0x6B6752D9u);
    EXPECT_EQ(checksum(gcTable_Beta), 0x5DC98747u);
    EXPECT_EQ(checksum(gcTable_Tc0), 0x920952DBu);
    // Nothing is filtered below index 16.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(gcTable_Alpha[i], 0);
        EXPECT_EQ(gcTable_Beta[i], 0);
    }
    EXPECT_EQ(gcTable_Alpha[16], 4);
    EXPECT_EQ(gcTable_Alpha[49], 226);
    EXPECT_EQ(gcTable_Alpha[50], 255);
    EXPECT_EQ(gcTable_Alpha[51], 255);
    EXPECT_EQ(gcTable_Beta[16], 2);
    EXPECT_EQ(gcTable_Beta[51], 18);
    for (int i = 0; i <= 16; ++i)
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(gcTable_Tc0[i][b], 0);
    EXPECT_EQ(gcTable_Tc0[17][3], 1);
    EXPECT_EQ(gcTable_Tc0[51][1], 13);
    EXPECT_EQ(gcTable_Tc0[51][2], 17);
    EXPECT_EQ(gcTable_Tc0[51][3], 25);
    for (int i = 1; i < 52; ++i) {
        EXPECT_GE(gcTable_Alpha[i], gcTable_Alpha[i - 1]);
        EXPECT_GE(gcTable_Beta[i], gcTable_Beta[i - 1]);
        EXPECT_EQ(gcTable_Tc0[i][0], 0);
        for (int b = 1; b < 4; ++b) {
            EXPECT_GE(gcTable_Tc0[i][b], gcTable_Tc0[i - 1][b]);
            EXPECT_GE(gcTable_Tc0[i][b], gcTable_Tc0[i][b - 1]);
        }
    }
}

// A picture of 2 x 2 macroblocks with a border of 4 luma (2 chroma) rows above and
// 4 columns left, its history records and the filter.
class DeblockTest : public ::testing::Test {
protected:
    static constexpr int kW = 32, kH = 32, kStride = 48, kCStride = 24;

    void SetUp() override
    {
        center.PicWidthInMbs = 2;
        center.PicHeightInMbs = 2;
        filter.reset(&center);
        std::memset(hist, 0, sizeof hist);
    }

    static SMBHistory inter(int8_t ref = 0, pair16_t mv = {0, 0})
    {
        SMBHistory h{};
        h.mbType = mbtype::P_First;
        for (int k = 0; k < 16; ++k) {
            h.refIdxL0[k] = ref;
            h.refIdxL1[k] = -1;
            h.mvL0[k] = mv;
        }
        return h;
    }
    static SMBHistory intra()
    {
        SMBHistory h{};
        h.mbType = mbtype::I_NxN;
        h.isIntra = 1;
        std::memset(h.refIdxL0, -1, sizeof h.refIdxL0);
        std::memset(h.refIdxL1, -1, sizeof h.refIdxL1);
        return h;
    }

    const SDeblockMBInfo& put(uint32_t x, uint32_t y, const SMBHistory& h, int qp, bool skipped = false)
    {
        hist[y][x] = h;
        MacroBlock& mb = mbs[y][x];
        mb.pos = {y * 2 + x, x, y};
        mb.histCur = &hist[y][x];
        mb.histAbove = y > 0 ? &hist[y - 1][x] : nullptr;
        mb.mbQP = qp;
        if (skipped)
            filter.setMBBS_Skip(&mb);
        else
            filter.setMBBS(&mb);
        return *filter.record(x, y);
    }

    uint8_t& Y(int x, int y) { return luma[(4 + y) * kStride + 4 + x]; }
    uint8_t& U(int x, int y) { return cb[(2 + y) * kCStride + 4 + x]; }
    uint8_t& V(int x, int y) { return cr[(2 + y) * kCStride + 4 + x]; }

    void filterRow(int rowY, int firstRowY = 0)
    {
        uint8_t* l[20];
        uint8_t* u[10];
        uint8_t* v[10];
        for (int r = -4; r < 16; ++r)
            l[r + 4] = &Y(0, rowY + r);
        for (int r = -2; r < 8; ++r) {
            u[r + 2] = &U(0, rowY / 2 + r);
            v[r + 2] = &V(0, rowY / 2 + r);
        }
        filter.deblockRow(firstRowY, rowY, l + 4, u + 2, v + 2);
    }
    void filterPicture()
    {
        filterRow(0);
        filterRow(16);
    }
    // Left half one value, right half another (a step at x = 16), in all planes.
    void verticalStep(int a, int b)
    {
        for (int y = -4; y < kH; ++y)
            for (int x = -4; x < kW; ++x)
                Y(x, y) = static_cast<uint8_t>(x < 16 ? a : b);
        for (int y = -2; y < kH / 2; ++y)
            for (int x = -4; x < kW / 2; ++x)
                U(x, y) = V(x, y) = static_cast<uint8_t>(x < 8 ? a : b);
    }

    CParamCenter center;
    CDeblockFilter filter;
    SMBHistory hist[2][2];
    MacroBlock mbs[2][2];
    std::vector<uint8_t> luma = std::vector<uint8_t>(kStride * (kH + 4), 0);
    std::vector<uint8_t> cb = std::vector<uint8_t>(kCStride * (kH / 2 + 2), 0);
    std::vector<uint8_t> cr = std::vector<uint8_t>(kCStride * (kH / 2 + 2), 0);
};

TEST_F(DeblockTest, IntraStrengthsAndTheEightByEightTransform)
{
    SMBHistory h = intra();
    const SDeblockMBInfo& a = put(0, 0, h, 30);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a.bsV[0][k], 0) << "no left neighbour";
        EXPECT_EQ(a.bsH[0][k], 0) << "no upper neighbour";
        for (int e = 1; e < 4; ++e) {
            EXPECT_EQ(a.bsV[e][k], 3);
            EXPECT_EQ(a.bsH[e][k], 3);
        }
    }
    h.transform8x8 = 1;
    const SDeblockMBInfo& b = put(1, 0, h, 30);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(b.bsV[0][k], 4);
        EXPECT_EQ(b.bsV[1][k], 0);
        EXPECT_EQ(b.bsV[2][k], 3);
        EXPECT_EQ(b.bsV[3][k], 0);
        EXPECT_EQ(b.bsH[1][k], 0);
        EXPECT_EQ(b.bsH[2][k], 3);
    }
    // Inter with the 8x8 transform: only the middle edges, by coefficients or motion.
    SMBHistory p = inter();
    p.transform8x8 = 1;
    p.totalCoeff[0] = 1;  // 8x8 block 0 coded
    for (int k = 8; k < 16; ++k)
        p.mvL0[k] = {0, 4};  // the lower half moves
    const SDeblockMBInfo& c = put(0, 1, p, 30);
    EXPECT_EQ(c.bsH[0][0], 4);  // intra above
    EXPECT_EQ(c.bsV[2][0], 2);  // coded 8x8 block 0 left of the middle edge, rows 0..3
    EXPECT_EQ(c.bsV[2][1], 2);
    EXPECT_EQ(c.bsV[2][2], 0);
    EXPECT_EQ(c.bsH[2][0], 2);
    EXPECT_EQ(c.bsH[2][2], 1);  // motion differs by 4 across the middle
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c.bsV[1][k], 0);
        EXPECT_EQ(c.bsV[3][k], 0);
        EXPECT_EQ(c.bsH[1][k], 0);
        EXPECT_EQ(c.bsH[3][k], 0);
    }
}

// An 8x8-transformed block counts as coded when any of its four entries is (CAVLC
// keeps per-4x4 counts of the interleaved block).
TEST_F(DeblockTest, EightByEightBlockCodedByAnyEntry)
{
    put(0, 0, inter(), 28);
    SMBHistory q = inter();
    q.transform8x8 = 1;
    q.totalCoeff[5] = 3;  // bottom-right entry of 8x8 block 0
    const SDeblockMBInfo& r = put(1, 0, q, 28);
    EXPECT_EQ(r.bsV[0][0], 2);
    EXPECT_EQ(r.bsV[0][1], 2);
    EXPECT_EQ(r.bsV[0][2], 0);
    EXPECT_EQ(r.bsV[2][0], 2);
}

TEST_F(DeblockTest, SkippedMacroblockBesideCoefficientsAndSameMotion)
{
    SMBHistory left = inter(0, {8, 0});
    left.totalCoeff[7] = 2;  // right column, rows 4..7
    put(0, 0, left, 26);
    SMBHistory skip = inter(0, {8, 0});
    skip.mbType = mbtype::P_Skip;
    skip.transform8x8 = 1;  // a stale flag must not matter for a skipped macroblock
    const SDeblockMBInfo& r = put(1, 0, skip, 26, true);
    EXPECT_EQ(r.bsV[0][0], 0);
    EXPECT_EQ(r.bsV[0][1], 2);
    EXPECT_EQ(r.bsV[0][2], 0);
    for (int e = 1; e < 4; ++e)
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(r.bsV[e][k], 0);
            EXPECT_EQ(r.bsH[e][k], 0);
        }
    // A skipped macroblock whose blocks carry their own motion (B_Skip, direct):
    // its internal edges compare it.
    SMBHistory bskip = inter(0, {0, 0});
    bskip.mbType = mbtype::B_Skip;
    for (int k : {2, 3, 6, 7, 10, 11, 14, 15})
        bskip.mvL0[k] = {-6, 0};
    const SDeblockMBInfo& s = put(0, 1, bskip, 26, true);
    EXPECT_EQ(s.bsV[2][0], 1);
    EXPECT_EQ(s.bsV[1][0], 0);
    // Against the macroblock above (vector (8, 0), no coefficients in its bottom row).
    EXPECT_EQ(s.bsH[0][0], 1);
    EXPECT_EQ(s.bsH[0][3], 1);
}

// Blocks are compared by the pictures they reference, whatever the list or index.
TEST_F(DeblockTest, BiPredictiveStrengthsComparePictures)
{
    // List 0: 70, 70 (a duplicated reference), 71. List 1: 71, 70.
    const uint32_t l0[3] = {70, 70, 71};
    const uint32_t l1[2] = {71, 70};
    filter.setRefPicIds(0, l0, 3);
    filter.setRefPicIds(1, l1, 2);
    struct Side {
        int8_t l0, l1;
        pair16_t m0, m1;
    };
    struct Case {
        const char* what;
        Side p, q;
        int bS;
    };
    const pair16_t A{1, 1}, B{9, 9}, C{1, 5}, N{};
    const Case cases[] = {
        {"duplicated index, same vector", {0, -1, A, N}, {1, -1, A, N}, 0},
        {"duplicated index, far vector", {0, -1, A, N}, {1, -1, C, N}, 1},
        {"same picture through the other list", {0, -1, A, N}, {-1, 1, N, A}, 0},
        {"different pictures", {0, -1, A, N}, {-1, 0, N, A}, 1},
        {"one vector against two", {0, -1, A, N}, {0, 0, A, A}, 1},
        {"two pictures in swapped lists, vectors follow", {0, 0, A, B}, {2, 1, B, A}, 0},
        {"two pictures in swapped lists, a vector differs", {0, 0, A, B}, {2, 1, B, C}, 1},
        {"one picture twice, the crossed pairing matches", {0, 1, A, B}, {1, 1, B, A}, 0},
        {"one picture twice, no pairing matches", {0, 1, A, B}, {1, 1, B, C}, 1},
    };
    for (const Case& c : cases) {
        SMBHistory p = inter(), q = inter();
        for (int k = 0; k < 16; ++k) {
            p.refIdxL0[k] = c.p.l0;
            p.refIdxL1[k] = c.p.l1;
            p.mvL0[k] = c.p.m0;
            p.mvL1[k] = c.p.m1;
            q.refIdxL0[k] = c.q.l0;
            q.refIdxL1[k] = c.q.l1;
            q.mvL0[k] = c.q.m0;
            q.mvL1[k] = c.q.m1;
        }
        put(0, 0, p, 30);
        const SDeblockMBInfo& r = put(1, 0, q, 30);
        EXPECT_EQ(r.bsV[0][0], c.bS) << c.what;
    }
}

TEST_F(DeblockTest, RecordsKeepTheirSliceSettings)
{
    center.disable_deblocking_filter_idc = 2;
    center.FilterOffsetA = -4;
    center.FilterOffsetB = 6;
    center.chroma_qp_index_offset = -3;
    center.second_chroma_qp_index_offset = 5;
    SMBHistory pcm = intra();
    pcm.mbType = mbtype::I_PCM;
    pcm.sliceNum = 7;
    const SDeblockMBInfo& r = put(0, 0, pcm, 33);
    EXPECT_EQ(r.qp, 0);  // I_PCM edges use QP 0
    EXPECT_EQ(r.sliceNum, 7);
    EXPECT_EQ(r.idc, 2);
    EXPECT_EQ(r.filterOffsetA, -4);
    EXPECT_EQ(r.filterOffsetB, 6);
    EXPECT_EQ(r.chromaQPOffset[0], -3);
    EXPECT_EQ(r.chromaQPOffset[1], 5);
    EXPECT_EQ(put(1, 0, intra(), 33).qp, 33);
}

// Filtered samples worked out by hand from the edge filter equations.
TEST_F(DeblockTest, StrongEdgeFilterValues)
{
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 36);  // alpha 50, beta 11; chroma QPc 34: alpha 40, beta 10
    verticalStep(100, 110);
    filterPicture();
    const int lumaRow[6] = {101, 103, 104, 106, 108, 109};
    for (int y : {0, 9, 31})
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Y(13 + k, y), lumaRow[k]) << k << ',' << y;
    EXPECT_EQ(Y(12, 0), 100);
    EXPECT_EQ(Y(19, 0), 110);
    for (int y : {0, 15}) {
        EXPECT_EQ(U(6, y), 100);
        EXPECT_EQ(U(7, y), 103);
        EXPECT_EQ(U(8, y), 108);
        EXPECT_EQ(U(9, y), 110);
        EXPECT_EQ(V(7, y), 103);
    }
}

TEST_F(DeblockTest, NormalEdgeFilterValues)
{
    SMBHistory left = inter();
    for (int b : {3, 7, 11, 15})
        left.totalCoeff[b] = 1;  // bS 2 along the whole edge
    put(0, 0, left, 30);        // alpha 25, beta 8, tC0 1; chroma QPc 29: alpha 22, beta 7
    put(1, 0, inter(), 30);
    put(0, 1, left, 30);
    put(1, 1, inter(), 30);
    verticalStep(100, 106);
    filterPicture();
    const int lumaRow[6] = {100, 101, 102, 104, 105, 106};
    for (int y : {0, 17})
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Y(13 + k, y), lumaRow[k]) << k << ',' << y;
    EXPECT_EQ(U(6, 3), 100);
    EXPECT_EQ(U(7, 3), 102);
    EXPECT_EQ(U(8, 3), 104);
    EXPECT_EQ(U(9, 3), 106);
}

TEST_F(DeblockTest, IdcOneChangesNothing)
{
    center.disable_deblocking_filter_idc = 1;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 51);
    verticalStep(100, 110);
    const auto before = luma;
    const auto beforeU = cb;
    filterPicture();
    EXPECT_EQ(luma, before);
    EXPECT_EQ(cb, beforeU);
}

// The picture's left column and top row are never filtered against the border.
TEST_F(DeblockTest, NoEdgesAtThePictureBorder)
{
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 40);
    for (int y = -4; y < kH; ++y)
        for (int x = -4; x < kW; ++x)
            Y(x, y) = static_cast<uint8_t>(x < 0 || y < 0 ? 90 : 100);
    filterPicture();
    for (int k = 0; k < kW; ++k) {
        EXPECT_EQ(Y(k, 0), 100) << k;
        EXPECT_EQ(Y(0, k), 100) << k;
    }
    // A band's first row is not filtered against the band above either.
    verticalStep(100, 100);
    for (int x = 0; x < kW; ++x)
        for (int y = 13; y < 16; ++y)
            Y(x, y) = 94;
    filterRow(16, 16);
    EXPECT_EQ(Y(5, 16), 100);
    filterRow(16, 0);
    EXPECT_NE(Y(5, 16), 100);
}

// idc 2 keeps slice edges; idc 0 filters across them with the other slice's record.
TEST_F(DeblockTest, SliceEdgesUnderIdcTwoAndZero)
{
    for (int idc : {2, 0}) {
        center.disable_deblocking_filter_idc = static_cast<uint32_t>(idc);
        SMBHistory a = intra(), b = intra();
        a.sliceNum = 0;
        b.sliceNum = 1;
        put(0, 0, a, 36);
        put(1, 0, b, 36);
        put(0, 1, b, 36);
        put(1, 1, b, 36);
        verticalStep(100, 108);
        filterRow(0);
        EXPECT_EQ(Y(15, 3) == 100 && Y(16, 3) == 108, idc == 2) << idc;
        // Inside slice 1 the vertical step at x = 16 in row 1 is an edge of one slice.
        filterRow(16);
        EXPECT_NE(Y(16, 20), 108) << idc;
    }
}

// A later slice with idc 1 leaves the earlier slice's macroblocks filtered.
TEST_F(DeblockTest, IdcIsPerMacroblock)
{
    center.disable_deblocking_filter_idc = 0;
    put(0, 0, intra(), 36);
    put(1, 0, intra(), 36);
    center.disable_deblocking_filter_idc = 1;
    put(0, 1, intra(), 36);
    put(1, 1, intra(), 36);
    verticalStep(100, 108);
    filterPicture();
    EXPECT_NE(Y(16, 3), 108);
    EXPECT_EQ(Y(16, 20), 108);
    EXPECT_EQ(Y(15, 20), 100);
}

// An MB edge between QPs 33 and 20 uses (33 + 20 + 1) >> 1 = 27: alpha 17 filters a
// step of 16, where 26 (alpha 15) or the current QP 20 (alpha 7) would not.
TEST_F(DeblockTest, MacroblockEdgeUsesTheRoundedAverageQP)
{
    SMBHistory left = inter(), right = inter();
    left.totalCoeff[3] = 1;  // bS 2 on the first segment
    put(0, 0, left, 33);
    put(1, 0, right, 20);
    put(0, 1, inter(), 20);
    put(1, 1, inter(), 20);
    verticalStep(100, 116);
    filterRow(0);
    EXPECT_NE(Y(16, 0), 116);
    EXPECT_EQ(Y(16, 4), 116);  // bS 0 there
    put(0, 0, left, 32);       // (32 + 20 + 1) >> 1 = 26
    verticalStep(100, 116);
    filterRow(0);
    EXPECT_EQ(Y(16, 0), 116);
}

// Cr maps QPY through its own offset.
TEST_F(DeblockTest, CrUsesTheSecondOffset)
{
    center.chroma_qp_index_offset = -12;
    center.second_chroma_qp_index_offset = 12;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 24);
    verticalStep(100, 104);
    filterPicture();
    EXPECT_EQ(U(8, 2), 104);  // QPc 12: alpha 0
    EXPECT_NE(V(8, 2), 104);  // QPc 34: alpha 40
}

TEST_F(DeblockTest, FilterOffsetsClipTheIndex)
{
    center.FilterOffsetA = -12;
    center.FilterOffsetB = -12;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 10);
    verticalStep(100, 101);
    const auto before = luma;
    filterPicture();
    EXPECT_EQ(luma, before);  // indexA below 0 gives 0
    center.FilterOffsetA = 12;
    center.FilterOffsetB = 12;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            put(x, y, intra(), 51);
    verticalStep(0, 250);  // |p0 - q0| 250 < alpha 255 at index 51
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (x == 17)
                Y(x, y) = 250;
    filterRow(0);
    EXPECT_NE(Y(16, 0), 250);
}

// Concealed macroblocks count as intra with QP 40 and a slice of their own.
TEST_F(DeblockTest, ConcealedMacroblocksAreIntra)
{
    CMBMapAndHistory map;
    center.PicWidthInMbs = 2;
    map.init(&center);
    map.reset();
    MacroBlock mb;
    mb.pos = {0, 0, 0};
    mb.sliceNum = 5;
    mb.mbQP = 40;
    map.setZero(&mb);
    mb.histCur->transform8x8 = 1;  // stale from an earlier macroblock
    filter.setMBBS(&mb);
    const SDeblockMBInfo& r = *filter.record(0, 0);
    EXPECT_EQ(r.qp, 40);
    EXPECT_EQ(r.sliceNum, 5);
    for (int e = 1; e < 4; ++e)
        EXPECT_EQ(r.bsV[e][0], 3) << e;
}

} // namespace
