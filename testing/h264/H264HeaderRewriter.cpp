/*
 * Parses the parameter sets and a slice header into a CParamCenter, turns that state back into
 * coded syntax fields, lets the caller's function change them and serialises the result with the
 * writers of H264ParamSetWriter. The parsed state holds derived values, such as counts instead of
 * minus1 fields, so the copying helpers undo each derivation. The parameter sets have to be read
 * before the slice, because the layout of its header depends on them. A refused unit or an
 * H264Exception gives an empty result.
 */
#include "H264HeaderRewriter.h"

#include "CAnalyzerCAVLC.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264::testkit {

namespace {

// The fields the slice writer needs, from a parsed SPS and PPS.
void fieldsOf(const CParamCenter& c, SpsFields& sps, PpsFields& pps)
{
    // The writer adds the 4 back to get the width of frame_num: a log2_max_frame_num of 8 becomes
    // 4 here, and frame_num is written in 8 bits again.
    sps.log2_max_frame_num_minus4 = c.log2_max_frame_num - 4u;
    sps.pic_order_cnt_type = static_cast<uint32_t>(c.pic_order_cnt_type);
    // Only type 0 codes this width. For the other types 0 stands in, so nothing is derived from a
    // value the SPS does not carry, and the writer does not read it then either.
    sps.log2_max_pic_order_cnt_lsb_minus4 = c.pic_order_cnt_type == 0 ? c.log2_max_pic_order_cnt_lsb - 4u : 0;
    sps.delta_pic_order_always_zero_flag = c.delta_pic_order_always_zero_flag;
    pps.entropy_coding_mode_flag = c.entropy_coding_mode_flag;
    pps.bottom_field_pic_order_in_frame_present_flag = c.bottom_field_pic_order_in_frame_present_flag;
    pps.weighted_pred_flag = c.weighted_pred_flag;
    pps.weighted_bipred_idc = c.weighted_bipred_idc;
    pps.deblocking_filter_control_present_flag = c.deblocking_filter_control_present_flag;
    pps.redundant_pic_cnt_present_flag = c.redundant_pic_cnt_present_flag;
}

// Needs c as the parser left it after this very slice, since it reads the slice state as well as
// the parameter sets. Fields the header did not carry are copied too; the writer decides from the
// flags and types which ones appear.
SliceFields sliceOf(const CParamCenter& c, uint32_t firstMb, uint32_t codedType, int nalRefIdc, int nalType)
{
    SliceFields f;
    f.nal_unit_type = nalType;
    f.nal_ref_idc = nalRefIdc;
    f.first_mb_in_slice = firstMb;
    f.slice_type = codedType;
    f.pic_parameter_set_id = static_cast<uint32_t>(c.slice_pic_parameter_set_id);
    f.frame_num = c.frame_num;
    f.idr_pic_id = c.idr_pic_id;
    f.pic_order_cnt_lsb = static_cast<uint32_t>(c.pic_order_cnt_lsb);
    f.delta_pic_order_cnt_bottom = c.delta_pic_order_cnt_bottom;
    f.delta_pic_order_cnt[0] = c.delta_pic_order_cnt[0];
    f.delta_pic_order_cnt[1] = c.delta_pic_order_cnt[1];
    f.redundant_pic_cnt = c.redundant_pic_cnt;
    f.direct_spatial_mv_pred_flag = c.direct_spatial_mv_pred_flag;
    f.num_ref_idx_active_override_flag = c.num_ref_idx_active_override_flag;
    // Unsigned arithmetic: a count of 0 wraps to 4294967295. The writer emits these two only under
    // the override flag, so a change that sets the flag must set the counts as well.
    f.num_ref_idx_l0_active_minus1 = c.num_ref_idx_l0_active - 1u;
    f.num_ref_idx_l1_active_minus1 = c.num_ref_idx_l1_active - 1u;
    for (int list = 0; list < 2; ++list) {
        const bool flag = list == 0 ? c.ref_pic_list_modification_flag_l0 : c.ref_pic_list_modification_flag_l1;
        // A list left empty here is what the writer codes as modification flag 0.
        if (!flag)
            continue;
        const int n = list == 0 ? c.modification_count_l0 : c.modification_count_l1;
        const SRefPicListModification* ops = list == 0 ? c.modification_l0.get() : c.modification_l1.get();
        for (int i = 0; i < n; ++i) {
            const uint32_t idc = static_cast<uint32_t>(ops[i].modification_of_pic_nums_idc);
            // For idc 0 and 1 the parsed difference is one more than the coded value, so 1 goes
            // back to 0; a long-term number is coded as it is.
            f.modifications[list].push_back(
                {idc, idc < 2 ? static_cast<uint32_t>(ops[i].abs_diff_pic_num - 1) : static_cast<uint32_t>(ops[i].long_term_pic_num)});
        }
        // The end marker keeps the list non-empty, so the flag stays 1 even when no operation was
        // parsed. An operation added by the change has to go before this entry, because a reader
        // stops at the first idc 3.
        f.modifications[list].push_back({3, 0});
    }
    if (c.has_pred_weight_table) {
        f.luma_log2_weight_denom = c.luma_log2_weight_denom;
        f.chroma_log2_weight_denom = c.chroma_log2_weight_denom;
        // Only B slices (type 1) carry weights for list 1. The writer loops over these vectors and
        // not over the counts, so a change to the number of active references has to resize them
        // too.
        for (int list = 0; list < (c.slice_type == 1 ? 2 : 1); ++list) {
            const int n = list == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l1_active;
            for (int i = 0; i < n; ++i) {
                const SPredWeight& p = (list == 0 ? c.pred_weight_l0 : c.pred_weight_l1)[i];
                WeightEntry e;
                e.luma = p.luma_weight_flag;
                e.lumaWeight = p.luma_weight;
                e.lumaOffset = p.luma_offset;
                e.chroma = p.chroma_weight_flag;
                for (int k = 0; k < 2; ++k) {
                    e.chromaWeight[k] = p.chroma_weight[k];
                    e.chromaOffset[k] = p.chroma_offset[k];
                }
                f.weights[list].push_back(e);
            }
        }
    }
    f.no_output_of_prior_pics_flag = c.no_output_of_prior_pics_flag;
    f.long_term_reference_flag = c.long_term_reference_flag;
    if (c.adaptive_ref_pic_marking_mode_flag) {
        for (int i = 0; i < c.mmco_count; ++i) {
            const SMemoryManagementOperation& m = c.mmco[i];
            MarkingOp op;
            op.op = static_cast<uint32_t>(m.memory_management_control_operation);
            // Operand a holds a different value for each operation, in its coded form: a picture
            // difference of 1 becomes 0, and a MaxLongTermFrameIdx of -1, meaning no long-term
            // indices, becomes 0. Operation 3 fills both a and b, operation 5 neither.
            if (op.op == 1 || op.op == 3)
                op.a = static_cast<uint32_t>(m.difference_of_pic_nums - 1);
            if (op.op == 2)
                op.a = static_cast<uint32_t>(m.long_term_pic_num);
            if (op.op == 4)
                op.a = static_cast<uint32_t>(m.MaxLongTermFrameIdx + 1);
            if (op.op == 3 || op.op == 6)
                op.b = static_cast<uint32_t>(m.long_term_frame_idx);
            f.marking.push_back(op);
        }
        // As with the modifications, the explicit end keeps the vector non-empty, and with it the
        // adaptive marking flag at 1.
        f.marking.push_back({0, 0, 0});
    }
    f.cabac_init_idc = c.cabac_init_idc;
    f.slice_qp_delta = c.slice_qp_delta;
    f.disable_deblocking_filter_idc = c.disable_deblocking_filter_idc;
    // The parsed offset is twice the coded one, so the division is exact for negative values too:
    // -6 gives -3.
    f.slice_alpha_c0_offset_div2 = c.FilterOffsetA / 2;
    f.slice_beta_offset_div2 = c.FilterOffsetB / 2;
    return f;
}

} // namespace

