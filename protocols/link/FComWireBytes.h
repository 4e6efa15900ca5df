#pragma once

// Little-endian fields of the link's wire forms, independent of the host's
// byte order and of any struct layout.

#include <cstdint>

namespace FSpace {

inline void putLE16(unsigned char* out, uint32_t value) noexcept
{
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

inline void putLE32(unsigned char* out, uint32_t value) noexcept
{
    putLE16(out, value);
    putLE16(out + 2, value >> 16);
}

inline uint32_t getLE16(const unsigned char* in) noexcept
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8);
}

inline uint32_t getLE32(const unsigned char* in) noexcept { return getLE16(in) | (getLE16(in + 2) << 16); }

}  // namespace FSpace
