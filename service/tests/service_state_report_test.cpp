// The state reports' differences: the text of each report against the
// memory of what was reported, its escaping, the server's table that the
// texts rebuild, and the service's sending only while reporting is active.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KmoStateReport.h"
#include "LoopbackStateTable.h"
#include "state_report_support.h"

using namespace StateReportTest;
using FSpace::Server::LoopbackStateTable;

namespace {

// Keeps the order of the pairs, which matters because additions are written in the values' order.
KmoStateValues valuesOf(const std::vector<std::pair<std::wstring, std::wstring>>& pairs)
{
    KmoStateValues values;
    for (const auto& pair : pairs) {
        values.add(FGStr<wchar_t>(pair.first.c_str()), FGStr<wchar_t>(pair.second.c_str()));
    }
    return values;
}

std::wstring report(KmoStateValues& memory, const wchar_t* prefix,
                    const std::vector<std::pair<std::wstring, std::wstring>>& pairs)
{
    // The memory is both read and updated: the text is the difference to it, and afterwards it
    // holds the new values. The result is copied into the wstring before the temporary string goes
    // away.
    return takeStateReport(memory, prefix, valuesOf(pairs)).c_str();
}

// A vector and not a map, so that a comparison also covers the memory's order.
std::vector<std::pair<std::wstring, std::wstring>> contentOf(const KmoStateValues& memory)
{
    std::vector<std::pair<std::wstring, std::wstring>> content;
    for (const auto& pair : memory) {
        content.emplace_back(pair.key.c_str(), pair.value.c_str());
    }
    return content;
}

}  // namespace

TEST(StateReportText, GoldenDifference)
{
    KmoStateValues memory;
    EXPECT_EQ(report(memory, L"a", {{L"A", L"1"}, {L"AB", L"2"}}), L"+A=1\r\n+AB=2");
    // The changed A gets a single addition line with no removal before it. AB is under the prefix
    // but missing from the new values, so it is withdrawn, and removals come first.
    EXPECT_EQ(report(memory, L"a", {{L"A", L"3"}}), L"-AB\r\n+A=3");
    EXPECT_EQ(contentOf(memory), (std::vector<std::pair<std::wstring, std::wstring>>{{L"A", L"3"}}));
}

