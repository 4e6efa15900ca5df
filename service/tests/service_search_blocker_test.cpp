// The blocking search over the quickest-server search: what its hooks
// record, and how search() waits, against the loopback fixture server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "FComHttpSearch.h"
#include "FComSearchBlocker.h"
#include "HttpFixture.h"
#include "RemoteBytes.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;

namespace {

using Blocker = FComSearchBlocker<FComSearchQuickestHttp>;

std::string narrow(const FGStr<wchar_t>& text)
{
    return narrowBytes(text);
}

// One fixture server serves the whole suite, while each test gets its own fixture object and with
// it a fresh gate directory. A test that needs a search to stay open asks for a gated() URL, waits
// with requested() until the server has seen it, and ends the search with openGate().
class SearchBlocker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new HttpFixture;
        HttpFixture::Options options;
        options.plugins = {"http_fixture_gate"};
        ASSERT_TRUE(s_server->start(options));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    // The server and its list of requests outlive a single test, so the running test's name goes
    // into the path to keep tests apart: "win" becomes "WaitZeroReturnsAtTheEndOnly-win" in the
    // test of that name.
    std::string tag(const std::string& name) const
    {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
    }
    // An answer held back until openGate(name).
    std::string gated(const std::string& name, const std::string& query = "status=200&body=ok")
    {
        return s_server->url("/gate/" + tag(name) + "?file=" + m_gates.file(tag(name)) + "&" + query);
    }
    void openGate(const std::string& name) { FSpace::Testing::writeFile(m_gates.file(tag(name)), ""); }
    bool requested(const std::string& name)
    {
        const std::string path = "/gate/" + tag(name);
        // The target goes on with "?file=..." after the path, so only its beginning is compared.
        // Two names used in one test must therefore not begin with one another, or a request for
        // the longer would count for the shorter.
        return s_server->waitFor([&](const std::vector<HttpFixture::Request>& requests) {
            for (const auto& request : requests) {
                if (request.target.rfind(path, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    static HttpFixture* s_server;
    FSpace::Testing::TempDir m_gates{"kmo-blocker-gates"};
};

HttpFixture* SearchBlocker::s_server = nullptr;

TEST_F(SearchBlocker, HooksRecordTheOutcome)
{
    // The hooks are called directly and no search is started, so the wait time plays no part here.
    Blocker blocker(10000);
    // Warnings before a winner are kept in order, empty texts as none.
    blocker.onSearchWarning(&blocker, 500, 1, L"src", L"first");
    blocker.onSearchWarning(&blocker, 407, 0, L"", nullptr);
    FList<Blocker::RecordedWarning> warnings = blocker.warnings();
    ASSERT_EQ(warnings.getCount(), 2);
    EXPECT_EQ(warnings[0].code, 500);
    EXPECT_EQ(narrow(warnings[0].source), "src");
    EXPECT_EQ(narrow(warnings[0].message), "first");
    EXPECT_EQ(warnings[1].source.str(), nullptr);
    EXPECT_EQ(warnings[1].message.str(), nullptr);

    // A failure keeps them.
    blocker.onSearchFailed(&blocker, 500, 0, L"Http-Search-Module", L"No server found");
    EXPECT_FALSE(blocker.succeeded());
    EXPECT_EQ(blocker.failureCode(), 500);
    EXPECT_EQ(narrow(blocker.failureSource()), "Http-Search-Module");
    EXPECT_EQ(narrow(blocker.failureMessage()), "No server found");
    EXPECT_EQ(blocker.warnings().getCount(), 2);
    // A second failure replaces the texts of the first, and a null text and an empty one both read
    // back as null.
    blocker.onSearchFailed(&blocker, -1, 0, nullptr, L"");
    EXPECT_EQ(blocker.failureSource().str(), nullptr);
    EXPECT_EQ(blocker.failureMessage().str(), nullptr);

    // A winner clears them; later warnings are dropped.
    const unsigned char body[] = {'l', 'i', 's', 't', 0, 'x'};
    // The body holds a zero byte in the middle, so all six bytes come back only if the length
    // given is used and not a terminator.
    blocker.onSearchSucceeded(&blocker, L"http://srv:5011/", body, sizeof body);
    EXPECT_TRUE(blocker.succeeded());
    EXPECT_EQ(narrow(blocker.winningUrl()), "http://srv:5011/");
    EXPECT_EQ(blocker.content(), std::vector<unsigned char>(body, body + sizeof body));
    EXPECT_EQ(blocker.warnings().getCount(), 0);
    blocker.onSearchWarning(&blocker, 500, 0, L"late", L"late");
    EXPECT_EQ(blocker.warnings().getCount(), 0);

    // No answer bytes and no URL.
    blocker.onSearchSucceeded(&blocker, L"", body, 0);
    EXPECT_TRUE(blocker.content().empty());
    EXPECT_EQ(blocker.winningUrl().str(), nullptr);
    // A null body with a negative length counts as no bytes, just like a valid pointer with length
    // 0 above.
    blocker.onSearchSucceeded(&blocker, nullptr, nullptr, -5);
    EXPECT_TRUE(blocker.content().empty());
}

TEST_F(SearchBlocker, WaitZeroReturnsAtTheEndOnly)
{
    Blocker blocker(0);
    std::atomic<bool> returned{false};
    // A plain bool is enough, because it is read only after join(). The flag above is read while
    // the thread still runs and has to be atomic.
    bool started = false;
    const std::string url = gated("win", "status=200&body=servers");
    // With a wait of 0 search() blocks until the search ends, so it needs its own thread: on this
    // one, openGate() below would never be reached.
    std::thread caller([&] {
        started = blocker.search(widenBytes(url + ";").c_str());
        returned = true;
    });
    ASSERT_TRUE(requested("win"));
    // The answer is held back, so the search cannot have ended.
    EXPECT_FALSE(returned.load());
    openGate("win");
    caller.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(blocker.succeeded());
    // The candidate as listed, port and query kept.
    EXPECT_EQ(narrow(blocker.winningUrl()), url);
    const std::vector<unsigned char> content = blocker.content();
    EXPECT_EQ(std::string(content.begin(), content.end()), "servers");
}

TEST_F(SearchBlocker, FailureAfterWarningsIsRecorded)
{
    Blocker blocker(0);
    const std::string list = s_server->url("/fail-a?status=500") + ";" + s_server->url("/fail-b?status=404") + ";";
    ASSERT_TRUE(blocker.search(widenBytes(list).c_str()));
    EXPECT_FALSE(blocker.succeeded());
    const int code = blocker.failureCode();
    // Both requests run at once and either may supply the final code, so both statuses are
    // accepted.
    EXPECT_TRUE(code == 500 || code == 404) << code;
    EXPECT_EQ(narrow(blocker.failureSource()), "Http-Search-Module");
    EXPECT_EQ(narrow(blocker.failureMessage()), "No server found");
    // Each failed candidate leaves one warning, and the final failure does not clear them.
    EXPECT_EQ(blocker.warnings().getCount(), 2);
}

TEST_F(SearchBlocker, RunningSearchRefusesAndLateWinnerIsKept)
{
    Blocker blocker(1);
    const std::string url = gated("slow");
    // The wait runs out: true, nothing recorded yet.
    ASSERT_TRUE(blocker.search(widenBytes(url + ";").c_str()));
    // No success together with code 0 is how a search that has not ended yet looks to the caller.
    EXPECT_FALSE(blocker.succeeded());
    EXPECT_EQ(blocker.failureCode(), 0);
    ASSERT_TRUE(requested("slow"));
    // Still running: refused at once, nothing waited for.
    blocker.setWaitTime(0);
    // The wait is now 0 and the gate still shut, so an accepted search would block here for good.
    // Returning at all shows that the refusal comes before any waiting.
    EXPECT_FALSE(blocker.search(widenBytes(url + ";").c_str()));
    openGate("slow");
    // Blocks until the running search is done, so the winner that came after the time-out is
    // recorded before it is checked.
    blocker.wait();
    EXPECT_TRUE(blocker.succeeded());

    // The next search clears that outcome before it starts.
    const std::string failing = s_server->url("/after?status=500;");
    // The wait is still 0, so the outcome is final when search() returns. The semicolon at the end
    // of the text closes the candidate and is not part of its query.
    ASSERT_TRUE(blocker.search(widenBytes(failing).c_str()));
    EXPECT_FALSE(blocker.succeeded());
    EXPECT_EQ(blocker.failureCode(), 500);
    // Just this search's own warning: nothing is carried over from the one before.
    EXPECT_EQ(blocker.warnings().getCount(), 1);
}

}  // namespace
