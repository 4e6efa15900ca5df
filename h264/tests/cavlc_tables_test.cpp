// CAVLC code tables: checksums of the transcribed bit strings, the structure of each
// code (prefix-free, Kraft sum 1 less exactly the unused prefixes), and the walk
// tables generated from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CavlcTables.h"
#include "CavlcWalkTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using com::morvane::h264::tests::walk;

namespace {

// One code as text, with the symbol that the walk tables must return for it.
struct Code {
    std::string bits;
    int symbol;
};

// Lists the codes of one nC class, skipping pairs without a string. The shift places TrailingOnes
// above TotalCoeff and must match the walk table compared against: 5 for classes 0-2, 4 for chroma
// DC. The order, TotalCoeff then TrailingOnes, enters the checksums.
std::vector<Code> coeffTokens(int cls, int shift)
{
    std::vector<Code> out;
    for (int tc = 0; tc < 17; ++tc)
        for (int t1 = 0; t1 < 4; ++t1)
            if (const char* s = gcCoeffTokenCodes[cls][tc][t1])
                out.push_back({s, (t1 << shift) | tc});
    return out;
}

// Takes the index in the array as the symbol, so a null slot is skipped without renumbering the
// codes after it.
template <std::size_t N>
std::vector<Code> row(const char* const (&codes)[N])
{
    std::vector<Code> out;
    for (std::size_t i = 0; i < N; ++i)
        if (codes[i] != nullptr)
            out.push_back({codes[i], static_cast<int>(i)});
    return out;
}

// 32-bit FNV-1a over the codes and symbols as text. Passing the previous result as h chains
// several lists into one sum, so their order matters too.
uint32_t fnv(const std::vector<Code>& codes, uint32_t h = 2166136261u)
{
    for (const Code& c : codes) {
        // The separators keep different splits apart: code 1 with symbol 11 is hashed as 1|11; and
        // code 11 with symbol 1 as 11|1;.
        for (char ch : c.bits + "|" + std::to_string(c.symbol) + ";")
            h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
    }
    return h;
}

// True only for a proper prefix. Equal strings give false, which is why the test below compares
// for equality separately.
bool isPrefix(const std::string& a, const std::string& b) { return b.size() > a.size() && b.compare(0, a.size(), a) == 0; }

// Kraft sum, exact in units of 2^-16.
long kraft(const std::vector<Code>& codes)
{
    long sum = 0;
    // A code of n bits weighs 2^(16-n), so none may be longer than 16 bits. The codes 1, 01 and 00
    // give 32768 + 16384 + 16384 = 65536, a complete code.
    for (const Code& c : codes)
        sum += 1L << (16 - c.bits.size());
    return sum;
}

} // namespace

// The checksums lock the reviewed transcriptions against accidental edits.
TEST(CavlcTables, Checksums)
{
    uint32_t tokens = 2166136261u;
    // Shift 5 is used for all four classes here, chroma DC included, although its walk table uses
    // 4. The symbol is part of the hashed text, so another shift would change the sum.
    for (int cls = 0; cls < 4; ++cls)
        tokens = fnv(coeffTokens(cls, 5), tokens);
    uint32_t zeros = 2166136261u;
    for (int tc = 1; tc < 16; ++tc)
        zeros = fnv(row(gcTotalZerosCodes[tc]), zeros);
    uint32_t zerosDC = 2166136261u;
    for (int tc = 1; tc < 4; ++tc)
        zerosDC = fnv(row(gcTotalZerosChromaDCCodes[tc]), zerosDC);
    uint32_t runs = 2166136261u;
    // Rows 1-6 are exact counts of zeros left; row 7 serves every count above 6.
    for (int z = 1; z < 8; ++z)
        runs = fnv(row(gcRunBeforeCodes[z]), runs);
    EXPECT_EQ(tokens, 0x08FC605Fu);
    EXPECT_EQ(zeros, 0xA05AF77Au);
    EXPECT_EQ(zerosDC, 0xDF0757A2u);
    EXPECT_EQ(runs, 0x751ED2D3u);
}

