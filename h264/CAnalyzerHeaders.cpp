// Parameter sets and slice headers (clauses 7.3.2.1.1, 7.3.2.2 and 7.3.3).

#include <cstdint>
#include <memory>
#include <new>

#include "CAnalyzer.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

namespace {

bool hasChromaFormatFields(int profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
    case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// A signed Exp-Golomb value that must lie in [lo, hi]; anything else is a syntax error.
int32_t seIn(CNALReader& r, int32_t lo, int32_t hi)
{
    const int32_t v = r.se();
    if (v < lo || v > hi)
        throwH264(err::Syntax);
    return v;
}

// Unsigned counterpart of seIn. The bound is inclusive, so callers pass the highest legal value,
// for example MaxPicNum - 1.
uint32_t ueAtMost(CNALReader& r, uint32_t hi)
{
    const uint32_t v = r.ue();
    if (v > hi)
        throwH264(err::Syntax);
    return v;
}

} // namespace

// Stores fields as they are read and stops at the first unsupported value, so only a return of 0
// means that m_center holds one complete SPS.
int CAnalyzer::readSPS()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    c.profile_idc = static_cast<uint8_t>(r.u(8));
    for (bool& f : c.constraint_set_flags)
        f = r.u1();
    r.u(4);
    c.level_idc = static_cast<uint8_t>(r.u(8));
    const uint32_t id = r.ue();
    if (id > 31)
        return err::ParamSetId;
    c.seq_parameter_set_id = static_cast<int32_t>(id);

    // Profiles without the chroma fields imply 4:2:0, which is idc 1. The others must send 1 to
    // get past the check below, so the field is 1 on every successful return.
    c.chroma_format_idc = 1;
    if (hasChromaFormatFields(c.profile_idc)) {
        const uint32_t chroma = r.ue();
        if (chroma == 3)
            r.u1();  // separate_colour_plane_flag
        if (chroma != 1)
            return err::ChromaFormat;
        r.ue();  // bit_depth_luma_minus8
        r.ue();  // bit_depth_chroma_minus8
        r.u1();  // qpprime_y_zero_transform_bypass_flag
        // Scaling matrices are outside the subset: refused, not decoded with flat weights.
        if (r.u1())
            return err::ProfileTool;
    }

    // Coded minus 4: 0..12 becomes 4..16, so MaxFrameNum below lies between 16 and 65536.
    c.log2_max_frame_num = static_cast<uint8_t>(ueAtMost(r, 12) + 4);
    c.pic_order_cnt_type = static_cast<int32_t>(ueAtMost(r, 2));
    c.delta_pic_order_always_zero_flag = false;
    if (c.pic_order_cnt_type == 0) {
        c.log2_max_pic_order_cnt_lsb = static_cast<uint8_t>(ueAtMost(r, 12) + 4);
    } else if (c.pic_order_cnt_type == 1) {
        c.delta_pic_order_always_zero_flag = r.u1();
        c.offset_for_non_ref_pic = r.se();
        c.offset_for_top_to_bottom_field = r.se();
        const uint32_t n = ueAtMost(r, 255);
        c.offset_for_ref_frame.reset();
        // The count stays 0 until all offsets are read. If r.se() throws midway, the count does
        // not cover entries that were not filled.
        c.num_ref_frames_in_pic_order_cnt_cycle = 0;
        if (n > 0) {
            c.offset_for_ref_frame = std::make_unique<int32_t[]>(n);
            for (uint32_t i = 0; i < n; ++i)
                c.offset_for_ref_frame[i] = r.se();
        }
        c.num_ref_frames_in_pic_order_cnt_cycle = n;
    }

    const uint32_t refs = r.ue();
    if (refs > 16)
        return err::RefCount;
    c.max_num_ref_frames = static_cast<uint16_t>(refs);
    c.gaps_in_frame_num_value_allowed_flag = r.u1();

    // Widened before adding 1, because the largest 32-bit value would wrap to 0 and pass the
    // limit. 120 macroblocks are 1920 luma samples.
    const uint64_t width = uint64_t(r.ue()) + 1;
    if (width > 120)
        return err::PicWidth;
    c.PicWidthInMbs = static_cast<uint32_t>(width);
    const uint64_t height = uint64_t(r.ue()) + 1;
    c.frame_mbs_only_flag = r.u1();
    if (!c.frame_mbs_only_flag)
        return err::ProfileTool;
    if (height > 120)
        return err::PicHeight;
    c.PicHeightInMapUnits = static_cast<uint32_t>(height);
    // With frame_mbs_only_flag set, a map unit is one macroblock high, so the two heights are
    // equal. Field streams, refused above, would need a doubling here.
    c.FrameHeightInMbs = c.PicHeightInMapUnits;
    c.mb_adaptive_frame_field_flag = false;
    c.direct_8x8_inference_flag = r.u1();

