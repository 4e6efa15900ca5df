// Macroblock layer parsing on hand-made CAVLC macroblocks: what each type reads and
// what it leaves in the neighbour record.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "H264BitWriter.h"
#include "MbTypeTables.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// Drives one hand-written macroblock through the parser. The order matters: begin() sets the slice
// state and places the macroblock, write() supplies the bits, cavlc.readMB() parses them, and the
// neighbour record is then read through mb.histCur.
class MacroblockLayer : public CavlcMacroblockTest {
protected:
    // Slice types are the standard's codes: 0 is P, 1 is B, 2 is I. A test that parses several
    // macroblocks calls this before each one, so that every parse starts from the corner again.
    void begin(int sliceType, int refsL0, int refsL1 = 1)
    {
        center.PicWidthInMbs = 2;
        center.slice_type = sliceType;
        center.num_ref_idx_l0_active = static_cast<uint16_t>(refsL0);
        center.num_ref_idx_l1_active = static_cast<uint16_t>(refsL1);
        placeAtCorner(center, map, mb);
    }
    // Expects 32 one bits right behind the macroblock, so a syntax element read too many or missed
    // shows up here. It consumes the bits it checks, so it has to come straight after readMB().
    void expectRestIsMarker() { EXPECT_EQ(reader.u(32), 0xFFFFFFFFu) << "exactly the macroblock was read"; }
};

} // namespace