// Combines two properties: no code begins another, and the codes fill the code space except for
// the listed gap. Where the gap is empty, every long enough bit string begins with exactly one
// code.
TEST(CavlcTables, PrefixFreeWithExactlyTheUnusedPrefixes)
{
    struct Case {
        std::string name;
        std::vector<Code> codes;
        std::string unused;  // the one prefix that begins no code, empty when complete
    };
    std::vector<Case> cases = {
        {"coeff_token 0<=nC<2", coeffTokens(0, 5), std::string(15, '0')},
        {"coeff_token 2<=nC<4", coeffTokens(1, 5), std::string(13, '0')},
        {"coeff_token 4<=nC<8", coeffTokens(2, 5), std::string(10, '0')},
        {"coeff_token nC=-1", coeffTokens(3, 4), ""},
        {"total_zeros 1", row(gcTotalZerosCodes[1]), std::string(9, '0')},
        {"run_before >6", row(gcRunBeforeCodes[7]), std::string(11, '0')},
    };
    for (int tc = 2; tc < 16; ++tc)
        cases.push_back({"total_zeros " + std::to_string(tc), row(gcTotalZerosCodes[tc]), ""});
    for (int tc = 1; tc < 4; ++tc)
        cases.push_back({"chroma DC total_zeros " + std::to_string(tc), row(gcTotalZerosChromaDCCodes[tc]), ""});
    for (int z = 1; z < 7; ++z)
        cases.push_back({"run_before " + std::to_string(z), row(gcRunBeforeCodes[z]), ""});

    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            // Any character other than 0 or 1 in a transcribed string fails here, before it could
            // pass as part of a code.
            EXPECT_EQ(c.codes[i].bits.find_first_not_of("01"), std::string::npos) << c.name;
            for (std::size_t j = 0; j < c.codes.size(); ++j) {
                if (i == j)
                    continue;
                EXPECT_NE(c.codes[i].bits, c.codes[j].bits) << c.name;
                EXPECT_FALSE(isPrefix(c.codes[i].bits, c.codes[j].bits)) << c.name << ": " << c.codes[i].bits;
            }
            // With an empty gap there is nothing to test, and an empty string would count as a
            // prefix of every code.
            if (!c.unused.empty()) {
                EXPECT_FALSE(isPrefix(c.unused, c.codes[i].bits) || c.codes[i].bits == c.unused) << c.name;
            }
        }
        // A gap of n zeros weighs as much as a code of n bits: 15 zeros leave 65536 - 2 = 65534
        // for the codes, 9 zeros leave 65536 - 128 = 65408.
        const long unusedMass = c.unused.empty() ? 0 : 1L << (16 - c.unused.size());
        EXPECT_EQ(kraft(c.codes), (1L << 16) - unusedMass) << c.name;
    }
}

