// The 4x4 and 8x8 frame zig-zag scans (ITU-T Rec. H.264 Tables 8-13 and 8-14), from the standard's text, as offsets into our coefficient layouts.
#include "ScanTables.h"

namespace com::morvane::h264 {

const uint8_t scantable_4x4_Residual_Stride16I[17] = {
    0, 16, 1, 2, 17, 32, 48, 33, 18, 3, 19, 34, 49, 50, 35, 51,
    0, // one past the scan: a 15-coefficient list's 16th position lands on the DC slot
};

const uint8_t scantable_4x4_Residual_Stride04[16] = {
    0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15,
};

const uint8_t scan8_s8[64] = {
    0, 8, 1, 2, 9, 16, 24, 17, 10, 3, 4, 11, 18, 25, 32, 40,
    33, 26, 19, 12, 5, 6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14, 7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

const uint8_t scan8_s16[64] = {
    0, 16, 1, 2, 17, 32, 48, 33, 18, 3, 4, 19, 34, 49, 64, 80,
    65, 50, 35, 20, 5, 6, 21, 36, 51, 66, 81, 96, 112, 97, 82, 67,
    52, 37, 22, 7, 23, 38, 53, 68, 83, 98, 113, 114, 99, 84, 69, 54,
    39, 55, 70, 85, 100, 115, 116, 101, 86, 71, 87, 102, 117, 118, 103, 119,
};

} // namespace com::morvane::h264
