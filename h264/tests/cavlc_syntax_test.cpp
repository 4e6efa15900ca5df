// CAVLC macroblock-level syntax elements and the residual of a whole macroblock, on
// hand-made bitstreams.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "H264BitWriter.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// Starts each test from a macroblock without coefficient counts, flags or coded blocks. Tests that
// run several streams call SetUp again themselves, because counts left by one stream would alter
// the nC, and so the coeff_token table, of the next.
class CavlcSyntax : public CavlcMacroblockTest {
protected:
    void SetUp() override
    {
        center.PicWidthInMbs = 1;
        placeAtCorner(center, map, mb);
        SMBHistory* r = mb.histCur;
        std::memset(r->totalCoeff, 0, 16);
        std::memset(r->chromaTotalCoeff, 0, 8);
        r->mbFlags = 0;
        r->transform8x8 = 0;
        r->codedBlockPattern = 0;
    }
};

} // namespace

TEST_F(CavlcSyntax, MbTypeBySliceType)
{
    struct Case {
        int sliceType;
        uint32_t codeNum;
        int type;  // or the code
        int error;
    };
    const Case cases[] = {
        {0, 0, 26, 0},  {0, 4, 30, 0},  {0, 5, 0, 0},   {0, 30, 25, 0}, {0, 31, 0, err::MbType},
        {1, 0, 32, 0},  {1, 22, 54, 0}, {1, 23, 0, 0},  {1, 48, 25, 0}, {1, 49, 0, err::MbType},
        {2, 0, 0, 0},   {2, 25, 25, 0}, {2, 26, 0, err::MbType},
        {3, 0, 0, err::MbTypeSlice},    {4, 1, 0, err::MbTypeSlice},
    };
    for (const Case& c : cases) {
        center.slice_type = c.sliceType;
        // No accepted row expects -1, so a decode that stores nothing cannot pass on the type left
        // by the row before.
        mb.histCur->mbType = -1;
        write([&](H264BitWriter& w) { w.ue(c.codeNum); });
        EXPECT_EQ(codeOf([&] { cavlc.decodeMBType(); }), c.error) << c.sliceType << " " << c.codeNum;
        if (c.error == 0) {
            EXPECT_EQ(mb.histCur->mbType, c.type) << c.sliceType << " " << c.codeNum;
        }
    }
}

TEST_F(CavlcSyntax, SmallElements)
{
    // The same codeNum means different patterns by prediction: 0 is 47 for intra (true) and 0 for
    // inter (false). The last codeNum is 47; 48 must be refused.
    write([](H264BitWriter& w) { w.ue(0).ue(0).ue(47).ue(48); });
    EXPECT_EQ(cavlc.decodeCBP(true), 47);
    EXPECT_EQ(cavlc.decodeCBP(false), 0);
    EXPECT_EQ(cavlc.decodeCBP(false), 41);
    EXPECT_EQ(codeOf([&] { cavlc.decodeCBP(true); }), err::CodedBlockPattern);

    write([](H264BitWriter& w) { w.ue(3).ue(4); });
    EXPECT_EQ(cavlc.decodeIntraChromaPredMode(), 3);
    EXPECT_EQ(codeOf([&] { cavlc.decodeIntraChromaPredMode(); }), err::IntraChromaPredMode);

    // te(v): one inverted bit with two active references, else ue(v) modulo 64.
    center.num_ref_idx_l0_active = 2;
    // List 0 has two active references and takes the one-bit form, where 1 reads as 0 and 0 as 1.
    // List 1 has three and takes ue(v), where 65 modulo 64 gives 1.
    center.num_ref_idx_l1_active = 3;
    write([](H264BitWriter& w) { w.u(1, 1).u(1, 0).ue(2).ue(65); });
    EXPECT_EQ(cavlc.decodeRefIdxLx(0, 0, 0), 0);
    EXPECT_EQ(cavlc.decodeRefIdxLx(0, 0, 0), 1);
    EXPECT_EQ(cavlc.decodeRefIdxLx(1, 0, 0), 2);
    EXPECT_EQ(cavlc.decodeRefIdxLx(1, 0, 0), 1);

    // Elements of different kinds share one stream, so the calls below must keep this order; a
    // read of the wrong length would also spoil those after it.
    write([](H264BitWriter& w) { w.se(-5).se(40000).u(3, 5).u(1, 1).ue(12).u(1, 0); });
    const pair16_t mvd = cavlc.decodeMVd(0, 0, 0);
    EXPECT_EQ(mvd.x, -5);
    EXPECT_EQ(mvd.y, static_cast<int16_t>(40000 - 65536)) << "low 16 bits kept";
    EXPECT_EQ(cavlc.decodeRemIntra4x4PredMode(), 5);
    EXPECT_TRUE(cavlc.decodePrevIntra4x4ModeFlag());
    EXPECT_EQ(cavlc.decodeSubMBType(), 12);
    EXPECT_FALSE(cavlc.decodeTransformSize8x8Flag());
}

