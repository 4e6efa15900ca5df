// The server finder against the loopback fixture: the list from three
// update hosts at once, the held list, the race and its short cut, the proxy
// requirement through tinyproxy, and the connection context.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "finder_support.h"

using namespace FSpace;
using namespace findertest;
using FSpace::Testing::ProxyCallback;

namespace {

// Shortens the request time-out for all tests built on it, so a host that never answers costs one
// second. The inherited TearDown puts the time-out back.
class Finder : public HostsTest {
protected:
    void SetUp() override
    {
        HostsTest::SetUp();
        shortRequestTimeOut();
    }
};

// ---------------------------------------------------------------------------
// The list

TEST_F(Finder, BuiltInListReachesThreeUpdateHostsAtOnce)
{
    const std::string list = "1-9:" + host(1) + "\r\n10-19:" + host(2) + "\r\n";
    // Each host plays one part: the first is held to the end, the second fails at once, and the
    // third has the good list but waits for its gate. The test thereby decides the order in which
    // the answers come.
    s_hosts->script({"127.0.0.1 /serversv3.txt gate=" + gate("slow"),
                     "127.0.0.2 /serversv3.txt status=404 body=" + hex("gone"),
                     "127.0.0.3 /serversv3.txt gate=" + gate("good") + " body=" + hex(list)});
    // Earlier tests of the suite may have asked for the same path, so the wait below looks for
    // three more than this.
    const int before = s_hosts->requestsFor("/serversv3.txt");
    TestFinder finder;
    EXPECT_EQ(finder.updateList(), wide(listUrl(1) + listUrl(2) + listUrl(3)));
    ASSERT_TRUE(finder.findServers());
    // All three are asked before any of them has a usable answer.
    ASSERT_TRUE(s_hosts->server().waitFor([&](const auto& requests) {
        int n = 0;
        for (const auto& r : requests) {
            n += r.target == "/serversv3.txt" ? 1 : 0;
        }
        return n >= before + 3;
    }));
    // The failure is reported while the other two hosts are still open, not gathered up for the
    // end.
    ASSERT_TRUE(finder.record->waitFor("ListFailure"));
    EXPECT_FALSE(finder.findServers());  // the list search still runs
    // Opened only after the failure was recorded, which fixes the order of the two hooks compared
    // below.
    open("good");
    ASSERT_TRUE(finder.record->waitFor("ListRetrieved"));
    // This host answers after the list was taken. The exact hook list below shows that it adds
    // neither a failure nor a second retrieval.
    open("slow");
    ASSERT_TRUE(finder.waitIdle());

    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"ListFailure", "ListRetrieved"}));
    const HookCall failure = finder.record->of("ListFailure")[0];
    EXPECT_EQ(failure.code, 404);
    EXPECT_EQ(failure.source, "Http-Error: 404");
    EXPECT_EQ(failure.description, "http://" + host(2) + "/serversv3.txt");
    EXPECT_NE(failure.thread, std::this_thread::get_id());
    EXPECT_NE(finder.record->of("ListRetrieved")[0].thread, std::this_thread::get_id());
    // Decoding the served list and encoding it again gives the same text, line ends included.
    EXPECT_EQ(finder.ranges(), wide(list));
    // The host whose list was taken is kept for update addresses.
    EXPECT_EQ(std::wstring(finder.UpdateServerAddress().c_str()), wide(host(3)));
}

TEST_F(Finder, HeldListIsReportedFromTheWorkerWithoutARequest)
{
    s_hosts->script({"* /serversv3.txt body=" + hex("5-6:" + host(1) + "\r\n")});
    TestFinder finder;
    // With a single address the first retrieval takes one request and has no race between hosts.
    finder.setUpdateList(wide(listUrl(1)));
    ASSERT_TRUE(finder.findServers());
    ASSERT_TRUE(finder.record->waitFor("ListRetrieved"));
    ASSERT_TRUE(finder.waitIdle());
    // Taken when the finder is idle, so no request of the first search can come in later and
    // disturb the comparison.
    const size_t requests = s_hosts->server().requests().size();

    for (int round = 2; round <= 3; ++round) {
        ASSERT_TRUE(finder.findServers());
        // The record counts from the start, so rounds 2 and 3 wait for the second and third
        // report. The matching entry has index round - 1.
        ASSERT_TRUE(finder.record->waitFor("ListRetrieved", round));
        EXPECT_NE(finder.record->of("ListRetrieved")[round - 1].thread, std::this_thread::get_id());
    }
    // The report came from another thread, yet the list search was not started for it.
    EXPECT_FALSE(finder.updateServerSearch().Busy());
    EXPECT_EQ(s_hosts->server().requests().size(), requests);
    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"ListRetrieved", "ListRetrieved", "ListRetrieved"}));
}

