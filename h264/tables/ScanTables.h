#pragma once

// Frame zig-zag scans in the coefficient layouts of the macroblock record:
// levels lie transposed in their tiles, coefficient (u, v) (u horizontal, v vertical
// frequency) at row u, column v.

#include <cstdint>

namespace com::morvane::h264 {

extern const uint8_t scantable_4x4_Residual_Stride16I[17];  // 16u + v: 4x4 tiles of 16-wide arrays, then 0
extern const uint8_t scantable_4x4_Residual_Stride04[16];   // 4v + u: raster, for the Intra_16x16 DC
extern const uint8_t scan8_s8[64];                          // 8u + v: 8x8 blocks of luma8x8Coeff
extern const uint8_t scan8_s16[64];                         // 16u + v: 8x8 tiles of lumaCoeff

inline const uint8_t* const scantable_4x4_Luma_Residual = scantable_4x4_Residual_Stride16I;
inline const uint8_t* const scantable_4x4_Chroma_Residual = scantable_4x4_Residual_Stride16I;
inline const uint8_t* const scantable_4x4_Luma_ACResidual = scantable_4x4_Residual_Stride16I + 1;
inline const uint8_t* const scantable_4x4_Chroma_ACResidual = scantable_4x4_Residual_Stride16I + 1;
inline const uint8_t* const scantable_4x4_LumaDC = scantable_4x4_Residual_Stride04;

} // namespace com::morvane::h264
