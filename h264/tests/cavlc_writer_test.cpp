// The CAVLC writer's residual lists and elements against bit strings worked out by
// hand from the standard's tables, and random lists read back by the decoder's
// CAVLC list reader.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CSyntaxGenCAVLC.h"
#include "MacroBlock.h"
#include "ScanTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

using Sink = UnitSink;

// A one-macroblock picture: the writer on the corner macroblock, and a decoder-side
// parser over what it wrote.
class CavlcWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        center.PicWidthInMbs = 1;
        center.slice_type = 2;
        center.num_ref_idx_l0_active = 1;
        placeAtCorner(center, map, mb);
        std::memset(mb.histCur->totalCoeff, 0, 16);
        writer.init(0, 1250, &Sink::receive, &sink);
        gen.init(&center, &map, &mb, &writer);
        writer.startNALU(0x01);
    }
    // The bits written since the header byte, as '0'/'1'.
    std::string written()
    {
        writer.finishNALU(false, false, 0);
        std::string bits;
        for (unsigned char b : sink.units.back())
            for (int i = 7; i >= 0; --i)
                bits += ((b >> i) & 1) ? '1' : '0';
        bits.erase(bits.find_last_of('1'));  // the stop bit and the alignment
        return bits.substr(8);
    }
    // Starts the decoder's reader on the finished unit.
    void readBack()
    {
        writer.finishNALU(false, false, 0);
        unit = sink.units.back();
        reader.startNALU(unit.data(), unit.size());
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    Sink sink;
    CNALWriter writer;
    CSyntaxGenCAVLC gen;
    Bytes unit;
    CNALReader reader;
    CAnalyzerCAVLC cavlc{&center, &reader, &map, &mb};
};

// A 4x4 block with the given levels in zig-zag order.
void placeInScan(int16_t* origin, const std::vector<int>& levels)
{
    for (std::size_t i = 0; i < levels.size(); ++i)
        origin[scantable_4x4_Luma_Residual[i]] = static_cast<int16_t>(levels[i]);
}

unsigned nonZero(const std::vector<int>& levels)
{
    unsigned n = 0;
    for (int v : levels)
        n += v != 0;
    return n;
}

} // namespace

TEST_F(CavlcWriter, ResidualListsWorkedOutFromTheTables)
{
    struct Case {
        const char* name;
        std::vector<int> levels;  // zig-zag order
        unsigned nC;
        std::string bits;
    };
    const std::string sixteenTwos = [] {
        std::string s = "0000000000000100" "10";  // TotalCoeff 16, no trailing ones; first level code 0 at suffixLength 1
        for (int i = 0; i < 15; ++i)
            s += "010";                            // level code 2 at suffixLength 1
        return s;
    }();
    const Case cases[] = {
        // TotalCoeff 4, TrailingOnes 3 (000011), signs 011, level 3 (code 4, prefix 4),
        // total_zeros 3 (0100), runs 0 (11, zerosLeft 3), 2 (01), 0 (1, zerosLeft 1).
        {"0 3 -1 0 0 -1 1", {0, 3, -1, 0, 0, -1, 1}, 0, "000011" "011" "00001" "0100" "11" "01" "1"},
        // A fourth +-1 is a level: code 0 (+1) or 1 (-1), not reduced by 2.
        {"four +-1, the fourth +1", {1, -1, 1, -1}, 0, "000011" "101" "1" "00011"},
        {"four +-1, the fourth -1", {-1, -1, 1, -1}, 0, "000011" "101" "01" "00011"},
        // All 16 non-zero: no total_zeros and no run_before.
        {"16 coefficients", std::vector<int>(16, 2), 0, sixteenTwos},
        // zerosLeft 8 and a run of 7: 0001.
        {"run 7", {0, 2, 0, 0, 0, 0, 0, 0, 0, 2}, 0, "00000111" "1" "010" "0010" "0001"},
        // zerosLeft 14 and a run of 14: ten zeros and a one.
        {"run 14", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0,
         "00000111" "1" "010" "000000" "00000000001"},
        {"empty, nC 0", {}, 0, "1"},
        {"empty, nC 3", {}, 3, "11"},
        {"empty, nC 9", {}, 9, "000011"},
        {"one -1, nC 8", {-1}, 8, "000001" "1" "1"},
    };
    for (const Case& c : cases) {
        SetUp();
        int16_t block[64] = {};
        placeInScan(block, c.levels);
        gen.writeResidualBlock(block, c.nC, nonZero(c.levels), scantable_4x4_Luma_Residual, 16);
        EXPECT_EQ(written(), c.bits) << c.name;
    }
}

