#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "FType.h"
#include "FTypeContainer.h"

namespace FSpace {

// Text widths, number texts and pointer texts below depend on this data model.
static_assert(sizeof(long) == 8, "FGStr needs an 8-byte long");
static_assert(sizeof(wchar_t) == 4, "FGStr<wchar_t> needs a 4-byte unit");
static_assert(sizeof(void*) == 8, "pointer texts are 16 hexadecimal digits");

template <typename T>
concept FCharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t>;

template <typename T>
class FGStr;
template <typename T>
class FMStr;

// Units before the terminator; a null text has none.
template <typename T>
inline long FStrLength(const T* text) noexcept
{
    if (!text) {
        return 0;
    }
    const T* p = text;
    while (*p) {
        ++p;
    }
    return static_cast<long>(p - text);
}

// A view of characters: pointer and length, owning nothing. The pointer is
// read only when the length is above 0, and need not be terminated.
template <typename T>
class FStrToken {
public:
    constexpr FStrToken() noexcept = default;
    FStrToken(const T* text) noexcept : m_pChars(text), m_iLength(FStrLength(text)) {}
    constexpr FStrToken(const T* text, long length) noexcept : m_pChars(text), m_iLength(length) {}
    FStrToken(const FGStr<T>& text) noexcept;
    // The builder's text by its length, zero units included.
    FStrToken(const FMStr<T>& text) noexcept;

    const T* data() const noexcept { return m_pChars; }
    long length() const noexcept { return m_iLength; }
    bool isEmpty() const noexcept { return m_iLength <= 0 || !m_pChars; }

private:
    const T* m_pChars = nullptr;
    long m_iLength = 0;
};

// The owned string: one exactly sized, zero-terminated buffer (null when
// empty), no stored length. Every append reallocates; FMStr builds text in steps.
template <typename T>
class FGStr {
    static_assert(FCharType<T>, "FGStr holds char or wchar_t");

public:
    using Other = std::conditional_t<std::is_same_v<T, char>, wchar_t, char>;
    using Parts = FArray<FGStr<T>, FAllocation<FGStr<T>>>;
    // The line break: a single line feed.
    static constexpr T NewLine[2] = {T('\n'), T(0)};

