// The quickest-server search against real fixture servers on 127.0.0.1:
// three plain ones and one HTTPS one, scripted per request for status,
// delay and body.

#include "FComHttpSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpFixture.h"
#include "http_search_events.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;
using FSpace::Testing::TestCertificates;
using namespace searchtest;

namespace {

// Three plain servers live as long as the suite, while the gate directory belongs to the fixture
// object, which gtest creates anew for each test. Tests pick a server by index and give each
// candidate a tag, from which path, url and gated build its target.
class HttpSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        HttpFixture::Options options;
        options.plugins = {"http_fixture_gate"};
        // Bound by reference to the pointer, so that the new server is stored in the array for all
        // tests.
        for (auto*& server : s_plain) {
            server = new HttpFixture;
            ASSERT_TRUE(server->start(options));
        }
    }
    static void TearDownTestSuite()
    {
        for (auto*& server : s_plain) {
            delete server;
            server = nullptr;
        }
    }

    // A unique path per test and candidate, so the record tells requests apart.
    std::string path(const std::string& tag) const
    {
        // Tag "upper" in UpperCaseSchemeSelectsPlainHttp gives
        // "/UpperCaseSchemeSelectsPlainHttp-upper".
        return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + tag;
    }
    std::string url(int server, const std::string& tag, const std::string& query) const
    {
        return s_plain[server]->url(path(tag) + "?" + query);
    }
    // An answer held back until the test opens the gate of the same tag.
    std::string gated(int server, const std::string& tag, const std::string& query) const
    {
        // The target starts with "/gate" before the usual path, so requestsTo needs that prefix as
        // well when it counts a gated candidate.
        return s_plain[server]->url("/gate" + path(tag) + "?file=" + m_gates.file(tag) + "&" + query);
    }
    // Opening a gate means creating an empty file under the name that gated put into the URL. It
    // works from any thread, which lets the after hooks call it.
    void openGate(const std::string& tag) { FSpace::Testing::writeFile(m_gates.file(tag), ""); }
    static int requestsTo(const HttpFixture& server, const std::string& path)
    {
        int n = 0;
        for (const auto& request : server.requests()) {
            // A prefix match, so the query string does not matter. One tag must not be the start
            // of another on the same server in a test, as "t1" is of "t10", or both would be
            // counted.
            if (request.target.rfind(path, 0) == 0) {
                ++n;
            }
        }
        return n;
    }

    static HttpFixture* s_plain[3];
    FSpace::Testing::TempDir m_gates{"kmo-gates"};
};

HttpFixture* HttpSearch::s_plain[3] = {nullptr, nullptr, nullptr};

// Trusts the test CA for as long as it lives.
class TrustedCa {
public:
    bool make()
    {
        if (!m_certificates.make()) {
            return false;
        }
        // A static setting, so it applies to requests in the whole process and not just to one
        // search. If the certificates could not be made, it is left as it was.
        FComHttpBase::setCaFile(m_certificates.caFile().c_str());
        return true;
    }
    // Clears the setting for the tests that follow. Declare the object before the search that
    // needs it, so that the search is destroyed first.
    ~TrustedCa() { FComHttpBase::setCaFile(nullptr); }
    const TestCertificates& certificates() const { return m_certificates; }

private:
    TestCertificates m_certificates;
};

}  // namespace