TEST_F(MacroblockLayer, P8x8Ref0ReadsNoReferenceIndex)
{
    // Three active references would normally call for an index per 8x8 block. This type must skip
    // them, or the mvd bits would be taken for indices.
    begin(0, 3);
    write([](H264BitWriter& w) {
        w.ue(4);                          // P_8x8ref0
        w.ue(0).ue(0).ue(0).ue(0);        // four P_L0_8x8
        // The last pass, i = 3, writes (4, -3), the value expected below for 4x4 block 15 in the
        // bottom right quarter.
        for (int i = 0; i < 4; ++i)
            w.se(i + 1).se(-i);           // one mvd each
        w.ue(0);                          // coded_block_pattern inter code 0: nothing coded
    });
    cavlc.readMB();
    expectRestIsMarker();
    const SMBHistory* h = mb.histCur;
    EXPECT_EQ(h->mbType, mbtype::P_First + 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(h->refIdxL0[i], 0) << i;
    EXPECT_EQ(h->mvdL0[15], (pair16_t{4, -3}));
    EXPECT_EQ(mb.mbShape, 3u);
}

TEST_F(MacroblockLayer, SingleReferenceReadsNoIndex)
{
    begin(0, 1);
    write([](H264BitWriter& w) { w.ue(1).se(3).se(4).se(-5).se(6).ue(0); });  // P_L0_L0_16x8
    cavlc.readMB();
    expectRestIsMarker();
    const SMBHistory* h = mb.histCur;
    EXPECT_EQ(h->refIdxL0[0], 0);
    EXPECT_EQ(h->refIdxL0[15], 0);
    EXPECT_EQ(h->mvdL0[0], (pair16_t{3, 4}));
    // Records are indexed in raster order of 4x4 blocks, so 8 opens the third row and belongs to
    // the lower 16x8 partition.
    EXPECT_EQ(h->mvdL0[8], (pair16_t{-5, 6}));
    EXPECT_EQ(mb.mbShape, 1u);

    // With two references each partition reads a one-bit te(v) index first.
    begin(0, 2);
    // With two references te(v) is a single inverted bit: 0 means index 1 and 1 means index 0.
    // Both indices precede both vector differences.
    write([](H264BitWriter& w) { w.ue(2).u(1, 0).u(1, 1).se(1).se(1).se(2).se(2).ue(0); });  // P_L0_L0_8x16
    cavlc.readMB();
    expectRestIsMarker();
    EXPECT_EQ(mb.histCur->refIdxL0[0], 1);
    EXPECT_EQ(mb.histCur->refIdxL0[3], 0);
    EXPECT_EQ(mb.histCur->mvdL0[2], (pair16_t{2, 2}));
}

TEST_F(MacroblockLayer, BDirectSubMacroblocks)
{
    for (bool inference : {false, true}) {
        begin(1, 2, 2);
        center.transform_8x8_mode_flag = true;
        center.direct_8x8_inference_flag = inference;
        write([&](H264BitWriter& w) {
            w.ue(22);                              // B_8x8
            w.ue(0).ue(0).ue(0).ue(0);             // four B_Direct_8x8: no ref_idx, no mvd
            w.ue(0);                               // coded_block_pattern inter code 0 → 0
        });
        cavlc.readMB();
        expectRestIsMarker();
        // With a luma pattern the size flag follows only under direct_8x8_inference.
        begin(1, 2, 2);
        center.transform_8x8_mode_flag = true;
        center.direct_8x8_inference_flag = inference;
        write([&](H264BitWriter& w) {
            w.ue(22).ue(0).ue(0).ue(0).ue(0);
            w.ue(2);                               // inter code 2 → pattern 1 (luma block 0)
            // Without the inference flag, direct sub-macroblocks rule out the 8x8 transform, so
            // the bit is absent and mb_qp_delta follows at once.
            if (inference)
                w.u(1, 0);                         // transform_size_8x8_flag
            w.se(0);                               // mb_qp_delta
            // With no coefficients in the neighbouring blocks, an empty list is the one-bit
            // coeff_token 1.
            w.bits("1 1 1 1");                     // four empty lists of 8x8 block 0
        });
        cavlc.readMB();
        expectRestIsMarker();
        EXPECT_EQ(mb.histCur->codedBlockPattern, 1u);
    }
}

TEST_F(MacroblockLayer, SubMacroblockTypeRange)
{
    begin(0, 1);
    write([](H264BitWriter& w) { w.ue(3).ue(0).ue(4); });  // P_8x8 with sub_mb_type 4
    EXPECT_EQ(codeOf([&] { cavlc.readMB(); }), err::SubMbType);
    begin(1, 1, 1);
    // B sub-macroblock types run from 0 to 12, so the 12 is legal and the 13 raises the error.
    write([](H264BitWriter& w) { w.ue(22).ue(12).ue(13); });
    EXPECT_EQ(codeOf([&] { cavlc.readMB(); }), err::SubMbType);
}

TEST_F(MacroblockLayer, PcmSamplesAfterAlignment)
{
    begin(2, 1);
    write([](H264BitWriter& w) {
        w.ue(25);                          // I_PCM: 9 bits, then alignment
        w.alignZero();
        // 256 luma samples, then 64 for each chroma plane.
        for (int i = 0; i < 384; ++i)
            w.u(8, static_cast<uint64_t>((i * 7) & 0xFF));
    });
    cavlc.readMB();
    expectRestIsMarker();
    const auto* samples = reinterpret_cast<const uint8_t*>(&mb.lumaCoeff[0][0]);
    EXPECT_EQ(samples[0], 0);
    EXPECT_EQ(samples[255], (255 * 7) & 0xFF);
    EXPECT_EQ(samples[383], (383 * 7) & 0xFF);
    // Later CAVLC blocks choose their coeff_token table from neighbouring counts, and the standard
    // counts an I_PCM block as 16.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(mb.histCur->totalCoeff[i], 16);
    EXPECT_EQ(mb.histCur->mbFlags, mbflag::I_PCM);
    EXPECT_EQ(mb.histCur->isIntra, 1);
}

TEST_F(MacroblockLayer, IntraNxNModes)
{
    begin(2, 1);
    write([](H264BitWriter& w) {
        w.ue(0);  // I_NxN
        // Block 0: predicted 2 (no neighbours), rem 5 → 6; blocks 1-15 take their prediction.
        w.u(1, 0).u(3, 5);
        for (int i = 1; i < 16; ++i)
            w.u(1, 1);
        w.ue(1);  // intra_chroma_pred_mode
        w.ue(3);  // coded_block_pattern intra code 3 → 0
    });
    cavlc.readMB();
    expectRestIsMarker();
    const SMBHistory* h = mb.histCur;
    // A rem value not below the prediction is raised by one, because the predicted mode itself is
    // never sent: 5 >= 2 gives 6.
    EXPECT_EQ(h->intraPredModes[0], 6);
    EXPECT_EQ(h->intraPredModes[1], 2) << "A is block 0 (6), B missing: DC";
    EXPECT_EQ(h->intraPredModes[5], 2);
    EXPECT_EQ(h->intraChromaPredMode, 1);
    EXPECT_EQ(h->partPredMode[7], kPredIntra4x4);
    EXPECT_EQ(h->codedBlockPattern, 0u);
}

// Pins the virtual function order of the interface, since inserting or moving one shifts the slots
// behind it.
TEST(AnalyzerInterface, SlotOrder)
{
    // Relies on the Itanium C++ ABI in its common form, where a pointer to a virtual member is two
    // words and the first holds 1 plus the byte offset in the vtable. With 8-byte pointers, 17
    // gives (17 - 1) / 8 = slot 2.
    auto slot = [](auto member) {
        std::ptrdiff_t raw[2];
        std::memcpy(raw, &member, sizeof raw);
        return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
    };
    EXPECT_EQ(slot(&CAnalyzer::readResidual), 2);
    EXPECT_EQ(slot(&CAnalyzer::decodeMBType), 3);
    EXPECT_EQ(slot(&CAnalyzer::decodeSubMBType), 4);
    EXPECT_EQ(slot(&CAnalyzer::decodeTransformSize8x8Flag), 5);
    EXPECT_EQ(slot(&CAnalyzer::decodeRefIdxLx), 6);
    EXPECT_EQ(slot(&CAnalyzer::decodeMVd), 7);
    EXPECT_EQ(slot(&CAnalyzer::decodeCBP), 8);
    EXPECT_EQ(slot(&CAnalyzer::decodeIntraChromaPredMode), 9);
    EXPECT_EQ(slot(&CAnalyzer::decodeRemIntra4x4PredMode), 10);
    EXPECT_EQ(slot(&CAnalyzer::decodePrevIntra4x4ModeFlag), 11);
    EXPECT_EQ(slot(&CAnalyzer::initDecodingEngine), 12);
}
