// The encoder's parameter centre: presets, checks at Init, the parameter-set values
// it derives, run-time re-derivation, and the level table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include "CParamCenterEnc.h"
#include "LevelLimits.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// A centre completed from p as Init completes it.
struct Centre {
    explicit Centre(const SEncAdvancedParam& p)
    {
        // The order matters: checkEncParam corrects the copied parameters in place, and
        // loadDefaultPS then derives the parameter-set values from the corrected ones.
        c.parameters = p;
        c.checkEncParam();
        c.loadDefaultPS();
    }
    CParamCenterEnc c;
};

SEncAdvancedParam sized(int w, int h)
{
    SEncAdvancedParam p;
    p.nWidth = w;
    p.nHeight = h;
    return p;
}

} // namespace

TEST(LevelLimitsTable, ChecksumAndOrder)
{
    EXPECT_EQ(checksum(gcTable_LevelLimits), 0x5F41F1A9u);
    // Every limit grows (or stays) with the level: a transposed digit usually breaks it.
    for (std::size_t i = 1; i < std::size(gcTable_LevelLimits); ++i) {
        // Neighbours suffice, as the order carries along the table. A wrong value that keeps the
        // order is left to the checksum above.
        const SLevelLimits& a = gcTable_LevelLimits[i - 1];
        const SLevelLimits& b = gcTable_LevelLimits[i];
        EXPECT_LE(a.MaxMBPS, b.MaxMBPS) << i;
        EXPECT_LE(a.MaxFS, b.MaxFS) << i;
        EXPECT_LE(a.MaxDpbMbs, b.MaxDpbMbs) << i;
    }
}

TEST(EncoderPresets, LevelAboveNineActsAsNine)
{
    CParamCenterEnc a, b;
    a.setPerfParams(12u);
    b.setPerfParams(9u);
    EXPECT_EQ(a.parameters.nQP, 22);
    EXPECT_EQ(a.parameters.nSearchRange, 80);
    SEncPerfParams pa, pb;
    a.getPerfParams(pa);
    b.getPerfParams(pb);
    // Member by member: the padding of the two records is whatever their stack held.
    const auto fields = [](const SEncPerfParams& p) {
        // The mode flags go into a vector because a bare array would decay to a pointer in the
        // tuple, and two different records would then never compare equal.
        return std::make_tuple(p.nMETermThreshold, p.nIQPOffset, p.nParamSetPeriod, p.nPFrameNum, p.nQP,
                               p.nTemporalLayers, p.nSearchRange, p.nIntraThreshold, p.nRefFrameNum,
                               std::vector<bool>(p.abMBModes, p.abMBModes + 10), p.bIntra16x16Check,
                               p.bIntra4x4Fast, p.bIntra16x16Fast, p.bDeblocking, p.bUnused, p.bPerfFlag);
    };
    EXPECT_TRUE(fields(pa) == fields(pb));
}

TEST(EncoderPresets, DeblockingOnlyThroughTheSimpleSetUp)
{
    CParamCenterEnc c;
    // Cleared first, so that the expectation shows the preset itself does not switch the filter
    // on. The simple set-up below turns it on at the same level 5.
    c.parameters.bDeblocking = false;
    c.setPerfParams(5u);
    EXPECT_FALSE(c.parameters.bDeblocking);
    EXPECT_EQ(c.deblockFilter, nullptr);

    SEncAdvancedParam p;
    p.setValuesSimple(5, 320, 240, nullptr, nullptr, ePacketNAL);
    EXPECT_TRUE(p.bDeblocking);
    EXPECT_EQ(p.nParamSetPeriod, 5);
    EXPECT_EQ(p.nQP, 28);
    EXPECT_EQ(p.nSearchRange, 64);
    EXPECT_EQ(p.nWidth, 320);
    EXPECT_EQ(p.ePacketType, ePacketNAL);
    // Level 0 has no partitions below 16x16 and no intra in P pictures.
    p.setValuesSimple(0, 320, 240, nullptr, nullptr, ePacketNAL);
    EXPECT_FALSE(p.bDeblocking);
    EXPECT_FALSE(p.abMBModes[2]);
    EXPECT_FALSE(p.abMBModes[8]);
    EXPECT_EQ(p.nSearchRange, 32);
}

