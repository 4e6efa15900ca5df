// The CABAC syntax writer: its bin-string tables (checksums, prefix-free codes, rows
// read from the standard), element bins against an engine written independently after
// clause 9.3.4 (the test kit's CabacTestEncoder) fed with the bins the standard
// prescribes, and round trips through the parser's engine and binarisation.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CAnalyzerCABAC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CSyntaxGenCABAC.h"
#include "CabacBinTables.h"
#include "CabacTestEncoder.h"
#include "H264BitWriter.h"
#include "MacroBlock.h"
#include "ScanTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// ---- tables ----

std::string bitsOf(uint16_t entry)
{
    // An entry holds the bin count in its high byte and the bins, right-aligned, in its low byte.
    // 0x0620 has length 6 and bins 0x20, which prints as "100000". Positions from 8 upwards print
    // as 0, since shifting that far would read the length byte as bins.
    const int n = entry >> 8;
    std::string s;
    for (int i = n - 1; i >= 0; --i)
        s += (i < 8 && ((entry >> i) & 1)) ? '1' : '0';
    return s;
}

// Compares the start of each code with each other code, in both directions. Two equal codes at
// different indices fail too, so duplicates are caught. A code longer than the one it is compared
// with cannot match.
void expectPrefixFree(const std::vector<std::string>& codes, const std::string& name)
{
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = 0; j < codes.size(); ++j)
            if (i != j) {
                EXPECT_NE(codes[j].compare(0, codes[i].size(), codes[i]), 0)
                    << name << ": " << codes[i] << " begins " << codes[j];
            }
}

// FNV-1a over the characters of all strings in order. The '|' after each string makes the
// boundaries count, so {"0", "11"} and {"01", "1"} differ, and a null entry is hashed as "-"
// instead of being dereferenced.
uint32_t checksumStrings(const char* const* strings, std::size_t n)
{
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        const char* s = strings[i] == nullptr ? "-" : strings[i];
        for (; *s != '\0'; ++s)
            h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
        h = (h ^ '|') * 16777619u;
    }
    return h;
}

} // namespace

TEST(CabacBinTables, EachSliceTypesTypesFormAPrefixFreeCode)
{
    std::vector<std::string> i(std::begin(gcBinStrMbTypeI), std::end(gcBinStrMbTypeI));
    expectPrefixFree(i, "I mb_type");
    std::vector<std::string> p;
    // The P table has a null entry at index 4, which has no bin string and must not reach the
    // std::string constructor.
    for (const char* s : gcBinStrMbTypeP)
        if (s != nullptr)
            p.push_back(s);
    for (const char* s : gcBinStrMbTypeI)
        p.push_back(std::string(gcBinStrMbTypePrefixIntraP) + s);
    expectPrefixFree(p, "P mb_type");
    std::vector<std::string> b(std::begin(gcBinStrMbTypeB), std::end(gcBinStrMbTypeB));
    for (const char* s : gcBinStrMbTypeI)
        b.push_back(std::string(gcBinStrMbTypePrefixIntraB) + s);
    expectPrefixFree(b, "B mb_type");
    expectPrefixFree({std::begin(gcBinStrSubMbTypeP), std::end(gcBinStrSubMbTypeP)}, "P sub_mb_type");
    expectPrefixFree({std::begin(gcBinStrSubMbTypeB), std::end(gcBinStrSubMbTypeB)}, "B sub_mb_type");
}

