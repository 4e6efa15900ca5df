// CAVLC residual lists on hand-made bitstreams: coeff_token by nC, levels (escape
// prefixes included), total_zeros, run_before and where the levels land.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "H264BitWriter.h"
#include "ScanTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// One macroblock at the picture's corner (no neighbours) and a reader over the bits.
class CavlcResidual : public CavlcMacroblockTest {
protected:
    void SetUp() override
    {
        center.PicWidthInMbs = 1;
        placeAtCorner(center, map, mb);
        std::memset(mb.histCur->totalCoeff, 0, 16);
    }
    void bits(const std::string& pattern)
    {
        write([&](H264BitWriter& w) { w.bits(pattern); });
    }
};

// A list of one coefficient (nC 0-1, no trailing ones) with the given level_prefix and suffix.
std::string oneLevel(const char* token, int prefix, int suffixBits, uint32_t suffix, const char* totalZeros)
{
    std::string s = token;
    s += std::string(static_cast<std::size_t>(prefix), '0') + "1";
    for (int i = suffixBits - 1; i >= 0; --i)
        s += ((suffix >> i) & 1) ? '1' : '0';
    return s + totalZeros;
}

} // namespace

TEST_F(CavlcResidual, WholeListLandsInScanOrder)
{
    // Levels in scan order 0, 3, -1, 0, 0, -1, 1, 0, 1: TotalCoeff 5, three trailing ones.
    bits("0000100" "001" "01" "0010" "110" "10" "11" "01" "1");
    const int tc = cavlc.readResidualBlock(&mb.lumaCoeff[0][0], 0, 0, 16, scantable_4x4_Luma_Residual);
    EXPECT_EQ(tc, 5);
    const int expected[16] = {0, 3, -1, 0, 0, -1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ((&mb.lumaCoeff[0][0])[scantable_4x4_Luma_Residual[p]], expected[p]) << p;
    EXPECT_EQ(reader.u(32), 0xFFFFFFFFu) << "exactly the list was read";
}

TEST_F(CavlcResidual, CoeffTokenByNc)
{
    struct Case {
        const char* name;
        uint8_t left, up;  // totalCoeff of blocks (0, 1) and (1, 0): nC of block (1, 1)
        std::string bits;
        int totalCoeff;
        int firstLevel;
    };
    const Case cases[] = {
        {"nC 8, 000011: empty", 8, 8, "000011", 0, 0},
        {"nC 8, 000000: one level, no trailing ones", 8, 8, "000000" "1" "1", 1, 2},
        {"nC 0, 15 zeros and a one: empty after 16 bits", 0, 0, std::string(15, '0') + "1", 0, 0},
        {"nC 2, 11: empty", 2, 2, "11", 0, 0},
        {"nC 4, 1111: empty", 4, 5, "1111", 0, 0},
        {"nC 0, 01: one trailing one", 0, 1, "01" "1" "1", 1, -1},
        // The fixed-length token is not checked: two sign bits are read for one coefficient.
        {"nC 8, 000010: one coefficient, two trailing ones named", 8, 9, "000010" "1" "0" "1", 1, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        mb.histCur->totalCoeff[4] = c.left;
        mb.histCur->totalCoeff[1] = c.up;
        bits(c.bits);
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        EXPECT_EQ(cavlc.readResidualBlock(&mb.lumaCoeff[0][0], 1, 1, 16, scantable_4x4_Luma_Residual), c.totalCoeff)
            << c.name;
        EXPECT_EQ(mb.lumaCoeff[4][4], c.firstLevel) << c.name;
        EXPECT_EQ(reader.u(32), 0xFFFFFFFFu) << c.name;
    }
}

TEST_F(CavlcResidual, EscapeLevelPrefixesInEveryList)
{
    struct Prefix {
        int prefix;
        uint32_t suffix;
        int level;  // 0: refused with 0x402E
    };
    const Prefix prefixes[] = {
        {15, 0, 17},                    // levelCode 15 + 0 + 15 + 2
        {16, 0, 2065},                  // 13 suffix bits, + 2^13 - 4096
        {17, 4, 6163},
        {17, 5, -6163},
        {18, 0, 14353},
        {19, 4060, 32767},              // the largest int16 level
        {19, 4063, -32768},             // the smallest
        {19, 4062, 0},                  // one beyond int16
        {20, 0, 0},                     // above the largest prefix
    };
    for (const Prefix& p : prefixes) {
        const int suffixBits = p.prefix >= 15 ? p.prefix - 3 : 0;
        const int code = p.level == 0 ? err::LevelPrefix : 0;
        // 4x4 luma list (nC 0: coeff_token 000101), 8x8 list, chroma AC list
        for (int kind = 0; kind < 3; ++kind) {
            SetUp();
            bits(oneLevel("000101", p.prefix, suffixBits, p.suffix, "1"));
            int16_t block64[64] = {};
            int16_t chroma[64] = {};
            int got = 0;
            const int result = codeOf([&] {
                if (kind == 0) {
                    cavlc.readResidualBlock(&mb.lumaCoeff[0][0], 0, 0, 16, scantable_4x4_Luma_Residual);
                    got = mb.lumaCoeff[0][0];
                } else if (kind == 1) {
                    cavlc.readResidualBlock8x8(block64, 0, 0);
                    got = block64[scan8_s8[0]];
                } else {
                    cavlc.readResidualBlock_Chroma(chroma, 0);
                    got = chroma[scantable_4x4_Chroma_ACResidual[0]];
                }
            });
            EXPECT_EQ(result, code) << "prefix " << p.prefix << " list " << kind;
            if (code == 0) {
                EXPECT_EQ(got, p.level) << "prefix " << p.prefix << " list " << kind;
            }
        }
        // Chroma DC: coeff_token 000111 for one level without trailing ones.
        SetUp();
        bits(oneLevel("000111", p.prefix, suffixBits, p.suffix, "1"));
        const int result = codeOf([&] { cavlc.readResidualBlock_ChromaDC(1); });
        EXPECT_EQ(result, code) << "prefix " << p.prefix << " chroma DC";
        if (code == 0) {
            EXPECT_EQ(mb.chromaDC[1][0], p.level) << "prefix " << p.prefix << " chroma DC";
        }
    }
}

TEST_F(CavlcResidual, RunBefore)
{
    struct Case {
        int zerosLeft;
        const char* bits;
        int run;
    };
    const Case cases[] = {
        {1, "1", 0},     {1, "0", 1},     {2, "01", 1},    {3, "00", 3},    {4, "000", 4},
        {5, "010", 3},   {5, "001", 4},   {6, "11", 0},    {6, "000", 1},   {6, "010", 4},   {6, "101", 5},
        {7, "111", 0},   {7, "001", 6},   {8, "0001", 7},  {14, "00000000001", 14},
        {7, "00000000001", 7},  // run 14 clamped to the zeros left
        {15, "00000000000", 15},
    };
    for (const Case& c : cases) {
        SetUp();
        bits(c.bits);
        EXPECT_EQ(cavlc.decodeRunBefore(static_cast<uint8_t>(c.zerosLeft)), c.run) << c.zerosLeft << " " << c.bits;
        EXPECT_EQ(reader.bitPosition(), 8 + std::strlen(c.bits)) << c.zerosLeft << " " << c.bits;
    }
}

TEST_F(CavlcResidual, AcListOverflowTakesTheDcSlot)
{
    // A 15-coefficient list with TotalCoeff 1 and total_zeros 15 (code 000000001 for
    // TotalCoeff 1): its level lands one past the AC scan, on the block's DC slot.
    bits("01" "0" "000000001");
    const int tc = cavlc.readResidualBlock(&mb.lumaCoeff[0][0], 0, 0, 15, scantable_4x4_Luma_ACResidual);
    EXPECT_EQ(tc, 1);
    EXPECT_EQ(mb.lumaCoeff[0][0], 1);
}

TEST_F(CavlcResidual, PayloadEndingInsideACoeffToken)
{
    // 20 bits of ones are consumed; the token's zeros run into the end of the unit.
    data = {0x01, 0xFF, 0xFF, 0xF0};
    reader.startNALU(data.data(), data.size());
    reader.u(20);
    EXPECT_EQ(codeOf([&] { cavlc.readResidualBlock(&mb.lumaCoeff[0][0], 0, 0, 16, scantable_4x4_Luma_Residual); }),
              err::Syntax);
}