    FGStr() noexcept = default;
    FGStr(const T* text) { append(FStrToken<T>(text)); }
    // Unit by unit: narrowing keeps the low byte, widening zero-extends.
    explicit FGStr(const Other* text) { appendValueOf(text); }
    explicit FGStr(FStrToken<T> token) { append(token); }
    FGStr(const FGStr& other) : m_str(copyOf(other.m_str, FStrLength(other.m_str))) {}
    FGStr(FGStr&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
    ~FGStr() { delete[] m_str; }

    FGStr& operator=(const FGStr& other)
    {
        if (this != &other) {
            attach(copyOf(other.m_str, FStrLength(other.m_str)));
        }
        return *this;
    }
    FGStr& operator=(FGStr&& other) noexcept
    {
        if (this != &other) {
            delete[] m_str;
            m_str = std::exchange(other.m_str, nullptr);
        }
        return *this;
    }
    // The source may lie inside this string's buffer: the copy is made first.
    FGStr& operator=(const T* text) { return attach(copyOf(text, FStrLength(text))); }
    FGStr& operator=(FStrToken<T> token) { return attach(copyOf(token.data(), token.isEmpty() ? 0 : token.length())); }

    // The buffer; null when the string was never given text.
    const T* str() const noexcept { return m_str; }
    T* str() noexcept { return m_str; }
    // Never null: an empty string reads as "".
    const T* c_str() const noexcept { return m_str ? m_str : emptyText(); }
    long length() const noexcept { return FStrLength(m_str); }
    bool isEmpty() const noexcept { return !m_str || !m_str[0]; }

    // Takes ownership of a buffer allocated with new T[] (as replace and
    // valueOf return them) and frees the old one.
    FGStr& attach(T* buffer) noexcept
    {
        delete[] m_str;
        m_str = buffer;
        return *this;
    }

    // Case-sensitive; a null buffer equals an empty one.
    bool operator==(const FGStr& other) const noexcept { return equals(other.m_str); }
    bool operator==(const T* text) const noexcept { return equals(text); }

    // start is limited to the length, a negative start counts from the end;
    // a negative count, or one past the end, takes the rest.
    FGStr substring(long start, long count) const;

    FGStr& append(FStrToken<T> token) noexcept;
    FGStr& operator+=(FStrToken<T> token) noexcept { return append(token); }

    FGStr& appendValueOf(const char* text) noexcept;
    FGStr& appendValueOf(const wchar_t* text) noexcept;
    // Decimal text; with emptyZero the value 0 appends nothing.
    FGStr& appendValueOf(long long value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(long value, bool emptyZero = false) noexcept { return appendValueOf(static_cast<long long>(value), emptyZero); }
    FGStr& appendValueOf(int value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(short value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(signed char value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(unsigned long long value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(unsigned long value, bool emptyZero = false) noexcept { return appendValueOf(static_cast<unsigned long long>(value), emptyZero); }
    FGStr& appendValueOf(unsigned int value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(unsigned short value, bool emptyZero = false) noexcept;
    FGStr& appendValueOf(unsigned char value, bool emptyZero = false) noexcept;
    // The pointer's own value, not what it points to: its 8 bytes least
    // significant first, each as two lowercase digits.
    FGStr& appendValueOf(const unsigned char* pointer) noexcept;

    // count bytes in memory order, two lowercase digits each.
    FGStr& appendHexOf(const void* data, long count) noexcept;
    FGStr& appendHexOf(unsigned char value) noexcept requires std::is_same_v<T, char>;
    FGStr& appendHexOf(signed char value) noexcept requires std::is_same_v<T, char>;
    // 8 digits, most significant first.
    FGStr& appendHexOf(int value) noexcept;
    FGStr& appendHexOf(unsigned int value) noexcept requires std::is_same_v<T, wchar_t>;

    // Exactly 16 digits into out, no terminator.
    static void hexOf(char* out, unsigned long long value) noexcept requires std::is_same_v<T, char>;

    // Decimal text of a double, cut (never rounded) after at most 20
    // fraction digits; a new T[] that the caller frees with delete[].
    static T* valueOf(double value, bool emptyZero);

    // Hex digits read most significant first; a non-digit counts 0 and
    // reading stops at the terminator.
    unsigned short hexToUInt16() const noexcept;
    static unsigned int hexToUInt32(const T* text) noexcept;

    // Non-overlapping occurrences, left to right.
    static long count(const T* text, long textLength, const T* pattern, long patternLength) noexcept;
    // A new zero-terminated T[] with at most limit occurrences replaced
    // (all when limit <= 0); the caller frees it with delete[].
    static T* replace(const T* text, long textLength, const T* pattern, long patternLength,
                      const T* replacement, long replacementLength, long limit);

    // Parts between separators, empty parts kept; at most limit parts when limit > 0.
    Parts split(FStrToken<T> separator, long limit) const;
    // Cuts text in place at the first limit-1 separators (all when limit < 0)
    // and stores the part starts; returns the number of parts, 0 for an empty separator.
    static long splitTo(T** parts, long limit, T* text, const T* separator) noexcept;

    FGStr& operator<<(const FMStr<wchar_t>& builder) noexcept requires std::is_same_v<T, wchar_t>;
    // Index from the end when negative; throws FException "Index out of range".
    static wchar_t* charAt(wchar_t* text, long index) requires std::is_same_v<T, wchar_t>;
    FGStr concat(FStrToken<wchar_t> token) const requires std::is_same_v<T, wchar_t>;
    FGStr right(long n) const requires std::is_same_v<T, wchar_t>;

private:
    static const T* emptyText() noexcept
    {
        static const T empty[1] = {0};
        return empty;
    }
    // Exact copy of length units plus terminator; null for no text.
    static T* copyOf(const T* text, long length)
    {
        if (!text || length <= 0) {
            return nullptr;
        }
        T* buffer = new T[static_cast<size_t>(length) + 1];
        std::memcpy(buffer, text, sizeof(T) * static_cast<size_t>(length));
        buffer[length] = 0;
        return buffer;
    }
    bool equals(const T* text) const noexcept
    {
        const long n = FStrLength(m_str);
        return n == FStrLength(text) && (n == 0 || std::memcmp(m_str, text, sizeof(T) * static_cast<size_t>(n)) == 0);
    }
    template <typename I>
    FGStr& appendDecimal(I value, bool emptyZero) noexcept;
    FGStr& appendUnits(const T* units, long count) noexcept;
    template <typename S>
    FGStr& appendConverted(const S* text) noexcept;

    T* m_str = nullptr;
};

template <typename T>
inline bool FStrStartsWith(const FGStr<T>& text, const T* prefix) noexcept
{
    const long n = FStrLength(prefix);
    return text.length() >= n &&
           (n == 0 || std::memcmp(text.c_str(), prefix, sizeof(T) * static_cast<size_t>(n)) == 0);
}

// Growable builder: buffer, capacity and length. The buffer holds capacity
// + 1 units; the length, not the terminator, says where the text ends.
template <typename T>
class FMStr {
    static_assert(FCharType<T>, "FMStr holds char or wchar_t");

public:
    FMStr() noexcept = default;
    // Starts with room for capacity units, so short texts never reallocate.
    explicit FMStr(long capacity);
    FMStr(const FMStr& other);
    FMStr(FMStr&& other) noexcept
        : m_pBuffer(std::exchange(other.m_pBuffer, nullptr)),
          m_iCapacity(std::exchange(other.m_iCapacity, 0)),
          m_iLength(std::exchange(other.m_iLength, 0))
    {
    }
    ~FMStr() { delete[] m_pBuffer; }
    FMStr& operator=(const FMStr& other);
    FMStr& operator=(FMStr&& other) noexcept
    {
        if (this != &other) {
            delete[] m_pBuffer;
            m_pBuffer = std::exchange(other.m_pBuffer, nullptr);
            m_iCapacity = std::exchange(other.m_iCapacity, 0);
            m_iLength = std::exchange(other.m_iLength, 0);
        }
        return *this;
    }

    // Null until the first append.
    const T* buffer() const noexcept { return m_pBuffer; }
    T* buffer() noexcept { return m_pBuffer; }
    // Never null: an empty builder reads as "".
    const T* c_str() const noexcept { return m_pBuffer ? m_pBuffer : emptyText(); }
    long length() const noexcept { return m_iLength; }
    long capacity() const noexcept { return m_iCapacity; }
    bool isEmpty() const noexcept { return m_iLength <= 0; }

    FMStr& append(const T* text, long count) noexcept;
    FMStr& appendValueOf(const char* text) noexcept;
    FMStr& appendValueOf(const wchar_t* text) noexcept;
    // The text of FGStr<T>::valueOf; with emptyZero the value 0 appends nothing.
    FMStr& appendValueOf(float value, bool emptyZero) noexcept;
    FMStr& appendValueOf(double value, bool emptyZero) noexcept;
    // Decimal text with "0" written ahead of the whole text (sign included)
    // up to width units.
    FMStr& appendValueOf(long long value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(long value, long width, bool emptyZero) noexcept { return appendValueOf(static_cast<long long>(value), width, emptyZero); }
    FMStr& appendValueOf(int value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(short value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(signed char value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(unsigned long long value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(unsigned long value, long width, bool emptyZero) noexcept { return appendValueOf(static_cast<unsigned long long>(value), width, emptyZero); }
    FMStr& appendValueOf(unsigned int value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(unsigned short value, long width, bool emptyZero) noexcept;
    FMStr& appendValueOf(unsigned char value, long width, bool emptyZero) noexcept;
    // 4 lowercase digits, most significant first.
    FMStr& appendHexOf(unsigned short value) noexcept;
    // 2 lowercase digits, high nibble first.
    FMStr& appendHexOf(unsigned char value) noexcept requires std::is_same_v<T, wchar_t>;
    // Replaces the text by the token's units, zero units included.
    FMStr& assign(FStrToken<wchar_t> token) noexcept requires std::is_same_v<T, wchar_t>;

private:
    static const T* emptyText() noexcept
    {
        static const T empty[1] = {0};
        return empty;
    }
    // Makes room for count more units by the growth rule; returns the old
    // buffer when it was replaced, for the caller to free once it has read
    // from it (the source of an append may lie inside it).
    [[nodiscard]] T* reserve(long count) noexcept;
    [[nodiscard]] T* growTo(long capacity) noexcept;
    template <typename I>
    FMStr& appendDecimal(I value, long width, bool emptyZero) noexcept;
    template <typename S>
    FMStr& appendConverted(const S* text) noexcept;
    FMStr& appendHexDigits(unsigned value, int digits) noexcept;

    T* m_pBuffer = nullptr;
    long m_iCapacity = 0;
    long m_iLength = 0;
};

template <typename T>
inline FStrToken<T>::FStrToken(const FGStr<T>& text) noexcept : m_pChars(text.str()), m_iLength(text.length())
{
}

template <typename T>
inline FStrToken<T>::FStrToken(const FMStr<T>& text) noexcept : m_pChars(text.buffer()), m_iLength(text.length())
{
}

extern template class FGStr<char>;
extern template class FGStr<wchar_t>;
extern template class FMStr<char>;
extern template class FMStr<wchar_t>;

// A builder holding text (null: empty).
template <typename T>
inline FMStr<T> FMStrOf(const T* text)
{
    FMStr<T> out;
    out.appendValueOf(text);
    return out;
}

}  // namespace FSpace
