// The encoder's forward transform and quantisation: the derived multiplier tables
// against the values the standard's scales give, the per-QP encoder constants, the
// cost rules that drop cheap residuals, and the round trip through the decoder's
// dequantisation and inverse transforms.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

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

namespace {

// Rows of the forward core transform; row i has squared norm 4 or 10.
constexpr int kCf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};

// Qstep of a QP: the dequantisation step of a (0,0) coefficient.
double qstep(int qp) { return nInvQuant_[qp % 6][0] / 16.0 / 16.0 * double(1 << (qp / 6)); }

struct Residual {
    int16_t luma[16][16] = {};
    int16_t chroma[8][16] = {};
};

// A macroblock of a given type in a P or I picture at a QP, with its own record.
struct ForwardFixture : ::testing::Test {
    MacroBlock mb;
    SMBHistory hist{};

    void SetUp() override { mb.histCur = &hist; }

    void prepare(int qp, bool intraPic, int mbType, bool transform8x8 = false, uint16_t limit = 32767)
    {
        mb.intraPic = intraPic ? 1 : 0;
        mb.mbQP = -1;
        mb.setMBQP(qp);
        mb.levelLimit = limit;
        hist.mbType = mbType;
        hist.isIntra = mbType < mbtype::I_PCM ? 1 : 0;
        hist.transform8x8 = transform8x8 ? 1 : 0;
        std::memset(hist.totalCoeff, 0, sizeof hist.totalCoeff);
        std::memset(hist.chromaTotalCoeff, 0, sizeof hist.chromaTotalCoeff);
        hist.codedBlockPattern = 0;
    }
    void load(const Residual& r)
    {
        std::memcpy(mb.lumaCoeff, r.luma, sizeof r.luma);
        std::memcpy(mb.chromaCoeff, r.chroma, sizeof r.chroma);
    }
    // The residual the decoder's dequantisation and inverse transforms give back.
    Residual reconstruct()
    {
        Residual out;
        if ((hist.codedBlockPattern & 15) != 0 || mb.lumaDCCount != 0 || hist.codedBlockPattern >= 16) {
            if (mb.mbQP < 24)
                mb.InvMBTQ_LT4(false);
            else
                mb.InvMBTQ_GE4(false);
            if ((hist.codedBlockPattern & 15) != 0 || mb.lumaDCCount != 0)
                std::memcpy(out.luma, mb.lumaCoeff, sizeof out.luma);
            if (hist.codedBlockPattern >= 16)
                std::memcpy(out.chroma, mb.chromaCoeff, sizeof out.chroma);
        }
        return out;
    }
};

// Adds amplitude c of the basis function of coefficient (u horizontal, v vertical)
// to the 4x4 block at (bx, by) of a 16-wide array: its transform is c n_u n_v at
// that one position.
void addBasis(int16_t (*rows)[16], int bx, int by, int u, int v, int c)
{
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            rows[4 * by + y][4 * bx + x] = static_cast<int16_t>(rows[4 * by + y][4 * bx + x] + c * kCf[v][y] * kCf[u][x]);
}

// The smallest amplitude whose single coefficient at stored position k (4u + v)
// quantises to `level` under the macroblock's current QP state.
int amplitudeFor(MacroBlock& mb, int k, int level)
{
    for (int c = 1; c < 2000; ++c) {
        int16_t rows[4][16] = {};
        addBasis(rows, 0, 0, k >> 2, k & 3, c);
        int16_t blk[16];
        for (int y = 0; y < 4; ++y)
            std::memcpy(blk + 4 * y, rows[y], 8);
        mb.TQ_QT_4x4(blk, 0);
        if (mb.lumaCoeff[k >> 2][k & 3] == level)
            return c;
    }
    ADD_FAILURE() << "no amplitude for level " << level << " at " << k;
    return 0;
}

struct Coef {
    int bx, by, k, level;
};

} // namespace

