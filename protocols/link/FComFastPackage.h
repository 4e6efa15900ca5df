#pragma once

// Fast packages: media beside the numbered package stream. No id, never
// confirmed or resent; a 12-byte header (20 in the debug form) and a body.

#include <cstdint>

#include "FTypeBinary.h"

namespace FSpace {

inline constexpr uint32_t FComFastPackageType = 0xFFDEAF00u;
inline constexpr uint32_t FComFastPackageDebugType = 0xFFDEBF00u;
inline constexpr long FComFastPackageHeaderSize = 12;
inline constexpr long FComFastPackageDebugHeaderSize = 20;

// The type word of a channel (only its low 8 bits are carried).
constexpr uint32_t FComFastPackageTypeWord(int channel, bool debug) noexcept
{
    return (debug ? FComFastPackageDebugType : FComFastPackageType) | (static_cast<uint32_t>(channel) & 0xFFu);
}

// True for the first word of either form.
constexpr bool FComIsFastPackageWord(uint32_t word) noexcept
{
    return ((word & 0xFFFFFF00u) | 0x1000u) == FComFastPackageDebugType;
}

struct FComFastPackageHeader {
    uint32_t type = FComFastPackageType;
    uint32_t length = FComFastPackageHeaderSize;  // header included
    int32_t param = 0;
};

// The normal header's words, then the two debug words.
struct FComFastPackageDebugHeader : FComFastPackageHeader {
    FComFastPackageDebugHeader() noexcept
    {
        type = FComFastPackageDebugType;
        length = FComFastPackageDebugHeaderSize;
    }
    uint32_t debug1 = 0;
    uint32_t debug2 = 0;
};

// One fast package in memory. While sending, length is header plus body; as
// handed to a listener it is the content length + 12 in both forms.
class FComFastPackage {
public:
    FComFastPackage() noexcept = default;
    FComFastPackage(const FComFastPackage&) = delete;
    FComFastPackage& operator=(const FComFastPackage&) = delete;
    ~FComFastPackage() { delete[] content; }

    int Channel() const noexcept { return static_cast<int>(type & 0xFFu); }
    // The content bytes of a delivered package.
    long ContentLength() const noexcept { return static_cast<long>(length) - FComFastPackageHeaderSize; }

    uint32_t type = FComFastPackageType;
    uint32_t length = 0;
    int32_t param = 0;
    unsigned char* content = nullptr;  // from array new, owned
    bool debug = false;
    uint32_t debug1 = 0;
    uint32_t debug2 = 0;
};

template <>
struct FSerializer<FComFastPackageHeader, unsigned char> {
    static long calcSize(const FComFastPackageHeader&) { return FComFastPackageHeaderSize; }
    static bool encode(const FComFastPackageHeader& header, unsigned char* out, long& length);
    // False when fewer than 12 bytes are given; nothing is checked.
    static bool decode(FComFastPackageHeader& header, const unsigned char* in, long& length);
};

template <>
struct FSerializer<FComFastPackageDebugHeader, unsigned char> {
    static long calcSize(const FComFastPackageDebugHeader&) { return FComFastPackageDebugHeaderSize; }
    static bool encode(const FComFastPackageDebugHeader& header, unsigned char* out, long& length);
    // False when fewer than 20 bytes are given; nothing is checked.
    static bool decode(FComFastPackageDebugHeader& header, const unsigned char* in, long& length);
};

}  // namespace FSpace