    c.PicWidthInSamples = c.PicWidthInMbs * 16;
    c.PicWidthInSamplesC = c.PicWidthInMbs * 8;
    c.PicSizeInMapUnits = c.PicWidthInMbs * c.PicHeightInMapUnits;
    c.MaxFrameNum = 1u << c.log2_max_frame_num;
    c.MaxPicOrderCntLsb = c.pic_order_cnt_type == 0 ? 1u << c.log2_max_pic_order_cnt_lsb : 0;

    c.frame_cropping_flag = r.u1();
    c.crop_left = c.crop_right = c.crop_top = c.crop_bottom = 0;
    if (c.frame_cropping_flag) {
        uint64_t crop[4];
        // Order is left, right, top, bottom. In 4:2:0 frames an offset counts pairs of luma
        // samples, hence the doubling: 68 macroblock rows are 1088 lines, and a bottom offset of 4
        // removes 8 of them, leaving 1080.
        for (uint64_t& v : crop)
            v = uint64_t(r.ue()) * 2;
        // The 64-bit sums cannot wrap, and >= refuses a crop that would leave no column or no row.
        // Passing this test also guarantees that the casts below fit an int32_t.
        if (crop[0] + crop[1] >= c.PicWidthInSamples || crop[2] + crop[3] >= uint64_t(c.FrameHeightInMbs) * 16)
            return err::Cropping;
        c.crop_left = static_cast<int32_t>(crop[0]);
        c.crop_right = static_cast<int32_t>(crop[1]);
        c.crop_top = static_cast<int32_t>(crop[2]);
        c.crop_bottom = static_cast<int32_t>(crop[3]);
    }
    return 0;
}

// Uses no SPS field: the SPS id is range-checked and stored, not looked up, so this call does not
// need the SPS to have been read.
int CAnalyzer::readPPS()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    const uint32_t ppsId = r.ue();
    const uint32_t spsId = r.ue();
    if (ppsId > 255 || spsId > 31)
        return err::ParamSetId;
    c.pic_parameter_set_id = static_cast<int32_t>(ppsId);
    c.pps_seq_parameter_set_id = static_cast<int32_t>(spsId);
    c.entropy_coding_mode_flag = r.u1();
    c.bottom_field_pic_order_in_frame_present_flag = r.u1();
    const uint32_t groups = r.ue();
    // Adding 1 to the largest ue value would wrap to 0, so anything above 7 is stored as 8.
    c.num_slice_groups = groups > 7 ? 8 : groups + 1;
    if (groups != 0)
        return err::ProfileTool;

    // Checked against the standard's 32, not max_num_ref_frames, which they may exceed.
    const uint64_t l0 = uint64_t(r.ue()) + 1;
    const uint64_t l1 = uint64_t(r.ue()) + 1;
    if (l0 > CParamCenter::kMaxRefIdx || l1 > CParamCenter::kMaxRefIdx)
        return err::RefCount;
    c.num_ref_idx_l0_default_active = static_cast<uint16_t>(l0);
    c.num_ref_idx_l1_default_active = static_cast<uint16_t>(l1);

    c.weighted_pred_flag = r.u1();
    c.weighted_bipred_idc = static_cast<uint8_t>(r.u(2));
    // Coded relative to 26, so 0 means QP 26 and the accepted coded range is -26..25. The 64-bit
    // sum keeps an extreme coded value from overflowing before the range test.
    const int64_t qp = int64_t(r.se()) + 26;
    const int64_t qs = int64_t(r.se()) + 26;
    if (qp < 0 || qp > 51 || qs < 0 || qs > 51)
        return err::InitQP;
    c.pic_init_qp = static_cast<int32_t>(qp);
    c.pic_init_qs = static_cast<int32_t>(qs);
    // The chroma QP offsets index the chroma QP table: a value outside -12..12 is refused.
    c.chroma_qp_index_offset = seIn(r, -12, 12);
    // The next fields may be absent from the end of a PPS. Their defaults are set before
    // moreData() is asked, since m_center is shared and would otherwise keep values of an earlier
    // PPS; the second chroma offset defaults to the first.
    c.second_chroma_qp_index_offset = c.chroma_qp_index_offset;
    c.deblocking_filter_control_present_flag = r.u1();
    c.constrained_intra_pred_flag = r.u1();
    c.redundant_pic_cnt_present_flag = r.u1();
    c.transform_8x8_mode_flag = false;
    c.pic_scaling_matrix_present_flag = false;
    if (r.moreData()) {
        c.transform_8x8_mode_flag = r.u1();
        c.pic_scaling_matrix_present_flag = r.u1();
        if (c.pic_scaling_matrix_present_flag)
            return err::ProfileTool;
        c.second_chroma_qp_index_offset = seIn(r, -12, 12);
    }
    return 0;
}

