// The download queue against real servers on 127.0.0.1: the scripted
// fixture server for statuses, delays and sizes, nginx for a real file.

#include "FComDownload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FComHttpCurl.h"
#include "HttpFixture.h"
#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "download_reports.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;
using namespace downloadtest;

namespace {

// One server serves the whole suite and its request list keeps growing, so tests tell their
// requests apart by path.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new HttpFixture;
        ASSERT_TRUE(s_server->start());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    // The limit is static and would leak into the next test; 0 removes the value that was set.
    void TearDown() override { FComDownload::setMaxBodyLength(0); }

    // Puts the running test's name before the tag, for example
    // "/BadSchemesFailWithoutARequest-bad", so two tests may use the same tag.
    std::string path(const std::string& tag) const
    {
        return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + tag;
    }
    std::string url(const std::string& tag, const std::string& query) const { return s_server->url(path(tag) + "?" + query); }
    int requestsTo(const std::string& tag) const
    {
        int n = 0;
        for (const auto& request : s_server->requests()) {
            // Matches the start of the target, which leaves the query out of the comparison. A tag
            // that begins another tag of the same test, as "progress" begins "progress2", would
            // count the requests of both.
            if (request.target.rfind(path(tag), 0) == 0) {
                ++n;
            }
        }
        return n;
    }

    static HttpFixture* s_server;
};

HttpFixture* Download::s_server = nullptr;

}  // namespace

// The first answer is delayed by 300 ms, so a queue that sent requests side by side would have
// sent the second one before the first report.
TEST_F(Download, RunsStrictlyInOrderWithIdsPerQueue)
{
    // Declared before the queue and therefore destroyed after it, so events raised during the
    // queue's destruction still find the recorder.
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    // The second request must not have been sent when the first is reported.
    std::vector<int> secondSentBeforeFirstReport;
    int queuedFromHandler = 0;
    reports.after = [&](FComDownload* sender, const Reports::Report& r) {
        if (r.id == 1) {
            secondSentBeforeFirstReport.push_back(requestsTo("two"));
        }
        // Downloads 2 and 3 were queued while the first was still delayed, so the one added here
        // gets id 4 and runs last.
        if (r.id == 2) {
            // Handlers may queue more.
            queuedFromHandler = sender->addDownload(widen(url("four", "body=four")).c_str());
        }
    };
    EXPECT_EQ(queue.addDownload(widen(url("one", "delay_ms=300&body=one")).c_str()), 1);
    EXPECT_EQ(queue.addDownload(widen(url("two", "body=two")).c_str()), 2);
    EXPECT_EQ(queue.addDownload(widen(url("three", "status=404")).c_str()), 3);
    ASSERT_TRUE(reports.waitForReports(4));

    const auto finals = reports.finals();
    ASSERT_EQ(finals.size(), 4u);
    EXPECT_EQ(finals[0].kind, "Completed");
    EXPECT_EQ(finals[0].id, 1);
    EXPECT_EQ(finals[0].content, "one");
    EXPECT_EQ(finals[0].size, 3);
    EXPECT_EQ(finals[0].url, url("one", "delay_ms=300&body=one"));
    EXPECT_EQ(finals[1].kind, "Completed");
    EXPECT_EQ(finals[1].id, 2);
    EXPECT_EQ(finals[1].content, "two");
    EXPECT_EQ(finals[2].kind, "Rejected");
    EXPECT_EQ(finals[2].id, 3);
    EXPECT_EQ(finals[2].code, 404);
    EXPECT_EQ(finals[2].text, "HTTP Status error");
    EXPECT_EQ(queuedFromHandler, 4);
    EXPECT_EQ(finals[3].id, 4);
    EXPECT_EQ(finals[3].content, "four");
    // Exactly one entry is expected, so besides the order this also requires that download 1
    // raised no event other than its final report.
    EXPECT_EQ(secondSentBeforeFirstReport, std::vector<int>{0});

    // Ids start at 1 again in another queue, and even a null address is given one.
    FComDownload other;
    EXPECT_EQ(other.addDownload(nullptr), 1);
}

