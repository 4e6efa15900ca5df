#include <gtest/gtest.h>

#include "ProxyCallback.h"
#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;
using FSpace::Testing::ProxyCallback;

namespace {

std::wstring text(const FGStr<wchar_t>& s)
{
    return s.c_str();
}

sProxyUser userOf(const wchar_t* user, const wchar_t* password)
{
    sProxyUser u;
    u.user = user;
    u.password = password;
    return u;
}

sProxyUser saved()
{
    sProxyUser u;
    FComProxyConfig::getSavedPassword(u);
    return u;
}

// ---------------------------------------------------------------------------
// Proxy selection on its own

TEST(ProxySelectionTest, NothingInstalledMeansNoProxy)
{
    FComProxyConfig::initializeProxyUsage(FProxySettings::sConfig(), nullptr);
    for (const wchar_t* url : {L"http://a/b", L"https://a/b", L"ftp://x"}) {
        EXPECT_FALSE(FComProxyConfig::isProxyUsed(url));
        sProxyData proxy;
        FGStr<wchar_t> out(L"stale");
        EXPECT_FALSE(FComProxyConfig::getCurlProxyServerString(url, proxy, out));
        EXPECT_TRUE(out.isEmpty());
    }
    sProxyData proxy;
    sProxyUser user;
    EXPECT_FALSE(FComProxyConfig::RequestPassword(proxy, user));
    FProxySettings settings;
    EXPECT_FALSE(settings.findProxyForUrl(L"http://a/b", proxy));
}

TEST(ProxySelectionTest, UrlPrefixIsUpToTheThirdSlash)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"http://host:81/path/x?q", L"http://host:81"},
        {L"https://u:p@Host/", L"https://u:p@Host"},
        {L"http://host", L"http://host"},
        {L"a/b", L"a/b"},
        {L"///x", L"//"},
    };
    for (const auto& c : cases) {
        FGStr<wchar_t> prefix;
        EXPECT_TRUE(FProxySettings::prepareURL(c.first, prefix));
        EXPECT_EQ(text(prefix), c.second);
    }
    // Fewer than three slashes: the whole text is its own key.
    FGStr<wchar_t> prefix;
    EXPECT_TRUE(FProxySettings::prepareURL(L"//x", prefix));
    EXPECT_EQ(text(prefix), L"//x");
    EXPECT_FALSE(FProxySettings::prepareURL(L"", prefix));
    EXPECT_FALSE(FProxySettings::prepareURL(nullptr, prefix));
}

TEST(ProxySelectionTest, SecureMeansExactlyLowerCaseHttps)
{
    EXPECT_TRUE(FProxySettings::isSecureURL(L"https://x"));
    EXPECT_TRUE(FProxySettings::isSecureURL(L"https://"));
    EXPECT_FALSE(FProxySettings::isSecureURL(L"https:/"));
    EXPECT_FALSE(FProxySettings::isSecureURL(L"HTTPS://x"));
    EXPECT_FALSE(FProxySettings::isSecureURL(L"Https://x"));
    EXPECT_FALSE(FProxySettings::isSecureURL(L"http://x"));
    EXPECT_FALSE(FProxySettings::isSecureURL(nullptr));
}

TEST(ProxySelectionTest, CredentialTexts)
{
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* expected;
    } cases[] = {
        {L"u", L"p", L"u:p"},
        {L"u", L"", L""},
        {L"u", nullptr, L""},
        {nullptr, L"p", L""},
        {nullptr, nullptr, L""},
    };
    for (const auto& c : cases) {
        FGStr<wchar_t> out(L"stale");
        EXPECT_EQ(userOf(c.user, c.password).getCurlString(out), c.expected[0] != 0);
        EXPECT_EQ(text(out), c.expected);
    }
    EXPECT_TRUE(userOf(L"u", nullptr) == userOf(L"u", L""));
    EXPECT_FALSE(userOf(L"u", L"p") == userOf(L"U", L"p"));
    EXPECT_FALSE(userOf(L"u", L"p") == userOf(L"u", L"P"));

    sProxyData proxy;
    proxy.host = L"px";
    proxy.port = 8080;
    FGStr<wchar_t> out;
    EXPECT_TRUE(proxy.getCurlString(out));
    EXPECT_EQ(text(out), L"px:8080");
    proxy.port = 0;
    proxy.getCurlString(out);
    EXPECT_EQ(text(out), L"px:0");
    proxy.host = nullptr;
    EXPECT_TRUE(proxy.getCurlString(out));
    EXPECT_EQ(text(out), L":0");
}