TEST(QPConstEnc, RoundingTermsByQPPer)
{
    const int r4d3[9] = {0, 0, 1, 2, 5, 10, 21, 42, 85};
    const int r4d6[9] = {0, 0, 0, 1, 2, 5, 10, 21, 42};
    const int r8d3[9] = {0, 1, 2, 5, 10, 21, 42, 85, 170};
    const int r8d6[9] = {0, 0, 1, 2, 5, 10, 21, 42, 85};
    for (int per = 0; per <= 8; ++per)
        for (int rem : {0, 3}) {
            const int qp = 6 * per + rem;
            if (qp > 51)
                continue;
            QPConst i, p;
            i.calcQPConstEnc(qp, true);
            p.calcQPConstEnc(qp, false);
            for (int k = 0; k < 8; ++k) {
                EXPECT_EQ(i.nRound4[k], r4d3[per]) << qp;
                EXPECT_EQ(p.nRound4[k], r4d6[per]) << qp;
                EXPECT_EQ(i.nRound8[k], r8d3[per]) << qp;
                EXPECT_EQ(p.nRound8[k], r8d6[per]) << qp;
            }
        }
}

TEST(QPConstEnc, MultipliersOffsetsAndSkipThresholds)
{
    struct Case {
        int qp;
        bool intra;
        int luma;     // nSkipThresholdLuma
        int chroma;   // nSkipThresholdChroma
    };
    const Case cases[] = {{26, false, 134, 537}, {26, true, 107, 537}, {32, false, -1, 800}, {38, false, -1, 1191}};
    for (const Case& c : cases) {
        QPConst q;
        q.calcQPConstEnc(c.qp, c.intra);
        if (c.luma >= 0) {
            EXPECT_EQ(q.nSkipThresholdLuma, c.luma) << c.qp << ' ' << c.intra;
        }
        EXPECT_EQ(q.nSkipThresholdChroma, c.chroma) << c.qp;
    }
    QPConst q;
    q.calcQPConstEnc(0, true);
    EXPECT_EQ(q.nOffsetDC, 65536 / 3);
    EXPECT_EQ(q.nQuantDC, 13107);
    EXPECT_EQ(q.pQuant8, nQuant8_[0]);
    q.calcQPConstEnc(47, false);  // QP % 6 = 5
    EXPECT_EQ(q.nOffsetDC, (1 << 23) / 6);
    EXPECT_EQ(q.nQuantDC, 7282);
    EXPECT_EQ(q.pQuant8, nQuant8_[5]);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(q.nQuantRow[k], nQuant_[5][k]);
        EXPECT_EQ(q.nQuantEven[k], nQuant_[5][k % 4]);
        EXPECT_EQ(q.nQuantOdd[k], nQuant_[5][4 + k % 4]);
    }
    // The shared fields are those of calcQPConst.
    QPConst d;
    d.calcQPConst(47, false);
    EXPECT_EQ(q.nOffset, d.nOffset);
    EXPECT_EQ(q.nInvQuantDCShifted, d.nInvQuantDCShifted);
}

TEST_F(ForwardFixture, SetMBQPLoadsChromaFromTheChromaTable)
{
    prepare(40, false, 26);
    EXPECT_EQ(mb.qpConstY.qp(), 40);
    EXPECT_EQ(mb.qpConstCb.qp(), 36);  // Table 8-15 at qPI 40
    EXPECT_EQ(mb.qpConstCr.qp(), 36);
    EXPECT_EQ(mb.chromaDCQuant[0], nQuant_[0][0]);
    // The same QP again is not recomputed, even if the picture type changed ...
    mb.intraPic = 1;
    mb.setMBQP(40);
    EXPECT_EQ(mb.qpConstY.nRound4[0], (1 << 6) / 6);
    // ... until the cache is reset, as the slice thread does on a picture-type change.
    mb.mbQP = -1;
    mb.setMBQP(40);
    EXPECT_EQ(mb.qpConstY.nRound4[0], (1 << 6) / 3);
}

