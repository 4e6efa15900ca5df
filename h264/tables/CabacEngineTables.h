#pragma once

// Tables of the CABAC engine and residual contexts.

#include <cstdint>

namespace com::morvane::h264 {

// [pStateIdx][qCodIRangeIdx]
extern const uint8_t gcTable_rangeTabLPS[64][4];
// [pStateIdx][0] = transIdxLPS, [pStateIdx][1] = transIdxMPS
extern const uint8_t gcTable_StateTransition[64][2];

} // namespace com::morvane::h264
