// Macroblock type, scan and coded_block_pattern tables: checksums, and structure
// that catches a typo without a second source.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "CbpTable.h"
#include "MbTypeTables.h"
#include "ScanTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// The zig-zag order of an n x n block as (column, row) pairs: anti-diagonals, the
// odd ones walked downwards, the even ones upwards.
std::vector<std::pair<int, int>> zigzag(int n)
{
    std::vector<std::pair<int, int>> out;
    for (int d = 0; d <= 2 * n - 2; ++d) {
        const int lo = std::max(0, d - n + 1);
        const int hi = std::min(d, n - 1);
        for (int k = 0; k <= hi - lo; ++k) {
            const int row = (d % 2) ? lo + k : hi - k;
            out.emplace_back(d - row, row);
        }
    }
    return out;
}
} // namespace

// The checksums lock the reviewed transcriptions against accidental edits.
TEST(MacroblockTables, Checksums)
{
    EXPECT_EQ(checksum(gcTable_MBType), 0x9B0C84D6u);
    EXPECT_EQ(checksum(gcTable_MBPartPredMode), 0x8AC753C6u);
    EXPECT_EQ(checksum(gcTable_MBInfo), 0xA9851BFFu);
    EXPECT_EQ(checksum(gcTable_SubMBInfo), 0xB0B04ED5u);
    EXPECT_EQ(checksum(gcTable_BlockSize), 0xEB0C1D11u);
    EXPECT_EQ(checksum(gcTable_I16x16), 0xC1F5B825u);
    EXPECT_EQ(checksum(gcTable_CBPa), 0x84A1E995u);
    EXPECT_EQ(checksum(scantable_4x4_Residual_Stride16I), 0xABAA1FDDu);
    EXPECT_EQ(checksum(scantable_4x4_Residual_Stride04), 0x4C50D1C7u);
    EXPECT_EQ(checksum(scan8_s8), 0xBA9636B5u);
    EXPECT_EQ(checksum(scan8_s16), 0x3AB875E5u);
}

TEST(MacroblockTables, ZigZagScansInEveryLayout)
{
    const auto z4 = zigzag(4);
    for (int k = 0; k < 16; ++k) {
        const auto [u, v] = z4[static_cast<std::size_t>(k)];
        EXPECT_EQ(scantable_4x4_Residual_Stride16I[k], 16 * u + v) << k;
        EXPECT_EQ(scantable_4x4_Residual_Stride04[k], 4 * v + u) << k;
    }
    const auto z8 = zigzag(8);
    for (int k = 0; k < 64; ++k) {
        const auto [u, v] = z8[static_cast<std::size_t>(k)];
        EXPECT_EQ(scan8_s8[k], 8 * u + v) << k;
        EXPECT_EQ(scan8_s16[k], 16 * u + v) << k;
    }
    // The standard's first steps: DC, then the first horizontal frequency.
    EXPECT_EQ(scantable_4x4_Residual_Stride04[1], 1);
    EXPECT_EQ(scantable_4x4_Residual_Stride04[2], 4);
    EXPECT_EQ(scantable_4x4_Luma_ACResidual[0], 16);
    EXPECT_EQ(scantable_4x4_LumaDC[15], 15);
    // One past the 4x4 scan: the DC slot, where a 15-coefficient list's overflow lands.
    EXPECT_EQ(scantable_4x4_Luma_ACResidual[15], 0);
}

TEST(MacroblockTables, CodedBlockPatternMapping)
{
    for (int column = 0; column < 2; ++column) {
        std::vector<int> seen(48, 0);
        for (int code = 0; code < 48; ++code) {
            ASSERT_LT(gcTable_CBPa[code][column], 48);
            ++seen[gcTable_CBPa[code][column]];
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 48) << "column " << column << " is a permutation";
    }
    // The shortest codes go to the commonest patterns of each kind.
    EXPECT_EQ(gcTable_CBPa[0][0], 47);
    EXPECT_EQ(gcTable_CBPa[0][1], 0);
    EXPECT_EQ(gcTable_CBPa[3][0], 0);
    EXPECT_EQ(gcTable_CBPa[1][1], 16);
    EXPECT_EQ(gcTable_CBPa[47][0], 41);
    EXPECT_EQ(gcTable_CBPa[47][1], 41);
}

TEST(MacroblockTables, TypesAgreeWithEachOther)
{
    // Shapes match the number of partitions and their sizes.
    for (int s = 0; s < 7; ++s)
        EXPECT_EQ(16 % (gcTable_BlockSize[s][0] * gcTable_BlockSize[s][1]), 0) << s;
    for (int i = 26; i < 56; ++i) {
        EXPECT_EQ(gcTable_MBPartPredMode[i], gcTable_MBInfo[i - 26][0]) << i;
        const bool twoParts = gcTable_MBType[i] == 1 || gcTable_MBType[i] == 2;
        EXPECT_EQ(gcTable_MBInfo[i - 26][1] != 255, twoParts) << i;
    }
    // B mb_type 4-21: 16x8 and 8x16 in turn, through the nine prediction pairs in order.
    const uint8_t pairs[9][2] = {{103, 103}, {104, 104}, {103, 104}, {104, 103}, {103, 106},
                                 {104, 106}, {106, 103}, {106, 104}, {106, 106}};
    for (int t = 4; t <= 21; ++t) {
        const int i = 32 + t;
        EXPECT_EQ(gcTable_MBType[i], t % 2 == 0 ? 1 : 2) << t;
        EXPECT_EQ(gcTable_MBInfo[i - 26][0], pairs[(t - 4) / 2][0]) << t;
        EXPECT_EQ(gcTable_MBInfo[i - 26][1], pairs[(t - 4) / 2][1]) << t;
    }
    for (int i = 1; i <= 24; ++i)
        EXPECT_EQ(gcTable_MBPartPredMode[i], kPredIntra16x16) << i;
    // Sub-macroblock partitions cover their 8x8 block exactly.
    for (int i = 0; i < 17; ++i) {
        const uint8_t* row = gcTable_SubMBInfo[i];
        if (i == 4) {
            EXPECT_EQ(row[0], kPredDirect);
            continue;
        }
        const int area = gcTable_BlockSize[row[1]][0] * gcTable_BlockSize[row[1]][1];
        EXPECT_EQ(row[2] * area, 4) << i + 56;
        EXPECT_EQ(row[3], 0);
    }
    // Table 7-11: prediction mode, chroma and luma patterns follow mb_type 1-24.
    for (int t = 1; t <= 24; ++t) {
        EXPECT_EQ(gcTable_I16x16[t - 1][0], (t - 1) % 4) << t;
        EXPECT_EQ(gcTable_I16x16[t - 1][1], ((t - 1) / 4) % 3) << t;
        EXPECT_EQ(gcTable_I16x16[t - 1][2], t >= 13 ? 15 : 0) << t;
    }
}
