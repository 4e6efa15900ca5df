// Motion vector prediction, P_Skip and the direct modes, each case set up by hand
// in a picture four macroblocks wide.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CMBMapAndHistory.h"
#include "CParamCenter.h"
#include "MacroBlock.h"
#include "MbTypeTables.h"
#include "RefPicData.h"

using namespace com::morvane::h264;

namespace {

constexpr pair16_t mv(int x, int y) { return {static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        center.PicWidthInMbs = 4;
        map.init(&center);
        map.reset();
    }
    // Makes mbAddr current in the given slice and returns its record.
    SMBHistory* visit(uint32_t addr, int slice = 0)
    {
        if (slice != currentSlice) {
            map.reset();
            currentSlice = slice;
        }
        mb.pos = {addr, addr % 4, addr / 4};
        mb.sliceNum = slice;
        map.determineLumaHistory(&mb);
        return mb.histCur;
    }
    void finish() { map.checkMBH_EOL(&mb); }
    // A finished inter macroblock with one motion in every block.
    void interMb(uint32_t addr, int ref0, pair16_t v0, int ref1 = -1, pair16_t v1 = {}, int slice = 0)
    {
        SMBHistory* r = visit(addr, slice);
        r->isIntra = 0;
        r->mbType = mbtype::P_First;
        for (int i = 0; i < 16; ++i) {
            r->refIdxL0[i] = static_cast<int8_t>(ref0);
            r->refIdxL1[i] = static_cast<int8_t>(ref1);
            r->mvL0[i] = v0;
            r->mvL1[i] = v1;
        }
        finish();
    }
    void intraMb(uint32_t addr, int slice = 0)
    {
        SMBHistory* r = visit(addr, slice);
        r->isIntra = 1;
        r->mbType = mbtype::I_16x16_First;
        std::memset(r->refIdxL0, -1, 16);
        std::memset(r->refIdxL1, -1, 16);
        for (int i = 0; i < 16; ++i)
            r->mvL0[i] = r->mvL1[i] = mv(99, 99);  // never read for an intra neighbour
        finish();
    }
    // The current macroblock as a P or B inter macroblock of the given shape.
    SMBHistory* current(uint32_t addr, int shape, int type = mbtype::P_First)
    {
        SMBHistory* r = visit(addr);
        r->isIntra = 0;
        r->mbType = type;
        mb.mbShape = static_cast<uint32_t>(shape);
        for (int i = 0; i < 16; ++i) {
            r->mvdL0[i] = r->mvdL1[i] = mv(0, 0);
            r->mvL0[i] = r->mvL1[i] = mv(-77, -77);  // stale values of an earlier row
        }
        std::memset(r->refIdxL0, 0, 16);
        std::memset(r->refIdxL1, -1, 16);
        return r;
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    int currentSlice = -100;
};

} // namespace

TEST_F(Motion, PSkipIsZeroInTheFirstRowOrBesideAnotherSlice)
{
    interMb(0, 0, mv(12, 4));
    SMBHistory* r = visit(1);
    map.deriveMVAndRef_Skip();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r->refIdxL0[i], 0);
        EXPECT_EQ(r->mvL0[i], mv(0, 0));
        EXPECT_EQ(r->refIdxL1[i], -1);
    }
    finish();
    interMb(2, 0, mv(12, 4));
    interMb(3, 0, mv(12, 4));
    interMb(4, 0, mv(12, 4), -1, {}, 1);  // left neighbour of the next one, another slice
    visit(5, 2);
    EXPECT_EQ(map.deriveMVPred_Skip(), mv(0, 0));
}

TEST_F(Motion, PSkipWithIntraLeftTakesThePredictor)
{
    interMb(0, 0, mv(1, 1));
    interMb(1, 0, mv(6, -2));
    interMb(2, 1, mv(10, 10));
    interMb(3, 0, mv(0, 0));
    intraMb(4);
    SMBHistory* r = visit(5);
    map.deriveMVAndRef_Skip();
    EXPECT_EQ(r->mvL0[0], mv(6, -2));  // only B has refIdx 0
    EXPECT_EQ(r->mvL0[15], mv(6, -2));
    finish();
    // A neighbour with refIdx 0 and a zero vector forces zero.
    interMb(6, 0, mv(0, 0));
    visit(7);
    EXPECT_EQ(map.deriveMVPred_Skip(), mv(0, 0));
}