int CAnalyzer::readSliceHeader_PPSid()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    m_firstMbInSlice = r.ue();
    uint32_t type = ueAtMost(r, 9);
    if (type > 4)
        type -= 5;
    if (type > 2)
        return err::SliceTypeSPSI;
    c.slice_type = static_cast<int32_t>(type);
    const uint32_t pps = r.ue();
    if (pps >= 256)
        return err::PPSId;
    c.slice_pic_parameter_set_id = static_cast<int32_t>(pps);
    return 0;
}

// Besides the parameter set fields, IdrPicFlag and refFlag must already describe the current NAL
// unit: they decide which elements are present. The order of reads is that of the syntax, and one
// element too many or too few would shift everything after it.
int CAnalyzer::readSliceHeader_Rest()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    c.frame_num = r.u(c.log2_max_frame_num);
    c.PicHeightInMbs = c.FrameHeightInMbs;
    c.PicHeightInSamples = c.PicHeightInMbs * 16;
    c.PicHeightInSamplesC = c.PicHeightInMbs * 8;
    c.PicSizeInMbs = c.PicWidthInMbs * c.PicHeightInMbs;
    // For frames, picture numbers run over the same range as frame_num; fields would double it.
    // Set before the list modification and marking readers, which take their operand bounds from
    // it.
    c.MaxPicNum = c.MaxFrameNum;
    c.CurrPicNum = c.frame_num;

    c.idr_pic_id = c.IdrPicFlag ? ueAtMost(r, 65535) : 0;
    // Zeroed first because what follows depends on the type: type 0 sends an lsb, type 1 sends
    // deltas unless they are declared zero, and type 2 sends nothing.
    c.pic_order_cnt_lsb = 0;
    c.delta_pic_order_cnt_bottom = 0;
    c.delta_pic_order_cnt[0] = c.delta_pic_order_cnt[1] = 0;
    if (c.pic_order_cnt_type == 0) {
        c.pic_order_cnt_lsb = static_cast<int32_t>(r.u(c.log2_max_pic_order_cnt_lsb));
        if (c.bottom_field_pic_order_in_frame_present_flag)
            c.delta_pic_order_cnt_bottom = r.se();
    } else if (c.pic_order_cnt_type == 1 && !c.delta_pic_order_always_zero_flag) {
        c.delta_pic_order_cnt[0] = r.se();
        if (c.bottom_field_pic_order_in_frame_present_flag)
            c.delta_pic_order_cnt[1] = r.se();
    }
    c.redundant_pic_cnt = c.redundant_pic_cnt_present_flag ? ueAtMost(r, 127) : 0;

    c.direct_spatial_mv_pred_flag = false;
    c.num_ref_idx_active_override_flag = false;
    // The PPS defaults hold unless this slice overrides them. The list modification and weight
    // table readers size their loops by these counts, so both must run after the override.
    c.num_ref_idx_l0_active = c.num_ref_idx_l0_default_active;
    c.num_ref_idx_l1_active = c.num_ref_idx_l1_default_active;
    if (c.slice_type == kSliceB)
        c.direct_spatial_mv_pred_flag = r.u1();
    if (c.slice_type == kSliceP || c.slice_type == kSliceB) {
        c.num_ref_idx_active_override_flag = r.u1();
        if (c.num_ref_idx_active_override_flag) {
            const uint64_t l0 = uint64_t(r.ue()) + 1;
            if (l0 > CParamCenter::kMaxRefIdx)
                return err::RefCount;
            c.num_ref_idx_l0_active = static_cast<uint16_t>(l0);
            if (c.slice_type == kSliceB) {
                const uint64_t l1 = uint64_t(r.ue()) + 1;
                if (l1 > CParamCenter::kMaxRefIdx)
                    return err::RefCount;
                c.num_ref_idx_l1_active = static_cast<uint16_t>(l1);
            }
        }
    }

    if (int code = readRefPicListModification())
        return code;
    c.has_pred_weight_table = false;
    // In B slices only idc 1 sends a table; with idc 2 the standard derives the weights from
    // picture order distances.
    if ((c.slice_type == kSliceP && c.weighted_pred_flag) || (c.slice_type == kSliceB && c.weighted_bipred_idc == 1)) {
        if (int code = readPredWeightTable())
            return code;
    }
    // Cleared here as well as in readDecRefPicMarking, because a non-reference picture skips that
    // call and would otherwise keep the operations of an earlier slice.
    c.mmco_count = 0;
    c.adaptive_ref_pic_marking_mode_flag = false;
    c.no_output_of_prior_pics_flag = false;
    c.long_term_reference_flag = false;
    if (c.refFlag) {
        if (int code = readDecRefPicMarking())
            return code;
    }

    c.cabac_init_idc = 0;
    if (c.entropy_coding_mode_flag && c.slice_type != kSliceI) {
        c.cabac_init_idc = r.ue();
        if (c.cabac_init_idc > 2)
            return err::CabacInitIdc;
    }

    const int32_t delta = r.se();
    // Summed in 64 bits so that a huge delta cannot overflow before the range tests.
    const int64_t qp = int64_t(c.pic_init_qp) + delta;
    c.slice_qp_delta = delta;
    if (qp > 51) {
        c.slice_qp_delta = 51 - c.pic_init_qp;
        c.SliceQPY = 51;
        return err::SliceQP;
    }
    if (qp < 0) {
        c.SliceQPY = 0;
        return err::SliceQP;
    }
    c.SliceQPY = static_cast<int32_t>(qp);
    // Set only once the QP has proved to lie in 0..51; a refused header leaves the running QP as
    // it was.
    m_qp = c.SliceQPY;

    c.disable_deblocking_filter_idc = 0;
    c.FilterOffsetA = c.FilterOffsetB = 0;
    if (c.deblocking_filter_control_present_flag) {
        c.disable_deblocking_filter_idc = r.ue();
        if (c.disable_deblocking_filter_idc > 2)
            return err::Deblocking;
        // Value 1 switches the filter off and sends no offsets. For 0 and 2 the offsets are coded
        // as halves, so -6..6 becomes -12..12.
        if (c.disable_deblocking_filter_idc != 1) {
            const int32_t a = r.se();
            const int32_t b = r.se();
            if (a < -6 || a > 6 || b < -6 || b > 6)
                return err::Deblocking;
            c.FilterOffsetA = a * 2;
            c.FilterOffsetB = b * 2;
        }
    }
    return 0;
}

