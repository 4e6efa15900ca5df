/*
 * Implements two text holders for byte and wide units: FGStr, which allocates the exact size when
 * an append adds something, and FMStr, which keeps spare capacity and a stored length. File-local
 * helpers do the number, hex and width conversions for both. An FGStr append fills a new buffer
 * and hands it to attach; an FMStr append of text calls reserve, copies, and then frees the old
 * buffer. That order lets the added text lie inside the string being changed. Counting, replacing
 * and splitting share one left-to-right scan without overlaps, so sizes computed by one suit the
 * others.
 */
#include "FTypeString.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

namespace FSpace {

namespace {

// Longest 64-bit decimal text (20 characters) and its terminator fit.
constexpr int kNumberUnits = 23;
// valueOf: 20 units before the point, the point and 20 digits, sign, terminator.
constexpr int kDoubleUnits = 44;
// Tied to kDoubleUnits: 20 integer digits, the point, 20 fraction digits, a sign and the
// terminator make 43 units. Raising this limit means raising that size too.
constexpr int kMaxFractionDigits = 20;

const char kHexDigits[] = "0123456789abcdef";

// Decimal text of an integer into out; returns its length. The magnitude is
// taken in the unsigned type of the same width so that the most negative
// value keeps all its digits.
template <typename T, typename I>
long formatDecimal(T (&out)[kNumberUnits], I value, bool emptyZero) noexcept
{
    using U = std::make_unsigned_t<I>;
    const bool negative = value < 0;
    // For a signed char of -128 the inner cast gives 128, 0 - 128 is computed as int -128, and the
    // outer cast brings it back to 128.
    U magnitude = negative ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    long n = 0;
    // Zero needs its own branch because the digit loop below would produce nothing for it. With
    // emptyZero that empty text is the wanted result, and the length returned is 0.
    if (magnitude == 0) {
        if (!emptyZero) {
            out[n++] = T('0');
        }
        out[n] = 0;
        return n;
    }
    T digits[kNumberUnits];
    int d = 0;
    // Digits come out lowest first, 305 as 5, 0, 3, and the later loop copies them backwards
    // behind the sign.
    while (magnitude != 0) {
        digits[d++] = static_cast<T>('0' + static_cast<int>(magnitude % 10));
        magnitude = static_cast<U>(magnitude / 10);
    }
    if (negative) {
        out[n++] = T('-');
    }
    while (d > 0) {
        out[n++] = digits[--d];
    }
    out[n] = 0;
    return n;
}

template <typename T>
unsigned hexDigitValue(T unit) noexcept
{
    // The whole unit is compared: a wide unit whose low byte looks like a digit is none.
    if (unit >= T('0') && unit <= T('9')) {
        return static_cast<unsigned>(unit - T('0'));
    }
    if (unit >= T('a') && unit <= T('f')) {
        return static_cast<unsigned>(unit - T('a')) + 10;
    }
    if (unit >= T('A') && unit <= T('F')) {
        return static_cast<unsigned>(unit - T('A')) + 10;
    }
    // A unit that is no hex digit counts as 0 and cannot be told from a real '0': "zz12" reads as
    // 0x0012.
    return 0;
}

// Reads up to digits units, most significant first; positions past the
// terminator count as 0 and are not read.
template <typename T>
unsigned readHex(const T* text, int digits) noexcept
{
    unsigned value = 0;
    bool ended = !text;
    for (int i = 0; i < digits; ++i) {
        unsigned digit = 0;
        if (!ended) {
            if (text[i] == 0) {
                ended = true;
            } else {
                digit = hexDigitValue(text[i]);
            }
        }
        // A short text fills the high positions and leaves zeros below: "7b" read with 4 digits
        // gives 0x7b00, not 0x007b.
        value = (value << 4) | digit;
    }
    return value;
}

// Fills exactly the given number of units from the right and writes no terminator; the caller
// provides the room and the end. Higher digits are dropped: 0x1234 with 2 digits gives "34".
template <typename T>
void writeHex(T* out, unsigned long long value, int digits) noexcept
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<T>(kHexDigits[value & 0xF]);
        value >>= 4;
    }
}