TEST_F(Motion, OnlyALeftNeighbourGivesItsVectorWhateverItsIndex)
{
    interMb(0, 3, mv(7, -7));
    current(1, 0);
    EXPECT_EQ(map.deriveMVPred16x16(0), mv(7, -7));
    mb.histCur->mvdL0[0] = mv(1, 2);
    map.derive_P_Pred(&mb);
    EXPECT_EQ(mb.histCur->mvL0[0], mv(8, -5));
    EXPECT_EQ(mb.histCur->mvL0[15], mv(8, -5));
    EXPECT_EQ(mb.histCur->refIdxL1[7], -1);
}

TEST_F(Motion, MedianAndSingleMatch)
{
    interMb(0, 0, mv(1, 9));
    interMb(1, 0, mv(5, -3));
    interMb(2, 0, mv(-4, 2));
    interMb(3, 0, mv(0, 0));
    interMb(4, 0, mv(3, 30));
    current(5, 0);
    EXPECT_EQ(map.deriveMVPred16x16(0), mv(3, 2));  // median of A (3,30), B (5,-3), C (-4,2)
    EXPECT_EQ(map.deriveMVPred16x16(1), mv(3, 2));  // no match: the median too
}

TEST_F(Motion, ExactlyOneMatchingIndexTakesThatNeighbour)
{
    interMb(0, 0, mv(0, 0));
    interMb(1, 1, mv(5, 5));   // B
    interMb(2, 2, mv(6, 6));   // C
    interMb(3, 0, mv(0, 0));
    interMb(4, 0, mv(7, 7));   // A
    current(5, 0);
    EXPECT_EQ(map.deriveMVPred16x16(0), mv(7, 7));
    EXPECT_EQ(map.deriveMVPred16x16(1), mv(5, 5));
    EXPECT_EQ(map.deriveMVPred16x16(2), mv(6, 6));
    EXPECT_EQ(map.deriveMVPred16x16(3), mv(6, 6));
}

TEST_F(Motion, DirectionalRulesOfTwoPartitionShapes)
{
    // Row 0: D (addr 0), B (addr 1), C (addr 2); A is addr 4.
    interMb(0, 0, mv(40, 40));
    interMb(1, 0, mv(10, 0));
    interMb(2, 0, mv(20, 0));
    interMb(3, 0, mv(0, 0));
    interMb(4, 0, mv(30, 0));
    SMBHistory* r = current(5, 2);  // 8x16
    for (int y = 0; y < 4; ++y)
        r->mvdL0[4 * y + 2] = r->mvdL0[4 * y + 3] = mv(1, 1);
    map.derive_P_Pred(&mb);
    // Left partition: A matches. Right: A (the left partition), B and C all match
    // refIdx 0, and C wins.
    EXPECT_EQ(r->mvL0[0], mv(30, 0));
    EXPECT_EQ(r->mvL0[2], mv(21, 1));
    EXPECT_EQ(r->mvL0[15], mv(21, 1));
    // 16x8: the upper partition takes B, the lower A.
    r = current(5, 1);
    map.derive_P_Pred(&mb);
    EXPECT_EQ(r->mvL0[0], mv(10, 0));
    EXPECT_EQ(r->mvL0[15], mv(30, 0));
}

TEST_F(Motion, RightPartitionTakesDWhenCIsPastThePictureEdge)
{
    for (uint32_t a = 0; a < 7; ++a)
        interMb(a, 0, mv(2, 2));
    map.lineAbove[3].mvL0[13] = mv(8, 8);  // D of the right 8x16 of addr 7
    SMBHistory* r = current(7, 2);
    for (int i = 0; i < 16; ++i)
        r->refIdxL0[i] = static_cast<int8_t>((i & 3) >= 2 ? 0 : 1);
    map.derive_P_Pred(&mb);
    EXPECT_EQ(r->mvL0[2], mv(8, 8));
}

TEST_F(Motion, SubPartitionsSeeEarlierBlocksOnly)
{
    interMb(0, 0, mv(0, 0));
    interMb(1, 0, mv(100, 0));
    interMb(2, 0, mv(200, 0));
    interMb(3, 0, mv(0, 0));
    interMb(4, 0, mv(300, 0));
    SMBHistory* r = current(5, 3);
    for (int i = 0; i < 16; ++i) {
        r->mvdL0[i] = mv(0, i + 1);
        r->mvL0[i] = mv(500, 500);  // what a block not yet derived still holds
        r->refIdxL0[i] = static_cast<int8_t>((i & 3) >= 2 && i < 8 ? 1 : 0);  // 8x8 block 1: refIdx 1
    }
    for (int k = 0; k < 4; ++k)
        mb.subMbShape[k] = 6;
    map.derive_P_Pred(&mb);
    EXPECT_EQ(r->mvL0[0], mv(100, 1));  // A (300,0) B (100,0) C (100,0)
    EXPECT_EQ(r->mvL0[1], mv(100, 2));  // A (100,1) B (100,0) C (100,0)
    EXPECT_EQ(r->mvL0[4], mv(100, 6));  // A (300,0) B (100,1) C (100,2)
    // (1,1): C = (2,0) comes later, so D = (0,0): median of (100,6) (100,2) (100,1)
    EXPECT_EQ(r->mvL0[5], mv(100, 8));
    // (0,2): C = (1,1) came earlier: median of (300,0) (100,6) (100,8)
    EXPECT_EQ(r->mvL0[8], mv(100, 15));
}