TEST_F(Download, BadSchemesFailWithoutARequest)
{
    const std::string good = url("bad", "body=x");
    struct Case {
        std::string url;
        // A std::string cannot be null, so a flag selects the null pointer case.
        bool null;
    };
    const std::vector<Case> cases = {
        {"HTTP" + good.substr(4), false},
        {"Https" + good.substr(4), false},
        {"ftp" + good.substr(4), false},
        {"http:/" + good.substr(7), false},
        {"", false},
        {"", true},
    };
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    for (const Case& c : cases) {
        const std::wstring wide = widen(c.url);
        queue.addDownload(c.null ? nullptr : wide.c_str());
    }
    ASSERT_TRUE(reports.waitForReports(cases.size()));
    const auto finals = reports.finals();
    ASSERT_EQ(finals.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(finals[i].kind, "Failed") << cases[i].url;
        EXPECT_EQ(finals[i].code, -3) << cases[i].url;
        EXPECT_EQ(finals[i].text, "Invalid URL / internal error");
    }
    // The non-empty addresses all carry the "bad" path, so a request that reached the fixture in
    // spite of its scheme would be counted here.
    EXPECT_EQ(requestsTo("bad"), 0);
}

TEST_F(Download, StatusesOtherThan200AreRejectedAndRedirectsNotFollowed)
{
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    // 204 is a success status and 302 a redirect, yet both have to be rejected just like the
    // errors.
    const std::vector<int> statuses = {404, 500, 302, 204};
    for (int status : statuses) {
        queue.addDownload(widen(url("s" + std::to_string(status), "status=" + std::to_string(status))).c_str());
    }
    ASSERT_TRUE(reports.waitForReports(statuses.size()));
    const auto finals = reports.finals();
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(finals[i].kind, "Rejected");
        EXPECT_EQ(finals[i].code, statuses[i]);
        EXPECT_EQ(finals[i].text, "HTTP Status error");
        // One request per status: there is no retry, unlike the 407 handling in the next test.
        EXPECT_EQ(requestsTo("s" + std::to_string(statuses[i])), 1);
    }
}

TEST_F(Download, ProxyAuthenticationGivesUpAfterTenRequestsOrWhenCancelled)
{
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    queue.addDownload(widen(url("always407", "status=407")).c_str());
    ASSERT_TRUE(reports.waitForReports(1));
    // The handler leaves the credentials empty, so the request is repeated until the tenth 407.
    // Each answer raises ProxyAuth, the tenth included, which makes ten requests and ten events
    // but a single final report.
    EXPECT_EQ(requestsTo("always407"), 10);
    const auto asks = reports.of("ProxyAuth");
    ASSERT_EQ(asks.size(), 10u);
    for (const auto& ask : asks) {
        EXPECT_EQ(ask.id, 1);
        EXPECT_EQ(ask.text, ":");
        EXPECT_FALSE(ask.streams) << "cancel starts clear";
    }
    auto finals = reports.finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].kind, "Rejected");
    EXPECT_EQ(finals[0].code, 407);
    EXPECT_EQ(finals[0].text, "Proxy Authentication failed");

    // Changed only after the first download has been reported and before the next is queued, so
    // the worker does not read the flag while it is written.
    reports.cancelProxyAuth = true;
    queue.addDownload(widen(url("cancelled407", "status=407")).c_str());
    ASSERT_TRUE(reports.waitForReports(2));
    EXPECT_EQ(requestsTo("cancelled407"), 1);
    finals = reports.finals();
    EXPECT_EQ(finals[1].kind, "Rejected");
    EXPECT_EQ(finals[1].code, 407);
    // Ten events from the first download plus one from the cancelled one, since the recorder keeps
    // both.
    EXPECT_EQ(reports.of("ProxyAuth").size(), 11u);
}

