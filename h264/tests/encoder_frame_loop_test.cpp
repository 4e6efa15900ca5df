// The encoder's frame loop, bands and entry points: what reaches the callback in
// which order, picture kinds and numbering, parameter sets, run-time changes, the
// band split, QP regions and the refusals of the interface.

#include <gtest/gtest.h>

#include <cmath>

#include "CEncThread.h"
#include "encoder_test_support.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

// 176x144 is 11 by 9 macroblocks; the band tests below rely on those numbers, for instance 9 rows
// to split and 22 macroblocks in two rows.
constexpr int W = 176;
constexpr int H = 144;

// Twelve pictures, so indexes 0 to 11 are valid, and the parameter set test uses all of them. The
// result is a reference, so what content returns has to outlive later calls of it.
const Bytes& qcif() { return content("testsrc2", W, H, 12); }

std::vector<int> typesOf(const std::vector<Bytes>& units)
{
    std::vector<int> t;
    for (const auto& u : units)
        t.push_back(nalType(u));
    return t;
}

// Needs SPS and PPS as the first two units and at least one more unit behind them. The size test
// comes first, so a picture with a single slice yields false instead of an index past the end.
bool hasParamSets(const std::vector<Bytes>& units)
{
    const auto t = typesOf(units);
    return t.size() >= 3 && t[0] == 7 && t[1] == 8;
}

} // namespace

// Walks the recorded calls with a single index i, so a call out of place shifts the index and
// fails either a type check or the final position check.
TEST(EncoderFrameLoop, CallbackOrderOfFirstAndSecondPicture)
{
    RecordedEncoder e;
    ASSERT_EQ(e.init(), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 1), 0);
    const auto& calls = e.recorder.calls();
    ASSERT_GE(calls.size(), 5u);
    // SPS, PPS, IDR slices, end of frame; then P slices, end of frame.
    EXPECT_EQ(nalType(calls[0].data), 7);
    EXPECT_EQ(nalType(calls[1].data), 8);
    std::size_t i = 2;
    int idrSlices = 0;
    for (; i < calls.size() && !calls[i].endOfFrame; ++i, ++idrSlices)
        EXPECT_EQ(nalType(calls[i].data), 5);
    EXPECT_GE(idrSlices, 1);
    // Guards the access below: without an end of frame the loop would have run to calls.size().
    ASSERT_LT(i, calls.size());
    EXPECT_TRUE(calls[i].data.empty());
    int pSlices = 0;
    // The ++i steps over the empty end-of-frame call of the IDR picture, so the count of P slices
    // starts at the first unit of the second picture.
    for (++i; i < calls.size() && !calls[i].endOfFrame; ++i, ++pSlices)
        EXPECT_EQ(nalType(calls[i].data), 1);
    EXPECT_GE(pSlices, 1);
    // i now stands on the second end of frame, which has to be the last call: nothing may follow
    // it.
    EXPECT_EQ(i, calls.size() - 1);
    EXPECT_EQ(e.recorder.pictures().size(), 2u);
    // In the recorded picture information 2 stands for the IDR picture and 3 for the P picture.
    EXPECT_EQ(e.recorder.pictures()[0].frameType, 2);
    EXPECT_EQ(e.recorder.pictures()[1].frameType, 3);
}

TEST(EncoderFrameLoop, ParameterSetsBeforeEveryFifthIdrPicture)
{
    RecordedEncoder e;
    // No P pictures between IDR pictures, so all 12 pictures are IDR and the period of 5 can be
    // counted in pictures: sets at 0, 5 and 10.
    e.param.nPFrameNum = 0;
    e.param.nParamSetPeriod = 5;
    ASSERT_EQ(e.init(), 0);
    for (int k = 0; k < 12; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k), 0);
    const auto pictures = unitsByPicture(e.recorder);
    ASSERT_EQ(pictures.size(), 12u);
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(hasParamSets(pictures[k]), k == 0 || k == 5 || k == 10) << "IDR picture " << k + 1;
        // The last unit is looked at because the first is an SPS in some pictures and a slice in
        // the others.
        EXPECT_EQ(typesOf(pictures[k]).back(), 5);
    }
    const ParsedStream s = parseRecorded(e.recorder);
    EXPECT_EQ(s.firstError, 0);
    // idr_pic_id starts at 1, not 0: picture 0 carries 1 and picture 11 carries 12. The wrap test
    // further down builds on this start value.
    for (const auto& sl : s.slices)
        EXPECT_EQ(sl.idrPicId, static_cast<uint32_t>(sl.picture + 1));
}

