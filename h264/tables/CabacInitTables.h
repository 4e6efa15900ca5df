#pragma once

// CABAC (m, n) initialisation tables: each entry a pair of signed bytes m, n.

#include <cstdint>

namespace com::morvane::h264 {

extern const int8_t gcTable_CtxIdx_MN_1[11][2];         // ctxIdx 0-10; only 3-10 are loaded
extern const int8_t gcTable_CtxIdx_MN_2_5[49][3][2];    // ctxIdx 11-59 by cabac_init_idc
extern const int8_t gcTable_CtxIdx_MN_6[10][2];         // ctxIdx 60-69
extern const int8_t gcTable_CtxIdx_MN_7_8[366][4][2];   // ctxIdx 70-435: I, then cabac_init_idc 0-2

} // namespace com::morvane::h264