// Through tinyproxy with Basic authentication, whose 407 the proxy callback
// cannot answer: the credentials the download's handler gives are offered
// to the proxy by the repeated request.
TEST_F(Download, ProxyCredentialsFromTheHandlerReachTheRepeatedRequest)
{
    Testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", "s3cret"));
    Testing::ProxyCallback callback;
    callback.setPasswordSource(Testing::ProxyCallback::refusing());

    struct Case {
        const char* tag;
        const wchar_t* user;
        const wchar_t* password;
        const char* kind;
        // Number of ProxyAuth events expected: one when the first answer to the handler is
        // accepted, ten when nothing is ever given.
        int asks;
    } cases[] = {
        {"given", L"alice", L"s3cret", "Completed", 1},
        // Nothing given: the same request, refused until the tenth answer.
        {"nothing", L"", L"", "Rejected", 10},
    };
    for (const auto& c : cases) {
        // No saved credentials.
        callback.install(Testing::ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port()));
        Reports reports;
        reports.proxyUser = c.user;
        reports.proxyPassword = c.password;
        FComDownload queue;
        reports.attach(queue);
        queue.addDownload(widen(url(c.tag, "body=fetched")).c_str());
        ASSERT_TRUE(reports.waitForReports(1)) << c.tag;
        const auto finals = reports.finals();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].kind, c.kind) << c.tag;
        EXPECT_EQ(reports.of("ProxyAuth").size(), static_cast<size_t>(c.asks)) << c.tag;
        if (std::string(c.kind) == "Completed") {
            EXPECT_EQ(finals[0].content, "fetched");
            // The fixture sees only what the proxy lets through. The first attempt was answered
            // with 407 by the proxy itself, so one request arrives although two were made.
            EXPECT_EQ(requestsTo(c.tag), 1);
            // The Via header shows that the request came through the proxy and not directly.
            EXPECT_NE(s_server->requests().back().header("Via").find("tinyproxy"), std::string::npos);
        } else {
            EXPECT_EQ(finals[0].code, 407);
            // All ten attempts stopped at the proxy, so the server behind it saw none.
            EXPECT_EQ(requestsTo(c.tag), 0);
        }
    }
}

TEST_F(Download, BodyGoesToTheTargetAndTheEvent)
{
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    // The test keeps its own reference, so the recorded writes can still be read after the queue
    // has let go of the stream.
    FRef<MemoryStream> target(new MemoryStream);
    FRef<MemoryStream> empty(new MemoryStream);
    queue.addDownload(widen(url("body", "len=3000")).c_str(), target);
    queue.addDownload(widen(url("empty", "len=0")).c_str(), empty);
    queue.addDownload(widen(url("notarget", "body=plain")).c_str());
    ASSERT_TRUE(reports.waitForReports(3));
    const auto finals = reports.finals();
    ASSERT_EQ(finals.size(), 3u);

    // A vector with a single element: the body has to arrive in one write of 3000 bytes, and the
    // same bytes delivered in pieces would fail.
    EXPECT_EQ(target->writes, std::vector<std::string>{std::string(3000, 'x')});
    EXPECT_EQ(finals[0].content, std::string(3000, 'x'));
    EXPECT_EQ(finals[0].size, 3000);
    EXPECT_FALSE(finals[0].streams) << "the record lets go of its streams before the event";

    // An empty body still causes one write, of zero bytes.
    EXPECT_EQ(empty->writes, std::vector<std::string>{""});
    EXPECT_EQ(finals[1].kind, "Completed");
    EXPECT_EQ(finals[1].size, 0);
    EXPECT_EQ(finals[1].content, "");

    // Without a target the body is still delivered through the event.
    EXPECT_EQ(finals[2].content, "plain");
}

