/*
 * Checks the string class template FGStr for narrow and wide characters against tables of expected
 * results, covering number texts, width changes, appending, hexadecimal, counting, replacing,
 * splitting and indexing. Tables hold plain char literals where both widths share a case, and txt
 * widens them for the width under test. Results come back through text or partsOf as standard
 * strings, which gives readable failures and value comparison. Those helpers read up to the first
 * zero unit, so tests that care about a missing buffer look at str() directly, and tests with
 * embedded zeros compare an explicit number of units.
 */
#include "FTypeString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

// ASCII table text in the width under test (bytes zero-extended).
template <typename T>
std::basic_string<T> txt(std::string_view ascii)
{
    std::basic_string<T> out;
    for (char c : ascii) {
        // Going through unsigned char matters where char is signed: byte 0xE9 would otherwise be
        // sign-extended and reach a wide string as a huge or negative unit instead of 0xE9.
        out.push_back(static_cast<T>(static_cast<unsigned char>(c)));
    }
    return out;
}

template <typename T>
std::basic_string<T> text(const FGStr<T>& s)
{
    // A string without a buffer and one holding just a terminator both come out as empty text
    // here, so this helper cannot tell them apart.
    return s.c_str();
}

// T cannot be deduced from the nested Parts type, so callers have to name it, as in
// partsOf<wchar_t>(parts).
template <typename T>
std::vector<std::basic_string<T>> partsOf(const typename FGStr<T>::Parts& parts)
{
    std::vector<std::basic_string<T>> out;
    for (long i = 0; i < parts.getCount(); ++i) {
        out.push_back(parts[i].c_str());
    }
    return out;
}

template <typename T>
class FGStrWidths : public ::testing::Test {};
using Widths = ::testing::Types<char, wchar_t>;
// A TYPED_TEST on this suite runs once for char and once for wchar_t, with TypeParam as the
// character type.
TYPED_TEST_SUITE(FGStrWidths, Widths);

// ---------------------------------------------------------------- number texts

struct IntegerCase {
    const char* name;
    // Appends the value to a narrow and a wide string.
    void (*appendNarrow)(FGStr<char>&, bool);
    // Plain function pointers hide the integer type, so one table can mix types from signed char
    // to unsigned long long.
    void (*appendWide)(FGStr<wchar_t>&, bool);
    // Expected text when the flag is false; withTrue is the one for true. They differ for zero,
    // which becomes "0" or nothing.
    const char* withFalse;
    const char* withTrue;
};

// The cast selects the appendValueOf overload under test, since a literal such as 255 would
// otherwise be passed as int. The lambdas capture nothing and so convert to function pointers. The
// name is built from the unexpanded arguments, giving for example "int INT_MIN".
#define INTEGER_CASE(type, value, f, t)                                                          \
    IntegerCase                                                                                \
    {                                                                                          \
        #type " " #value, [](FGStr<char>& s, bool e) { s.appendValueOf(static_cast<type>(value), e); }, \
            [](FGStr<wchar_t>& s, bool e) { s.appendValueOf(static_cast<type>(value), e); }, f, t  \
    }

// The smallest values are the delicate ones: INT_MIN and LLONG_MIN have no positive counterpart in
// their own type, so negating them before taking digits would overflow. The unsigned maxima would
// turn negative if they passed through a signed type of the same width.
const IntegerCase kIntegerCases[] = {
    INTEGER_CASE(long long, 0, "0", ""),
    INTEGER_CASE(int, 0, "0", ""),
    INTEGER_CASE(unsigned char, 0, "0", ""),
    INTEGER_CASE(int, 42, "42", "42"),
    INTEGER_CASE(int, -7, "-7", "-7"),
    INTEGER_CASE(signed char, -128, "-128", "-128"),
    INTEGER_CASE(signed char, 127, "127", "127"),
    INTEGER_CASE(short, -32768, "-32768", "-32768"),
    INTEGER_CASE(int, INT_MIN, "-2147483648", "-2147483648"),
    INTEGER_CASE(long long, LLONG_MIN, "-9223372036854775808", "-9223372036854775808"),
    INTEGER_CASE(long long, LLONG_MAX, "9223372036854775807", "9223372036854775807"),
    INTEGER_CASE(long, -1000000000000L, "-1000000000000", "-1000000000000"),
    INTEGER_CASE(unsigned char, 255, "255", "255"),
    INTEGER_CASE(unsigned short, 65535, "65535", "65535"),
    INTEGER_CASE(unsigned int, 4294967295u, "4294967295", "4294967295"),
    INTEGER_CASE(unsigned long long, ULLONG_MAX, "18446744073709551615", "18446744073709551615"),
    INTEGER_CASE(unsigned long, 10, "10", "10"),
};

