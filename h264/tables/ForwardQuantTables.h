#pragma once

// The encoder's forward quantisation multipliers, derived at compile time from the
// standard's normAdjust4x4 / normAdjust8x8 values (ITU-T Rec. H.264 clauses 8.5.9
// and 8.5.13.1, transcribed in QuantTables.h), and its coefficient-cost weights.
//
// 4x4: MF = round(2^17 * k / normAdjust4x4) with k = 1, 0.64, 0.8 for the three
// position classes (both even, both odd, mixed): the forward core transform's row
// norms folded into the multiplier.
// 8x8: round(2^18 / (normAdjust8x8 * w)) with w the product of one factor per axis:
// 1 (position mod 4 = 0), 578/512 (odd), 5/8 (2), the scaled forward transform's
// row norms.
// All constant from compile time, so encoders on different threads never fill them.

#include <cstdint>

#include "QuantTables.h"

namespace com::morvane::h264 {

namespace detail {

// round(num / den) for positive integers.
constexpr int64_t roundDiv(int64_t num, int64_t den) { return (2 * num + den) / (2 * den); }

struct SQuant4 {
    int16_t v[6][8];
};
constexpr SQuant4 makeQuant4()
{
    SQuant4 t{};
    for (int m = 0; m < 6; ++m)
        for (int k = 0; k < 8; ++k) {
            const int i = k >> 2, j = k & 3;  // row 0 or 1 of the matrix
            const int64_t na = nInvQuant_[m][4 * i + j] / 16;
            const bool iEven = i % 2 == 0, jEven = j % 2 == 0;
            // k = 1, 16/25, 4/5
            const int64_t num = iEven && jEven ? 1 : (!iEven && !jEven ? 16 : 4);
            const int64_t den = iEven && jEven ? 1 : (!iEven && !jEven ? 25 : 5);
            t.v[m][k] = static_cast<int16_t>(roundDiv((int64_t{1} << 17) * num, na * den));
        }
    return t;
}

struct SQuant8Scale {
    uint16_t v[6][6];
};
constexpr SQuant8Scale makeQuant8Scale()
{
    // The two axes of each class: factor index 0 for mod 4 = 0, 1 odd, 2 for 2.
    constexpr int axes[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
    constexpr int64_t fNum[3] = {1, 578, 5};
    constexpr int64_t fDen[3] = {1, 512, 8};
    SQuant8Scale t{};
    for (int m = 0; m < 6; ++m)
        for (int c = 0; c < 6; ++c) {
            const int64_t wNum = fNum[axes[c][0]] * fNum[axes[c][1]];
            const int64_t wDen = fDen[axes[c][0]] * fDen[axes[c][1]];
            t.v[m][c] = static_cast<uint16_t>(roundDiv((int64_t{1} << 18) * wDen, dequant8_scale[m][c] * wNum));
        }
    return t;
}

inline constexpr SQuant4 kQuant4 = makeQuant4();
inline constexpr SQuant8Scale kQuant8Scale = makeQuant8Scale();

struct SQuant8 {
    int16_t v[6][64];
};
constexpr SQuant8 makeQuant8()
{
    SQuant8 t{};
    for (int m = 0; m < 6; ++m)
        for (int pos = 0; pos < 64; ++pos)
            t.v[m][pos] = static_cast<int16_t>(kQuant8Scale.v[m][quant8_scan[4 * ((pos >> 3) & 3) + (pos & 3)]]);
    return t;
}
inline constexpr SQuant8 kQuant8 = makeQuant8();

} // namespace detail

// Rows 0 and 1 of the 4x4 multiplier matrix MF by QP % 6; rows 2 and 3 repeat them.
inline constexpr const int16_t (&nQuant_)[6][8] = detail::kQuant4.v;
// The 8x8 multipliers of the six position classes of quant8_scan, by QP % 6.
inline constexpr const uint16_t (&quant8_scale)[6][6] = detail::kQuant8Scale.v;
// The 8x8 multiplier of every position (8 row + column), by QP % 6.
inline constexpr const int16_t (&nQuant8_)[6][64] = detail::kQuant8.v;

// Cost of a level of magnitude 1 by the zeros before it in its 4x4 block:
// 3, 2, 2, 1, 1, 1 for runs 0-5, 0 beyond; two bits per run.
inline constexpr uint32_t kRunCost4x4Packed = 3u | 2u << 2 | 2u << 4 | 1u << 6 | 1u << 8 | 1u << 10;
constexpr int runCost4x4(int run) { return run < 6 ? static_cast<int>((kRunCost4x4Packed >> (2 * run)) & 3) : 0; }

// The same for 8x8 blocks, by run 0-63.
namespace detail {
struct SCoeffCost8 {
    uint8_t v[64];
};
constexpr SCoeffCost8 makeCoeffCost8()
{
    SCoeffCost8 t{};
    for (int r = 0; r < 64; ++r)
        t.v[r] = static_cast<uint8_t>(r < 4 ? 3 : r < 12 ? 2 : r < 24 ? 1 : 0);
    return t;
}
inline constexpr SCoeffCost8 kCoeffCost8 = makeCoeffCost8();
} // namespace detail
inline constexpr const uint8_t (&nCoeffCost8_)[64] = detail::kCoeffCost8.v;

} // namespace com::morvane::h264