// Passing the same object twice lets the longer overload see by its address that no second PPS has
// to be parsed.
Bytes rewriteSliceHeader(const Bytes& sps, const Bytes& pps, const Bytes& slice,
                         const std::function<void(SliceFields&)>& change)
{
    return rewriteSliceHeader(sps, pps, pps, slice, change);
}

namespace {

// Parses sps then pps into center; false when either is refused.
bool parseParamSets(CParamCenter& center, const Bytes& sps, const Bytes& pps)
{
    // The last two arguments, a macroblock map and a macroblock in H264ParseDriver, stay null
    // because no macroblock is read here.
    CNALReader reader;
    CAnalyzerCAVLC parser(&center, &reader, nullptr, nullptr);
    reader.startNALU(sps.data(), sps.size());
    if (parser.readSPS() != 0)
        return false;
    reader.startNALU(pps.data(), pps.size());
    return parser.readPPS() == 0;
}

} // namespace

// The SPS is needed to parse the PPS and also decides, through profile_idc, whether the extension
// is written. The change runs last, so it can override that choice.
Bytes rewritePps(const Bytes& sps, const Bytes& pps, const std::function<void(PpsFields&)>& change)
{
    try {
        CParamCenter c;
        if (!parseParamSets(c, sps, pps))
            return {};
        PpsFields f;
        f.pic_parameter_set_id = static_cast<uint32_t>(c.pic_parameter_set_id);
        f.seq_parameter_set_id = static_cast<uint32_t>(c.pps_seq_parameter_set_id);
        f.entropy_coding_mode_flag = c.entropy_coding_mode_flag;
        f.bottom_field_pic_order_in_frame_present_flag = c.bottom_field_pic_order_in_frame_present_flag;
        f.num_ref_idx_l0_default_active_minus1 = c.num_ref_idx_l0_default_active - 1u;
        f.num_ref_idx_l1_default_active_minus1 = c.num_ref_idx_l1_default_active - 1u;
        f.weighted_pred_flag = c.weighted_pred_flag;
        f.weighted_bipred_idc = c.weighted_bipred_idc;
        // QP values are coded relative to 26: a pic_init_qp of 30 is written as 4.
        f.pic_init_qp_minus26 = c.pic_init_qp - 26;
        f.pic_init_qs_minus26 = c.pic_init_qs - 26;
        f.chroma_qp_index_offset = c.chroma_qp_index_offset;
        f.deblocking_filter_control_present_flag = c.deblocking_filter_control_present_flag;
        f.constrained_intra_pred_flag = c.constrained_intra_pred_flag;
        f.redundant_pic_cnt_present_flag = c.redundant_pic_cnt_present_flag;
        // Taken from the profile and not from the PPS itself, so a High profile PPS that ended
        // before the extension comes back with one.
        f.extension = c.profile_idc == 100;
        f.transform_8x8_mode_flag = c.transform_8x8_mode_flag;
        f.pic_scaling_matrix_present_flag = c.pic_scaling_matrix_present_flag;
        f.second_chroma_qp_index_offset = c.second_chroma_qp_index_offset;
        change(f);
        return makePPS(f);
    } catch (const H264Exception&) {
        return {};
    }
}

