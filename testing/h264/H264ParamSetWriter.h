#pragma once

// Hand-made SPS, PPS and slice headers for the parser tests: every field settable,
// including values out of range, written in clause 7.3 order.

#include <cstdint>
#include <vector>

#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

struct SpsFields {
    int profile_idc = 66;
    int constraint_flags = 0;  // the 8-bit constraint byte
    int level_idc = 30;
    uint32_t seq_parameter_set_id = 0;
    // High-profile block (written when the profile lists it, or when forced)
    bool force_high_block = false;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 2;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 2;
    bool delta_pic_order_always_zero_flag = false;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    std::vector<int32_t> offset_for_ref_frame;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle_override = UINT32_MAX;  // else the vector's size
    uint32_t max_num_ref_frames = 1;
    bool gaps_in_frame_num_value_allowed_flag = false;
    uint32_t pic_width_in_mbs_minus1 = 10;
    uint32_t pic_height_in_map_units_minus1 = 8;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = true;
    bool frame_cropping_flag = false;
    uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom (coded values)
    bool vui_parameters_present_flag = false;
    int padding_bytes = 0;  // extra zero-free filler before the trailing bits (long SPS tests)
};

struct PpsFields {
    uint32_t pic_parameter_set_id = 0;
    uint32_t seq_parameter_set_id = 0;
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    uint32_t num_slice_groups_minus1 = 0;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    bool weighted_pred_flag = false;
    uint32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0;
    int32_t pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present_flag = true;
    bool constrained_intra_pred_flag = false;
    bool redundant_pic_cnt_present_flag = false;
    bool extension = false;  // transform_8x8_mode_flag and what follows
    bool transform_8x8_mode_flag = false;
    bool pic_scaling_matrix_present_flag = false;
    int32_t second_chroma_qp_index_offset = 0;
};

struct ModificationOp {
    uint32_t idc = 3;
    uint32_t value = 0;  // abs_diff_pic_num_minus1 or long_term_pic_num
};

struct WeightEntry {
    bool luma = false;
    int32_t lumaWeight = 0, lumaOffset = 0;
    bool chroma = false;
    int32_t chromaWeight[2] = {}, chromaOffset[2] = {};
};

struct MarkingOp {
    uint32_t op = 0;
    uint32_t a = 0;  // difference_of_pic_nums_minus1, long_term_pic_num or max_long_term_frame_idx_plus1
    uint32_t b = 0;  // long_term_frame_idx
};

struct SliceFields {
    int nal_unit_type = 5;
    int nal_ref_idc = 3;
    uint32_t first_mb_in_slice = 0;
    uint32_t slice_type = 7;  // as coded (0..9)
    uint32_t pic_parameter_set_id = 0;
    uint32_t frame_num = 0;
    uint32_t idr_pic_id = 0;
    uint32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {};
    uint32_t redundant_pic_cnt = 0;
    bool direct_spatial_mv_pred_flag = true;
    bool num_ref_idx_active_override_flag = false;
    uint32_t num_ref_idx_l0_active_minus1 = 0;
    uint32_t num_ref_idx_l1_active_minus1 = 0;
    std::vector<ModificationOp> modifications[2];  // written when non-empty (terminator added)
    uint32_t luma_log2_weight_denom = 0;
    uint32_t chroma_log2_weight_denom = 0;
    std::vector<WeightEntry> weights[2];  // one entry per active reference
    bool no_output_of_prior_pics_flag = false;
    bool long_term_reference_flag = false;
    std::vector<MarkingOp> marking;  // written with adaptive_ref_pic_marking_mode_flag 1 when non-empty
    uint32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    uint32_t disable_deblocking_filter_idc = 0;
    int32_t slice_alpha_c0_offset_div2 = 0;
    int32_t slice_beta_offset_div2 = 0;
};

Bytes makeSPS(const SpsFields& f);
Bytes makePPS(const PpsFields& f);
// A slice NAL unit: the header for the given SPS and PPS, then a stop bit.
Bytes makeSlice(const SpsFields& sps, const PpsFields& pps, const SliceFields& f);
// Only the slice header's bits (no NAL header byte, no trailing bits).
void writeSliceHeader(H264BitWriter& w, const SpsFields& sps, const PpsFields& pps, const SliceFields& f);

} // namespace com::morvane::h264::testkit
