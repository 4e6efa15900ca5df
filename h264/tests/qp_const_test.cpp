// Quantisation tables and QPConst: the standard's values, checksums of the
// transcriptions, and the per-QP records a macroblock keeps.

#include <gtest/gtest.h>

#include <cstdint>

#include "CParamCenter.h"
#include "MacroBlock.h"
#include "QPConst.h"
#include "QuantTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

// Usable at compile time: nothing fills them at run time, so no two threads race.
static_assert(nInvQuant8_[0][0] == 320 && nInvQuant8_[5][9] == 16 * 32);
static_assert(gcTable_QPScaleChroma[51] == 39);

TEST(QuantTables, Checksums)
{
    // The fixed sums pin the table contents, including entries the tests below only sample, such
    // as the middle rows of dequant8_scale.
    EXPECT_EQ(checksum(nInvQuant_), 0xE513E6C5u);
    EXPECT_EQ(checksum(dequant8_scale), 0xA1D99477u);
    EXPECT_EQ(checksum(quant8_scan), 0xB078D243u);
    EXPECT_EQ(checksum(nInvQuant8_), 0xBEF3DB05u);
    EXPECT_EQ(checksum(gcTable_QPScaleChroma), 0xD996DAEAu);
}

// normAdjust4x4 by its three position classes.
TEST(QuantTables, LevelScale4x4FollowsThePositionClasses)
{
    // Rows are QP modulo 6 and columns are position classes. The table under test holds these
    // values times 16, the flat scaling weight.
    const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    for (int m = 0; m < 6; ++m)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // Class 0 is even row and column, 1 is both odd, 2 is mixed. For m = 0, row 1,
                // column 2 is mixed, so the entry is 16 * 13 = 208.
                const int cls = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
                EXPECT_EQ(nInvQuant_[m][4 * i + j], 16 * v[m][cls]) << m << ' ' << i << ' ' << j;
            }
    const int16_t row0[16] = {160, 208, 160, 208, 208, 256, 208, 256, 160, 208, 160, 208, 208, 256, 208, 256};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(nInvQuant_[0][k], row0[k]);
}

TEST(QuantTables, LevelScale8x8FromTheClassMap)
{
    // Literal rows are needed because the last loop of this test takes dequant8_scale as its input
    // and would not notice a wrong value there.
    const uint8_t first[6] = {20, 18, 32, 19, 25, 24};
    const uint8_t last[6] = {36, 32, 58, 34, 46, 43};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(dequant8_scale[0][k], first[k]);
        EXPECT_EQ(dequant8_scale[5][k], last[k]);
    }
    // The class map from its definition: (row, column) mod 4.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Class 5 is what the branches leave over: row 2 with an odd column, or an odd row
            // with column 2.
            int cls = 5;
            if (i == 0 && j == 0)
                cls = 0;
            else if (i % 2 == 1 && j % 2 == 1)
                cls = 1;
            else if (i == 2 && j == 2)
                cls = 2;
            else if ((i == 0 && j % 2 == 1) || (i % 2 == 1 && j == 0))
                cls = 3;
            else if ((i == 0 && j == 2) || (i == 2 && j == 0))
                cls = 4;
            EXPECT_EQ(quant8_scan[4 * i + j], cls) << i << ' ' << j;
        }
    // The 4x4 class map repeats across the 8x8 block. Position 9 is row 1, column 1, so map index
    // 5, class 1, and for m = 5 the scale is 16 * 32 = 512.
    for (int m = 0; m < 6; ++m)
        for (int pos = 0; pos < 64; ++pos)
            EXPECT_EQ(nInvQuant8_[m][pos], 16 * dequant8_scale[m][quant8_scan[4 * ((pos >> 3) % 4) + pos % 4]]);
}

TEST(QuantTables, ChromaQPMapping)
{
    for (int q = 0; q < 30; ++q)
        EXPECT_EQ(gcTable_QPScaleChroma[q], q);
    EXPECT_EQ(gcTable_QPScaleChroma[30], 29);
    for (int q = 48; q <= 51; ++q)
        EXPECT_EQ(gcTable_QPScaleChroma[q], 39);
    // The mapping never falls and rises by at most 1 per step, which constrains the entries
    // between 30 and 48 that are not checked by value.
    for (int q = 1; q < 52; ++q) {
        EXPECT_GE(gcTable_QPScaleChroma[q], gcTable_QPScaleChroma[q - 1]);
        EXPECT_LE(gcTable_QPScaleChroma[q], gcTable_QPScaleChroma[q - 1] + 1);
    }
}