// An answer from the update host that yields no usable ranges, with the hooks it causes.
struct AnswerCase {
    const char* name;
    std::string body;
    // The ranges held afterwards: those set while the request ran, or none.
    bool keepsRanges;
    // The complete and ordered list of hooks. A body turned down by the first test gives
    // ListFailure and ListMissing, one that passes but holds nothing gives only ListMissing.
    std::vector<std::string> hooks;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the time-out and fixture from Finder and the case from the parameter interface.
class FinderAnswer : public Finder, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FinderAnswer, WithoutUsableRangesReportsTheListMissing)
{
    const AnswerCase& c = GetParam();
    // Held by a gate, so the ranges can be set between the request and its answer.
    s_hosts->script({"127.0.0.1 /serversv3.txt gate=" + gate("answer") + " body=" + hex(c.body)});
    TestFinder finder;
    finder.setUpdateList(wide(listUrl(1)));
    const size_t before = s_hosts->server().requests().size();
    ASSERT_TRUE(finder.findServers());
    // Waits until the request has arrived. Setting the ranges sooner could place them ahead of the
    // download, where findServers would find a list already held.
    ASSERT_TRUE(s_hosts->server().waitFor([&](const auto& requests) { return requests.size() > before; }));
    // The session hands a list while the download runs.
    finder.setRanges(L"1-2:a\r\n3-4:b\r\n");
    open("answer");
    ASSERT_TRUE(finder.record->waitFor("ListMissing"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), c.hooks);
    for (const auto& failure : finder.record->of("ListFailure")) {
        // The transfer itself succeeded, so a failure has to come from the finder's own look at
        // the body and not carry an HTTP error.
        EXPECT_EQ(failure.source, "LocalCheck") << failure.description;
    }
    // A body that fails the test leaves the ranges set meanwhile in place. One that passes
    // replaces them, even when no range can be read from it.
    EXPECT_EQ(finder.ranges(), c.keepsRanges ? L"1-2:a\r\n3-4:b\r\n" : L"");
}

// The body that starts with a zero byte needs its length given, because a plain literal would end
// there: one zero and the seven characters of "1-2:h" with its line end make 8. The literal is
// split because "\01" would be read as one octal escape.
const AnswerCase kAnswers[] = {
    {"Empty", "", true, {"ListFailure", "ListMissing"}},
    {"StartsWithNul", std::string("\0" "1-2:h\r\n", 8), true, {"ListFailure", "ListMissing"}},
    {"NotAList", "rubbish", true, {"ListFailure", "ListMissing"}},
    {"PassesTheTestButHoldsNoRange", "1-2-3:h", false, {"ListMissing"}},
};

// The case name becomes the end of the test name, so it may hold only letters, digits and
// underscores. It also makes the gate name differ from case to case.
INSTANTIATE_TEST_SUITE_P(Answers, FinderAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Finder, OversizedListFailsItsHost)
{
    // The body has 2 MiB, which is above the limit that applies when none is configured.
    s_hosts->script({"127.0.0.1 /serversv3.txt len=2097152"});
    TestFinder finder;
    finder.setUpdateList(wide(listUrl(1)));
    ASSERT_TRUE(finder.findServers());
    ASSERT_TRUE(finder.record->waitFor("ListMissing"));
    ASSERT_TRUE(finder.waitIdle());
    ASSERT_EQ(finder.record->hooks(), (std::vector<std::string>{"ListFailure", "ListMissing"}));
    // The code has its highest bit set and is negative as an int, so it is compared as unsigned to
    // match the hexadecimal form.
    EXPECT_EQ(static_cast<unsigned>(finder.record->of("ListFailure")[0].code), 0x80000003u);
    EXPECT_EQ(finder.ranges(), L"");
}