TEST(EncoderFrameLoop, ForcedIdrRestartsTheGop)
{
    RecordedEncoder e;
    // A GOP far longer than the five pictures coded, so the IDR at picture 2 can come from the
    // force flag alone.
    e.param.nPFrameNum = 500;
    e.param.nParamSetPeriod = 0;
    ASSERT_EQ(e.init(), 0);
    // The last argument forces an IDR picture, here for k == 2.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k, k == 2), 0);
    const auto pictures = unitsByPicture(e.recorder);
    ASSERT_EQ(pictures.size(), 5u);
    const int expectTypes[5] = {5, 1, 5, 1, 1};
    // The forced picture brings its own SPS and PPS although the period is 0, so a decoder can
    // start there.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(typesOf(pictures[k]).back(), expectTypes[k]) << k;
        EXPECT_EQ(hasParamSets(pictures[k]), k == 0 || k == 2) << k;
    }
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    // Indexed by picture: frame_num counts 0, 1, falls back to 0 at the forced IDR, then goes on
    // with 1 and 2. Pictures may have several slices, and all of them must carry the number of
    // their picture.
    const uint32_t frameNums[5] = {0, 1, 0, 1, 2};
    for (const auto& sl : s.slices)
        EXPECT_EQ(sl.frameNum, frameNums[sl.picture]) << sl.picture;
    // verify returns a message, so the empty string is the passing result and a failure prints its
    // text.
    EXPECT_EQ(e.recorder.verify(testkit::H264StreamMaker::shared().folder() + "/forced_idr.264", true), "");
}

TEST(EncoderFrameLoop, GopLengthAndFrameNumWrap)
{
    RecordedEncoder e;
    e.param.nPFrameNum = 3;  // frame_num in 4 bits, GOP of 4
    ASSERT_EQ(e.init(), 0);
    for (int k = 0; k < 9; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k), 0);
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    // One IDR and three P pictures repeat, so the position in the GOP is picture % 4. Picture 7
    // gives 3, a P slice with frame_num 3; picture 8 gives 0, an IDR picture that starts again at
    // 0.
    for (const auto& sl : s.slices) {
        EXPECT_EQ(sl.nalType, sl.picture % 4 == 0 ? 5 : 1) << sl.picture;
        EXPECT_EQ(sl.frameNum, static_cast<uint32_t>(sl.picture % 4)) << sl.picture;
    }
}

// Even pictures are references at the base QP, odd ones are not referenced and get a QP two
// higher. With seven pictures the frame_num values run 0, 1, 1, 2, 2, 3, 3: picture 1 takes 1 but
// is no reference, so picture 2 uses 1 again and picture 3 moves on to 2.
TEST(EncoderFrameLoop, TwoTemporalLayersAlternateReferenceAndQp)
{
    RecordedEncoder e;
    e.param.nTemporalLayers = 2;
    e.param.nQP = 30;
    ASSERT_EQ(e.init(), 0);
    for (int k = 0; k < 7; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k), 0);
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    ASSERT_FALSE(s.slices.empty());
    for (const auto& sl : s.slices) {
        const bool nonRef = sl.picture % 2 == 1;
        // nal_ref_idc is compared with zero only, so the test does not fix which nonzero value
        // reference pictures carry.
        EXPECT_EQ(sl.refIdc == 0, nonRef) << sl.picture;
        EXPECT_EQ(sl.sliceQP, nonRef ? 32 : 30) << sl.picture;
        // A non-reference picture gives its frame_num back to the next one.
        EXPECT_EQ(sl.frameNum, static_cast<uint32_t>((sl.picture + 1) / 2)) << sl.picture;
    }
    EXPECT_EQ(e.recorder.verify(testkit::H264StreamMaker::shared().folder() + "/layers2.264", true), "");
}

TEST(EncoderFrameLoop, IdrQpOffsetIsClampedToTheQpRange)
{
    // The offset is subtracted from the QP and the result held to 0..51: 40 - 100 = -60 gives 0,
    // 50 + 6 = 56 gives 51, 26 - 4 gives 22. The row with QP 10 expects 10 and not 5, so at that
    // QP the offset does not lower the value.
    const struct { int qp, offset, idrQP; } cases[] = {{40, 100, 0}, {50, -6, 51}, {10, 5, 10}, {26, 4, 22}};
    // Init takes an offset of 100 here, while setEncPerfParams refuses 7 in the interface test;
    // the two entry points do not share one range check.
    for (const auto& t : cases) {
        RecordedEncoder e;
        e.param.nQP = t.qp;
        e.param.nIQPOffset = t.offset;
        ASSERT_EQ(e.init(), 0);
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
        const ParsedStream s = parseRecorded(e.recorder);
        ASSERT_EQ(s.firstError, 0);
        ASSERT_FALSE(s.slices.empty());
        EXPECT_EQ(s.slices[0].sliceQP, t.idrQP) << t.qp << " - " << t.offset;
    }
}

