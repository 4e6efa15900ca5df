// What the session does with the finder's results: states, events, the
// lines of failed connect attempts, last errors and the connect to the
// winner. First the hooks one by one over the scripted packager, then the
// whole search against the loopback HTTP fixture and tinyproxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "finder_support.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using findertest::hex;
using findertest::wide;

namespace {

using S = FComSession;

// Joins each record's fields with single spaces as opId, caller, callee, code and text. An empty
// field still leaves its separators, so a record without callee and text reads "65536
// FComSessionFinder  -1 ", with two spaces in the middle and one at the end.
std::vector<std::string> lastErrors(FLogBook& book)
{
    std::vector<std::string> out;
    for (const auto& e : book.getLastErrors()) {
        out.push_back(std::to_string(e->opId) + " " + e->caller.c_str() + " " + e->callee.c_str() + " " +
                      std::to_string(e->code) + " " + e->text.c_str());
    }
    return out;
}

// Calls the hook directly, so no finder and no network take part. Each call must add one line to
// ChallengedServers and one log record, both built from the same code, detail and source.
TEST(SessionSearchHooks, FailedAttemptsGiveOneLineAndOneLogRecordEach)
{
    struct Case {
        int code;
        const wchar_t* detail;
        const char* source;
        std::string line;
        std::string log;
    };
    // A line reads "detail: code (source)". Null detail and source count as empty text, which
    // leaves ": -1 ()" in the second case. The third detail holds U+0141, which the log keeps only
    // by its low byte 0x41, hence 'hAst'.
    const Case cases[] = {
        {407, L"Proxy authentication failed", "Http-Status 407", "Proxy authentication failed: 407 (Http-Status 407)",
         "Connect attempt to 'Proxy authentication failed' failed due to [407] in [Http-Status 407]"},
        {-1, nullptr, nullptr, ": -1 ()", "Connect attempt to '' failed due to [-1] in []"},
        {503, L"h\u0141st", "Http-Error: 503", "h\u0141st: 503 (Http-Error: 503)",
         "Connect attempt to 'hAst' failed due to [503] in [Http-Error: 503]"},
    };
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        s.session->onServerChallengeError(c.code, c.detail, c.source);
        lines.push_back(c.line);
    }
    const auto logged = s.book->linesStarting("SessionManager", "Server challenge:");
    // Stops the test on a wrong count, since the loop below indexes three records.
    ASSERT_EQ(logged.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(logged[i].at(2), cases[i].log);
    }
    std::vector<std::string> kept;
    for (const auto& line : s.session->ChallengedServers()) {
        std::string narrow;
        for (const wchar_t* p = line.c_str(); *p; ++p) {
            // Keeps the low byte only, as the log does: U+0141 becomes 0x41, the letter A.
            narrow.push_back(static_cast<char>(*p & 0xFF));
        }
        kept.push_back(narrow);
    }
    // The line keeps the wide detail; compare its narrowed form.
    EXPECT_EQ(kept, (std::vector<std::string>{lines[0], lines[1], "hAst: 503 (Http-Error: 503)"}));
    // A failed attempt alone raises no event and moves no state; the lines are handed to
    // subscribers when the challenge finishes.
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:").empty());
    EXPECT_EQ(s.session->State(), S::StateIdle);
}

// The flag of onServerChallengeFinished decides: false connects to the given address, true reports
// that nobody won and connects nothing. The event and the winner's log record come in both cases.
TEST(SessionSearchHooks, FinishedChallengeReportsEveryLineAndConnectsOnlyAWinner)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->onServerChallengeError(503, L"a", "x");
    s.session->onServerChallengeError(404, L"b", "y");
    s.session->onServerChallengeFinished(false, L"winner.test:443");
    EXPECT_EQ(s.packager->connectionCalls(), std::vector<std::string>{"connect winner.test:443"});
    // Lines of earlier attempts stay and come again.
    s.session->onServerChallengeFinished(true, L"No server found");
    // With the flag false a null address is still connected to, as empty text: the packager sees
    // "connect " and the event has two spaces before its bracket.
    s.session->onServerChallengeFinished(false, nullptr);
    // The bracket holds every line gathered so far in order of arrival, joined by '|'. Finishing
    // does not empty the list, so all three events carry the same two lines.
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:ServerChallenged false winner.test:443 [a: 503 (x)|b: 404 (y)]",
                                        "Event:ServerChallenged true No server found [a: 503 (x)|b: 404 (y)]",
                                        "Event:ServerChallenged false  [a: 503 (x)|b: 404 (y)]"}));
    // Three finishes give two connects, because the middle one came with the flag true.
    EXPECT_EQ(s.packager->connectionCalls(), (std::vector<std::string>{"connect winner.test:443", "connect "}));
    const auto winners = s.book->linesStarting("SessionManager", "Server-challenge-winner is: ");
    ASSERT_EQ(winners.size(), 3u);
    EXPECT_EQ(winners[0].at(2), "winner.test:443");
    EXPECT_EQ(winners[1].at(2), "No server found");
    // The hook hands the connect to the packager without moving the session's state itself, so it
    // is still idle here.
    EXPECT_EQ(s.session->State(), S::StateIdle);
}

