#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "FTypeString.h"

namespace FSpace {

// The 16-byte identifier. Its memory image is its wire form (byte buffers copy
// the object as it lies), so the fields keep this order and the host must be
// little-endian. All zero means "no identifier".
class FGUID {
public:
    FGUID() noexcept = default;
    FGUID(const FGUID&) noexcept = default;
    FGUID& operator=(const FGUID&) noexcept = default;
    // The fourth value is stored low byte first, so its text shows the low byte first.
    FGUID(unsigned int first, unsigned short second, unsigned short third, unsigned short fourth,
          unsigned char b10, unsigned char b11, unsigned char b12, unsigned char b13, unsigned char b14,
          unsigned char b15) noexcept;
    // Read {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, braces optional, either case.
    explicit FGUID(FStrToken<char> text);
    explicit FGUID(FStrToken<wchar_t> text);
    // Never fails: text without five groups gives the empty GUID, bad digits read as 0.
    FGUID& operator=(FStrToken<char> text);
    FGUID& operator=(FStrToken<wchar_t> text);

    void clear() noexcept { *this = FGUID(); }
    bool isCleared() const noexcept;
    // Sixteen bytes from the operating system's random source.
    void generate();
    bool operator==(const FGUID& other) const noexcept;

    // Lower-case, 38 characters with braces.
    FMStr<wchar_t> toString() const;
    FGStr<wchar_t> toWString() const;
    FGStr<char> toCString() const;
    operator FGStr<char>() const { return toCString(); }
    operator FGStr<wchar_t>() const { return toWString(); }

private:
    template <typename T>
    void read(FStrToken<T> text);

    uint32_t m_data1 = 0;
    uint16_t m_data2 = 0;
    uint16_t m_data3 = 0;
    uint8_t m_data4[8] = {};
};

static_assert(sizeof(FGUID) == 16, "FGUID is sixteen bytes on the wire");
static_assert(std::is_trivially_copyable_v<FGUID>, "byte buffers copy FGUID as it lies in memory");
static_assert(std::endian::native == std::endian::little, "the GUID wire form is the little-endian image");

}  // namespace FSpace