TEST_F(Download, AnswerOverTheLimitFailsCleanly)
{
    // The limit is inclusive: 1000 bytes complete, while the 200000-byte answer fails.
    FComDownload::setMaxBodyLength(1000);
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    FRef<MemoryStream> over(new MemoryStream);
    FRef<MemoryStream> fits(new MemoryStream);
    queue.addDownload(widen(url("over", "len=200000")).c_str(), over);
    queue.addDownload(widen(url("fits", "len=1000")).c_str(), fits);
    ASSERT_TRUE(reports.waitForReports(2));
    const auto finals = reports.finals();
    EXPECT_EQ(finals[0].kind, "Failed");
    // The constant does not fit a signed 32-bit int, so the cast gives the negative code
    // -2147483645 that the report carries.
    EXPECT_EQ(finals[0].code, static_cast<int>(0x80000003u));
    EXPECT_EQ(finals[0].text.rfind("Error #", 0), 0u) << finals[0].text;
    // The target must not receive even the part of the body that was within the limit.
    EXPECT_TRUE(over->writes.empty());
    EXPECT_EQ(finals[1].kind, "Completed");
    EXPECT_EQ(finals[1].size, 1000);
    EXPECT_EQ(fits->writes.size(), 1u);
}

// Order of precedence: a value set in code, then the environment variable, then the default of 1
// << 30 (1073741824) bytes. The variable is changed between calls and each change must show, so
// its value may not be cached.
TEST_F(Download, BodyLimitSetting)
{
    ::unsetenv(FComDownload::MaxBodyLengthVariable);
    EXPECT_EQ(FComDownload::maxBodyLength(), 1ull << 30);
    ::setenv(FComDownload::MaxBodyLengthVariable, "2048", 1);
    EXPECT_EQ(FComDownload::maxBodyLength(), 2048u);
    ::setenv(FComDownload::MaxBodyLengthVariable, "12x", 1);
    // Trailing characters make the whole value invalid: "12x" gives the default, not 12.
    EXPECT_EQ(FComDownload::maxBodyLength(), 1ull << 30);
    ::setenv(FComDownload::MaxBodyLengthVariable, "2048", 1);
    FComDownload::setMaxBodyLength(77);
    EXPECT_EQ(FComDownload::maxBodyLength(), 77u);
    FComDownload::setMaxBodyLength(0);
    // Zero is not a limit of zero bytes; it drops the 77 set above, and the 2048 from the
    // environment applies again.
    EXPECT_EQ(FComDownload::maxBodyLength(), 2048u);
    ::unsetenv(FComDownload::MaxBodyLengthVariable);
}

TEST_F(Download, UnreachableServerIsAComponentFailure)
{
    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    // The test depends on nothing listening on this port when the download runs, so that the
    // connection fails before any HTTP status exists.
    const unsigned short closed = FSpace::Testing::freeLoopbackPort();
    queue.addDownload(widen("http://127.0.0.1:" + std::to_string(closed) + "/file").c_str());
    ASSERT_TRUE(reports.waitForReports(1));
    const auto finals = reports.finals();
    EXPECT_EQ(finals[0].kind, "Failed");
    EXPECT_EQ(finals[0].code, static_cast<int>(0x80000003u));
    // Compared in full, including the trailing space: number 0 and nothing after the "@".
    EXPECT_EQ(finals[0].text, "Error #0 @ ");
}