// The hooks change the state only when it is Searching: a retrieved list moves it to Connecting, a
// missing one to Idle. Their other events come from either state, so a pair of cases differs just
// by the StateChange event, whose number is the new state.
TEST(SessionSearchHooks, ListRetrievedAndMissingMoveOnlyFromSearching)
{
    struct Case {
        bool retrieved;
        S::StateType from;
        S::StateType to;
        std::vector<std::string> events;
    };
    // No session number is set here, so a retrieved list ends in "Invalid Session ID: 0" after the
    // ConnectionChange event.
    const Case cases[] = {
        {true, S::StateSearching, S::StateConnecting,
         {"Event:StateChange 4", "Event:ConnectionChange 1 0 ", "Event:OperationResult 16 -2 Invalid Session ID: 0",
          "Event:ServerListRetrieved false"}},
        {true, S::StateConnecting, S::StateConnecting,
         {"Event:ConnectionChange 1 0 ", "Event:OperationResult 16 -2 Invalid Session ID: 0",
          "Event:ServerListRetrieved false"}},
        {false, S::StateSearching, S::StateIdle, {"Event:StateChange 0", "Event:ConnectionChange 256 -1 "}},
        {false, S::StateConnecting, S::StateConnecting, {"Event:ConnectionChange 256 -1 "}},
    };
    for (const Case& c : cases) {
        ScriptedSession s = makeScriptedSession(shortTiming(60000));
        s.session->updateState(c.from);
        // Bringing the session into its starting state may leave records of its own; they go
        // before the hook runs, so that the comparison sees the hook's events alone.
        s.session->clearRecords();
        if (c.retrieved) {
            s.session->onServerListRetrieved();
        } else {
            s.session->onServerListMissing();
        }
        EXPECT_EQ(s.session->State(), c.to);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:"), c.events);
        // Without a move the previous state is whatever the setup left, which says nothing about
        // the hook.
        if (c.to != c.from) {
            EXPECT_EQ(s.session->PrevState(), c.from);
        }
    }
}

// The three kinds of report go different ways: an invalid number gives only an event, a failed URL
// check gives an event and a last error, and a failed list download gives only a last error.
TEST(SessionSearchHooks, InvalidNumberUrlCheckAndListFailure)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->onServerChallengeInvalid(-5);
    s.session->onURLCheckSucceeded();
    FComSearch::SearchWarningArg warning;
    warning.code = 404;
    warning.source = L"Http-Error: 404";
    warning.description = L"http://check.test/\u0141x";
    s.session->onURLCheckFailed(warning);
    s.session->onServerListFailure(503, "Http-Error: 503", "http://u.test/serversv3.txt");
    s.session->onServerListFailure(-1, nullptr, nullptr);
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:OperationResult 16 -2 Invalid Session ID: -5", "Event:URLChecked true",
                                        "Event:URLChecked false"}));
    // The source becomes the callee and the address or description the text. Null arguments leave
    // those two fields empty.
    EXPECT_EQ(lastErrors(*s.bookRef),
              (std::vector<std::string>{"65536 URL Check Http-Error: 404 404 http://check.test/Ax",
                                        "65536 FComSessionFinder Http-Error: 503 503 http://u.test/serversv3.txt",
                                        "65536 FComSessionFinder  -1 "}));
    // Without a log book nothing is recorded, and nothing fails.
    ScriptedSession t = makeScriptedSession(shortTiming(60000));
    // The session loses its book, but bookRef still refers to it, so the test can see that nothing
    // was written there.
    t.session->detachLogBook();
    t.session->onServerListFailure(1, "a", "b");
    EXPECT_TRUE(t.bookRef->getLastErrors().isEmpty());
}

// ---------------------------------------------------------------------------
// Against the fixture