TEST_F(CavlcSyntax, QpDelta)
{
    struct Case {
        int running;
        int delta;
        int qp;  // -1: refused
    };
    // The new QP wraps modulo 52: 10 - 20 = -10 becomes 42, and 51 + 1 becomes 0. Accepted deltas
    // run from -26 to 25, with both ends and the first value beyond each tested.
    const Case cases[] = {
        {10, -20, 42}, {51, 1, 0}, {0, -1, 51}, {26, 25, 51}, {26, -26, 0}, {26, 26, -1}, {26, -27, -1}, {30, 0, 30},
    };
    for (const Case& c : cases) {
        // Leaves codedBlockPattern at 0, so the delta is all that the stream needs to hold.
        SetUp();
        mb.mbQP = c.running;
        cavlc.setRunningQP(c.running);
        write([&](H264BitWriter& w) { w.se(c.delta); });
        const int code = codeOf([&] { cavlc.readResidual(); });
        if (c.qp < 0) {
            EXPECT_EQ(code, err::Syntax) << c.running << " " << c.delta;
            continue;
        }
        ASSERT_EQ(code, 0) << c.running << " " << c.delta;
        EXPECT_EQ(cavlc.runningQP(), c.qp) << c.running << " " << c.delta;
        EXPECT_EQ(mb.mbQP, c.qp) << c.running << " " << c.delta;
        // The history keeps the delta as read, not the wrapped change: from 10 to 42 it is still
        // -20.
        EXPECT_EQ(mb.histCur->mbQpDelta, c.delta);
    }
}

TEST_F(CavlcSyntax, WholeMacroblockResidual)
{
    // Luma 8x8 block 0 coded, chroma DC and AC: one level in Cr block (1, 1) only.
    mb.histCur->codedBlockPattern = 0x21;
    write([](H264BitWriter& w) {
        w.se(0);                                  // mb_qp_delta
        w.bits("1 1 1 1");                         // four empty 4x4 luma lists
        w.bits("01 01");                           // empty chroma DC lists (nC -1)
        w.bits("1 1 1 1");                         // empty Cb AC lists
        w.bits("1 1 1");                           // Cr blocks (0,0), (1,0), (0,1)
        w.bits("01" "0" "1");                      // Cr (1,1): one trailing one, +1, total_zeros 0
    });
    ASSERT_EQ(codeOf([&] { cavlc.readResidual(); }), 0);
    EXPECT_EQ(reader.u(32), 0xFFFFFFFFu) << "exactly the macroblock's residual was read";
    // The Cr counts follow the four Cb counts, so Cr block (1, 1) is at 4 + 3 = 7.
    EXPECT_EQ(mb.histCur->chromaTotalCoeff[7], 1);
    EXPECT_EQ(mb.chromaCoeff[5][12], 1) << "Cr block (1, 1), first AC position: u = 1, v = 0";
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(mb.histCur->totalCoeff[i], 0);
    EXPECT_EQ(mb.cbDCCount, 0);
    EXPECT_EQ(mb.crDCCount, 0);

    // Intra_16x16 type 1 (no AC, no chroma): only the DC list, one level.
    SetUp();
    mb.histCur->mbType = 1;
    mb.histCur->mbFlags = mbflag::Intra16x16;
    // A leftover value planted outside the DC list, to make the clearing of the luma coefficients
    // visible.
    mb.lumaCoeff[3][3] = 99;
    // After a zero delta: 01 is one coefficient that is a trailing one, the sign bit 1 makes it
    // -1, and the last 1 says that no zeros precede it.
    write([](H264BitWriter& w) { w.se(0).bits("01" "1" "1"); });
    ASSERT_EQ(codeOf([&] { cavlc.readResidual(); }), 0);
    EXPECT_EQ(mb.lumaDCCount, 1);
    EXPECT_EQ(mb.lumaDC[0], -1);
    EXPECT_EQ(mb.lumaCoeff[3][3], 0) << "cleared because the DC list had a level";
    EXPECT_EQ(mb.histCur->codedBlockPattern, 0u);
    EXPECT_EQ(reader.u(32), 0xFFFFFFFFu);
}