TEST(ProxySelectionTest, ConfigCopyMakesEmptyTextsAbsent)
{
    FProxySettings::sConfig config;
    config.httpProxyHost = L"";
    config.savedUser.user = L"u";
    FProxySettings::sConfig copy(config);
    EXPECT_EQ(copy.httpProxyHost.str(), nullptr);
    EXPECT_EQ(text(copy.savedUser.user), L"u");
    FProxySettings::sConfig assigned;
    assigned = config;
    EXPECT_EQ(assigned.httpProxyHost.str(), nullptr);
}

TEST(ProxySelectionTest, FixedProxiesChooseByTheUrlAlone)
{
    ProxyCallback callback;
    FProxySettings::sConfig config;
    config.useHttpProxy = true;
    config.httpProxyHost = L"plain.proxy";
    config.httpProxyPort = 3128;
    config.httpsProxyPort = 9;
    callback.install(config);

    EXPECT_TRUE(FComProxyConfig::isProxyUsed(L"http://h/x"));
    EXPECT_FALSE(FComProxyConfig::isProxyUsed(L"https://h/x"));
    EXPECT_TRUE(FComProxyConfig::isProxyUsed(L"HTTPS://h/x"));

    sProxyData proxy;
    FGStr<wchar_t> out;
    EXPECT_TRUE(FComProxyConfig::getCurlProxyServerString(L"http://h/x", proxy, out));
    EXPECT_EQ(text(out), L"plain.proxy:3128");
    // The secure URL still gets the HTTPS host and port, even though that proxy is off.
    EXPECT_TRUE(FComProxyConfig::getCurlProxyServerString(L"https://h/x", proxy, out));
    EXPECT_EQ(text(out), L":9");
    EXPECT_EQ(proxy.host.str(), nullptr);
    EXPECT_FALSE(FComProxyConfig::getCurlProxyServerString(nullptr, proxy, out));
    EXPECT_EQ(callback.proxyCalls(), 0);

    config.useHttpProxy = false;
    config.useHttpsProxy = true;
    callback.install(config);
    EXPECT_FALSE(FComProxyConfig::isProxyUsed(L"http://h/x"));
    EXPECT_TRUE(FComProxyConfig::isProxyUsed(L"https://h/x"));
}

TEST(ProxySelectionTest, AutomaticAnswersAreCachedPerPrefix)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::automatic());
    callback.answerPrefix(L"http://cache1.test", L"px1", 3128);
    callback.answerPrefix(L"http://cache1.test:8080", L"px2", 3129);
    callback.answerPrefix(L"http://me@cache1.test", L"px3", 3130);
    callback.answerPrefix(L"http://CACHE1.test", L"px4", 3131);

    EXPECT_TRUE(FComProxyConfig::isProxyUsed(L"anything"));
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"http://cache1.test/one", L"px1:3128"},
        {L"http://cache1.test/two?x", L"px1:3128"},
        {L"http://cache1.test:8080/one", L"px2:3129"},
        {L"http://me@cache1.test/one", L"px3:3130"},
        {L"http://CACHE1.test/one", L"px4:3131"},
        {L"http://cache1.test:8080/three", L"px2:3129"},
    };
    for (const auto& c : cases) {
        sProxyData proxy;
        FGStr<wchar_t> out;
        EXPECT_TRUE(FComProxyConfig::getCurlProxyServerString(c.first, proxy, out));
        EXPECT_EQ(text(out), c.second);
    }
    EXPECT_EQ(callback.proxyCalls(), 4);
    EXPECT_EQ(callback.askedUrls(),
              (std::vector<std::wstring>{L"http://cache1.test", L"http://cache1.test:8080", L"http://me@cache1.test",
                                         L"http://CACHE1.test"}));

    // A new configuration keeps the cache: the prefix is not asked again.
    callback.install(ProxyCallback::automatic(L"u", L"p"));
    sProxyData proxy;
    FGStr<wchar_t> out;
    EXPECT_TRUE(FComProxyConfig::getCurlProxyServerString(L"http://cache1.test/again", proxy, out));
    EXPECT_EQ(text(out), L"px1:3128");
    EXPECT_EQ(callback.proxyCalls(), 4);
}