class SessionSearch : public findertest::HostsTest {
protected:
    void SetUp() override
    {
        // The override replaces the base's SetUp, so the base's has to be called here or its
        // preparation would be skipped.
        findertest::HostsTest::SetUp();
        shortRequestTimeOut();
    }
};

// The first host fails with 404 while the second holds its list back at a gate. Once that opens,
// number 150 falls in the range 100-199, whose only candidate is the third host, and the session
// connects there.
TEST_F(SessionSearch, DownloadedListGivesTheRangesAndAFailingHostALastError)
{
    const std::string list = "100-199:" + host(3) + "\r\n";
    s_hosts->script({"127.0.0.1 /serversv3.txt status=404", "127.0.0.2 /serversv3.txt gate=" + gate("late") +
                     " body=" + hex(list), "127.0.0.3 / status=200"});
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->UpdateServerList(wide(listUrl(1) + listUrl(2)).c_str());
    s.session->setSessionNumber(L"150");
    ASSERT_TRUE(s.session->initConnection());
    // The 404 must be seen before the gate opens: once the list arrives, connecting for the number
    // clears the last errors.
    ASSERT_TRUE(waitUntil([&] { return !lastErrors(*s.bookRef).empty(); }, 20000));
    EXPECT_EQ(lastErrors(*s.bookRef), std::vector<std::string>{"65536 FComSessionFinder Http-Error: 404 404 http://" +
                                                               host(1) + "/serversv3.txt"});
    open("late");
    ASSERT_TRUE(s.packager->waitForConnectionCalls(1, 20000));
    // The list is kept as downloaded, line end included.
    EXPECT_EQ(std::wstring(s.session->ServerList().c_str()), wide(list));
    EXPECT_EQ(s.packager->connectionCalls(), std::vector<std::string>{"connect " + host(3)});
    // Connecting for the number starts afresh.
    EXPECT_TRUE(lastErrors(*s.bookRef).empty());
    EXPECT_EQ(s.session->State(), S::StateConnecting);
}

TEST_F(SessionSearch, NoListAnywhereFallsBackToIdleWithAFatalError)
{
    s_hosts->script({"* /serversv3.txt status=500"});
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->UpdateServerList(wide(listUrl(1) + listUrl(2)).c_str());
    ASSERT_TRUE(s.session->initConnection());
    // The StateChange to Idle is raised before this event, so the state has already moved when the
    // wait returns.
    ASSERT_TRUE(s.session->waitForRecord("Event:ConnectionChange 256 -1 ", 20000));
    EXPECT_EQ(s.session->State(), S::StateIdle);
    EXPECT_EQ(s.session->PrevState(), S::StateSearching);
    // One error for each of the two update URLs; no connect follows that would clear them.
    EXPECT_EQ(lastErrors(*s.bookRef).size(), 2u);
    EXPECT_TRUE(s.packager->connectionCalls().empty());
}

