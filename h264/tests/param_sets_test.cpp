// Parameter sets and slice headers on hand-made bitstreams: values stored, and the
// codes of everything outside the supported subset.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CParamCenter.h"
#include "H264Exception.h"
#include "H264ParamSetWriter.h"
#include "H264ParseDriver.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// The three field sets a test case is written from. Tests change single fields of a default
// Scenario, so the defaults have to stay a stream that decodes: the first row of the table below
// passes them unchanged and expects 0 from each step.
struct Scenario {
    SpsFields sps;
    PpsFields pps;
    SliceFields slice;
};

// A sliceCode of 0 beside a non-zero paramSetCode means that the slice was not fed, not that it
// was accepted.
struct Outcome {
    int paramSetCode = 0;  // from passing the SPS and PPS packets in
    int sliceCode = 0;     // from the slice packet (activation and header)
};

// Takes the driver from the caller, so that a test can look at d.center, the activation count or a
// callback's results after the packets have gone in. Feeding stops at the first non-zero code.
Outcome run(const Scenario& s, H264ParseDriver& d)
{
    Outcome o;
    // The order SPS, PPS, slice matters because the slice is what makes the driver look up the
    // sets by id; a set that has not arrived by then gives MissingParamSet.
    o.paramSetCode = d.feed(makeSPS(s.sps));
    if (o.paramSetCode == 0)
        o.paramSetCode = d.feed(makePPS(s.pps));
    // The writer needs both sets as well as the slice fields, since they decide which header
    // fields exist and how wide they are. For example, frame_num takes log2_max_frame_num bits,
    // and cabac_init_idc is present only with entropy_coding_mode_flag set.
    if (o.paramSetCode == 0)
        o.sliceCode = d.feed(makeSlice(s.sps, s.pps, s.slice));
    return o;
}

// A new driver for each call keeps parameter sets of one case from reaching the next. Without
// that, a case that names a missing PPS could find one left by an earlier row.
Outcome run(const Scenario& s)
{
    H264ParseDriver d(ePacketNAL);
    return run(s, d);
}

// A non-IDR P slice: NAL type 1, with slice_type 5 meaning P for the whole picture. nal_ref_idc
// must not be 0, because the marking syntax that several cases fill in is present only for
// reference pictures.
Scenario pSlice()
{
    Scenario s;
    s.sps.max_num_ref_frames = 2;
    s.slice.nal_unit_type = 1;
    s.slice.nal_ref_idc = 2;
    s.slice.slice_type = 5;
    s.slice.frame_num = 1;
    return s;
}

// Both settings are needed for the High tools: profile_idc 100 makes the SPS carry the chroma
// format, bit depth and scaling fields, and the extension flag makes the PPS carry the 8x8
// transform flag, scaling matrix and second chroma offset.
Scenario highProfile()
{
    Scenario s;
    s.sps.profile_idc = 100;
    s.pps.extension = true;
    return s;
}

} // namespace

