// The CAVLC writer's (length, code) tables: each generated entry decodes through the
// decoder's walk tables to its own symbol, each column is a prefix-free code, a few
// entries read from the standard's tables, and checksums lock the generation.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CavlcCodeTables.h"
#include "CavlcWalkTables.h"
#include "CbpTable.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// Unpacks a table entry into its code as text: the high byte is the length, the low byte the
// value, printed from the top bit down. 0x1008 has length 16 and value 8, so it gives
// 0000000000001000. An entry of 0 gives an empty string.
std::string bitsOf(uint16_t entry)
{
    const int n = entry >> 8;
    const unsigned value = entry & 0xFF;
    std::string s;
    // Only eight value bits are stored, so positions 8 and up print as 0. A code longer than 8
    // bits must therefore begin with zeros to fit an entry.
    for (int i = n - 1; i >= 0; --i)
        s += (i < 8 && ((value >> i) & 1)) ? '1' : '0';
    return s;
}

// Compares each ordered pair, so a clash shows whichever code comes first in the list. Two equal
// codes fail as well, since each begins the other. The name only labels the failure message.
void expectPrefixFree(const std::vector<std::string>& codes, const std::string& name)
{
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = 0; j < codes.size(); ++j)
            if (i != j) {
                EXPECT_NE(codes[j].compare(0, codes[i].size(), codes[i]), 0)
                    << name << ": " << codes[i] << " begins " << codes[j];
            }
}

} // namespace

// Works from the writer's side back to the symbol: an entry is turned into text, walked through
// the decoder's table, and must give back the pair that its row stands for. The three
// variable-length columns, the fixed-length column and the chroma DC table are handled in turn.
TEST(CavlcCodeTables, CoeffTokenEntriesDecodeToTheirOwnSymbol)
{
    int codes = 0;
    for (int column = 0; column < 3; ++column) {
        std::vector<std::string> all;
        for (int tc = 0; tc < 17; ++tc) {
            for (int t1 = 0; t1 < 4; ++t1) {
                // Rows are numbered TotalCoeff * 4 + TrailingOnes, so four rows belong to each
                // TotalCoeff even where some pairs cannot occur.
                const uint16_t e = m_nCoeffTokenTable[static_cast<std::size_t>(tc * 4 + t1)][static_cast<std::size_t>(column)];
                const bool possible = t1 <= tc && t1 <= 3;
                // Checks both directions: a possible pair must have an entry and an impossible
                // one, with more trailing ones than coefficients, must hold 0. The later code
                // relies on 0 meaning no code.
                ASSERT_EQ(e != 0, possible) << column << " " << tc << " " << t1;
                if (e == 0)
                    continue;
                // The extra ones give the walk something to read past the code; the length check
                // below then proves that it stopped at the code's own end.
                const auto [symbol, used] = walk(CoeffToken[static_cast<std::size_t>(column)].data(), 16, 16, bitsOf(e) + "1111");
                // TotalCoeff reaches 16 and needs five bits, so TrailingOnes starts at bit 5: 16
                // coefficients with 3 trailing ones are 96 + 16 = 112.
                EXPECT_EQ(symbol, (t1 << 5) | tc) << column << " " << tc << " " << t1;
                EXPECT_EQ(used, e >> 8);
                all.push_back(bitsOf(e));
                ++codes;
            }
        }
        expectPrefixFree(all, "column " + std::to_string(column));
    }
    // TotalCoeff 0, 1 and 2 allow 1, 2 and 3 values of TrailingOnes, and each of the 14 values
    // from 3 to 16 allows 4: 1 + 2 + 3 + 56 = 62 codes in a column.
    EXPECT_EQ(codes, 3 * 62);
    // nC >= 8: six bits, TotalCoeff - 1 then TrailingOnes; 000011 for an empty list.
    std::vector<std::string> flc;
    for (int tc = 0; tc < 17; ++tc) {
        for (int t1 = 0; t1 < 4; ++t1) {
            const uint16_t e = m_nCoeffTokenTable[static_cast<std::size_t>(tc * 4 + t1)][3];
            if (t1 > tc) {
                EXPECT_EQ(e, 0);
                continue;
            }
            ASSERT_EQ(e >> 8, 6);
            const unsigned v = e & 0xFF;
            // The empty list takes the value 3, which the general rule would give to one
            // coefficient with three trailing ones. That pair cannot occur, so the value is free.
            if (tc == 0) {
                EXPECT_EQ(v, 3u);
            } else {
                // For 16 coefficients and 3 trailing ones v is 63: 63 >> 2 is 15, plus 1 is 16,
                // and the low two bits are 3.
                EXPECT_EQ(static_cast<int>(v >> 2) + 1, tc);
                EXPECT_EQ(static_cast<int>(v & 3), t1);
            }
            flc.push_back(bitsOf(e));
        }
    }
    // All these codes are six bits long, so being prefix-free here simply means that no two are
    // equal.
    expectPrefixFree(flc, "fixed length");
    for (int tc = 0; tc < 5; ++tc) {
        for (int t1 = 0; t1 < 4; ++t1) {
            const uint16_t e = m_nCoeffTokenTable_ChromaDC[static_cast<std::size_t>(tc * 4 + t1)];
            ASSERT_EQ(e != 0, t1 <= tc) << tc << " " << t1;
            if (e == 0)
                continue;
            const auto [symbol, used] = walk(CoeffToken_ChromaDC.data(), 8, 8, bitsOf(e) + "1111");
            // Chroma DC has at most 4 coefficients, so its symbol keeps TrailingOnes from bit 4
            // instead of bit 5: 4 coefficients with 3 trailing ones are 48 + 4 = 52.
            EXPECT_EQ(symbol, (t1 << 4) | tc);
            EXPECT_EQ(used, e >> 8);
        }
    }
}

