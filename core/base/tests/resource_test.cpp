/*
 * Checks two ways of producing wide text: filling the numbered placeholders %1 to %4 of a format,
 * and reading an environment variable. The formatting tests rest on the values being put in one
 * after another, so text inserted by one step can be changed by a later one. The environment tests
 * expect every byte to become one wide unit, with no decoding. Both compare through the text
 * helpers, which turn the library's strings into std::wstring.
 */
#include "FTypeResource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace FSpace;

namespace {

std::wstring text(const FGStr<wchar_t>& s)
{
    return s.c_str();
}

// Goes by the stored length instead of stopping at the first zero, so a wrong length shows up in
// the comparison.
std::wstring text(const FMStr<wchar_t>& b)
{
    return std::wstring(b.c_str(), static_cast<size_t>(b.length()));
}

TEST(FormatResourceTest, FillsPlaceholdersStepByStep)
{
    // The values belong to %1 to %4 in that order. For "[%1]" the steps give "[%3%4]", then no
    // change for %2, then "[c%4]" and finally "[cd]". A value of "%1" put in for %1 is not scanned
    // again within its own step, so "%1%1%1" stays as it is.
    const struct {
        const wchar_t* format;
        const wchar_t* values[4];
        const wchar_t* expected;
    } cases[] = {
        {L"Meeting %1 at %2 (%1)", {L"42", L"10:00", nullptr, nullptr}, L"Meeting 42 at 10:00 (42)"},
        {nullptr, {L"a", L"b", L"c", L"d"}, L""},
        {L"", {L"a", nullptr, nullptr, nullptr}, L""},
        {L"no placeholders here", {L"a", L"b", L"c", L"d"}, L"no placeholders here"},
        {L"%4%3%2%1", {L"1", L"2", L"3", L"4"}, L"4321"},
        // A value holding a later placeholder has it filled by the later step...
        {L"%1", {L"%2", L"x", nullptr, nullptr}, L"x"},
        {L"[%1]", {L"%3%4", L"-", L"c", L"d"}, L"[cd]"},
        // ...while one holding an earlier placeholder keeps it.
        {L"%2", {L"a", L"%1", nullptr, nullptr}, L"%1"},
        {L"%%1", {L"v", nullptr, nullptr, nullptr}, L"%v"},
        {L"%10", {L"v", nullptr, nullptr, nullptr}, L"v0"},
        {L"%0 %5 % %", {L"a", L"b", L"c", L"d"}, L"%0 %5 % %"},
        {L"a%1b%2c", {L"", nullptr, nullptr, nullptr}, L"abc"},
        {L"%1%1%1", {L"%1", nullptr, nullptr, nullptr}, L"%1%1%1"},
        {L"\u00E9%1\U0001F600", {L"\u0100", nullptr, nullptr, nullptr}, L"\u00E9\u0100\U0001F600"},
    };
    for (const auto& c : cases) {
        // Starts with other text, so a row that expects an empty result also proves that the old
        // content was replaced. This includes the null format, which still returns true.
        FGStr<wchar_t> target(L"previous text");
        EXPECT_TRUE(FComResource::FormatResource(target, c.format, c.values[0], c.values[1], c.values[2],
                                                 c.values[3]));
        EXPECT_EQ(text(target), c.expected) << (c.format ? c.format : L"(null)");
    }
}

TEST(FormatResourceTest, FormatMayBeTheTargetsOwnText)
{
    FGStr<wchar_t> target(L"%1 and %2");
    // The format and the second value both point into the target. Offset 3 is "and %2", and it has
    // to be read as it stood before the target is rewritten: first "this and %2", then "this and
    // and %2".
    EXPECT_TRUE(FComResource::FormatResource(target, target.str(), L"this", target.str() + 3, nullptr, nullptr));
    EXPECT_EQ(text(target), L"this and and %2");
}

class GetEnvTest : public ::testing::Test {
protected:
    static constexpr const char* kName = "KMO_RESOURCE_TEST_VARIABLE";
    // Also runs after a failed assertion, so the variable never reaches the next test.
    void TearDown() override { unsetenv(kName); }
};

TEST_F(GetEnvTest, ValueBytesAreWidenedOneUnitEach)
{
    // The bytes C3 A9 are one character in UTF-8 but must give two units here. FF has to become
    // 0xFF, not a sign-extended negative value.
    const struct {
        const char* value;  // nullptr: unset
        std::wstring expected;
    } cases[] = {
        {nullptr, L""},
        {"", L""},
        {"/home/user", L"/home/user"},
        {"\xC3\xA9", std::wstring{0xC3, 0xA9}},
        {"\xFF\x80 x", std::wstring{0xFF, 0x80, L' ', L'x'}},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ASSERT_EQ(setenv(kName, c.value, 1), 0);
        } else {
            ASSERT_EQ(unsetenv(kName), 0);
        }
        const FMStr<wchar_t> value = FAppContext::getEnv(kName);
        // Compared separately from the text; an unset variable and an empty one both give length
        // 0.
        EXPECT_EQ(value.length(), static_cast<long>(c.expected.size())) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(text(value), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(GetEnvTest, NullNameGivesAnEmptyBuilder)
{
    EXPECT_EQ(FAppContext::getEnv(nullptr).length(), 0);
}

}  // namespace