// Quadrant costs: runs counted in stored order, the Intra_16x16 DC position left out.
TEST_F(ForwardFixture, QuadrantCosts)
{
    struct Case {
        const char* name;
        bool intra16;
        std::vector<Coef> coefs;
        int cost;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"one level 1 at run 0", false, {{0, 0, 0, 1}}, 3, false},
        {"run 0 and run 1 in the upper pair", false, {{0, 0, 0, 1}, {1, 0, 1, 1}}, 5, true},
        {"two late isolated 1s", false, {{0, 0, 8, 1}, {0, 0, 15, -1}}, 0, false},
        {"a single 2", false, {{0, 1, 14, 2}}, 9, true},
        {"level 1 at position 1, inter", false, {{1, 1, 1, 1}}, 2, false},
        {"level 1 at position 1, Intra_16x16", true, {{1, 1, 1, 1}}, 3, false},
        {"pairs add up", false, {{0, 0, 0, 1}, {0, 1, 0, -1}}, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(28, c.intra16, c.intra16 ? 1 : 26);
        Residual r;
        for (const Coef& co : c.coefs)
            addBasis(r.luma, co.bx, co.by, co.k >> 2, co.k & 3, (co.level < 0 ? -1 : 1) * amplitudeFor(mb, co.k, std::abs(co.level)));
        load(r);
        EXPECT_EQ(mb.ResidualFour4x4_Luma(0, 0, c.intra16), c.cost);
        for (const Coef& co : c.coefs) {
            EXPECT_EQ(mb.lumaCoeff[4 * co.by + (co.k >> 2)][4 * co.bx + (co.k & 3)], c.kept ? co.level : 0);
            EXPECT_EQ(hist.totalCoeff[4 * co.by + co.bx] != 0, c.kept);
        }
        if (!c.kept) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(mb.lumaCoeff[y][x], 0);
        }
    }
}