TEST_F(Motion, VectorSumsWrap)
{
    interMb(0, 0, mv(32000, -32000));
    SMBHistory* r = current(1, 0);
    r->mvdL0[0] = mv(1000, -1000);
    map.derive_P_Pred(&mb);
    EXPECT_EQ(r->mvL0[0], mv(32000 + 1000 - 65536, -32000 - 1000 + 65536));
}

TEST(DistScale, ClipsAtBothEnds)
{
    EXPECT_EQ(CMBMapAndHistory::DistScaleFactor(92, 23), 1023);    // tb * tx = 65504
    EXPECT_EQ(CMBMapAndHistory::DistScaleFactor(-96, 24), -1024);  // tb * tx = -65568
    EXPECT_EQ(CMBMapAndHistory::DistScaleFactor(1, 2), 128);
    EXPECT_EQ(CMBMapAndHistory::DistScaleFactor(2, 4), 128);
    EXPECT_EQ(CMBMapAndHistory::DistScaleFactor(-1, 3), -85);     // tx 5461, (-5461 + 32) >> 6
    EXPECT_EQ(CMBMapAndHistory::clipPocDiff(int64_t{1} << 40), 127);
    EXPECT_EQ(CMBMapAndHistory::clipPocDiff(-(int64_t{1} << 40)), -128);
}

namespace {

// B slices: reference lists, a colocated picture and its motion store.
class Direct : public Motion {
protected:
    void SetUp() override
    {
        Motion::SetUp();
        colStore.assign(16, SColMotion{});
    }
    SRefPicture pic(int poc, uint32_t id, bool longTerm = false)
    {
        SRefPicture p;
        p.poc = poc;
        p.id = id;
        p.longTerm = longTerm;
        return p;
    }
    void lists(std::vector<SRefPicture> l0, std::vector<SRefPicture> l1, int currPoc)
    {
        list0 = std::move(l0);
        list1 = std::move(l1);
        if (!list1.empty()) {
            list1[0].colMotion = colStore.data();
            list1[0].colMotionCount = static_cast<uint32_t>(colStore.size());
        }
        map.setRefPicLists(list0.data(), static_cast<unsigned>(list0.size()), list1.data(), static_cast<unsigned>(list1.size()), currPoc);
    }
    // Colocated macroblock addr: every block list 0 with refIdx ref (picture id) and vector v.
    void colMotion(uint32_t addr, int ref, uint32_t id, pair16_t v)
    {
        SColMotion& c = colStore[addr];
        for (int i = 0; i < 16; ++i) {
            c.refIdxL0[i] = static_cast<int8_t>(ref);
            c.refPicL0[i] = id;
            c.mvL0[i] = v;
            c.refIdxL1[i] = -1;
            c.mvL1[i] = mv(0, 0);
        }
    }
    SMBHistory* bSkip(uint32_t addr)
    {
        SMBHistory* r = current(addr, 3, mbtype::B_Skip);
        map.derive_B_Skip(&mb);
        return r;
    }
    std::vector<SRefPicture> list0, list1;
    std::vector<SColMotion> colStore;
};

} // namespace

TEST_F(Direct, SpatialWithoutUsableNeighboursIsZero)
{
    center.direct_spatial_mv_pred_flag = true;
    lists({pic(0, 1)}, {pic(8, 2)}, 4);
    colMotion(0, 0, 1, mv(40, 40));
    SMBHistory* r = bSkip(0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r->refIdxL0[i], 0);
        EXPECT_EQ(r->refIdxL1[i], 0);
        EXPECT_EQ(r->mvL0[i], mv(0, 0));
        EXPECT_EQ(r->mvL1[i], mv(0, 0));
    }
    finish();
    for (uint32_t a = 1; a < 5; ++a)
        intraMb(a);
    r = bSkip(5);
    EXPECT_EQ(r->refIdxL0[9], 0);
    EXPECT_EQ(r->refIdxL1[9], 0);
    EXPECT_EQ(r->mvL0[9], mv(0, 0));
}