TEST_F(HttpSearch, QuickestAcceptableAnswerWinsAfterEarlierFailures)
{
    // The fourth server speaks HTTPS only.
    TrustedCa ca;
    ASSERT_TRUE(ca.make());
    HttpFixture tls;
    HttpFixture::Options options;
    options.certFile = ca.certificates().serverCert();
    options.keyFile = ca.certificates().serverKey();
    ASSERT_TRUE(tls.start(options));

    Events events;
    // The winner answers once both failures are in, the slow one after the win.
    int warningsSeen = 0;
    // The hook fixes the order of events: the 500 and the TLS 404 arrive ungated, the second
    // Warning releases the winner, and the win releases the slow answer. No sleeps are needed.
    events.after = [&](const Events::Event& e) {
        if (e.kind == "Warning" && ++warningsSeen == 2) {
            openGate("win");
        }
        if (e.kind == "Succeeded") {
            openGate("slow");
        }
    };
    FComSearchQuickestHttp search;
    events.attach(search);
    const std::string slow = gated(0, "slow", "body=slow");
    const std::string winner = gated(1, "win", "body=winner");
    const std::string broken = url(2, "broken", "status=500");
    const std::string secure = tls.url(path("tls") + "?status=404");
    const std::wstring list = widen(slow + ";" + winner + ";" + broken + ";" + secure);
    ASSERT_TRUE(search.search(list.c_str()));
    EXPECT_TRUE(search.Busy());
    ASSERT_TRUE(events.waitForEnd());
    search.wait();

    // The two quick failures come first, then the winner; the slow 200 that
    // arrives after the win raises nothing.
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Warning", "Warning", "Succeeded", "Completed"}));
    const auto warnings = events.of("Warning");
    ASSERT_EQ(warnings.size(), 2u);
    // Keyed by URL, because the two failures may arrive in either order.
    std::map<std::string, Events::Event> byUri;
    for (const auto& w : warnings) {
        byUri[w.description] = w;
    }
    // Checked before indexing, since operator[] would quietly insert an empty event for a missing
    // URL.
    ASSERT_EQ(byUri.count(broken), 1u);
    EXPECT_EQ(byUri[broken].code, 500);
    EXPECT_EQ(byUri[broken].source, "Http-Error: 500");
    // A 404 from the TLS-only server: the "https:" scheme made the request HTTPS.
    ASSERT_EQ(byUri.count(secure), 1u);
    EXPECT_EQ(byUri[secure].code, 404);
    EXPECT_EQ(byUri[secure].source, "Http-Error: 404");

    const auto won = events.of("Succeeded");
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(won[0].host, "127.0.0.1");
    EXPECT_EQ(won[0].content, "winner");
    EXPECT_TRUE(won[0].found) << "content must be an owned copy";
    EXPECT_TRUE(events.of("Completed")[0].found);
    // The search is no longer busy when Completed is raised, which is what lets a handler start
    // the next one from there.
    EXPECT_FALSE(events.of("Completed")[0].busyAtRaise);
    EXPECT_FALSE(search.Busy());
    EXPECT_EQ(search.threadsRunning(), 0);
    // Shows that the slow candidate really was asked, and asked once, so its silence comes from
    // losing and not from never being sent.
    EXPECT_EQ(requestsTo(*s_plain[0], "/gate" + path("slow")), 1);
}

TEST_F(HttpSearch, ListIsTrimmedAndUnusablePiecesSkippedAllFailing)
{
    Events events;
    // b answers once a has been reported, so their order is known.
    events.after = [&](const Events::Event& e) {
        if (e.kind == "Warning") {
            openGate("b");
        }
    };
    FComSearchQuickestHttp search;
    events.attach(search);
    const std::string a = url(0, "a", "status=404");
    const std::string b = gated(1, "b", "status=404");
    // Splitting at ";" gives five pieces: a with blanks around it, two of blanks only, "not a
    // uri", and b with line breaks around it. Only a and b may lead to requests.
    const std::wstring list = widen(" \t" + a + "\t ; ;  ; not a uri ;\r\n " + b + " \n");
    ASSERT_TRUE(search.search(list.c_str()));
    ASSERT_TRUE(events.waitForEnd());
    search.wait();

    // CurrentRequest returns the list exactly as given, blanks included, and still does so after
    // the search has ended.
    EXPECT_EQ(narrow(search.CurrentRequest()), std::string(list.begin(), list.end()));
    EXPECT_EQ(requestsTo(*s_plain[0], path("a")), 1);
    EXPECT_EQ(requestsTo(*s_plain[1], "/gate" + path("b")), 1);
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Warning", "Warning", "Failed", "Completed"}));
    const auto warnings = events.of("Warning");
    ASSERT_EQ(warnings.size(), 2u);
    // The description holds the trimmed URL, without the blanks and line breaks of the list.
    EXPECT_EQ(warnings[0].description, a);
    EXPECT_EQ(warnings[1].description, b);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.code, 404);
        EXPECT_EQ(w.source, "Http-Error: 404");
    }
    const auto failed = events.of("Failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, 404);
    // Both candidates fail with 404, so the code alone cannot show which failure was kept. Failed
    // takes its code and native error from the first warning but has a source and description of
    // its own.
    EXPECT_EQ(failed[0].nativeError, warnings[0].nativeError);
    EXPECT_EQ(failed[0].source, "Http-Search-Module");
    EXPECT_EQ(failed[0].description, "No server found");
    EXPECT_FALSE(events.of("Completed")[0].found);
    EXPECT_FALSE(events.of("Completed")[0].busyAtRaise);
}

