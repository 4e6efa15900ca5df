/*
 * Turns the encoder's configuration into the SPS, PPS and slice values it codes with. At setup
 * checkEncParam repairs or rejects the fields of parameters, and loadDefaultPS then copies them
 * into the inherited record without checking them again, so that order matters. At run time a
 * preset row or a caller's struct is copied into parameters, clamped, and passed to
 * recalcDerivedParams, which reports whether the tracked SPS or PPS values changed. The deblocking
 * filter is created or dropped along the same path.
 */
#include "CParamCenterEnc.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "CDeblockFilter.h"
#include "LevelLimits.h"

namespace com::morvane::h264 {

// The index is the performance level. The search range grows from 8 to 20 full samples while the
// QP falls from 38 to 22, and only rows 8 and 9 clear the three intra integers and bPerfFlag.
const SPerfParamsRow CParamCenterEnc::PerfParams_[10] = {
    {1, 1, 1, 1000, 9999, 38, 8, true, false, false, false, false},
    {1, 1, 1, 1000, 9999, 32, 12, true, false, false, false, false},
    {1, 1, 1, 500, 9999, 32, 12, true, true, false, false, false},
    {1, 1, 1, 10, 1500, 32, 12, true, true, false, true, false},
    {1, 1, 1, 10, 1000, 30, 16, true, true, false, true, false},
    {1, 1, 1, 10, 500, 28, 16, true, true, false, true, true},
    {1, 1, 1, 5, 100, 26, 16, true, true, false, true, true},
    {1, 1, 1, 0, 50, 24, 16, true, true, true, true, true},
    {0, 0, 0, -1, 0, 24, 16, false, true, true, true, true},
    {0, 0, 0, -1, 0, 22, 20, false, true, true, true, true},
};

thread_local int CParamCenterEnc::lambda = 0;

namespace {

// Any level is accepted, since values above 9 use the last row. Without withDeblocking the
// caller's present choice of deblocking stays. Nothing is clamped here.
void applyRow(SEncAdvancedParam& p, unsigned level, bool withDeblocking)
{
    const SPerfParamsRow& r = CParamCenterEnc::PerfParams_[std::min(level, 9u)];
    p.nIntra16x16Check = r.nIntra16x16Check;
    p.nIntra16x16Fast = r.nIntra16x16Fast;
    p.nIntra4x4Fast = r.nIntra4x4Fast;
    p.nMETermThreshold = r.nMETermThreshold;
    p.nIntraThreshold = r.nIntraThreshold;
    p.nQP = r.nQP;
    // The table counts full samples and nSearchRange quarter samples, so row 0 gives 4 * 8 = 32.
    p.nSearchRange = 4 * r.searchSamples;
    p.bPerfFlag = r.bPerfFlag;
    p.abMBModes[2] = p.abMBModes[3] = r.partitions16x8;
    p.abMBModes[4] = r.partitions8x8;
    p.abMBModes[8] = r.intraInP;
    if (withDeblocking)
        p.bDeblocking = r.bDeblocking;
}

// The clamps Init applies to the run-time tunable fields.
void clampTunables(SEncAdvancedParam& p)
{
    if (p.nParamSetPeriod < 0)
        p.nParamSetPeriod = 0;
    if (p.nPFrameNum < 0)
        p.nPFrameNum = 0;
    // 65534 is the largest count that fits the 16-bit limit on frame_num: 65535 as a value of n +
    // 1 still needs 16 bits.
    if (p.nPFrameNum >= 65535)
        p.nPFrameNum = 65534;
    if (p.nTemporalLayers >= 5)
        p.nTemporalLayers = 4;
    if (p.nTemporalLayers < 2)
        p.nTemporalLayers = 1;
    if (p.nRefFrameNum == 0)
        p.nRefFrameNum = 1;
    if (p.nRefFrameNum > 4)
        p.nRefFrameNum = 4;
    // Values inside the range are rounded down to whole samples, so 35 becomes 32; both end values
    // are already multiples of 4.
    if (p.nSearchRange < 4)
        p.nSearchRange = 4;
    else if (p.nSearchRange > 124)
        p.nSearchRange = 124;
    else
        p.nSearchRange &= ~3;
    if (p.nTemporalLayers >= 2) {
        // Each layer above the second doubles the references needed: 2, 3 and 4 layers need 1, 2
        // and 4. The layer count must be clamped before this, which also keeps the result within
        // the limit of 4 references.
        const uint16_t need = static_cast<uint16_t>(1u << (p.nTemporalLayers - 2));
        if (p.nRefFrameNum < need)
            p.nRefFrameNum = need;
    }
    p.nQP = std::clamp(p.nQP, 0, 51);
    // At least one of modes 8 and 9 must stay on. Rows 0 to 2 clear mode 8, so it comes back on
    // here if mode 9 is off too.
    if (!p.abMBModes[8] && !p.abMBModes[9])
        p.abMBModes[8] = true;
}

} // namespace

CParamCenterEnc::CParamCenterEnc() = default;

// Defined here because the header only forward-declares CDeblockFilter, and unique_ptr needs the
// complete type to delete it.
CParamCenterEnc::~CParamCenterEnc() { releaseDeblockingFilter(); }

// Gives the smallest width whose modulus is greater than n + 1, with the standard's minimum of 4
// bits. For n = 30, v starts at 31 and halves four times, giving 5 bits (32); for n = 31 it starts
// at 32 and gives 6 bits (64).
int CParamCenterEnc::log2MaxFrameNum(int n)
{
    if (n >= 65535)
        n = 65534;
    if (n < 15)
        return 4;
    int bits = 0;
    for (unsigned v = static_cast<unsigned>(n) + 1; v > 1; v >>= 1)
        ++bits;
    return bits + 1;
}

// The widths and their moduli must change together, because the picture order and reference list
// code wraps its numbers by these moduli. MaxPicNum equals MaxFrameNum because pictures are coded
// as frames.
void CParamCenterEnc::deriveFrameNumWidth()
{
    const int bits = log2MaxFrameNum(parameters.nPFrameNum);
    log2_max_frame_num = static_cast<uint8_t>(bits);
    log2_max_pic_order_cnt_lsb = static_cast<uint8_t>(bits);
    MaxFrameNum = 1u << bits;
    MaxPicOrderCntLsb = 1u << bits;
    MaxPicNum = MaxFrameNum;
}

// In H.264, 0 filters across all edges, 1 turns the filter off and 2 leaves slice borders
// unfiltered, which keeps slices independent of each other when several threads are in use.
void CParamCenterEnc::deriveDeblockingIdc()
{
    if (parameters.nThreadNum > 1 && parameters.bExtOptions)
        disable_deblocking_filter_idc = parameters.bDeblocking ? 2 : 1;
    else
        disable_deblocking_filter_idc = parameters.bDeblocking ? 0 : 1;
}

// Going from 20 to 30 pictures keeps 5 bits and returns false; going from 30 to 31 needs 6 bits
// and returns true.
bool CParamCenterEnc::setPFrameNum(unsigned n)
{
    const int before = log2_max_frame_num;
    parameters.nPFrameNum = static_cast<int>(std::min(n, 65534u));
    deriveFrameNumWidth();
    return before != log2_max_frame_num;
}

// pic_init_qp keeps the value loadDefaultPS gave it, so a QP change needs no new PPS.
void CParamCenterEnc::setQP(int qp) { parameters.nQP = std::clamp(qp, 0, 51); }

bool CParamCenterEnc::setPerfParams(unsigned level)
{
    applyRow(parameters, level, false);
    clampTunables(parameters);
    return recalcDerivedParams();
}

bool CParamCenterEnc::setPerfParams(const SEncPerfParams& p)
{
    parameters.nMETermThreshold = p.nMETermThreshold;
    parameters.nIQPOffset = p.nIQPOffset;
    parameters.nParamSetPeriod = p.nParamSetPeriod;
    parameters.nPFrameNum = p.nPFrameNum;
    parameters.nQP = p.nQP;
    parameters.nTemporalLayers = p.nTemporalLayers;
    parameters.nSearchRange = p.nSearchRange;
    parameters.nIntraThreshold = p.nIntraThreshold;
    parameters.nRefFrameNum = p.nRefFrameNum;
    // Only these four modes are taken from the caller; the others keep their present values,
    // although getPerfParams reports all ten.
    for (int i : {2, 3, 4, 8})
        parameters.abMBModes[i] = p.abMBModes[i];
    parameters.nIntra16x16Check = p.bIntra16x16Check ? 1 : 0;
    parameters.nIntra4x4Fast = p.bIntra4x4Fast ? 1 : 0;
    parameters.nIntra16x16Fast = p.bIntra16x16Fast ? 1 : 0;
    parameters.bDeblocking = p.bDeblocking;
    parameters.bPerfFlag = p.bPerfFlag;
    clampTunables(parameters);
    return recalcDerivedParams();
}

void CParamCenterEnc::getPerfParams(SEncPerfParams& out) const
{
    out.nMETermThreshold = parameters.nMETermThreshold;
    out.nIQPOffset = parameters.nIQPOffset;
    out.nParamSetPeriod = parameters.nParamSetPeriod;
    out.nPFrameNum = parameters.nPFrameNum;
    out.nQP = parameters.nQP;
    out.nTemporalLayers = parameters.nTemporalLayers;
    out.nSearchRange = parameters.nSearchRange;
    out.nIntraThreshold = parameters.nIntraThreshold;
    out.nRefFrameNum = parameters.nRefFrameNum;
    for (int i = 0; i < 10; ++i)
        out.abMBModes[i] = parameters.abMBModes[i];
    // The integers collapse to flags here, so a value above 1 comes back as 1 after a get and set
    // round trip.
    out.bIntra16x16Check = parameters.nIntra16x16Check != 0;
    out.bIntra4x4Fast = parameters.nIntra4x4Fast != 0;
    out.bIntra16x16Fast = parameters.nIntra16x16Fast != 0;
    out.bDeblocking = parameters.bDeblocking;
    out.bUnused = false;
    out.bPerfFlag = parameters.bPerfFlag;
}

// Out-of-range tunables are corrected silently, while a bad size or framing throws. Corrections
// made before a throw remain in parameters.
void CParamCenterEnc::checkEncParam()
{
    SEncAdvancedParam& p = parameters;
    clampTunables(p);
    // A negative or huge even size would pass a zero-or-odd test and size buffers from it.
    for (int v : {p.nWidth, p.nHeight})
        if (v < kMinSize || v > kMaxSize || (v & 1))
            throwH264(err::BadEncoderSize);
    p.bRateControl = std::clamp(p.bRateControl, 0, 1);
    // A negative rate would pass an unsigned comparison and steer rate control with
    // a negative budget.
    if (p.nBitrate < 50000)
        p.nBitrate = 50000;
    // The rate is converted to integers later: NaN and huge values are tamed first.
    if (std::isnan(p.dFrameRate))
        p.dFrameRate = 25.0;
    if (p.dFrameRate > 1000.0)
        p.dFrameRate = 1000.0;
    // Must come before the buffer default, which divides by the rate: it is then at least 5. At
    // 50000 bits per second and 25 pictures per second the default is one picture's share, 2000
    // bits.
    if (p.dFrameRate < 5.0)
        p.dFrameRate = 5.0;
    // A negative buffer limit would skip every picture for ever.
    if (p.nBufferBits <= 0)
        p.nBufferBits = static_cast<int>(p.nBitrate / p.dFrameRate + 0.5);
    if (p.nMaxNALSize < 512)
        p.nMaxNALSize = 512;
    // The unsigned cast makes negative values large, so one comparison rejects both ends of the
    // range.
    if (static_cast<unsigned>(p.ePacketType) >= 3u)
        throwH264(err::InvalidConfig);
    if (p.ePacketType == ePacketRTP
        && (p.nRTPPacketSize < 32 || p.nRTPPacketSize > 65535 || static_cast<unsigned>(p.nRTPMode) >= 3u))
        throwH264(err::InvalidConfig);
    if (p.nMinQP <= 0)
        p.nMinQP = 1;
    if (p.nMaxQP > 51)
        p.nMaxQP = 51;
}

// Supplies just a starting point for deriveLevelIdc. Partial macroblocks are dropped here:
// 1280x720 counts 80 * 45 = 3600 and gives 31, while 1920x1080 counts 120 * 67 = 8040 and gives
// 41.
uint8_t CParamCenterEnc::sizeLevelIdc() const
{
    const int c = (parameters.nWidth / 16) * (parameters.nHeight / 16);
    if (c >= 5121)
        return 41;
    if (c >= 3601)
        return 32;
    if (c >= 1621)
        return 31;
    if (c >= 793)
        return 22;
    return 21;
}

// Sizes are rounded up here because the coded picture is padded. 1920x1080 becomes 120 * 68 = 8160
// macroblocks, which is 204000 per second at 25 pictures per second and 32640 in the picture store
// with 4 references. The first fitting row wins, so the table must run in rising order.
uint8_t CParamCenterEnc::deriveLevelIdc(uint8_t startIdc) const
{
    const uint64_t w = (static_cast<uint64_t>(parameters.nWidth) + 15) / 16;
    const uint64_t h = (static_cast<uint64_t>(parameters.nHeight) + 15) / 16;
    const uint64_t fs = w * h;
    const double mbps = static_cast<double>(fs) * parameters.dFrameRate;
    const uint64_t dpb = fs * std::max<uint16_t>(parameters.nRefFrameNum, 1);
    constexpr int n = static_cast<int>(sizeof(gcTable_LevelLimits) / sizeof(gcTable_LevelLimits[0]));
    for (int i = 0; i < n; ++i) {
        const SLevelLimits& l = gcTable_LevelLimits[i];
        if (l.level_idc < startIdc)
            continue;
        // Clause A.3.1: neither dimension beyond sqrt(8 * MaxFS) macroblocks.
        const uint64_t bound = 8ull * l.MaxFS;
        if (fs <= l.MaxFS && w * w <= bound && h * h <= bound && mbps <= l.MaxMBPS && dpb <= l.MaxDpbMbs)
            return l.level_idc;
    }
    return gcTable_LevelLimits[n - 1].level_idc;
}

void CParamCenterEnc::loadDefaultPS()
{
    const SEncAdvancedParam& p = parameters;
    // The 8x8 transform requires High profile (100) and CABAC at least Main (77); without either,
    // Baseline (66) is enough.
    profile_idc = p.bTransform8x8 ? 100 : (p.bCABAC ? 77 : 66);
    level_idc = deriveLevelIdc(sizeLevelIdc());
    constraint_set_flags[0] = profile_idc == 66;
    constraint_set_flags[1] = profile_idc != 100;
    constraint_set_flags[2] = constraint_set_flags[3] = false;
    seq_parameter_set_id = 0;
    chroma_format_idc = 1;
    deriveFrameNumWidth();
    // With type 2 the order count follows frame_num, so slices carry no order count bits and
    // output order equals decoding order.
    pic_order_cnt_type = 2;
    max_num_ref_frames = p.nRefFrameNum;
    gaps_in_frame_num_value_allowed_flag = false;
    frame_mbs_only_flag = true;
    mb_adaptive_frame_field_flag = false;
    direct_8x8_inference_flag = profile_idc != 66;
    crop_left = crop_top = 0;
    // The padding up to the next multiple of 16: a height of 1080 gives 8, a width of 1920 gives
    // 0. Sizes are even after checkEncParam, so these are even too, as 4:2:0 cropping works in
    // steps of two luma samples.
    crop_right = (-p.nWidth) & 15;
    crop_bottom = (-p.nHeight) & 15;
    frame_cropping_flag = crop_right != 0 || crop_bottom != 0;
    PicWidthInMbs = static_cast<uint32_t>(p.nWidth + 15) / 16;
    PicHeightInMapUnits = static_cast<uint32_t>(p.nHeight + 15) / 16;

    pic_parameter_set_id = 0;
    pps_seq_parameter_set_id = 0;
    slice_pic_parameter_set_id = 0;
    entropy_coding_mode_flag = p.bCABAC;
    transform_8x8_mode_flag = p.bTransform8x8;
    bottom_field_pic_order_in_frame_present_flag = false;
    num_slice_groups = 1;
    num_ref_idx_l0_default_active = p.nRefFrameNum;
    num_ref_idx_l1_default_active = 1;
    weighted_pred_flag = false;
    weighted_bipred_idc = 0;
    pic_init_qp = pic_init_qs = p.nQP;
    chroma_qp_index_offset = second_chroma_qp_index_offset = 0;
    constrained_intra_pred_flag = p.bConstrainedIntra || p.bConstrainedIntraPred;
    redundant_pic_cnt_present_flag = false;
    pic_scaling_matrix_present_flag = false;
    // Lets slice headers carry disable_deblocking_filter_idc; without it a decoder assumes 0 and
    // would filter where the encoder did not.
    deblocking_filter_control_present_flag = true;
    deriveDeblockingIdc();
    FilterOffsetA = FilterOffsetB = 0;

    num_ref_idx_l0_active = num_ref_idx_l0_default_active;
    num_ref_idx_l1_active = num_ref_idx_l1_default_active;
    FrameHeightInMbs = PicHeightInMapUnits;
    PicHeightInMbs = FrameHeightInMbs;
    PicWidthInSamples = PicWidthInMbs * 16;
    PicWidthInSamplesC = PicWidthInMbs * 8;
    PicSizeInMapUnits = PicWidthInMbs * PicHeightInMapUnits;
    PicHeightInSamples = PicHeightInMbs * 16;
    PicHeightInSamplesC = PicHeightInMbs * 8;
    PicSizeInMbs = PicWidthInMbs * PicHeightInMbs;
}

CParamCenterEnc::SParamSetKey CParamCenterEnc::paramSetKey() const
{
    return {log2_max_frame_num, max_num_ref_frames, num_ref_idx_l0_default_active, constrained_intra_pred_flag};
}

// The key must be taken before any field is rewritten, or no change could be seen. A true result
// matters to the stream: a decoder still holding the old SPS would read frame_num with the wrong
// width.
bool CParamCenterEnc::recalcDerivedParams()
{
    const SParamSetKey before = paramSetKey();
    deriveFrameNumWidth();
    max_num_ref_frames = parameters.nRefFrameNum;
    num_ref_idx_l0_default_active = parameters.nRefFrameNum;
    num_ref_idx_l1_default_active = parameters.nRefFrameNum;
    constrained_intra_pred_flag = parameters.bConstrainedIntra || parameters.bConstrainedIntraPred;
    deriveDeblockingIdc();
    if (parameters.bDeblocking)
        initDeblockingFilter();
    else
        releaseDeblockingFilter();
    const bool changed = !(before == paramSetKey());
    if (changed)
        level_idc = deriveLevelIdc(sizeLevelIdc());
    return changed;
}

void CParamCenterEnc::initDeblockingFilter()
{
    if (!m_filter) {
        // The nothrow form lets a failed allocation surface as the codec's own exception instead
        // of std::bad_alloc.
        m_filter.reset(new (std::nothrow) CDeblockFilter());
        if (!m_filter)
            throwH264(err::OutOfMemory);
    }
    deblockFilter = m_filter.get();
    // A width of 0 means no picture size has been set yet, so the filter is created but not reset
    // against this record.
    if (PicWidthInMbs != 0)
        m_filter->reset(this);
}

// deblockFilter is a plain alias of the owned object and must be cleared with it. Calling this
// twice does no harm.
void CParamCenterEnc::releaseDeblockingFilter()
{
    m_filter.reset();
    deblockFilter = nullptr;
}

// The range is half open: a referenceChoice of 2 gives first 2 and end 3.
void CParamCenterEnc::getRefPicIdx(int& first, int& end) const
{
    if (parameters.nTemporalLayers <= 1) {
        first = 0;
        end = num_ref_idx_l0_active;
    } else {
        first = referenceChoice;
        end = referenceChoice + 1;
    }
}

// Sets the basic fields and the preset, here including its deblocking flag. Size and packet type
// are stored unchecked; checkEncParam judges them.
void SEncAdvancedParam::setValuesSimple(unsigned level, int width, int height, void* user, PFNOutput output,
                                        int packetType)
{
    nWidth = width;
    nHeight = height;
    pUserData = user;
    pfnOutput = output;
    ePacketType = packetType;
    nParamSetPeriod = 5;
    applyRow(*this, level, true);
}

} // namespace com::morvane::h264