TEST(EncoderBands, SplitOfMacroblockRows)
{
    // 144 lines are 9 rows: with 4 bands each gets 9 / 4 = 2 and the last also takes the remaining
    // one, hence 2, 2, 2, 3. Without bExtOptions, or with a thread count of zero or below, there
    // is one band. The count never exceeds the rows: 20 threads on 48 lines make 3 bands.
    const struct { int ext, threads, height; std::vector<int> rows; } cases[] = {
        {1, 4, 144, {2, 2, 2, 3}},
        {0, 4, 144, {9}},
        {1, 0, 144, {9}},
        {1, -3, 144, {9}},
        {1, 20, 48, {1, 1, 1}},
        {1, 2, 16, {1}},
    };
    for (const auto& t : cases) {
        RecordedEncoder e;
        e.param.bExtOptions = t.ext;
        e.param.nThreadNum = t.threads;
        e.param.nHeight = t.height;
        ASSERT_EQ(e.init(), 0);
        // Fatal on a mismatch, so bandRows below is asked only for bands that exist.
        ASSERT_EQ(e.encoder.bandCount(), static_cast<int>(t.rows.size())) << t.threads;
        for (std::size_t b = 0; b < t.rows.size(); ++b)
            EXPECT_EQ(e.encoder.bandRows(static_cast<int>(b)), t.rows[b]) << t.threads << " band " << b;
    }
}

TEST(EncoderBands, EachBandStartsItsOwnSlices)
{
    RecordedEncoder e;
    e.param.nThreadNum = 4;
    // Large enough that the size limit does not cut a slice, which leaves the band borders as the
    // only reason for a new one: 4 bands times 3 pictures are the 12 slices expected.
    e.param.nMaxNALSize = 100000;
    ASSERT_EQ(e.init(), 0);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k), 0);
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    ASSERT_EQ(s.slices.size(), 12u);
    // The first three bands have two rows of 11 macroblocks, so slices start at 0, 22, 44 and 66.
    // The i % 4 also fixes the order: slices leave in band order, whichever band is finished
    // first.
    for (std::size_t i = 0; i < s.slices.size(); ++i)
        EXPECT_EQ(s.slices[i].firstMb, 22u * (i % 4)) << i;
    EXPECT_EQ(e.recorder.verify(testkit::H264StreamMaker::shared().folder() + "/bands4.264", true), "");
}

TEST(EncoderBands, QpRegionsLastMatchWins)
{
    RecordedEncoder e;
    e.param.nQP = 30;
    e.param.nQPRegionNum = 2;
    // The fifth value is subtracted from the picture QP: 6 turns 30 into 24, 2 turns it into 28.
    // Macroblocks 1,1 and 2,2 lie where the two regions meet, and the later entry decides there;
    // the offsets are not added up.
    e.param.aQPRegions[0] = {0, 0, 2, 2, 6};
    e.param.aQPRegions[1] = {1, 1, 3, 3, 2};
    ASSERT_EQ(e.init(), 0);
    // Noise leaves residual data in the macroblocks. H.264 sends mb_qp_delta only with coded
    // residual or an Intra 16x16 type, so in flat content a macroblock could show the QP of its
    // predecessor rather than that of its region.
    const Bytes& noisy = content("smptehdbars,noise=alls=40:allf=t", W, H, 2);
    ASSERT_EQ(encodeIndex(e.encoder, noisy, W, H, 0), 0);
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    // Gives -1 for a macroblock that was not parsed; no QP expected below is negative, so a gap in
    // the picture fails the check.
    auto qpAt = [&](uint32_t x, uint32_t y) {
        for (const auto& m : s.macroblocks)
            if (m.picture == 0 && m.mbX == x && m.mbY == y)
                return m.qp;
        return -1;
    };
    EXPECT_EQ(qpAt(1, 1), 28);
    EXPECT_EQ(qpAt(0, 0), 24);
    EXPECT_EQ(qpAt(2, 2), 28);
    EXPECT_EQ(qpAt(5, 5), 30);
    EXPECT_EQ(e.recorder.verify(testkit::H264StreamMaker::shared().folder() + "/regions.264", true), "");
}

