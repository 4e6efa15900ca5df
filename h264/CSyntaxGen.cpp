// The syntax both entropy coders share (clauses 7.3.2.1.1, 7.3.2.2, 7.3.3, 7.3.3.3, 7.3.5).

#include "CSyntaxGen.h"

#include <bit>
#include <cstring>

#include "CMBMapAndHistory.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "H264Exception.h"
#include "MbTypeTables.h"

namespace com::morvane::h264 {

namespace {

// The I_16x16 types carry the coded block pattern inside mb_type itself, which is why writeMB
// sends them no separate pattern.
bool isIntra16x16Type(int type) { return type >= mbtype::I_16x16_First && type <= mbtype::I_16x16_Last; }

// The 4x4-block origin of partition k of a 16x16 (0), 16x8 (1) or 8x16 (2) macroblock.
} // namespace

// Stores the pointers without taking ownership. The QP fields keep their old values until
// writeSliceHeader sets them, so a slice header must come before the first writeMB. A skip run
// left from earlier use is dropped.
void CSyntaxGen::init(CParamCenter* params, CMBMapAndHistory* map, MacroBlock* mb, CNALWriter* writer)
{
    m_param = params;
    m_map = map;
    m_mb = mb;
    m_writer = writer;
    pendingSkipRun = 0;
}

void CSyntaxGen::u(unsigned n, uint32_t v) { m_writer->putBits(n, v); }

// v = 3 gives code 4 (binary 100) and bits = 2, so the five bits 00100 go out. The sum is formed
// in 64 bits because v = 0xFFFFFFFF would otherwise wrap to 0.
void CSyntaxGen::ue(uint32_t v)
{
    // 2 * floor(log2(v + 1)) + 1 bits: the zeros, then v + 1.
    const uint64_t code = uint64_t(v) + 1;
    const unsigned bits = static_cast<unsigned>(std::bit_width(code)) - 1;
    // With at most 15 leading zeros the whole code is no longer than 31 bits and fits one call;
    // the zeros are simply the high bits of the value.
    if (bits < 16) {
        m_writer->putBits(2 * bits + 1, static_cast<uint32_t>(code));
        return;
    }
    m_writer->putBits(bits, 0);
    // Reached only for v = 0xFFFFFFFF, where code is 2^32: 33 bits do not fit a 32-bit argument,
    // so the top bit goes out first.
    if (bits + 1 > 32) {
        m_writer->putBits(1, static_cast<uint32_t>(code >> 32));
        m_writer->putBits(32, static_cast<uint32_t>(code));
    } else {
        m_writer->putBits(bits + 1, static_cast<uint32_t>(code));
    }
}

// 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4, so small magnitudes of either sign get short codes. The
// product is formed in 64 bits because 2 * v passes the 32-bit range for large v.
void CSyntaxGen::se(int32_t v)
{
    // v > 0 maps to 2v - 1, v <= 0 to -2v.
    const int64_t w = v;
    ue(static_cast<uint32_t>(w > 0 ? 2 * w - 1 : -2 * w));
}

// Skipped macroblocks at the end have no coded macroblock after them to carry their count, so the
// run goes out here. Clearing it makes a second call write nothing.
void CSyntaxGen::doEndOfFrame()
{
    if (pendingSkipRun != 0) {
        ue(pendingSkipRun);
        pendingSkipRun = 0;
    }
}

void CSyntaxGen::writeSPS(unsigned timestamp)
{
    const CParamCenter& c = *m_param;
    // 0x67 is nal_ref_idc 3 with nal_unit_type 7. The fields have no tags: a decoder knows them by
    // position and by the values read before, so order and conditions must stay as the standard
    // has them.
    m_writer->startNALU(0x67);
    u(8, c.profile_idc);
    for (bool f : c.constraint_set_flags)
        u(1, f ? 1 : 0);
    u(4, 0);  // reserved_zero_4bits
    u(8, c.level_idc);
    ue(static_cast<uint32_t>(c.seq_parameter_set_id));
    // A decoder expects these fields because of the profile_idc just sent. Writing them for a
    // profile such as 66 or 77 would shift every field after them.
    if (c.profile_idc == 100) {
        ue(static_cast<uint32_t>(c.chroma_format_idc));
        if (c.chroma_format_idc == 3)
            u(1, 0);  // separate_colour_plane_flag
        ue(0);        // bit_depth_luma_minus8
        ue(0);        // bit_depth_chroma_minus8
        u(1, 0);      // qpprime_y_zero_transform_bypass_flag
        u(1, 0);      // seq_scaling_matrix_present_flag
    }
    // The stored value must be at least 4; a smaller one would wrap in the unsigned subtraction
    // and come out as a huge code.
    ue(c.log2_max_frame_num - 4u);
    ue(static_cast<uint32_t>(c.pic_order_cnt_type));
    if (c.pic_order_cnt_type == 0) {
        ue(c.log2_max_pic_order_cnt_lsb - 4u);
    } else if (c.pic_order_cnt_type == 1) {
        u(1, c.delta_pic_order_always_zero_flag ? 1 : 0);
        se(c.offset_for_non_ref_pic);
        se(c.offset_for_top_to_bottom_field);
        ue(c.num_ref_frames_in_pic_order_cnt_cycle);
        for (uint32_t i = 0; i < c.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            se(c.offset_for_ref_frame[i]);
    }
    ue(c.max_num_ref_frames);
    u(1, c.gaps_in_frame_num_value_allowed_flag ? 1 : 0);
    // Sizes go out minus one, so neither may be 0: a width of 1920 samples is 120 macroblocks and
    // is sent as 119. With frame_mbs_only_flag 1 a map unit is one macroblock row.
    ue(c.PicWidthInMbs - 1);
    ue(c.PicHeightInMapUnits - 1);
    u(1, 1);  // frame_mbs_only_flag
    u(1, c.direct_8x8_inference_flag ? 1 : 0);
    u(1, c.frame_cropping_flag ? 1 : 0);
    if (c.frame_cropping_flag) {
        // For 4:2:0 frames a crop unit is two luma samples: 1088 coded rows shown as 1080 have
        // crop_bottom 8, sent as 4.
        ue(static_cast<uint32_t>(c.crop_left / 2));
        ue(static_cast<uint32_t>(c.crop_right / 2));
        ue(static_cast<uint32_t>(c.crop_top / 2));
        ue(static_cast<uint32_t>(c.crop_bottom / 2));
    }
    u(1, 0);  // vui_parameters_present_flag
    m_writer->finishNALU(false, false, timestamp);
}

void CSyntaxGen::writePPS(unsigned timestamp)
{
    const CParamCenter& c = *m_param;
    // More slice groups are outside every profile the encoder writes; the parameter
    // centre keeps no map for them.
    if (c.num_slice_groups != 1)
        throwH264(err::InvalidConfig);
    // The group count is checked before the unit is started, so a refused configuration leaves no
    // half-written NAL unit. 0x68 is nal_ref_idc 3 with nal_unit_type 8.
    m_writer->startNALU(0x68);
    ue(static_cast<uint32_t>(c.pic_parameter_set_id));
    ue(static_cast<uint32_t>(c.pps_seq_parameter_set_id));
    u(1, c.entropy_coding_mode_flag ? 1 : 0);
    u(1, c.bottom_field_pic_order_in_frame_present_flag ? 1 : 0);
    ue(c.num_slice_groups - 1);
    ue(c.num_ref_idx_l0_default_active - 1u);
    ue(c.num_ref_idx_l1_default_active - 1u);
    u(1, c.weighted_pred_flag ? 1 : 0);
    u(2, c.weighted_bipred_idc);
    // Each slice header later sends its QP relative to pic_init_qp, so both must use the same
    // stored value: pic_init_qp 30 goes out as 4 here, and a slice at QP 28 then sends -2.
    se(c.pic_init_qp - 26);
    se(c.pic_init_qs - 26);
    se(c.chroma_qp_index_offset);
    u(1, c.deblocking_filter_control_present_flag ? 1 : 0);
    u(1, c.constrained_intra_pred_flag ? 1 : 0);
    u(1, c.redundant_pic_cnt_present_flag ? 1 : 0);
    // These trailing fields are optional. Without them a decoder takes the 8x8 transform as off
    // and uses the first chroma offset for both planes.
    if (c.transform_8x8_mode_flag) {
        u(1, 1);
        u(1, 0);  // pic_scaling_matrix_present_flag
        se(c.second_chroma_qp_index_offset);
    }
    m_writer->finishNALU(false, false, timestamp);
}

// Besides writing the header this starts the slice's state: it sets both QP fields and lets the
// entropy coder reset itself through initNewSlice. The macroblocks of the slice must come after
// it.
int CSyntaxGen::writeSliceHeader(int firstMb, int qp)
{
    CParamCenter& c = *m_param;
    const bool reference = c.IdrPicFlag || c.refFlag;
    // 0x65 is an IDR slice with nal_ref_idc 3, 0x21 a non-IDR reference slice with nal_ref_idc 1,
    // and 0x01 a slice that no other picture refers to.
    const uint8_t header = c.IdrPicFlag ? 0x65 : static_cast<uint8_t>((c.refFlag ? 0x20 : 0x00) | 0x01);
    m_writer->startNALU(header);
    ue(static_cast<uint32_t>(firstMb));
    ue(static_cast<uint32_t>(c.slice_type));
    ue(static_cast<uint32_t>(c.slice_pic_parameter_set_id));
    u(c.log2_max_frame_num, c.frame_num);
    if (c.IdrPicFlag)
        ue(c.idr_pic_id);
    if (c.pic_order_cnt_type == 0) {
        // The field is unsigned, so a negative value moves up by one period: -2 with
        // MaxPicOrderCntLsb 16 is sent as 14. One period is added at most, so the stored value
        // must not lie below -MaxPicOrderCntLsb.
        int64_t lsb = c.pic_order_cnt_lsb;
        if (lsb < 0)
            lsb += c.MaxPicOrderCntLsb;
        u(c.log2_max_pic_order_cnt_lsb, static_cast<uint32_t>(lsb));
        if (c.bottom_field_pic_order_in_frame_present_flag)
            se(c.delta_pic_order_cnt_bottom);
    } else if (c.pic_order_cnt_type == 1 && !c.delta_pic_order_always_zero_flag) {
        se(c.delta_pic_order_cnt[0]);
        if (c.bottom_field_pic_order_in_frame_present_flag)
            se(c.delta_pic_order_cnt[1]);
    }
    if (c.redundant_pic_cnt_present_flag)
        ue(c.redundant_pic_cnt);
    if (c.slice_type == kSliceP) {
        // Slice bands share the centre: it is written only when a value changes, and
        // the encoder sets the picture's values before its bands start.
        const bool override = c.num_ref_idx_l0_active != c.num_ref_idx_l0_default_active;
        if (c.num_ref_idx_active_override_flag != override)
            c.num_ref_idx_active_override_flag = override;
        // With a default of 3 and one active reference the flag is 1 and the count follows as 0,
        // since it is sent minus one.
        u(1, override ? 1 : 0);
        if (override)
            ue(c.num_ref_idx_l0_active - 1u);
        u(1, 0);  // ref_pic_list_modification_flag_l0: lists are never reordered
    }
    // The decoder decides from nal_ref_idc whether this part is present, so the test must agree
    // with the header byte chosen above.
    if (reference)
        writeDecRefPicMarking();
    if (c.entropy_coding_mode_flag && c.slice_type != kSliceI)
        ue(c.cabac_init_idc);
    // The shared record keeps the picture's QP: the bands write their slice headers at
    // the same time, and with rate control each slice may have a QP of its own.
    const int32_t delta = qp - c.pic_init_qp;
    se(delta);
    // Both must be set before initNewSlice below: the CABAC writer initialises its contexts from
    // m_sliceQP, and the first mb_qp_delta is taken against m_prevQP.
    m_sliceQP = qp;
    m_prevQP = qp;
    if (c.deblocking_filter_control_present_flag) {
        ue(c.disable_deblocking_filter_idc);
        // The value 1 switches the filter off, and the offsets are then absent. They are stored
        // doubled and sent halved.
        if (c.disable_deblocking_filter_idc != 1) {
            se(c.FilterOffsetA / 2);
            se(c.FilterOffsetB / 2);
        }
    }
    // Counted before initNewSlice, so the alignment bits CABAC adds there are not part of the
    // returned size.
    const int bits = static_cast<int>(m_writer->bitsWritten());
    initNewSlice();
    return bits;
}

void CSyntaxGen::writeDecRefPicMarking()
{
    const CParamCenter& c = *m_param;
    if (c.IdrPicFlag) {
        u(1, c.no_output_of_prior_pics_flag ? 1 : 0);
        u(1, c.long_term_reference_flag ? 1 : 0);
    } else {
        u(1, 0);  // adaptive_ref_pic_marking_mode_flag: sliding window only
    }
}

void CSyntaxGen::writeMB()
{
    SMBHistory* h = m_mb->histCur;
    const int type = h->mbType;
    const bool intra16 = isIntra16x16Type(type);
    // What the decoder sets while parsing, so both sides' neighbour records agree.
    h->isIntra = type < mbtype::P_First ? 1 : 0;
    // A macroblock without 4x4 or 8x8 modes counts as DC (mode 2) when its neighbours predict
    // theirs.
    if (type != mbtype::I_NxN)
        std::memset(h->intraPredModes, 2, sizeof h->intraPredModes);
    if (h->isIntra) {
        std::memset(h->refIdxL0, -1, sizeof h->refIdxL0);
        std::memset(h->refIdxL1, -1, sizeof h->refIdxL1);
    }

    encodeMBType();
    // These two types split into four sub-macroblocks; the second of them sends no reference
    // indices (see writeSubMBPred).
    const bool eightByEight = type == mbtype::P_First + 3 || type == mbtype::P_First + 4;
    bool noSmall = true;
    if (eightByEight) {
        for (int s = 0; s < 4; ++s)
            noSmall = noSmall && m_mb->subMbType[s] == mbtype::SubP_First;
        writeSubMBPred();
    } else {
        // For I_NxN the flag has to precede the prediction modes, because it tells the decoder
        // whether 4 or 16 of them follow. For inter types it comes after the pattern, and only
        // when luma is coded and no sub-macroblock is split below 8x8.
        if (type == mbtype::I_NxN && m_param->transform_8x8_mode_flag)
            encodeTransformSize8x8Flag(h->transform8x8 != 0);
        writeMBPred();
    }
    if (!intra16) {
        encodeCBP();
        if ((h->codedBlockPattern & 15) != 0 && type != mbtype::I_NxN && m_param->transform_8x8_mode_flag && noSmall)
            encodeTransformSize8x8Flag(h->transform8x8 != 0);
        // With nothing coded, no mb_qp_delta is sent, so m_prevQP must stay as it is for the next
        // delta. I_16x16 does not come here: it sends a delta even when its pattern is 0.
        if (h->codedBlockPattern == 0) {
            h->mbQpDelta = 0;
            std::memset(h->totalCoeff, 0, sizeof h->totalCoeff);
            std::memset(h->chromaTotalCoeff, 0, sizeof h->chromaTotalCoeff);
            return;
        }
    }
    // Wrapped into -26..25: the decoder adds it modulo 52.
    int delta = m_mb->mbQP - m_prevQP;
    // From QP 50 to 10 the difference is -40, sent as 12: (50 + 12) mod 52 is 10. QPs of 0 to 51
    // differ by at most 51, so one correction is enough.
    if (delta < -26)
        delta += 52;
    else if (delta > 25)
        delta -= 52;
    // Stored before writeResidual, which is the call that sends the delta.
    h->mbQpDelta = delta;
    m_prevQP = m_mb->mbQP;
    writeResidual(intra16);
}

void CSyntaxGen::writeMBPred()
{
    SMBHistory* h = m_mb->histCur;
    const int type = h->mbType;
    if (type >= mbtype::P_First) {
        const int shape = gcTable_MBType[type];
        const int parts = shape == 0 ? 1 : 2;
        // With a single active reference the decoder infers index 0. Otherwise the indices of all
        // partitions go out before the first vector difference.
        if (m_param->num_ref_idx_l0_active >= 2) {
            for (int k = 0; k < parts; ++k) {
                int x = 0, y = 0;
                partOrigin(shape, k, x, y);
                encodeRefIdxLx(h->refIdxL0[4 * y + x], x, y);
            }
        }
        for (int k = 0; k < parts; ++k) {
            int x = 0, y = 0;
            partOrigin(shape, k, x, y);
            encodeMVd(h->mvdL0[4 * y + x], x, y);
        }
        return;
    }
    if (type == mbtype::I_NxN) {
        if (h->transform8x8) {
            for (int b = 0; b < 4; ++b) {
                const int x = 2 * (b & 1);
                const int y = 2 * (b >> 1);
                const int pred = m_map->calcIntra4x4PredMode(x, y);
                const int mode = h->intraPredModes[4 * y + x];
                // The predicted mode needs no code of its own, so modes above it move down by one:
                // with pred 2, mode 5 is sent as 4 and mode 1 as 1.
                encodeIntra4x4Mode(mode == pred, static_cast<uint8_t>(mode > pred ? mode - 1 : mode));
            }
        } else {
            uint8_t rem[16];
            const uint16_t same = m_map->precalc_pmTL(rem);
            // Coding order goes through one 8x8 quadrant after the other, while the arrays are in
            // raster order: the second quadrant is blocks 2, 3, 6, 7.
            static constexpr uint8_t kOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
            for (uint8_t i : kOrder)
                encodeIntra4x4Mode(((same >> i) & 1) != 0, rem[i]);
        }
    }
    encodeIntraChromaPredMode();
}

void CSyntaxGen::writeSubMBPred()
{
    SMBHistory* h = m_mb->histCur;
    for (int s = 0; s < 4; ++s)
        encodeSubMBType(m_mb->subMbType[s]);
    // The four types come first, then the four indices, then all vector differences. P_First + 4
    // means that each index is 0, so none is sent.
    if (m_param->num_ref_idx_l0_active >= 2 && h->mbType != mbtype::P_First + 4) {
        for (int s = 0; s < 4; ++s) {
            const int x = 2 * (s & 1);
            const int y = 2 * (s >> 1);
            encodeRefIdxLx(h->refIdxL0[4 * y + x], x, y);
        }
    }
    for (int s = 0; s < 4; ++s) {
        const int x0 = 2 * (s & 1);
        const int y0 = 2 * (s >> 1);
        // One vector difference per sub-macroblock partition.
        const uint8_t* info = gcTable_SubMBInfo[m_mb->subMbType[s] - mbtype::SubP_First];
        const int bw = gcTable_BlockSize[info[1]][0];
        const int bh = gcTable_BlockSize[info[1]][1];
        // Sizes and positions count 4-sample units. Two 8x4 parts step down by p, two 4x8 parts
        // step right by p, and four 4x4 parts do both: p = 3 lands at x0 + 1, y0 + 1.
        for (int p = 0; p < info[2]; ++p) {
            const int x = x0 + (bw == 2 ? 0 : p % 2);
            const int y = y0 + (bw == 2 ? (bh == 2 ? 0 : p) : (bh == 2 ? 0 : p / 2));
            encodeMVd(h->mvdL0[4 * y + x], x, y);
        }
    }
}

} // namespace com::morvane::h264