// The first unit is compared before memcmp so that most mismatches cost no call. The caller must
// ensure that patternLength is at least 1 and that this many units can be read at text.
template <typename T>
bool matchesAt(const T* text, const T* pattern, long patternLength) noexcept
{
    return text[0] == pattern[0] && std::memcmp(text, pattern, sizeof(T) * static_cast<size_t>(patternLength)) == 0;
}

// Length of a C text of width S once converted to width T: narrowing ends
// the text at the first unit whose low byte is zero.
template <typename T, typename S>
long convertedLength(const S* text) noexcept
{
    if (!text) {
        return 0;
    }
    long n = 0;
    // When narrowing, a wide unit such as 0x0100 has a zero low byte and ends the text, so 'A',
    // 0x0100, 'B' has length 1. Counting on would put a zero in the middle of the converted text.
    if constexpr (sizeof(T) < sizeof(S)) {
        while (static_cast<unsigned char>(text[n]) != 0) {
            ++n;
        }
    } else {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

// Narrowing keeps the low byte, widening zero-extends.
template <typename T, typename S>
T convertUnit(S unit) noexcept
{
    if constexpr (std::is_same_v<T, S>) {
        return unit;
    } else {
        // The step through unsigned char prevents sign extension where char is signed: byte 0xE9
        // widens to 0xE9, not to a negative unit. In the other direction 0x0141 narrows to 0x41.
        return static_cast<T>(static_cast<unsigned char>(unit));
    }
}

// The regions may overlap, hence memmove. A count of zero or less touches neither pointer, so
// callers may pass null for an empty text.
template <typename T>
void copyUnits(T* to, const T* from, long count) noexcept
{
    if (count > 0) {
        std::memmove(to, from, sizeof(T) * static_cast<size_t>(count));
    }
}

}  // namespace

// ---------------------------------------------------------------- FGStr

template <typename T>
FGStr<T>& FGStr<T>::appendUnits(const T* units, long count) noexcept
{
    // Nothing to add returns before any allocation and leaves the held buffer as it is.
    if (count <= 0 || !units) {
        return *this;
    }
    const long old = FStrLength(m_str);
    // Filled before the old buffer is freed, so units may lie inside it.
    T* buffer = new T[static_cast<size_t>(old + count) + 1];
    copyUnits(buffer, m_str, old);
    copyUnits(buffer + old, units, count);
    buffer[old + count] = 0;
    return attach(buffer);
}

template <typename T>
FGStr<T>& FGStr<T>::append(FStrToken<T> token) noexcept
{
    return appendUnits(token.data(), token.length());
}

template <typename T>
FGStr<T> FGStr<T>::substring(long start, long count) const
{
    // The start is limited to the length first, then a negative one counts from the end, stopping
    // at 0. With length 5, a start of -2 becomes 3, -9 becomes 0, and 9 becomes 5, which yields an
    // empty result.
    const long n = length();
    if (start > n) {
        start = n;
    }
    if (start < 0) {
        start = std::max(0L, n + start);
    }
    // Comparing with n - start rather than adding start and count avoids overflow for a huge
    // count. A negative count means everything up to the end.
    if (count < 0 || count > n - start) {
        count = n - start;
    }
    FGStr result;
    result.appendUnits(m_str + start, count);
    return result;
}

template <typename T>
template <typename S>
FGStr<T>& FGStr<T>::appendConverted(const S* text) noexcept
{
    if constexpr (std::is_same_v<T, S>) {
        return appendUnits(text, FStrLength(text));
    } else {
        // The length is measured by the rule of the target width, so the buffer fits exactly what
        // the loop below converts.
        const long n = convertedLength<T>(text);
        if (n == 0) {
            return *this;
        }
        const long old = FStrLength(m_str);
        T* buffer = new T[static_cast<size_t>(old + n) + 1];
        copyUnits(buffer, m_str, old);
        for (long i = 0; i < n; ++i) {
            buffer[old + i] = convertUnit<T>(text[i]);
        }
        buffer[old + n] = 0;
        return attach(buffer);
    }
}

template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(const char* text) noexcept
{
    return appendConverted(text);
}

template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(const wchar_t* text) noexcept
{
    return appendConverted(text);
}

template <typename T>
template <typename I>
FGStr<T>& FGStr<T>::appendDecimal(I value, bool emptyZero) noexcept
{
    // The integer overloads pass their own type through to here, because formatDecimal picks the
    // unsigned type from it. A zero with emptyZero gives length 0, and appendUnits then changes
    // nothing.
    T text[kNumberUnits];
    const long n = formatDecimal(text, value, emptyZero);
    return appendUnits(text, n);
}

template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(long long value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(int value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(short value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(signed char value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(unsigned long long value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(unsigned int value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(unsigned short value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(unsigned char value, bool emptyZero) noexcept
{
    return appendDecimal(value, emptyZero);
}

// Writes the address itself as sixteen hex digits; the memory it points to is not read.
template <typename T>
FGStr<T>& FGStr<T>::appendValueOf(const unsigned char* pointer) noexcept
{
    // Byte order is fixed by the value, not by the machine's memory layout.
    const auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
    T text[16];
    // The lowest byte goes first, two digits each: address 0x1234 becomes "3412" followed by
    // twelve zeros.
    for (int i = 0; i < 8; ++i) {
        writeHex(text + 2 * i, (value >> (8 * i)) & 0xFF, 2);
    }
    return appendUnits(text, 16);
}

template <typename T>
FGStr<T>& FGStr<T>::appendHexOf(const void* data, long count) noexcept
{
    if (count <= 0 || !data) {
        return *this;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    const long old = FStrLength(m_str);
    // Two digits per byte: 0x0A, 0xFF adds "0aff". The new buffer is complete before attach runs,
    // so data may point into the text held here.
    T* buffer = new T[static_cast<size_t>(old + 2 * count) + 1];
    copyUnits(buffer, m_str, old);
    for (long i = 0; i < count; ++i) {
        writeHex(buffer + old + 2 * i, bytes[i], 2);
    }
    buffer[old + 2 * count] = 0;
    return attach(buffer);
}

template <typename T>
FGStr<T>& FGStr<T>::appendHexOf(unsigned char value) noexcept
    requires std::is_same_v<T, char>
{
    T text[2];
    writeHex(text, value, 2);
    return appendUnits(text, 2);
}

template <typename T>
FGStr<T>& FGStr<T>::appendHexOf(signed char value) noexcept
    requires std::is_same_v<T, char>
{
    return appendHexOf(static_cast<unsigned char>(value));
}

// The width is fixed at eight digits and negative values appear in two's complement: 10 gives
// "0000000a", -1 gives "ffffffff".
template <typename T>
FGStr<T>& FGStr<T>::appendHexOf(int value) noexcept
{
    T text[8];
    writeHex(text, static_cast<unsigned int>(value), 8);
    return appendUnits(text, 8);
}

template <typename T>
FGStr<T>& FGStr<T>::appendHexOf(unsigned int value) noexcept
    requires std::is_same_v<T, wchar_t>
{
    T text[8];
    writeHex(text, value, 8);
    return appendUnits(text, 8);
}

// Needs room for sixteen units at out and adds no terminator; the caller must end the text itself.
template <typename T>
void FGStr<T>::hexOf(char* out, unsigned long long value) noexcept
    requires std::is_same_v<T, char>
{
    writeHex(out, value, 16);
}

// Returns a new terminated array that the caller must release with delete[]. Not-a-number and the
// infinities become words, values of 2^64 and beyond use the shortest form, and the others are
// written as plain decimals with at most 20 fraction digits.
template <typename T>
T* FGStr<T>::valueOf(double value, bool emptyZero)
{
    T* out = new T[kDoubleUnits];
    long n = 0;
    auto put = [&](const char* text) {
        while (*text) {
            out[n++] = static_cast<T>(*text++);
        }
    };
    if (std::isnan(value)) {
        put("nan");
    } else if (std::isinf(value)) {
        put(value < 0 ? "-inf" : "inf");
    } else if (std::fabs(value) >= 18446744073709551616.0) {
        // Beyond 64 bits the integer part has up to 309 digits; the shortest
        // exact form keeps the value and fits.
        char text[kDoubleUnits];
        // to_chars writes no terminator, so the last place is held back for it. A value such as
        // 1e20 comes out as "1e+20".
        const auto result = std::to_chars(text, text + sizeof(text) - 1, value);
        *result.ptr = 0;
        put(text);
    } else {
        const double magnitude = std::fabs(value);
        // Truncation toward zero; magnitudes up to 2^64 are held exactly.
        const auto integer = static_cast<unsigned long long>(magnitude);
        // Negative zero gets no sign, since -0.0 is not less than 0. The test uses the whole
        // value, so -0.5 keeps its sign although its integer part is 0.
        if (value < 0) {
            out[n++] = T('-');
        }
        T digits[kNumberUnits];
        // emptyZero drops just a zero integer part here: 0.5 becomes ".5" and 0 becomes the empty
        // text.
        const long d = formatDecimal(digits, integer, emptyZero);
        for (long i = 0; i < d; ++i) {
            out[n++] = digits[i];
        }
        double fraction = magnitude - static_cast<double>(integer);
        if (fraction != 0) {
            out[n++] = T('.');
            // One rounded multiplication per digit: the digits follow the
            // binary value the double holds, cut rather than rounded.
            for (int i = 0; i < kMaxFractionDigits && fraction != 0; ++i) {
                // For 2.5 the fraction 0.5 gives shifted 5, digit 5 and a remainder of 0, which
                // ends the loop after one digit, so no trailing zeros are written.
                const double shifted = fraction * 10;
                const int digit = static_cast<int>(shifted);
                out[n++] = static_cast<T>('0' + digit);
                fraction = shifted - digit;
            }
        }
    }
    out[n] = 0;
    return out;
}

// Reads at most four units, so the value fits 16 bits and the cast loses nothing. Shorter text is
// filled with zeros on the right: "12" gives 0x1200.
template <typename T>
unsigned short FGStr<T>::hexToUInt16() const noexcept
{
    return static_cast<unsigned short>(readHex(m_str, 4));
}

// Units after the eighth are ignored, null gives 0, and "1" gives 0x10000000.
template <typename T>
unsigned int FGStr<T>::hexToUInt32(const T* text) noexcept
{
    return readHex(text, 8);
}

template <typename T>
long FGStr<T>::count(const T* text, long textLength, const T* pattern, long patternLength) noexcept
{
    // An empty pattern must be turned away here, because a match of length 0 would not advance i
    // and the loop could run forever.
    if (!text || !pattern || patternLength < 1 || textLength < patternLength) {
        return 0;
    }
    long found = 0;
    for (long i = 0; i + patternLength <= textLength;) {
        if (matchesAt(text + i, pattern, patternLength)) {
            ++found;
            // Skipping the whole match keeps occurrences from overlapping: "aaaa" holds "aa"
            // twice. replace and split rely on this count for their array sizes, so their scans
            // must advance the same way.
            i += patternLength;
        } else {
            ++i;
        }
    }
    return found;
}

// Returns a new terminated array for the caller to own and leaves the text unchanged. A limit of
// zero or less replaces all matches. Inserted text is not scanned again, so replacing "a" by "aa"
// in "aba" gives "aabaa".
template <typename T>
T* FGStr<T>::replace(const T* text, long textLength, const T* pattern, long patternLength,
                     const T* replacement, long replacementLength, long limit)
{
    if (!text || textLength < 0) {
        textLength = 0;
    }
    if (!replacement || replacementLength < 0) {
        replacementLength = 0;
    }
    // An absent or empty pattern becomes length 0, for which count returns 0 and the scan is
    // skipped, so the result is a plain copy.
    if (!pattern || patternLength < 1) {
        patternLength = 0;
    }
    const long occurrences = count(text, textLength, pattern, patternLength);
    long size = textLength;
    // A shorter replacement under a positive limit never needs more than the text.
    if (replacementLength > patternLength || limit <= 0) {
        size += (replacementLength - patternLength) * occurrences;
    }
    T* out = new T[static_cast<size_t>(size) + 1];
    long n = 0;
    long done = 0;
    long i = 0;
    if (patternLength > 0) {
        while (i + patternLength <= textLength && (limit <= 0 || done < limit)) {
            if (matchesAt(text + i, pattern, patternLength)) {
                copyUnits(out + n, replacement, replacementLength);
                n += replacementLength;
                i += patternLength;
                ++done;
            } else {
                out[n++] = text[i++];
            }
        }
    }
    // Copies what the scan left over: the units after the last allowed replacement, or an end too
    // short to hold the pattern.
    copyUnits(out + n, text + i, textLength - i);
    n += textLength - i;
    out[n] = 0;
    return out;
}

// Cuts text in place by writing zeros over the separators; parts receives pointers into it, so
// text must outlive them. With a negative limit, parts needs room for one entry more than there
// are separators. An empty separator or a null text returns 0 and leaves parts untouched.
template <typename T>
long FGStr<T>::splitTo(T** parts, long limit, T* text, const T* separator) noexcept
{
    const long separatorLength = FStrLength(separator);
    if (separatorLength == 0 || !text) {
        return 0;
    }
    // One cut fewer than the limit, as the uncut rest is a part too: "a,b,,c" with limit 3 gives
    // "a", "b" and ",c".
    const long cuts = limit < 0 ? LONG_MAX : limit - 1;
    // The end is fixed before the loop writes zeros into the text, which would otherwise make it
    // look shorter.
    T* const end = text + FStrLength(text);
    T* start = text;
    long n = 0;
    for (T* p = text; n < cuts && end - p >= separatorLength;) {
        if (matchesAt(p, separator, separatorLength)) {
            *p = 0;
            parts[n++] = start;
            p += separatorLength;
            start = p;
        } else {
            ++p;
        }
    }
    // The rest is stored even when empty, so "a," gives "a" and "".
    parts[n++] = start;
    return n;
}

template <typename T>
typename FGStr<T>::Parts FGStr<T>::split(FStrToken<T> separator, long limit) const
{
    // The separator ends at its first zero unit.
    long separatorLength = 0;
    if (!separator.isEmpty()) {
        while (separatorLength < separator.length() && separator.data()[separatorLength] != 0) {
            ++separatorLength;
        }
    }
    // splitTo expects a terminated separator and writes into its text, so both are copied into
    // private buffers first.
    std::unique_ptr<T[]> sep(new T[static_cast<size_t>(separatorLength) + 1]);
    copyUnits(sep.get(), separator.data(), separatorLength);
    sep[separatorLength] = 0;

    const long textLength = length();
    std::unique_ptr<T[]> work(new T[static_cast<size_t>(textLength) + 1]);
    copyUnits(work.get(), m_str, textLength);
    work[textLength] = 0;

    // Parts are one more than the separators found, cut down to a positive limit; this sizes the
    // pointer array before splitTo fills it.
    long parts = count(work.get(), textLength, sep.get(), separatorLength) + 1;
    if (limit > 0 && parts > limit) {
        parts = limit;
    }
    Parts result;
    // Also handles an empty separator, for which count returns 0. It must not reach splitTo, which
    // would return no parts instead of the whole text.
    if (parts == 1) {
        result.add(FGStr(work.get()));
        return result;
    }
    std::unique_ptr<T*[]> starts(new T*[static_cast<size_t>(parts)]);
    // Passing parts as the limit keeps splitTo inside the starts array: at most parts - 1 cuts
    // plus the rest.
    const long n = splitTo(starts.get(), parts, work.get(), sep.get());
    // One block for all parts: growing the array part by part would copy
    // every earlier part again, a cost that grows with the square of the
    // separators in a text a peer may send.
    FGStr* out = result.getBuffer(n);
    for (long i = 0; i < n; ++i) {
        out[i] = FGStr(starts[i]);
    }
    return result;
}

template <typename T>
FGStr<T>& FGStr<T>::operator<<(const FMStr<wchar_t>& builder) noexcept
    requires std::is_same_v<T, wchar_t>
{
    if constexpr (std::is_same_v<T, wchar_t>) {
        appendUnits(builder.buffer(), builder.length());
    }
    return *this;
}

template <typename T>
wchar_t* FGStr<T>::charAt(wchar_t* text, long index)
    requires std::is_same_v<T, wchar_t>
{
    const long n = FStrLength(text);
    if (index < 0) {
        // With 3 units, -1 becomes 2, the last one. An index of -4 becomes -1 and throws, as does
        // 3, so the terminator cannot be reached this way.
        index += n;
    }
    if (index < 0 || index >= n) {
        throw FException("Index out of range");
    }
    return text + index;
}

template <typename T>
FGStr<T> FGStr<T>::concat(FStrToken<wchar_t> token) const
    requires std::is_same_v<T, wchar_t>
{
    FGStr result(*this);
    if constexpr (std::is_same_v<T, wchar_t>) {
        // The append goes to the copy, so the string itself stays unchanged.
        result.append(token);
    }
    return result;
}

template <typename T>
FGStr<T> FGStr<T>::right(long n) const
    requires std::is_same_v<T, wchar_t>
{
    const long total = length();
    if (n <= 0) {
        return FGStr();
    }
    if (n >= total) {
        // Asking for more than there is gives the whole text. This also keeps total - n from going
        // negative in the pointer arithmetic below: for "hello" and 2 it is 3, giving "lo".
        return FGStr(*this);
    }
    FGStr result;
    result.appendUnits(m_str + total - n, n);
    return result;
}

// ---------------------------------------------------------------- FMStr

template <typename T>
FMStr<T>::FMStr(long capacity)
{
    // A held buffer has one unit more than m_iCapacity, for the terminator. A capacity of zero or
    // less allocates nothing, and the first append creates the buffer.
    if (capacity > 0) {
        m_pBuffer = new T[static_cast<size_t>(capacity) + 1];
        m_pBuffer[0] = 0;
        m_iCapacity = capacity;
    }
}

template <typename T>
FMStr<T>::FMStr(const FMStr& other)
{
    if (other.m_pBuffer) {
        // The copy takes over the source's capacity, not just its length, so it has the same spare
        // room.
        m_pBuffer = new T[static_cast<size_t>(other.m_iCapacity) + 1];
        copyUnits(m_pBuffer, other.m_pBuffer, other.m_iLength);
        m_pBuffer[other.m_iLength] = 0;
        m_iCapacity = other.m_iCapacity;
        m_iLength = other.m_iLength;
    }
}

template <typename T>
FMStr<T>& FMStr<T>::operator=(const FMStr& other)
{
    if (this != &other) {
        // The copy is made before this builder is touched, so an allocation that throws leaves the
        // old text in place.
        FMStr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Hands back the old buffer instead of freeing it, because the text about to be appended may lie
// inside it. The caller must delete[] it after copying. The new capacity must not be below
// m_iLength.
template <typename T>
T* FMStr<T>::growTo(long capacity) noexcept
{
    T* buffer = new T[static_cast<size_t>(capacity) + 1];
    copyUnits(buffer, m_pBuffer, m_iLength);
    buffer[m_iLength] = 0;
    T* old = m_pBuffer;
    m_pBuffer = buffer;
    m_iCapacity = capacity;
    return old;
}

// Makes room for count more units and returns the replaced buffer, or null when the room sufficed;
// delete[] accepts both.
template <typename T>
T* FMStr<T>::reserve(long count) noexcept
{
    // The test is strict: with capacity 16 and length 10, 4 more units fit since 15 < 16, but 5
    // cause growth.
    if (m_iLength + count + 1 < m_iCapacity) {
        return nullptr;
    }
    // Adding half the capacity keeps repeated small appends from reallocating each time. From
    // capacity 6 with length 5, one more unit leads to 6 + 1 + 3 + 1 = 11.
    return growTo(m_iCapacity + count + m_iCapacity / 2 + 1);
}

template <typename T>
FMStr<T>& FMStr<T>::append(const T* text, long count) noexcept
{
    // A negative count adds nothing; it must not shrink the room computed
    // for the terminator.
    if (count < 0 || !text) {
        count = 0;
    }
    // Runs even for a count of 0, so that a builder without a buffer gets one and the terminator
    // below has a place.
    T* old = reserve(count);
    // A text starting with a zero unit adds nothing whatever the count; zeros further in are
    // copied like other units.
    if (count > 0 && text[0] != 0) {
        copyUnits(m_pBuffer + m_iLength, text, count);
        m_iLength += count;
    }
    m_pBuffer[m_iLength] = 0;
    delete[] old;
    return *this;
}

template <typename T>
template <typename S>
FMStr<T>& FMStr<T>::appendConverted(const S* text) noexcept
{
    const long n = convertedLength<T>(text);
    if (n == 0) {
        return *this;
    }
    if constexpr (std::is_same_v<T, S>) {
        return append(text, n);
    } else {
        // Units are converted straight into the builder, and the old buffer is freed after the
        // loop, since text may point into it.
        T* old = reserve(n);
        for (long i = 0; i < n; ++i) {
            m_pBuffer[m_iLength + i] = convertUnit<T>(text[i]);
        }
        m_iLength += n;
        m_pBuffer[m_iLength] = 0;
        delete[] old;
        return *this;
    }
}

template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(const char* text) noexcept
{
    return appendConverted(text);
}

template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(const wchar_t* text) noexcept
{
    return appendConverted(text);
}

template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(double value, bool emptyZero) noexcept
{
    // valueOf hands over a raw array; the unique_ptr frees it once append has copied the text.
    std::unique_ptr<T[]> text(FGStr<T>::valueOf(value, emptyZero));
    return append(text.get(), FStrLength(text.get()));
}

template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(float value, bool emptyZero) noexcept
{
    // Widening is exact but shows the float's real value: 0.1f begins "0.10000000149".
    return appendValueOf(static_cast<double>(value), emptyZero);
}

template <typename T>
template <typename I>
FMStr<T>& FMStr<T>::appendDecimal(I value, long width, bool emptyZero) noexcept
{
    T text[kNumberUnits];
    const long n = formatDecimal(text, value, emptyZero);
    // The zeros go ahead of the whole text, sign included: -5 at width 4 is "00-5".
    if (width > n) {
        const long zeros = width - n;
        // The old buffer can go at once: the zeros are generated and the digits sit in the local
        // array, so nothing reads it any more. A width shorter than the text cuts nothing, and a
        // zero with emptyZero at width 3 gives "000".
        delete[] reserve(zeros);
        for (long i = 0; i < zeros; ++i) {
            m_pBuffer[m_iLength++] = T('0');
        }
        m_pBuffer[m_iLength] = 0;
    }
    return append(text, n);
}

template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(long long value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(int value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(short value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(signed char value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(unsigned long long value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(unsigned int value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(unsigned short value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}
template <typename T>
FMStr<T>& FMStr<T>::appendValueOf(unsigned char value, long width, bool emptyZero) noexcept
{
    return appendDecimal(value, width, emptyZero);
}

template <typename T>
FMStr<T>& FMStr<T>::appendHexDigits(unsigned value, int digits) noexcept
{
    // Grows as an append of 17 units would, whatever the number of digits.
    if (!(m_iLength + digits + 1 < m_iCapacity)) {
        // 18 is 17 units plus the terminator that reserve would add: capacity 0 grows to 18, and
        // 18 to 18 + 9 + 18 = 45. The old buffer is freed at once because the digits come from
        // value.
        delete[] growTo(m_iCapacity + m_iCapacity / 2 + 18);
    }
    writeHex(m_pBuffer + m_iLength, value, digits);
    m_iLength += digits;
    m_pBuffer[m_iLength] = 0;
    return *this;
}

// Leading zeros are kept: 0x2F adds "002f".
template <typename T>
FMStr<T>& FMStr<T>::appendHexOf(unsigned short value) noexcept
{
    return appendHexDigits(value, 4);
}

template <typename T>
FMStr<T>& FMStr<T>::appendHexOf(unsigned char value) noexcept
    requires std::is_same_v<T, wchar_t>
{
    return appendHexDigits(value, 2);
}

template <typename T>
FMStr<T>& FMStr<T>::assign(FStrToken<wchar_t> token) noexcept
    requires std::is_same_v<T, wchar_t>
{
    const long n = token.isEmpty() ? 0 : token.length();
    T* old = nullptr;
    if (!(n + 1 < m_iCapacity)) {
        // The room is tested against n alone, since the new text replaces the old one instead of
        // following it.
        old = growTo(m_iCapacity + n + m_iCapacity / 2 + 1);
    }
    // The token may view this builder's own text: memmove, and the old
    // buffer is freed only after the copy.
    if constexpr (std::is_same_v<T, wchar_t>) {
        copyUnits(m_pBuffer, token.data(), n);
    }
    m_pBuffer[n] = 0;
    m_iLength = n;
    delete[] old;
    return *this;
}

// clang 14 instantiates constrained members here as well, so the bodies of
// the width-specific members compile for both widths (if constexpr).
template class FGStr<char>;
// The member bodies live in this file, so these instantiations provide them for the two widths;
// another unit type would need its own line here.
template class FGStr<wchar_t>;
template class FMStr<char>;
template class FMStr<wchar_t>;

}  // namespace FSpace
