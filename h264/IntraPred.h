#pragma once

// Intra prediction of 8-bit 4:2:0 blocks: Intra_4x4, Intra_8x8 (with its reference
// sample filtering), Intra_16x16 and chroma. Stateless; encoder and decoder predict
// with the same functions.
//
// Luma 4x4 and 8x8 availability: bool[4] = left (A), top (B), top-right (C),
// top-left (D). 16x16 and chroma DC: a word with bit 0 left, bit 1 top, bit 3
// top-left (11 = all). A luma function returns false and leaves out untouched when
// the mode needs a neighbour marked missing; it reads no sample of a missing
// neighbour. Outputs are contiguous rows: 4x4 16 bytes, 8x8 64, 16x16 256; chroma
// 8 rows of 16 bytes, Cb in bytes 0-7 and Cr in 8-15 of each row.

#include <cstdint>

namespace com::morvane::h264 {

// A sample clipped to 8 bits.
inline uint8_t clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline uint8_t clip1Short(int16_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// out, sample pointer, a 32-bit value (stride, or the p4x4 left word), availability.
using LumaIntraFn = bool (*)(uint8_t* out, const uint8_t* src, uint32_t value, const bool avail[4]);

// Modes 0-8 (Intra4x4PredMode / Intra8x8PredMode).
// 4x4, picture form: src is the block's top-left sample, value the stride.
extern const LumaIntraFn ConstructLumaIntraFTab_4x4[9];
// 4x4, encoder form: src points at p[0,-1] (p[-1,-1] at index -1, top-right at 4-7);
// value packs the left column, p[-1,0] in bits 24-31 down to p[-1,3] in bits 0-7.
extern const LumaIntraFn ConstructLumaIntraFTab_p4x4[9];
// 8x8, picture form.
extern const LumaIntraFn ConstructLumaIntraFTab_8x8[9];

bool ConstructLumaIntra0_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra1_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra2_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra3_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra4_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra5_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra6_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra7_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra8_4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra0_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra1_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra2_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra3_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra4_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra5_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra6_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra7_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra8_p4x4(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra0_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra1_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra2_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra3_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra4_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra5_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra6_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra7_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);
bool ConstructLumaIntra8_8x8(uint8_t*, const uint8_t*, uint32_t, const bool*);

// Intra16x16PredMode 0-3. Picture form: src is the macroblock's top-left sample.
bool ConstructLumaIntra16x16(uint8_t* out, const uint8_t* src, int stride, int mode, unsigned avail);
// Encoder form: top points at p[0,-1] (p[-1,-1] at index -1), left holds p[-1,0..15].
bool ConstructLumaIntra16x16(uint8_t* out, const uint8_t* top, const uint8_t* left, int mode, unsigned avail);

// Chroma modes: 0 DC (avail bits 0 and 1), 1 horizontal, 2 vertical, 3 plane. planes
// are the macroblock's top-left Cb and Cr samples. Modes 1-3 do not check
// availability: the caller does (bit 0 for 1, bit 1 for 2, all of 11 for 3).
void ConstructChromaIntraUV_0(uint8_t* out, const uint8_t* const planes[2], int stride, unsigned avail);
void ConstructChromaIntraUV_1(uint8_t* out, const uint8_t* const planes[2], int stride);
void ConstructChromaIntraUV_2(uint8_t* out, const uint8_t* const planes[2], int stride);
// One component: 8 bytes into each of 8 rows of 16 (call with out for Cb, out + 8 for Cr).
void ConstructChromaIntra3(uint8_t* out, const uint8_t* plane, int stride);

} // namespace com::morvane::h264