TEST(EncoderParams, FrameNumWidthFromGopLength)
{
    // The rows sit on the edges: 14 P pictures still fit 4 bits and 15 need 5, so b bits serve up
    // to 2^b - 2, which is 65534 at 16 bits. Lengths outside that, such as -3 and 70000, end at
    // the limits of 4 and 16.
    const struct { int n; int bits; } cases[] = {
        {0, 4}, {14, 4}, {15, 5}, {500, 9}, {65534, 16}, {70000, 16}, {-3, 4}};
    for (const auto& t : cases) {
        SEncAdvancedParam p;
        p.nPFrameNum = t.n;
        Centre c(p);
        EXPECT_EQ(c.c.log2_max_frame_num, t.bits) << t.n;
        EXPECT_EQ(c.c.log2_max_pic_order_cnt_lsb, t.bits) << t.n;
        EXPECT_EQ(c.c.MaxFrameNum, 1u << t.bits) << t.n;
    }
}

TEST(EncoderParams, PaddedSizeAndCropping)
{
    // Sizes round up to whole macroblocks and the crop is the excess in luma samples: 100 lines
    // need 7 rows, or 112 lines, leaving 12 to crop. With both excesses zero the cropping flag
    // stays off.
    const struct { int w, h; uint32_t mbW, mbH; int right, bottom; bool crop; } cases[] = {
        {176, 100, 11, 7, 0, 12, true},
        {100, 100, 7, 7, 12, 12, true},
        {176, 144, 11, 9, 0, 0, false},
        {2, 2, 1, 1, 14, 14, true},
    };
    for (const auto& t : cases) {
        Centre c(sized(t.w, t.h));
        EXPECT_EQ(c.c.PicWidthInMbs, t.mbW) << t.w;
        EXPECT_EQ(c.c.PicHeightInMbs, t.mbH) << t.h;
        EXPECT_EQ(c.c.PicHeightInSamples, 16 * t.mbH);
        EXPECT_EQ(c.c.crop_right, t.right);
        EXPECT_EQ(c.c.crop_bottom, t.bottom);
        EXPECT_EQ(c.c.frame_cropping_flag, t.crop);
    }
}

TEST(EncoderParams, ClampsAtInit)
{
    SEncAdvancedParam p;
    // Four temporal layers need four references, so the single one asked for is raised, and the
    // parameter set follows the raised value.
    p.nTemporalLayers = 4;
    p.nRefFrameNum = 1;
    Centre layers(p);
    EXPECT_EQ(layers.c.parameters.nRefFrameNum, 4);
    EXPECT_EQ(layers.c.max_num_ref_frames, 4);

    // The search range is rounded down to a multiple of 4 and kept within 4 to 124: 70 becomes 68,
    // while 3 is lifted to 4.
    const struct { int in, out; } ranges[] = {{70, 68}, {3, 4}, {200, 124}, {64, 64}};
    for (const auto& t : ranges) {
        SEncAdvancedParam q;
        q.nSearchRange = t.in;
        EXPECT_EQ(Centre(q).c.parameters.nSearchRange, t.out) << t.in;
    }

    SEncAdvancedParam q;
    q.nQP = 60;
    q.nBitrate = 10;
    q.dFrameRate = 1.0;
    q.nBufferBits = 0;
    q.nMaxNALSize = 10;
    q.nMinQP = -4;
    q.nMaxQP = 70;
    q.bRateControl = 7;
    // With both of these modes off, the check turns mode 8 back on.
    q.abMBModes[8] = q.abMBModes[9] = false;
    q.nParamSetPeriod = -1;
    Centre c(q);
    EXPECT_EQ(c.c.parameters.nQP, 51);
    EXPECT_EQ(c.c.parameters.nBitrate, 50000);
    EXPECT_EQ(c.c.parameters.dFrameRate, 5.0);
    EXPECT_EQ(c.c.parameters.nBufferBits, 10000);
    EXPECT_EQ(c.c.parameters.nMaxNALSize, 512);
    EXPECT_EQ(c.c.parameters.nMinQP, 1);
    EXPECT_EQ(c.c.parameters.nMaxQP, 51);
    EXPECT_EQ(c.c.parameters.bRateControl, 1);
    EXPECT_TRUE(c.c.parameters.abMBModes[8]);
    EXPECT_EQ(c.c.parameters.nParamSetPeriod, 0);
    // Derived from the corrected nQP, not from the 60 that was asked for.
    EXPECT_EQ(c.c.pic_init_qp, 51);
}