TEST(ProxySelectionTest, FailedLookupsAreLoggedAndAskedAgain)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::automatic());
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        sProxyData proxy;
        FGStr<wchar_t> out(L"kept");
        EXPECT_FALSE(FComProxyConfig::getCurlProxyServerString(L"http://refused.test:1/p?token=abc", proxy, out));
        EXPECT_EQ(text(out), L"kept");
    }
    EXPECT_EQ(callback.proxyCalls(), 2);
    EXPECT_TRUE(log.contains("findProxyForUrl: onRequestProxy failed for URL: http://refused.test:1")) << log.text();
    EXPECT_TRUE(log.contains("No PAC Proxy found URL: http://refused.test:1/p?token=***")) << log.text();
    EXPECT_FALSE(log.contains("abc"));

    FProxySettings settings;
    sProxyData proxy;
    EXPECT_FALSE(settings.findProxyForUrl(L"http://x/", proxy));
    EXPECT_TRUE(log.contains("No callback for findProxyForUrl"));
}

TEST(ProxySelectionTest, RequestPasswordAsksOnlyForTheRefusedCredentials)
{
    ProxyCallback callback;
    callback.install(ProxyCallback::fixedProxy(L"px", 1, L"old", L"pw0"));
    callback.setPasswordSource(ProxyCallback::sequence({{L"new", L"pw1"}}));

    sProxyData proxy;
    proxy.host = L"px";
    sProxyUser first = saved();
    sProxyUser second = saved();
    EXPECT_TRUE(FComProxyConfig::RequestPassword(proxy, first));
    EXPECT_TRUE(first == userOf(L"new", L"pw1"));
    // The second caller read the same old credentials: it gets the new ones without a question.
    EXPECT_TRUE(FComProxyConfig::RequestPassword(proxy, second));
    EXPECT_TRUE(second == userOf(L"new", L"pw1"));
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_TRUE(saved() == userOf(L"new", L"pw1"));

    // Now the new ones are refused and the source has nothing more: saved stays.
    sProxyUser third = saved();
    EXPECT_FALSE(FComProxyConfig::RequestPassword(proxy, third));
    EXPECT_EQ(callback.userCalls(), 2);
    EXPECT_TRUE(saved() == userOf(L"new", L"pw1"));
    EXPECT_EQ(callback.askedProxyHosts(), (std::vector<std::wstring>{L"px", L"px"}));
}

// ---------------------------------------------------------------------------
// The client through tinyproxy with Basic authentication

class HttpProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startCurlOnce();
        s_proxy = new Testing::TinyProxy;
        ASSERT_TRUE(s_proxy->start("alice", "s3cret"));
        s_fixture = new HttpFixture;
        ASSERT_TRUE(s_fixture->start());
    }
    static void TearDownTestSuite()
    {
        FComHttpBase::setCaFile(nullptr);
        delete s_fixture;
        delete s_secure;
        delete s_proxy;
        delete s_certs;
        s_fixture = s_secure = nullptr;
        s_proxy = nullptr;
        s_certs = nullptr;
    }
    // The HTTPS fixture, started by the first test that needs it.
    static HttpFixture& secure()
    {
        if (!s_secure) {
            s_certs = new Testing::TestCertificates;
            s_secure = new HttpFixture;
            EXPECT_TRUE(s_certs->make() && s_secure->start({s_certs->serverCert(), s_certs->serverKey(), {}, {}}));
        }
        FComHttpBase::setCaFile(s_certs->caFile().c_str());
        return *s_secure;
    }

    static std::wstring proxyHost() { return L"127.0.0.1"; }

    void installProxy(const wchar_t* user, const wchar_t* password)
    {
        callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", s_proxy->port(), user, password));
    }

    // How often tinyproxy was asked for target.
    static int proxied(const std::string& target)
    {
        const std::string log = s_proxy->log();
        int n = 0;
        for (size_t at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) {
            ++n;
        }
        return n;
    }

    static Testing::TinyProxy* s_proxy;
    static HttpFixture* s_fixture;
    static HttpFixture* s_secure;
    static Testing::TestCertificates* s_certs;
    ProxyCallback callback;
    FComHttpChunked provider;
};

Testing::TinyProxy* HttpProxyTest::s_proxy = nullptr;
HttpFixture* HttpProxyTest::s_fixture = nullptr;
HttpFixture* HttpProxyTest::s_secure = nullptr;
Testing::TestCertificates* HttpProxyTest::s_certs = nullptr;

TEST_F(HttpProxyTest, AskedOnceFor407ThenSucceeds)
{
    installProxy(nullptr, nullptr);
    callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L"s3cret"));
    const std::string target = "/through-proxy?body=proxied";
    FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, *s_fixture, target), "px");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_EQ(callback.askedProxyHosts(), std::vector<std::wstring>{proxyHost()});
    // The proxy's 407 page is no part of the answer.
    EXPECT_EQ(body(*response), "proxied");
    EXPECT_TRUE(saved() == userOf(L"alice", L"s3cret"));

    const auto seen = recorded(*s_fixture, target);
    EXPECT_EQ(seen.header("User-Agent"), "FSpace HTTP");
    EXPECT_NE(seen.header("Via").find("tinyproxy"), std::string::npos);
    EXPECT_EQ(proxied(target), 2);
}