// Checks the parsing alone: createRequestFromUrl is called directly and no download is queued. The
// columns below state the expected parts of each address.
TEST_F(Download, UrlsBecomeRequests)
{
    struct Case {
        const wchar_t* url;
        bool valid;
        FComHttpRequest::ProtocolType protocol;
        // Read from the digits after the last colon and kept in 16 bits: "12ab" gives 12 and 65537
        // wraps to 1. A result of 0, as from "abc", "0" or 65536, selects the default of the
        // scheme, 80 or 443.
        unsigned short port;
        // Ends at the first "@", so "a@b@host" gives user "a" and server "b@host".
        const char* user;
        // Starts after the first colon of the credentials and may contain more of them:
        // "user:pa:ss" gives "pa:ss".
        const char* password;
        // Runs up to the first slash, so a query that follows the host directly stays here, as in
        // "host?x=1". With two colons only the last one separates the port: "h:1:2" leaves "h:1".
        const char* server;
        // Everything from the first slash on, query and fragment included; "/" when the address
        // has no slash after the host.
        const char* object;
    };
    using P = FComHttpRequest;
    const Case cases[] = {
        {L"http://host", true, P::Http, 80, "", "", "host", "/"},
        {L"http://host?x=1", true, P::Http, 80, "", "", "host?x=1", "/"},
        {L"http://host/a/b?c=d#e", true, P::Http, 80, "", "", "host", "/a/b?c=d#e"},
        {L"http://user:pa:ss@host:8080/p", true, P::Http, 8080, "user", "pa:ss", "host", "/p"},
        {L"http://user@host/p", true, P::Http, 80, "user", "", "host", "/p"},
        {L"http://a@b@host/p", true, P::Http, 80, "a", "", "b@host", "/p"},
        {L"http://host:12ab/p", true, P::Http, 12, "", "", "host", "/p"},
        {L"http://host:abc/p", true, P::Http, 80, "", "", "host", "/p"},
        {L"http://host:0/p", true, P::Http, 80, "", "", "host", "/p"},
        {L"http://host:65536/p", true, P::Http, 80, "", "", "host", "/p"},
        {L"http://host:65537/p", true, P::Http, 1, "", "", "host", "/p"},
        {L"http://h:1:2/p", true, P::Http, 2, "", "", "h:1", "/p"},
        {L"https://host/p", true, P::Https, 443, "", "", "host", "/p"},
        {L"https://host:8443", true, P::Https, 8443, "", "", "host", "/"},
        {L"HTTP://host/p", false, P::Http, 0, "", "", "", ""},
        {L"ftp://host/p", false, P::Http, 0, "", "", "", ""},
        {L"http:/host/p", false, P::Http, 0, "", "", "", ""},
        {L"", false, P::Http, 0, "", "", "", ""},
        {nullptr, false, P::Http, 0, "", "", "", ""},
    };
    FComDownload queue;
    for (const Case& c : cases) {
        const std::string name = c.url ? narrow(c.url) : "null";
        const FRef<FComHttpRequest> request = queue.createRequestFromUrl(c.url);
        // Has to be an ASSERT, because the checks below dereference the request. For invalid rows
        // the remaining columns are not compared.
        ASSERT_EQ(static_cast<bool>(request), c.valid) << name;
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(request->Protocol(), c.protocol) << name;
        EXPECT_EQ(request->Port(), c.port) << name;
        EXPECT_EQ(narrow(request->Username()), c.user) << name;
        EXPECT_EQ(narrow(request->Password()), c.password) << name;
        EXPECT_EQ(narrow(request->Server()), c.server) << name;
        EXPECT_EQ(narrow(request->ObjectName()), c.object) << name;
        EXPECT_EQ(narrow(request->Verb()), "GET") << name;
    }
}