TEST_F(HttpSearch, RefusedContentAndComponentErrorsAreReported)
{
    Events events;
    std::vector<std::string> checked;
    std::mutex checkedLock;
    FComSearchQuickestHttp search(false, [&](const char* body) {
        // The check runs on the search's threads, and several candidates may reach it at once,
        // hence the lock.
        std::lock_guard<std::mutex> guard(checkedLock);
        checked.push_back(body ? body : "<null>");
        // Accepts a null body and refuses any text that contains "bad".
        return body == nullptr || std::strstr(body, "bad") == nullptr;
    });
    events.attach(search);
    int warningsSeen = 0;
    // The refused content and the failed connection come first in either order; their second
    // Warning opens the gate for the 503, which is therefore last.
    events.after = [&](const Events::Event& e) {
        if (e.kind == "Warning" && ++warningsSeen == 2) {
            openGate("late");
        }
    };
    const std::string refused = url(0, "refused", "body=bad-list");
    // Nothing listens there once the probe socket is gone.
    const unsigned short closed = FSpace::Testing::freeLoopbackPort();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed) + "/nobody";
    const std::string late = gated(1, "late", "status=503");
    ASSERT_TRUE(search.search(widen(refused + ";" + unreachable + ";" + late).c_str()));
    ASSERT_TRUE(events.waitForEnd());
    search.wait();

    const auto warnings = events.of("Warning");
    ASSERT_EQ(warnings.size(), 3u);
    // The three failures have different codes, so the code can serve as key whatever order they
    // came in.
    std::map<int, Events::Event> byCode;
    for (const auto& w : warnings) {
        byCode[w.code] = w;
    }
    ASSERT_EQ(byCode.count(-1), 1u);
    EXPECT_EQ(byCode[-1].nativeError, -1);
    EXPECT_EQ(byCode[-1].source, "LocalCheck");
    // The server answered "bad-list" without an error status, so this failure comes from the check
    // alone. It carries -1 as both code and native error, and the description quotes the URL and
    // the body.
    EXPECT_EQ(byCode[-1].description, "Content check failed for: " + refused + " Content: bad-list");
    ASSERT_EQ(byCode.count(FComHttpErrorInvalidResponse), 1u);
    const auto& component = byCode[FComHttpErrorInvalidResponse];
    EXPECT_EQ(component.source, "Http Component error");
    // The text reads "Error #", the native error, " in [", something this test leaves open, then
    // "]: " and the URL. That is why only its two ends are compared.
    EXPECT_EQ(component.description.rfind("Error #" + std::to_string(component.nativeError) + " in [", 0), 0u)
        << component.description;
    EXPECT_NE(component.description.find("]: " + unreachable), std::string::npos) << component.description;
    EXPECT_EQ(byCode[503].source, "Http-Error: 503");
    EXPECT_EQ(byCode[503].description, late);

    // The 503 came last; the first recorded failure is one of the quick ones.
    const auto failed = events.of("Failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].code == -1 || failed[0].code == FComHttpErrorInvalidResponse) << failed[0].code;
    EXPECT_EQ(failed[0].nativeError, byCode[failed[0].code].nativeError);
    EXPECT_EQ(events.kinds().back(), "Completed");
    // The check saw a single body: neither the 503 nor the failed connection was passed to it.
    // Reading the vector without the lock is fine here because wait has returned.
    EXPECT_EQ(checked, std::vector<std::string>{"bad-list"});
}

TEST_F(HttpSearch, EmptyBodyReachesTheCheckAsNullAndWinsWithNoContent)
{
    Events events;
    std::vector<bool> gotNull;
    FComSearchQuickestHttp search(false, [&](const char* body) {
        // Needs no lock, as there is one candidate and the vector is read after wait.
        gotNull.push_back(body == nullptr);
        return FComSearchQuickestHttp::acceptAll(body);
    });
    events.attach(search);
    ASSERT_TRUE(search.search(widen(url(0, "empty", "len=0")).c_str()));
    ASSERT_TRUE(events.waitForEnd());
    search.wait();
    EXPECT_EQ(gotNull, std::vector<bool>{true});
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Succeeded", "Completed"}));
    // A null body accepted by the check still counts as a win, and its content is recorded as an
    // empty string.
    EXPECT_EQ(events.of("Succeeded")[0].content, "");
}