TEST(EncoderInterface, EdgeCasesOfTheEntryPoints)
{
    // A refused size still hands over the created encoder.
    IFEncoder* enc = nullptr;
    // The width is odd. The output pointer is set in spite of the error code, so the caller owns
    // an encoder and must delete it even after a refusal.
    EXPECT_EQ(H264EncInitSimple(&enc, 5, 175, 144, nullptr, &testkit::H264EncodeRecorder::onOutput, ePacketNAL),
              err::BadEncoderSize);
    ASSERT_NE(enc, nullptr);
    delete enc;
    // Cleared so that the pointer of the deleted encoder cannot be mistaken for the result of the
    // next call.
    enc = nullptr;
    EXPECT_EQ(H264EncInitSimple(&enc, 5, 176, 144, nullptr, &testkit::H264EncodeRecorder::onOutput,
                                static_cast<EPacketType>(3)),
              err::InvalidConfig);
    delete enc;

    // Calls before Init change nothing and call nothing.
    RecordedEncoder e;
    SEncPerfParams pp;
    e.encoder.getEncPerfParams(pp);
    EXPECT_FALSE(e.encoder.setEncPerfParams(pp));
    EXPECT_FALSE(e.encoder.setEncoderPerformLevel(3));
    EXPECT_EQ(e.encoder.setSize(320, 240), err::DecoderState);
    EXPECT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), err::DecoderState);
    // The C entry point answers a null handle with the same code as an encoder that has not been
    // initialised.
    EXPECT_EQ(H264EncEncodeFrame(nullptr, qcif().data(), qcif().data(), qcif().data(), 0, false), err::DecoderState);
    // Looks back over all the calls made on this encoder since its construction.
    EXPECT_TRUE(e.recorder.calls().empty());

    ASSERT_EQ(e.init(), 0);
    // A null plane: 0 and nothing called, not even the end of frame.
    EXPECT_EQ(e.encoder.encodeFrame(qcif().data(), nullptr, qcif().data(), 0, false), 0);
    EXPECT_TRUE(e.recorder.calls().empty());
    // Read again after Init, so pp holds values in force. Each bad copy then differs from it in a
    // single field, which ties the refusal to that field.
    e.encoder.getEncPerfParams(pp);
    SEncPerfParams bad = pp;
    bad.nQP = 52;
    EXPECT_FALSE(e.encoder.setEncPerfParams(bad));
    bad = pp;
    bad.nIQPOffset = 7;
    EXPECT_FALSE(e.encoder.setEncPerfParams(bad));
    // A refused set is not applied in part: the QP is still 26 after the attempt with 52.
    EXPECT_EQ(e.encoder.params().parameters.nQP, 26);
    EXPECT_EQ(e.encoder.calcFrameSNR(qcif().data(), W, qcif().data() + 1, W, W, H), 0.0);
    EXPECT_EQ(e.encoder.setSize(175, 144), err::BadEncoderSize);
    EXPECT_EQ(e.encoder.setSize(0, 144), err::BadEncoderSize);
    // 8194 is even like the accepted sizes, so here it is the magnitude that is refused.
    EXPECT_EQ(e.encoder.setSize(176, 8194), err::BadEncoderSize);
}

// Separates changes that go into the running stream from those that need new parameter sets. QP
// and performance level take effect with the next P picture; a new reference count or frame_num
// width alters the SPS, so the next picture must be an IDR picture behind fresh sets.
TEST(EncoderInterface, RunTimeChangesAndRestart)
{
    RecordedEncoder e;
    // 101 pictures per GOP need 7 bits of frame_num, and no IDR picture falls due by itself within
    // the eight coded here.
    e.param.nPFrameNum = 100;
    ASSERT_EQ(e.init(), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 1), 0);
    SEncPerfParams pp;
    e.encoder.getEncPerfParams(pp);
    pp.nQP = 34;  // the PPS stays: no restart
    ASSERT_TRUE(e.encoder.setEncPerfParams(pp));
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 2), 0);
    pp.nRefFrameNum = 2;  // max_num_ref_frames changes: parameter sets and an IDR picture
    ASSERT_TRUE(e.encoder.setEncPerfParams(pp));
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 3), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 4), 0);
    ASSERT_TRUE(e.encoder.setEncoderPerformLevel(9));
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 5), 0);
    // setQP clamps 60 to 51 and goes on, unlike setEncPerfParams, which refuses a QP out of range.
    e.encoder.setQP(60);
    EXPECT_EQ(e.encoder.params().parameters.nQP, 51);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 6), 0);
    // 1001 pictures per GOP no longer fit 7 bits, and 2 to the 10th is 1024.
    e.encoder.setPFrameNum(1000);  // frame_num width 7 -> 10 bits: restart
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 7), 0);

    const auto pictures = unitsByPicture(e.recorder);
    ASSERT_EQ(pictures.size(), 8u);
    // True at picture 0 for the start, at 3 for the reference count and at 7 for the GOP length;
    // the index is the picture coded right after the change.
    const bool restart[8] = {true, false, false, true, false, false, false, true};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(hasParamSets(pictures[k]), restart[k]) << k;
        EXPECT_EQ(typesOf(pictures[k]).back(), restart[k] ? 5 : 1) << k;
    }
    const ParsedStream s = parseRecorded(e.recorder);
    ASSERT_EQ(s.firstError, 0);
    for (const auto& sl : s.slices) {
        // Picture 2 is the first after the change to 34 and still a P picture under the old PPS,
        // so the new QP has to arrive through slice_qp_delta in the slice header.
        if (sl.picture == 2) {
            EXPECT_EQ(sl.sliceQP, 34);
        }
    }
    EXPECT_EQ(e.recorder.verify(testkit::H264StreamMaker::shared().folder() + "/runtime.264", true), "");
}

