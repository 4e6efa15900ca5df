#pragma once

// The active sequence and picture parameter sets, the header of the slice being
// decoded, the values derived from them, and the stored copies of every SPS and
// PPS received. Filled by CAnalyzer from the bitstream; checkLimitation decides
// which streams are taken.

#include <cstdint>
#include <memory>

#include "CNALUContainer.h"

namespace com::morvane::h264 {

// slice_type after its modulo 5.
constexpr int kSliceP = 0;
constexpr int kSliceB = 1;
constexpr int kSliceI = 2;

class CDeblockFilter;
class CMBMapAndHistory;
class CPicManager;

struct SRefPicListModification {
    int32_t modification_of_pic_nums_idc = 0;
    int32_t abs_diff_pic_num = 0;  // abs_diff_pic_num_minus1 + 1
    int32_t long_term_pic_num = 0;
};

struct SMemoryManagementOperation {
    int32_t memory_management_control_operation = 0;
    int32_t difference_of_pic_nums = 0;  // difference_of_pic_nums_minus1 + 1
    int32_t long_term_pic_num = 0;
    int32_t long_term_frame_idx = 0;
    int32_t MaxLongTermFrameIdx = 0;     // max_long_term_frame_idx_plus1 - 1
};

// Explicit weights of one reference (pred_weight_table), kept for reconstruction.
struct SPredWeight {
    bool luma_weight_flag = false;
    int16_t luma_weight = 0;
    int16_t luma_offset = 0;
    bool chroma_weight_flag = false;
    int16_t chroma_weight[2] = {};
    int16_t chroma_offset[2] = {};
};

class CParamCenter {
public:
    static constexpr int kMaxParamSetBytes = 128;
    static constexpr int kMaxMarkingOps = 64;
    static constexpr int kMaxRefIdx = 32;

    CParamCenter();
    virtual ~CParamCenter();
    CParamCenter(const CParamCenter&) = delete;
    CParamCenter& operator=(const CParamCenter&) = delete;

    // Stores a raw SPS or PPS NAL unit under its id, replacing an older one.
    void addSPS(const unsigned char* data, int length);
    void addPPS(const unsigned char* data, int length);
    // The stored SPS that a stored PPS refers to, or null.
    SNALU* getSPS(const SNALU* pps) const;
    SNALU* getPPS(int id) const { return m_ppsStore.getNALU(id); }
    // Raises an H264Exception for a stream outside the supported subset.
    void checkLimitation() const;

    // ---- sequence parameter set ----
    int32_t seq_parameter_set_id = -1;
    int32_t chroma_format_idc = 1;
    uint8_t profile_idc = 0;
    uint8_t level_idc = 0;
    uint8_t log2_max_frame_num = 0;        // coded value + 4
    uint8_t log2_max_pic_order_cnt_lsb = 0;
    bool constraint_set_flags[4] = {};
    uint16_t max_num_ref_frames = 0;
    int32_t pic_order_cnt_type = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::unique_ptr<int32_t[]> offset_for_ref_frame;
    uint32_t PicWidthInMbs = 0;
    uint32_t PicHeightInMapUnits = 0;
    int32_t crop_left = 0;    // luma samples
    int32_t crop_right = 0;
    int32_t crop_top = 0;
    int32_t crop_bottom = 0;
    bool delta_pic_order_always_zero_flag = false;
    bool gaps_in_frame_num_value_allowed_flag = false;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;

    // ---- picture parameter set ----
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    bool weighted_pred_flag = false;
    bool deblocking_filter_control_present_flag = false;
    bool constrained_intra_pred_flag = false;
    bool redundant_pic_cnt_present_flag = false;
    bool transform_8x8_mode_flag = false;
    bool pic_scaling_matrix_present_flag = false;
    int32_t pic_parameter_set_id = -1;
    int32_t pps_seq_parameter_set_id = 0;
    uint32_t num_slice_groups = 1;
    // Slice-group map of the encoder's record; the decoder never fills it.
    int32_t slice_group_map_type = 0;
    std::unique_ptr<uint32_t[]> run_length;
    std::unique_ptr<uint32_t[]> top_left;
    std::unique_ptr<uint32_t[]> bottom_right;
    uint32_t slice_group_change_rate = 0;
    uint16_t num_ref_idx_l0_default_active = 0;
    uint16_t num_ref_idx_l1_default_active = 0;
    uint8_t weighted_bipred_idc = 0;
    int32_t pic_init_qp = 0;   // coded value + 26
    int32_t pic_init_qs = 0;
    int32_t chroma_qp_index_offset = 0;
    int32_t second_chroma_qp_index_offset = 0;
    uint32_t MaxFrameNum = 0;
    uint32_t MaxPicOrderCntLsb = 0;
    uint32_t PicWidthInSamples = 0;
    uint32_t PicWidthInSamplesC = 0;
    uint32_t PicSizeInMapUnits = 0;
    uint32_t FrameHeightInMbs = 0;

    // ---- slice header (slice_type .. PicSizeInMbs: the block saved for new-picture detection) ----
    int32_t slice_type = 0;  // 0 P, 1 B, 2 I
    int32_t slice_pic_parameter_set_id = 0;
    uint32_t frame_num = 0;
    uint32_t idr_pic_id = 0;
    int32_t target_poc = 0;
    int32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {};
    uint32_t PicHeightInSamples = 0;
    uint32_t PicSizeInMbs = 0;
    uint32_t redundant_pic_cnt = 0;
    uint16_t num_ref_idx_l0_active = 0;
    uint16_t num_ref_idx_l1_active = 0;
    uint32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    uint32_t disable_deblocking_filter_idc = 0;
    int32_t FilterOffsetA = 0;
    int32_t FilterOffsetB = 0;
    uint32_t slice_group_change_cycle = 0;
    bool field_pic_flag = false;
    bool direct_spatial_mv_pred_flag = false;
    bool num_ref_idx_active_override_flag = false;
    bool ref_pic_list_modification_flag_l0 = false;
    bool ref_pic_list_modification_flag_l1 = false;
    std::unique_ptr<SRefPicListModification[]> modification_l0;
    std::unique_ptr<SRefPicListModification[]> modification_l1;
    int32_t modification_count_l0 = 0;
    int32_t modification_count_l1 = 0;
    SMemoryManagementOperation mmco[kMaxMarkingOps];
    int32_t mmco_count = 0;
    bool no_output_of_prior_pics_flag = false;
    bool long_term_reference_flag = false;
    bool adaptive_ref_pic_marking_mode_flag = false;
    // pred_weight_table, per reference of each list
    uint32_t luma_log2_weight_denom = 0;
    uint32_t chroma_log2_weight_denom = 0;
    SPredWeight pred_weight_l0[kMaxRefIdx];
    SPredWeight pred_weight_l1[kMaxRefIdx];
    bool has_pred_weight_table = false;

    // ---- derived ----
    uint32_t PicHeightInMbs = 0;
    uint32_t PicHeightInSamplesC = 0;
    uint32_t MaxPicNum = 0;
    uint32_t CurrPicNum = 0;
    int32_t SliceQPY = 0;
    uint32_t refCounter = 0;

    // ---- per NAL unit and links ----
    bool IdrPicFlag = false;
    bool refFlag = false;
    CDeblockFilter* deblockFilter = nullptr;
    CMBMapAndHistory* mbMap = nullptr;
    CPicManager* picManager = nullptr;

private:
    CNALUContainer m_spsStore{true};
    CNALUContainer m_ppsStore{true};
};

} // namespace com::morvane::h264