// Number 7 lies in 1-10, so the three hosts of that line are the candidates. The second one waits
// at a gate until both others have failed; otherwise it could win first and the number of failure
// lines would depend on timing.
TEST_F(SessionSearch, TwoFailingCandidatesThenTheWinnerIsConnected)
{
    s_hosts->script({"127.0.0.1 / status=503", "127.0.0.2 / gate=" + gate("winner"), "127.0.0.3 / status=404"});
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->ServerList(wide("1-10:" + host(1) + ";" + host(2) + ";" + host(3) + "\r\n20-30:unused\r\n").c_str());
    ASSERT_TRUE(s.session->openConnection(7));
    ASSERT_TRUE(s.session->waitForCount("Call:onServerChallengeError 503", 1, 20000));
    ASSERT_TRUE(s.session->waitForCount("Call:onServerChallengeError 404", 1, 20000));
    open("winner");
    ASSERT_TRUE(s.packager->waitForConnectionCalls(1, 20000));
    const auto lines = s.session->ChallengedServers();
    ASSERT_EQ(lines.getCount(), 2);
    EXPECT_EQ(s.book->linesStarting("SessionManager", "Server challenge:").size(), 2u);
    const auto challenged = s.session->recordsWithPrefix("Event:ServerChallenged");
    ASSERT_EQ(challenged.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest is left open because the failure lines
    // follow the address.
    EXPECT_EQ(challenged[0].rfind("Event:ServerChallenged false 127.0.0.2", 0), 0u) << challenged[0];
    // The two failures may arrive in either order, so each line is searched for in the event
    // instead of comparing the whole text.
    for (const auto& line : lines) {
        std::string narrow;
        for (const wchar_t* p = line.c_str(); *p; ++p) {
            narrow.push_back(static_cast<char>(*p));
        }
        EXPECT_NE(challenged[0].find(narrow), std::string::npos) << narrow;
    }
    EXPECT_EQ(s.packager->connectionCalls().at(0).rfind("connect 127.0.0.2", 0), 0u);
}

TEST_F(SessionSearch, EveryCandidateFailingConnectsNothing)
{
    s_hosts->script({"127.0.0.1 / status=503", "127.0.0.2 / status=404"});
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->ServerList(wide("1-10:" + host(1) + ";" + host(2) + "\r\n11-12:x\r\n").c_str());
    ASSERT_TRUE(s.session->openConnection(3));
    // The event comes after the last candidate has failed, so both failure lines are there once it
    // is recorded.
    ASSERT_TRUE(waitUntil([&] { return !s.session->recordsWithPrefix("Event:ServerChallenged").empty(); }, 20000));
    const auto challenged = s.session->recordsWithPrefix("Event:ServerChallenged");
    ASSERT_EQ(challenged.size(), 1u);
    EXPECT_EQ(challenged[0].rfind("Event:ServerChallenged true No server found [", 0), 0u);
    EXPECT_EQ(s.session->ChallengedServers().getCount(), 2);
    EXPECT_TRUE(s.packager->connectionCalls().empty());
    const auto winners = s.book->linesStarting("SessionManager", "Server-challenge-winner is: ");
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(winners[0].at(2), "No server found");
}

// The proxy wants a login and the callback refuses to give one, so the only candidate fails with
// 407 although its host would answer 200. The refusal counts as a failed attempt and the challenge
// ends without a winner.
TEST_F(SessionSearch, ProxyAuthenticationReachesTheSubscribersWithTheCallersFlag)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", "s3cret"));
    s_hosts->script({"127.0.0.2 / status=200"});
    ProxyCallback callback;
    callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port()));
    callback.setPasswordSource(ProxyCallback::refusing());
    // Declared after the proxy and the callback, so it is destroyed before them.
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->ServerList(wide("1-5:" + host(2) + "\r\n6-9:" + host(3) + "\r\n").c_str());
    ASSERT_TRUE(s.session->openConnection(3));
    ASSERT_TRUE(waitUntil([&] { return !s.session->recordsWithPrefix("Event:ServerChallenged").empty(); }, 20000));
    // The search asks with its own default (give up), which nobody changes.
    EXPECT_EQ(s.session->recordsWithPrefix("Event:ServerAuthRequired"),
              std::vector<std::string>{"Event:ServerAuthRequired true"});
    EXPECT_EQ(s.book->linesStarting("SessionManager", "Server challenge - Auth required").size(), 1u);
    EXPECT_EQ(s.session->recordsWithPrefix("Call:onServerChallengeError"),
              std::vector<std::string>{"Call:onServerChallengeError 407"});
    EXPECT_TRUE(s.packager->connectionCalls().empty());
}

TEST_F(SessionSearch, ShutdownCancelsARunningListSearchAndTheKeepAlive)
{
    const std::string list = "100-199:" + host(3) + "\r\n";
    s_hosts->script({"127.0.0.1 /serversv3.txt gate=" + gate("held") + " body=" + hex(list)});
    ScriptedSession s = makeScriptedSession(shortTiming(1));
    s.session->UpdateServerList(wide(listUrl(1)).c_str());
    ASSERT_TRUE(s.session->initConnection());
    // Shutdown must meet a search under way, so the test first waits until the server has seen the
    // request for the list.
    ASSERT_TRUE(s_hosts->server().waitFor([&](const auto& requests) {
        for (const auto& r : requests) {
            if (r.target == "/serversv3.txt") {
                return true;
            }
        }
        return false;
    }));
    // The search waits at the gate: shutdown cancels it and returns.
    s.session->shutdown();
    // Taken after shutdown has returned, as the mark that the count must not pass later.
    const int keepAlives = s.packager->keepAliveCount();
    // The finder is stopped: its flag is down and no hook runs any more.
    EXPECT_FALSE(*s.session->Existence());
    // Lets the held answer go only now; a search still alive would take the list and call a hook.
    open("held");
    // The prefix covers the hooks for a retrieved, a missing and a failed list alike, so
    // cancelling must not be reported as a failure either.
    EXPECT_TRUE(s.session->recordsWithPrefix("Call:onServerList").empty());
    EXPECT_TRUE(s.session->ServerList().isEmpty());
    EXPECT_EQ(s.packager->keepAliveCount(), keepAlives);
}

}  // namespace
