// Choosing the session server: candidate texts, the server list fetched
// from the fixture server, and the failure texts, against real loopback
// servers (the fixture server, tinyproxy).

#include <algorithm>
#include <string>

#include "HttpFixture.h"
#include "PeerProcess.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

// A URL as the text of a settings element.
std::string xmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Only the ampersand is escaped, which is enough for the fixture URLs: "status=500&z="
        // becomes "status=500&amp;z=". Text with angle brackets would break the settings document.
        out += c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    return out;
}

std::string narrowed(const FGStr<wchar_t>& text)
{
    return narrowBytes(text);
}

TEST(ServerCandidates, Forms)
{
    const struct {
        const char* server;
        const char* candidate;
    } rows[] = {
        {"srv", "http://srv/;"},
        {"srv:5011", "http://srv:5011/;"},
        {"https://a/b/", "https://a/b/;"},
        {"https://a/b", "https://a/b/;"},
        {"", "http:///;"},
        {"http://", "http://;"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(narrowed(KmoHostService::serverCandidate(widenBytes(row.server))), row.candidate) << row.server;
    }

    // The package's server setting as the client reads it: host, optional port, default 5000.
    const struct {
        const char* server;
        const char* candidate;
    } direct[] = {
        {"127.0.0.1", "http://127.0.0.1:5000/;"}, {"127.0.0.1:5000", "http://127.0.0.1:5000/;"},
        {"srv:5011", "http://srv:5011/;"},        {"[::1]", "http://[::1]:5000/;"},
        {"https://a/b", "https://a/b/;"},         {"srv:x", ""},
        {"srv:", ""},                             {"", ""},
    };
    for (const auto& row : direct) {
        std::string reason;
        const std::string candidate = narrowed(KmoHostService::directServerCandidate(widenBytes(row.server), reason));
        EXPECT_EQ(candidate, row.candidate) << row.server;
        // A reason is given exactly when the candidate is empty, as for "srv:x", "srv:" and the
        // empty text.
        EXPECT_EQ(reason.empty(), !candidate.empty()) << row.server << ": " << reason;
    }

    const struct {
        const char* url;
        const char* server;
    } winners[] = {
        {"http://srv/", "srv"}, {"http://srv:5011/", "srv:5011"}, {"https://a/b/", "a"}, {"http://h:/", "h:"},
        {"http://h:x/", "h:x"}, {"http://:5011/", ":5011"},
    };
    for (const auto& row : winners) {
        EXPECT_EQ(narrowed(KmoHostService::serverOfUrl(widenBytes(row.url))), row.server) << row.url;
    }

    // Every host of every range, repeats included, bounds not consulted.
    const FGStr<wchar_t> candidates =
        KmoHostService::serverCandidates(FComSessionFinder::decodeServerList(L"1-2:a;b:81\r\n9-3:a\r\n"));
    EXPECT_EQ(narrowed(candidates), "http://a/;http://b:81/;http://a/;");
}

// The service's search against fixture servers; the stages beside it stay
// the test kit's.
struct Search : ServiceFixture {
    void SetUp() override
    {
        // A proxy setting inherited from the environment would send the loopback requests
        // elsewhere, so it is removed before each test. The proxy test sets its own afterwards.
        unsetProxyEnvironment();
        HttpFixture::Options options;
        options.plugins = {"http_fixture_gate"};
        ASSERT_TRUE(server.start(options));
        ASSERT_TRUE(live.start());
    }
    void TearDown() override { unsetProxyEnvironment(); }

    // Writes the settings before the service is made from them, with both time-outs at 0 so that a
    // search runs to its end instead of giving up early. The log is switched on and its book
    // created here because the tests count lines in transferLog().
    std::unique_ptr<ScriptedService> start(const std::string& children)
    {
        settings("<EnableTransferLog>1</EnableTransferLog>"
                 "<QuickestUpdateServerTimeout>0</QuickestUpdateServerTimeout>"
                 "<QuickestSessionServerTimeout>0</QuickestSessionServerTimeout>" +
                 children);
        auto service = make();
        service->createTransferLogBook();
        return service;
    }
    // The qualified call bypasses virtual dispatch, so the real search runs whatever
    // ScriptedService puts in its place.
    std::string find(ScriptedService& service) { return narrowed(service.KmoHostService::findKmoServer()); }
    std::string lastError(ScriptedService& service) { return narrowed(service.lastError()); }
    // Counts by the beginning of the target, so "/list" also covers "/list?body=..." and "/"
    // covers every ordinary request.
    int requestsTo(const HttpFixture& fixture, const std::string& prefix)
    {
        int n = 0;
        for (const auto& request : fixture.requests()) {
            n += request.target.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::string liveServer() const { return "127.0.0.1:" + std::to_string(live.port()); }

    HttpFixture server;
    HttpFixture live;
};

TEST_F(Search, DirectServersSkipTheServerList)
{
    // The empty first element must be passed over without ending the choice. The list source is
    // configured as well, so that the count of 0 below proves it was not asked.
    auto service = start("<DirectConnectionServer></DirectConnectionServer>"
                         "<DirectConnectionServer>" +
                         liveServer() +
                         "</DirectConnectionServer>"
                         "<DirectConnectionServerList>" +
                         server.url("/list") + "</DirectConnectionServerList>");
    EXPECT_EQ(find(*service), liveServer());
    EXPECT_EQ(requestsTo(server, "/list"), 0);
    EXPECT_EQ(requestsTo(live, "/"), 1);
    // The log names the winner as the full candidate URL, while the value returned is cut down to
    // host and port.
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Session Server Challenge succeeded",
                                         "http://" + liveServer() + "/"}),
              1u);
}

