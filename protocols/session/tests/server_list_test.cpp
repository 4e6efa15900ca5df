// The server-list text: the content test, the reader, the writer and the
// built-in update-server list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "FComSessionFinder.h"

using namespace FSpace;

namespace {

// Pins how server-list text of the form from-to:host;host is checked, read and written, and how
// the three built-in list addresses are made. The content test and the reader each run over a
// table of cases, and the writer's output goes back through the reader. Comparisons use this plain
// struct with its generated equality: one helper copies the library's lists into vectors of it,
// the other builds library lists from it. The address tests change a process-wide template and an
// environment variable, which their fixture resets after each test.
struct Range {
    int32_t from;
    int32_t to;
    std::vector<std::wstring> hosts;
    bool operator==(const Range&) const = default;
};

std::vector<Range> ranges(const FList<FComSessionFinder::ServerRange>& list)
{
    std::vector<Range> out;
    for (const auto& range : list) {
        Range r{range.from, range.to, {}};
        for (const auto& host : range.hosts) {
            r.hosts.push_back(host.c_str());
        }
        out.push_back(r);
    }
    return out;
}

FList<FComSessionFinder::ServerRange> list(const std::vector<Range>& in)
{
    FList<FComSessionFinder::ServerRange> out;
    for (const auto& r : in) {
        FComSessionFinder::ServerRange range;
        range.from = r.from;
        range.to = r.to;
        for (const auto& host : r.hosts) {
            range.hosts.add(FGStr<wchar_t>(host.c_str()));
        }
        out.add(range);
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to share the namespace of Range.
// Each wide character is narrowed to char, which keeps ASCII host names readable but not others.
void PrintTo(const Range& r, std::ostream* os)
{
    *os << r.from << "-" << r.to << " [";
    for (const auto& h : r.hosts) {
        *os << "'" << std::string(h.begin(), h.end()) << "' ";
    }
    *os << "]";
}

// ---------------------------------------------------------------------------
// Content test

struct ContentCase {
    const char* name;
    const char* text;
    bool passes;
};

void PrintTo(const ContentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerListContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ServerListContent, Decides)
{
    // The text is streamed only when the check fails, and GoogleTest prints a null pointer as
    // (null), so the null case can be reported too.
    EXPECT_EQ(checkUpdateServerContent(GetParam().text), GetParam().passes) << GetParam().text;
}

// The rows agree with lines split at line feeds alone, a carriage return staying in its line. A
// blank CR LF line then holds one character and no hyphen and fails, while a blank LF line is
// empty and passes. Likewise the return counts as something after the colon in the CR LF case,
// where the LF case has nothing there.
const ContentCase kContentCases[] = {
    {"CrLfWithLastLineEnded", "1-2:a\r\n3-4:b\r\n", true},
    {"CrLfWithoutLastLineEnd", "1-2:a\r\n3-4:b", true},
    {"CrLfCrLfFails", "1-2:a\r\n\r\n3-4:b\r\n", false},
    {"ColonEndingACrLfLine", "1-2:\r\n", true},
    {"ColonEndingABareLfLine", "1-2:\n", false},
    {"BareLfLines", "1-2:a\n3-4:b\n", true},
    {"EmptyLinesBetweenBareLfLines", "1-2:a\n\n3-4:b\n\n", true},
    {"LettersForBounds", "a-b:h", true},
    {"HostWithPortAndHyphens", "1-2:my-host:8080;b", true},
    {"NullText", nullptr, false},
    {"EmptyText", "", false},
    {"OnlyEmptyLines", "\n\n\n", false},
    {"HyphenFirst", "-1-2:h", false},
    {"NothingBetweenHyphenAndColon", "1-:h", false},
    {"NoHyphen", "12:h", false},
    {"NoColon", "1-2", false},
    {"HyphenOnlyAfterColon", "12:a-b", false},
    {"SecondLineBad", "1-2:a\nrubbish\n", false},
};

// The case names become part of the test names, so they have to be unique within the table and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, ServerListContent, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reader

struct DecodeCase {
    const char* name;
    const wchar_t* text;
    std::vector<Range> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerListDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ServerListDecode, GivesTheRanges)
{
    EXPECT_EQ(ranges(FComSessionFinder::decodeServerList(GetParam().text)), GetParam().expected);
}

// Unlike the content test, the reader ends a line at CR LF only and skips a bad line instead of
// refusing the text. A bound stops at its first non-digit and keeps the low 32 bits: 4294967297 is
// 2^32 + 1 and reads as 1, and 99999999999 less 23 times 2^32 gives 1215752191.
const DecodeCase kDecodeCases[] = {
    {"CrLfWithLastLineEnded", L"1-2:a;b\r\n3-4:c\r\n", {{1, 2, {L"a", L"b"}}, {3, 4, {L"c"}}}},
    {"CrLfWithoutLastLineEnd", L"1-2:a\r\n3-4:b", {{1, 2, {L"a"}}, {3, 4, {L"b"}}}},
    {"ColonEndingALine", L"1-2:\r\n", {{1, 2, {L""}}}},
    {"BareLfIsOneLine", L"1-2:a\n3-4:b\n", {{1, 2, {L"a\n3-4:b\n"}}}},
    {"HostWithPortAndHyphenatedHost", L"10-20:h.example:8080;my-host\r\n", {{10, 20, {L"h.example:8080", L"my-host"}}}},
    {"EmptyHostsKept", L"1-2:;a;\r\n", {{1, 2, {L"", L"a", L""}}}},
    {"TwoHyphensSkipped", L"1--2:h\r\n-5-2:h\r\n7-8:ok\r\n", {{7, 8, {L"ok"}}}},
    {"LettersReadAsZero", L"a-b:h\r\n", {{0, 0, {L"h"}}}},
    {"DigitsThenLetters", L"12ab-3x4:h\r\n", {{12, 3, {L"h"}}}},
    {"BlanksMakeZeroAndStayInHosts", L" 5-6: h ;x \r\n", {{0, 6, {L" h ", L"x "}}}},
    {"BoundsWrapIn32Bits", L"4294967297-4294967296:h\r\n", {{1, 0, {L"h"}}}},
    {"BoundWrapsToNegative", L"2147483648-99999999999:h\r\n", {{INT32_MIN, 1215752191, {L"h"}}}},
    {"NoColonSkipped", L"1-2\r\n3-4:h\r\n", {{3, 4, {L"h"}}}},
    {"NoHyphenSkipped", L"12:h\r\n", {}},
    {"EmptyText", L"", {}},
    {"NullText", nullptr, {}},
};

INSTANTIATE_TEST_SUITE_P(Texts, ServerListDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Writer

TEST(ServerListEncode, EmptyListGivesEmptyText)
{
    const FGStr<wchar_t> text = FComSessionFinder::encodeServerList(FList<FComSessionFinder::ServerRange>());
    // The expected pointer is null, not an empty string, so users of str() have to allow for that.
    EXPECT_EQ(text.str(), nullptr);
}

TEST(ServerListEncode, WritesEveryRangeWithHostsAndReadsBack)
{
    const auto written =
        FComSessionFinder::encodeServerList(list({{1, 2, {L"a", L"my-host:81"}}, {5, 5, {}}, {7, 9, {L""}}}));
    // 5-5 has no hosts and gets no line, whereas 7-9 has one empty host and is written with
    // nothing after the colon.
    EXPECT_STREQ(written.c_str(), L"1-2:a;my-host:81\r\n7-9:\r\n");
    EXPECT_EQ(ranges(FComSessionFinder::decodeServerList(written.c_str())),
              (std::vector<Range>{{1, 2, {L"a", L"my-host:81"}}, {7, 9, {L""}}}));
}

TEST(ServerListEncode, NegativeBoundIsWrittenAndDroppedOnReading)
{
    const auto written = FComSessionFinder::encodeServerList(list({{-3, 4, {L"c"}}, {1, 2, {L"d"}}}));
    // The minus sign puts a second hyphen in the line. The reader drops just that line, but the
    // content test refuses the text as a whole.
    EXPECT_STREQ(written.c_str(), L"-3-4:c\r\n1-2:d\r\n");
    EXPECT_FALSE(checkUpdateServerContent("-3-4:c\r\n1-2:d\r\n"));
    EXPECT_EQ(ranges(FComSessionFinder::decodeServerList(written.c_str())), (std::vector<Range>{{1, 2, {L"d"}}}));
}

// ---------------------------------------------------------------------------
// Built-in update-server list

class BuiltInList : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both settings outlive a test, so without this a later test would see the template or
        // variable of an earlier one.
        FComSessionFinder::setUpdateHostTemplate(nullptr);
        unsetenv(FComSessionFinder::UpdateHostTemplateVariable);
    }
};

TEST_F(BuiltInList, UnconfiguredBuildNamesHostsThatNeverResolve)
{
    // The variable may come from the environment that runs the tests and would then change the
    // expected names.
    unsetenv(FComSessionFinder::UpdateHostTemplateVariable);
    EXPECT_STREQ(FComSessionFinder::getDefaultInitServerList().c_str(),
                 L"http://update1.kalmodesk.invalid/serversv3.txt;http://update2.kalmodesk.invalid/serversv3.txt;"
                 L"http://update3.kalmodesk.invalid/serversv3.txt;");
}

TEST_F(BuiltInList, ConfiguredTemplateWinsOverEnvironment)
{
    setenv(FComSessionFinder::UpdateHostTemplateVariable, "env%num%.invalid", 1);
    EXPECT_STREQ(FComSessionFinder::getDefaultInitServerList().c_str(),
                 L"http://env1.invalid/serversv3.txt;http://env2.invalid/serversv3.txt;"
                 L"http://env3.invalid/serversv3.txt;");
    // The variable is still set at this point, so the new addresses show that the template comes
    // first.
    FComSessionFinder::setUpdateHostTemplate(L"127.0.0.%num%:8080");
    EXPECT_STREQ(FComSessionFinder::getDefaultInitServerList().c_str(),
                 L"http://127.0.0.1:8080/serversv3.txt;http://127.0.0.2:8080/serversv3.txt;"
                 L"http://127.0.0.3:8080/serversv3.txt;");
}

TEST_F(BuiltInList, EveryPlaceholderIsReplaced)
{
    FComSessionFinder::setUpdateHostTemplate(L"u%num%-%num%");
    EXPECT_STREQ(FComSessionFinder::getDefaultInitServerList().c_str(),
                 L"http://u1-1/serversv3.txt;http://u2-2/serversv3.txt;http://u3-3/serversv3.txt;");
}

}  // namespace