TEST(ParamSets, CodesOfStreamsOutsideTheSubset)
{
    // Each row copies base, applies change to the copy and names the two codes expected from
    // run(). The name is printed on failure, as the loop gives no other hint of the row.
    struct Case {
        const char* name;
        Scenario base;
        std::function<void(Scenario&)> change;
        int paramSetCode;
        int sliceCode;
    };
    // Out-of-range values in a parameter set are expected as sliceCode, because the stored sets
    // are interpreted when a slice activates them; only the oversized SPS is refused on arrival.
    // Limits are tested on both sides, such as 120 and 121 macroblocks or 64 and 65 marking
    // operations. Derived values: QP is 26 + 29 = 55 or 26 - 27 = -1, a filter offset of 7 means
    // 14, and crops of 44 + 44 units remove 176 luma samples. The huge crop offset would wrap if
    // doubled in 32 bits.
    const Case cases[] = {
        {"baseline I slice", Scenario{}, [](Scenario&) {}, 0, 0},
        {"baseline P slice", pSlice(), [](Scenario&) {}, 0, 0},
        {"high with 8x8 transform", highProfile(), [](Scenario& s) { s.pps.transform_8x8_mode_flag = true; }, 0, 0},
        {"high SPS scaling matrix", highProfile(), [](Scenario& s) { s.sps.seq_scaling_matrix_present_flag = true; }, 0, err::ProfileTool},
        {"PPS scaling matrix", highProfile(), [](Scenario& s) { s.pps.pic_scaling_matrix_present_flag = true; }, 0, err::ProfileTool},
        {"baseline weighted prediction", pSlice(), [](Scenario& s) { s.pps.weighted_pred_flag = true; s.slice.weights[0].resize(1); }, 0, err::ProfileTool},
        {"baseline weighted bipred", Scenario{}, [](Scenario& s) { s.pps.weighted_bipred_idc = 1; }, 0, err::ProfileTool},
        {"main with 8x8 transform", Scenario{}, [](Scenario& s) { s.sps.profile_idc = 77; s.pps.extension = true; s.pps.transform_8x8_mode_flag = true; }, 0, err::ProfileTool},
        {"extended profile 88", Scenario{}, [](Scenario& s) { s.sps.profile_idc = 88; }, 0, err::Profile},
        {"high 10 profile 110", highProfile(), [](Scenario& s) { s.sps.profile_idc = 110; s.sps.bit_depth_luma_minus8 = 2; }, 0, err::Profile},
        {"4:0:0", highProfile(), [](Scenario& s) { s.sps.chroma_format_idc = 0; }, 0, err::ChromaFormat},
        {"4:2:2", highProfile(), [](Scenario& s) { s.sps.profile_idc = 122; s.sps.chroma_format_idc = 2; }, 0, err::ChromaFormat},
        {"4:4:4", highProfile(), [](Scenario& s) { s.sps.profile_idc = 244; s.sps.chroma_format_idc = 3; }, 0, err::ChromaFormat},
        {"field coding", Scenario{}, [](Scenario& s) { s.sps.frame_mbs_only_flag = false; }, 0, err::ProfileTool},
        {"width 121 macroblocks", Scenario{}, [](Scenario& s) { s.sps.pic_width_in_mbs_minus1 = 120; }, 0, err::PicWidth},
        {"height 121 macroblocks", Scenario{}, [](Scenario& s) { s.sps.pic_height_in_map_units_minus1 = 120; }, 0, err::PicHeight},
        {"120 x 120 macroblocks", Scenario{}, [](Scenario& s) { s.sps.pic_width_in_mbs_minus1 = 119; s.sps.pic_height_in_map_units_minus1 = 119; }, 0, 0},
        {"cropping the whole width", Scenario{}, [](Scenario& s) { s.sps.frame_cropping_flag = true; s.sps.crop[0] = 44; s.sps.crop[1] = 44; }, 0, err::Cropping},
        {"cropping the whole height", Scenario{}, [](Scenario& s) { s.sps.frame_cropping_flag = true; s.sps.crop[3] = 72; }, 0, err::Cropping},
        {"huge crop offset", Scenario{}, [](Scenario& s) { s.sps.frame_cropping_flag = true; s.sps.crop[0] = 0xFFFFFFF0u; }, 0, err::Cropping},
        {"POC type 3", Scenario{}, [](Scenario& s) { s.sps.pic_order_cnt_type = 3; }, 0, err::Syntax},
        {"log2 frame num 13", Scenario{}, [](Scenario& s) { s.sps.log2_max_frame_num_minus4 = 13; }, 0, err::Syntax},
        {"log2 frame num 12", Scenario{}, [](Scenario& s) { s.sps.log2_max_frame_num_minus4 = 12; }, 0, 0},
        {"log2 POC lsb 13", Scenario{}, [](Scenario& s) { s.sps.pic_order_cnt_type = 0; s.sps.log2_max_pic_order_cnt_lsb_minus4 = 13; }, 0, err::Syntax},
        {"POC cycle 255", Scenario{}, [](Scenario& s) { s.sps.pic_order_cnt_type = 1; s.sps.offset_for_ref_frame.assign(255, 0); }, 0, 0},
        {"POC cycle 256", Scenario{}, [](Scenario& s) { s.sps.pic_order_cnt_type = 1; s.sps.num_ref_frames_in_pic_order_cnt_cycle_override = 256; }, 0, err::Syntax},
        {"17 reference frames", Scenario{}, [](Scenario& s) { s.sps.max_num_ref_frames = 17; }, 0, err::RefCount},
        {"PPS default 33", Scenario{}, [](Scenario& s) { s.pps.num_ref_idx_l0_default_active_minus1 = 32; }, 0, err::RefCount},
        {"PPS L1 default 33", Scenario{}, [](Scenario& s) { s.pps.num_ref_idx_l1_default_active_minus1 = 32; }, 0, err::RefCount},
        {"two slice groups", Scenario{}, [](Scenario& s) { s.pps.num_slice_groups_minus1 = 1; }, 0, err::ProfileTool},
        {"pic_init_qp 52", Scenario{}, [](Scenario& s) { s.pps.pic_init_qp_minus26 = 26; }, 0, err::InitQP},
        {"pic_init_qs -1", Scenario{}, [](Scenario& s) { s.pps.pic_init_qs_minus26 = -27; }, 0, err::InitQP},
        {"chroma offset 13", Scenario{}, [](Scenario& s) { s.pps.chroma_qp_index_offset = 13; }, 0, err::Syntax},
        {"second chroma offset -13", highProfile(), [](Scenario& s) { s.pps.second_chroma_qp_index_offset = -13; }, 0, err::Syntax},
        {"SP slice", Scenario{}, [](Scenario& s) { s.slice.slice_type = 8; }, 0, err::SliceTypeSPSI},
        {"SI slice", Scenario{}, [](Scenario& s) { s.slice.slice_type = 4; }, 0, err::SliceTypeSPSI},
        {"slice type 10", Scenario{}, [](Scenario& s) { s.slice.slice_type = 10; }, 0, err::Syntax},
        {"slice PPS id 256", Scenario{}, [](Scenario& s) { s.slice.pic_parameter_set_id = 256; }, 0, err::PPSId},
        {"slice names a missing PPS", Scenario{}, [](Scenario& s) { s.slice.pic_parameter_set_id = 4; }, 0, err::MissingParamSet},
        {"PPS names a missing SPS", Scenario{}, [](Scenario& s) { s.pps.seq_parameter_set_id = 9; }, 0, err::MissingParamSet},
        {"active override 33", pSlice(), [](Scenario& s) { s.slice.num_ref_idx_active_override_flag = true; s.slice.num_ref_idx_l0_active_minus1 = 32; }, 0, err::RefCount},
        {"active override 32 above max_num_ref_frames", pSlice(), [](Scenario& s) { s.slice.num_ref_idx_active_override_flag = true; s.slice.num_ref_idx_l0_active_minus1 = 31; }, 0, 0},
        {"modification idc 4", pSlice(), [](Scenario& s) { s.slice.modifications[0] = {{4, 0}}; }, 0, err::ModificationIdc},
        {"more modifications than references", pSlice(), [](Scenario& s) { s.slice.modifications[0] = {{0, 0}, {1, 0}}; }, 0, err::RefCount},
        {"cabac_init_idc 3", pSlice(), [](Scenario& s) { s.sps.profile_idc = 77; s.pps.entropy_coding_mode_flag = true; s.slice.cabac_init_idc = 3; }, 0, err::CabacInitIdc},
        {"QP 55", Scenario{}, [](Scenario& s) { s.slice.slice_qp_delta = 29; }, 0, err::SliceQP},
        {"QP -1", Scenario{}, [](Scenario& s) { s.slice.slice_qp_delta = -27; }, 0, err::SliceQP},
        {"deblocking idc 3", Scenario{}, [](Scenario& s) { s.slice.disable_deblocking_filter_idc = 3; }, 0, err::Deblocking},
        {"alpha offset 14", Scenario{}, [](Scenario& s) { s.slice.slice_alpha_c0_offset_div2 = 7; }, 0, err::Deblocking},
        {"beta offset -14", Scenario{}, [](Scenario& s) { s.slice.slice_beta_offset_div2 = -7; }, 0, err::Deblocking},
        {"offsets 12 and -12", Scenario{}, [](Scenario& s) { s.slice.slice_alpha_c0_offset_div2 = 6; s.slice.slice_beta_offset_div2 = -6; }, 0, 0},
        {"marking op 7", pSlice(), [](Scenario& s) { s.slice.marking = {{7, 0, 0}}; }, 0, err::MarkingOp},
        {"64 marking ops", pSlice(), [](Scenario& s) { s.slice.marking.assign(64, MarkingOp{1, 0, 0}); }, 0, 0},
        {"65 marking ops", pSlice(), [](Scenario& s) { s.slice.marking.assign(65, MarkingOp{1, 0, 0}); }, 0, err::MarkingOp},
        {"130-byte SPS", Scenario{}, [](Scenario& s) { s.sps.padding_bytes = 125; }, err::ParamSetLength, 0},
    };
    for (const Case& c : cases) {
        // The copy keeps the table row const and lets change work on a complete stream instead of
        // building one from nothing.
        Scenario s = c.base;
        c.change(s);
        const Outcome o = run(s);
        // EXPECT instead of ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(o.paramSetCode, c.paramSetCode) << c.name;
        EXPECT_EQ(o.sliceCode, c.sliceCode) << c.name;
    }
}