TEST_F(Search, ServerListNamesADeadAndALiveHost)
{
    const std::string body = "0-99%3A127.0.0.1%3A1%3B" + std::string("127.0.0.1%3A") + std::to_string(live.port()) +
                             "%0D%0A";
    auto service = start("<DirectConnectionServer></DirectConnectionServer>"
                         "<DirectConnectionServerList>" +
                         server.url("/list?body=" + body) + "</DirectConnectionServerList>");
    EXPECT_EQ(find(*service), liveServer());
    EXPECT_EQ(requestsTo(server, "/list"), 1);
    EXPECT_EQ(requestsTo(live, "/"), 1);
}

TEST_F(Search, FailureTexts)
{
    {
        // Every direct server fails: the session challenge's failure.
        auto service = start("<DirectConnectionServer>" + xmlText(server.url("/down?status=500&z=")) +
                             "</DirectConnectionServer>");
        EXPECT_EQ(find(*service), "");
        EXPECT_EQ(lastError(*service), "Failed to find a kalmo server\nError 500 @Http-Search-Module: No server found");
        // The candidate form adds a slash to the end of the configured URL. The trailing "&z="
        // takes it up as the value of z; without it the server would be asked for status "500/".
        EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Session Server Challenge failed for",
                                             server.url("/down?status=500&z=") + "/;", "500", "Http-Search-Module",
                                             "No server found"}),
                  1u);
    }
    {
        // The list source fails: its warnings follow, in hexadecimal.
        auto service = start("<DirectConnectionServerList>" + server.url("/nolist?status=404") +
                             "</DirectConnectionServerList>");
        EXPECT_EQ(find(*service), "");
        const std::string text = lastError(*service);
        // The error line shows the code in decimal and the warning line in hexadecimal: 404 is
        // 0x194. Only the beginning is compared, as the rest of the warning is left open.
        EXPECT_EQ(text.rfind("Failed to download list of kalmo-servers\nError 404 @Http-Search-Module: No server "
                             "found\nWarning 0x00000194",
                             0),
                  0u)
            << text;
        int logged = 0;
        for (const auto& line : logLines(transferLog())) {
            const std::vector<std::string> head = {"RemoteService", "UpdateServerChallenge[2] failed", "404",
                                                   "Http-Search-Module", "No server found", "404"};
            // The line must have at least one more column than the expected head. The size test
            // comes first, so that std::equal does not read past the end of a shorter line.
            logged += line.size() > head.size() && std::equal(head.begin(), head.end(), line.begin()) ? 1 : 0;
        }
        EXPECT_EQ(logged, 1);
    }
    {
        // An empty answer: code 0, the first line alone.
        auto service = start("<DirectConnectionServerList>" + server.url("/empty?len=0") +
                             "</DirectConnectionServerList>");
        EXPECT_EQ(find(*service), "");
        // Compared as a whole, unlike the text above, to show that no error or warning line
        // follows.
        EXPECT_EQ(lastError(*service), "Failed to download list of kalmo-servers");
        // A list without hosts: the challenge has no candidate and ends at once.
        auto listless = start("<DirectConnectionServerList>" + server.url("/nohosts?body=nothing") +
                              "</DirectConnectionServerList>");
        EXPECT_EQ(find(*listless), "");
        // The download itself succeeded, so the text is that of the second stage, the challenge.
        EXPECT_EQ(lastError(*listless).rfind("Failed to find a kalmo server", 0), 0u);
    }
}

TEST_F(Search, ASearchStillRunningIsNotStartedAgain)
{
    TempDir gates("kmo-search-gates");
    const std::string held = xmlText(server.url("/gate/held?file=" + gates.file("held") + "&body=x"));
    // Only the time-out for fetching the list is set: the list does not arrive while find() waits,
    // so the session challenge is not reached.
    settings("<EnableTransferLog>1</EnableTransferLog>"
             "<QuickestUpdateServerTimeout>0</QuickestUpdateServerTimeout>"
             "<DirectConnectionServerList>" +
             held + "</DirectConnectionServerList>");
    auto service = make();
    service->createTransferLogBook();
    // A wait shorter than a second, for the first run to give up on.
    service->updateServerSearch().setWaitTime(1);
    // The first run's wait ends while the server holds the answer back, so there is no code and
    // only the first line is reported.
    EXPECT_EQ(find(*service), "");
    EXPECT_EQ(lastError(*service), "Failed to download list of kalmo-servers");
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "UpdateServerChallenge[2] failed"}), 1u);
    EXPECT_EQ(find(*service), "");
    // The second run is refused because the first search is still going. The log tells the two
    // apart: a search that was started and gave nothing has "[2]" in its line, a refused one has
    // not.
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "UpdateServerChallenge failed"}), 1u);
    writeFile(gates.file("held"), "");
    // Lets the held request finish before the service and the gate directory go away. The gate
    // must be opened first, or this would wait for an answer that cannot come.
    service->updateServerSearch().wait();
}

TEST_F(Search, ProxyDemandingCredentials)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start("dave", "Mk-9wX-proxy-pw"));
    // The proxy was started with credentials but this URL carries none, so it turns the request
    // down.
    ScopedEnv http("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // Names under .invalid are reserved and never resolve, so the request cannot reach a real host
    // even if the proxy were bypassed.
    auto service = start("<DirectConnectionServer>kalmo-test.invalid</DirectConnectionServer>");
    EXPECT_EQ(find(*service), "");
    const std::string text = lastError(*service);
    EXPECT_EQ(text.rfind("Failed to find a kalmo server\nProxy authentication required", 0), 0u) << text;
}

}  // namespace