int CAnalyzer::readRefPicListModification()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    c.ref_pic_list_modification_flag_l0 = false;
    c.ref_pic_list_modification_flag_l1 = false;
    c.modification_count_l0 = 0;
    c.modification_count_l1 = 0;
    if (c.slice_type == kSliceI)
        return 0;
    for (int list = 0; list < (c.slice_type == kSliceB ? 2 : 1); ++list) {
        const bool flag = r.u1();
        (list == 0 ? c.ref_pic_list_modification_flag_l0 : c.ref_pic_list_modification_flag_l1) = flag;
        if (!flag)
            continue;
        const int active = list == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l1_active;
        // Operations collect in a local array that is moved into m_center after the terminator. If
        // the list is refused midway, its count there stays 0.
        auto ops = std::make_unique<SRefPicListModification[]>(static_cast<std::size_t>(active));
        int count = 0;
        for (;;) {
            const uint32_t idc = r.ue();
            if (idc == 3)
                break;
            if (idc > 3)
                return err::ModificationIdc;
            // Tested after the terminator, so exactly `active` operations followed by idc 3 are
            // accepted, while one more is refused before it can write past the array.
            if (count >= active)
                return err::RefCount;
            SRefPicListModification& op = ops[static_cast<std::size_t>(count)];
            op.modification_of_pic_nums_idc = static_cast<int32_t>(idc);
            // idc 0 and 1 carry a difference coded minus 1: with MaxPicNum 16, 0..15 becomes
            // 1..16. idc 2 carries a long-term picture number with no such shift.
            if (idc < 2)
                op.abs_diff_pic_num = static_cast<int32_t>(ueAtMost(r, c.MaxPicNum - 1) + 1);
            else
                op.long_term_pic_num = static_cast<int32_t>(ueAtMost(r, c.MaxPicNum - 1));
            ++count;
        }
        if (list == 0) {
            c.modification_l0 = std::move(ops);
            c.modification_count_l0 = count;
        } else {
            c.modification_l1 = std::move(ops);
            c.modification_count_l1 = count;
        }
    }
    return 0;
}

