/*
 * Tests a growing string builder for narrow and wide units: how its capacity grows, how numbers
 * and C strings are turned into text, and how assigning and copying treat the buffer. Many
 * capacity tests are tables of steps run in order on one builder, so a step's expected values
 * depend on the steps before it. The exact capacities follow one rule: when length + count + 1 is
 * not below the capacity, the new capacity is the old one plus half of it, plus count, plus 1.
 */
#include "FTypeString.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

// Builds the string from the reported length and not up to the first zero, so zero units inside
// the text are compared too.
template <typename T>
std::basic_string<T> text(const FMStr<T>& b)
{
    return std::basic_string<T>(b.c_str(), static_cast<size_t>(b.length()));
}

// The assertion on the buffer returns from this helper only, which is enough to avoid reading
// through null; a table run goes on with its next step.
template <typename T>
void expectTerminated(const FMStr<T>& b)
{
    ASSERT_NE(b.buffer(), nullptr);
    EXPECT_EQ(b.buffer()[b.length()], T(0));
}

// One step on a builder and what its capacity, length and text must be after it.
struct Step {
    // Printed when a check fails, and often holds the sum that decides whether the step grows the
    // buffer.
    const char* what;
    std::function<void(FMStr<wchar_t>&)> run;
    long capacity;
    long length;
    std::wstring text;
};

// One builder lives through the whole table, so adding, removing or reordering a step changes the
// capacities expected after it. Even a step that adds no text must leave a terminated buffer
// behind.
void runSteps(const std::vector<Step>& steps)
{
    FMStr<wchar_t> b;
    for (const auto& s : steps) {
        s.run(b);
        EXPECT_EQ(b.capacity(), s.capacity) << s.what;
        EXPECT_EQ(b.length(), s.length) << s.what;
        EXPECT_EQ(text(b), s.text) << s.what;
        expectTerminated(b);
    }
}

TEST(FMStrCapacityTest, NewBuilderIsEmptyWithoutBuffer)
{
    FMStr<wchar_t> b;
    EXPECT_EQ(b.buffer(), nullptr);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.length(), 0);
    // c_str gives an empty string even though buffer is null, so callers that need a pointer to
    // text should use c_str.
    EXPECT_STREQ(b.c_str(), L"");
}

// Traced through the rule: 0+0+3+1 = 4, then 4+2+2+1 = 9, then 9+4+2+1 = 16 with the half rounded
// down. The fit test is strict, so a text that would fill the buffer exactly, terminator included,
// still makes it grow.
TEST(FMStrCapacityTest, AppendGrowsByHalfPlusCountPlusOne)
{
    runSteps({
        {"abc on a new builder", [](auto& b) { b.append(L"abc", 3); }, 4, 3, L"abc"},
        {"de needs 3+2+1 >= 4", [](auto& b) { b.append(L"de", 2); }, 9, 5, L"abcde"},
        {"f fits: 5+1+1 < 9", [](auto& b) { b.append(L"f", 1); }, 9, 6, L"abcdef"},
        {"gh: 6+2+1 is not below 9", [](auto& b) { b.append(L"gh", 2); }, 16, 8, L"abcdefgh"},
        {"a longer piece", [](auto& b) { b.append(L"0123456789", 10); }, 16 + 10 + 8 + 1, 18, L"abcdefgh0123456789"},
    });
}

// Growth is decided from the count passed in, before the text is looked at. The two units starting
// with zero add nothing, yet they take the capacity from 2 to 2+1+2+1 = 6.
TEST(FMStrCapacityTest, AppendingNothingStillGrows)
{
    runSteps({
        {"empty append on a new builder", [](auto& b) { b.append(L"", 0); }, 1, 0, L""},
        {"count 0 again: 0+0+1 is not below 1", [](auto& b) { b.append(L"xyz", 0); }, 2, 0, L""},
        {"text starting with a zero unit", [](auto& b) { b.append(L"\0x", 2); }, 6, 0, L""},
    });
    runSteps({
        {"abc", [](auto& b) { b.append(L"abc", 3); }, 4, 3, L"abc"},
        {"zero first unit adds nothing", [](auto& b) { b.append(L"\0yz", 2); }, 9, 3, L"abc"},
    });
}

