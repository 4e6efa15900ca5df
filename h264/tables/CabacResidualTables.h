#pragma once

// Context offsets and increments of the CABAC residual syntax elements.

#include <cstdint>

namespace com::morvane::h264 {

// Rows coded_block_flag, significant_coeff_flag, last_significant_coeff_flag,
// coeff_abs_level_minus1; columns ctxBlockCat 0-5.
extern const uint8_t gcTable_CtxIdxBlockCatOffset[4][6];
// Per scan position 0-62 of an 8x8 block: ctxIdxInc of significant_coeff_flag
// (frame coded), ctxIdxInc of last_significant_coeff_flag.
extern const uint8_t gcTable_SigCoef8x8_ctxIdx[63][2];

} // namespace com::morvane::h264
