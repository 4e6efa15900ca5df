// Real streams from x264 against ffmpeg's trace_headers: every parameter-set and
// slice-header field we store equals ffmpeg's reading of it, and streams outside the
// supported subset give their codes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CAnalyzerCAVLC.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264ParseDriver.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

using FieldMap = std::map<std::string, std::vector<int64_t>>;

// Collects header fields under ffmpeg's syntax element names, ready for expectAgrees. A name maps
// to a list because some elements occur several times in one header; the order is kept within a
// name, not between names.
struct Fields {
    FieldMap values;
    // Creates the list on first use, so a name that was never added is absent from the map and is
    // not compared.
    void add(const std::string& name, int64_t v) { values[name].push_back(v); }
};

// True for the profiles whose SPS codes chroma_format_idc. For the others the element is not in
// the bitstream, and adding it would compare a stored value with an empty list.
bool hasChromaFields(int profile)
{
    for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
        if (p == profile)
            return true;
    return false;
}

// Turns the stored SPS state back into the coded syntax elements: offsets are taken off again, and
// a conditional field is added only when the syntax would have coded it.
Fields spsFields(const CParamCenter& c)
{
    Fields f;
    f.add("profile_idc", c.profile_idc);
    // The flag index is part of ffmpeg's name, so i = 2 gives constraint_set2_flag.
    for (int i = 0; i < 4; ++i)
        f.add("constraint_set" + std::to_string(i) + "_flag", c.constraint_set_flags[i]);
    f.add("level_idc", c.level_idc);
    f.add("seq_parameter_set_id", c.seq_parameter_set_id);
    if (hasChromaFields(c.profile_idc))
        f.add("chroma_format_idc", c.chroma_format_idc);
    // The center holds the real exponent; a stored 8 is compared as the coded 4.
    f.add("log2_max_frame_num_minus4", c.log2_max_frame_num - 4);
    f.add("pic_order_cnt_type", c.pic_order_cnt_type);
    // Types 0 and 1 code different fields and type 2 codes none of them, so for type 2 both
    // branches are skipped.
    if (c.pic_order_cnt_type == 0)
        f.add("log2_max_pic_order_cnt_lsb_minus4", c.log2_max_pic_order_cnt_lsb - 4);
    if (c.pic_order_cnt_type == 1) {
        f.add("delta_pic_order_always_zero_flag", c.delta_pic_order_always_zero_flag);
        f.add("offset_for_non_ref_pic", c.offset_for_non_ref_pic);
        f.add("offset_for_top_to_bottom_field", c.offset_for_top_to_bottom_field);
        f.add("num_ref_frames_in_pic_order_cnt_cycle", c.num_ref_frames_in_pic_order_cnt_cycle);
        // The subscript belongs to the name, so these offsets are separate one-value entries. A
        // cycle length of 0 adds nothing.
        for (uint32_t i = 0; i < c.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            f.add("offset_for_ref_frame[" + std::to_string(i) + "]", c.offset_for_ref_frame[i]);
    }
    f.add("max_num_ref_frames", c.max_num_ref_frames);
    f.add("gaps_in_frame_num_allowed_flag", c.gaps_in_frame_num_value_allowed_flag);
    // Sizes are stored as counts: a picture 176 samples wide has 11 macroblocks per row and is
    // compared as 10.
    f.add("pic_width_in_mbs_minus1", c.PicWidthInMbs - 1);
    f.add("pic_height_in_map_units_minus1", c.PicHeightInMapUnits - 1);
    f.add("frame_mbs_only_flag", c.frame_mbs_only_flag);
    f.add("direct_8x8_inference_flag", c.direct_8x8_inference_flag);
    f.add("frame_cropping_flag", c.frame_cropping_flag);
    // The crop fields are stored in luma samples but coded in units of two for 4:2:0 frame
    // pictures. A stored bottom crop of 8 is compared as 4.
    if (c.frame_cropping_flag) {
        f.add("frame_crop_left_offset", c.crop_left / 2);
        f.add("frame_crop_right_offset", c.crop_right / 2);
        f.add("frame_crop_top_offset", c.crop_top / 2);
        f.add("frame_crop_bottom_offset", c.crop_bottom / 2);
    }
    return f;
}

// Does for a PPS what spsFields does for an SPS. The caller passes in extension, which tells
// whether the optional tail of the PPS was coded.
Fields ppsFields(const CParamCenter& c, bool extension)
{
    Fields f;
    f.add("pic_parameter_set_id", c.pic_parameter_set_id);
    // The SPS a PPS refers to has its own member, apart from the id of the SPS itself, although
    // both carry the same name in the syntax.
    f.add("seq_parameter_set_id", c.pps_seq_parameter_set_id);
    f.add("entropy_coding_mode_flag", c.entropy_coding_mode_flag);
    f.add("bottom_field_pic_order_in_frame_present_flag", c.bottom_field_pic_order_in_frame_present_flag);
    f.add("num_slice_groups_minus1", c.num_slice_groups - 1);
    f.add("num_ref_idx_l0_default_active_minus1", c.num_ref_idx_l0_default_active - 1);
    f.add("num_ref_idx_l1_default_active_minus1", c.num_ref_idx_l1_default_active - 1);
    f.add("weighted_pred_flag", c.weighted_pred_flag);
    f.add("weighted_bipred_idc", c.weighted_bipred_idc);
    // The center stores the starting QP with 26 already added, so a stored 23 is compared as -3.
    f.add("pic_init_qp_minus26", c.pic_init_qp - 26);
    f.add("pic_init_qs_minus26", c.pic_init_qs - 26);
    f.add("chroma_qp_index_offset", c.chroma_qp_index_offset);
    f.add("deblocking_filter_control_present_flag", c.deblocking_filter_control_present_flag);
    f.add("constrained_intra_pred_flag", c.constrained_intra_pred_flag);
    f.add("redundant_pic_cnt_present_flag", c.redundant_pic_cnt_present_flag);
    // Without the tail ffmpeg prints none of these three names, so adding them would fail. The
    // caller checks two of their inferred values instead.
    if (extension) {
        f.add("transform_8x8_mode_flag", c.transform_8x8_mode_flag);
        f.add("pic_scaling_matrix_present_flag", c.pic_scaling_matrix_present_flag);
        f.add("second_chroma_qp_index_offset", c.second_chroma_qp_index_offset);
    }
    return f;
}

// Rebuilds the coded slice header by walking the same conditions as the syntax. Those conditions
// read SPS and PPS members too, so c must already hold the parameter sets this slice activated.
// slice_type is left to the caller, because its coded value can differ from the stored one.
Fields sliceFields(const CParamCenter& c, uint32_t firstMb)
{
    Fields f;
    // slice_type is compared here in its reduced form: 0 for P, 1 for B and 2 for I.
    const bool isB = c.slice_type == 1;
    const bool isPorB = c.slice_type != 2;
    f.add("first_mb_in_slice", firstMb);
    f.add("pic_parameter_set_id", c.slice_pic_parameter_set_id);
    f.add("frame_num", c.frame_num);
    // idr_pic_id is coded in IDR slices only; for other slices the member has no counterpart in
    // ffmpeg's unit.
    if (c.IdrPicFlag)
        f.add("idr_pic_id", c.idr_pic_id);
    if (c.pic_order_cnt_type == 0) {
        f.add("pic_order_cnt_lsb", c.pic_order_cnt_lsb);
        if (c.bottom_field_pic_order_in_frame_present_flag)
            f.add("delta_pic_order_cnt_bottom", c.delta_pic_order_cnt_bottom);
    }
    // When the SPS says the deltas are zero they are not coded, so there is nothing to compare for
    // them.
    if (c.pic_order_cnt_type == 1 && !c.delta_pic_order_always_zero_flag) {
        f.add("delta_pic_order_cnt[0]", c.delta_pic_order_cnt[0]);
        if (c.bottom_field_pic_order_in_frame_present_flag)
            f.add("delta_pic_order_cnt[1]", c.delta_pic_order_cnt[1]);
    }
    if (c.redundant_pic_cnt_present_flag)
        f.add("redundant_pic_cnt", c.redundant_pic_cnt);
    if (isB)
        f.add("direct_spatial_mv_pred_flag", c.direct_spatial_mv_pred_flag);
    if (isPorB) {
        f.add("num_ref_idx_active_override_flag", c.num_ref_idx_active_override_flag);
        // Without the override the header carries no counts, whatever the center holds as the
        // active number.
        if (c.num_ref_idx_active_override_flag) {
            f.add("num_ref_idx_l0_active_minus1", c.num_ref_idx_l0_active - 1);
            if (isB)
                f.add("num_ref_idx_l1_active_minus1", c.num_ref_idx_l1_active - 1);
        }
        // A P slice has list 0 alone, a B slice has both. ffmpeg puts the list number in the
        // flag's name.
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            const bool flag = list == 0 ? c.ref_pic_list_modification_flag_l0 : c.ref_pic_list_modification_flag_l1;
            f.add("ref_pic_list_modification_flag_l" + std::to_string(list), flag);
            // A clear flag means that no operations and no end marker were coded for this list.
            if (!flag)
                continue;
            const int n = list == 0 ? c.modification_count_l0 : c.modification_count_l1;
            const SRefPicListModification* ops = list == 0 ? c.modification_l0.get() : c.modification_l1.get();
            for (int i = 0; i < n; ++i) {
                f.add("modification_of_pic_nums_idc", ops[i].modification_of_pic_nums_idc);
                // Operations 0 and 1 carry a picture number difference, stored with 1 already
                // added; operation 2 carries a long-term picture number.
                if (ops[i].modification_of_pic_nums_idc < 2)
                    f.add("abs_diff_pic_num_minus1", ops[i].abs_diff_pic_num - 1);
                else
                    f.add("long_term_pic_num", ops[i].long_term_pic_num);
            }
            // The coded loop ends with the value 3, which the stored count leaves out. One
            // operation 0 therefore has to compare as {0, 3}; in a B slice the values of list 1
            // follow under the same name.
            f.add("modification_of_pic_nums_idc", 3);
        }
    }
    if (c.has_pred_weight_table) {
        f.add("luma_log2_weight_denom", c.luma_log2_weight_denom);
        f.add("chroma_log2_weight_denom", c.chroma_log2_weight_denom);
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            const std::string l = "_l" + std::to_string(list);
            // The table has one entry per active reference, so the loop needs the count in force
            // for this slice, not the PPS default.
            const int n = list == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l1_active;
            for (int i = 0; i < n; ++i) {
                const SPredWeight& w = (list == 0 ? c.pred_weight_l0 : c.pred_weight_l1)[i];
                const std::string ix = "[" + std::to_string(i) + "]";
                f.add("luma_weight" + l + "_flag" + ix, w.luma_weight_flag);
                // Weight and offset are coded only behind a set flag; for a clear flag the flag
                // itself is the sole thing compared.
                if (w.luma_weight_flag) {
                    f.add("luma_weight" + l + ix, w.luma_weight);
                    f.add("luma_offset" + l + ix, w.luma_offset);
                }
                f.add("chroma_weight" + l + "_flag" + ix, w.chroma_weight_flag);
                if (w.chroma_weight_flag)
                    for (int k = 0; k < 2; ++k) {
                        // k is 0 for Cb and 1 for Cr, giving names such as chroma_weight_l0[2][1].
                        const std::string jx = ix + "[" + std::to_string(k) + "]";
                        f.add("chroma_weight" + l + jx, w.chroma_weight[k]);
                        f.add("chroma_offset" + l + jx, w.chroma_offset[k]);
                    }
            }
        }
    }
    // Marking syntax is coded for reference pictures only, and IDR pictures use a different,
    // shorter form of it.
    if (c.refFlag) {
        if (c.IdrPicFlag) {
            f.add("no_output_of_prior_pics_flag", c.no_output_of_prior_pics_flag);
            f.add("long_term_reference_flag", c.long_term_reference_flag);
        } else {
            f.add("adaptive_ref_pic_marking_mode_flag", c.adaptive_ref_pic_marking_mode_flag);
            if (c.adaptive_ref_pic_marking_mode_flag) {
                for (int i = 0; i < c.mmco_count; ++i) {
                    const SMemoryManagementOperation& m = c.mmco[i];
                    const int op = m.memory_management_control_operation;
                    f.add("memory_management_control_operation", op);
                    // The operation number decides which operands follow. Operation 3 has two, the
                    // difference and the long-term index, so it passes both this test and the one
                    // for 3 or 6; operation 5 passes none and adds no operand.
                    if (op == 1 || op == 3)
                        f.add("difference_of_pic_nums_minus1", m.difference_of_pic_nums - 1);
                    if (op == 2)
                        f.add("long_term_pic_num", m.long_term_pic_num);
                    if (op == 3 || op == 6)
                        f.add("long_term_frame_idx", m.long_term_frame_idx);
                    // A stored -1, meaning that no long-term index is in use, compares as the
                    // coded 0.
                    if (op == 4)
                        f.add("max_long_term_frame_idx_plus1", m.MaxLongTermFrameIdx + 1);
                }
                // The operation list ends with a coded 0 that mmco_count does not include. It is
                // put back so that both sequences have the same length.
                f.add("memory_management_control_operation", 0);
            }
        }
    }
    if (c.entropy_coding_mode_flag && isPorB)
        f.add("cabac_init_idc", c.cabac_init_idc);
    f.add("slice_qp_delta", c.slice_qp_delta);
    if (c.deblocking_filter_control_present_flag) {
        f.add("disable_deblocking_filter_idc", c.disable_deblocking_filter_idc);
        // With the filter switched off (1) no offsets are coded. Otherwise the stored offsets are
        // twice the coded ones, so -6 is compared as -3.
        if (c.disable_deblocking_filter_idc != 1) {
            f.add("slice_alpha_c0_offset_div2", c.FilterOffsetA / 2);
            f.add("slice_beta_offset_div2", c.FilterOffsetB / 2);
        }
    }
    return f;
}

