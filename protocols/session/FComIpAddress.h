#pragma once

// An IPv4 address as four bytes in written order (byte 0 is the leftmost
// number), read from and written to dotted text. A participant's external
// and internal addresses are held in it.
//
// Threads: a plain value; its owner locks it.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

template <int N, class T>
class FComIpAddress;

template <>
class FComIpAddress<4, unsigned int> {
public:
    FComIpAddress() = default;
    // Dotted text of exactly four parts; each part's leading decimal digits
    // give its byte, modulo 256 (an empty part, or one that does not start
    // with a digit, gives 0). Any other text, and null, give 0.0.0.0.
    explicit FComIpAddress(const wchar_t* text);

    // The four bytes in decimal, separated by dots.
    operator FMStr<wchar_t>() const;

    unsigned char Byte(int index) const { return index >= 0 && index < 4 ? m_bytes[index] : 0; }
    bool operator==(const FComIpAddress& other) const
    {
        return m_bytes[0] == other.m_bytes[0] && m_bytes[1] == other.m_bytes[1] && m_bytes[2] == other.m_bytes[2] &&
               m_bytes[3] == other.m_bytes[3];
    }
    bool operator!=(const FComIpAddress& other) const { return !(*this == other); }

private:
    unsigned char m_bytes[4] = {0, 0, 0, 0};
};

using FComIpAddress4 = FComIpAddress<4, unsigned int>;

}  // namespace FSpace