TEST_F(Direct, SpatialTakesTheSmallestIndexAndZeroesStillBlocks)
{
    center.direct_spatial_mv_pred_flag = true;
    center.direct_8x8_inference_flag = true;
    lists({pic(0, 1), pic(-4, 3), pic(-8, 4)}, {pic(8, 2), pic(12, 5), pic(16, 6), pic(20, 7)}, 4);
    interMb(0, 0, mv(0, 0), 0, mv(0, 0));
    interMb(1, 1, mv(4, 4), 0, mv(-6, 2));   // B
    interMb(2, -1, mv(0, 0), 3, mv(9, 9));   // C
    interMb(3, 0, mv(0, 0), 0, mv(0, 0));
    interMb(4, 2, mv(1, 1), -1, mv(0, 0));   // A
    // Colocated: still (refIdx 0, vector within 1) in the top-left 8x8 corner only.
    colMotion(5, 0, 1, mv(5, 0));
    colStore[5].mvL0[0] = mv(1, -1);
    colStore[5].mvL0[1] = mv(0, 0);  // not a corner: ignored under 8x8 inference
    SMBHistory* r = bSkip(5);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r->refIdxL0[i], 1);
        EXPECT_EQ(r->refIdxL1[i], 0);
        EXPECT_EQ(r->mvL0[i], mv(4, 4)) << i;  // refIdx 1: never zeroed
        const bool still = (i & 3) < 2 && i < 8;
        EXPECT_EQ(r->mvL1[i], still ? mv(0, 0) : mv(-6, 2)) << i;
    }
    // A long-term first list-1 picture never zeroes.
    list1[0].longTerm = true;
    map.setRefPicLists(list0.data(), 3, list1.data(), 4, 4);
    r = bSkip(5);
    EXPECT_EQ(r->mvL1[0], mv(-6, 2));
    // Without 8x8 inference each block reads its own colocated block.
    list1[0].longTerm = false;
    map.setRefPicLists(list0.data(), 3, list1.data(), 4, 4);
    center.direct_8x8_inference_flag = false;
    r = bSkip(5);
    EXPECT_EQ(r->mvL1[0], mv(0, 0));
    EXPECT_EQ(r->mvL1[1], mv(0, 0));
    EXPECT_EQ(r->mvL1[5], mv(-6, 2));
}

TEST_F(Direct, TemporalScalesTheColocatedVector)
{
    lists({pic(0, 1)}, {pic(8, 2)}, 2);
    colMotion(0, 0, 1, mv(16, -8));
    SMBHistory* r = bSkip(0);
    // tb 2, td 8: tx 2048, DistScaleFactor 64
    EXPECT_EQ(r->mvL0[0], mv(4, -2));
    EXPECT_EQ(r->mvL1[0], mv(-12, 6));
    EXPECT_EQ(r->refIdxL0[0], 0);
    EXPECT_EQ(r->refIdxL1[0], 0);
}

TEST_F(Direct, TemporalScaleFactorClipsAtBothEnds)
{
    lists({pic(0, 1)}, {pic(23, 2)}, 92);
    colMotion(0, 0, 1, mv(256, -256));
    SMBHistory* r = bSkip(0);
    EXPECT_EQ(r->mvL0[3], mv(1023, -1023));  // DistScaleFactor 1023
    EXPECT_EQ(r->mvL1[3], mv(767, -767));
    lists({pic(0, 1)}, {pic(24, 2)}, -96);
    r = bSkip(0);
    EXPECT_EQ(r->mvL0[3], mv(-1024, 1024));  // DistScaleFactor -1024
    EXPECT_EQ(r->mvL1[3], mv(-1280, 1280));
}

TEST_F(Direct, TemporalWithLongTermOrEqualOrderTakesTheColocatedVector)
{
    lists({pic(0, 1, true)}, {pic(8, 2)}, 2);
    colMotion(0, 0, 1, mv(16, -8));
    SMBHistory* r = bSkip(0);
    EXPECT_EQ(r->mvL0[0], mv(16, -8));
    EXPECT_EQ(r->mvL1[0], mv(0, 0));
    lists({pic(8, 1)}, {pic(8, 2)}, 2);  // DiffPicOrderCnt 0
    r = bSkip(0);
    EXPECT_EQ(r->mvL0[0], mv(16, -8));
    EXPECT_EQ(r->mvL1[0], mv(0, 0));
}