// Pictures 0 and 1 are 176x144, 2 and 3 are 320x240, 4 and 5 are 100x100. A size change acts
// between pictures, and the first picture of each pair must carry parameter sets because the SPS
// holds the size.
TEST(EncoderInterface, SetSizeUpAndDownMidStream)
{
    RecordedEncoder e(ePacketNAL);
    ASSERT_EQ(e.init(), 0);
    const Bytes& small = content("testsrc2", 100, 100, 3);
    const Bytes& large = content("testsrc2", 320, 240, 3);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 1), 0);
    ASSERT_EQ(e.encoder.setSize(320, 240), 0);
    ASSERT_EQ(encodeIndex(e.encoder, large, 320, 240, 0), 0);
    ASSERT_EQ(encodeIndex(e.encoder, large, 320, 240, 1), 0);
    ASSERT_EQ(e.encoder.setSize(100, 100), 0);
    ASSERT_EQ(encodeIndex(e.encoder, small, 100, 100, 0), 0);
    ASSERT_EQ(encodeIndex(e.encoder, small, 100, 100, 1), 0);
    const auto pictures = unitsByPicture(e.recorder);
    ASSERT_EQ(pictures.size(), 6u);
    for (int k : {0, 2, 4})
        EXPECT_TRUE(hasParamSets(pictures[k])) << k;
    // Our decoder follows each new size; every picture equals its reconstruction.
    EXPECT_EQ(e.recorder.decoded().firstError(), 0);
    EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5());
    ASSERT_EQ(e.recorder.pictures().size(), 6u);
    EXPECT_EQ(e.recorder.pictures()[2].width, 320);
    // The visible height: 100 lines are coded as 7 macroblock rows, 112 lines, and the rest is
    // cropped.
    EXPECT_EQ(e.recorder.pictures()[5].height, 100);
}

TEST(EncoderInterface, RepeatedAndFailedInitLeaveNothingBehind)
{
    RecordedEncoder e;
    e.param.nThreadNum = 3;
    ASSERT_EQ(e.init(), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
    // An Init that fails on a running encoder does not fall back to the earlier setup: the encode
    // call after it is refused until an Init succeeds.
    e.param.nWidth = 99;
    EXPECT_EQ(e.init(), err::BadEncoderSize);
    EXPECT_EQ(encodeIndex(e.encoder, qcif(), W, H, 1), err::DecoderState);
    e.param.nWidth = W;
    // Drops what the first run recorded, so the decoded stream starts with the parameter sets of
    // the next Init.
    e.recorder.reset();
    ASSERT_EQ(e.init(), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 1), 0);
    // Init on an encoder that is already running starts a new sequence. The recorder is not reset
    // here, so decoder and reconstruction are compared across both sequences in one stream.
    ASSERT_EQ(e.init(), 0);
    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 2), 0);
    EXPECT_EQ(e.recorder.decoded().firstError(), 0);
    EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5());
}

