#pragma once

// Dequantisation scales for flat weights (ITU-T Rec. H.264 clauses 8.5.9 and 8.5.13.1,
// normAdjust4x4 and normAdjust8x8) and the chroma QP mapping (Table 8-15), from the
// standard's text. Constant from compile time, so codec instances on different threads
// share them without any first-use fill.

#include <cstdint>

namespace com::morvane::h264 {

// LevelScale4x4(m, i, j) = 16 * normAdjust4x4(m, i, j), row-major 4i + j.
inline constexpr int16_t nInvQuant_[6][16] = {
    {160, 208, 160, 208, 208, 256, 208, 256, 160, 208, 160, 208, 208, 256, 208, 256},
    {176, 224, 176, 224, 224, 288, 224, 288, 176, 224, 176, 224, 224, 288, 224, 288},
    {208, 256, 208, 256, 256, 320, 256, 320, 208, 256, 208, 256, 256, 320, 256, 320},
    {224, 288, 224, 288, 288, 368, 288, 368, 224, 288, 224, 288, 288, 368, 288, 368},
    {256, 320, 256, 320, 320, 400, 320, 400, 256, 320, 256, 320, 320, 400, 320, 400},
    {288, 368, 288, 368, 368, 464, 368, 464, 288, 368, 288, 368, 368, 464, 368, 464},
};

// normAdjust8x8 v(m, 0..5).
inline constexpr uint8_t dequant8_scale[6][6] = {
    {20, 18, 32, 19, 25, 24},
    {22, 19, 35, 21, 28, 26},
    {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33},
    {32, 28, 51, 30, 40, 38},
    {36, 32, 58, 34, 46, 43},
};

// Which of the six v(m, .) an 8x8 position (row mod 4, column mod 4) takes, row-major.
inline constexpr uint8_t quant8_scan[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

namespace detail {
struct SInvQuant8 {
    int16_t v[6][64];
};
constexpr SInvQuant8 makeInvQuant8()
{
    SInvQuant8 t{};
    for (int m = 0; m < 6; ++m)
        for (int pos = 0; pos < 64; ++pos)
            t.v[m][pos] = static_cast<int16_t>(16 * dequant8_scale[m][quant8_scan[4 * ((pos >> 3) & 3) + (pos & 3)]]);
    return t;
}
inline constexpr SInvQuant8 kInvQuant8 = makeInvQuant8();
} // namespace detail

// LevelScale8x8(m, row, column) = 16 * normAdjust8x8, row-major 8 * row + column.
inline constexpr const int16_t (&nInvQuant8_)[6][64] = detail::kInvQuant8.v;

// QPc by qPI.
inline constexpr uint8_t gcTable_QPScaleChroma[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

} // namespace com::morvane::h264
