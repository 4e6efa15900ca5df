#pragma once

// CABAC bin strings of mb_type and sub_mb_type as the standard prints them: ITU-T Rec. H.264 Table 9-36 (I slices), Table 9-37 (P, SP and B slices) and Table 9-38 (sub-macroblock types in P, SP and B slices).
// nullptr marks a type that has no bin string (P_8x8ref0); the prefix rows are the bins before an intra type's suffix.

namespace com::morvane::h264 {

// mb_type 0-25 of I slices: I_NxN, the 24 I_16x16 types, I_PCM.
inline constexpr const char* gcBinStrMbTypeI[26] = {
    "0",
    "100000", "100001", "100010", "100011",
    "1001000", "1001001", "1001010", "1001011",
    "1001100", "1001101", "1001110", "1001111",
    "101000", "101001", "101010", "101011",
    "1011000", "1011001", "1011010", "1011011",
    "1011100", "1011101", "1011110", "1011111",
    "11",
};

// mb_type 0-4 of P slices: P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16, P_8x8, P_8x8ref0.
inline constexpr const char* gcBinStrMbTypeP[5] = {"000", "011", "010", "001", nullptr};
inline constexpr const char* gcBinStrMbTypePrefixIntraP = "1";

// mb_type 0-22 of B slices: B_Direct_16x16 to B_8x8.
inline constexpr const char* gcBinStrMbTypeB[23] = {
    "0",       "100",     "101",     "110000",  "110001",  "110010",  "110011",  "110100",
    "110101",  "110110",  "110111",  "111110",  "1110000", "1110001", "1110010", "1110011",
    "1110100", "1110101", "1110110", "1110111", "1111000", "1111001", "111111",
};
inline constexpr const char* gcBinStrMbTypePrefixIntraB = "111101";

// sub_mb_type 0-3 of P slices: P_L0_8x8, P_L0_8x4, P_L0_4x8, P_L0_4x4.
inline constexpr const char* gcBinStrSubMbTypeP[4] = {"1", "00", "011", "010"};

// sub_mb_type 0-12 of B slices: B_Direct_8x8 to B_Bi_4x4.
inline constexpr const char* gcBinStrSubMbTypeB[13] = {
    "0", "100", "101", "11000", "11001", "11010", "11011", "111000", "111001", "111010", "111011", "11110", "11111",
};

} // namespace com::morvane::h264
