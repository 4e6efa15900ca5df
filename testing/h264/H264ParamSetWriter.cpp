/*
 * Serialises the field structs bit by bit without validating them. Whether a syntax element is
 * present follows from the flags and types in the structs, so a slice header has to be written
 * with the same SPS and PPS fields its reader will use. makeSPS and makePPS close their bits with
 * a stop bit and wrap them as a NAL unit. writeSliceHeader leaves the writer open after the
 * header's last bit, so that makeSlice can end the unit there and the header rewriter can append
 * slice data.
 */
#include "H264ParamSetWriter.h"

namespace com::morvane::h264::testkit {

namespace {
// The profiles whose SPS carries the chroma format, bit depths and scaling lists. Baseline (66),
// Main (77) and Extended (88) go straight on to log2_max_frame_num_minus4.
bool hasHighBlock(int profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
    case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// A flat scaling_list: a delta_scale of 0 keeps nextScale at 8 for every entry.
void flatScalingList(H264BitWriter& w, int size)
{
    // A zero codes as a single bit, so a 4x4 list takes 16 bits and an 8x8 list 64.
    for (int j = 0; j < size; ++j)
        w.se(0);
}
} // namespace

Bytes makeSPS(const SpsFields& f)
{
    H264BitWriter w;
    w.u(8, f.profile_idc).u(8, f.constraint_flags).u(8, f.level_idc).ue(f.seq_parameter_set_id);
    // Forced on a profile such as 66, these bits are not expected by a reader that follows the
    // standard, which takes them for the fields after the block.
    if (f.force_high_block || hasHighBlock(f.profile_idc)) {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3)
            w.flag(f.separate_colour_plane_flag);
        w.ue(f.bit_depth_luma_minus8).ue(f.bit_depth_chroma_minus8);
        w.flag(f.qpprime_y_zero_transform_bypass_flag).flag(f.seq_scaling_matrix_present_flag);
        if (f.seq_scaling_matrix_present_flag) {
            // Six 4x4 lists and two 8x8 lists, or six of each for 4:4:4. Each is preceded by its
            // own present flag.
            const int lists = f.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                w.flag(true);
                flatScalingList(w, i < 6 ? 16 : 64);
            }
        }
    }
    w.ue(f.log2_max_frame_num_minus4).ue(f.pic_order_cnt_type);
    if (f.pic_order_cnt_type == 0) {
        w.ue(f.log2_max_pic_order_cnt_lsb_minus4);
    } else if (f.pic_order_cnt_type == 1) {
        w.flag(f.delta_pic_order_always_zero_flag).se(f.offset_for_non_ref_pic).se(f.offset_for_top_to_bottom_field);
        // The override lets the coded count disagree with the offsets that follow. A count of 300
        // with an empty vector writes 300 and no offset; a count of 1 with three offsets writes
        // just the first.
        const uint32_t n = f.num_ref_frames_in_pic_order_cnt_cycle_override != UINT32_MAX
            ? f.num_ref_frames_in_pic_order_cnt_cycle_override
            : static_cast<uint32_t>(f.offset_for_ref_frame.size());
        w.ue(n);
        for (uint32_t i = 0; i < n && i < f.offset_for_ref_frame.size(); ++i)
            w.se(f.offset_for_ref_frame[i]);
    }
    w.ue(f.max_num_ref_frames).flag(f.gaps_in_frame_num_value_allowed_flag);
    w.ue(f.pic_width_in_mbs_minus1).ue(f.pic_height_in_map_units_minus1).flag(f.frame_mbs_only_flag);
    if (!f.frame_mbs_only_flag)
        w.flag(f.mb_adaptive_frame_field_flag);
    w.flag(f.direct_8x8_inference_flag).flag(f.frame_cropping_flag);
    if (f.frame_cropping_flag)
        for (uint32_t c : f.crop)
            w.ue(c);
    w.flag(f.vui_parameters_present_flag);
    // The filler goes before the stop bit and so belongs to the payload. Repeated 0x5A has no zero
    // byte at any bit alignment, so it calls for no emulation prevention however the fields before
    // it end.
    for (int i = 0; i < f.padding_bytes; ++i)
        w.u(8, 0x5A);
    w.trailing();
    return nalUnit(3, 7, w.bytes());
}

Bytes makePPS(const PpsFields& f)
{
    H264BitWriter w;
    w.ue(f.pic_parameter_set_id).ue(f.seq_parameter_set_id).flag(f.entropy_coding_mode_flag);
    w.flag(f.bottom_field_pic_order_in_frame_present_flag).ue(f.num_slice_groups_minus1);
    w.ue(f.num_ref_idx_l0_default_active_minus1).ue(f.num_ref_idx_l1_default_active_minus1);
    w.flag(f.weighted_pred_flag).u(2, f.weighted_bipred_idc);
    w.se(f.pic_init_qp_minus26).se(f.pic_init_qs_minus26).se(f.chroma_qp_index_offset);
    w.flag(f.deblocking_filter_control_present_flag).flag(f.constrained_intra_pred_flag);
    w.flag(f.redundant_pic_cnt_present_flag);
    // No flag in the PPS announces the extension: a reader knows of it because data remains before
    // the stop bit.
    if (f.extension) {
        w.flag(f.transform_8x8_mode_flag).flag(f.pic_scaling_matrix_present_flag);
        if (f.pic_scaling_matrix_present_flag) {
            // The two 8x8 lists depend on the transform flag, giving 6 or 8 lists in all.
            const int lists = 6 + (f.transform_8x8_mode_flag ? 2 : 0);
            for (int i = 0; i < lists; ++i) {
                w.flag(true);
                flatScalingList(w, i < 6 ? 16 : 64);
            }
        }
        w.se(f.second_chroma_qp_index_offset);
    }
    w.trailing();
    return nalUnit(3, 8, w.bytes());
}

