#pragma once

// Level limits for frame size, macroblock rate and decoded picture buffer (ITU-T Rec.
// H.264 Table A-1), from the standard's text.

#include <cstdint>

namespace com::morvane::h264 {

struct SLevelLimits {
    uint8_t level_idc;   // level number x 10; level 1b as 9
    uint32_t MaxMBPS;    // macroblocks per second
    uint32_t MaxFS;      // macroblocks per frame
    uint32_t MaxDpbMbs;  // macroblocks of the decoded picture buffer
};

// In the table's order, lowest level first.
extern const SLevelLimits gcTable_LevelLimits[20];

} // namespace com::morvane::h264