TEST(FGStrNumberTest, DecimalTextsOfEveryWidth)
{
    for (const auto& c : kIntegerCases) {
        for (bool emptyZero : {false, true}) {
            const char* expected = emptyZero ? c.withTrue : c.withFalse;
            FGStr<char> narrow;
            c.appendNarrow(narrow, emptyZero);
            EXPECT_EQ(text(narrow), expected) << c.name << " emptyZero=" << emptyZero;
            FGStr<wchar_t> wide;
            c.appendWide(wide, emptyZero);
            EXPECT_EQ(text(wide), txt<wchar_t>(expected)) << c.name << " emptyZero=" << emptyZero;
            // An empty number text leaves the buffer untouched.
            if (!*expected) {
                EXPECT_EQ(narrow.str(), nullptr) << c.name;
                EXPECT_EQ(wide.str(), nullptr) << c.name;
            }
        }
    }
}

TEST(FGStrNumberTest, AppendsChainAfterExistingText)
{
    FGStr<wchar_t> s(L"n=");
    // The zero with a true flag adds nothing, so the comma is followed directly by -3. Chaining
    // works because the append calls return the string itself.
    s.appendValueOf(5).append(L",").appendValueOf(0, true).appendValueOf(-3, false);
    EXPECT_EQ(text(s), L"n=5,-3");
}

struct DoubleCase {
    double value;
    bool emptyZero;
    const char* expected;
};