// Uses values that differ from each other and from zero where possible, so that a swapped field or
// a lost sign shows up. The values are read from the parameter center after the slice has
// activated the sets.
TEST(ParamSets, SpsValuesStored)
{
    Scenario s;
    s.sps.profile_idc = 77;
    // The flags fill the byte from its top bit down: 0x80 is constraint_set0_flag and 0x40 is
    // constraint_set1_flag, hence index 1 is true and index 0 false below.
    s.sps.constraint_flags = 0x40;
    s.sps.level_idc = 31;
    s.sps.seq_parameter_set_id = 3;
    // The PPS must name the same id as the SPS, or activation ends with MissingParamSet.
    s.pps.seq_parameter_set_id = 3;
    // 16 is the highest count accepted and needs five bits; cut to four it would read as 0.
    s.sps.max_num_ref_frames = 16;
    // Stored with the 4 added: 5 + 4 = 9, and MaxFrameNum is 2^9 = 512.
    s.sps.log2_max_frame_num_minus4 = 5;
    s.sps.pic_order_cnt_type = 1;
    // With this flag false the slice header carries delta_pic_order_cnt, which the -9 set further
    // down needs in order to be written at all.
    s.sps.delta_pic_order_always_zero_flag = false;
    s.sps.offset_for_non_ref_pic = -5;
    s.sps.offset_for_top_to_bottom_field = 3;
    // The length of this list is what the writer puts in as the cycle length, so three offsets
    // must come back as a count of 3.
    s.sps.offset_for_ref_frame = {2, -7, 9};
    // 79 + 1 = 80 macroblocks are 1280 luma and 640 chroma samples across; 44 + 1 = 45 rows are
    // 720 lines, and 80 x 45 gives 3600 macroblocks.
    s.sps.pic_width_in_mbs_minus1 = 79;
    s.sps.pic_height_in_map_units_minus1 = 44;
    s.sps.frame_cropping_flag = true;
    // The order is left, right, top, bottom. In 4:2:0 frame coding one crop unit is two luma
    // samples, so 1, 2, 3, 4 are stored as 2, 4, 6, 8.
    s.sps.crop[0] = 1;
    s.sps.crop[1] = 2;
    s.sps.crop[2] = 3;
    s.sps.crop[3] = 4;
    s.sps.gaps_in_frame_num_value_allowed_flag = true;
    s.sps.direct_8x8_inference_flag = false;
    s.slice.delta_pic_order_cnt[0] = -9;
    H264ParseDriver d(ePacketNAL);
    const Outcome o = run(s, d);
    // A failed activation would leave the values below without meaning, so the test ends here in
    // that case.
    ASSERT_EQ(o.sliceCode, 0);
    const CParamCenter& c = d.center;
    EXPECT_EQ(c.profile_idc, 77);
    EXPECT_TRUE(c.constraint_set_flags[1]);
    EXPECT_FALSE(c.constraint_set_flags[0]);
    EXPECT_EQ(c.level_idc, 31);
    EXPECT_EQ(c.seq_parameter_set_id, 3);
    EXPECT_EQ(c.max_num_ref_frames, 16) << "the full value, not its low 4 bits";
    EXPECT_EQ(c.log2_max_frame_num, 9);
    EXPECT_EQ(c.MaxFrameNum, 512u);
    EXPECT_EQ(c.pic_order_cnt_type, 1);
    EXPECT_EQ(c.offset_for_non_ref_pic, -5);
    EXPECT_EQ(c.offset_for_top_to_bottom_field, 3);
    // Must hold before the three elements are read, since the count gives the length of the offset
    // array.
    ASSERT_EQ(c.num_ref_frames_in_pic_order_cnt_cycle, 3u);
    EXPECT_EQ(c.offset_for_ref_frame[0], 2);
    EXPECT_EQ(c.offset_for_ref_frame[1], -7);
    EXPECT_EQ(c.offset_for_ref_frame[2], 9);
    EXPECT_EQ(c.PicWidthInMbs, 80u);
    EXPECT_EQ(c.FrameHeightInMbs, 45u);
    EXPECT_EQ(c.PicWidthInSamples, 1280u);
    EXPECT_EQ(c.PicWidthInSamplesC, 640u);
    EXPECT_EQ(c.PicSizeInMbs, 3600u);
    EXPECT_EQ(c.PicHeightInSamples, 720u);
    EXPECT_EQ(c.crop_left, 2);
    EXPECT_EQ(c.crop_right, 4);
    EXPECT_EQ(c.crop_top, 6);
    EXPECT_EQ(c.crop_bottom, 8);
    EXPECT_TRUE(c.gaps_in_frame_num_value_allowed_flag);
    EXPECT_FALSE(c.direct_8x8_inference_flag);
    EXPECT_EQ(c.delta_pic_order_cnt[0], -9);
}

