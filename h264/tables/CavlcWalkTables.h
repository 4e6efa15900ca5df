#pragma once

// The CAVLC decoder's bit-by-bit walk tables, generated at compile time from the
// code strings of CavlcTables.h. Row d is used after d + 1 bits have been read and
// is indexed by the value of those bits; an entry is the decoded symbol, or 0xFF when
// one more bit must be read. The one run of zeros that begins no code is read on to
// a fixed length and then decodes as symbol 0 (an empty block, or total_zeros 0).

#include <array>
#include <cstdint>

#include "CavlcTables.h"

namespace com::morvane::h264 {

inline constexpr uint8_t kWalkMore = 0xFF;

namespace cavlc_detail {

struct SCode {
    const char* bits;
    uint8_t symbol;
};

constexpr int length(const char* s)
{
    int n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

constexpr unsigned value(const char* s, int n)
{
    unsigned v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 1) | (s[i] == '1' ? 1u : 0u);
    return v;
}

// unusedZeros: length of the zero run that begins no code (0: none); it is read on
// until unusedLength bits in all.
template <int Rows, int Width, std::size_t N>
constexpr std::array<uint8_t, Rows * Width> build(const std::array<SCode, N>& codes, int unusedZeros = 0,
                                                  int unusedLength = 0)
{
    std::array<uint8_t, Rows * Width> t{};
    for (const SCode& c : codes) {
        if (c.bits == nullptr)
            continue;
        const int n = length(c.bits);
        if (n < 1 || n > Rows)
            throw "code longer than the table";
        for (int d = 0; d < n; ++d) {
            const unsigned v = value(c.bits, d + 1);
            if (v >= static_cast<unsigned>(Width))
                throw "a code leaves its row";
            uint8_t& e = t[static_cast<std::size_t>(d * Width) + v];
            if (d + 1 == n) {
                if (e == kWalkMore)
                    throw "a code is the prefix of another";
                e = c.symbol;
            } else {
                if (e != 0 && e != kWalkMore)
                    throw "a code is the prefix of another";
                e = kWalkMore;
            }
        }
    }
    if (unusedZeros > 0) {
        if (unusedLength > Rows)
            throw "unused run longer than the table";
        for (int d = unusedZeros - 1; d + 1 < unusedLength; ++d) {
            for (unsigned v = 0; v < (1u << (d + 1 - unusedZeros)); ++v) {
                uint8_t& e = t[static_cast<std::size_t>(d * Width) + v];
                if (v >= static_cast<unsigned>(Width) || (e != 0 && e != kWalkMore))
                    throw "the unused run overlaps a code";
                e = kWalkMore;
            }
        }
    }
    return t;
}

constexpr std::array<SCode, 68> coeffTokenCodes(int cls, int trailingShift)
{
    std::array<SCode, 68> out{};
    for (int tc = 0; tc < 17; ++tc)
        for (int t1 = 0; t1 < 4; ++t1)
            out[static_cast<std::size_t>(tc * 4 + t1)] =
                SCode{gcCoeffTokenCodes[cls][tc][t1], static_cast<uint8_t>((t1 << trailingShift) | tc)};
    return out;
}

constexpr std::array<SCode, 16> totalZerosCodes(int totalCoeff)
{
    std::array<SCode, 16> out{};
    for (int z = 0; z < 16; ++z)
        out[static_cast<std::size_t>(z)] = SCode{gcTotalZerosCodes[totalCoeff][z], static_cast<uint8_t>(z)};
    return out;
}

} // namespace cavlc_detail

// coeff_token for 0 <= nC < 8, by nC / 2 (2 and 3 share the 4 <= nC < 8 table):
// 16 rows of 16; symbol (TrailingOnes << 5) | TotalCoeff.
inline constexpr std::array<std::array<uint8_t, 256>, 4> CoeffToken = {
    cavlc_detail::build<16, 16>(cavlc_detail::coeffTokenCodes(0, 5), 15, 16),
    cavlc_detail::build<16, 16>(cavlc_detail::coeffTokenCodes(1, 5), 13, 15),
    cavlc_detail::build<16, 16>(cavlc_detail::coeffTokenCodes(2, 5), 10, 10),
    cavlc_detail::build<16, 16>(cavlc_detail::coeffTokenCodes(2, 5), 10, 10),
};

// coeff_token of chroma DC (nC = -1): 8 rows of 8; symbol (TrailingOnes << 4) | TotalCoeff.
inline constexpr std::array<uint8_t, 64> CoeffToken_ChromaDC =
    cavlc_detail::build<8, 8>(cavlc_detail::coeffTokenCodes(3, 4));

// total_zeros by TotalCoeff 1-15 (index TotalCoeff - 1): 9 rows of 8; symbol total_zeros.
inline constexpr std::array<std::array<uint8_t, 72>, 15> TotalZeros = [] {
    std::array<std::array<uint8_t, 72>, 15> t{};
    t[0] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(1), 9, 9);
    t[1] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(2));
    t[2] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(3));
    t[3] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(4));
    t[4] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(5));
    t[5] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(6));
    t[6] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(7));
    t[7] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(8));
    t[8] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(9));
    t[9] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(10));
    t[10] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(11));
    t[11] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(12));
    t[12] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(13));
    t[13] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(14));
    t[14] = cavlc_detail::build<9, 8>(cavlc_detail::totalZerosCodes(15));
    return t;
}();

// run_before for zerosLeft 6, by the 3-bit codes 000-101.
inline constexpr uint8_t TabRunBefore6_[6] = {1, 2, 4, 3, 6, 5};

// suffixLength increments of the level decoding.
inline constexpr int32_t threshold[7] = {0, 3, 6, 12, 24, 48, 0x7FFFFFFF};

} // namespace com::morvane::h264