// A true flag drops a zero integer part, so -0.25 becomes "-.25" and 0.0 becomes empty. The
// fraction digits agree with multiplying by ten in double: 0.1 * 10 rounds to exactly 1 and ends
// after one digit, while 1.1 leaves slightly more than 0.1 after its integer part and shows the
// tail. Negative zero loses its sign. The largest double below 2^64 is still written in full, but
// 1e20 takes an exponent.
const DoubleCase kDoubleCases[] = {
    {0.1, false, "0.1"},
    {0.3, false, "0.3"},
    {2.5, false, "2.5"},
    {3.0, false, "3"},
    {-1.5, false, "-1.5"},
    // Digits follow the binary value and are cut after the 20th.
    {1.1, false, "1.10000000000000008881"},
    {1.0 / 3.0, false, "0.33333333333333330372"},
    {-0.25, false, "-0.25"},
    {-0.25, true, "-.25"},
    {0.25, true, ".25"},
    {0.0, true, ""},
    {0.0, false, "0"},
    {-0.0, false, "0"},
    {12345.0, true, "12345"},
    {1000000000000000.5, false, "1000000000000000.5"},
    {123.456, false, "123.45600000000000306954"},
    {-0.1234567890123456789, false, "-0.12345678901234566904"},
    {-4503599627370495.5, true, "-4503599627370495.5"},
    {-9223372036854775808.0, false, "-9223372036854775808"},
    // Integer parts beyond the signed range still keep every digit.
    {9223372036854775808.0, false, "9223372036854775808"},
    {18446744073709549568.0, false, "18446744073709549568"},
    {1e20, false, "1e+20"},
    {-1.7976931348623157e308, false, "-1.7976931348623157e+308"},
    {std::numeric_limits<double>::infinity(), false, "inf"},
    {-std::numeric_limits<double>::infinity(), false, "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), false, "nan"},
};

TYPED_TEST(FGStrWidths, DoubleTexts)
{
    using T = TypeParam;
    for (const auto& c : kDoubleCases) {
        // The returned text is a new[] array that belongs to the caller, hence the delete[] after
        // the comparison.
        T* out = FGStr<T>::valueOf(c.value, c.emptyZero);
        EXPECT_EQ(std::basic_string<T>(out), txt<T>(c.expected)) << c.value << " emptyZero=" << c.emptyZero;
        delete[] out;
    }
}

// ---------------------------------------------------------------- widths

TEST(FGStrWidthTest, NarrowingKeepsTheLowByteAndEndsAtAZeroByte)
{
    // A unit whose low byte is zero ends the text even though the unit itself is not zero: 0x100
    // cuts after "a", and 0x1F600 leaves nothing although a "z" follows. 0x12345678 keeps 0x78,
    // which is "x". These constants need a wchar_t of 32 bits, as braces reject values that do not
    // fit.
    const struct {
        std::vector<wchar_t> wide;
        std::string expected;
    } cases[] = {
        {{L'a', 0x100, L'b', 0}, "a"},
        {{0xE9, 0}, "\xE9"},
        {{0x141, 0x12345678, 0}, "Ax"},
        {{0x1F600, L'z', 0}, ""},
        {{L'h', L'i', 0}, "hi"},
    };
    for (const auto& c : cases) {
        FGStr<char> appended("<");
        appended.appendValueOf(c.wide.data());
        EXPECT_EQ(text(appended), "<" + c.expected);
        FGStr<char> constructed(c.wide.data());
        EXPECT_EQ(text(constructed), c.expected);
        FMStr<char> built;
        built.appendValueOf(c.wide.data());
        // Taking the builder's own length, not the first zero, would reveal units stored after the
        // cut.
        EXPECT_EQ(std::string(built.c_str(), static_cast<size_t>(built.length())), c.expected);
    }
}

TEST(FGStrWidthTest, WideningZeroExtendsEveryByte)
{
    FGStr<wchar_t> s;
    // The bytes are not decoded as UTF-8: 0xC3 0xA9 stays two units and does not merge into a
    // single 0xE9.
    s.appendValueOf("\xE9\xC3\xA9\x7F\x80");
    const std::wstring expected = {0xE9, 0xC3, 0xA9, 0x7F, 0x80};
    EXPECT_EQ(text(s), expected);
    EXPECT_EQ(text(FGStr<wchar_t>("\xFF")), std::wstring(1, 0xFF));
}

TEST(FGStrWidthTest, SameWidthCStringsAreCopied)
{
    FGStr<wchar_t> wide;
    // With equal widths there is no cut to the low byte; 0x100 would otherwise become a zero and
    // end the text at once.
    wide.appendValueOf(L"\u0100\U0001F600");
    EXPECT_EQ(text(wide), L"\u0100\U0001F600");
    FGStr<char> narrow;
    narrow.appendValueOf("\xC3\xA9");
    EXPECT_EQ(text(narrow), "\xC3\xA9");
}

// ---------------------------------------------------------------- append and copy

TEST(FGStrAppendTest, NothingToAppendLeavesANullBufferNull)
{
    // Each call has a reason to add nothing: no text, a count of zero or below, a null pointer
    // with a positive count, or an empty C string. None of them may allocate a buffer, because a
    // null str() is how later checks recognise an untouched string.
    FGStr<wchar_t> s;
    s.append(FStrToken<wchar_t>());
    s.append(FStrToken<wchar_t>(L"xyz", 0));
    s.append(FStrToken<wchar_t>(L"xyz", -3));
    s.append(FStrToken<wchar_t>(nullptr, 5));
    s.appendValueOf(static_cast<const char*>(nullptr));
    s.appendValueOf(static_cast<const wchar_t*>(nullptr));
    s.appendValueOf("");
    s.appendValueOf(L"");
    s.appendHexOf("ab", 0);
    s.appendHexOf("ab", -1);
    EXPECT_EQ(s.str(), nullptr);

    FGStr<wchar_t> t(L"abc");
    const wchar_t* before = t.str();
    t.append(FStrToken<wchar_t>(L"", 0)).appendValueOf("");
    // The same pointer as before shows that appending nothing does not replace an existing buffer
    // either.
    EXPECT_EQ(t.str(), before);
}

TEST(FGStrAppendTest, TokenLengthCountsZeroUnits)
{
    FGStr<char> s("x");
    // The token's length decides how much is copied, so the zero and the "b" behind it both
    // arrive. The check must then name four units, as a plain C string comparison would stop after
    // "xa".
    s.append(FStrToken<char>("a\0b", 3));
    ASSERT_NE(s.str(), nullptr);
    EXPECT_EQ(std::string(s.str(), 4), std::string("xa\0b", 4));
    EXPECT_EQ(s.str()[4], '\0');
    // The first zero unit ends the text for every later operation.
    EXPECT_EQ(s.length(), 2);
}

TEST(FGStrAppendTest, AppendingItsOwnTextWorks)
{
    FGStr<wchar_t> s(L"ab");
    // The source lies in the buffer that the append has to outgrow, so the old text must be read
    // before that buffer is released.
    s.append(s);
    EXPECT_EQ(text(s), L"abab");
    // Offset 1 with two units of "abab" is "ba", a source that starts in the middle of the
    // string's own buffer.
    s.append(FStrToken<wchar_t>(s.str() + 1, 2));
    EXPECT_EQ(text(s), L"ababba");
    // Assigning from the string's own tail has the same hazard: "ababba" from offset 3 is "bba",
    // and it must be copied before the old buffer goes.
    s = s.str() + 3;
    EXPECT_EQ(text(s), L"bba");
}

TEST(FGStrAppendTest, CopiesAreExactAndDeep)
{
    FGStr<wchar_t> a(L"text");
    FGStr<wchar_t> b(a);
    // Different buffers mean that changing or destroying one string cannot affect the other.
    EXPECT_NE(a.str(), b.str());
    EXPECT_EQ(text(b), L"text");
    b.append(L"!");
    EXPECT_EQ(text(a), L"text");

    // A copy of an empty string has no buffer, whichever form the source had.
    FGStr<wchar_t> empty;
    // This makes the second form of empty: a buffer that exists but holds just a terminator.
    empty.attach(new wchar_t[1]{0});
    FGStr<wchar_t> copy(empty);
    EXPECT_EQ(copy.str(), nullptr);
    a = empty;
    EXPECT_EQ(a.str(), nullptr);

    FGStr<wchar_t>& self = b;
    // Self-assignment must keep the text, which would be lost if the old buffer were released
    // before the copy was made.
    b = self;
    EXPECT_EQ(text(b), L"text!");
}

TEST(FGStrAppendTest, EqualityComparesLengthThenUnits)
{
    FGStr<wchar_t> null;
    FGStr<wchar_t> empty;
    empty.attach(new wchar_t[1]{0});
    // A missing buffer equals a buffer with just a terminator, in keeping with both having length
    // zero.
    EXPECT_TRUE(null == empty);
    EXPECT_TRUE(null == static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(null == L"");
    EXPECT_TRUE(FGStr<wchar_t>(L"Abc") == L"Abc");
    EXPECT_FALSE(FGStr<wchar_t>(L"Abc") == L"abc");
    EXPECT_FALSE(FGStr<wchar_t>(L"Abc") == L"Ab");
    EXPECT_FALSE(FGStr<wchar_t>(L"Ab") == FGStr<wchar_t>(L"Abc"));
    EXPECT_FALSE(null == FGStr<wchar_t>(L"a"));
}

TEST(FGStrAppendTest, MapKeysFollowStringEquality)
{
    FMap<FGStr<wchar_t>, int> map;
    map.add(FGStr<wchar_t>(), 1);
    map.add(FGStr<wchar_t>(L"Key"), 2);
    // Starts at -2, which neither a hit nor a miss produces here, so the checks prove that the
    // call wrote the index.
    long index = -2;
    // A null pointer finds the entry stored under the empty string, as both count as empty text.
    EXPECT_TRUE(map.containsEqual(static_cast<const wchar_t*>(nullptr), index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(map.containsEqual(L"Key", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(map.containsEqual(L"key", index));
    EXPECT_EQ(index, -1);
}

TEST(FGStrAppendTest, SubstringLimitsStartAndCount)
{
    // A negative start counts from the end and stops at the beginning: -2 in "abcdef" is offset 4,
    // while -10 becomes 0. A negative count means up to the end, and a count that is too large is
    // cut there. A start at or past the end gives an empty string, which has no buffer.
    const struct {
        long start;
        long count;
        const wchar_t* expected;
    } cases[] = {
        {2, 3, L"cde"}, {0, -1, L"abcdef"}, {-2, -1, L"ef"}, {-2, 1, L"e"},  {-10, 2, L"ab"},
        {1, 100, L"bcdef"}, {6, 1, L""},   {10, 2, L""},    {0, 0, L""},
    };
    const FGStr<wchar_t> s(L"abcdef");
    for (const auto& c : cases) {
        const FGStr<wchar_t> part = s.substring(c.start, c.count);
        EXPECT_EQ(text(part), c.expected) << c.start << "," << c.count;
        if (!*c.expected) {
            EXPECT_EQ(part.str(), nullptr) << c.start << "," << c.count;
        }
    }
}

TEST(FGStrAppendTest, BuilderTextIsAppendedByItsLength)
{
    FGStr<wchar_t> s(L">");
    FMStr<wchar_t> builder;
    builder.append(L"a\0b", 3);
    // The builder's stored length is used, not its first zero, so the "b" after the embedded zero
    // is appended too.
    s << builder;
    ASSERT_NE(s.str(), nullptr);
    EXPECT_EQ(std::wstring(s.str(), 4), std::wstring(L">a\0b", 4));

    FGStr<wchar_t> untouched;
    FMStr<wchar_t> empty;
    untouched << empty;
    EXPECT_EQ(untouched.str(), nullptr);
}

// ---------------------------------------------------------------- hexadecimal

TEST(FGStrHexTest, PointerValueIsWrittenLeastSignificantByteFirst)
{
    // The bytes appear in little-endian order, each with its high digit first: 0x1234 gives "34",
    // "12" and then six zero bytes. The sixteen digits assume pointers of 64 bits.
    const struct {
        std::uintptr_t value;
        const char* expected;
    } cases[] = {
        {0x1234, "3412000000000000"},
        {0, "0000000000000000"},
        {0x0102030405060708, "0807060504030201"},
        {0xFEDCBA9876543210, "1032547698badcfe"},
    };
    for (const auto& c : cases) {
        // The pointer stands for a number and points at no object, so an overload that read
        // through it would touch an arbitrary address.
        const auto* pointer = reinterpret_cast<const unsigned char*>(c.value);
        FGStr<char> narrow;
        narrow.appendValueOf(pointer);
        EXPECT_EQ(text(narrow), c.expected);
        FGStr<wchar_t> wide;
        wide.appendValueOf(pointer);
        EXPECT_EQ(text(wide), txt<wchar_t>(c.expected));
    }
}

TYPED_TEST(FGStrWidths, HexOfBytesAndWords)
{
    using T = TypeParam;
    // Bytes are written in memory order as two lower-case digits each, with leading zeros kept and
    // no separator.
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
    FGStr<T> s;
    s.appendHexOf(bytes, 2);
    EXPECT_EQ(text(s), txt<T>("0aff"));
    s.appendHexOf(bytes + 2, 2);
    EXPECT_EQ(text(s), txt<T>("0aff007b"));

    // Unlike the pointer form, an int is written with its most significant digit first and padded
    // to eight digits. Negative values show their two's complement bits, so -1 becomes "ffffffff".
    const struct {
        int value;
        const char* expected;
    } words[] = {{0x1234, "00001234"}, {-1, "ffffffff"}, {0, "00000000"}, {INT_MIN, "80000000"}};
    for (const auto& w : words) {
        FGStr<T> t;
        t.appendHexOf(w.value);
        EXPECT_EQ(text(t), txt<T>(w.expected));
    }
}

TEST(FGStrHexTest, WidthSpecificHexAppenders)
{
    FGStr<char> narrow;
    // The signed value -1 must give just "ff"; widening it with its sign would produce more
    // digits.
    narrow.appendHexOf(static_cast<unsigned char>(0xAB)).appendHexOf(static_cast<signed char>(-1));
    narrow.appendHexOf(static_cast<unsigned char>(0x05));
    EXPECT_EQ(text(narrow), "abff05");

    FGStr<wchar_t> wide;
    wide.appendHexOf(0xDEADBEEFu).appendHexOf(0x10u);
    EXPECT_EQ(text(wide), L"deadbeef00000010");
}

TEST(FGStrHexTest, HexOfWritesSixteenDigitsAndNoTerminator)
{
    char out[18];
    // The filler makes any write past the sixteen digits visible: out[16] must still be "#"
    // afterwards, so callers have to add a terminator themselves.
    std::memset(out, '#', sizeof(out));
    FGStr<char>::hexOf(out, 0x1F);
    EXPECT_EQ(std::string(out, 16), "000000000000001f");
    EXPECT_EQ(out[16], '#');
    FGStr<char>::hexOf(out, 0xFEDCBA9876543210ULL);
    EXPECT_EQ(std::string(out, 16), "fedcba9876543210");
}

TYPED_TEST(FGStrWidths, HexDigitsAreReadPositionally)
{
    using T = TypeParam;
    // Every position has a fixed weight, and a unit that is no digit counts as 0 without shifting
    // the others: "zz12" is 0x0012. The 16-bit read takes the first four positions and the 32-bit
    // read the first eight, so "00Ff" is 0x00FF in one and 0x00FF0000 in the other. Further digits
    // are ignored.
    const struct {
        const char* text;
        unsigned short value16;
        unsigned int value32;
    } cases[] = {
        {"00Ff", 0xFF, 0x00FF0000},
        {"zz12", 0x12, 0x00120000},
        {"ABCD", 0xABCD, 0xABCD0000},
        {"deadBEEF", 0xDEAD, 0xDEADBEEF},
        {"12345678ff", 0x1234, 0x12345678},
        {"g-9a", 0x009A, 0x009A0000},
        // Positions past the end count 0 and are not read.
        {"1", 0x1000, 0x10000000},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        const std::basic_string<T> t = txt<T>(c.text);
        EXPECT_EQ(FGStr<T>(t.c_str()).hexToUInt16(), c.value16) << c.text;
        EXPECT_EQ(FGStr<T>::hexToUInt32(t.c_str()), c.value32) << c.text;
    }
    EXPECT_EQ(FGStr<T>().hexToUInt16(), 0);
    EXPECT_EQ(FGStr<T>::hexToUInt32(nullptr), 0u);
}

TEST(FGStrHexTest, WideUnitsAreComparedWhole)
{
    // 0x131 and 0x141 have the low bytes of "1" and "A" but are no digits.
    const wchar_t units[] = {0x131, L'1', 0x141, L'f', L'9', L'9', L'9', L'9', 0};
    // The first four positions read 0, 1, 0, F. Cutting the units to their low bytes first would
    // give 0x11AF instead.
    EXPECT_EQ(FGStr<wchar_t>(units).hexToUInt16(), 0x010F);
    EXPECT_EQ(FGStr<wchar_t>::hexToUInt32(units), 0x010F9999u);
}

// ---------------------------------------------------------------- count and replace

TYPED_TEST(FGStrWidths, CountFindsNonOverlappingOccurrences)
{
    using T = TypeParam;
    // After a hit the search goes on behind it, so "aaaa" holds "aa" at 0 and 2 but not at 1. An
    // empty pattern counts as absent. With length 3, the second "ab" of "abab" would need index 3
    // and is left out.
    const struct {
        const char* text;
        long textLength;  // -1: the whole text
        const char* pattern;
        long expected;
    } cases[] = {
        {"aaaa", -1, "aa", 2}, {"aaa", -1, "aa", 1},   {"abab", -1, "ab", 2}, {"aba", -1, "ba", 1},
        {"abc", -1, "", 0},    {"ab", -1, "abc", 0},   {"", -1, "a", 0},      {"xyz", -1, "q", 0},
        // An occurrence must lie wholly inside the given length.
        {"aaaa", 3, "aa", 1},  {"abab", 3, "ab", 1},
    };
    for (const auto& c : cases) {
        const auto t = txt<T>(c.text);
        const auto p = txt<T>(c.pattern);
        const long length = c.textLength < 0 ? static_cast<long>(t.size()) : c.textLength;
        EXPECT_EQ(FGStr<T>::count(t.c_str(), length, p.c_str(), static_cast<long>(p.size())), c.expected)
            << c.text << " / " << c.pattern;
    }
    EXPECT_EQ(FGStr<T>::count(nullptr, 5, txt<T>("a").c_str(), 1), 0);
    EXPECT_EQ(FGStr<T>::count(txt<T>("a").c_str(), 1, nullptr, 1), 0);
}

TYPED_TEST(FGStrWidths, ReplaceHonoursTheLimit)
{
    using T = TypeParam;
    // A limit of zero or below replaces every occurrence; a positive one stops after that many and
    // keeps the rest as it is. In "aaa" the pair at 0 is replaced and the last "a" stays, giving
    // "ba". An empty pattern changes nothing.
    const struct {
        const char* text;
        const char* pattern;
        const char* replacement;
        long limit;
        const char* expected;
    } cases[] = {
        {"%1-%1", "%1", "x", -1, "x-x"},
        {"%1-%1", "%1", "x", 1, "x-%1"},
        {"%1-%1", "%1", "x", 0, "x-x"},
        {"%1-%1", "%1", "x", 5, "x-x"},
        {"%1-%1", "", "x", -1, "%1-%1"},
        {"a.b.c", ".", "--", -1, "a--b--c"},
        {"a.b.c", ".", "--", 1, "a--b.c"},
        {"aXXbXX", "XX", "y", -1, "ayby"},
        {"aXXbXX", "XX", "y", 1, "aybXX"},
        {"a, b, c", ", ", "", -1, "abc"},
        {"aaa", "aa", "b", -1, "ba"},
        {"abc", "abc", "", -1, ""},
        {"", "a", "b", -1, ""},
        {"no match", "zz", "yy", -1, "no match"},
    };
    for (const auto& c : cases) {
        const auto t = txt<T>(c.text);
        const auto p = txt<T>(c.pattern);
        const auto r = txt<T>(c.replacement);
        // Even when nothing was replaced, the result is a separate new[] array that the caller
        // must free.
        T* out = FGStr<T>::replace(t.c_str(), static_cast<long>(t.size()), p.c_str(), static_cast<long>(p.size()),
                                   r.c_str(), static_cast<long>(r.size()), c.limit);
        EXPECT_EQ(std::basic_string<T>(out), txt<T>(c.expected))
            << c.text << " / " << c.pattern << " -> " << c.replacement << " limit " << c.limit;
        delete[] out;
    }
}

TEST(FGStrReplaceTest, NullTextsAreEmpty)
{
    // A null pointer overrides its length: a null text gives an empty but non-null result, a null
    // replacement deletes the occurrences, and a null pattern matches nothing.
    wchar_t* out = FGStr<wchar_t>::replace(nullptr, 4, L"a", 1, L"b", 1, -1);
    EXPECT_EQ(std::wstring(out), L"");
    delete[] out;
    out = FGStr<wchar_t>::replace(L"a-a", 3, L"a", 1, nullptr, 3, -1);
    EXPECT_EQ(std::wstring(out), L"-");
    delete[] out;
    out = FGStr<wchar_t>::replace(L"a-a", 3, nullptr, 1, L"x", 1, -1);
    EXPECT_EQ(std::wstring(out), L"a-a");
    delete[] out;
}

// ---------------------------------------------------------------- split

TYPED_TEST(FGStrWidths, SplitKeepsEmptyPartsAndHonoursTheLimit)
{
    using T = TypeParam;
    // The limit is the highest number of parts, and the last part keeps the remaining text with
    // its separators: "a::b:" with limit 2 gives "a" and ":b:". Zero or below means no limit.
    // Without one there is one part more than separators found, so ":::" gives four empty parts
    // and even an empty text gives one.
    const struct {
        const char* text;
        const char* separator;
        long limit;
        std::vector<const char*> expected;
    } cases[] = {
        {"a::b:", ":", -1, {"a", "", "b", ""}},
        {"a::b:", ":", 2, {"a", ":b:"}},
        {"a::b:", ":", 0, {"a", "", "b", ""}},
        {":a", ":", -1, {"", "a"}},
        {"", ":", -1, {""}},
        {"abc", "", -1, {"abc"}},
        {"abc", ":", -1, {"abc"}},
        {"a--b--c", "--", -1, {"a", "b", "c"}},
        {"a---b", "--", -1, {"a", "-b"}},
        {"a,b,c,d,e", ",", 4, {"a", "b", "c", "d,e"}},
        {"a,b,c", ",", 1, {"a,b,c"}},
        {"a,b", ",", 10, {"a", "b"}},
        {":::", ":", -1, {"", "", "", ""}},
        {"ab", "ab", -1, {"", ""}},
        {"a", "::", -1, {"a"}},
        {"aaa", "aa", -1, {"", "a"}},
        {"a:b:c", ":", -7, {"a", "b", "c"}},
        {"a:b:c", ":", 3, {"a", "b", "c"}},
        {"a:b:c:", ":", 4, {"a", "b", "c", ""}},
    };
    for (const auto& c : cases) {
        const auto sep = txt<T>(c.separator);
        const FGStr<T> s(txt<T>(c.text).c_str());
        const auto parts = s.split(FStrToken<T>(sep.c_str(), static_cast<long>(sep.size())), c.limit);
        std::vector<std::basic_string<T>> expected;
        for (const char* e : c.expected) {
            expected.push_back(txt<T>(e));
        }
        EXPECT_EQ(partsOf<T>(parts), expected) << c.text << " at " << c.separator << " limit " << c.limit;
        for (long i = 0; i < parts.getCount(); ++i) {
            if (parts[i].isEmpty()) {
                EXPECT_EQ(parts[i].str(), nullptr) << "an empty part is an empty string";
            }
        }
    }
}

TEST(FGStrSplitTest, SeparatorEndsAtItsFirstZeroUnit)
{
    const FGStr<wchar_t> s(L"a,b;c");
    // Only the comma acts as separator although the token is three units long, so the semicolon
    // remains in the second part.
    auto parts = s.split(FStrToken<wchar_t>(L",\0;", 3), -1);
    EXPECT_EQ(partsOf<wchar_t>(parts), (std::vector<std::wstring>{L"a", L"b;c"}));
    // A separator that begins with a zero unit is empty.
    parts = s.split(FStrToken<wchar_t>(L"\0,", 2), -1);
    EXPECT_EQ(partsOf<wchar_t>(parts), (std::vector<std::wstring>{L"a,b;c"}));
    // A negative length makes the separator empty as well, and the text comes back as one part.
    parts = s.split(FStrToken<wchar_t>(L",", -1), -1);
    EXPECT_EQ(partsOf<wchar_t>(parts), (std::vector<std::wstring>{L"a,b;c"}));
}

TEST(FGStrSplitTest, ManyPartsKeepTheirOrderAndText)
{
    // This name hides the helper text() within the test, so parts are turned into std::wstring
    // directly.
    std::wstring text;
    constexpr int kParts = 2000;
    for (int i = 0; i < kParts; ++i) {
        text += (i ? L";" : L"") + std::to_wstring(i);
    }
    const FGStr<wchar_t> s(text.c_str());
    const auto parts = s.split(FStrToken<wchar_t>(L";", 1), -1);
    ASSERT_EQ(parts.getCount(), kParts);
    for (int i = 0; i < kParts; ++i) {
        ASSERT_EQ(std::wstring(parts[i].c_str()), std::to_wstring(i)) << i;
    }
    // One part fewer than needed leaves the last separator uncut: the final part, at index 1998,
    // is "1998;1999".
    const auto limited = s.split(FStrToken<wchar_t>(L";", 1), kParts - 1);
    ASSERT_EQ(limited.getCount(), kParts - 1);
    EXPECT_EQ(std::wstring(limited[kParts - 2].c_str()), std::to_wstring(kParts - 2) + L";" + std::to_wstring(kParts - 1));
}

TEST(FGStrSplitTest, SplitLeavesTheSourceUnchanged)
{
    const FGStr<char> s("x:y");
    const char* before = s.str();
    const auto parts = s.split(":", -1);
    EXPECT_EQ(parts.getCount(), 2);
    EXPECT_EQ(s.str(), before);
    EXPECT_EQ(text(s), "x:y");
}

TEST(FGStrSplitTest, SplitToCutsInPlace)
{
    char text[] = "a:b:c";
    char* parts[3] = {};
    // The separators in the array are overwritten with terminators and the parts point into that
    // same array, so the text must be writable and outlive the parts. Nothing here needs freeing.
    EXPECT_EQ(FGStr<char>::splitTo(parts, -1, text, ":"), 3);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    EXPECT_STREQ(parts[2], "c");
    EXPECT_EQ(parts[0], text);
    EXPECT_EQ(parts[2], text + 4);

    char limited[] = "a:b:c";
    char* two[2] = {};
    EXPECT_EQ(FGStr<char>::splitTo(two, 2, limited, ":"), 2);
    EXPECT_STREQ(two[0], "a");
    EXPECT_STREQ(two[1], "b:c");

    // An empty separator writes nothing.
    char untouched[] = "a:b";
    // The value 1 is a marker that is never read through; finding it unchanged proves that no slot
    // was written.
    char* none[1] = {reinterpret_cast<char*>(1)};
    EXPECT_EQ(FGStr<char>::splitTo(none, -1, untouched, ""), 0);
    EXPECT_EQ(none[0], reinterpret_cast<char*>(1));
    EXPECT_STREQ(untouched, "a:b");
}

// ---------------------------------------------------------------- wide helpers

TEST(FGStrWideTest, CharAtCountsNegativeIndexesFromTheEnd)
{
    wchar_t abc[] = L"abc";
    const struct {
        long index;
        // Valid indexes for "abc" run from -3 to 2. LONG_MIN is included because it cannot be
        // negated without overflow.
        long expectedOffset;  // -1: throws
    } cases[] = {{0, 0}, {2, 2}, {-1, 2}, {-3, 0}, {3, -1}, {-4, -1}, {100, -1}, {LONG_MIN, -1}};
    for (const auto& c : cases) {
        if (c.expectedOffset >= 0) {
            EXPECT_EQ(FGStr<wchar_t>::charAt(abc, c.index), abc + c.expectedOffset) << c.index;
            continue;
        }
        // A try block is used because the exception's fields are checked too, which EXPECT_THROW
        // does not allow.
        try {
            FGStr<wchar_t>::charAt(abc, c.index);
            ADD_FAILURE() << "index " << c.index << " did not throw";
        } catch (const FException& e) {
            EXPECT_STREQ(e.what(), "Index out of range");
            EXPECT_EQ(e.where(), nullptr);
            EXPECT_EQ(e.why(), nullptr);
        }
    }
    // An empty text has no valid index, so even 0 and -1 throw and the terminator is not handed
    // out.
    wchar_t empty[] = L"";
    EXPECT_THROW(FGStr<wchar_t>::charAt(empty, 0), FException);
    EXPECT_THROW(FGStr<wchar_t>::charAt(empty, -1), FException);
    EXPECT_THROW(FGStr<wchar_t>::charAt(nullptr, 0), FException);
}

TEST(FGStrWideTest, RightAndConcat)
{
    const FGStr<wchar_t> abc(L"abc");
    // More units than the string has gives the whole string, and zero or below gives an empty one.
    const struct {
        long n;
        const wchar_t* expected;
    } cases[] = {{2, L"bc"}, {3, L"abc"}, {5, L"abc"}, {1, L"c"}, {0, L""}, {-1, L""}};
    for (const auto& c : cases) {
        EXPECT_EQ(text(abc.right(c.n)), c.expected) << c.n;
    }
    EXPECT_EQ(FGStr<wchar_t>().right(2).str(), nullptr);

    EXPECT_EQ(text(abc.concat(L"de")), L"abcde");
    EXPECT_EQ(text(abc.concat(FStrToken<wchar_t>(L"de", 1))), L"abcd");
    // Adding nothing still yields a string with its own buffer, not one shared with the source.
    const FGStr<wchar_t> copy = abc.concat(FStrToken<wchar_t>());
    EXPECT_EQ(text(copy), L"abc");
    EXPECT_NE(copy.str(), abc.str());
    EXPECT_EQ(text(abc), L"abc");
}

}  // namespace
