// The neighbour map: availability by slice and picture edge, and the values derived
// from the neighbours (predicted intra mode, nC, CABAC context increments).

#include <gtest/gtest.h>

#include <cstring>

#include "CMBMapAndHistory.h"
#include "CParamCenter.h"
#include "MacroBlock.h"

using namespace com::morvane::h264;

namespace {

// A picture 4 macroblocks wide; visit() walks macroblocks in decoding order.
class NeighbourMap : public ::testing::Test {
protected:
    // May be called again inside a test to begin a fresh picture. It leaves currentSlice alone, so
    // a second run with the same slice number is cleared by the reset here and not by the one in
    // visit().
    void start(bool constrainedIntra = false)
    {
        // The width has to agree with the divisor 4 in visit(), which turns an address into column
        // and row.
        center.PicWidthInMbs = 4;
        center.constrained_intra_pred_flag = constrainedIntra;
        map.init(&center);
        map.reset();
    }
    // Makes mbAddr current in the given slice and returns its record; `fill` shapes it.
    SMBHistory* visit(uint32_t addr, int slice)
    {
        // A change of slice number resets the map, so callers switch slices just by passing
        // another number.
        if (slice != currentSlice) {
            map.reset();
            currentSlice = slice;
        }
        // Address 6 gives column 2, row 1. Position and slice number must be set before
        // determineLumaHistory(), which picks the records from them.
        mb.pos = {addr, addr % 4, addr / 4};
        mb.sliceNum = slice;
        map.determineLumaHistory(&mb);
        return mb.histCur;
    }
    // Called after each macroblock and before the next visit, so that a completed row is found in
    // lineAbove once the walk reaches the row below.
    void finish() { map.checkMBH_EOL(&mb); }
    // A plain inter macroblock without coefficients.
    static void inter(SMBHistory* r)
    {
        std::memset(r->totalCoeff, 0, 16);
        // Entries 0 to 3 belong to Cb and 4 to 7 to Cr, each plane as a 2x2 raster.
        std::memset(r->chromaTotalCoeff, 0, 8);
        // Mode 2 is DC, the value an inter neighbour has to supply when a 4x4 mode is predicted
        // from it.
        std::memset(r->intraPredModes, 2, 16);
        std::memset(r->partPredMode, 103, 16);
        for (int i = 0; i < 16; ++i)
            r->mvdL0[i] = r->mvdL1[i] = pair16_t{};
        r->mbType = mbtype::P_First;
        r->mbFlags = 0;
        r->isIntra = 0;
        r->codedBlockPattern = 0;
        r->mbQpDelta = 0;
    }
    static void pcm(SMBHistory* r)
    {
        // Must come first, since it clears the fields that the lines below override.
        inter(r);
        std::memset(r->totalCoeff, 16, 16);
        std::memset(r->chromaTotalCoeff, 16, 8);
        std::memset(r->partPredMode, 0, 16);
        r->mvdL0[15] = {40, -40};
        r->mbType = mbtype::I_PCM;
        r->mbFlags = mbflag::I_PCM;
        r->isIntra = 1;
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    // Differs from the slice numbers passed to visit(), so the first visit of a test resets the
    // map.
    int currentSlice = -100;
};

} // namespace

TEST_F(NeighbourMap, SliceStartingMidRow)
{
    start();
    // Macroblocks 0 to 5 fill row 0 and two columns of row 1. The neighbours of 6 are then A = 5,
    // B = 2, C = 3 and D = 1, which exist in the picture but lie in slice 0.
    for (uint32_t a = 0; a < 6; ++a) {
        inter(visit(a, 0));
        finish();
    }
    visit(6, 1);  // row 1, column 2: everything around belongs to slice 0
    EXPECT_EQ(map.nbA, nullptr);
    EXPECT_EQ(map.nbB, nullptr);
    EXPECT_EQ(map.nbC, nullptr);
    EXPECT_EQ(map.nbD, nullptr);
    EXPECT_EQ(mb.histAbove, &map.lineAbove[2]) << "the record above, whatever its slice";
    inter(mb.histCur);
    finish();
    // A is macroblock 6, of the same slice. B is macroblock 3 of slice 0, while C lies beyond the
    // right picture edge.
    visit(7, 1);
    EXPECT_EQ(map.nbA, &map.lineCur[2]);
    EXPECT_EQ(map.nbB, nullptr);
    EXPECT_EQ(map.nbC, nullptr);
}

TEST_F(NeighbourMap, LastColumnHasNoUpperRight)
{
    start();
    for (uint32_t a = 0; a < 7; ++a) {
        inter(visit(a, 0));
        finish();
    }
    visit(7, 0);
    EXPECT_EQ(map.nbC, nullptr) << "the sentinel right of the row above";
    EXPECT_EQ(map.nbD, &map.lineAbove[2]);
    EXPECT_EQ(map.nbB, &map.lineAbove[3]);
    EXPECT_EQ(map.nbA, &map.lineCur[2]);
    // In the middle of the row, C is there.
    start();
    // Macroblock 5 is in column 1, so its C is macroblock 2 in the row above.
    for (uint32_t a = 0; a < 5; ++a) {
        inter(visit(a, 0));
        finish();
    }
    visit(5, 0);
    EXPECT_EQ(map.nbC, &map.lineAbove[2]);
}

TEST_F(NeighbourMap, CoefficientCountPrediction)
{
    start();
    SMBHistory* first = visit(0, 0);
    // With neither A nor B available the prediction is 0.
    EXPECT_EQ(map.getLumaHistoryCoeffNum(0, 0), 0) << "picture corner";
    inter(first);
    // Each count equals its raster index x + 4 * y, so a prediction tells which blocks were read.
    // Block (1, 1) takes A = 4 and B = 1 and gives 3 after rounding.
    for (int i = 0; i < 16; ++i)
        first->totalCoeff[i] = static_cast<uint8_t>(i);
    first->chromaTotalCoeff[2] = 5;  // Cb block (0, 1)
    first->chromaTotalCoeff[7] = 9;  // Cr block (1, 1)
    // Inside the macroblock: the left and upper blocks of the same record.
    EXPECT_EQ(map.getLumaHistoryCoeffNum(1, 1), (4 + 1 + 1) >> 1);
    EXPECT_EQ(map.getLumaHistoryCoeffNum(0, 2), 4) << "only B inside the record";
    for (uint32_t a = 0; a < 4; ++a) {
        // Macroblock 0 was already visited, and clearing it again would wipe the counts set above.
        if (a > 0)
            inter(visit(a, 0));
        finish();
    }
    SMBHistory* below = visit(4, 0);  // row 1, column 0: only B
    inter(below);
    EXPECT_EQ(map.getLumaHistoryCoeffNum(0, 0), 12) << "B's block (0, 3)";
    // A is block 1 of the current record, with count 0, and B is block 14 of the record above: 15
    // >> 1 = 7.
    EXPECT_EQ(map.getLumaHistoryCoeffNum(2, 0), (0 + 14 + 1) >> 1) << "A inside, B above";
    // One available neighbour is used without averaging: B is the Cb block (0, 1) set to 5 above.
    EXPECT_EQ(map.getChromaHistoryCoeffNum(0, false, false), 5);
    EXPECT_EQ(map.getChromaHistoryCoeffNum(1, true, false), (0 + 9 + 1) >> 1);
    below->chromaTotalCoeff[4] = 3;  // Cr block (0, 0) of the current macroblock
    // Changing A from 0 to 3 moves the prediction from 5 to 6, so the current record is read at
    // call time.
    EXPECT_EQ(map.getChromaHistoryCoeffNum(1, true, false), (3 + 9 + 1) >> 1);
    uint8_t all[16];
    // Fills all sixteen predictions in raster order, and each must agree with the single query for
    // that block.
    map.precalc_avgTL(all);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(all[i], map.getLumaHistoryCoeffNum(i & 3, i >> 2)) << i;
}

TEST_F(NeighbourMap, IntraModePredictionWithConstrainedIntra)
{
    struct Case {
        bool constrained;
        uint8_t upperMode;
        int expected;
    };
    // The left neighbour is inter in each case. With constrained intra prediction that forces DC
    // whatever the upper mode is; otherwise it counts as mode 2 and min(2, upperMode) is expected.
    const Case cases[] = {
        {true, 5, 2},   // left neighbour is inter: counts as unavailable
        {false, 5, 2},  // inter neighbour reads as mode 2
        {false, 1, 1},  // the smaller mode wins
        {true, 1, 2},
    };
    for (const Case& c : cases) {
        start(c.constrained);
        currentSlice = -100;
        for (uint32_t a = 0; a < 5; ++a) {
            SMBHistory* r = visit(a, 0);
            inter(r);
            if (a == 1) {  // above the macroblock under test: intra with the given mode
                r->isIntra = 1;
                r->mbType = mbtype::I_NxN;
                r->mbFlags = mbflag::I_NxN;
                std::memset(r->intraPredModes, c.upperMode, 16);
            }
            finish();
        }
        visit(5, 0);  // A = macroblock 4 (inter), B = macroblock 1 (intra)
        EXPECT_EQ(map.calcIntra4x4PredMode(0, 0), c.expected) << c.constrained << " " << int(c.upperMode);
    }
    // At the picture's top edge B is missing: DC.
    start();
    visit(0, 0);
    std::memset(mb.histCur->intraPredModes, 7, 16);
    EXPECT_EQ(map.calcIntra4x4PredMode(1, 1), 7) << "inside: the macroblock's own modes";
    // Block 5 is (1, 1), the upper neighbour of (1, 2). The left one, block 8, still has mode 7,
    // so the minimum becomes 0.
    mb.histCur->intraPredModes[5] = 0;
    EXPECT_EQ(map.calcIntra4x4PredMode(1, 2), 0) << "B inside the macroblock";
    // A missing neighbour forces DC even though B, block 0, has mode 7.
    EXPECT_EQ(map.calcIntra4x4PredMode(0, 1), 2) << "A outside the picture";
    uint8_t rem[16];
    // A mask bit stays clear when the mode differs from its prediction. The remainder skips the
    // predicted value: mode 7 with prediction 2 is stored as 6, while mode 0 with prediction 7
    // stays 0.
    const uint16_t mask = map.precalc_pmTL(rem);
    EXPECT_EQ(mask & 1, 0) << "block 0 has mode 7, predicted 2";
    EXPECT_EQ(rem[0], 6);
    EXPECT_EQ(rem[5], 0) << "mode 0 below its prediction stays";
}

TEST_F(NeighbourMap, PcmNeighbourContexts)
{
    start();
    // Leaves I_PCM macroblocks on both sides of macroblock 5: A = 4 and B = 1.
    for (uint32_t a = 0; a < 5; ++a) {
        pcm(visit(a, 0));
        finish();
    }
    SMBHistory* cur = visit(5, 0);
    inter(cur);
    EXPECT_EQ(map.getLumaHistoryCoeffNum(0, 0), 16);
    EXPECT_EQ(map.calcIntra4x4PredMode(0, 0), 2);
    const pair16_t mvd = map.getMVdComp(0, 0, 0);
    EXPECT_EQ(mvd.x, 0);
    EXPECT_EQ(mvd.y, 0);
    // A adds 1 and B adds 2 to a base of 4 for the first chroma bin and 8 for the second.
    EXPECT_EQ(map.getCtxIdxCBPChroma0(), 4 + 1 + 2);
    EXPECT_EQ(map.getCtxIdxCBPChroma1(), 8 + 1 + 2);
    EXPECT_EQ(map.getCtxIdxincCodedBlockFlag_ChromaDC(0), 3);
    uint32_t a[2] = {0, 0}, b[2] = {0, 0};
    map.getCBPcondTermFlags(a, b);
    EXPECT_EQ(a[0] + a[1] + b[0] + b[1], 0u) << "luma pattern: I_PCM neighbours leave 0";
}

TEST_F(NeighbourMap, MotionVectorDifferenceSums)
{
    start();
    for (uint32_t a = 0; a < 5; ++a) {
        SMBHistory* r = visit(a, 0);
        inter(r);
        if (a == 1) {  // B: bi-predicted, its bottom row counts for both lists
            std::memset(r->partPredMode, 106, 16);
            // Block 12 is the bottom left of B and block 3 the top right of A, the two that touch
            // block (0, 0) of macroblock 5.
            r->mvdL0[12] = {-7, 3};
            r->mvdL1[12] = {2, -30};
        }
        if (a == 4) {  // A: list 1 only, so nothing for list 0
            std::memset(r->partPredMode, 104, 16);
            r->mvdL0[3] = {100, 100};
            r->mvdL1[3] = {-5, 6};
        }
        finish();
    }
    visit(5, 0);
    // Magnitudes are summed per component. List 0 takes B alone, as A does not use that list and
    // its 100 must not appear.
    EXPECT_EQ(map.getMVdComp(0, 0, 0), (pair16_t{7, 3}));
    EXPECT_EQ(map.getMVdComp(1, 0, 0), (pair16_t{2 + 5, 30 + 6}));
    // Skipped neighbours contribute nothing.
    map.nbB->mbFlags = mbflag::B_Skip;
    EXPECT_EQ(map.getMVdComp(1, 0, 0), (pair16_t{5, 6}));
}

TEST_F(NeighbourMap, ChromaAndQpDeltaContexts)
{
    start();
    visit(0, 0);
    EXPECT_EQ(map.getCtxIdxMBQPDelta(), 0) << "first macroblock of a slice";
    EXPECT_EQ(map.getCtxIdxincCodedBlockFlag_ChromaDC(0), 0) << "unavailable, current inter";
    inter(mb.histCur);
    // An unavailable neighbour counts as coded when the current macroblock is intra, which gives 1
    // + 2 = 3.
    mb.histCur->isIntra = 1;
    EXPECT_EQ(map.getCtxIdxincCodedBlockFlag_ChromaDC(1), 3) << "unavailable, current intra";

    struct Case {
        uint32_t flags;
        uint32_t cbp;
        int delta;
        int expected;
    };
    const Case cases[] = {
        {0, 0x21, 3, 1},
        {0, 0x00, 3, 0},                      // no coefficients: no delta was sent
        {mbflag::Intra16x16, 0x00, -2, 1},    // Intra_16x16 always sends it
        {0, 0x21, 0, 0},
        {mbflag::P_Skip, 0x21, 3, 0},
    };
    // Macroblock 0 serves as the previous one in decoding order, and its flags, pattern and delta
    // decide the context of macroblock 1.
    for (const Case& c : cases) {
        start();
        SMBHistory* p = visit(0, 0);
        inter(p);
        p->mbFlags = c.flags;
        p->codedBlockPattern = c.cbp;
        p->mbQpDelta = c.delta;
        finish();
        visit(1, 0);
        EXPECT_EQ(map.getCtxIdxMBQPDelta(), c.expected) << c.flags << " " << c.cbp << " " << c.delta;
    }

    // intra_chroma_pred_mode: intra neighbours with a non-zero mode.
    start();
    SMBHistory* left = visit(0, 0);
    inter(left);
    left->mbType = 3;
    left->intraChromaPredMode = 2;
    finish();
    visit(1, 0);
    EXPECT_EQ(map.getCtxIdxIntraChroma(), 1);
    // The chroma mode stays 2 and only the type changes, so it is the type that drops the
    // neighbour from the context.
    left->mbType = mbtype::P_First;
    EXPECT_EQ(map.getCtxIdxIntraChroma(), 0);
}

TEST_F(NeighbourMap, ConcealedMacroblock)
{
    start();
    mb.pos = {2, 2, 0};
    mb.sliceNum = 3;
    // Works without determineLumaHistory(): position and slice number are enough for it to choose
    // the record and fill it as an intra macroblock with DC modes and no coefficients.
    map.setZero(&mb);
    const SMBHistory* r = mb.histCur;
    EXPECT_EQ(r, &map.lineCur[2]);
    EXPECT_EQ(r->sliceNum, 3);
    EXPECT_EQ(r->isIntra, 1);
    EXPECT_EQ(r->mbType, 1);
    EXPECT_EQ(r->codedBlockPattern, 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r->intraPredModes[i], 2);
        EXPECT_EQ(r->totalCoeff[i], 0);
        EXPECT_EQ(r->partPredMode[i], 0);
    }
    EXPECT_EQ(mb.histAbove, nullptr) << "first row";
}