// Fills only the active entries of each list in use; entries beyond them keep their earlier
// contents. Bad values leave through throwH264, so a normal return is 0.
int CAnalyzer::readPredWeightTable()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    c.luma_log2_weight_denom = ueAtMost(r, 7);
    c.chroma_log2_weight_denom = ueAtMost(r, 7);
    for (int list = 0; list < (c.slice_type == kSliceB ? 2 : 1); ++list) {
        SPredWeight* table = list == 0 ? c.pred_weight_l0 : c.pred_weight_l1;
        const int active = list == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l1_active;
        for (int i = 0; i < active; ++i) {
            SPredWeight& w = table[i];
            // Absent weights are inferred as 2^denominator with offset 0.
            w.luma_weight_flag = r.u1();
            // A denominator of 5 gives 32. A denominator of 7 gives 128, one more than a coded
            // weight can be, so the field needs more than 8 signed bits.
            w.luma_weight = static_cast<int16_t>(1 << c.luma_log2_weight_denom);
            w.luma_offset = 0;
            if (w.luma_weight_flag) {
                w.luma_weight = static_cast<int16_t>(seIn(r, -128, 127));
                w.luma_offset = static_cast<int16_t>(seIn(r, -128, 127));
            }
            // One flag covers both chroma planes, and each plane then sends its weight followed by
            // its offset.
            w.chroma_weight_flag = r.u1();
            for (int k = 0; k < 2; ++k) {
                w.chroma_weight[k] = static_cast<int16_t>(1 << c.chroma_log2_weight_denom);
                w.chroma_offset[k] = 0;
                if (w.chroma_weight_flag) {
                    w.chroma_weight[k] = static_cast<int16_t>(seIn(r, -128, 127));
                    w.chroma_offset[k] = static_cast<int16_t>(seIn(r, -128, 127));
                }
            }
        }
    }
    // Set last: the slice header reader cleared it, so a table that throws midway is not marked as
    // present.
    c.has_pred_weight_table = true;
    return 0;
}

int CAnalyzer::readDecRefPicMarking()
{
    CParamCenter& c = *m_center;
    CNALReader& r = *m_reader;
    c.mmco_count = 0;
    // An IDR picture drops all earlier references, so it sends two flags instead of a list of
    // operations.
    if (c.IdrPicFlag) {
        c.no_output_of_prior_pics_flag = r.u1();
        c.long_term_reference_flag = r.u1();
        return 0;
    }
    c.adaptive_ref_pic_marking_mode_flag = r.u1();
    if (!c.adaptive_ref_pic_marking_mode_flag)
        return 0;
    for (;;) {
        const uint32_t op = r.ue();
        if (op == 0)
            return 0;
        // Operation 0 has already returned, so a list that fills the array exactly can still be
        // ended.
        if (op > 6 || c.mmco_count >= CParamCenter::kMaxMarkingOps)
            return err::MarkingOp;
        SMemoryManagementOperation& m = c.mmco[c.mmco_count];
        // Entries are reused from slice to slice; the reset gives operands that this operation
        // does not send their default values.
        m = SMemoryManagementOperation{};
        m.memory_management_control_operation = static_cast<int32_t>(op);
        // Operation 3 sends two operands, the difference before the frame index, so these tests
        // must keep their order. Operation 5 sends none.
        if (op == 1 || op == 3)
            m.difference_of_pic_nums = static_cast<int32_t>(ueAtMost(r, c.MaxPicNum - 1) + 1);
        if (op == 2)
            m.long_term_pic_num = static_cast<int32_t>(ueAtMost(r, c.MaxPicNum - 1));
        if (op == 3 || op == 6)
            m.long_term_frame_idx = static_cast<int32_t>(ueAtMost(r, 15));
        // Coded plus 1: 16 becomes 15, and 0 becomes -1, meaning no long-term frame indices.
        if (op == 4)
            m.MaxLongTermFrameIdx = static_cast<int32_t>(ueAtMost(r, 16)) - 1;
        ++c.mmco_count;
    }
}

} // namespace com::morvane::h264
