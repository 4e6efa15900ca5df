// The URL check over HTTPS against the loopback fixture (its certificate
// names 127.0.0.1, trusted through the CA-file setting): matching in any
// letter case, the mismatch record, the exact log lines, a failing URL, a
// second check while one runs, and a 407 from tinyproxy.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "finder_support.h"

using namespace FSpace;
using namespace findertest;
using FSpace::Testing::HttpFixture;
using FSpace::Testing::TestCertificates;

namespace {

// Runs the finder's URL check against a local HTTPS server and compares the hooks and log lines it
// leaves behind. The suite shares one certificate set and one server, while each test gets its own
// finder, gate directory and freshly installed CA file. A test starts the check, waits for its
// closing log line, then for the finder to go idle, and only then reads the record, because the
// check finishes on another thread. Gate files hold an answer back so that a test can act while
// the check is still running.
class UrlCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The certificates come first because the server's options take their paths.
        s_certs = new TestCertificates;
        ASSERT_TRUE(s_certs->make());
        s_server = new HttpFixture;
        HttpFixture::Options options{s_certs->serverCert(), s_certs->serverKey(), {"http_fixture_gate"}, {}};
        ASSERT_TRUE(s_server->start(options));
    }
    static void TearDownTestSuite()
    {
        // The CA-file setting is global to the HTTP client, so it is cleared before the
        // certificates it points at go away.
        FComHttpBase::setCaFile(nullptr);
        delete s_server;
        delete s_certs;
        s_server = nullptr;
        s_certs = nullptr;
    }
    // Installed again for every test, since one of them clears the setting to make the server
    // untrusted.
    void SetUp() override { FComHttpBase::setCaFile(s_certs->caFile().c_str()); }

    static std::wstring url(const std::string& pathAndQuery) { return wide(s_server->url(pathAndQuery)); }

    static TestCertificates* s_certs;
    static HttpFixture* s_server;
    FSpace::Testing::TempDir m_gates{"kmo-urlcheck-gates"};
};

TestCertificates* UrlCheck::s_certs = nullptr;
HttpFixture* UrlCheck::s_server = nullptr;

struct MatchCase {
    const char* name;
    const char* query;  // the fixture's answer
    const char* expected;
    bool succeeds;
    // The answer and expected text in lower case appear only in the mismatch line and hook, so
    // rows that succeed leave both null; the test must not read them there.
    const wchar_t* answerLogged;  // as received
    const wchar_t* lowered;       // the answer in lower case
    const wchar_t* expectedLowered;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.name;
}

// GoogleTest treats this as a suite of its own, so the inherited set-up and tear-down run for it
// separately, with another server.
class UrlCheckMatch : public UrlCheck, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(UrlCheckMatch, ComparesWithoutRegardToCase)
{
    const MatchCase& c = GetParam();
    const std::wstring target = url(std::string("/check?") + c.query);
    TestFinder finder;
    ASSERT_TRUE(finder.URLCheck(target.c_str(), c.expected));
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP completed"));
    ASSERT_TRUE(finder.waitIdle());

    // The whole list is compared at the end, so wording, order and the absence of extra lines all
    // count; a changed log text must be changed here too.
    std::vector<std::wstring> logs = {L"perfomring URL check, using URL:'" + target + L"' expecting string:'" +
                                          wide(c.expected) + L"'",
                                      std::wstring(L"URL check HTTP succeeded received:'") + c.answerLogged + L"'"};
    if (c.succeeds) {
        logs.push_back(L"URL check succeeded");
        EXPECT_EQ(finder.record->hooks(), std::vector<std::string>{"URLCheckSucceeded"});
    } else {
        logs.push_back(std::wstring(L"URL check failed '") + c.lowered + L"' != '" + c.expectedLowered + L"'");
        // Asserted rather than expected, because the next line indexes the first recorded call.
        ASSERT_EQ(finder.record->hooks(), std::vector<std::string>{"URLCheckFailed"});
        const HookCall failed = finder.record->of("URLCheckFailed")[0];
        EXPECT_EQ(failed.code, 0);
        EXPECT_EQ(failed.number, 0);
        EXPECT_EQ(failed.source, "");
        EXPECT_EQ(failed.text, std::wstring(L"No content match: ") + c.lowered);
        // The hook runs on a thread other than the one that started the check.
        EXPECT_NE(failed.thread, std::this_thread::get_id());
    }
    logs.push_back(L"URL check HTTP completed");
    EXPECT_EQ(finder.record->logs(), logs);
}

// A match is a substring search after lowering both sides: "lo wo" is found in "HELLO World" as
// "hello world". An empty expected text matches any answer, even an empty one. In the last row the
// text stops at the NUL, so "needle" behind it is not seen and only "ab" is logged.
const MatchCase kMatches[] = {
    {"UpperExpectedLowerAnswer", "body=hello%20world", "WORLD", true, L"hello world", nullptr, nullptr},
    {"LowerExpectedUpperAnswer", "body=HELLO%20World", "lo wo", true, L"HELLO World", nullptr, nullptr},
    {"InTheMiddle", "body=aaaNeedLEbbb", "needle", true, L"aaaNeedLEbbb", nullptr, nullptr},
    {"EmptyExpectedEmptyAnswer", "len=0", "", true, L"", nullptr, nullptr},
    {"EmptyExpectedAnyAnswer", "body=Anything", "", true, L"Anything", nullptr, nullptr},
    {"EmptyAnswer", "len=0", "Abc", false, L"", L"", L"abc"},
    {"Mismatch", "body=Hello%20There", "ZZZ", false, L"Hello There", L"hello there", L"zzz"},
    {"AnswerEndsAtNul", "body=ab%00needle", "needle", false, L"ab", L"ab", L"needle"},
};

