#pragma once

// The me(v) mapping of coded_block_pattern.

#include <cstdint>

namespace com::morvane::h264 {

// [codeNum][intra ? 0 : 1]: the Intra_4x4/Intra_8x8 column first, as the standard prints it.
extern const uint8_t gcTable_CBPa[48][2];

} // namespace com::morvane::h264
