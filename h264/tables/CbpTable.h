#pragma once

// The me(v) mapping of coded_block_pattern: mapping of codeNum to coded_block_pattern
// for ChromaArrayType 1 and 2 (ITU-T Rec. H.264 Table 9-4), from the standard's text.
// Defined here so that the encoder's inverse is generated from it at compile time.

#include <cstdint>

namespace com::morvane::h264 {

// [codeNum][0] Intra_4x4 / Intra_8x8, [codeNum][1] Inter.
inline constexpr uint8_t gcTable_CBPa[48][2] = {
    {47, 0}, {31, 16}, {15, 1}, {0, 2}, {23, 4}, {27, 8}, {29, 32}, {30, 3}, // 0-7
    {7, 5}, {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7}, {45, 11}, {46, 13}, // 8-15
    {16, 14}, {3, 6}, {5, 9}, {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44}, // 16-23
    {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43}, {2, 45}, {4, 46}, // 24-31
    {8, 17}, {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21}, {9, 26}, {22, 28}, // 32-39
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41}, // 40-47
};

} // namespace com::morvane::h264