INSTANTIATE_TEST_SUITE_P(Answers, UrlCheckMatch, ::testing::ValuesIn(kMatches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UrlCheck, FailingUrlReportsTheSearchRecordAndLogsItsLines)
{
    const std::wstring target = url("/missing?status=404");
    TestFinder finder;
    ASSERT_TRUE(finder.URLCheck(target.c_str(), "x"));
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP completed"));
    ASSERT_TRUE(finder.waitIdle());
    ASSERT_EQ(finder.record->hooks(), std::vector<std::string>{"URLCheckFailed"});
    const HookCall failed = finder.record->of("URLCheckFailed")[0];
    // The HTTP status reaches the hook as its code, which tells this failure from a content
    // mismatch, where the code is 0.
    EXPECT_EQ(failed.code, 404);
    EXPECT_EQ(failed.text, L"No server found");
    EXPECT_EQ(failed.source, "Http-Search-Module");
    const auto logs = finder.record->logs();
    ASSERT_EQ(logs.size(), 4u);
    // Two lines describe the one failure: first a warning naming the URL, then the final result,
    // whose description, code and source are those the hook received.
    EXPECT_EQ(logs[1], L"URL check HTTP warning description:'" + target +
                           L"' error code:404 error code native:0 error source:Http-Error: 404");
    EXPECT_EQ(logs[2], L"URL check HTTP failed description:'No server found' error code:404 error code native:0 "
                       L"error source:Http-Search-Module");
}

TEST_F(UrlCheck, SecondCheckWhileOneRunsIsRefusedButItsTextIsCompared)
{
    const std::string gate = m_gates.file("held");
    const std::wstring target = url("/gate/held?file=" + gate + "&body=Second%20Text");
    TestFinder finder;
    ASSERT_TRUE(finder.URLCheck(target.c_str(), "first"));
    // The refused call still replaces the expected text. The answer "Second Text" contains
    // "second" but not "first", so the success hook below proves which one was compared. Both
    // calls must come before the gate file is written, while the first check is still held.
    EXPECT_FALSE(finder.URLCheck(target.c_str(), "SECOND"));
    FSpace::Testing::writeFile(gate, "");
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP completed"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), std::vector<std::string>{"URLCheckSucceeded"});
}

TEST_F(UrlCheck, CancelledCheckLogsItsNumberAndReportsNothing)
{
    const std::string gate = m_gates.file("cancelled");
    TestFinder finder;
    ASSERT_TRUE(finder.URLCheck(url("/gate/cancelled?file=" + gate).c_str(), ""));
    // Cancelling only after the request has arrived makes sure a running check is hit. The last
    // request is examined because the server is shared and may have served earlier tests.
    ASSERT_TRUE(s_server->waitFor([](const auto& requests) {
        return !requests.empty() && requests.back().target.rfind("/gate/cancelled", 0) == 0;
    }));
    EXPECT_TRUE(finder.urlCheckSearch().cancel());
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP canceled: 0"));
    ASSERT_TRUE(finder.waitIdle());
    // Releases the held answer after the cancel. The empty expected text would have matched it, so
    // an empty call list shows that the cancel suppressed the result.
    FSpace::Testing::writeFile(gate, "");
    EXPECT_TRUE(finder.record->calls().empty());
}

TEST_F(UrlCheck, UntrustedServerFailsTheCheck)
{
    // Undoes what the fixture's set-up installed. With an empty expected text any answer would
    // match, so the failure must come from the connection.
    FComHttpBase::setCaFile(nullptr);
    TestFinder finder;
    ASSERT_TRUE(finder.URLCheck(url("/check?body=ok").c_str(), ""));
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP completed"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), std::vector<std::string>{"URLCheckFailed"});
}

// Plain HTTP here: the client's tunnel through a proxy that refuses it is
// the HTTP client's own matter, tested with it.
TEST_F(UrlCheck, ProxyRequirementIsLoggedAndReachesTheHook)
{
    HttpFixture plain;
    ASSERT_TRUE(plain.start());
    FSpace::Testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", "s3cret"));
    FSpace::Testing::ProxyCallback callback;
    callback.install(FSpace::Testing::ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port()));
    callback.setPasswordSource(FSpace::Testing::ProxyCallback::refusing());
    TestFinder finder;
    // The first attempt has a proxy but no credentials. This handler supplies them and clears the
    // cancel flag so that the check goes on, which gives the hook order AuthRequired, then
    // URLCheckSucceeded. It captures locals declared before the finder, so they outlive it.
    finder.authHandler = [&](bool& cancel) {
        callback.install(FSpace::Testing::ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port(), L"alice", L"s3cret"));
        cancel = false;
    };
    ASSERT_TRUE(finder.URLCheck(wide(plain.url("/check?body=Through%20Proxy")).c_str(), "through"));
    ASSERT_TRUE(finder.record->waitForLog(L"URL check HTTP completed"));
    ASSERT_TRUE(finder.waitIdle());
    EXPECT_EQ(finder.record->hooks(), (std::vector<std::string>{"AuthRequired", "URLCheckSucceeded"}));
    const auto logs = finder.record->logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[1], L"URL check HTTP server authentication required data:'proxy'");
}

}  // namespace
