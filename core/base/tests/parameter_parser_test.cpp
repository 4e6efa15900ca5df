/*
 * Feeds comma-separated wide strings to the parser and checks the items it yields. One test runs a
 * table of texts through a helper that reads the items back by index; the other reads items as
 * numbers and asks for indexes that have no item. Each text gets its own parser, so no case
 * depends on another.
 */
#include "FParameterParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FSpace;

namespace {

std::vector<std::wstring> itemsOf(const wchar_t* text)
{
    const FParameterParser parser{FGStr<wchar_t>(text)};
    std::vector<std::wstring> out;
    for (long i = 0; i < parser.getNumberOfParameters(); ++i) {
        out.emplace_back(parser.getString(i).c_str());
    }
    return out;
}

struct ParseCase {
    const wchar_t* text;
    std::vector<std::wstring> items;
};

TEST(ParameterParser, ItemsOfEveryGrammarRule)
{
    const ParseCase cases[] = {
        {L"", {}},
        {L"a,b,c", {L"a", L"b", L"c"}},
        {L"1,0,prog,args", {L"1", L"0", L"prog", L"args"}},
        {L",", {L"", L""}},
        {L"a,,", {L"a", L"", L""}},
        {L"a,", {L"a"}},
        {L",a", {L"", L"a"}},
        {L"x", {L"x"}},
        {L"#", {L","}},
        {L"\"", {L"\""}},
        {L"A#B", {L"A,B"}},
        {L"\"A#B\"", {L"A#B"}},
        {L"\"a,b\",c", {L"a,b", L"c"}},
        // The character after a closing quote is skipped; the next comma is an item.
        {L"\"a\"x,b", {L"a", L"", L"b"}},
        {L"\"a\"xb", {L"a", L"b"}},
        {L"\"q\\\"t\"", {L"q\"t"}},
        {L"\"a\\\\b\"", {L"a\\b"}},
        {L"a\\,b,c", {L"a\\,b", L"c"}},
        // Items still open at the end are lost.
        {L"1,2,\"abc", {L"1", L"2"}},
        {L"1,ab\\", {L"1"}},
        {L"1,a\\b", {L"1"}},
        {L"\"\"", {L""}},
        {L"\"\",b", {L"", L"b"}},
        {L"ab", {L"ab"}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(itemsOf(c.text), c.items) << c.text;
    }
}

TEST(ParameterParser, NumbersAndIndexesOutOfRange)
{
    // A number ends at the first character that does not fit, so -12x gives -12, while x12 and a
    // lone minus give 0. 4294967297 is 2^32 + 1 and comes out as 1.
    const FParameterParser parser{FGStr<wchar_t>(L"-12x,x12,-,42,,4294967297,-2147483648")};
    ASSERT_EQ(parser.getNumberOfParameters(), 7);
    const int expected[] = {-12, 0, 0, 42, 0, 1, INT32_MIN};
    for (long i = 0; i < 7; ++i) {
        EXPECT_EQ(parser.getInt32(i), expected[i]) << i;
    }
    // With seven items, 7 is the first index past the end. Indexes outside the range give an empty
    // string and 0.
    for (const long index : {-1L, 7L, 1000L}) {
        EXPECT_TRUE(parser.getString(index).isEmpty()) << index;
        EXPECT_EQ(parser.getInt32(index), 0) << index;
    }
    EXPECT_EQ(parser.getString(3), L"42");
}

}  // namespace