// Deletes the encoder between two P pictures with no closing call before it, once with a single
// band and once with three.
TEST(EncoderInterface, ReleaseMidStream)
{
    for (int bands : {1, 3}) {
        auto* enc = new CEncoder();
        SEncAdvancedParam p;
        testkit::H264EncodeRecorder rec(ePacketAnnexB);
        // Has to come before Init, which gets the callbacks through p. The recorder is declared
        // outside the encoder's lifetime and is still there when the encoder is deleted.
        rec.attach(p);
        p.nThreadNum = bands;
        p.bDeblocking = true;
        ASSERT_EQ(enc->Init(&p), 0);
        ASSERT_EQ(encodeIndex(*enc, qcif(), W, H, 0), 0);
        ASSERT_EQ(encodeIndex(*enc, qcif(), W, H, 1), 0);
        IFEncoder* base = enc;
        // Deleting through the interface type needs its virtual destructor to reach the destructor
        // of CEncoder.
        delete base;
        // Deleting adds no picture: the two encode calls had already delivered theirs.
        EXPECT_EQ(rec.pictures().size(), 2u);
    }
}

namespace {

// One expected header value: unit is matched as part of the unit's title, field by its name in the
// trace.
struct OracleExpect {
    const char* unit;
    const char* field;
    int64_t value;
};

// The first value of field in the first unit whose title holds unit; -1 when none.
int64_t oracleValue(const std::vector<testkit::OracleUnit>& units, const char* unit, const char* field)
{
    for (const auto& u : units) {
        if (u.title.find(unit) == std::string::npos)
            continue;
        // A matching unit without the field does not end the search; a later unit with the same
        // title can still supply it.
        const auto v = u.values(field);
        if (!v.empty())
            return v.front();
    }
    return -1;
}

} // namespace

// ffmpeg's header trace of what the encoder derives and writes at Init.
TEST(EncoderHeaders, OracleShowsTheParameterSetsOfEachConfiguration)
{
    const char* sps = "Sequence Parameter Set";
    const char* pps = "Picture Parameter Set";
    // Values worked out from the configuration: a width of 100 needs 7 macroblocks, so
    // pic_width_in_mbs_minus1 is 6, and the surplus of 112 - 100 = 12 samples is 6 crop units,
    // since 4:2:0 crops in steps of two. 480 lines are 30 rows, stored as 29. The rows list only
    // the fields that matter to them; others go unchecked.
    const struct {
        const char* name;
        int width, height;
        bool high;
        std::vector<OracleExpect> expect;
    } cases[] = {
        {"qcif", 176, 144, false,
         {{sps, "profile_idc", 66}, {sps, "constraint_set0_flag", 1}, {sps, "constraint_set1_flag", 1},
          {sps, "level_idc", 21}, {sps, "pic_order_cnt_type", 2}, {sps, "max_num_ref_frames", 1},
          {sps, "log2_max_frame_num_minus4", 5}, {sps, "frame_cropping_flag", 0},
          {sps, "vui_parameters_present_flag", 0}, {sps, "direct_8x8_inference_flag", 0},
          {pps, "pic_init_qp_minus26", 0}, {pps, "num_ref_idx_l0_default_active_minus1", 0},
          {pps, "deblocking_filter_control_present_flag", 1}, {pps, "constrained_intra_pred_flag", 0}}},
        {"crop", 100, 100, false,
         {{sps, "frame_cropping_flag", 1}, {sps, "frame_crop_left_offset", 0}, {sps, "frame_crop_right_offset", 6},
          {sps, "frame_crop_top_offset", 0}, {sps, "frame_crop_bottom_offset", 6},
          {sps, "pic_width_in_mbs_minus1", 6}}},
        {"high", 176, 144, true,
         {{sps, "profile_idc", 100}, {sps, "constraint_set0_flag", 0}, {sps, "constraint_set1_flag", 0},
          {sps, "direct_8x8_inference_flag", 1}, {pps, "transform_8x8_mode_flag", 1},
          {pps, "pic_scaling_matrix_present_flag", 0}, {pps, "second_chroma_qp_index_offset", 0}}},
        {"vga", 640, 480, false, {{sps, "level_idc", 30}, {sps, "pic_height_in_map_units_minus1", 29}}},
    };
    for (const auto& t : cases) {
        RecordedEncoder e(ePacketAnnexB, {false, false});
        e.param.nWidth = t.width;
        e.param.nHeight = t.height;
        e.param.bTransform8x8 = t.high;
        ASSERT_EQ(e.init(), 0) << t.name;
        ASSERT_EQ(encodeIndex(e.encoder, content("testsrc2", t.width, t.height, 2), t.width, t.height, 0), 0);
        // The case name is part of the file name, so the streams of the four cases do not
        // overwrite one another.
        const std::string path = testkit::H264StreamMaker::shared().folder() + "/headers_" + t.name + ".264";
        ASSERT_TRUE(e.recorder.writeAnnexB(path));
        std::string error;
        const auto oracle = testkit::headerOracle(path, &error);
        ASSERT_FALSE(oracle.empty()) << error;
        for (const auto& x : t.expect)
            EXPECT_EQ(oracleValue(oracle, x.unit, x.field), x.value) << t.name << ": " << x.field;
    }
}

