#pragma once

// Macroblock and sub-macroblock type tables, indexed by the codec's internal type
// index (0 I_NxN, 1-24 I_16x16, 25 I_PCM, 26-30 P, 31 P_Skip, 32-54 B, 55 B_Skip,
// 56-59 P sub types, 60-72 B sub types). Prediction modes: 100 Intra_8x8 (also
// I_NxN), 101 Intra_4x4, 102 Intra_16x16, 103 Pred_L0, 104 Pred_L1, 105 Direct,
// 106 BiPred, 255 not applicable. Shapes: 0 16x16, 1 16x8, 2 8x16, 3 8x8, 4 8x4,
// 5 4x8, 6 4x4.

#include <cstdint>

namespace com::morvane::h264 {

enum EPredMode : uint8_t {
    kPredIntra8x8 = 100,
    kPredIntra4x4 = 101,
    kPredIntra16x16 = 102,
    kPredL0 = 103,
    kPredL1 = 104,
    kPredDirect = 105,
    kPredBi = 106,
    kPredNA = 255,
};

extern const uint8_t gcTable_MBType[56];            // partition shape per type index 0-55
extern const uint8_t gcTable_MBPartPredMode[56];    // MbPartPredMode(mb_type, 0)
extern const uint8_t gcTable_MBInfo[30][2];         // MbPartPredMode 0 and 1 of indices 26-55
extern const uint8_t gcTable_SubMBInfo[17][4];      // indices 56-72: pred mode, shape, NumSubMbPart, 0
extern const uint8_t gcTable_BlockSize[7][2];       // width, height in 4x4 blocks per shape
// I_16x16 types, I-slice mb_type 1-24: Intra16x16PredMode, CodedBlockPatternChroma,
// CodedBlockPatternLuma.
extern const uint8_t gcTable_I16x16[24][3];

} // namespace com::morvane::h264