// The macroblock rule over the four quadrants' costs.
TEST_F(ForwardFixture, MacroblockRule)
{
    struct Case {
        const char* name;
        std::vector<Coef> coefs;
        uint32_t lumaBits;
    };
    // Quadrant q's upper-left block is (2 (q & 1), 2 (q >> 1)).
    const std::vector<Case> cases = {
        {"5,0,0,0 zeroes the macroblock", {{0, 0, 0, 1}, {1, 0, 1, 1}}, 0},
        {"6,0,0,0 stays", {{0, 0, 0, 1}, {1, 0, 0, 1}}, 1},
        {"3,2,0,0 zeroed quadrant by quadrant", {{0, 0, 0, 1}, {2, 0, 1, 1}}, 0},
        {"5,0,0,1 sums to 6 and stays", {{0, 0, 0, 1}, {1, 0, 1, 1}, {2, 2, 4, 1}}, 1},
        {"5,0,0,5 stays", {{0, 0, 0, 1}, {1, 0, 1, 1}, {2, 2, 0, 1}, {3, 2, 1, 1}}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(28, false, 26);
        Residual r;
        for (const Coef& co : c.coefs)
            addBasis(r.luma, co.bx, co.by, co.k >> 2, co.k & 3, amplitudeFor(mb, co.k, co.level));
        load(r);
        mb.MBTQ();
        EXPECT_EQ(hist.codedBlockPattern & 15, c.lumaBits);
        int nonZero = 0;
        for (auto& row : mb.lumaCoeff)
            for (int16_t v : row)
                nonZero += v != 0;
        EXPECT_EQ(nonZero != 0, c.lumaBits != 0);
    }
}

TEST_F(ForwardFixture, Intra16x16KeepsItsDCWhenTheACIsDropped)
{
    prepare(28, true, 1 + 2);  // Intra_16x16, DC prediction
    Residual r;
    for (auto& row : r.luma)
        for (int16_t& v : row)
            v = 20;
    addBasis(r.luma, 1, 1, 1, 0, amplitudeFor(mb, 4, 1));  // one lone AC level 1
    load(r);
    mb.MBTQ();
    EXPECT_EQ(hist.codedBlockPattern & 15, 0u);
    EXPECT_NE(mb.lumaDCCount, 0);
    EXPECT_EQ(mb.lumaDC[0] != 0, true);
    for (int k = 1; k < 16; ++k)
        EXPECT_EQ(mb.lumaDC[k], 0) << k;  // a flat residual has only the DC of the DCs
    const Residual back = reconstruct();
    for (auto& row : back.luma)
        for (int16_t v : row)
            EXPECT_NEAR(v, 20, 2);
}

TEST_F(ForwardFixture, EightByEightWithoutSurvivorsFallsBackToFourByFour)
{
    prepare(30, false, 26, true);
    Residual r;
    r.luma[3][3] = 2;  // far too small to survive
    load(r);
    mb.MBTQ();
    EXPECT_EQ(hist.codedBlockPattern & 15, 0u);
    EXPECT_EQ(hist.transform8x8, 0);

    prepare(30, false, 26, true);
    Residual big;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            big.luma[y][x] = static_cast<int16_t>(y < 8 && x < 8 ? 60 - 10 * (x & 3) : 0);
    load(big);
    mb.MBTQ();
    EXPECT_EQ(hist.codedBlockPattern & 15, 1u);
    EXPECT_EQ(hist.transform8x8, 1);
    for (int k : {0, 1, 4, 5})
        EXPECT_EQ(hist.totalCoeff[k], 1) << k;
}

TEST_F(ForwardFixture, ChromaPattern)
{
    struct Case {
        const char* name;
        int ac;       // amplitude of an AC basis in every Cr block
        int dc;       // flat chroma residual
        uint32_t pattern;
    };
    const Case cases[] = {{"nothing", 0, 0, 0}, {"DC only", 0, 12, 1}, {"AC survives", 40, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(26, false, 26);
        Residual r;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                r.chroma[y][x] = static_cast<int16_t>(c.dc);
        for (int k = 0; k < 4; ++k)
            addBasis(r.chroma, 2 + (k & 1), k >> 1, 1, 1, c.ac);
        load(r);
        mb.MBTQ();
        EXPECT_EQ(hist.codedBlockPattern >> 4, c.pattern);
        EXPECT_EQ(mb.cbDCCount != 0, c.dc != 0);
    }
}

// The rounding divisor: 3 in I pictures, 6 in P pictures.
TEST_F(ForwardFixture, IntraPicturesRoundUpMore)
{
    int differing = 0;
    for (int c = 1; c < 120; ++c) {
        int level[2];
        for (int intra = 0; intra < 2; ++intra) {
            prepare(30, intra != 0, 26);
            int16_t rows[4][16] = {};
            addBasis(rows, 0, 0, 0, 0, c);
            int16_t blk[16];
            for (int y = 0; y < 4; ++y)
                std::memcpy(blk + 4 * y, rows[y], 8);
            mb.TQ_QT_4x4(blk, 0);
            level[intra] = mb.lumaCoeff[0][0];
        }
        EXPECT_LE(level[0], level[1]) << c;
        differing += level[0] != level[1];
    }
    EXPECT_GT(differing, 0);
}

TEST_F(ForwardFixture, AllZeroIntraBlockLeavesItsInputAlone)
{
    prepare(40, true, 0);
    mb.lumaCoeff[4][4] = 99;  // stale content of the block's tile
    int16_t blk[16] = {1, -1, 0, 2, 0, 0, 1, 0, -2, 0, 0, 0, 1, 0, 0, -1};
    int16_t copy[16];
    std::memcpy(copy, blk, sizeof blk);
    EXPECT_EQ(mb.TQ_QT_4x4(blk, 4 + 64), 0);
    EXPECT_EQ(std::memcmp(blk, copy, sizeof blk), 0);
    EXPECT_EQ(mb.lumaCoeff[4][4], 0);
}

// The skip test's transform-domain threshold: one residual sample of value t has
// every Hadamard magnitude equal to t.
TEST_F(ForwardFixture, LumaSkippableUpToTheThreshold)
{
    for (bool intra : {false, true}) {
        prepare(26, intra, 26);
        const int t = mb.qpConstY.nSkipThresholdLuma;
        EXPECT_EQ(t, intra ? 107 : 134);
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        EXPECT_TRUE(mb.MBTQCheckLumaForSkippable());
        for (int pos : {0, 255, 7 * 16 + 9}) {
            std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
            mb.lumaCoeff[pos / 16][pos % 16] = static_cast<int16_t>(-t);
            EXPECT_TRUE(mb.MBTQCheckLumaForSkippable()) << pos;
            mb.lumaCoeff[pos / 16][pos % 16] = static_cast<int16_t>(t + 1);
            EXPECT_FALSE(mb.MBTQCheckLumaForSkippable()) << pos;
        }
    }
}

// The inter transform size follows the Hadamard sums: the 8x8 sum against twice the
// 4x4 one, 8x8 only when strictly smaller. A flat offset concentrates in one 8x8
// coefficient (8 a x 64 / 8 against 2 x 4 a x 64 / 4); a lone sample spreads over
// all 64 (64 a against 2 x 16 a); four impulses a, a, a, -a at the same place of a
// quadrant's 4x4 blocks tie (16 x 8 a against 2 x 64 a), which a flat bottom-right
// quadrant of 1 tips to 8x8 (832 against 896) and a lone 1 to 4x4 (832 against 800).
TEST_F(ForwardFixture, TransformSizePreferenceFollowsTheHadamardSums)
{
    using Samples = std::vector<std::array<int, 3>>;  // row, column, value
    const Samples tie = {{1, 1, 6}, {1, 5, 6}, {5, 1, 6}, {5, 5, -6}};
    Samples tieAndLone = tie;
    tieAndLone.push_back({12, 12, 1});
    struct Case {
        const char* name;
        int flat;               // every sample
        int flatBottomRight;    // added over the bottom-right quadrant
        Samples samples;
        bool eightByEight;
    };
    const Case cases[] = {
        {"zero residual", 0, 0, {}, false},
        {"flat offset", 3, 0, {}, true},
        {"flat negative offset", -7, 0, {}, true},
        {"lone sample", 0, 0, {{5, 9, 40}}, false},
        {"one sample in each quadrant", 0, 0, {{0, 0, 9}, {3, 12, -9}, {10, 2, 9}, {15, 15, 9}}, false},
        {"tie", 0, 0, tie, false},
        {"tie and a flat quadrant", 0, 1, tie, true},
        {"tie and a lone sample", 0, 0, tieAndLone, false},
    };
    for (const Case& c : cases) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                mb.lumaCoeff[y][x] = static_cast<int16_t>(c.flat + (y >= 8 && x >= 8 ? c.flatBottomRight : 0));
        for (const auto& [y, x, v] : c.samples)
            mb.lumaCoeff[y][x] = static_cast<int16_t>(v);
        EXPECT_EQ(mb.prefersTransform8x8(), c.eightByEight) << c.name;
    }
}

namespace {

enum class Pattern { Random, Plus, Minus, Checker, Ramp };

void fill(int16_t* v, int rows, int cols, int stride, Pattern p, int amplitude, std::mt19937& rng)
{
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            int value = 0;
            switch (p) {
            case Pattern::Random: value = d(rng); break;
            case Pattern::Plus: value = amplitude; break;
            case Pattern::Minus: value = -amplitude; break;
            case Pattern::Checker: value = ((x + y) & 1) ? amplitude : -amplitude; break;
            case Pattern::Ramp: value = (x * 2 * amplitude) / (cols - 1) - amplitude; break;
            }
            v[y * stride + x] = static_cast<int16_t>(value);
        }
}

const int kQPs[] = {0, 5, 12, 23, 24, 29, 30, 36, 44, 51};
const Pattern kPatterns[] = {Pattern::Random, Pattern::Plus, Pattern::Minus, Pattern::Checker, Pattern::Ramp};

} // namespace