TEST_F(Finder, BodyLimitComesFromTheSettingOrTheEnvironment)
{
    struct Case {
        const char* name;
        unsigned long long configured;  // 0: not configured
        const char* environment;        // null: unset
        bool passes;                    // a list of about 20 bytes
    };
    // With a port of five digits the list has 21 bytes: 4 for "1-9:", 15 for the host and 2 for
    // the line end. Limits of 10 and 14 therefore stop it and 100 lets it pass. If "14x" were read
    // as 14, the last case would fail, so its passing shows that the whole value is ignored.
    const Case cases[] = {
        {"DefaultTakesIt", 0, nullptr, true},
        {"ConfiguredBelowIt", 10, nullptr, false},
        {"EnvironmentBelowIt", 0, "14", false},
        {"ConfiguredWinsOverEnvironment", 100, "14", true},
        {"MalformedEnvironmentIgnored", 0, "14x", true},
    };
    const std::string list = "1-9:" + host(1) + "\r\n";
    s_hosts->script({"127.0.0.1 /serversv3.txt body=" + hex(list)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets both the static value and the variable, also when it wants neither, so
        // nothing is left over from the case before.
        FComSessionFinder::setSearchMaxLength(c.configured);
        if (c.environment != nullptr) {
            setenv(FComSessionFinder::SearchMaxLengthVariable, c.environment, 1);
        } else {
            unsetenv(FComSessionFinder::SearchMaxLengthVariable);
        }
        TestFinder finder;
        finder.setUpdateList(wide(listUrl(1)));
        ASSERT_TRUE(finder.findServers());
        ASSERT_TRUE(finder.waitIdle());
        const std::vector<std::string> expected =
            c.passes ? std::vector<std::string>{"ListRetrieved"} : std::vector<std::string>{"ListFailure", "ListMissing"};
        EXPECT_EQ(finder.record->hooks(), expected);
    }
    // TearDown resets the configured limit but not the environment, which belongs to the whole
    // process.
    unsetenv(FComSessionFinder::SearchMaxLengthVariable);
}

TEST_F(Finder, EmptyUpdateListReportsTheListMissing)
{
    TestFinder finder;
    finder.setUpdateList(L"");
    // The start succeeds even with no address to ask, and the result comes through the hook. No
    // host was tried, so no ListFailure precedes it.
    ASSERT_TRUE(finder.findServers());
    ASSERT_TRUE(finder.record->waitFor("ListMissing"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), std::vector<std::string>{"ListMissing"});
}

// ---------------------------------------------------------------------------
// The race

TEST_F(Finder, RacePicksTheFastest200AndReportsTheHostsFailingBeforeIt)
{
    // The only host answering 200 is held back, so both failures are in before there is a winner.
    s_hosts->script({"127.0.0.1 / status=503", "127.0.0.2 / gate=" + gate("winner"), "127.0.0.3 / status=404",
                     "127.0.0.2 /late gate=" + gate("never")});
    TestFinder finder;
    // The number 7 falls into 1-10 only. The second range is there because a single one would be
    // settled by the short cut without a race.
    finder.setRanges((L"1-10:" + whost(1) + L";" + whost(2) + L";" + whost(3) + L"\r\n20-30:unused\r\n").c_str());
    ASSERT_TRUE(finder.challengeBestServer(7));
    // Once a winner is known, later failures need not be reported, so both errors are awaited
    // before its gate is opened.
    ASSERT_TRUE(finder.record->waitFor("ChallengeError", 2));
    // A second race while this one runs is refused without a report.
    EXPECT_FALSE(finder.challengeBestServer(7));
    open("winner");
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());

    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"ChallengeError", "ChallengeError", "ChallengeFinished"}));
    std::vector<int> codes;
    for (const auto& error : finder.record->of("ChallengeError")) {
        codes.push_back(error.code);
        EXPECT_EQ(error.source, "Http-Error: " + std::to_string(error.code));
        EXPECT_NE(error.thread, std::this_thread::get_id());
    }
    // The two failing hosts answer in no fixed order, so the codes are sorted before they are
    // compared.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{404, 503}));
    const HookCall finished = finder.record->of("ChallengeFinished")[0];
    EXPECT_FALSE(finished.flag);
    // The race reports the bare address, without scheme, port or slash.
    EXPECT_EQ(finished.text, L"127.0.0.2");
}