TEST_F(CavlcWriter, LevelCodesAtSuffixLengthZeroAndTheEscapes)
{
    struct Case {
        unsigned levelCode;
        unsigned suffixLength;
        std::string bits;
    };
    const Case cases[] = {
        {13, 0, std::string(13, '0') + "1"},
        {14, 0, std::string(14, '0') + "1" "0000"},
        {29, 0, std::string(14, '0') + "1" "1111"},
        {30, 0, std::string(15, '0') + "1" "000000000000"},
        {30 + 4095, 0, std::string(15, '0') + "1" "111111111111"},
        {30 + 4096, 0, std::string(16, '0') + "1" "0000000000000"},
        {29, 1, std::string(14, '0') + "1" "1"},
        {30, 1, std::string(15, '0') + "1" "000000000000"},
        {5, 2, "01" "01"},
    };
    for (const Case& c : cases) {
        SetUp();
        gen.encodeLevel(c.levelCode, c.suffixLength);
        EXPECT_EQ(written(), c.bits) << c.levelCode << " at suffixLength " << c.suffixLength;
    }
}

// Random lists of every kind, from sparse +-1 runs to 16-bit levels, read back by
// the decoder's list reader exactly.
TEST_F(CavlcWriter, RandomListsReadBackByTheDecoder)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        SetUp();
        const int kind = round % 4;  // 0 luma 4x4, 1 Intra_16x16 AC, 2 chroma AC, 3 chroma DC
        const unsigned maxNumCoeff = kind == 3 ? 4 : (kind == 0 ? 16 : 15);
        const int density = static_cast<int>(rng() % 5);
        std::vector<int> levels(maxNumCoeff, 0);
        for (int& v : levels) {
            if (static_cast<int>(rng() % 4) >= density)
                continue;
            switch (rng() % 4) {
            case 0: v = 1; break;
            case 1: v = -1; break;
            case 2: v = static_cast<int>(rng() % 40) - 20; break;
            default: v = static_cast<int>(rng() % 65536) - 32768; break;
            }
        }
        int16_t block[64] = {};
        const uint8_t* scan = kind == 0 ? scantable_4x4_Luma_Residual : scantable_4x4_Luma_ACResidual;
        const unsigned nC = rng() % 17;
        // nC reaches the reader through the neighbours' counts of block (1, 1).
        if (kind == 3) {
            for (int i = 0; i < 4; ++i)
                mb.chromaDC[0][i] = static_cast<int16_t>(levels[static_cast<std::size_t>(i)]);
            gen.writeResidualBlock_ChromaDC(0);
        } else {
            for (unsigned i = 0; i < maxNumCoeff; ++i)
                block[scan[i]] = static_cast<int16_t>(levels[i]);
            if (kind == 2)
                gen.writeResidualBlock_Chroma(block, nC, nonZero(levels));
            else
                gen.writeResidualBlock(block, nC, nonZero(levels), scan, maxNumCoeff);
        }
        readBack();
        int16_t area[256] = {};
        int16_t* back = area + 68;  // block (1, 1) of a 16-wide array
        int total = 0;
        if (kind == 3) {
            std::memset(mb.chromaDC, 0, sizeof mb.chromaDC);
            total = cavlc.readResidualBlock_ChromaDC(0);
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(mb.chromaDC[0][i], levels[static_cast<std::size_t>(i)]) << round;
        } else if (kind == 2) {
            total = cavlc.readResidualBlock_Chroma(back, nC);
        } else {
            mb.histCur->totalCoeff[4] = static_cast<uint8_t>(nC);
            mb.histCur->totalCoeff[1] = static_cast<uint8_t>(nC);
            total = cavlc.readResidualBlock(area, 1, 1, maxNumCoeff, scan);
        }
        ASSERT_EQ(total, static_cast<int>(nonZero(levels))) << round;
        if (kind != 3) {
            for (unsigned i = 0; i < maxNumCoeff; ++i)
                ASSERT_EQ(back[scan[i]], levels[i]) << round << " at " << i;
        }
        EXPECT_FALSE(reader.moreData()) << "the reader stops where the writer stopped, round " << round;
    }
}

TEST_F(CavlcWriter, ElementCodes)
{
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string bits;
    };
    const Case cases[] = {
        {"mvd (0, -1) (3, 0)",
         [&] {
             gen.encodeMVd(pair16_t{0, -1}, 0, 0);
             gen.encodeMVd(pair16_t{3, 0}, 0, 0);
         },
         "1" "011" "00110" "1"},
        {"ref_idx with two references: one inverted bit", [&] {
             center.num_ref_idx_l0_active = 2;
             gen.encodeRefIdxLx(0, 0, 0);
             gen.encodeRefIdxLx(1, 0, 0);
         }, "1" "0"},
        {"ref_idx with three references: ue", [&] {
             center.num_ref_idx_l0_active = 3;
             gen.encodeRefIdxLx(2, 0, 0);
         }, "011"},
        {"intra 4x4 modes: predicted, then remaining 5", [&] {
             gen.encodeIntra4x4Mode(true, 0);
             gen.encodeIntra4x4Mode(false, 5);
         }, "1" "0101"},
        {"sub_mb_type P_L0_4x8", [&] { gen.encodeSubMBType(58); }, "011"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.write();
        EXPECT_EQ(written(), c.bits) << c.name;
    }
}

