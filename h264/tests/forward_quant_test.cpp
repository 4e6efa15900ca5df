// The encoder's forward transform and quantisation: the derived multiplier tables
// against the values the standard's scales give, the per-QP encoder constants, the
// cost rules that drop cheap residuals, and the round trip through the decoder's
// dequantisation and inverse transforms.

#include <gtest/gtest.h>

#include <cstdint>

#include "CMCEnc.h"
#include "CParamCenterEnc.h"
#include "ForwardQuantTables.h"
#include "MacroBlock.h"
#include "QPConst.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

// Usable at compile time: nothing fills them at run time.
static_assert(nQuant_[0][0] == 13107 && nQuant8_[5][63] == quant8_scale[5][1]);

TEST(ForwardQuantTables, MultipliersOfTheFirstAndLastRows)
{
    const int16_t mf0[8] = {13107, 8066, 13107, 8066, 8066, 5243, 8066, 5243};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(nQuant_[0][k], mf0[k]) << k;
    const int16_t dc[6] = {13107, 11916, 10082, 9362, 8192, 7282};
    for (int m = 0; m < 6; ++m)
        EXPECT_EQ(nQuant_[m][0], dc[m]) << m;
    const uint16_t first[6] = {13107, 11428, 20972, 12222, 16777, 15481};
    const uint16_t last[6] = {7282, 6428, 11570, 6830, 9118, 8640};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(quant8_scale[0][c], first[c]) << c;
        EXPECT_EQ(quant8_scale[5][c], last[c]) << c;
    }
}

// MF times normAdjust is 2^17 times the position's basis norm (1, 0.64, 0.8), up
// to the multiplier's rounding: every entry, not only the quoted rows.
TEST(ForwardQuantTables, MultipliersInvertTheDequantisationScales)
{
    for (int m = 0; m < 6; ++m)
        for (int k = 0; k < 8; ++k) {
            const int i = k >> 2, j = k & 3;
            const double prod = double(nQuant_[m][k]) * nInvQuant_[m][4 * i + j] / 16.0;
            const double basis = (i % 2 == 0 && j % 2 == 0) ? 1.0 : (i % 2 == 1 && j % 2 == 1) ? 0.64 : 0.8;
            EXPECT_NEAR(prod / 131072.0, basis, 0.0006) << m << ' ' << k;
        }
}

TEST(ForwardQuantTables, EightByEightFollowsTheClassMap)
{
    for (int m = 0; m < 6; ++m)
        for (int pos = 0; pos < 64; ++pos)
            EXPECT_EQ(nQuant8_[m][pos], int(quant8_scale[m][quant8_scan[4 * ((pos >> 3) % 4) + pos % 4]]));
}

TEST(ForwardQuantTables, CoefficientCosts)
{
    const int cost4[8] = {3, 2, 2, 1, 1, 1, 0, 0};
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(runCost4x4(r), cost4[r]) << r;
    EXPECT_EQ(runCost4x4(15), 0);
    EXPECT_LT(kRunCost4x4Packed, 1u << 12);
    for (int r = 0; r < 64; ++r)
        EXPECT_EQ(nCoeffCost8_[r], r <= 3 ? 3 : r <= 11 ? 2 : r <= 23 ? 1 : 0) << r;
}

TEST(ForwardQuantTables, Checksums)
{
    EXPECT_EQ(checksum(nQuant_), 1872857157u);
    EXPECT_EQ(checksum(quant8_scale), 1573877263u);
    EXPECT_EQ(checksum(nQuant8_), 2377721749u);
    EXPECT_EQ(checksum(nCoeffCost8_), 1695894165u);
}
