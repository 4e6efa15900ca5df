#pragma once

// The CAVLC writer's code tables, generated at compile time from the bit strings of
// CavlcTables.h and the coded_block_pattern mapping of CbpTable.h. An entry holds the
// code length in its high byte and the code value in its low byte; 0 marks a
// combination that has no code.

#include <array>
#include <cstdint>

#include "CavlcTables.h"
#include "CavlcWalkTables.h"
#include "CbpTable.h"

namespace com::morvane::h264 {

namespace cavlc_detail {

constexpr uint16_t entry(const char* bits)
{
    if (bits == nullptr)
        return 0;
    const int n = length(bits);
    const unsigned v = value(bits, n);
    if (n < 1 || n > 16 || v > 0xFF)
        throw "a code does not fit its entry";
    return static_cast<uint16_t>((n << 8) | v);
}

} // namespace cavlc_detail

// coeff_token: [TotalCoeff * 4 + TrailingOnes][column], column 0 for 0 <= nC < 2, 1 for
// 2 <= nC < 4, 2 for 4 <= nC < 8, 3 for 8 <= nC (the 6-bit fixed-length code).
inline constexpr std::array<std::array<uint16_t, 4>, 68> m_nCoeffTokenTable = [] {
    std::array<std::array<uint16_t, 4>, 68> t{};
    for (int tc = 0; tc < 17; ++tc) {
        for (int t1 = 0; t1 < 4; ++t1) {
            auto& row = t[static_cast<std::size_t>(tc * 4 + t1)];
            for (int cls = 0; cls < 3; ++cls)
                row[static_cast<std::size_t>(cls)] = cavlc_detail::entry(gcCoeffTokenCodes[cls][tc][t1]);
            if (tc == 0 && t1 == 0)
                row[3] = (6 << 8) | 3;  // 000011
            else if (tc > 0 && t1 <= tc)
                row[3] = static_cast<uint16_t>((6 << 8) | ((tc - 1) << 2) | t1);
        }
    }
    return t;
}();

// coeff_token of chroma DC (nC = -1): [TotalCoeff * 4 + TrailingOnes].
inline constexpr std::array<uint16_t, 20> m_nCoeffTokenTable_ChromaDC = [] {
    std::array<uint16_t, 20> t{};
    for (int tc = 0; tc < 5; ++tc)
        for (int t1 = 0; t1 < 4; ++t1)
            t[static_cast<std::size_t>(tc * 4 + t1)] = cavlc_detail::entry(gcCoeffTokenCodes[3][tc][t1]);
    return t;
}();

// total_zeros of 4x4 lists: [total_zeros][TotalCoeff 1-15].
inline constexpr std::array<std::array<uint16_t, 16>, 16> m_nTotalZero_1to15 = [] {
    std::array<std::array<uint16_t, 16>, 16> t{};
    for (int tc = 1; tc < 16; ++tc)
        for (int tz = 0; tz < 16; ++tz)
            t[static_cast<std::size_t>(tz)][static_cast<std::size_t>(tc)] =
                cavlc_detail::entry(gcTotalZerosCodes[tc][tz]);
    return t;
}();

// total_zeros of chroma DC lists: [total_zeros][TotalCoeff 1-3].
inline constexpr std::array<std::array<uint16_t, 4>, 4> m_nTotalZero_ChromaDC = [] {
    std::array<std::array<uint16_t, 4>, 4> t{};
    for (int tc = 1; tc < 4; ++tc)
        for (int tz = 0; tz < 4; ++tz)
            t[static_cast<std::size_t>(tz)][static_cast<std::size_t>(tc)] =
                cavlc_detail::entry(gcTotalZerosChromaDCCodes[tc][tz]);
    return t;
}();

// run_before 0-6: [run_before][zerosLeft 0-15]; columns above 6 repeat the column of
// zerosLeft > 6. Runs 7-14 are written as run - 4 zeros and a one.
inline constexpr std::array<std::array<uint16_t, 16>, 7> m_nRunBeforeTable = [] {
    std::array<std::array<uint16_t, 16>, 7> t{};
    for (int zl = 1; zl < 16; ++zl)
        for (int run = 0; run < 7; ++run)
            t[static_cast<std::size_t>(run)][static_cast<std::size_t>(zl)] =
                cavlc_detail::entry(gcRunBeforeCodes[zl < 7 ? zl : 7][run]);
    return t;
}();

// codeNum of a coded_block_pattern (chroma * 16 + luma): [pattern][0 inter, 1 intra].
inline constexpr std::array<std::array<uint8_t, 2>, 48> m_nCBPTable = [] {
    std::array<std::array<uint8_t, 2>, 48> t{};
    std::array<std::array<bool, 2>, 48> seen{};
    for (int code = 0; code < 48; ++code) {
        for (int intra = 0; intra < 2; ++intra) {
            const uint8_t pattern = gcTable_CBPa[code][intra ? 0 : 1];
            if (pattern >= 48 || seen[pattern][static_cast<std::size_t>(intra)])
                throw "the mapping is not one to one";
            seen[pattern][static_cast<std::size_t>(intra)] = true;
            t[pattern][static_cast<std::size_t>(intra)] = static_cast<uint8_t>(code);
        }
    }
    return t;
}();

// coeff_token column by nC 0-16 (nC above 16 uses the last).
inline constexpr int32_t tabIndex_[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

} // namespace com::morvane::h264