TEST(ParamSets, ReferenceCountsAgainstTheStandardsLimit)
{
    // A PPS default of 4 with max_num_ref_frames 1 is valid H.264.
    Scenario s = pSlice();
    s.sps.max_num_ref_frames = 1;
    s.pps.num_ref_idx_l0_default_active_minus1 = 3;
    H264ParseDriver d(ePacketNAL);
    ASSERT_EQ(run(s, d).sliceCode, 0);
    EXPECT_EQ(d.center.num_ref_idx_l0_default_active, 4);
    // The slice has no override flag, so its active count is the PPS default, not reduced to
    // max_num_ref_frames.
    EXPECT_EQ(d.center.num_ref_idx_l0_active, 4);
}

// An out-of-range slice QP is reported, yet the center is left with a usable value, so a caller
// that goes on after the error does not index tables with a QP outside 0 to 51.
TEST(ParamSets, SliceQpClampedWhenOutOfRange)
{
    Scenario s;
    s.pps.pic_init_qp_minus26 = 4;  // 30
    s.slice.slice_qp_delta = 25;    // 55
    H264ParseDriver d(ePacketNAL);
    ASSERT_EQ(run(s, d).sliceCode, err::SliceQP);
    EXPECT_EQ(d.center.SliceQPY, 51);
    // The delta is adjusted together with the QP, so that 30 + 21 = 51 still adds up.
    EXPECT_EQ(d.center.slice_qp_delta, 21);

    s.slice.slice_qp_delta = -31;
    H264ParseDriver low(ePacketNAL);
    // 30 - 31 = -1, one below the range, is raised to 0.
    ASSERT_EQ(run(s, low).sliceCode, err::SliceQP);
    EXPECT_EQ(low.center.SliceQPY, 0);

    // 30 + 21 = 51 is the highest valid QP and must pass without an error.
    s.slice.slice_qp_delta = 21;
    s.slice.slice_alpha_c0_offset_div2 = -3;
    s.slice.slice_beta_offset_div2 = 5;
    H264ParseDriver ok(ePacketNAL);
    std::vector<int32_t> runningQP;
    // The callback records the analyzer's QP once the header is read. Comparing the whole vector
    // also checks that it ran exactly once.
    ok.onSliceHeader = [&](const CParamCenter&, const CAnalyzer& a) { runningQP.push_back(a.runningQP()); };
    ASSERT_EQ(run(s, ok).sliceCode, 0);
    EXPECT_EQ(ok.center.SliceQPY, 51);
    EXPECT_EQ(runningQP, (std::vector<int32_t>{51}));
    // The header codes half of each offset: -3 gives -6 and 5 gives 10.
    EXPECT_EQ(ok.center.FilterOffsetA, -6);
    EXPECT_EQ(ok.center.FilterOffsetB, 10);
}