TEST_F(Finder, RaceWhereEveryHostFailsEndsWithNoServerFound)
{
    // The silent host fails only through the one-second time-out, so the race ends by itself
    // without a gate.
    s_hosts->script({"127.0.0.1 / status=503", "127.0.0.2 / status=404", "127.0.0.3 / silent=1"});
    TestFinder finder;
    // The number 5 lies in both 1-10 and 5-6, which brings the hosts of both ranges into the race
    // and gives the three errors expected below.
    finder.setRanges((L"1-10:" + whost(1) + L";" + whost(2) + L"\r\n5-6:" + whost(3) + L"\r\n").c_str());
    ASSERT_TRUE(finder.challengeBestServer(5));
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->of("ChallengeError").size(), 3u);
    const auto hooks = finder.record->hooks();
    // The end is reported only after every host's failure. The order among the failures is left
    // open.
    EXPECT_EQ(hooks.back(), "ChallengeFinished");
    const HookCall finished = finder.record->of("ChallengeFinished")[0];
    EXPECT_TRUE(finished.flag);
    EXPECT_EQ(finished.text, L"No server found");
}

TEST_F(Finder, RaceOfEmptyHostsEndsWithNoServerFound)
{
    TestFinder finder;
    // Both ranges exist but name no host. The race is still accepted and then ends as failed,
    // unlike a number without a matching range, which is refused at once.
    finder.setRanges(L"1-2:\r\n3-4:\r\n");
    ASSERT_TRUE(finder.challengeBestServer(0));
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());
    const HookCall finished = finder.record->of("ChallengeFinished")[0];
    EXPECT_TRUE(finished.flag);
    EXPECT_EQ(finished.text, L"No server found");
    // Only the last hook is fixed here, and whether an error comes before it is left open.
    EXPECT_EQ(finder.record->hooks().back(), "ChallengeFinished");
}

// Ranges and a number go in, and the list of URLs the race should request comes out, in its order.
struct CandidateCase {
    const char* name;
    std::wstring ranges;  // "$1" .. "$3" stand for the fixture's hosts
    int number;
    std::wstring candidates;
};

void PrintTo(const CandidateCase& c, std::ostream* os)
{
    *os << c.name;
}

// Puts the fixture's hosts, whose port is known only at run time, in place of the marks. "$2"
// becomes the host at index 1.
std::wstring expand(std::wstring text, const std::vector<std::wstring>& hosts)
{
    for (size_t i = 0; i < hosts.size(); ++i) {
        const std::wstring mark = L"$" + std::to_wstring(i + 1);
        // Searches from the beginning after every replacement. This ends because a host contains
        // no dollar sign that could form the mark again.
        for (size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), hosts[i]);
        }
    }
    return text;
}

class FinderCandidates : public Finder, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(FinderCandidates, RaceTheHostsOfTheMatchingRanges)
{
    // Every fixture host answers 200, so each case finishes quickly and only the composed list
    // matters.
    s_hosts->script({"* / status=200"});
    const std::vector<std::wstring> hosts = {whost(1), whost(2), whost(3)};
    TestFinder finder;
    finder.setRanges(expand(GetParam().ranges, hosts).c_str());
    ASSERT_TRUE(finder.challengeBestServer(GetParam().number));
    // Read right after the start, on the calling thread, so the list has to be complete when
    // challengeBestServer returns.
    EXPECT_EQ(std::wstring(finder.bestServerSearch().CurrentRequest().c_str()), expand(GetParam().candidates, hosts));
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());
}

