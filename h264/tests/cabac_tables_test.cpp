// CABAC tables: checksums of the transcriptions, structural properties that catch
// typos without a source, and the context initialisation's golden values.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "CParamCenter.h"
#include "CabacBase.h"
#include "CabacEngineTables.h"
#include "CabacInitTables.h"
#include "CabacResidualTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

// The checksums lock the reviewed transcriptions against accidental edits.
TEST(CabacTables, Checksums)
{
    // Each expected value covers a whole table, so a mismatch names the table but not the entry. A
    // deliberate change to a table has to update its constant here as well.
    EXPECT_EQ(checksum(gcTable_CtxIdx_MN_1), 0x7C69E41Fu);
    EXPECT_EQ(checksum(gcTable_CtxIdx_MN_2_5), 0x47491F84u);
    EXPECT_EQ(checksum(gcTable_CtxIdx_MN_6), 0xD083EBAAu);
    EXPECT_EQ(checksum(gcTable_CtxIdx_MN_7_8), 0x5791DA3Au);
    EXPECT_EQ(checksum(gcTable_rangeTabLPS), 0xC579E1F1u);
    EXPECT_EQ(checksum(gcTable_StateTransition), 0xC814A5F9u);
    EXPECT_EQ(checksum(gcTable_CtxIdxBlockCatOffset), 0x7734D26Eu);
    EXPECT_EQ(checksum(gcTable_SigCoef8x8_ctxIdx), 0x01CFE19Fu);
}

// Checks the shape of both tables by comparing neighbouring entries. Index s is the probability
// state and q the quarter of the current range. A less probable symbol gets a smaller sub-range as
// s rises and a larger one as q rises. The fixed values at the end pin the corners, which
// comparisons between neighbours alone would leave open.
TEST(CabacTables, RangeTableAndStateTransitions)
{
    for (int s = 0; s < 64; ++s) {
        for (int q = 0; q < 4; ++q) {
            if (s > 0) {
                EXPECT_LE(gcTable_rangeTabLPS[s][q], gcTable_rangeTabLPS[s - 1][q]) << s << "," << q;
            }
            if (q > 0) {
                EXPECT_GE(gcTable_rangeTabLPS[s][q], gcTable_rangeTabLPS[s][q - 1]) << s << "," << q;
            }
            // An LPS sub-range never exceeds the smallest range of its quarter.
            EXPECT_LT(gcTable_rangeTabLPS[s][q], 256 + 64 * q) << s << "," << q;
        }
        if (s < 63) {
            // Column 1 is the move after the more probable symbol: one state up, held at 62, so 61
            // gives 62 and 62 stays. Column 0, after the less probable symbol, may only stay or
            // fall, which forces state 0 to stay at 0.
            EXPECT_EQ(gcTable_StateTransition[s][1], std::min(s + 1, 62)) << s;
            EXPECT_LE(gcTable_StateTransition[s][0], s) << s;
            if (s > 0) {
                EXPECT_GE(gcTable_StateTransition[s][0], gcTable_StateTransition[s - 1][0]) << s;
            }
        }
    }
    // State 63 is the terminating state and stays put.
    EXPECT_EQ(gcTable_StateTransition[63][0], 63);
    EXPECT_EQ(gcTable_StateTransition[63][1], 63);
    EXPECT_EQ(gcTable_rangeTabLPS[0][0], 128);
    EXPECT_EQ(gcTable_rangeTabLPS[0][3], 240);
    EXPECT_EQ(gcTable_rangeTabLPS[62][0], 6);
    EXPECT_EQ(gcTable_rangeTabLPS[63][2], 2);
}

TEST(CabacTables, ResidualOffsetsAndIncrements)
{
    // The rows are the offsets for the coded block flag, significance flag, last flag and absolute
    // level; the columns are ctxBlockCat 0 to 5. The writer tests add the same numbers by hand for
    // category 2: 8, 29, 29 and 20.
    const uint8_t offsets[4][6] = {
        {0, 4, 8, 12, 16, 0}, {0, 15, 29, 44, 47, 0}, {0, 15, 29, 44, 47, 0}, {0, 10, 20, 30, 39, 0}};
    EXPECT_EQ(std::memcmp(offsets, gcTable_CtxIdxBlockCatOffset, sizeof offsets), 0);
    // There are 63 rows for 64 coefficients because the final scan position has no significance
    // flag.
    for (int i = 0; i < 63; ++i) {
        EXPECT_LE(gcTable_SigCoef8x8_ctxIdx[i][0], 14) << i;  // 15 contexts, 402-416
        EXPECT_LE(gcTable_SigCoef8x8_ctxIdx[i][1], 8) << i;   // 9 contexts, 417-425
        if (i > 0) {
            EXPECT_GE(gcTable_SigCoef8x8_ctxIdx[i][1], gcTable_SigCoef8x8_ctxIdx[i - 1][1]) << i;
        }
    }
    EXPECT_EQ(gcTable_SigCoef8x8_ctxIdx[62][0], 12);
    EXPECT_EQ(gcTable_SigCoef8x8_ctxIdx[62][1], 8);
}

TEST(CabacTables, RenormShiftsAndCbpMask)
{
    // Renormalisation has to bring a range below 256 back into 256..511 in one shift. For example,
    // 6 needs a shift of 6 (384) and 255 a shift of 1 (510). Index 0 is left out of the loop
    // because no shift lifts zero into that interval.
    for (int r = 1; r < 256; ++r) {
        const int shifted = r << LUtab_[static_cast<std::size_t>(r)];
        EXPECT_GE(shifted, 256) << r;
        EXPECT_LT(shifted, 512) << r;
    }
    EXPECT_EQ(LUtab_[0], 0);
    for (int b = 0; b < 16; ++b) {
        // Block b counts in raster order, four to a row. Block 6 is row 1, column 2, giving bit 1
        // and mask 2; block 13 is row 3, column 1, giving bit 2 and mask 4.
        const int bit = ((b / 4) / 2) * 2 + (b % 4) / 2;  // the 8x8 block holding 4x4 block b
        EXPECT_EQ(CabacBase::m_nCBPMask[b], 1u << bit) << b;
    }
}