TEST(ParamSets, MainProfileWeightsAreKept)
{
    Scenario s = pSlice();
    s.sps.profile_idc = 77;
    s.pps.weighted_pred_flag = true;
    // The override raises the active count to two, which must match the number of weight entries,
    // as the table is coded once per active reference.
    s.slice.num_ref_idx_active_override_flag = true;
    s.slice.num_ref_idx_l0_active_minus1 = 1;
    s.slice.luma_log2_weight_denom = 5;
    s.slice.chroma_log2_weight_denom = 3;
    // Left at its defaults with both flags off, so the parser has to infer the weights: 2^5 = 32
    // for luma and 2^3 = 8 for chroma.
    WeightEntry first;
    WeightEntry second;
    second.luma = true;
    second.lumaWeight = 40;
    second.lumaOffset = -7;
    second.chroma = true;
    second.chromaWeight[0] = 9;
    second.chromaOffset[0] = 2;
    second.chromaWeight[1] = -4;
    second.chromaOffset[1] = 127;
    s.slice.weights[0] = {first, second};
    H264ParseDriver d(ePacketNAL);
    ASSERT_EQ(run(s, d).sliceCode, 0);
    const CParamCenter& c = d.center;
    ASSERT_TRUE(c.has_pred_weight_table);
    EXPECT_EQ(c.luma_log2_weight_denom, 5u);
    EXPECT_EQ(c.chroma_log2_weight_denom, 3u);
    EXPECT_FALSE(c.pred_weight_l0[0].luma_weight_flag);
    EXPECT_EQ(c.pred_weight_l0[0].luma_weight, 32) << "inferred 2^denominator";
    EXPECT_EQ(c.pred_weight_l0[0].chroma_weight[1], 8);
    EXPECT_EQ(c.pred_weight_l0[1].luma_weight, 40);
    EXPECT_EQ(c.pred_weight_l0[1].luma_offset, -7);
    EXPECT_EQ(c.pred_weight_l0[1].chroma_weight[0], 9);
    EXPECT_EQ(c.pred_weight_l0[1].chroma_offset[0], 2);
    EXPECT_EQ(c.pred_weight_l0[1].chroma_weight[1], -4);
    EXPECT_EQ(c.pred_weight_l0[1].chroma_offset[1], 127);

    // A weight outside -128..127 is a syntax error.
    s.slice.weights[0][1].lumaWeight = 128;
    // Runs on a fresh driver, so the code cannot depend on the table accepted before. 128 is the
    // first value above the range.
    EXPECT_EQ(run(s).sliceCode, err::Syntax);
}