// Annex B start codes: four bytes before the parameter sets and the first slice of a
// picture, three before the other slices; framing 0 carries the same units without
// start codes and emulation prevention.
TEST(EncoderHeaders, StartCodesAndBareUnitsAgree)
{
    RecordedEncoder annexB(ePacketAnnexB, {false, false});
    RecordedEncoder bare(ePacketNAL, {false, false});
    // Both encoders get the same settings and the same pictures, which is what lets their units be
    // compared one by one. Two bands give a picture at least two slices, so the three-byte start
    // code occurs in each of them.
    for (RecordedEncoder* e : {&annexB, &bare}) {
        e->param.nThreadNum = 2;
        e->param.nMaxNALSize = 512;
        e->param.nQP = 0;
        ASSERT_EQ(e->init(), 0);
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(encodeIndex(e->encoder, content("checkerboard", W, H, 3), W, H, k), 0);
    }
    const auto withCodes = unitsByPicture(annexB.recorder);
    const auto plain = unitsByPicture(bare.recorder);
    ASSERT_EQ(withCodes.size(), plain.size());
    for (std::size_t p = 0; p < withCodes.size(); ++p) {
        // Equal counts are required before the loop indexes both lists with the same i.
        ASSERT_EQ(withCodes[p].size(), plain[p].size()) << p;
        ASSERT_GE(withCodes[p].size(), 2u);
        bool firstSlice = true;
        for (std::size_t i = 0; i < withCodes[p].size(); ++i) {
            const Bytes& u = withCodes[p][i];
            const int type = nalType(u);
            // firstSlice is still true when the first slice itself is tested and is cleared after
            // the comparison, so the slice following it is the first to expect three bytes.
            const bool four = type == 7 || type == 8 || firstSlice;
            const Bytes code4 = {0, 0, 0, 1};
            const Bytes code3 = {0, 0, 1};
            // Compares as many bytes as the chosen code has, from the front of the unit. A
            // three-byte code does not match a four-byte one, because the third byte is 1 in one
            // and 0 in the other.
            EXPECT_TRUE(std::equal(four ? code4.begin() : code3.begin(), four ? code4.end() : code3.end(), u.begin()))
                << "picture " << p << " unit " << i;
            if (type == 1 || type == 5)
                firstSlice = false;
            EXPECT_EQ(testkit::toPlainNal(u), plain[p][i]) << "picture " << p << " unit " << i;
        }
    }
}

// idr_pic_id stays within its 16 bits: the 65536th IDR picture carries 0.
TEST(EncoderFrameLoop, IdrPicIdWrapsAt65536)
{
    RecordedEncoder e(ePacketNAL, {false, false});
    // One macroblock per picture keeps 65537 encode calls affordable, and gives one slice, hence
    // one id, per picture.
    e.param.nWidth = 16;
    e.param.nHeight = 16;
    e.param.nPFrameNum = 0;
    // With period 0 the parameter sets are written at the start and not repeated, so after the
    // reset below the recording holds slices only.
    e.param.nParamSetPeriod = 0;
    ASSERT_EQ(e.init(), 0);
    const Bytes frame(16 * 16 * 3 / 2, 128);
    // Counting from 1, these pictures use up the ids 1 to 65535. The next two therefore carry 0
    // and 1.
    for (int k = 0; k < 65535; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, frame, 16, 16, 0), 0);
    // Discards the long run, so only the two pictures around the wrap are parsed.
    e.recorder.reset();
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(encodeIndex(e.encoder, frame, 16, 16, 0), 0);
    // The parameter sets from a fresh encoder of the same record, then the slices of
    // IDR pictures 65536 and 65537.
    RecordedEncoder start(ePacketNAL, {false, false});
    start.param = e.param;
    // The copied record still carries the callbacks of e. Attaching again points them at the new
    // recorder; otherwise the output would land among the calls of e.
    start.recorder.attach(start.param);
    ASSERT_EQ(start.init(), 0);
    ASSERT_EQ(encodeIndex(start.encoder, frame, 16, 16, 0), 0);
    testkit::H264ParseDriver driver(ePacketNAL);
    std::vector<uint32_t> ids;
    driver.onSliceHeader = [&](const CParamCenter& c, const CAnalyzer&) { ids.push_back(c.idr_pic_id); };
    // Calls 0 and 1 are SPS and PPS. The slice of this fresh encoder is left out, as its id would
    // otherwise join the list.
    for (int i = 0; i < 2; ++i)
        driver.feed(start.recorder.calls()[i].data);
    for (const auto& call : e.recorder.calls()) {
        if (!call.endOfFrame) {
            EXPECT_EQ(driver.feed(call.data), 0);
        }
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1}));
}

