/*
 * Files raw SPS and PPS units under the id read from their first fields, finds the SPS that a PPS
 * names, and decides from the parsed fields whether a stream is supported. Storing a set leaves
 * the active fields untouched; checkLimitation judges those, so they must be filled before it
 * runs.
 */
#include "CParamCenter.h"

#include "CNALReader.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

CParamCenter::CParamCenter() = default;
CParamCenter::~CParamCenter() = default;

void CParamCenter::addSPS(const unsigned char* data, int length)
{
    if (length > kMaxParamSetBytes)
        throwH264(err::ParamSetLength);
    CNALReader r;
    r.startNALU(data, static_cast<std::size_t>(length));
    r.u(24);  // profile_idc, constraint flags, level_idc
    const uint32_t id = r.ue();
    // Tested before storing, so a bad id or a read that throws leaves the store unchanged.
    if (id > 31)
        throwH264(err::ParamSetId);
    m_spsStore.addAscending(data, length, static_cast<int>(id));
}

void CParamCenter::addPPS(const unsigned char* data, int length)
{
    if (length > kMaxParamSetBytes)
        throwH264(err::ParamSetLength);
    CNALReader r;
    r.startNALU(data, static_cast<std::size_t>(length));
    const uint32_t id = r.ue();
    if (id > 255)
        throwH264(err::ParamSetId);
    m_ppsStore.addAscending(data, length, static_cast<int>(id));
}

SNALU* CParamCenter::getSPS(const SNALU* pps) const
{
    if (pps == nullptr)
        return nullptr;
    // A stored PPS too short to name its SPS names none.
    uint32_t spsId = 32;
    try {
        CNALReader r;
        r.startNALU(pps->data, static_cast<std::size_t>(pps->length));
        r.ue();  // pic_parameter_set_id
        spsId = r.ue();
    } catch (const H264Exception&) {
        return nullptr;
    }
    // The range test comes before the cast to int; addSPS stores no id above 31.
    return spsId > 31 ? nullptr : m_spsStore.getNALU(static_cast<int>(spsId));
}

void CParamCenter::checkLimitation() const
{
    switch (profile_idc) {
    case 66:
    case 77:
        // Profiles 66 and 77 are taken without the 8x8 transform and with frame macroblocks alone.
        if (transform_8x8_mode_flag || !frame_mbs_only_flag)
            throwH264(err::ProfileTool);
        // Main streams may weight their predictions; Baseline has no such tool.
        if (profile_idc == 66 && (weighted_pred_flag || weighted_bipred_idc != 0))
            throwH264(err::ProfileTool);
        if (num_slice_groups >= 9)
            throwH264(err::SliceGroups);
        return;
    case 100:
        return;
    default:
        throwH264(err::Profile);
    }
}

} // namespace com::morvane::h264