TEST(ParamSets, ModificationsAndMarkingStored)
{
    Scenario s = pSlice();
    s.sps.max_num_ref_frames = 4;
    s.slice.num_ref_idx_active_override_flag = true;
    // Three active references make room for the three modifications; a list may not carry more of
    // them than it has entries.
    s.slice.num_ref_idx_l0_active_minus1 = 2;
    // Each pair is the operation and its value as coded. Operations 0 and 1 code the difference
    // minus 1, so 4 becomes 5 and 0 becomes 1, while operation 2 carries long_term_pic_num
    // unchanged.
    s.slice.modifications[0] = {{0, 4}, {2, 1}, {1, 0}};
    // Here too the coded numbers are given: operation 1 with 2 means a difference of 3, and
    // operation 4 with 2 means a highest index of 1. The third field is the long-term index of
    // operations 3 and 6; operation 5 has no operand.
    s.slice.marking = {{1, 2, 0}, {2, 3, 0}, {3, 0, 1}, {4, 2, 0}, {6, 0, 1}, {5, 0, 0}};
    H264ParseDriver d(ePacketNAL);
    ASSERT_EQ(run(s, d).sliceCode, 0);
    const CParamCenter& c = d.center;
    ASSERT_TRUE(c.ref_pic_list_modification_flag_l0);
    ASSERT_EQ(c.modification_count_l0, 3);
    EXPECT_EQ(c.modification_l0[0].modification_of_pic_nums_idc, 0);
    EXPECT_EQ(c.modification_l0[0].abs_diff_pic_num, 5);
    EXPECT_EQ(c.modification_l0[1].long_term_pic_num, 1);
    EXPECT_EQ(c.modification_l0[2].abs_diff_pic_num, 1);
    ASSERT_TRUE(c.adaptive_ref_pic_marking_mode_flag);
    ASSERT_EQ(c.mmco_count, 6);
    EXPECT_EQ(c.mmco[0].difference_of_pic_nums, 3);
    EXPECT_EQ(c.mmco[1].long_term_pic_num, 3);
    EXPECT_EQ(c.mmco[2].difference_of_pic_nums, 1);
    EXPECT_EQ(c.mmco[2].long_term_frame_idx, 1);
    EXPECT_EQ(c.mmco[3].MaxLongTermFrameIdx, 1);
    EXPECT_EQ(c.mmco[4].long_term_frame_idx, 1);
    EXPECT_EQ(c.mmco[5].memory_management_control_operation, 5);
}