// A negative count and null text both enter the rule as count 0: the capacity goes 0+0+0+1 = 1 and
// then 1+0+0+1 = 2, although the second call passes 4.
TEST(FMStrCapacityTest, NegativeCountAddsNothingAndKeepsABuffer)
{
    runSteps({
        {"negative count on a new builder", [](auto& b) { b.append(L"abc", -5); }, 1, 0, L""},
        {"null text", [](auto& b) { b.append(nullptr, 4); }, 2, 0, L""},
    });
}

// Whether hex digits fit is judged by their real number plus 1, but growth reserves room for 17
// units: 0+0+17+1 = 18 on a new builder. At length 14, four more digits need 14+4+1 = 19, so the
// capacity becomes 18+9+17+1 = 45.
TEST(FMStrCapacityTest, HexGrowsAsAnAppendOfSeventeen)
{
    runSteps({
        {"0x0A1F on a new builder", [](auto& b) { b.appendHexOf(static_cast<unsigned short>(0x0A1F)); }, 18, 4,
         L"0a1f"},
        {"4+5 < 18", [](auto& b) { b.appendHexOf(static_cast<unsigned short>(0xFFFF)); }, 18, 8, L"0a1fffff"},
        {"8+5 < 18", [](auto& b) { b.appendHexOf(static_cast<unsigned short>(0)); }, 18, 12, L"0a1fffff0000"},
        {"12+3 < 18", [](auto& b) { b.appendHexOf(static_cast<unsigned char>(0xAB)); }, 18, 14, L"0a1fffff0000ab"},
        {"14+5 is not below 18", [](auto& b) { b.appendHexOf(static_cast<unsigned short>(0x1234)); }, 18 + 9 + 18,
         18, L"0a1fffff0000ab1234"},
    });
    runSteps({
        {"byte on a new builder", [](auto& b) { b.appendHexOf(static_cast<unsigned char>(0x05)); }, 18, 2, L"05"},
    });
}

// The padding zeros and the digits are separate appends, so a single number can grow the buffer
// twice.
TEST(FMStrCapacityTest, ZeroFillGrowsByTheAppendRule)
{
    runSteps({
        // Two zeros: 0+2+0+1 = 3; then "7": 2+1+1 is not below 3, so 3+1+1+1 = 6.
        {"7 at width 3", [](auto& b) { b.appendValueOf(7, 3L, false); }, 6, 3, L"007"},
        {"0 at width 2 with emptyZero: 3+2+1 is not below 6", [](auto& b) { b.appendValueOf(0, 2L, true); }, 12, 5, L"00700"},
    });
}

TEST(FMStrCapacityTest, InitialCapacityAvoidsReallocation)
{
    // The finished text has 23 units, and 25 is the smallest capacity that avoids growth: the last
    // append, "12" at length 21, needs 21+2+1 = 24, which must be below the capacity.
    FMStr<char> b(25);
    EXPECT_EQ(b.capacity(), 25);
    EXPECT_EQ(b.length(), 0);
    const char* buffer = b.buffer();
    b.appendValueOf(2024, 4L, false).append("-", 1).appendValueOf(static_cast<unsigned char>(3), 2L, false);
    b.append("-", 1).appendValueOf(9, 2L, false).append("T", 1).appendValueOf(7, 2L, false);
    b.append(":", 1).appendValueOf(5, 2L, false).append(":", 1).appendValueOf(0, 2L, false);
    b.append(".", 1).appendValueOf(12, 3L, false);
    EXPECT_EQ(text(b), "2024-03-09T07:05:00.012");
    // An unchanged pointer shows that the buffer was never replaced, which the capacity alone
    // would not prove.
    EXPECT_EQ(b.buffer(), buffer);
    EXPECT_EQ(b.capacity(), 25);
}