TEST(CabacBinTables, RowsReadFromTheStandard)
{
    const struct {
        const char* got;
        const char* want;
    } rows[] = {
        {gcBinStrMbTypeI[0], "0"},           {gcBinStrMbTypeI[1], "100000"},    {gcBinStrMbTypeI[12], "1001111"},
        {gcBinStrMbTypeI[13], "101000"},     {gcBinStrMbTypeI[24], "1011111"},  {gcBinStrMbTypeI[25], "11"},
        {gcBinStrMbTypeP[1], "011"},         {gcBinStrMbTypeP[3], "001"},       {gcBinStrMbTypeB[11], "111110"},
        {gcBinStrMbTypeB[22], "111111"},     {gcBinStrSubMbTypeP[3], "010"},    {gcBinStrSubMbTypeB[7], "111000"},
        {gcBinStrMbTypePrefixIntraB, "111101"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(r.got, r.want);
    EXPECT_EQ(gcBinStrMbTypeP[4], nullptr);
}

TEST(CabacBinTables, WriterTablesAreGeneratedFromTheBinStrings)
{
    for (int t = 0; t < 26; ++t)
        EXPECT_EQ(bitsOf(CSyntaxGenCABAC::m_nBinTableMBType[t]), gcBinStrMbTypeI[t]) << t;
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bitsOf(CSyntaxGenCABAC::m_nBinTableMBType[26 + t]), gcBinStrMbTypeP[t]) << t;
    EXPECT_EQ(CSyntaxGenCABAC::m_nBinTableMBType[30], 14 << 8);
    EXPECT_EQ(CSyntaxGenCABAC::m_nBinTableMBType[31], 14 << 8);
    for (int t = 32; t < 56; ++t)
        EXPECT_EQ(CSyntaxGenCABAC::m_nBinTableMBType[t], 0) << t;
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bitsOf(CSyntaxGenCABAC::m_nBinTableSubMBType[t]), gcBinStrSubMbTypeP[t]) << t;
    for (int t = 0; t < 13; ++t)
        EXPECT_EQ(bitsOf(CSyntaxGenCABAC::m_nBinTableSubMBType[4 + t]), gcBinStrSubMbTypeB[t]) << t;
}

TEST(CabacBinTables, Checksums)
{
    const uint32_t sums[] = {
        checksumStrings(gcBinStrMbTypeI, std::size(gcBinStrMbTypeI)),
        checksumStrings(gcBinStrMbTypeP, std::size(gcBinStrMbTypeP)),
        checksumStrings(gcBinStrMbTypeB, std::size(gcBinStrMbTypeB)),
        checksumStrings(gcBinStrSubMbTypeP, std::size(gcBinStrSubMbTypeP)),
        checksumStrings(gcBinStrSubMbTypeB, std::size(gcBinStrSubMbTypeB)),
        checksum(CSyntaxGenCABAC::m_nBinTableMBType),
        checksum(CSyntaxGenCABAC::m_nBinTableSubMBType),
    };
    // The order must match sums above. A failure prints the computed value in hexadecimal, ready
    // to be compared with this list.
    const uint32_t want[] = {0x81a22edd, 0x9f8a4230, 0xc95e8360, 0x21c00d11, 0xc39923a7, 0xa8a84c6f, 0x1609e7e7};
    for (std::size_t i = 0; i < std::size(sums); ++i)
        EXPECT_EQ(sums[i], want[i]) << "table " << i << ": 0x" << std::hex << sums[i];
}