Bytes makeSlice(const SpsFields& sps, const PpsFields& pps, const SliceFields& f)
{
    H264BitWriter w;
    writeSliceHeader(w, sps, pps, f);
    w.trailing();
    return nalUnit(f.nal_ref_idc, f.nal_unit_type, w.bytes());
}

void writeSliceHeader(H264BitWriter& w, const SpsFields& sps, const PpsFields& pps, const SliceFields& f)
{
    // Types 5 to 9 mean the same as 0 to 4, so 7 becomes 2 (I). The coded value itself is still
    // what gets written.
    const uint32_t type = f.slice_type % 5;
    const bool isB = type == 1;
    const bool isPorB = type == 0 || type == 1;
    w.ue(f.first_mb_in_slice).ue(f.slice_type).ue(f.pic_parameter_set_id);
    // The SPS sets the width: with log2_max_frame_num_minus4 at 0 the field has 4 bits and holds
    // frame numbers up to 15.
    w.u(static_cast<int>(sps.log2_max_frame_num_minus4 + 4), f.frame_num);
    if (f.nal_unit_type == 5)
        w.ue(f.idr_pic_id);
    // Type 2 writes nothing here, since the output order then follows from frame_num.
    if (sps.pic_order_cnt_type == 0) {
        w.u(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4 + 4), f.pic_order_cnt_lsb);
        if (pps.bottom_field_pic_order_in_frame_present_flag)
            w.se(f.delta_pic_order_cnt_bottom);
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        w.se(f.delta_pic_order_cnt[0]);
        if (pps.bottom_field_pic_order_in_frame_present_flag)
            w.se(f.delta_pic_order_cnt[1]);
    }
    if (pps.redundant_pic_cnt_present_flag)
        w.ue(f.redundant_pic_cnt);
    if (isB)
        w.flag(f.direct_spatial_mv_pred_flag);
    if (isPorB) {
        w.flag(f.num_ref_idx_active_override_flag);
        if (f.num_ref_idx_active_override_flag) {
            w.ue(f.num_ref_idx_l0_active_minus1);
            if (isB)
                w.ue(f.num_ref_idx_l1_active_minus1);
        }
    }
    if (isPorB) {
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            // An empty list means flag 0. To write flag 1 without any operation, the list must
            // hold just the end marker.
            w.flag(!f.modifications[list].empty());
            if (f.modifications[list].empty())
                continue;
            for (const ModificationOp& m : f.modifications[list]) {
                w.ue(m.idc);
                if (m.idc != 3)
                    w.ue(m.value);
            }
            // The end marker is added only if the caller left it out, so lists from a parsed
            // header do not get it twice.
            if (f.modifications[list].back().idc != 3)
                w.ue(3);
        }
    }
    // Implicit bi-prediction (weighted_bipred_idc 2) sends no table. The number of entries is not
    // coded: a reader takes it from the active reference counts, so each weights vector must match
    // its count or the fields after it are misread.
    if ((type == 0 && pps.weighted_pred_flag) || (isB && pps.weighted_bipred_idc == 1)) {
        w.ue(f.luma_log2_weight_denom).ue(f.chroma_log2_weight_denom);
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            for (const WeightEntry& e : f.weights[list]) {
                w.flag(e.luma);
                if (e.luma)
                    w.se(e.lumaWeight).se(e.lumaOffset);
                w.flag(e.chroma);
                if (e.chroma)
                    for (int k = 0; k < 2; ++k)
                        w.se(e.chromaWeight[k]).se(e.chromaOffset[k]);
            }
        }
    }
    // A non-reference slice has no marking syntax at all. An IDR slice has two flags in place of
    // the operation list, so marking is ignored for it.
    if (f.nal_ref_idc != 0) {
        if (f.nal_unit_type == 5) {
            w.flag(f.no_output_of_prior_pics_flag).flag(f.long_term_reference_flag);
        } else {
            w.flag(!f.marking.empty());
            for (const MarkingOp& m : f.marking) {
                w.ue(m.op);
                // Operation 3 writes a and then b; operations 0 and 5 have no operand.
                if (m.op == 1 || m.op == 2 || m.op == 3 || m.op == 4)
                    w.ue(m.a);
                if (m.op == 3 || m.op == 6)
                    w.ue(m.b);
            }
            if (!f.marking.empty() && f.marking.back().op != 0)
                w.ue(0);
        }
    }
    if (pps.entropy_coding_mode_flag && type != 2)
        w.ue(f.cabac_init_idc);
    w.se(f.slice_qp_delta);
    if (pps.deblocking_filter_control_present_flag) {
        w.ue(f.disable_deblocking_filter_idc);
        // Only 1 turns the filter off; 0 and 2 both carry the offsets.
        if (f.disable_deblocking_filter_idc != 1)
            w.se(f.slice_alpha_c0_offset_div2).se(f.slice_beta_offset_div2);
    }
}

} // namespace com::morvane::h264::testkit