const CandidateCase kCandidates[] = {
    {"UpperCaseHostRacesInLowerCase", L"1-5:LOCALHOST:1;$1\r\n6-9:$2\r\n", 3, L"http://localhost:1/;http://$1/;"},
    {"HttpsKeepsItsScheme", L"1-5:https://$1/;$2\r\n6-9:$3\r\n", 2, L"https://$1/;http://$2/;"},
    {"TrailingSlashNotDoubled", L"1-5:$1/\r\n6-9:$2\r\n", 1, L"http://$1/;"},
    {"DuplicatesRequestedTwice", L"1-5:$1\r\n3-9:$1;$2\r\n", 4, L"http://$1/;http://$1/;http://$2/;"},
    {"LowerBoundInclusive", L"1-5:$1\r\n6-9:$2\r\n", 6, L"http://$2/;"},
    {"UpperBoundInclusive", L"1-5:$1\r\n6-9:$2\r\n", 5, L"http://$1/;"},
    {"ZeroRacesEveryRange", L"1-5:$1\r\n6-9:$2;$3\r\n", 0, L"http://$1/;http://$2/;http://$3/;"},
    {"NegativeRacesEveryRange", L"1-5:$1\r\n6-9:$2\r\n", -4, L"http://$1/;http://$2/;"},
    {"PathKeptAndSlashAdded", L"1-5:$1/Path\r\n6-9:$2\r\n", 1, L"http://$1/path/;"},
};

INSTANTIATE_TEST_SUITE_P(Lists, FinderCandidates, ::testing::ValuesIn(kCandidates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Finder, SameHostInTwoRangesIsRequestedTwice)
{
    // Both requests to the first host are held. Otherwise the first answer could win the race
    // before the second request was seen.
    s_hosts->script({"127.0.0.1 / gate=" + gate("both"), "127.0.0.2 / status=404"});
    const size_t before = s_hosts->server().requests().size();
    TestFinder finder;
    // The number 4 matches both ranges and the first host stands in each.
    finder.setRanges((L"1-5:" + whost(1) + L"\r\n3-9:" + whost(1) + L";" + whost(2) + L"\r\n").c_str());
    ASSERT_TRUE(finder.challengeBestServer(4));
    ASSERT_TRUE(s_hosts->server().waitFor([&](const auto& requests) {
        // Counts by the address a request came in on, starting after the requests of earlier
        // tests.
        int first = 0;
        for (size_t i = before; i < requests.size(); ++i) {
            first += requests[i].local == "127.0.0.1" ? 1 : 0;
        }
        return first == 2;
    }));
    open("both");
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());
    // Two answers from the same host still make one winner, reported by its address.
    EXPECT_EQ(finder.record->of("ChallengeFinished")[0].text, L"127.0.0.1");
}

// The winner is the text reported for the first host of the only range.
struct ShortCutCase {
    const char* name;
    const wchar_t* ranges;
    int number;
    const wchar_t* winner;
};

TEST_F(Finder, SingleRangeShortCutReportsItsFirstHostAtOnce)
{
    // With one range there is nothing to choose, so the number is not compared with its bounds and
    // 99 is accepted for 1-2. Only the scheme is removed: port, path and upper case stay, unlike
    // in a race. An empty first host is reported as an empty winner, even though "b" follows it.
    const ShortCutCase cases[] = {
        {"SchemeRemoved", L"1-2:https://h:1/x;other\r\n", 1, L"h:1/x"},
        {"NumberOutsideTheRange", L"1-2:https://h:1/x\r\n", 99, L"h:1/x"},
        {"NoSchemeKeptAsGiven", L"1-2:HOST:5\r\n", 0, L"HOST:5"},
        {"NothingAfterTheScheme", L"1-2:http://\r\n", 1, L""},
        {"EmptyFirstHost", L"1-2:;b\r\n", 1, L""},
    };
    const size_t requests = s_hosts->server().requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFinder finder;
        finder.setRanges(c.ranges);
        EXPECT_TRUE(finder.challengeBestServer(c.number));
        // Read without waiting, because the hook runs on the calling thread before
        // challengeBestServer returns.
        const auto calls = finder.record->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].hook, "ChallengeFinished");
        // Even an empty winner counts as a finished race and not as a failed one.
        EXPECT_FALSE(calls[0].flag);
        EXPECT_EQ(calls[0].text, c.winner);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        EXPECT_FALSE(finder.bestServerSearch().Busy());
    }
    // Compared over all cases together: none of them asked a host.
    EXPECT_EQ(s_hosts->server().requests().size(), requests);
}