TEST(CabacTables, InitTableShape)
{
    // ctxIdx 276 is decoded with the terminate procedure: its row is all zero.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(gcTable_CtxIdx_MN_7_8[276 - 70][k][0], 0);
        EXPECT_EQ(gcTable_CtxIdx_MN_7_8[276 - 70][k][1], 0);
    }
    // Every initial state the tables can give lies in range for every QP.
    for (int qp = 0; qp <= 51; ++qp)
        for (int i = 0; i < 366; ++i)
            for (int k = 0; k < 4; ++k) {
                // This is the value before clipping to 1..126, so it may lie outside that
                // interval. The rows run from ctxIdx 70 to 435.
                const int pre = ((gcTable_CtxIdx_MN_7_8[i][k][0] * qp) >> 4) + gcTable_CtxIdx_MN_7_8[i][k][1];
                EXPECT_GE(pre, -128);
                EXPECT_LE(pre, 254);
            }
    EXPECT_EQ(gcTable_CtxIdx_MN_6[0][0], 0);
    EXPECT_EQ(gcTable_CtxIdx_MN_6[0][1], 41);
    EXPECT_EQ(gcTable_CtxIdx_MN_7_8[73 - 70][0][0], -17);
    EXPECT_EQ(gcTable_CtxIdx_MN_7_8[73 - 70][0][1], 127);
    EXPECT_EQ(gcTable_CtxIdx_MN_2_5[30 - 11][0][0], -46);
    EXPECT_EQ(gcTable_CtxIdx_MN_2_5[30 - 11][0][1], 127);
}

namespace {
void initFor(CabacBase& store, int type, unsigned idc, int qp)
{
    CParamCenter c;
    c.slice_type = type;
    c.cabac_init_idc = idc;
    c.SliceQPY = qp;
    store.initCabacVariables(c);
}
} // namespace

TEST(CabacInit, GoldenContexts)
{
    struct Case {
        const char* name;
        int sliceType;
        unsigned idc;
        int qp;
        int slot;
        int pStateIdx;
        int valMPS;
    };
    // The expected values follow from pre = ((m * qp) >> 4) + n, clipped to 1..126. Up to 63 the
    // state is 63 - pre with valMPS 0, above that pre - 64 with valMPS 1. For m 20, n -15 at QP
    // 26, 520 >> 4 is 32, pre is 17 and the state 46. For (-7, 82) at QP 20, -140 >> 4 is -9, pre
    // is 73 and the state 9; truncation towards zero would give 10.
    const Case cases[] = {
        {"I, QP 26, ctxIdx 60", 2, 0, 26, CabacBase::kSlotMbQpDelta, 22, 0},
        {"I, QP 51, ctxIdx 73", 2, 0, 51, CabacBase::kSlotCBP, 8, 1},
        {"B, idc 0, QP 0, ctxIdx 30", 1, 0, 0, CabacBase::kSlotMbType + 3, 62, 1},
        {"I, QP 60 unclipped, ctxIdx 73", 2, 0, 60, CabacBase::kSlotCBP, 0, 0},
        {"I, QP 26, ctxIdx 3 (m 20, n -15)", 2, 0, 26, CabacBase::kSlotMbType, 46, 0},
        {"P, idc 2, QP 30, ctxIdx 11 (29, 16)", 0, 2, 30, CabacBase::kSlotMbSkip, 6, 1},
        {"P, idc 1, QP 20, ctxIdx 435 (-7, 82): negative product rounds down", 0, 1, 20, 297, 9, 1},
    };
    for (const Case& c : cases) {
        CabacBase store{};
        initFor(store, c.sliceType, c.idc, c.qp);
        EXPECT_EQ(store.ctx[c.slot].pStateIdx, c.pStateIdx) << c.name;
        EXPECT_EQ(store.ctx[c.slot].valMPS, c.valMPS) << c.name;
    }
}

TEST(CabacInit, SlotsASliceTypeDoesNotUseAreLeftAlone)
{
    struct Case {
        int sliceType;
        std::vector<int> untouched;
    };
    std::vector<int> iUntouched = {0, 1, 2, 21};
    for (int s = 49; s <= 72; ++s)
        iUntouched.push_back(s);
    const Case cases[] = {{2, iUntouched}, {0, {20, 21, 72}}, {1, {}}};
    for (const Case& c : cases) {
        CabacBase store;
        // 0xEE is above the highest initial state, 62, and above valMPS 1, so a slot that still
        // holds it was not written.
        std::memset(store.ctx, 0xEE, sizeof store.ctx);
        initFor(store, c.sliceType, 1, 33);
        for (int s = 0; s < CabacBase::kSlots; ++s) {
            // These slots stay untouched for all three slice types, on top of the list each case
            // brings.
            const bool unused = (s >= 3 && s <= 12) || s == 22 || s == 23;
            const bool keep = unused || std::find(c.untouched.begin(), c.untouched.end(), s) != c.untouched.end();
            if (keep) {
                EXPECT_EQ(store.ctx[s].pStateIdx, 0xEE) << "type " << c.sliceType << " slot " << s;
            } else {
                EXPECT_LE(store.ctx[s].pStateIdx, 62) << "type " << c.sliceType << " slot " << s;
                EXPECT_LE(store.ctx[s].valMPS, 1) << "type " << c.sliceType << " slot " << s;
            }
        }
    }
}