// A quantiser error below one step per orthonormal coefficient bounds the sample
// error of an n x n block by n steps; the integer transforms' roundings add a little.
TEST_F(ForwardFixture, IntraBlocksRoundTripWithinTheQuantiserBound)
{
    std::mt19937 rng(36);
    for (int qp : kQPs)
        for (bool intra : {false, true})
            for (Pattern p : kPatterns)
                for (int amplitude : {9, 255}) {
                    SCOPED_TRACE(::testing::Message() << "qp " << qp << " intra " << intra << " pattern "
                                                      << int(p) << " amplitude " << amplitude);
                    prepare(qp, intra, 0);
                    int16_t blk[16];
                    fill(blk, 4, 4, 4, p, amplitude, rng);
                    int16_t orig[16];
                    std::memcpy(orig, blk, sizeof blk);
                    const int count = mb.TQ_QT_4x4(blk, 64 * 2 + 4 * 3);
                    if (count == 0)
                        std::memset(blk, 0, sizeof blk);
                    for (int k = 0; k < 16; ++k)
                        ASSERT_LE(std::abs(blk[k] - orig[k]), 4 * qstep(qp) + 2) << k;
                    int nonZero = 0;
                    for (int u = 0; u < 4; ++u)
                        for (int v = 0; v < 4; ++v)
                            nonZero += mb.lumaCoeff[8 + u][12 + v] != 0;
                    EXPECT_EQ(nonZero, count);

                    fill(&mb.lumaCoeff[8][0], 8, 8, 16, p, amplitude, rng);
                    int16_t orig8[8][8];
                    for (int y = 0; y < 8; ++y)
                        std::memcpy(orig8[y], &mb.lumaCoeff[8 + y][0], 16);
                    int16_t out[8][16] = {};
                    const bool survived = mb.TQ_QT_8x8(&out[0][0], 0, 2);
                    for (int k = 0; k < 4; ++k)
                        EXPECT_EQ(hist.totalCoeff[8 + (k >> 1) * 4 + (k & 1)], survived ? 1 : 0);
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x)
                            ASSERT_LE(std::abs(out[y][x] - orig8[y][x]), 8 * qstep(qp) + 2) << y << ' ' << x;
                }
}