// ---------------------------------------------------------------- number texts

struct WidthCase {
    const char* name;
    std::function<void(FMStr<char>&)> narrow;
    std::function<void(FMStr<wchar_t>&)> wide;
    const char* expected;
};

// Builds one row for both unit types. The cast picks the overload under test, and the stringised
// arguments become the row's name in failure messages.
#define WIDTH_CASE(type, value, width, emptyZero, expected)                                                    \
    WidthCase                                                                                                  \
    {                                                                                                          \
        #type " " #value " width " #width " " #emptyZero,                                                      \
            [](FMStr<char>& b) { b.appendValueOf(static_cast<type>(value), long(width), emptyZero); },       \
            [](FMStr<wchar_t>& b) { b.appendValueOf(static_cast<type>(value), long(width), emptyZero); }, \
            expected                                                                                           \
    }

// The width counts the whole text, sign included, and the zeros go in front of the sign: -5 at
// width 4 is two units, so two zeros give "00-5". A width at or below the text's length, or a
// negative one, adds nothing. With emptyZero the value 0 has no digits of its own, so width 0
// leaves "" and width 2 gives "00".
TEST(FMStrNumberTest, ZerosGoAheadOfTheWholeText)
{
    const WidthCase cases[] = {
        WIDTH_CASE(int, 7, 3, false, "007"),
        WIDTH_CASE(int, 1234, 2, false, "1234"),
        WIDTH_CASE(int, 1234, 4, false, "1234"),
        WIDTH_CASE(int, -5, 4, false, "00-5"),
        WIDTH_CASE(int, -1, -3, false, "-1"),
        WIDTH_CASE(int, 0, 0, true, ""),
        WIDTH_CASE(int, 0, 2, true, "00"),
        WIDTH_CASE(int, 0, 3, true, "000"),
        WIDTH_CASE(int, 0, 0, false, "0"),
        WIDTH_CASE(int, 0, 2, false, "00"),
        WIDTH_CASE(short, -32768, 0, false, "-32768"),
        WIDTH_CASE(short, -32768, 0, true, "-32768"),
        WIDTH_CASE(signed char, -128, 5, false, "0-128"),
        WIDTH_CASE(unsigned char, 255, 4, false, "0255"),
        WIDTH_CASE(unsigned short, 65535, 6, false, "065535"),
        WIDTH_CASE(unsigned int, 4294967295u, 0, false, "4294967295"),
        WIDTH_CASE(long long, LLONG_MIN, 21, false, "0-9223372036854775808"),
        WIDTH_CASE(unsigned long long, ULLONG_MAX, 0, true, "18446744073709551615"),
        WIDTH_CASE(long, 42, 5, true, "00042"),
        WIDTH_CASE(unsigned long, 42, 1, false, "42"),
    };
    for (const auto& c : cases) {
        FMStr<char> narrow;
        c.narrow(narrow);
        EXPECT_EQ(text(narrow), c.expected) << c.name;
        EXPECT_EQ(narrow.length(), static_cast<long>(std::strlen(c.expected))) << c.name;
        FMStr<wchar_t> wide;
        c.wide(wide);
        // Widening char by char is enough because the expected texts hold only ASCII digits and
        // signs.
        std::wstring expected(c.expected, c.expected + std::strlen(c.expected));
        EXPECT_EQ(text(wide), expected) << c.name;
    }
}