TEST_F(Download, ProgressOfTheProviderIsCreditedToTheCurrentDownload)
{
    // The test keeps a reference to the provider it hands to the queue, so that it can raise the
    // provider's event itself.
    FRef<FComHttpBase> provider(new FComHttpChunked);
    Reports reports;
    FComDownload queue(provider);
    reports.attach(queue);
    // While a download is current, the provider reports progress.
    reports.after = [&](FComDownload*, const Reports::Report& r) {
        // ProxyAuth is raised while a download is current, which makes it the moment to report
        // progress. The raise comes back into this hook as a Progress report, and the check on the
        // kind ends the recursion there.
        if (r.kind == "ProxyAuth") {
            FComHttpBase::ProgressArg arg;
            // The argument gets no download id here; the ids 1 and 2 expected below have to come
            // from the queue.
            arg.total = 500;
            arg.received = 123;
            provider->Progress.raise(provider.get(), arg);
        }
    };
    // Cancelling limits each download to one ProxyAuth event and therefore to one progress report,
    // two in all.
    reports.cancelProxyAuth = true;
    queue.addDownload(widen(url("progress", "status=407")).c_str());
    queue.addDownload(widen(url("progress2", "status=407")).c_str());
    ASSERT_TRUE(reports.waitForReports(2));
    const auto progress = reports.of("Progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].id, 1);
    EXPECT_EQ(progress[1].id, 2);
    EXPECT_EQ(progress[0].total, 500);
    EXPECT_EQ(progress[0].received, 123);
}

TEST_F(Download, DestructionReportsTheRunningAndTheQueuedDownloads)
{
    // Lives outside the block, so it can record what the queue's destructor still reports and be
    // read afterwards.
    Reports reports;
    {
        FComDownload queue;
        reports.attach(queue);
        queue.addDownload(widen(url("running", "delay_ms=400&body=late")).c_str());
        queue.addDownload(widen(url("queued", "body=queued")).c_str());
        // Leaves the block only once the first request has reached the server. Its answer is held
        // back for 400 ms, so the destructor normally meets one running and one waiting download.
        ASSERT_TRUE(s_server->waitFor([&](const auto& requests) {
            for (const auto& r : requests) {
                if (r.target.rfind(path("running"), 0) == 0) {
                    return true;
                }
            }
            return false;
        }));
    }
    // Both were reported before the destructor returned; the running one
    // may have been aborted by it.
    const auto finals = reports.finals();
    // Read without waiting: both reports must exist as soon as the destructor has returned.
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].id, 1);
    EXPECT_TRUE(finals[0].kind == "Completed" || finals[0].kind == "Failed") << finals[0].kind;
    EXPECT_EQ(finals[1].id, 2);
    // Unlike the running download, the waiting one has no choice of outcome: destruction works the
    // queue off instead of dropping it.
    EXPECT_EQ(finals[1].kind, "Completed");
    EXPECT_EQ(finals[1].content, "queued");
}

TEST_F(Download, FileFromNginxArrivesByteForByte)
{
    FSpace::Testing::NginxServer nginx;
    std::string file(300000, '\0');
    for (size_t i = 0; i < file.size(); ++i) {
        // 7919 is odd, so the first 256 bytes take every value once, zero included. The quotient
        // shifts the pattern every 513 bytes (byte 1 is 239, byte 513 is 240), which helps to
        // reveal lost or swapped pieces.
        file[i] = static_cast<char>((i * 7919 + i / 513) & 0xFF);
    }
    ASSERT_TRUE(FSpace::Testing::writeFile(nginx.root() + "/update.pkg", file));
    ASSERT_TRUE(nginx.start()) << nginx.log();

    Reports reports;
    FComDownload queue;
    reports.attach(queue);
    FRef<MemoryStream> target(new MemoryStream);
    const std::string address = "http://127.0.0.1:" + std::to_string(nginx.port());
    queue.addDownload(widen(address + "/update.pkg").c_str(), target);
    queue.addDownload(widen(address + "/missing.pkg").c_str());
    ASSERT_TRUE(reports.waitForReports(2));
    const auto finals = reports.finals();
    EXPECT_EQ(finals[0].kind, "Completed");
    EXPECT_EQ(finals[0].size, static_cast<long long>(file.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300000 bytes.
    EXPECT_TRUE(finals[0].content == file);
    // Even a body of this size has to reach the target in a single write.
    ASSERT_EQ(target->writes.size(), 1u);
    EXPECT_TRUE(target->writes[0] == file);
    EXPECT_EQ(finals[1].kind, "Rejected");
    // The missing file shows that a 404 from a real server is rejected in the same way as the
    // scripted one.
    EXPECT_EQ(finals[1].code, 404);
}