TEST_F(HttpSearch, UpperCaseSchemeSelectsPlainHttp)
{
    Events events;
    FComSearchQuickestHttp search;
    events.attach(search);
    // Sent as HTTPS the plain server could not answer.
    std::string upper = url(2, "upper", "body=plain");
    upper.replace(0, 4, "HTTP");
    upper.insert(4, "S");
    ASSERT_EQ(upper.rfind("HTTPS://", 0), 0u);
    ASSERT_TRUE(search.search(widen(upper).c_str()));
    ASSERT_TRUE(events.waitForEnd());
    // The win shows that the scheme test is case-sensitive: "HTTPS:" was not taken for "https:",
    // and the request went out as plain HTTP.
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Succeeded", "Completed"}));
    EXPECT_EQ(events.of("Succeeded")[0].content, "plain");
}

TEST_F(HttpSearch, ProxyRequirementRepeatsUntilTheHandlerGivesUp)
{
    Events events;
    // One answer for each 407: two resends, then giving up.
    events.retryOnRequirement = {true, true, false};
    FComSearchQuickestHttp search;
    events.attach(search);
    ASSERT_TRUE(search.search(widen(url(0, "proxy", "status=407")).c_str()));
    ASSERT_TRUE(events.waitForEnd());
    search.wait();

    // The first request plus two resends. Giving up on the third Requirement sends nothing more
    // and turns the 407 into a Warning.
    EXPECT_EQ(requestsTo(*s_plain[0], path("proxy")), 3);
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Requirement", "Requirement", "Requirement", "Warning", "Failed",
                                                         "Completed"}));
    for (const auto& r : events.of("Requirement")) {
        EXPECT_EQ(r.source, "proxy");
        EXPECT_TRUE(r.found) << "cancel starts set";
    }
    const auto warning = events.of("Warning")[0];
    EXPECT_EQ(warning.code, 407);
    // A 407 is worded differently from other statuses, which read "Http-Error: " and the number,
    // and its description is a fixed text instead of the URL.
    EXPECT_EQ(warning.source, "Http-Status 407");
    EXPECT_EQ(warning.description, "Proxy authentication failed");
    EXPECT_EQ(events.of("Failed")[0].code, 407);
}