TEST_F(Finder, NoRangeToRaceIsInvalidOnTheCallingThread)
{
    // An empty text holds no range at all. The other two have two ranges that end at 9, so 10 lies
    // just outside and 0x7fffffff is the largest int.
    const std::pair<const wchar_t*, int> cases[] = {{L"", 5}, {L"1-5:a\r\n6-9:b\r\n", 10}, {L"1-5:a\r\n6-9:b\r\n", 0x7fffffff}};
    for (const auto& [ranges, number] : cases) {
        TestFinder finder;
        finder.setRanges(ranges);
        // Refused with false and reported by a hook at the same time, whereas a race refused
        // because another still runs gives no report.
        EXPECT_FALSE(finder.challengeBestServer(number));
        const auto calls = finder.record->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].hook, "ChallengeInvalid");
        EXPECT_EQ(calls[0].number, number);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    }
}

// ---------------------------------------------------------------------------
// Proxy authentication through tinyproxy

class FinderProxy : public Finder {
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the inherited one, so the fixture hosts have to be started
        // here explicitly, before the proxy that leads to them.
        Finder::SetUpTestSuite();
        s_proxy = new FSpace::Testing::TinyProxy;
        ASSERT_TRUE(s_proxy->start("alice", "s3cret"));
    }
    static void TearDownTestSuite()
    {
        // Taken down in reverse order, the proxy before the hosts behind it.
        delete s_proxy;
        s_proxy = nullptr;
        Finder::TearDownTestSuite();
    }
    static FSpace::Testing::TinyProxy* s_proxy;
};

FSpace::Testing::TinyProxy* FinderProxy::s_proxy = nullptr;

TEST_F(FinderProxy, RequirementReachesTheHookAndAClearedFlagSendsAgain)
{
    s_hosts->script({"127.0.0.2 / status=200"});
    // Declared ahead of the finder, so it is still there for the auth handler until the finder has
    // stopped.
    ProxyCallback callback;
    // The proxy is selected without credentials although it demands them, so the first request
    // gets a 407.
    callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", s_proxy->port()));
    // With the password source refusing, nothing answers the demand earlier and it reaches the
    // finder's hook.
    callback.setPasswordSource(ProxyCallback::refusing());

    TestFinder finder;
    FComSessionFinder::ConnectionContextType context;
    context.ProxyServer(L"127.0.0.1");
    context.ProxyPort(s_proxy->port());
    context.ProxyUser(L"alice");
    context.ProxyPass(L"s3cret");
    finder.ConnectionContext(context);
    // Runs on the finder's thread while the request waits for the decision. The new selection has
    // to be installed before the hook returns, because clearing the flag sends the request again.
    finder.authHandler = [&](bool& cancel) {
        // The credentials go to the client's proxy selection, then the flag clears.
        callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", s_proxy->port(), L"alice", L"s3cret"));
        cancel = false;
    };
    // Only the first range holds 3, so one host is asked and the hook list stays exact.
    finder.setRanges((L"1-5:" + whost(2) + L"\r\n6-9:" + whost(3) + L"\r\n").c_str());
    ASSERT_TRUE(finder.challengeBestServer(3));
    ASSERT_TRUE(finder.record->waitFor("ChallengeFinished"));
    ASSERT_TRUE(finder.waitIdle());
    // AuthRequired stands here once, so the repeated request was accepted by the proxy, and the
    // first refusal was not reported as an error.
    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"AuthRequired", "ChallengeFinished"}));
    // The flag is recorded after the handler ran and so shows the cleared value.
    EXPECT_FALSE(finder.record->of("AuthRequired")[0].flag);
    const HookCall finished = finder.record->of("ChallengeFinished")[0];
    EXPECT_FALSE(finished.flag);
    EXPECT_EQ(finished.text, L"127.0.0.2");
}