namespace {

// A frame-info callback that fails once, at picture failAt, as memory running out
// inside the picture would.
struct FailingInfo {
    // Not owned; the test keeps the recorder alive longer than the encoder that calls back.
    testkit::H264EncodeRecorder* recorder;
    int calls = 0;
    int failAt;
    static void onInfo(void* user, SFrameInfo* info)
    {
        auto* self = static_cast<FailingInfo*>(user);
        // The count goes up even when the call throws, so with failAt 2 the third call fails and
        // the fourth, the retry, passes.
        if (self->calls++ == self->failAt)
            throw std::bad_alloc();
        testkit::H264EncodeRecorder::onFrameInfo(self->recorder, info);
    }
    // Output and frame info share one user pointer, so this callback too has to unwrap the
    // recorder before it forwards.
    static bool onOutput(void* user, const unsigned char* data, int length)
    {
        return testkit::H264EncodeRecorder::onOutput(static_cast<FailingInfo*>(user)->recorder, data, length);
    }
};

} // namespace

// A failed picture leaves frame_num as it was: its retry codes the same number.
TEST(EncoderFrameLoop, FailedPictureIsRetriedWithTheSameNumbers)
{
    for (int bands : {1, 3}) {
        testkit::H264EncodeRecorder rec(ePacketNAL, {false, false});
        FailingInfo fail{&rec, 0, 2};
        SEncAdvancedParam p;
        p.ePacketType = ePacketNAL;
        p.nThreadNum = bands;
        p.pfnOutput = &FailingInfo::onOutput;
        p.pfnFrameInfo = &FailingInfo::onInfo;
        p.pUserData = &fail;
        CEncoder enc;
        ASSERT_EQ(enc.Init(&p), 0);
        // The bad_alloc thrown in the callback must come back as a return code, not leave
        // encodeFrame as an exception, and the encoder must accept the next picture without a new
        // Init.
        const int results[5] = {0, 0, err::OutOfMemory, 0, 0};
        // The calls use source pictures 0, 1, 2, 3, 3: the retry does not depend on being given
        // the same picture again.
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(encodeIndex(enc, qcif(), W, H, std::min(k, 3)), results[k]) << k;
        testkit::H264ParseDriver driver(ePacketNAL);
        std::vector<uint32_t> frameNums;
        driver.onSliceHeader = [&](const CParamCenter& c, const CAnalyzer&) {
            // Equal neighbours are stored once. This folds the slices of several bands and also
            // the failed picture and its retry, both numbered 2. Had the failure used up a number,
            // the list would be 1, 2, 3, 4.
            if (c.slice_type == 0 && (frameNums.empty() || frameNums.back() != c.frame_num))
                frameNums.push_back(c.frame_num);
        };
        for (const auto& call : rec.calls())
            if (!call.endOfFrame)
                driver.feed(call.data);
        // P pictures 1, 2 (failed after its units left), 2 again, 3.
        EXPECT_EQ(frameNums, (std::vector<uint32_t>{1, 2, 3})) << bands << " bands";
        // Five calls less the failed one, whose frame info never reached the recorder.
        EXPECT_EQ(rec.pictures().size(), 4u);
    }
}

// The band's macroblock follows the picture type, so IDR pictures quantise with the
// intra rounding and the P pictures after them with the inter one, also at an unchanged QP.
TEST(EncoderBands, MacroblockRoundingFollowsThePictureType)
{
    CEncThread band;
    // The order covers IDR to P, P to P and P to IDR on one band object. As the QP stays at 26,
    // skipping the calculation for an unchanged QP would leave the rounding of the previous
    // picture type in place.
    for (const bool idr : {true, false, false, true}) {
        // Comes before setMBQP, because the quantiser constants depend on the picture type set
        // here.
        band.preparePicture(idr, 0);
        band.macroblock.setMBQP(26);
        // Built anew on each pass, so the expected offsets carry nothing over from the picture
        // before.
        QPConst expected;
        expected.calcQPConstEnc(26, idr);
        EXPECT_EQ(band.macroblock.intraPic, idr ? 1 : 0);
        EXPECT_EQ(band.macroblock.qpConstY.nOffset, expected.nOffset) << "idr " << idr;
        EXPECT_EQ(band.macroblock.qpConstY.nOffsetDC, expected.nOffsetDC) << "idr " << idr;
    }
}