TEST(CavlcCodeTables, TotalZerosAndRunBeforeEntries)
{
    for (int tc = 1; tc < 16; ++tc) {
        for (int tz = 0; tz < 16; ++tz) {
            // The writer's table is indexed by total_zeros first and by TotalCoeff itself second,
            // while the decoder's TotalZeros starts at TotalCoeff 1, hence the tc - 1 below.
            const uint16_t e = m_nTotalZero_1to15[static_cast<std::size_t>(tz)][static_cast<std::size_t>(tc)];
            // Coefficients and zeros share 16 positions, so 15 coefficients leave room for 0 or 1
            // zeros and any larger count must have no entry.
            ASSERT_EQ(e != 0, tz <= 16 - tc) << tc << " " << tz;
            if (e == 0)
                continue;
            const auto [symbol, used] = walk(TotalZeros[static_cast<std::size_t>(tc - 1)].data(), 8, 9, bitsOf(e) + "1");
            EXPECT_EQ(symbol, tz) << tc;
            EXPECT_EQ(used, e >> 8);
        }
    }
    for (int tc = 1; tc < 4; ++tc) {
        std::vector<std::string> codes;
        for (int tz = 0; tz <= 4 - tc; ++tz) {
            const uint16_t e = m_nTotalZero_ChromaDC[static_cast<std::size_t>(tz)][static_cast<std::size_t>(tc)];
            ASSERT_NE(e, 0);
            // No walk table is used for this one; the entries are compared with the transcribed
            // bit strings, whose indices run the other way round, TotalCoeff first.
            EXPECT_EQ(bitsOf(e), gcTotalZerosChromaDCCodes[tc][tz]);
            codes.push_back(bitsOf(e));
        }
        expectPrefixFree(codes, "chroma DC total_zeros");
    }
    for (int zl = 1; zl < 16; ++zl) {
        std::vector<std::string> codes;
        for (int run = 0; run < 7; ++run) {
            const uint16_t e = m_nRunBeforeTable[static_cast<std::size_t>(run)][static_cast<std::size_t>(zl)];
            // A code made of zeros alone still has a nonzero entry because of its length byte: 000
            // is 0x0300. Testing against 0 therefore separates missing codes from all-zero ones.
            ASSERT_EQ(e != 0, run <= zl) << zl << " " << run;
            if (e != 0)
                codes.push_back(bitsOf(e));
        }
        // Runs 7-14 (zerosLeft > 6) are run - 4 zeros and a one.
        for (int run = 7; run <= zl && zl > 6 && run <= 14; ++run)
            codes.push_back(std::string(static_cast<std::size_t>(run - 4), '0') + "1");
        // The table's codes and the long ones built above are checked together, since a reader
        // must tell 001 (run 6) from 0001 (run 7).
        expectPrefixFree(codes, "run_before zerosLeft " + std::to_string(zl));
    }
    // From Table 9-10: zerosLeft 6, run 1 is 000; zerosLeft > 6, run 6 is 001.
    EXPECT_EQ(bitsOf(m_nRunBeforeTable[1][6]), "000");
    EXPECT_EQ(bitsOf(m_nRunBeforeTable[6][9]), "001");
    // With more than 6 zeros left the same code applies, so the columns for 7 and 15 must agree.
    EXPECT_EQ(m_nRunBeforeTable[6][15], m_nRunBeforeTable[6][7]);
}