TEST(QPConst, ShiftedScalesStartAt24And30)
{
    QPConst q;
    // The filler value shows whether calcQPConst writes the shifted fields or leaves them alone.
    for (auto& v : q.nInvQuantRowShifted)
        v = 0x5555;
    q.nInvQuantDCShifted = 0x5555;
    // The row shift is QP / 6 - 4, which would be negative at QP 23, so the old contents must
    // stay.
    q.calcQPConst(23, false);
    for (auto v : q.nInvQuantRowShifted)
        EXPECT_EQ(v, 0x5555);
    q.calcQPConst(24, false);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(q.nInvQuantRowShifted[k], q.nInvQuantRow[k]);
    // The DC shift is QP / 6 - 5, so DC starts one period later, at QP 30.
    EXPECT_EQ(q.nInvQuantDCShifted, 0x5555);
    q.calcQPConst(29, false);
    EXPECT_EQ(q.nInvQuantDCShifted, 0x5555);
    q.calcQPConst(30, false);
    EXPECT_EQ(q.nInvQuantDCShifted, q.nInvQuantDC);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(q.nInvQuantRowShifted[k], q.nInvQuantRow[k] << 1);
    // 51 = 6 * 8 + 3, giving shifts of 4 for the row and 3 for DC. The unshifted values are 16 *
    // 14 = 224 and 16 * 23 = 368.
    q.calcQPConst(51, true);
    EXPECT_EQ(q.nQPPer, 8);
    EXPECT_EQ(q.nQPRem, 3);
    EXPECT_EQ(q.nInvQuantDC, 224);
    EXPECT_EQ(q.nInvQuantDCShifted, 224 << 3);
    EXPECT_EQ(q.nInvQuantRowShifted[5], 368 << 4);
}

TEST(QPConst, RoundingOffsetAtQP0)
{
    QPConst q;
    q.calcQPConst(0, true);
    EXPECT_EQ(q.nQBits, 15);
    // The flag selects a third or a sixth of 2^15 as the offset; integer division gives 10922 and
    // 5461.
    EXPECT_EQ(q.nOffset, 32768 / 3);
    q.calcQPConst(0, false);
    EXPECT_EQ(q.nOffset, 32768 / 6);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(q.nInvQuantRow[k], nInvQuant_[0][k]);
}

class SetMBQPTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so offsets and records carry over only
    // between calls within one test.
    CParamCenter center;
    MacroBlock mb;
};

TEST_F(SetMBQPTest, ChromaRecordsFollowTheirOwnOffsets)
{
    center.chroma_qp_index_offset = -2;
    center.second_chroma_qp_index_offset = 5;
    mb.setMBQP_Dec(36, center);
    EXPECT_EQ(mb.mbQP, 36);
    EXPECT_EQ(mb.qpConstY.qp(), 36);
    EXPECT_EQ(mb.qpConstCb.qp(), gcTable_QPScaleChroma[34]);  // 32
    EXPECT_EQ(mb.qpConstCr.qp(), gcTable_QPScaleChroma[41]);  // 36
    // qPI is clipped to 0..51 before the mapping.
    center.chroma_qp_index_offset = -12;
    center.second_chroma_qp_index_offset = 12;
    mb.setMBQP_Dec(5, center);
    // 5 - 12 = -7 is clipped to 0, while 5 + 12 = 17 lies in the range that maps to itself.
    EXPECT_EQ(mb.qpConstCb.qp(), 0);
    EXPECT_EQ(mb.qpConstCr.qp(), 17);
    mb.setMBQP_Dec(45, center);
    // 45 + 12 = 57 is clipped to 51, the last table entry, which maps to 39.
    EXPECT_EQ(mb.qpConstCr.qp(), 39);
}

// A later slice's picture parameter set may change an offset while QPY stays.
TEST_F(SetMBQPTest, NewOffsetsAtTheSameQPRefillTheChromaRecords)
{
    center.chroma_qp_index_offset = 0;
    center.second_chroma_qp_index_offset = 0;
    mb.setMBQP_Dec(30, center);
    EXPECT_EQ(mb.qpConstCb.qp(), 29);
    center.chroma_qp_index_offset = 4;
    center.second_chroma_qp_index_offset = -6;
    // Skipping the refill because the luma QP is unchanged would leave Cb at 29. The new indices
    // are 34 and 24, which map to 32 and 24.
    mb.setMBQP_Dec(30, center);
    EXPECT_EQ(mb.qpConstCb.qp(), 32);
    EXPECT_EQ(mb.qpConstCr.qp(), 24);
}