// The text has up to 20 decimals, cut and not rounded: 1.1 is stored as
// 1.100000000000000088817..., and the result ends in 8881. Trailing zeros are left out. With the
// flag true, a zero integer part is dropped, so -0.25 gives "-.25" and 0 gives no text.
TEST(FMStrNumberTest, DoublesUseTheStringText)
{
    const struct {
        std::function<void(FMStr<wchar_t>&)> run;
        const wchar_t* expected;
    } cases[] = {
        {[](auto& b) { b.appendValueOf(2.5, false); }, L"2.5"},
        {[](auto& b) { b.appendValueOf(0.0f, true); }, L""},
        {[](auto& b) { b.appendValueOf(0.0f, false); }, L"0"},
        {[](auto& b) { b.appendValueOf(0.5f, false); }, L"0.5"},
        // A float is widened first: 0.1f holds 0.100000001490116119384765625.
        {[](auto& b) { b.appendValueOf(0.1f, false); }, L"0.10000000149011611938"},
        {[](auto& b) { b.appendValueOf(1.1, false); }, L"1.10000000000000008881"},
        {[](auto& b) { b.appendValueOf(-0.25, true); }, L"-.25"},
    };
    for (const auto& c : cases) {
        FMStr<wchar_t> b;
        c.run(b);
        EXPECT_EQ(text(b), c.expected);
    }
    FMStr<char> narrow;
    narrow.appendValueOf(-1.5, false);
    EXPECT_EQ(text(narrow), "-1.5");
}

// ---------------------------------------------------------------- C strings and widths

TEST(FMStrTextTest, CStringsConvertUnitByUnit)
{
    FMStr<wchar_t> wide;
    wide.appendValueOf("\xC3\xA9").appendValueOf(L"\u0100");
    // Bytes above 0x7F must widen to 0xC3 and 0xA9; with sign extension they would become quite
    // different units.
    EXPECT_EQ(text(wide), (std::wstring{0xC3, 0xA9, 0x100}));

    FMStr<char> narrow;
    narrow.appendValueOf("x").appendValueOf(L"a\u0100b");
    // Narrowing keeps the low byte, and for 0x0100 that is zero, so the text ends there and the b
    // after it is lost.
    EXPECT_EQ(text(narrow), "xa");
    narrow.appendValueOf(L"\u00E9");
    EXPECT_EQ(text(narrow), "xa\xE9");
}

TEST(FMStrTextTest, NullAndEmptyCStringsAddNoText)
{
    FMStr<wchar_t> b;
    b.appendValueOf(static_cast<const char*>(nullptr)).appendValueOf(static_cast<const wchar_t*>(nullptr));
    b.appendValueOf("").appendValueOf(L"");
    EXPECT_EQ(b.length(), 0);
    EXPECT_STREQ(b.c_str(), L"");
}

// Only a zero in the first place makes append add nothing; a later one is copied like any other
// unit, up to the count.
TEST(FMStrTextTest, AppendCopiesZeroUnitsByCount)
{
    FMStr<char> b;
    b.append("a\0b", 3);
    EXPECT_EQ(b.length(), 3);
    EXPECT_EQ(text(b), std::string("a\0b", 3));
    expectTerminated(b);
}

TEST(FMStrTextTest, AppendFromItsOwnBufferSurvivesGrowth)
{
    FMStr<wchar_t> b;
    b.append(L"abc", 3);  // capacity 4: the next append must grow
    // The source lies in the buffer being replaced, so the old block has to stay alive until its
    // units are copied.
    b.append(b.buffer(), b.length());
    EXPECT_EQ(text(b), L"abcabc");
}

// ---------------------------------------------------------------- assign and copies

TEST(FMStrAssignTest, AssignReplacesTheText)
{
    FMStr<wchar_t> b;
    b.append(L"0123456789", 10);
    const long capacity = b.capacity();
    const wchar_t* buffer = b.buffer();
    // The new text needs 3+1 units, below the capacity of 11, so the same buffer is used again.
    b.assign(FStrToken<wchar_t>(L"xyz", 3));
    EXPECT_EQ(b.length(), 3);
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_EQ(b.buffer(), buffer);
    // Comparing four units includes the terminator, which must overwrite the "3" of the old text.
    EXPECT_EQ(std::wstring(b.buffer(), 4), std::wstring(L"xyz\0", 4));
}