TEST(EncoderParams, FrameRateNaNAndHugeAreTamed)
{
    // NaN compares false with both limits, so a plain clamp could let it through; it gets 25
    // instead. The infinities order normally and land on the limits of 1000 and 5.
    const struct { double in, out; } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 25.0}, {1e12, 1000.0},
        {std::numeric_limits<double>::infinity(), 1000.0}, {-std::numeric_limits<double>::infinity(), 5.0}};
    for (const auto& t : cases) {
        SEncAdvancedParam p;
        p.dFrameRate = t.in;
        EXPECT_EQ(Centre(p).c.parameters.dFrameRate, t.out) << t.in;
    }
}

TEST(EncoderParams, RefusedConfigurations)
{
    // The refused rows lie just outside the limits and the last two, with code 0, lie on them.
    // Sizes must be even, positive and at most 8192. In framing 2 the packet size runs from 32 to
    // 65535 and the mode from 0 to 2.
    const struct { int w, h, framing, rtpSize, rtpMode, code; } cases[] = {
        {175, 144, 1, 1400, 0, err::BadEncoderSize},
        {176, 0, 1, 1400, 0, err::BadEncoderSize},
        {-176, 144, 1, 1400, 0, err::BadEncoderSize},
        {8194, 144, 1, 1400, 0, err::BadEncoderSize},
        {176, 144, 3, 1400, 0, err::InvalidConfig},
        {176, 144, -1, 1400, 0, err::InvalidConfig},
        {176, 144, 2, 31, 0, err::InvalidConfig},
        {176, 144, 2, 65536, 0, err::InvalidConfig},
        {176, 144, 2, 1400, 3, err::InvalidConfig},
        {8192, 2, 1, 1400, 0, 0},
        {176, 144, 2, 32, 2, 0},
    };
    for (const auto& t : cases) {
        // Set up by hand instead of through Centre, so that checkEncParam runs alone inside codeOf
        // and no parameter sets are derived from a refused configuration.
        CParamCenterEnc c;
        c.parameters.nWidth = t.w;
        c.parameters.nHeight = t.h;
        c.parameters.ePacketType = t.framing;
        c.parameters.nRTPPacketSize = t.rtpSize;
        c.parameters.nRTPMode = t.rtpMode;
        EXPECT_EQ(codeOf([&] { c.checkEncParam(); }), t.code) << t.w << "x" << t.h << " framing " << t.framing;
    }
}

TEST(EncoderParams, LevelIdcFromSizeRateAndReferences)
{
    // A level must hold the picture size, the macroblock rate and the references together. 640x480
    // is 40 x 30 = 1200 macroblocks: at 25 fps that is 30000 a second, above the 20250 of level
    // 2.2, while 15 fps needs 18000 and fits. 1920x1080 is 8160 macroblocks, so four references
    // take 32640 of the 32768 that level 4.1 allows.
    const struct { int w, h; double fps; uint16_t refs; int level; } cases[] = {
        {176, 144, 25, 1, 21},
        {1280, 720, 25, 1, 31},
        {1920, 1080, 25, 1, 41},
        {640, 480, 25, 1, 30},   // 22 allows only 16.9 fps at this size
        {640, 480, 15, 1, 22},
        {176, 144, 25, 4, 21},
        {1280, 720, 25, 4, 31},
        {1920, 1080, 25, 4, 41},
        {1920, 1080, 60, 1, 42},
        {8192, 2, 5, 1, 51},     // 512 macroblocks wide: beyond sqrt(8 MaxFS) until level 5.1
        {8192, 8192, 1000, 4, 62},  // nothing holds it: the last row
    };
    for (const auto& t : cases) {
        SEncAdvancedParam p = sized(t.w, t.h);
        p.dFrameRate = t.fps;
        p.nRefFrameNum = t.refs;
        EXPECT_EQ(Centre(p).c.level_idc, t.level) << t.w << "x" << t.h << "@" << t.fps;
    }
}