// P macroblocks skip, skip, coded, skip, skip: mb_skip_run 2 before the coded one,
// and 2 at the end of the picture.
TEST_F(CavlcWriter, SkipRunsBeforeACodedMacroblockAndAtTheEnd)
{
    center.slice_type = 0;
    SMBHistory* h = mb.histCur;
    h->mbType = mbtype::P_First;  // P_L0_16x16
    h->codedBlockPattern = 0;
    for (pair16_t& d : h->mvdL0)
        d = pair16_t{};
    gen.encodeMBType_Skip();
    gen.encodeMBType_Skip();
    gen.writeMB();
    gen.encodeMBType_Skip();
    gen.encodeMBType_Skip();
    gen.doEndOfFrame();
    // ue(2), mb_type ue(0), mvd se(0) se(0), coded_block_pattern ue(0), ue(2)
    EXPECT_EQ(written(), "011" "1" "1" "1" "1" "011");
    EXPECT_EQ(gen.pendingSkipRun, 0u);
}

// An I_16x16 macroblock sends mb_qp_delta and its DC list even with nothing coded;
// the delta wraps into -26..25.
TEST_F(CavlcWriter, Intra16x16AlwaysSendsQpDeltaAndDc)
{
    struct Case {
        int sliceQP;
        int mbQP;
        int delta;
        std::string deltaBits;
    };
    const Case cases[] = {
        {26, 26, 0, "1"},
        {0, 51, -1, "011"},  // 51 is 0 - 1 modulo 52
        {51, 0, 1, "010"},
        {10, 36, -26, "00000110101"},
        {36, 11, -25, "00000110011"},
        {40, 2, 14, "000011100"},   // -38 wraps to 14
        {2, 40, -14, "000011101"},  // 38 wraps to -14
    };
    for (const Case& c : cases) {
        SetUp();
        center.slice_type = 2;
        center.pic_init_qp = c.sliceQP;
        gen.writeSliceHeader(0, c.sliceQP);
        sink.units.clear();
        writer.startNALU(0x01);
        SMBHistory* h = mb.histCur;
        h->mbType = 1;  // I_16x16_0_0_0: no AC, no chroma
        h->intraChromaPredMode = 0;
        mb.mbQP = c.mbQP;
        std::memset(mb.lumaDC, 0, sizeof mb.lumaDC);
        gen.writeMB();
        // mb_type ue(1), intra_chroma_pred_mode ue(0), mb_qp_delta, the DC coeff_token 1 (nC 0)
        EXPECT_EQ(written(), "010" "1" + c.deltaBits + "1") << c.mbQP;
        EXPECT_EQ(h->mbQpDelta, c.delta);
        EXPECT_EQ(gen.previousQP(), c.mbQP);
    }
}

// Exp-Golomb codes of every length the writer can meet, read back by the decoder's
// reader: ue through a reference index (with three references), se through vector
// differences.
TEST_F(CavlcWriter, ExpGolombCodesOfEveryLength)
{
    const uint32_t unsignedValues[] = {0, 1, 2, 6, 7, 65534, 65535, 65536, 1u << 20, 0x7FFFFFFFu, 0xFFFFFFFEu};
    const int16_t signedValues[] = {0, 1, -1, 2, -2, 255, -256, 32767, -32768};
    center.num_ref_idx_l0_active = 3;
    for (uint32_t v : unsignedValues)
        gen.encodeRefIdxLx(static_cast<int>(v), 0, 0);
    for (int16_t v : signedValues)
        gen.encodeMVd(pair16_t{v, static_cast<int16_t>(-v - 1)}, 0, 0);
    readBack();
    for (uint32_t v : unsignedValues)
        EXPECT_EQ(reader.ue(), v);
    for (int16_t v : signedValues) {
        EXPECT_EQ(reader.se(), v);
        EXPECT_EQ(reader.se(), -v - 1);
    }
    EXPECT_FALSE(reader.moreData());
}

// A macroblock without residual sends no mb_qp_delta; the next one with residual
// codes its delta against the last one that had residual.
TEST_F(CavlcWriter, QpDeltaSkipsMacroblocksWithoutResidual)
{
    center.slice_type = 0;
    center.pic_init_qp = 26;
    gen.writeSliceHeader(0, 26);
    struct Step {
        uint32_t cbp;
        int qp;
        int delta;
        int previous;
    };
    const Step steps[] = {{1, 30, 4, 30}, {0, 40, 0, 30}, {16, 28, -2, 28}, {0, 10, 0, 28}, {2, 28, 0, 28}};
    SMBHistory* h = mb.histCur;
    for (const Step& s : steps) {
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        std::memset(mb.chromaDC, 0, sizeof mb.chromaDC);
        h->mbType = mbtype::P_First;
        h->transform8x8 = 0;
        h->codedBlockPattern = s.cbp;
        for (pair16_t& d : h->mvdL0)
            d = pair16_t{};
        mb.mbQP = s.qp;
        gen.writeMB();
        EXPECT_EQ(h->mbQpDelta, s.delta) << s.qp;
        EXPECT_EQ(gen.previousQP(), s.previous) << s.qp;
    }
}