TEST_F(HttpSearch, CancelAbortsAndANewSearchRightAfterDoesNotMix)
{
    Events events;
    // The next search's winner answers once its failure is in; the
    // cancelled search reports no Warning.
    events.after = [&](const Events::Event& e) {
        if (e.kind == "Warning") {
            openGate("next-win");
        }
    };
    FComSearchQuickestHttp search;
    events.attach(search);
    // Answers far beyond the request time-out: only an abort ends these soon.
    const std::wstring stalled =
        widen(url(0, "stall0", "delay_ms=60000") + ";" + url(1, "stall1", "delay_ms=60000&status=404") + ";" +
              url(2, "stall2", "delay_ms=60000"));
    ASSERT_TRUE(search.search(stalled.c_str()));
    // Waits until the first stalled request has reached its server, so that cancel meets a request
    // in flight and not one still to be sent.
    ASSERT_TRUE(s_plain[0]->waitFor([&](const auto& requests) {
        for (const auto& r : requests) {
            if (r.target.rfind(path("stall0"), 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(search.cancel());
    // cancel clears the busy flag before it returns, without waiting for the stalled requests, so
    // the next search can start at once.
    EXPECT_FALSE(search.Busy());

    // The next search starts while the cancelled threads still end.
    const std::wstring quick = widen(url(1, "next-fail", "status=404") + ";" + gated(2, "next-win", "body=next"));
    ASSERT_TRUE(search.search(quick.c_str()));
    EXPECT_EQ(narrow(search.CurrentRequest()), std::string(quick.begin(), quick.end()));
    // Within the 7 s request time-out: the cancelled requests were aborted.
    ASSERT_TRUE(events.waitForEnd(2, std::chrono::seconds(6)));
    search.wait();

    const auto all = events.all();
    std::vector<std::string> kinds;
    for (const auto& e : all) {
        kinds.push_back(e.kind);
    }
    // The cancelled search: one Canceled, nothing else. The new one: its own
    // Warning, Succeeded and Completed(true).
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Canceled"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Failed"), 0);
    const auto warnings = events.of("Warning");
    // stall1 would answer 404 as well, so exactly one warning, with the URL of next-fail, shows
    // that nothing from the cancelled search got into the new one.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].description, url(1, "next-fail", "status=404"));
    const auto won = events.of("Succeeded");
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(won[0].content, "next");
    const auto completed = events.of("Completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].found);
    EXPECT_EQ(events.of("Canceled")[0].code, 0);
    EXPECT_FALSE(search.Busy());
    // After wait the count covers both searches: the cancelled threads have ended too.
    EXPECT_EQ(search.threadsRunning(), 0);
}

TEST_F(HttpSearch, CancelWithoutSearchAndSearchWhileBusy)
{
    Events events;
    FComSearchQuickestHttp search;
    events.attach(search);
    // With nothing running, cancel returns false and raises no event, as the list of kinds at the
    // end confirms.
    EXPECT_FALSE(search.cancel());
    EXPECT_TRUE(search.CurrentRequest().isEmpty());

    // The gate keeps the first search busy for certain while the second one is tried.
    const std::wstring first = widen(gated(0, "first", "body=one"));
    ASSERT_TRUE(search.search(first.c_str()));
    EXPECT_FALSE(search.search(widen(url(1, "second", "body=two")).c_str()));
    // A refused search must not replace the list of the one that is running.
    EXPECT_EQ(narrow(search.CurrentRequest()), std::string(first.begin(), first.end()));
    openGate("first");
    ASSERT_TRUE(events.waitForEnd());
    search.wait();
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Succeeded", "Completed"}));
    EXPECT_EQ(events.of("Succeeded")[0].content, "one");
    // The refused list was dropped and not queued: its server was never asked, even after the
    // first search had ended.
    EXPECT_EQ(requestsTo(*s_plain[1], path("second")), 0);
}

TEST(HttpSearchOffline, ListWithoutUsableCandidateFailsFromItsOwnThread)
{
    struct Case {
        const wchar_t* list;
    };
    for (const Case& c : {Case{L" ; not a uri ; \t"}, Case{L""}, Case{nullptr}}) {
        Events events;
        FComSearchQuickestHttp search;
        events.attach(search);
        // search returns true even for an empty or null list; the lack of candidates is reported
        // through Failed and Completed.
        ASSERT_TRUE(search.search(c.list));
        ASSERT_TRUE(events.waitForEnd());
        search.wait();
        EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Failed", "Completed"}));
        const auto failed = events.of("Failed")[0];
        // No candidate left a failure to pass on, so Failed carries the defaults -1 and 0.
        EXPECT_EQ(failed.code, -1);
        EXPECT_EQ(failed.nativeError, 0);
        EXPECT_EQ(failed.source, "Http-Search-Module");
        EXPECT_EQ(failed.description, "No server found");
        EXPECT_FALSE(events.of("Completed")[0].found);
        EXPECT_FALSE(events.of("Completed")[0].busyAtRaise);
        EXPECT_FALSE(search.Busy());
    }
}

TEST_F(HttpSearch, TerminatedThreadsEndSilentlyAndWaitReturns)
{
    Events events;
    {
        FComSearchQuickestHttp search;
        events.attach(search);
        ASSERT_TRUE(search.search(
            widen(url(0, "t0", "delay_ms=60000") + ";" + url(1, "t1", "delay_ms=60000")).c_str()));
        ASSERT_TRUE(s_plain[1]->waitFor([&](const auto& requests) {
            for (const auto& r : requests) {
                if (r.target.rfind(path("t1"), 0) == 0) {
                    return true;
                }
            }
            return false;
        }));
        search.terminateAllThreads();
        // Has to return although the answers are 60 s away, as the stopped threads no longer wait
        // for them.
        search.wait();
        EXPECT_EQ(search.threadsRunning(), 2) << "stopped threads stay counted";
        // A new search still runs normally.
        ASSERT_TRUE(search.cancel());
        ASSERT_TRUE(search.search(widen(url(2, "after", "body=after")).c_str()));
        ASSERT_TRUE(events.waitForEnd());
    }
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Succeeded", "Completed"}));
}

TEST(HttpSearchOffline, PropertiesAndSettingsAreStored)
{
    FComSearchQuickestHttp search;
    EXPECT_TRUE(search.getProxyServer().isEmpty());
    search.setProxyServer(L"proxy.example:3128");
    search.setProxyUser(L"user");
    search.setProxyPass(L"secret");
    EXPECT_EQ(narrow(search.getProxyServer()), "proxy.example:3128");
    EXPECT_EQ(narrow(search.getProxyUser()), "user");
    EXPECT_EQ(narrow(search.getProxyPass()), "secret");
    search.setProxyUser(nullptr);
    // Setting null clears the stored text, and reading it back gives an empty string.
    EXPECT_TRUE(search.getProxyUser().isEmpty());
    search.setProperty(L"any", L"value");
    // Unlike the proxy settings, a named property is accepted but reads back empty.
    EXPECT_TRUE(search.getProperty(L"any").isEmpty());
    search.setHttpVersion(FComHttpRequest::Version10);
    EXPECT_EQ(search.getHttpVersion(), FComHttpRequest::Version10);
}