TEST_F(HttpProxyTest, SavedCredentialsNeedNoQuestion)
{
    installProxy(L"alice", L"s3cret");
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, *s_fixture, "/saved-creds?body=ok1"), "px");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "ok1");
    EXPECT_EQ(callback.userCalls(), 0);
}

TEST_F(HttpProxyTest, UserWithoutPasswordSendsNoCredentials)
{
    installProxy(L"alice", nullptr);
    callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L"s3cret"));
    LogCapture log;
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, *s_fixture, "/user-only?body=ok2"), "uo");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_TRUE(log.contains("uo: No proxy user authentication required")) << log.text();
}

TEST_F(HttpProxyTest, RefusingCallbackLeaves407WithoutError)
{
    installProxy(nullptr, nullptr);
    callback.setPasswordSource(ProxyCallback::refusing());
    const std::string target = "/refused-user?body=never";
    FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, *s_fixture, target), "px");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 407);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_EQ(proxied(target), 1);
    for (const auto& r : s_fixture->requests()) {
        EXPECT_NE(r.target, target);
    }
}

TEST_F(HttpProxyTest, RepeatedlyRefusedPasswordEndsAfterTheTenthRequest)
{
    // The source keeps handing back the refused credentials: a user without
    // password, which sends none, so every answer is a 407. (Debian's
    // tinyproxy answers wrong non-empty credentials with 401.)
    installProxy(L"alice", nullptr);
    callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L""));
    const std::string target = "/wrong-forever?body=never";
    FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, *s_fixture, target), "px");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 407);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(callback.userCalls(), FComHttpChunked::MaxProxyAuthRequests - 1);
    EXPECT_TRUE(Testing::waitUntil([&] { return proxied(target) >= 10; }, 5000));
    EXPECT_EQ(proxied(target), FComHttpChunked::MaxProxyAuthRequests);
}

TEST_F(HttpProxyTest, RefusedConnectIsATransportFailure)
{
    installProxy(nullptr, nullptr);
    callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L"s3cret"));
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, secure(), "/secure-through-proxy?body=x"), "cx");
    ASSERT_TRUE(response);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_EQ(response->StatusCode(), 0);
    EXPECT_EQ(callback.userCalls(), 0);
}

TEST_F(HttpProxyTest, HttpsThroughTheProxyWithCredentials)
{
    installProxy(L"alice", L"s3cret");
    const std::string target = "/secure-tunnel?body=tunnelled";
    FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, secure(), target), "cx");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "tunnelled");
    // The tunnel hides the request from the proxy; only the CONNECT is in its log.
    EXPECT_EQ(proxied(target), 0);
    EXPECT_EQ(recorded(*s_secure, target).method, "GET");
}

TEST_F(HttpProxyTest, AutomaticConfigurationPicksTheProxyPerPrefix)
{
    callback.install(ProxyCallback::automatic(L"alice", L"s3cret"));
    // The lookup URL of a request carries no port.
    callback.answerPrefix(L"http://127.0.0.1", L"127.0.0.1", s_proxy->port());
    for (const char* target : {"/auto-one?body=a1", "/auto-two?body=a2"}) {
        FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, *s_fixture, target), "auto");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_NE(recorded(*s_fixture, target).header("Via").find("tinyproxy"), std::string::npos);
    }
    EXPECT_EQ(callback.askedUrls(), std::vector<std::wstring>{L"http://127.0.0.1"});
}

TEST_F(HttpProxyTest, ProxyInUseWithoutProxyTextGoesDirect)
{
    callback.install(ProxyCallback::automatic(L"alice", L"s3cret"));
    LogCapture log;
    // Another host name than the test above, whose answer stays cached.
    FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, "/auto-none?body=direct&token=T0KEN");
    request->Server(L"localhost");
    FRef<FComHttpResponse> response = provider.sendRequest(request, "nopx");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "direct");
    EXPECT_FALSE(recorded(*s_fixture, "/auto-none?body=direct&token=T0KEN").hasHeader("Via"));
    EXPECT_TRUE(log.contains("nopx: No Proxy string for URL: http://localhost/auto-none?body=direct&token=***"))
        << log.text();
    EXPECT_FALSE(log.contains("T0KEN"));
}

}  // namespace