namespace {

// The writer with the slice QP settable without a slice header.
class TestWriter : public CSyntaxGenCABAC {
public:
    void setSliceQP(int qp) { m_sliceQP = m_prevQP = qp; }
    // The element writers take their input from this history entry, so a test sets mbType or
    // mbQpDelta here before it calls encodeMBType or encodeMBQPDelta.
    SMBHistory* mbHist() { return m_mb->histCur; }
};

// A bin the standard prescribes: a decision over a context slot, a bypass bin or a
// terminate bin of value 0.
struct Bin {
    // For a bypass or terminate bin the slot is ignored, and for TerminateZero the value as well.
    // The closing terminate bin of value 1 is not listed in the cases, because reference() appends
    // it.
    enum Kind { Decision, Bypass, TerminateZero } kind;
    int slot;
    int value;
};

// Puts the whole string on one context slot. An element whose context changes from bin to bin is
// built by joining several calls with operator+, in coding order.
std::vector<Bin> decisions(int slot, const std::string& bins)
{
    std::vector<Bin> out;
    for (char c : bins)
        out.push_back({Bin::Decision, slot, c == '1' ? 1 : 0});
    return out;
}

std::vector<Bin> bypass(const std::string& bins)
{
    std::vector<Bin> out;
    for (char c : bins)
        out.push_back({Bin::Bypass, 0, c == '1' ? 1 : 0});
    return out;
}

std::vector<Bin> operator+(std::vector<Bin> a, const std::vector<Bin>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One macroblock at the corner of a one-macroblock P slice at QP 28.
class CabacWriter : public ::testing::Test {
protected:
    // Tests also call this again in mid-test to place the macroblock afresh, and then change
    // single fields such as slice_type. Such changes have to come after the call, which sets those
    // fields back.
    void SetUp() override
    {
        center.PicWidthInMbs = 1;
        center.FrameHeightInMbs = 1;
        center.slice_type = 0;
        center.cabac_init_idc = 1;
        center.SliceQPY = 28;
        center.num_ref_idx_l0_active = 4;
        placeAtCorner(center, map, mb);
        nal.init(0, 1 << 16, &UnitSink::receive, &sink);
        gen.init(&center, &map, &mb, &nal);
    }
    // The slice data body writes, ended by end_of_slice_flag 1 and the stop bit.
    Bytes write(const std::function<void(TestWriter&)>& body)
    {
        // Header byte 0x01 is nal_ref_idc 0 with nal_unit_type 1, a non-IDR slice. The contexts
        // and the engine are set up by initNewSlice before body may write bins.
        nal.startNALU(0x01);
        gen.setSliceQP(center.SliceQPY);
        gen.initNewSlice();
        body(gen);
        gen.writeSliceEndInfo(true);
        nal.finishNALU(true, false, 0);
        const Bytes& unit = sink.units.back();
        // Drops the NAL header byte, so that the result can be compared directly with reference(),
        // which produces slice data only.
        return Bytes(unit.begin() + 1, unit.end());
    }
    // The same slice data from the independent engine fed with bins.
    Bytes reference(const std::vector<Bin>& bins) const
    {
        // Fresh contexts from the same center as the writer's, so both sides start from the same
        // states and one call cannot influence the next.
        CabacBase contexts;
        contexts.initCabacVariables(center);
        H264BitWriter w;
        CabacTestEncoder e(w);
        for (const Bin& b : bins) {
            if (b.kind == Bin::Decision)
                e.encodeDecision(contexts.ctx[b.slot], b.value);
            else if (b.kind == Bin::Bypass)
                e.encodeBypass(b.value);
            else
                e.encodeTerminate(0);
        }
        // Matches writeSliceEndInfo(true) in write(). The flush after a terminate bin of 1 ends
        // with a 1 bit that serves as the stop bit, so only zero fill is left to add.
        e.encodeTerminate(1);
        w.alignZero();
        return w.bytes();
    }
    // Starts the parser on slice data.
    void startParser(const Bytes& rbsp)
    {
        // The reader has to stand on the slice data before initNewSlice, because the arithmetic
        // decoder loads its first bits there. The bytes are kept in the member data so that they
        // outlive this call.
        startOnSlice(reader, data, rbsp);
        cabac.initNewSlice();
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    CNALWriter nal;
    UnitSink sink;
    TestWriter gen;
    CNALReader reader;
    // The parser shares center, map and mb with the writer. A decoded mbType therefore lands in
    // the same history entry from which the writer took its input.
    CAnalyzerCABAC cabac{&center, &reader, &map, &mb};
    Bytes data;
};

} // namespace

TEST_F(CabacWriter, OneSkippedMacroblockSlice)
{
    const Bytes got = write([](TestWriter& w) { w.encodeMBType_Skip(); });
    // mb_skip_flag 1 at ctxIdx 11 (no neighbours), then the terminate bin 1.
    EXPECT_EQ(got, reference(decisions(CabacBase::kSlotMbSkip, "1")));
    ASSERT_FALSE(got.empty());
    // The last byte holds the stop bit followed by zero fill.
    EXPECT_NE(got.back(), 0);
    startParser(got);
    EXPECT_EQ(cabac.readMBSkipInfo(), 1);
    EXPECT_EQ(cabac.decodeBin_276(), 1);
}

TEST_F(CabacWriter, ElementBinsAreTheStandards)
{
    // The second argument of encMVd is the neighbours' sum, which picks the first context: 0 below
    // 3, 1 from 3 to 32, 2 above. Later bins use increments 3, 4, 5 and then 6. From magnitude 9
    // on, nine ones are followed by an Exp-Golomb suffix of order 3 in bypass bins. For 26 the
    // suffix codes 17: a 1 takes off 8, a 0 ends the run, and the remaining 9 is 1001 in four
    // bits. The sign comes last.
    const int mvdX = CabacBase::kSlotMvdX;
    // The delta is mapped to an unsigned number and coded in unary: +1 becomes 1, -1 becomes 2 and
    // -26 becomes 52. So -26 is 52 ones and a zero: one at increment 0, one at 2, and fifty plus
    // the zero at 3.
    const int qpd = CabacBase::kSlotMbQpDelta;
    // The calls pass the absolute level itself, while the bins code it minus 1. Level 15 is 14
    // ones, which fills the prefix, plus an Exp-Golomb suffix for 0; level 17 has a suffix for 2,
    // "101". The last two arguments count the levels already coded equal to 1 and above 1. The
    // first bin uses increment 0 once a level above 1 was seen, otherwise 1 plus the ones, at most
    // 4. Later bins use 5 plus the count above 1, capped at 4, or at 3 for chroma DC.
    const int abs4x4 = CabacBase::kSlotAbsLevel + 20;  // ctxBlockCat 2 (LumaLevel4x4)
    // Each case pairs writer calls with the bins expected from them. Both become complete slices
    // and are compared byte by byte, so a wrong context slot can show up as well as a wrong bin
    // value.
    const struct {
        const char* name;
        std::function<void(TestWriter&)> body;
        std::vector<Bin> bins;
    } cases[] = {
        {"mvd 0", [](TestWriter& w) { w.encMVd(0, 0, &w.ctx[CabacBase::kSlotMvdX]); }, decisions(mvdX, "0")},
        {"mvd +8", [](TestWriter& w) { w.encMVd(8, 0, &w.ctx[CabacBase::kSlotMvdX]); },
         decisions(mvdX, "1") + decisions(mvdX + 3, "1") + decisions(mvdX + 4, "1") + decisions(mvdX + 5, "1") +
             decisions(mvdX + 6, "11110") + bypass("0")},
        {"mvd -8, sum 3 to 32", [](TestWriter& w) { w.encMVd(-8, 3, &w.ctx[CabacBase::kSlotMvdX]); },
         decisions(mvdX + 1, "1") + decisions(mvdX + 3, "1") + decisions(mvdX + 4, "1") + decisions(mvdX + 5, "1") +
             decisions(mvdX + 6, "11110") + bypass("1")},
        {"mvd +9, sum over 32", [](TestWriter& w) { w.encMVd(9, 33, &w.ctx[CabacBase::kSlotMvdX]); },
         decisions(mvdX + 2, "1") + decisions(mvdX + 3, "1") + decisions(mvdX + 4, "1") + decisions(mvdX + 5, "1") +
             decisions(mvdX + 6, "11111") + bypass("0000") + bypass("0")},
        {"mvd -9", [](TestWriter& w) { w.encMVd(-9, 0, &w.ctx[CabacBase::kSlotMvdX]); },
         decisions(mvdX, "1") + decisions(mvdX + 3, "1") + decisions(mvdX + 4, "1") + decisions(mvdX + 5, "1") +
             decisions(mvdX + 6, "11111") + bypass("0000") + bypass("1")},
        {"mvd +26 (suffix 10001)", [](TestWriter& w) { w.encMVd(26, 0, &w.ctx[CabacBase::kSlotMvdX]); },
         decisions(mvdX, "1") + decisions(mvdX + 3, "1") + decisions(mvdX + 4, "1") + decisions(mvdX + 5, "1") +
             decisions(mvdX + 6, "11111") + bypass("1" "0" "1001") + bypass("0")},
        {"level 14", [](TestWriter& w) { w.encodeCoeffAbsLevelMinus1(14, 2, 0, 0); },
         decisions(abs4x4 + 1, "1") + decisions(abs4x4 + 5, "111111111111" "0")},
        {"level 15", [](TestWriter& w) { w.encodeCoeffAbsLevelMinus1(15, 2, 0, 0); },
         decisions(abs4x4 + 1, "1") + decisions(abs4x4 + 5, "1111111111111") + bypass("0")},
        {"level 17 after two above 1", [](TestWriter& w) { w.encodeCoeffAbsLevelMinus1(17, 2, 1, 2); },
         decisions(abs4x4 + 0, "1") + decisions(abs4x4 + 7, "1111111111111") + bypass("10" "1")},
        {"level 1 after three ones", [](TestWriter& w) { w.encodeCoeffAbsLevelMinus1(1, 2, 3, 0); },
         decisions(abs4x4 + 4, "0")},
        {"chroma DC level 2 after five above 1", [](TestWriter& w) { w.encodeCoeffAbsLevelMinus1(2, 3, 0, 5); },
         decisions(CabacBase::kSlotAbsLevel + 30, "1") + decisions(CabacBase::kSlotAbsLevel + 30 + 8, "0")},
        {"mb_qp_delta -1", [](TestWriter& w) { w.mbHist()->mbQpDelta = -1; w.encodeMBQPDelta(); },
         decisions(qpd, "1") + decisions(qpd + 2, "1") + decisions(qpd + 3, "0")},
        {"mb_qp_delta +1", [](TestWriter& w) { w.mbHist()->mbQpDelta = 1; w.encodeMBQPDelta(); },
         decisions(qpd, "1") + decisions(qpd + 2, "0")},
        {"mb_qp_delta 0", [](TestWriter& w) { w.mbHist()->mbQpDelta = 0; w.encodeMBQPDelta(); }, decisions(qpd, "0")},
        {"mb_qp_delta -26", [](TestWriter& w) { w.mbHist()->mbQpDelta = -26; w.encodeMBQPDelta(); },
         decisions(qpd, "1") + decisions(qpd + 2, "1") + decisions(qpd + 3, std::string(50, '1') + "0")},
        {"end_of_slice_flag 0, P_L0_16x16",
         [](TestWriter& w) {
             // The flag belongs to the end of a preceding macroblock, so it comes before the type.
             // In a P slice encodeMBType itself writes mb_skip_flag 0 ahead of mb_type, hence the
             // extra first decision on the skip slot.
             w.writeSliceEndInfo(false);
             w.mbHist()->mbType = mbtype::P_First;
             w.encodeMBType();
         },
         std::vector<Bin>{{Bin::TerminateZero, 0, 0}} + decisions(CabacBase::kSlotMbSkip, "0") +
             decisions(CabacBase::kSlotMbType, "0") + decisions(CabacBase::kSlotMbType + 1, "0") +
             decisions(CabacBase::kSlotMbType + 2, "0")},
        {"I_16x16_2_1_1 in a P slice",
         [](TestWriter& w) {
             // 19 is 1 + 2 + 4 * 1 + 12 * 1: prediction mode 2, chroma pattern 1, and luma AC
             // levels present.
             w.mbHist()->mbType = 19;
             w.encodeMBType();
         },
         // prefix 1 at 14; suffix 1 0 1 1 0 1 0: 17, terminate, 18, 19, 19, 20, 20.
         decisions(CabacBase::kSlotMbSkip, "0") + decisions(CabacBase::kSlotMbType, "1") +
             decisions(CabacBase::kSlotMbType + 3, "1") + std::vector<Bin>{{Bin::TerminateZero, 0, 0}} +
             decisions(CabacBase::kSlotMbType + 4, "1") + decisions(CabacBase::kSlotMbType + 5, "10") +
             decisions(CabacBase::kSlotMbType + 6, "10")},
        {"ref_idx 2", [](TestWriter& w) { w.encodeRefIdxLx(2, 0, 0); },
         decisions(CabacBase::kSlotRefIdx, "1") + decisions(CabacBase::kSlotRefIdx + 4, "1") +
             decisions(CabacBase::kSlotRefIdx + 5, "0")},
        {"rem_intra4x4_pred_mode 6, least significant bin first",
         [](TestWriter& w) { w.encodeIntra4x4Mode(false, 6); },
         decisions(CabacBase::kSlotPrevIntraPredFlag, "0") + decisions(CabacBase::kSlotRemIntraPred, "011")},
        {"sub_mb_type P_L0_4x8", [](TestWriter& w) { w.encodeSubMBType(mbtype::SubP_First + 2); },
         decisions(CabacBase::kSlotSubMbType, "0") + decisions(CabacBase::kSlotSubMbType + 1, "1") +
             decisions(CabacBase::kSlotSubMbType + 2, "1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.units.clear();
        // Cases leave values such as mbType and mbQpDelta in the macroblock's history, so each one
        // starts from a newly placed macroblock.
        SetUp();
        EXPECT_EQ(write(c.body), reference(c.bins));
    }
}

TEST_F(CabacWriter, LastCoefficientAtTheFinalScanPositionCodesNoSignificanceFlag)
{
    // LumaLevel4x4 of block (0,0) with levels at list positions 3 and 15 of 16.
    mb.histCur->isIntra = 0;
    // Bit 0 marks the 8x8 luma block that contains block (0,0). The macroblock has to count as
    // inter: for an intra one, missing neighbours would count as coded and move the coded block
    // flag to another context.
    mb.histCur->codedBlockPattern = 1;
    std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
    int16_t* origin = &mb.lumaCoeff[0][0];
    // The scan table turns a list position into an offset from the block's first coefficient. The
    // total set below has to agree with the two levels stored here.
    origin[scantable_4x4_Luma_Residual[3]] = -2;
    origin[scantable_4x4_Luma_Residual[15]] = 1;
    mb.histCur->totalCoeff[0] = 2;
    const Bytes got = write([](TestWriter& w) { w.writeResidualBlock(0, 0, 4); });

    const int cbf = CabacBase::kSlotCodedBlockFlag + 8;  // ctxBlockCat 2, no neighbours in a P macroblock
    const int sig = CabacBase::kSlotSignificant + 29;
    const int last = CabacBase::kSlotLast + 29;
    const int abs = CabacBase::kSlotAbsLevel + 20;
    std::vector<Bin> bins = decisions(cbf, "1");
    // Only positions 0 to 14 have a significance flag, and a last flag follows only where that
    // flag is 1. Position 3 says it is not the last and 4 to 14 are zero, so the decoder infers a
    // level at 15 without any flag.
    for (int i = 0; i < 15; ++i) {
        bins = bins + decisions(sig + i, i == 3 ? "1" : "0");
        if (i == 3)
            bins = bins + decisions(last + i, "0");
    }
    // Position 15 first: 1 (bin 0 at inc 1), sign +; then -2 (inc 2, then 5 + 0).
    bins = bins + decisions(abs + 1, "0") + bypass("0") + decisions(abs + 2, "1") + decisions(abs + 5, "0") + bypass("1");
    EXPECT_EQ(got, reference(bins));
}

TEST_F(CabacWriter, LongOutstandingRunAtTheFlushIsWrittenOut)
{
    // Bypass bins keep codIRange at 510; each bin is chosen so that codILow lands in
    // 512..1023, which defers one more bit, until 48 are outstanding.
    std::vector<Bin> bins = bypass("01");
    // State of the encoder after the bins 0 and 1: low goes from 0 to 0 and then to 510, with the
    // range at 510. This loop tracks low by hand, so it depends on those two starting bins.
    int low = 510;
    int outstanding = 0;
    while (outstanding < 48) {
        ASSERT_GT(low, 0) << "no deferring bin";
        // Up to 256 a 1 bin gives 2 * low + 510, at most 1022; above 256 a 0 bin gives 2 * low, at
        // least 514. Both land in the deferring interval, and 512 is then subtracted. From 510 low
        // runs through 508, 504, 496, 480, 448, 384 and 256 back to 510, so the pattern repeats
        // every eight bins. At low 0 neither bin would defer.
        if (low <= 256) {
            bins.push_back({Bin::Bypass, 0, 1});
            low = 2 * low + 510 - 512;
        } else {
            bins.push_back({Bin::Bypass, 0, 0});
            low = 2 * low - 512;
        }
        ++outstanding;
    }
    const Bytes got = write([&](TestWriter& w) {
        for (const Bin& b : bins)
            w.encodeBin_Bypass(static_cast<unsigned>(b.value));
    });
    EXPECT_EQ(got, reference(bins));
    // The 48 deferred bits alone fill six bytes, and the bits around them need at least one more.
    EXPECT_GE(got.size(), 7u);
    startParser(got);
    for (std::size_t i = 0; i < bins.size(); ++i)
        ASSERT_EQ(cabac.decodeBin_ByPass(), bins[i].value) << i;
    EXPECT_EQ(cabac.decodeBin_276(), 1);
}

TEST_F(CabacWriter, MillionRandomBinsReadBackByTheParsersEngine)
{
    std::mt19937 rng(11);
    struct Coded {
        int kind;  // 0 decision, 1 bypass, 2 terminate 0
        int slot;
        int value;
    };
    std::vector<Coded> bins;
    bins.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) {
        // About 80 percent decisions, 18 percent bypass bins and 2 percent terminate bins.
        // Terminate bins stay at 0 because a 1 would end the arithmetic codeword in the middle of
        // the sequence.
        const unsigned r = rng() % 100;
        const int kind = r < 80 ? 0 : (r < 98 ? 1 : 2);
        const int slot = static_cast<int>(rng() % CabacBase::kSlots);
        // Skewed per context so that the states move both ways and long MPS runs occur.
        const int value = kind == 2 ? 0 : ((rng() % 100) < static_cast<unsigned>(slot % 3 == 0 ? 95 : slot % 3 == 1 ? 10 : 50) ? 1 : 0);
        bins.push_back({kind, slot, value});
    }
    // Replaces the 1 << 16 from SetUp for this much longer unit. The generator is then initialised
    // again on the writer, in the same order as in SetUp.
    nal.init(0, 1 << 20, &UnitSink::receive, &sink);
    gen.init(&center, &map, &mb, &nal);
    const Bytes got = write([&](TestWriter& w) {
        for (const Coded& b : bins) {
            if (b.kind == 0)
                w.encodeDecision(w.ctx[b.slot], static_cast<unsigned>(b.value));
            else if (b.kind == 1)
                w.encodeBin_Bypass(static_cast<unsigned>(b.value));
            else
                w.encodeTerminateZero();
        }
    });
    startParser(got);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const Coded& b = bins[i];
        const int v = b.kind == 0 ? cabac.decodeDecision(cabac.ctx[b.slot])
                                  : (b.kind == 1 ? cabac.decodeBin_ByPass() : cabac.decodeBin_276());
        ASSERT_EQ(v, b.value) << "bin " << i << " kind " << b.kind;
    }
    EXPECT_EQ(cabac.decodeBin_276(), 1);
    // Equal values alone would not show a context that drifted in its last updates, so the
    // complete context arrays of both sides are compared too.
    EXPECT_EQ(std::memcmp(cabac.ctx, gen.ctx, sizeof cabac.ctx), 0);
}

TEST_F(CabacWriter, EveryTypeCodeRoundTripsThroughTheParsersBinarisation)
{
    struct Slice {
        int sliceType;
        std::vector<int> mbTypes;
    };
    std::vector<int> intra;
    // Stops before 25, I_PCM, whose second bin is a terminate bin of 1. That ends the codeword and
    // requires an engine restart, so further types could not follow directly.
    for (int t = 0; t <= 24; ++t)
        intra.push_back(t);
    std::vector<int> p = intra;
    for (int t = mbtype::P_First; t <= mbtype::P_First + 3; ++t)
        p.push_back(t);
    for (const Slice& s : {Slice{2, intra}, Slice{0, p}}) {
        SCOPED_TRACE(s.sliceType);
        SetUp();
        // Set after SetUp, which puts it back to 0, and before write(), whose contexts depend on
        // the slice type.
        center.slice_type = s.sliceType;
        // Every type twice, the second time with the contexts moved by the first.
        std::vector<int> order = s.mbTypes;
        // The second pass runs in reverse, so most types meet different neighbours and context
        // states than in the first.
        order.insert(order.end(), s.mbTypes.rbegin(), s.mbTypes.rend());
        const Bytes got = write([&](TestWriter& w) {
            for (int t : order) {
                w.mbHist()->mbType = t;
                w.encodeMBType();
            }
            if (s.sliceType == 0)
                for (int sub = mbtype::SubP_First; sub < mbtype::SubP_First + 4; ++sub)
                    w.encodeSubMBType(sub);
        });
        startParser(got);
        for (int t : order) {
            // The writer puts mb_skip_flag 0 before each type in a P slice. It has to be read
            // first here, or the parser would take that bin for the start of mb_type.
            if (s.sliceType == 0) {
                ASSERT_EQ(cabac.readMBSkipInfo(), 0) << t;
            }
            cabac.decodeMBType();
            ASSERT_EQ(mb.histCur->mbType, t);
        }
        if (s.sliceType == 0) {
            // The parser returns the sub-type counted from 0, whereas the writer was given codes
            // counted from SubP_First.
            for (int sub = 0; sub < 4; ++sub)
                EXPECT_EQ(cabac.decodeSubMBType(), sub);
        }
        // Reading the closing terminate bin as 1 shows that the parser consumed exactly the bins
        // that were written.
        EXPECT_EQ(cabac.decodeBin_276(), 1);
    }
}