TEST_F(FinderProxy, RequirementLeftSetGivesTheCandidateUp)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", s_proxy->port()));
    callback.setPasswordSource(ProxyCallback::refusing());
    TestFinder finder;
    // One address keeps it to one candidate and one demand. No auth handler is set, so the flag
    // stays as the finder passed it in.
    finder.setUpdateList(wide(listUrl(1)));
    ASSERT_TRUE(finder.findServers());
    ASSERT_TRUE(finder.record->waitFor("ListMissing"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"AuthRequired", "ListFailure", "ListMissing"}));
    // The candidate fails with the proxy's own status, and as it was the last one the list is
    // reported missing.
    EXPECT_EQ(finder.record->of("ListFailure")[0].code, 407);
}

// ---------------------------------------------------------------------------
// Connection context

struct SearchValues {
    std::wstring config, proxy, user, pass;
    // Compares all four strings, so one search that differs in a single value fails the test.
    bool operator==(const SearchValues&) const = default;
};

SearchValues valuesOf(FComSearchQuickestHttp& search)
{
    // Copies the values out, so a snapshot stays as it was when the search is changed later.
    return {search.getHttpConfig().c_str(), search.getProxyServer().c_str(), search.getProxyUser().c_str(),
            search.getProxyPass().c_str()};
}

TEST_F(Finder, ContextIsPushedIntoEverySearch)
{
    struct Case {
        const wchar_t* server;
        unsigned short port;
        const wchar_t* proxy;
    };
    // The proxy is written as host:port only when a host is given, so a port alone gives an empty
    // text. A port of 0 is written out like any other, as "p:0".
    const Case cases[] = {{L"px.example", 3128, L"px.example:3128"}, {L"", 3128, L""}, {L"p", 0, L"p:0"}};
    for (const auto& c : cases) {
        TestFinder finder;
        // Read before the new context goes in, since that one replaces the stored context as a
        // whole. It is put back below so that the expected value is known.
        const std::wstring initialConfig = finder.ConnectionContext().HttpConfig().c_str();
        EXPECT_EQ(initialConfig, std::wstring(finder.updateServerSearch().getHttpConfig().c_str()));
        FComSessionFinder::ConnectionContextType context;
        context.User(L"u");
        context.ProxyServer(c.server);
        context.ProxyPort(c.port);
        context.ProxyUser(L"pu");
        context.ProxyPass(L"pp");
        context.HttpConfig(initialConfig.c_str());
        finder.ConnectionContext(context);
        const SearchValues expected{initialConfig, c.proxy, L"pu", L"pp"};
        for (FComSearchQuickestHttp* search :
             {&finder.updateServerSearch(), &finder.bestServerSearch(), &finder.urlCheckSearch()}) {
            // All three searches must have the values, not just the one that runs next.
            EXPECT_EQ(valuesOf(*search), expected);
        }
        // The stored context also gives back the user, which is not among the values compared on
        // the searches.
        const auto stored = finder.ConnectionContext();
        EXPECT_STREQ(stored.User().c_str(), L"u");
        EXPECT_STREQ(stored.ProxyPass().c_str(), L"pp");
    }
}

TEST_F(Finder, SameContextAgainChangesNothingYetRestoresADifferentValue)
{
    TestFinder finder;
    FComSessionFinder::ConnectionContextType context;
    context.ProxyServer(L"px");
    context.ProxyPort(8080);
    context.ProxyUser(L"pu");
    context.ProxyPass(L"pp");
    finder.ConnectionContext(context);
    // Serves as the reference for all three searches, since each should hold the same values.
    const SearchValues first = valuesOf(finder.bestServerSearch());
    finder.ConnectionContext(context);
    for (FComSearchQuickestHttp* search :
         {&finder.updateServerSearch(), &finder.bestServerSearch(), &finder.urlCheckSearch()}) {
        EXPECT_EQ(valuesOf(*search), first);
    }
    // Each value is compared per search: one changed behind the finder's back comes back.
    finder.urlCheckSearch().setProxyUser(L"other");
    // The stored context already equals this one, so comparing only the two contexts would leave
    // "other" in place. The comparison with each search's own value puts "pu" back.
    finder.ConnectionContext(context);
    EXPECT_EQ(valuesOf(finder.urlCheckSearch()), first);
}

}  // namespace