// Assigning ignores the old length when deciding whether to grow, as the old text goes away: 3+1
// is not below 4, so the capacity becomes 4+2+3+1 = 10. A token with zero or negative length
// clears the text but keeps the buffer.
TEST(FMStrAssignTest, AssignCapacitiesAndEdgeTokens)
{
    runSteps({
        {"3 units on a new builder", [](auto& b) { b.assign(FStrToken<wchar_t>(L"abc", 3)); }, 4, 3, L"abc"},
        {"3+1 is not below 4", [](auto& b) { b.assign(FStrToken<wchar_t>(L"def", 3)); }, 4 + 3 + 2 + 1, 3, L"def"},
        {"zero units are copied", [](auto& b) { b.assign(FStrToken<wchar_t>(L"a\0b", 3)); }, 10, 3,
         std::wstring(L"a\0b", 3)},
        {"empty token", [](auto& b) { b.assign(FStrToken<wchar_t>()); }, 10, 0, L""},
        {"negative length", [](auto& b) { b.assign(FStrToken<wchar_t>(L"q", -2)); }, 10, 0, L""},
    });
    runSteps({
        {"empty token on a new builder", [](auto& b) { b.assign(FStrToken<wchar_t>(L"q", -2)); }, 1, 0, L""},
    });
}

TEST(FMStrAssignTest, AssignFromItsOwnText)
{
    FMStr<wchar_t> b;
    b.append(L"abcdef", 6);
    // No growth here, since 3+1 is below 7. Source units 2 to 4 overlap target units 0 to 2 in one
    // buffer, so the copy must cope with overlap.
    b.assign(FStrToken<wchar_t>(b.buffer() + 2, 3));
    EXPECT_EQ(text(b), L"cde");
    // Equal to the capacity minus one: the builder grows while the token views the old buffer.
    FMStr<wchar_t> c;
    c.append(L"abc", 3);
    c.assign(FStrToken<wchar_t>(c));
    EXPECT_EQ(text(c), L"abc");
    EXPECT_EQ(c.capacity(), 4 + 3 + 2 + 1);
}

// A copy takes over the capacity as well as the text but has its own buffer, so changing one
// leaves the other alone. Copying a builder that has no buffer does not create one.
TEST(FMStrCopyTest, CopiesAreDeep)
{
    FMStr<wchar_t> a;
    a.append(L"text", 4);
    FMStr<wchar_t> b(a);
    EXPECT_NE(a.buffer(), b.buffer());
    EXPECT_EQ(text(b), L"text");
    EXPECT_EQ(b.capacity(), a.capacity());
    b.append(L"!", 1);
    EXPECT_EQ(text(a), L"text");
    a = b;
    EXPECT_EQ(text(a), L"text!");
    // The reference makes the self-assignment less obvious to the compiler, which might otherwise
    // warn about it. The text must survive, so the old buffer cannot be dropped before it is
    // copied.
    FMStr<wchar_t>& self = a;
    a = self;
    EXPECT_EQ(text(a), L"text!");

    FMStr<wchar_t> empty;
    FMStr<wchar_t> copy(empty);
    EXPECT_EQ(copy.buffer(), nullptr);
    EXPECT_EQ(copy.length(), 0);

    // Only the new builder is checked; the test makes no promise about what b holds after the
    // move.
    FMStr<wchar_t> moved(std::move(b));
    EXPECT_EQ(text(moved), L"text!");
}

TEST(FMStrCopyTest, TokenOfABuilderViewsItsLength)
{
    FMStr<char> b;
    b.append("abcd", 4);
    const FStrToken<char> token(b);
    // The token points into the builder's buffer without copying it, so it must not be used after
    // the builder grows or is destroyed.
    EXPECT_EQ(token.data(), b.buffer());
    EXPECT_EQ(token.length(), 4);
    EXPECT_EQ(FGStr<char>(token) == "abcd", true);
}

}  // namespace