// The whole forward path followed by the decoder's inverse, for every macroblock
// kind: dropped cheap levels cost at most a few steps more.
TEST_F(ForwardFixture, MacroblocksRoundTripWithinTheQuantiserBound)
{
    struct Kind {
        const char* name;
        int mbType;
        bool transform8x8;
    };
    const Kind kinds[] = {{"P 4x4", 26, false}, {"P 8x8", 26, true}, {"Intra_16x16", 3, false}};
    std::mt19937 rng(33);
    for (const Kind& kind : kinds)
        for (int qp : kQPs)
            for (Pattern p : kPatterns)
                for (int amplitude : {30, 255}) {
                    SCOPED_TRACE(::testing::Message() << kind.name << " qp " << qp << " pattern " << int(p)
                                                      << " amplitude " << amplitude);
                    prepare(qp, kind.mbType < 26, kind.mbType, kind.transform8x8);
                    Residual r;
                    fill(&r.luma[0][0], 16, 16, 16, p, amplitude, rng);
                    fill(&r.chroma[0][0], 8, 16, 16, p, amplitude, rng);
                    load(r);
                    mb.MBTQ();
                    const Residual back = reconstruct();
                    const double stepY = qstep(qp);
                    const double stepC = qstep(gcTable_QPScaleChroma[qp]);
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            ASSERT_LE(std::abs(back.luma[y][x] - r.luma[y][x]), 10 * stepY + 3) << y << ' ' << x;
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 16; ++x)
                            ASSERT_LE(std::abs(back.chroma[y][x] - r.chroma[y][x]), 6 * stepC + 3) << y << ' ' << x;
                }
}

// Baseline streams cap |level| at 2063 and reconstruct from the capped level; other
// profiles keep the full 16-bit level.
TEST_F(ForwardFixture, BaselineLevelLimit)
{
    for (uint16_t limit : {uint16_t{2063}, uint16_t{32767}}) {
        prepare(0, true, 3, false, limit);
        Residual r;
        std::mt19937 rng(1);
        fill(&r.luma[0][0], 16, 16, 16, Pattern::Plus, 255, rng);
        fill(&r.chroma[0][0], 8, 16, 16, Pattern::Minus, 255, rng);
        load(r);
        mb.MBTQ();
        if (limit == 2063) {
            EXPECT_EQ(mb.lumaDC[0], 2063);
            EXPECT_EQ(mb.chromaDC[1][0], -2063);
        } else {
            EXPECT_GT(mb.lumaDC[0], 2063);
            EXPECT_LT(mb.chromaDC[1][0], -2063);
            const Residual back = reconstruct();
            EXPECT_NEAR(back.luma[5][5], 255, 2);
            EXPECT_NEAR(back.chroma[5][9], -255, 2);
        }
    }
}