// pps governs how the header is read, writtenPps how it is written. If writtenPps has
// weighted_bipred_idc 1 and pps does not, a B slice gains a weight table, and the change has to
// fill its weights.
Bytes rewriteSliceHeader(const Bytes& sps, const Bytes& pps, const Bytes& writtenPps, const Bytes& slice,
                         const std::function<void(SliceFields&)>& change)
{
    try {
        CParamCenter center;
        CNALReader reader;
        CAnalyzerCAVLC parser(&center, &reader, nullptr, nullptr);
        reader.startNALU(sps.data(), sps.size());
        if (parser.readSPS() != 0)
            return {};
        reader.startNALU(pps.data(), pps.size());
        if (parser.readPPS() != 0)
            return {};
        reader.startNALU(slice.data(), slice.size());
        // Set before the header is parsed, because idr_pic_id and the reference marking syntax are
        // present only for certain unit types and nal_ref_idc values.
        center.IdrPicFlag = reader.nal_unit_type == 5;
        center.refFlag = reader.nal_ref_idc != 0;
        // The coded slice_type (0-9) is kept as written.
        CNALReader peek;
        // A second reader steps over first_mb_in_slice to reach the type, leaving the main reader
        // at the start for the parser.
        peek.startNALU(slice.data(), slice.size());
        peek.ue();
        const uint32_t codedType = peek.ue();
        if (parser.readSliceHeader_PPSid() != 0 || parser.readSliceHeader_Rest() != 0)
            return {};
        // Counted from the start of the unit, NAL header byte included, since it indexes slice
        // directly: bit 45 is in byte 5, shifted down by 2. It must be taken before anything else
        // is read.
        const std::size_t headerEnd = reader.bitPosition();

        SpsFields sf;
        PpsFields pf;
        fieldsOf(center, sf, pf);
        // The written PPS goes into its own center, so the slice state already parsed is not
        // disturbed; only pf is replaced.
        if (&writtenPps != &pps) {
            CParamCenter written;
            if (!parseParamSets(written, sps, writtenPps))
                return {};
            SpsFields unused;
            fieldsOf(written, unused, pf);
        }
        SliceFields f = sliceOf(center, parser.firstMbInSlice(), codedType, reader.nal_ref_idc, reader.nal_unit_type);
        change(f);
        H264BitWriter w;
        writeSliceHeader(w, sf, pf, f);
        // The slice data with its stop bit and alignment, bit for bit.
        for (std::size_t bit = headerEnd; bit < slice.size() * 8; ++bit)
            w.u(1, (slice[bit / 8] >> (7 - bit % 8)) & 1);
        // Re-align: drop the old alignment zeros, write the stop bit's byte anew.
        Bytes out = nalUnit(reader.nal_ref_idc, reader.nal_unit_type, w.bytes());
        // A header of another length moves the stop bit, and the old alignment zeros can then fill
        // a whole last byte. The size test keeps the NAL header byte.
        while (out.size() > 1 && out.back() == 0)
            out.pop_back();
        return out;
    } catch (const H264Exception&) {
        return {};
    }
}

} // namespace com::morvane::h264::testkit