TEST(StateReportText, EdgeCases)
{
    struct Step {
        const wchar_t* prefix;
        std::vector<std::pair<std::wstring, std::wstring>> values;
        std::wstring text;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The steps of a case share one memory, so each expected text depends on the steps before it.
    // An empty text means that nothing would be sent.
    const std::vector<Case> cases = {
        {"the same values twice send nothing the second time",
         {{L"os-version", {{L"OS-version", L"Linux 6.1.0"}}, L"+OS-version=Linux 6.1.0"},
          {L"os-version", {{L"OS-version", L"Linux 6.1.0"}}, L""}}},
        {"an empty set withdraws every key under the prefix, only those",
         {{L"session", {{L"Session[501].ID", L"501"}, {L"Session[501].Type", L""}}, L"+Session[501].ID=501\r\n+Session[501].Type="},
          {L"os-version", {{L"OS-version", L"Linux"}}, L"+OS-version=Linux"},
          {L"session", {}, L"-Session[501].ID\r\n-Session[501].Type"},
          {L"session", {}, L""}}},
        {"the prefix matches A to Z without case",
         {{L"rdp-enabled", {{L"RDP-enabled", L"1"}}, L"+RDP-enabled=1"}, {L"rdp-enabled", {}, L"-RDP-enabled"}}},
        {"a stored key that starts with the prefix is under it",
         {{L"MEM-status-total-physical", {{L"MEM-status-total-physical", L"17179869184"}},
           L"+MEM-status-total-physical=17179869184"},
          {L"MEM-status-total", {{L"MEM-status-total", L"0"}}, L"-MEM-status-total-physical\r\n+MEM-status-total=0"}}},
        {"backslash, CR and LF are escaped, = + - are not",
         {{L"x", {{L"x", std::wstring(L"C:\\x\ny")}}, L"+x=C:\\\\x\\ny"},
          {L"x", {{L"x", std::wstring(L"a=b+c-d\r")}}, L"+x=a=b+c-d\\r"}}},
        {"a value that becomes empty is an addition line with nothing after =",
         {{L"k", {{L"k", L"text"}}, L"+k=text"}, {L"k", {{L"k", L""}}, L"+k="}}},
        {"keys are compared with case: a key differing in case only is withdrawn and added",
         {{L"k", {{L"Key", L"1"}}, L"+Key=1"}, {L"k", {{L"KEY", L"1"}}, L"-Key\r\n+KEY=1"}}},
        {"a value outside the prefix is added but never withdrawn by it",
         {{L"a", {{L"b", L"1"}}, L"+b=1"}, {L"a", {}, L""}}},
        {"removals come in the memory's order, additions in the values' order",
         {{L"s", {{L"s1", L"1"}, {L"s2", L"2"}, {L"s3", L"3"}}, L"+s1=1\r\n+s2=2\r\n+s3=3"},
          {L"s", {{L"s4", L"4"}, {L"s2", L"two"}}, L"-s1\r\n-s3\r\n+s4=4\r\n+s2=two"}}},
        {"an empty prefix covers every key",
         {{L"a", {{L"a", L"1"}}, L"+a=1"}, {L"b", {{L"b", L"2"}}, L"+b=2"}, {L"", {}, L"-a\r\n-b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KmoStateValues memory;
        LoopbackStateTable table;
        for (const Step& step : c.steps) {
            EXPECT_EQ(report(memory, step.prefix, step.values), step.text);
            // The table takes the same texts as the server would. It must accept each of them, the
            // empty one included, and hold the memory's pairs after each step, not only at the
            // end.
            EXPECT_TRUE(table.apply(step.text));
            std::map<std::wstring, std::wstring> expected;
            for (const auto& pair : contentOf(memory)) {
                expected.insert(pair);
            }
            EXPECT_EQ(table.values(), expected);
        }
    }
}

TEST(StateReportText, Escaping)
{
    EXPECT_EQ(std::wstring(cppStrEncode(nullptr).c_str()), L"");
    EXPECT_EQ(std::wstring(cppStrEncode(L"").c_str()), L"");
    // Each backslash, CR and LF becomes two characters and the n stays one, so 5 characters turn
    // into 9.
    EXPECT_EQ(std::wstring(cppStrEncode(L"\\\r\n\\n").c_str()), L"\\\\\\r\\n\\\\n");
    const FMStr<wchar_t> reserved = cppStrEncode(L"abc");
    // Room for twice the length, the case where each of the three characters has to be escaped.
    EXPECT_GE(reserved.capacity(), 6);
    // The second text is two backslashes and an r: unescaping must read the doubled backslash as a
    // pair and not take its second half together with the r for a CR. The third ends in a
    // backslash, which must not swallow what follows.
    for (const std::wstring& text : {std::wstring(L"C:\\x\ny"), std::wstring(L"\\\\r"), std::wstring(L"end\\")}) {
        EXPECT_EQ(LoopbackStateTable::unescape(cppStrEncode(text.c_str()).c_str()), text);
    }
}

TEST(StateReportTable, RefusesBadLinesAndBoundsItsKeys)
{
    LoopbackStateTable table;
    // Refused are the line without a sign, the addition without an equals sign and the empty line.
    // The others still take effect although the call returns false: a is added and removed, and c
    // is split at its first equals sign only.
    EXPECT_FALSE(table.apply(L"+a=1\r\nnoise\r\n+b\r\n\r\n-a\r\n+c=x=y"));
    EXPECT_EQ(table.refusedLines(), 3u);
    EXPECT_EQ(table.values(), (std::map<std::wstring, std::wstring>{{L"c", L"x=y"}}));
    std::wstring many;
    // This makes MaxKeys + 1 new keys while c already holds one place, so the last two find the
    // table full.
    for (size_t i = 0; i <= LoopbackStateTable::MaxKeys; ++i) {
        many += L"+k" + std::to_wstring(i) + L"=v\r\n";
    }
    many += L"+c=changed";
    EXPECT_FALSE(table.apply(many));
    EXPECT_EQ(table.values().size(), LoopbackStateTable::MaxKeys);
    // The bound stops new keys only; a key already in the table can still change when it is full.
    EXPECT_EQ(table.values().at(L"c"), L"changed");
}

namespace {

// Leaves building the service to the test, which sets its clock on the platform first.
struct StateReportService : ::testing::Test {
    void SetUp() override { settings(""); }
    void settings(const std::string& children)
    {
        ASSERT_TRUE(root.writeSettings(
            ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n" + children)));
    }

    ServiceRoot root;
    ProbePlatform platform;
    ServiceTestContainer host{root};
};

}  // namespace

TEST_F(StateReportService, InactiveReportsFillTheMemoryAndSendNothing)
{
    // Declared before the service, so it outlives the service that uses it.
    SteppedClock clock;
    platform.setStateReaderClock(&clock);
    ReportingService service(host, platform);
    const KmoStateValues values = valuesOf({{L"OS-version", L"Linux 6.1.0"}});
    // No good reply has come yet, so reporting is inactive: the difference is taken into the
    // memory but its text is not sent.
    service.partialUpdateServiceStates(L"os-version", values);
    EXPECT_TRUE(service.updates().empty());
    EXPECT_EQ(service.reportedStateCount(), 1u);

    // Active now: the same values are no difference.
    service.replyGood();
    ASSERT_TRUE(clock.waitForReader());
    service.partialUpdateServiceStates(L"os-version", values);
    // Going active doesn't empty the memory, so values reported while inactive are not sent later
    // on their own account.
    EXPECT_TRUE(service.updates().empty());

    // The clock is not ticked here, so the reader can't forward the error first; it has to travel
    // with the next state report.
    ASSERT_EQ(platform.preferences().setData(L"AutoupdateError", L"Download failed - HTTP Error 404"), 0u);
    service.partialUpdateServiceStates(L"os-version", valuesOf({{L"OS-version", L"Linux 6.2.0"}}));
    const auto updates = service.takeUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].online);
    EXPECT_EQ(updates[0].state, L"+OS-version=Linux 6.2.0");
    EXPECT_EQ(updates[0].error, L"Download failed - HTTP Error 404");

    service.sendCurrentState(L"+x=1");
    // The text goes out as it was given, without a comparison with the memory.
    EXPECT_EQ(service.takeStates(), std::vector<std::wstring>{L"+x=1"});
    service.onOffline();
    service.sendCurrentState(L"+x=2");
    // The updates were taken before, so an empty list shows that the second text was dropped and
    // not kept for later.
    EXPECT_TRUE(service.updates().empty());
}