// Feeds the transcribed codes to the walk tables and expects the symbol and the exact length back,
// then does the same for bit strings that begin no code.
TEST(CavlcTables, WalkTablesDecodeEveryCode)
{
    struct Case {
        std::string name;
        const uint8_t* table;
        int width;
        int rows;
        std::vector<Code> codes;
    };
    // The first four tables are selected by nC / 2, so nC 4-5 and 6-7 have a table each although
    // they share one code; both are checked against class 2.
    std::vector<Case> cases = {
        {"coeff_token 0<=nC<2", CoeffToken[0].data(), 16, 16, coeffTokens(0, 5)},
        {"coeff_token 2<=nC<4", CoeffToken[1].data(), 16, 16, coeffTokens(1, 5)},
        {"coeff_token 4<=nC<8", CoeffToken[2].data(), 16, 16, coeffTokens(2, 5)},
        {"coeff_token 4<=nC<8 (nC/2 = 3)", CoeffToken[3].data(), 16, 16, coeffTokens(2, 5)},
        {"coeff_token nC=-1", CoeffToken_ChromaDC.data(), 8, 8, coeffTokens(3, 4)},
    };
    for (int tc = 1; tc < 16; ++tc)
        cases.push_back({"total_zeros " + std::to_string(tc), TotalZeros[static_cast<std::size_t>(tc - 1)].data(), 8, 9,
                         row(gcTotalZerosCodes[tc])});
    for (const Case& c : cases) {
        for (const Code& code : c.codes) {
            // Whatever follows a code is not read.
            for (const char* tail : {"", "0000000000000000", "1111111111111111"}) {
                // With the empty tail the walk gets nothing but the code itself; the runs of zeros
                // and ones show that neither kind of following bit changes the result.
                const auto [symbol, used] = walk(c.table, c.width, c.rows, code.bits + tail);
                EXPECT_EQ(symbol, code.symbol) << c.name << ": " << code.bits;
                EXPECT_EQ(used, static_cast<int>(code.bits.size())) << c.name << ": " << code.bits;
            }
        }
    }
    // The zero run that begins no code is read to a fixed length, then decodes as 0:
    // 16 bits for 0<=nC<2, 15 for 2<=nC<4, 10 for 4<=nC<8, 9 for total_zeros 1.
    struct Unused {
        const uint8_t* table;
        int width;
        int rows;
        std::string bits;
        int used;
    };
    // Different bits after the same zeros must not change the length used. In the second table 13
    // zeros plus two more bits make 15, whether 11 or the start of 0111 follows.
    const Unused unused[] = {
        {CoeffToken[0].data(), 16, 16, std::string(15, '0') + "0", 16},
        {CoeffToken[0].data(), 16, 16, std::string(15, '0') + "1", 16},
        {CoeffToken[1].data(), 16, 16, std::string(13, '0') + "11", 15},
        {CoeffToken[1].data(), 16, 16, std::string(13, '0') + "0111", 15},
        {CoeffToken[2].data(), 16, 16, std::string(10, '0') + "111", 10},
        {TotalZeros[0].data(), 8, 9, std::string(9, '0') + "1", 9},
    };
    for (const Unused& u : unused) {
        const auto [symbol, used] = walk(u.table, u.width, u.rows, u.bits);
        // Symbol 0 is also what an empty list decodes to, so the caller cannot tell the two apart
        // by symbol; only the length differs.
        EXPECT_EQ(symbol, 0) << u.bits;
        EXPECT_EQ(used, u.used) << u.bits;
    }
    // 256 bytes are the whole 16 by 16 table, so the tables for nC 4-5 and 6-7 must be identical,
    // unused entries included.
    EXPECT_EQ(std::memcmp(CoeffToken[2].data(), CoeffToken[3].data(), 256), 0);
}

TEST(CavlcTables, RunBeforeHelpers)
{
    // TabRunBefore6_ maps the 3-bit codes 000-101 of zerosLeft 6 to their runs.
    for (int run = 1; run <= 6; ++run) {
        const std::string code = gcRunBeforeCodes[6][run];
        ASSERT_EQ(code.size(), 3u) << run;
        // The code read as a binary number is the index: run 1 has code 000 and sits at 0, run 5
        // has 101 and sits at 5.
        EXPECT_EQ(TabRunBefore6_[std::stoi(code, nullptr, 2)], run) << code;
    }
    // Run 0 has the only two-bit code; 11 covers the three-bit values 6 and 7, which is why the
    // table stops at 101.
    EXPECT_STREQ(gcRunBeforeCodes[6][0], "11");
    // Above 6 zeros left: 111 .. 001 give 0 .. 6, then a one after k zeros gives 7 + (k - 3).
    for (int run = 0; run < 15; ++run) {
        const std::string code = gcRunBeforeCodes[7][run];
        if (run < 7) {
            // Run 0 is 111, or 7, and run 6 is 001, or 1, so a nonzero three-bit value gives the
            // run as 7 minus itself.
            EXPECT_EQ(std::stoi(code, nullptr, 2), 7 - run) << run;
        } else {
            EXPECT_EQ(code, std::string(static_cast<std::size_t>(run - 4), '0') + "1") << run;
        }
    }
    // The last value is the largest int32_t, so no 32-bit level can exceed it. The comparison is
    // by bytes, so order and element size both count.
    const int32_t expected[7] = {0, 3, 6, 12, 24, 48, 0x7FFFFFFF};
    EXPECT_EQ(std::memcmp(threshold, expected, sizeof expected), 0);
}