TEST_F(Direct, TemporalWithEmptyListOne)
{
    lists({pic(0, 1)}, {}, 2);
    SMBHistory* r = bSkip(0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r->refIdxL0[i], 0);
        EXPECT_EQ(r->refIdxL1[i], -1);
        EXPECT_EQ(r->mvL0[i], mv(0, 0));
        EXPECT_EQ(r->mvL1[i], mv(0, 0));
    }
}

TEST_F(Direct, TemporalMapsThroughTheColocatedPicture)
{
    // The colocated block used its refIdx 1, picture 77. The current list 0 holds 77
    // at index 0, then 50: the index is 0, not the colocated 1.
    lists({pic(-8, 77), pic(-4, 50)}, {pic(8, 2)}, 4);
    colMotion(0, 1, 77, mv(32, 0));
    SMBHistory* r = bSkip(0);
    EXPECT_EQ(r->refIdxL0[0], 0);
    // tb 12, td 16: tx 1024, DistScaleFactor 192
    EXPECT_EQ(r->mvL0[0], mv(24, 0));
    EXPECT_EQ(r->mvL1[0], mv(-8, 0));
    // A picture listed twice maps to its lowest index.
    lists({pic(-4, 50), pic(-8, 77), pic(-8, 77)}, {pic(8, 2)}, 4);
    r = bSkip(0);
    EXPECT_EQ(r->refIdxL0[0], 1);
    // A block that used list 1 only is mapped through its list-1 picture.
    colMotion(0, -1, 0, mv(0, 0));
    for (int i = 0; i < 16; ++i) {
        colStore[0].refIdxL1[i] = 0;
        colStore[0].refPicL1[i] = 77;
        colStore[0].mvL1[i] = mv(-16, 4);
    }
    r = bSkip(0);
    EXPECT_EQ(r->refIdxL0[0], 1);
    EXPECT_EQ(r->mvL0[0], mv(-12, 3));
    // An intra colocated macroblock: index 0, no motion.
    colStore[0].mvL0[0] = kColIntraMarker;
    r = bSkip(0);
    EXPECT_EQ(r->refIdxL0[5], 0);
    EXPECT_EQ(r->mvL0[5], mv(0, 0));
    EXPECT_EQ(r->mvL1[5], mv(0, 0));
}

TEST_F(Direct, ColocatedStoreKeepsPictureIdentities)
{
    lists({pic(0, 11), pic(-4, 12)}, {pic(8, 21), pic(12, 22)}, 4);
    SMBHistory* r = current(0, 0, mbtype::B_Direct_16x16 + 3);  // B_Bi_16x16
    for (int i = 0; i < 16; ++i) {
        r->refIdxL0[i] = 1;
        r->refIdxL1[i] = static_cast<int8_t>(i < 8 ? 0 : -1);
        r->mvL0[i] = mv(i, -i);
    }
    SColMotion c{};
    map.fillColMotion(&c);
    EXPECT_EQ(c.refPicL0[3], 12u);
    EXPECT_EQ(c.refPicL1[3], 21u);
    EXPECT_EQ(c.refPicL1[12], 0u);
    EXPECT_EQ(c.refIdxL1[12], -1);
    EXPECT_EQ(c.mvL0[7], mv(7, -7));
    r->isIntra = 1;
    map.fillColMotion(&c);
    EXPECT_EQ(c.mvL0[0], kColIntraMarker);
}

TEST_F(Direct, BEightByEightMixesDirectAndCodedBlocks)
{
    center.direct_spatial_mv_pred_flag = false;
    lists({pic(0, 1)}, {pic(8, 2)}, 2);
    colMotion(0, 0, 1, mv(16, -8));
    SMBHistory* r = current(0, 3, mbtype::B_8x8);
    mb.subMbType[0] = mbtype::SubB_First;  // B_Direct_8x8
    mb.subMbShape[0] = 6;
    for (int k = 1; k < 4; ++k) {
        mb.subMbType[k] = mbtype::SubB_First + 3;  // B_Bi_8x8
        mb.subMbShape[k] = 3;
    }
    for (int i = 0; i < 16; ++i) {
        r->refIdxL0[i] = 0;
        r->refIdxL1[i] = 0;
        r->mvdL0[i] = mv(1, 0);
        r->mvdL1[i] = mv(0, 1);
    }
    map.derive_B_Pred(&mb);
    EXPECT_EQ(r->mvL0[0], mv(4, -2));   // temporal direct
    EXPECT_EQ(r->mvL1[5], mv(-12, 6));
    // Block (2,0): A is the direct block (1,0); B and C outside (unavailable): A.
    EXPECT_EQ(r->mvL0[2], mv(5, -2));
    EXPECT_EQ(r->mvL1[2], mv(-12, 7));
}
