#include "FTypeGuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace FSpace {

namespace {

// Whole units compare: a wide unit whose low byte looks like a digit is not one.
template <typename T>
unsigned hexDigit(T c) {
    if (c >= T('0') && c <= T('9')) return static_cast<unsigned>(c - T('0'));
    if (c >= T('a') && c <= T('f')) return static_cast<unsigned>(c - T('a') + 10);
    if (c >= T('A') && c <= T('F')) return static_cast<unsigned>(c - T('A') + 10);
    return 0;
}

// Positional: the first unit is the most significant digit; missing units and
// non-digits count 0, units beyond the width are ignored.
template <typename T>
uint32_t readGroup(const T* group, long len, long width) {
    uint32_t value = 0;
    for (long i = 0; i < width; ++i) value = value << 4 | (i < len ? hexDigit(group[i]) : 0u);
    return value;
}

// Reads as many two-digit pairs as the group holds, at most max; bytes
// without a pair keep what they held.
template <typename T>
void readPairs(const T* group, long len, uint8_t* out, long max) {
    for (long i = 0; i < max && 2 * i + 1 < len; ++i)
        out[i] = static_cast<uint8_t>(hexDigit(group[2 * i]) << 4 | hexDigit(group[2 * i + 1]));
}

void randomBytes(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        size -= static_cast<size_t>(got);
    }
    // Only a kernel without getrandom gets here; random_device reads the
    // system source another way.
    if (size > 0) {
        std::random_device device;
        for (; size > 0; --size) *p++ = static_cast<unsigned char>(device());
    }
}

}  // namespace

FGUID::FGUID(unsigned int first, unsigned short second, unsigned short third, unsigned short fourth,
             unsigned char b10, unsigned char b11, unsigned char b12, unsigned char b13, unsigned char b14,
             unsigned char b15) noexcept
    : m_data1(first),
      m_data2(second),
      m_data3(third),
      m_data4{static_cast<uint8_t>(fourth & 0xFF), static_cast<uint8_t>(fourth >> 8), b10, b11, b12, b13, b14, b15} {}

FGUID::FGUID(FStrToken<char> text) { read(text); }
FGUID::FGUID(FStrToken<wchar_t> text) { read(text); }

FGUID& FGUID::operator=(FStrToken<char> text) {
    read(text);
    return *this;
}

FGUID& FGUID::operator=(FStrToken<wchar_t> text) {
    read(text);
    return *this;
}

template <typename T>
void FGUID::read(FStrToken<T> text) {
    const T* chars = text.data();
    long length = text.length();
    if (!text.isEmpty() && chars[0] == T('{')) {
        // The closing brace is dropped unseen, whatever it is.
        ++chars;
        length -= length >= 2 ? 2 : 1;
    }
    // Read in place: the body ends at its first zero unit, as a string made
    // of it would, and the dashes are counted before the groups are cut.
    long end = 0;
    while (end < length && chars[end] != 0) ++end;
    const T dash = '-';
    if (FGStr<T>::count(chars, end, &dash, 1) != 4) {
        clear();
        return;
    }
    const T* group[5];
    long size[5];
    long at = 0;
    for (int g = 0; g < 5; ++g) {
        group[g] = chars + at;
        long n = 0;
        while (at + n < end && chars[at + n] != dash) ++n;
        size[g] = n;
        at += n + 1;
    }
    m_data1 = readGroup(group[0], size[0], 8);
    m_data2 = static_cast<uint16_t>(readGroup(group[1], size[1], 4));
    m_data3 = static_cast<uint16_t>(readGroup(group[2], size[2], 4));
    readPairs(group[3], size[3], m_data4, 2);
    readPairs(group[4], size[4], m_data4 + 2, 6);
}

bool FGUID::isCleared() const noexcept { return *this == FGUID(); }

void FGUID::generate() {
    unsigned char bytes[sizeof(FGUID)];
    randomBytes(bytes, sizeof bytes);
    std::memcpy(static_cast<void*>(this), bytes, sizeof bytes);
}

bool FGUID::operator==(const FGUID& other) const noexcept {
    return m_data1 == other.m_data1 && m_data2 == other.m_data2 && m_data3 == other.m_data3 &&
           std::memcmp(m_data4, other.m_data4, sizeof m_data4) == 0;
}

FMStr<wchar_t> FGUID::toString() const {
    FMStr<wchar_t> s(41);
    const wchar_t open = L'{', dash = L'-', close = L'}';
    s.append(&open, 1);
    s.appendHexOf(static_cast<unsigned short>(m_data1 >> 16)).appendHexOf(static_cast<unsigned short>(m_data1));
    s.append(&dash, 1).appendHexOf(static_cast<unsigned short>(m_data2));
    s.append(&dash, 1).appendHexOf(static_cast<unsigned short>(m_data3));
    s.append(&dash, 1).appendHexOf(static_cast<unsigned char>(m_data4[0])).appendHexOf(static_cast<unsigned char>(m_data4[1]));
    s.append(&dash, 1);
    for (int i = 2; i < 8; ++i) s.appendHexOf(static_cast<unsigned char>(m_data4[i]));
    s.append(&close, 1);
    return s;
}

FGStr<wchar_t> FGUID::toWString() const {
    const FMStr<wchar_t> s = toString();
    return FGStr<wchar_t>(FStrToken<wchar_t>(s));
}

FGStr<char> FGUID::toCString() const {
    const FMStr<wchar_t> s = toString();
    return FGStr<char>(s.buffer());
}

}  // namespace FSpace