TEST(EncoderParams, ParameterSetDefaults)
{
    SEncAdvancedParam base;
    Centre b(base);
    EXPECT_EQ(b.c.profile_idc, 66);
    EXPECT_TRUE(b.c.constraint_set_flags[0]);
    EXPECT_TRUE(b.c.constraint_set_flags[1]);
    EXPECT_FALSE(b.c.direct_8x8_inference_flag);
    // Type 2 takes the output order from the decoding order, which suits a stream without
    // reordered pictures.
    EXPECT_EQ(b.c.pic_order_cnt_type, 2);
    EXPECT_EQ(b.c.disable_deblocking_filter_idc, 1u);
    EXPECT_EQ(b.c.pic_init_qp, 26);

    SEncAdvancedParam high;
    // The 8x8 transform alone moves the profile from Baseline (66) to High (100), and both
    // constraint flags drop with it.
    high.bTransform8x8 = true;
    high.bDeblocking = true;
    high.nThreadNum = 3;
    high.bConstrainedIntraPred = true;
    Centre h(high);
    EXPECT_EQ(h.c.profile_idc, 100);
    EXPECT_FALSE(h.c.constraint_set_flags[0]);
    EXPECT_FALSE(h.c.constraint_set_flags[1]);
    EXPECT_TRUE(h.c.direct_8x8_inference_flag);
    EXPECT_TRUE(h.c.transform_8x8_mode_flag);
    EXPECT_TRUE(h.c.constrained_intra_pred_flag);
    // Value 2 filters inside slices but not across their edges, so bands need no samples of their
    // neighbours for it. With bExtOptions at 0 the value becomes 0, which filters across slice
    // edges too.
    EXPECT_EQ(h.c.disable_deblocking_filter_idc, 2u);
    high.bExtOptions = 0;
    EXPECT_EQ(Centre(high).c.disable_deblocking_filter_idc, 0u);
}

TEST(EncoderParams, RunTimeChangesReportParameterSetChanges)
{
    SEncAdvancedParam p;
    p.nPFrameNum = 10;
    Centre c(p);
    SEncPerfParams pp;
    c.c.getPerfParams(pp);
    // The result tells whether the parameter sets changed, so writing back what was just read must
    // give false.
    EXPECT_FALSE(c.c.setPerfParams(pp));          // nothing changed
    pp.nQP = 30;
    EXPECT_FALSE(c.c.setPerfParams(pp));          // the PPS keeps its pic_init_qp
    EXPECT_EQ(c.c.parameters.nQP, 30);
    pp.nRefFrameNum = 3;
    EXPECT_TRUE(c.c.setPerfParams(pp));
    EXPECT_EQ(c.c.max_num_ref_frames, 3);
    EXPECT_EQ(c.c.num_ref_idx_l0_default_active, 3);
    // 100 P pictures exceed the 62 that 6 bits serve, so the width grows to 7 and the parameter
    // sets change.
    pp.nPFrameNum = 100;
    EXPECT_TRUE(c.c.setPerfParams(pp));
    EXPECT_EQ(c.c.log2_max_frame_num, 7);
    // Layers 4 raise the references also at run time.
    pp.nTemporalLayers = 4;
    // One reference is asked for, but the layers raise it to 4. That differs from the 3 in force,
    // so a change is reported.
    pp.nRefFrameNum = 1;
    EXPECT_TRUE(c.c.setPerfParams(pp));
    EXPECT_EQ(c.c.parameters.nRefFrameNum, 4);
    pp.bDeblocking = true;
    // The result is left unchecked here; what counts is that the filter pointer is set and cleared
    // along with the flag.
    c.c.setPerfParams(pp);
    EXPECT_NE(c.c.deblockFilter, nullptr);
    pp.bDeblocking = false;
    c.c.setPerfParams(pp);
    EXPECT_EQ(c.c.deblockFilter, nullptr);
}

TEST(EncoderParams, ReferenceRange)
{
    SEncAdvancedParam p;
    p.nRefFrameNum = 3;
    Centre one(p);
    // Starting values that no valid range has, so an output left unwritten would fail the checks.
    int first = -1, end = -1;
    one.c.getRefPicIdx(first, end);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 3);
    p.nTemporalLayers = 3;
    Centre layered(p);
    // Without layers the range is half-open over the references, 0 to 3 here. With layers it
    // narrows to the one entry that referenceChoice names, so choice 1 gives 1 to 2.
    layered.c.referenceChoice = 1;
    layered.c.getRefPicIdx(first, end);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(end, 2);
}