TEST(CavlcCodeTables, CodedBlockPatternIsTheInverseMapping)
{
    for (int code = 0; code < 48; ++code) {
        // The column order differs between the tables: gcTable_CBPa has intra in column 0 and
        // inter in column 1, m_nCBPTable has inter in 0 and intra in 1. Mixing them up would swap
        // the two mappings.
        EXPECT_EQ(m_nCBPTable[gcTable_CBPa[code][0]][1], code) << "intra";
        EXPECT_EQ(m_nCBPTable[gcTable_CBPa[code][1]][0], code) << "inter";
    }
    // Table 9-4: pattern 47 is intra codeNum 0 and inter codeNum 12; pattern 0 is inter 0, intra 3.
    EXPECT_EQ(m_nCBPTable[47][1], 0);
    EXPECT_EQ(m_nCBPTable[47][0], 12);
    EXPECT_EQ(m_nCBPTable[0][0], 0);
    EXPECT_EQ(m_nCBPTable[0][1], 3);
}

TEST(CavlcCodeTables, EntriesReadFromTheStandard)
{
    struct Case {
        const char* name;
        uint16_t entry;
        const char* bits;
    };
    // The literal row numbers follow the same numbering as above: 67 is 16 * 4 + 3, 19 is 4 * 4 +
    // 3, 5 is 1 * 4 + 1. For total_zeros the first index is the number of zeros.
    const Case cases[] = {
        {"nC 0-1, empty", m_nCoeffTokenTable[0][0], "1"},
        {"nC 0-1, 1 coefficient, 1 trailing one", m_nCoeffTokenTable[5][0], "01"},
        {"nC 0-1, 16 coefficients, 3 trailing ones", m_nCoeffTokenTable[67][0], "0000000000001000"},
        {"nC 2-3, 4 coefficients, 3 trailing ones", m_nCoeffTokenTable[19][1], "0100"},
        {"nC 4-7, empty", m_nCoeffTokenTable[0][2], "1111"},
        {"nC 8+, 16 coefficients, 3 trailing ones", m_nCoeffTokenTable[67][3], "111111"},
        {"chroma DC, empty", m_nCoeffTokenTable_ChromaDC[0], "01"},
        {"chroma DC, 4 coefficients, 0 trailing ones", m_nCoeffTokenTable_ChromaDC[16], "000010"},
        {"chroma DC, 3 coefficients, 0 trailing ones", m_nCoeffTokenTable_ChromaDC[12], "000011"},
        {"total_zeros 1 coefficient, 15 zeros", m_nTotalZero_1to15[15][1], "000000001"},
        {"total_zeros 15 coefficients, 1 zero", m_nTotalZero_1to15[1][15], "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(c.entry), c.bits) << c.name;
    // tabIndex_ turns nC into a column of m_nCoeffTokenTable. The values probe the ranges 0-1,
    // 2-3, 4-7 and 8 and above, where 8 and 16 must share the fixed-length column 3.
    EXPECT_EQ(tabIndex_[0], 0);
    EXPECT_EQ(tabIndex_[3], 1);
    EXPECT_EQ(tabIndex_[7], 2);
    EXPECT_EQ(tabIndex_[8], 3);
    EXPECT_EQ(tabIndex_[16], 3);
}

// Locks the generated tables against a change of their generation.
TEST(CavlcCodeTables, Checksums)
{
    const uint32_t sums[] = {checksum(m_nCoeffTokenTable), checksum(m_nCoeffTokenTable_ChromaDC),
                             checksum(m_nTotalZero_1to15), checksum(m_nTotalZero_ChromaDC),
                             checksum(m_nRunBeforeTable), checksum(m_nCBPTable), checksum(tabIndex_)};
    // Matched to sums by position, so a table added to one list needs its checksum at the same
    // place in the other.
    const uint32_t expected[] = {0x6770F94Fu, 0x2F748ED4u, 0x25CE5D0Fu, 0x13DDDC9Fu,
                                 0xABC88DD4u, 0x0349D191u, 0xAE1DCC96u};
    // On a mismatch the message shows the table's position in decimal and the computed sum in hex.
    for (std::size_t i = 0; i < std::size(sums); ++i)
        EXPECT_EQ(sums[i], expected[i]) << i << std::hex << " 0x" << sums[i];
}
