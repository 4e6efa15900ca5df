// ctxBlockCat offsets (ITU-T Rec. H.264 Table 9-40) and the 8x8 significance and last ctxIdxInc (Table 9-43, frame-coded and last columns), from the standard's text.
#include "CabacResidualTables.h"

namespace com::morvane::h264 {

const uint8_t gcTable_CtxIdxBlockCatOffset[4][6] = {
    {0, 4, 8, 12, 16, 0},   // coded_block_flag
    {0, 15, 29, 44, 47, 0}, // significant_coeff_flag
    {0, 15, 29, 44, 47, 0}, // last_significant_coeff_flag
    {0, 10, 20, 30, 39, 0}, // coeff_abs_level_minus1
};

const uint8_t gcTable_SigCoef8x8_ctxIdx[63][2] = {
    {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {5, 1}, {4, 1}, // 0-7
    {4, 1}, {3, 1}, {3, 1}, {4, 1}, {4, 1}, {4, 1}, {5, 1}, {5, 1}, // 8-15
    {4, 2}, {4, 2}, {4, 2}, {4, 2}, {3, 2}, {3, 2}, {6, 2}, {7, 2}, // 16-23
    {7, 2}, {7, 2}, {8, 2}, {9, 2}, {10, 2}, {9, 2}, {8, 2}, {7, 2}, // 24-31
    {7, 3}, {6, 3}, {11, 3}, {12, 3}, {13, 3}, {11, 3}, {6, 3}, {7, 3}, // 32-39
    {8, 4}, {9, 4}, {14, 4}, {10, 4}, {9, 4}, {8, 4}, {6, 4}, {11, 4}, // 40-47
    {12, 5}, {13, 5}, {11, 5}, {6, 5}, {9, 6}, {14, 6}, {10, 6}, {9, 6}, // 48-55
    {11, 7}, {12, 7}, {13, 7}, {11, 7}, {14, 8}, {10, 8}, {12, 8}, // 56-62
};

} // namespace com::morvane::h264