// Every field we store must appear in ffmpeg's unit with the same values in order.
void expectAgrees(const Fields& ours, const OracleUnit& theirs, const std::string& where)
{
    // The check runs one way: a name that only ffmpeg prints goes unnoticed. EXPECT keeps the loop
    // going, so one run reports all differing fields of the unit.
    for (const auto& [name, values] : ours.values)
        EXPECT_EQ(values, theirs.values(name)) << where << ": " << name;
}

// Shares one stream maker between the tests of the suite. It is static because gtest builds a new
// fixture object for each test.
class HeaderOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Missing tools count as a failure, not as a skip, so a machine without them cannot report
        // success.
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
        s_maker = new H264StreamMaker;
    }
    static void TearDownTestSuite()
    {
        // Deleting null does nothing, so this also works when set-up stopped before creating the
        // maker.
        delete s_maker;
        s_maker = nullptr;
    }
    static H264StreamMaker* s_maker;
};
H264StreamMaker* HeaderOracle::s_maker = nullptr;

} // namespace

// Checks each corpus stream twice: the parameter sets are parsed one by one with fresh objects,
// then the whole stream goes through the driver to reach the slice headers.
TEST_F(HeaderOracle, EveryStoredFieldAgreesWithFfmpeg)
{
    std::vector<std::pair<CorpusEntry, bool>> corpus;  // entry, made by openh264
    for (const CorpusEntry& e : x264Corpus())
        corpus.emplace_back(e, false);
    for (const CorpusEntry& e : openh264Corpus())
        corpus.emplace_back(e, true);
    for (const auto& [entry, openh264] : corpus) {
        SCOPED_TRACE(entry.name);
        const std::string path = openh264 ? s_maker->makeOpenH264(entry.recipe) : s_maker->make(entry.recipe);
        ASSERT_FALSE(path.empty()) << s_maker->lastError();
        std::string error;
        const std::vector<OracleUnit> oracle = headerOracle(path, &error);
        ASSERT_FALSE(oracle.empty()) << error;
        // Sorting ffmpeg's units by kind lets the nth SPS, PPS or slice be paired with the nth
        // unit of that kind. The pointers refer into oracle, which is not changed afterwards.
        std::vector<const OracleUnit*> oracleSps, oraclePps, oracleSlices;
        for (const OracleUnit& u : oracle) {
            if (u.title == "Sequence Parameter Set")
                oracleSps.push_back(&u);
            else if (u.title == "Picture Parameter Set")
                oraclePps.push_back(&u);
            else if (u.title == "Slice Header")
                oracleSlices.push_back(&u);
        }

        const std::vector<Bytes> packets = splitAnnexB(readBinaryFile(path));
        // Parameter sets, each read on its own in stream order.
        std::size_t spsSeen = 0, ppsSeen = 0;
        for (const Bytes& p : packets) {
            const Bytes nal = toPlainNal(p);
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, an SPS, and
            // 0x68 gives 8, a PPS.
            const int type = nal[0] & 0x1F;
            if (type != 7 && type != 8)
                continue;
            // A fresh center for each unit, so a value left by an earlier parameter set cannot
            // hide a field the parser failed to store.
            CParamCenter center;
            CNALReader reader;
            CAnalyzerCAVLC analyzer(&center, &reader, nullptr, nullptr);
            reader.startNALU(nal.data(), nal.size());
            if (type == 7) {
                // Checked before the index is used: a unit that ffmpeg did not report ends the
                // test instead of reading past the vector.
                ASSERT_LT(spsSeen, oracleSps.size());
                ASSERT_EQ(analyzer.readSPS(), 0);
                expectAgrees(spsFields(center), *oracleSps[spsSeen], "SPS " + std::to_string(spsSeen));
                ++spsSeen;
            } else {
                ASSERT_LT(ppsSeen, oraclePps.size());
                ASSERT_EQ(analyzer.readPPS(), 0);
                // ffmpeg's unit decides whether the tail was coded, which keeps the parser under
                // test from judging itself.
                const bool extension = !oraclePps[ppsSeen]->values("transform_8x8_mode_flag").empty();
                expectAgrees(ppsFields(center, extension), *oraclePps[ppsSeen], "PPS " + std::to_string(ppsSeen));
                // With no tail the standard infers a clear transform flag and a second chroma
                // offset equal to the first, so those defaults are checked here.
                if (!extension) {
                    EXPECT_FALSE(center.transform_8x8_mode_flag);
                    EXPECT_EQ(center.second_chroma_qp_index_offset, center.chroma_qp_index_offset);
                }
                ++ppsSeen;
            }
        }
        // The assertions in the loop catch too many units; these two catch too few.
        EXPECT_EQ(spsSeen, oracleSps.size());
        EXPECT_EQ(ppsSeen, oraclePps.size());

        // Slice headers, through activation as the decoder does it.
        H264ParseDriver driver(ePacketAnnexB);
        std::size_t slice = 0;
        // Compares one slice header with the next unit in order. A failed ASSERT in here leaves
        // only the callback, so feeding goes on with the test already marked as failed.
        driver.onSliceHeader = [&](const CParamCenter& c, const CAnalyzer& a) {
            ASSERT_LT(slice, oracleSlices.size());
            const OracleUnit& u = *oracleSlices[slice];
            expectAgrees(sliceFields(c, a.firstMbInSlice()), u, "slice " + std::to_string(slice));
            ASSERT_EQ(u.values("slice_type").size(), 1u);
            // Coded types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture
            // uses that type. A coded 7 thus matches a stored 2.
            EXPECT_EQ(u.values("slice_type")[0] % 5, c.slice_type) << "slice " << slice;
            ++slice;
        };
        for (const Bytes& p : packets)
            ASSERT_EQ(driver.feed(p), 0);
        EXPECT_EQ(slice, oracleSlices.size());
        // Two empty sides would agree as well, so at least one slice must have been seen.
        EXPECT_GT(slice, 0u);
    }
}

// Feeds each stream until the driver refuses a unit, then checks both the code and the kind of
// unit that was refused.
TEST_F(HeaderOracle, StreamsOutsideTheSubsetGiveTheirCodes)
{
    for (const OutOfSubsetEntry& entry : x264OutOfSubset()) {
        SCOPED_TRACE(entry.name);
        const std::string path = s_maker->make(entry.recipe);
        ASSERT_FALSE(path.empty()) << s_maker->lastError();
        H264ParseDriver driver(ePacketAnnexB);
        int first = 0;
        // No NAL unit has type -1, so a stream that is accepted to its end fails the type check
        // too.
        int failingType = -1;
        for (const Bytes& p : splitAnnexB(readBinaryFile(path))) {
            first = driver.feed(p);
            if (first != 0) {
                failingType = toPlainNal(p)[0] & 0x1F;
                break;
            }
        }
        EXPECT_EQ(first, entry.code);
        // Type 5 is an IDR slice, so the parameter sets before it must have been taken with code 0
        // even when they describe an unsupported stream.
        EXPECT_EQ(failingType, 5) << "refused when its first slice activates it";
    }
}