// Parameter sets are stored on arrival and parsed on activation. The counter shows when that
// happens, which is on the first slice and again after a new PPS, even one with the same id.
TEST(ParamSets, ActivationRereadsTheStoredSetsAtEachNewPps)
{
    Scenario s;
    H264ParseDriver d(ePacketNAL);
    ASSERT_EQ(run(s, d).sliceCode, 0);
    EXPECT_EQ(d.activations, 1);
    ASSERT_EQ(d.feed(makeSlice(s.sps, s.pps, s.slice)), 0);
    EXPECT_EQ(d.activations, 1) << "same PPS, nothing re-read";
    // A newly arrived PPS deactivates the active one; the next slice re-reads both.
    s.pps.pic_init_qp_minus26 = -10;
    ASSERT_EQ(d.feed(makePPS(s.pps)), 0);
    // -1 stands for no active PPS. It forces the next slice to activate again even though it names
    // the same id as before.
    EXPECT_EQ(d.center.pic_parameter_set_id, -1);
    ASSERT_EQ(d.feed(makeSlice(s.sps, s.pps, s.slice)), 0);
    EXPECT_EQ(d.activations, 2);
    // 26 - 10 = 16 proves that the new PPS was read and not the values kept from the first
    // activation.
    EXPECT_EQ(d.center.SliceQPY, 16);
}
