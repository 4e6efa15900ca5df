// Proxy passwords from gnome-keyring on a private session bus, and the
// credentials written into a proxy variable.

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "http_test_support.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"

using namespace FSpace;
using namespace FSpace::Testing;
using ProxyTest::text;
using FSpace::Testing::HttpFixture;

namespace {

class ProxyKeyring : public ::testing::Test {
protected:
    // One bus for the program, kept to its end: GIO keeps the first session
    // bus it meets.
    static void SetUpTestSuite()
    {
        unsetProxyEnvironment();
        if (s_desk) {
            return;
        }
        static ProxyDesk desk;
        s_desk = &desk;
        ASSERT_TRUE(s_desk->startBus(true));
        ASSERT_TRUE(s_desk->storeProxyPassword("127.0.0.1", "alice", "alice-keyring-secret"));
        ASSERT_TRUE(s_desk->storeProxyPassword("127.0.0.1", "empty", ""));
        ASSERT_TRUE(ProxyTest::keepRunningWhenTheBusEnds());
    }
    void TearDown() override { unsetProxyEnvironment(); }

    static ProxyDesk* s_desk;
};

ProxyDesk* ProxyKeyring::s_desk = nullptr;

TEST_F(ProxyKeyring, PasswordForHostAndUserOnAnyPort)
{
    Tal::ProxySettings::initFromSystemPreferences();
    LogCapture log;
    for (unsigned short port : {3128, 8080}) {
        sProxyUser user;
        ASSERT_TRUE(ProxyTest::askPassword("127.0.0.1", port, L"alice", user));
        EXPECT_EQ(text(user.user), "alice");
        EXPECT_EQ(text(user.password), "alice-keyring-secret");
    }
    EXPECT_TRUE(log.contains("onRequestProxyUser"));
    EXPECT_FALSE(log.contains("alice-keyring-secret"));
}

TEST_F(ProxyKeyring, EmptyOrMissingPasswordGivesFalseAndLeavesTheUser)
{
    Tal::ProxySettings::initFromSystemPreferences();
    struct Case {
        const char* host;
        const wchar_t* user;
    } cases[] = {{"127.0.0.1", L"empty"}, {"127.0.0.1", L"nobody"}, {"10.0.0.1", L"alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        sProxyUser user;
        user.password = L"before";
        EXPECT_FALSE(ProxyTest::askPassword(c.host, 3128, c.user, user));
        EXPECT_EQ(text(user.password), "before");
    }
}

TEST_F(ProxyKeyring, CredentialsInTheVariableAreUsedAsGiven)
{
    ScopedEnv http("http_proxy", "http://carol:variable%20pass@127.0.0.1:3130");
    LogCapture log;
    Tal::ProxySettings::initFromSystemPreferences();
    sProxyUser user;
    ASSERT_TRUE(ProxyTest::askPassword("127.0.0.1", 3130, L"carol", user));
    EXPECT_EQ(text(user.password), "variable pass");
    // Another proxy, or the same host with a user the variable does not
    // name, goes to the keyring.
    sProxyUser other;
    ASSERT_TRUE(ProxyTest::askPassword("127.0.0.1", 3131, L"alice", other));
    EXPECT_EQ(text(other.password), "alice-keyring-secret");
    EXPECT_FALSE(log.contains("variable pass"));
    EXPECT_FALSE(log.contains("variable%20pass"));
}

TEST_F(ProxyKeyring, ThroughTheCoresPasswordRequest)
{
    ASSERT_TRUE(ProxyTest::useManualProxy(3128, "alice"));
    Tal::ProxySettings::initFromSystemPreferences();
    sProxyData proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = 3128;
    sProxyUser refused;
    FComProxyConfig::getSavedPassword(refused);
    ASSERT_EQ(text(refused.user), "alice");
    ASSERT_TRUE(FComProxyConfig::RequestPassword(proxy, refused));
    EXPECT_EQ(text(refused.password), "alice-keyring-secret");
}

// The core's HTTP client reaches the fixture through tinyproxy, the proxy
// named by each of the three sources.
class ProxyKeyringThroughTinyproxy : public ProxyKeyring {
protected:
    void SetUp() override
    {
        HttpTest::startCurlOnce();
        ASSERT_TRUE(m_fixture.start());
    }

    // A GET of target by the core's client: its status, or -1.
    int fetch(const std::string& target)
    {
        FComHttpChunked provider;
        FRef<FComHttpResponse> response = provider.sendRequest(HttpTest::requestFor(provider, m_fixture, target), "px");
        return response ? response->StatusCode() : -1;
    }
    static int count(const std::string& log, const std::string& piece)
    {
        int n = 0;
        for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) {
            ++n;
        }
        return n;
    }

    HttpFixture m_fixture;
};

TEST_F(ProxyKeyringThroughTinyproxy, NamedByThePacScript)
{
    ASSERT_TRUE(s_desk->installPacHelper(KMO_PAC_HELPER));
    TinyProxy open;
    ASSERT_TRUE(open.start("", ""));
    const std::string script = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                               std::to_string(open.port()) + "'; }";
    TempDir dir("kmo-e2epac");
    writeFile(dir.file("e2e.pac"), script);
    const std::string url = "file://" + dir.file("e2e.pac");
    ASSERT_TRUE(ProxyTest::useScriptAt(url));
    Tal::ProxySettings::Timing saved = Tal::ProxySettings::timing();
    Tal::ProxySettings::setTiming({std::chrono::seconds(120), std::chrono::seconds(120)});
    Tal::ProxySettings::initFromSystemPreferences();
    EXPECT_EQ(fetch("/by-pac?body=pac"), 200);
    Tal::ProxySettings::setTiming(saved);
    EXPECT_EQ(count(open.log(), "/by-pac"), 1);
}

TEST_F(ProxyKeyringThroughTinyproxy, NamedByGnomeWithTheKeyringPassword)
{
    TinyProxy guarded;
    ASSERT_TRUE(guarded.start("alice", "alice-keyring-secret"));
    ASSERT_TRUE(ProxyTest::useManualProxy(guarded.port(), "alice"));
    LogCapture log;
    Tal::ProxySettings::initFromSystemPreferences();
    // The first try is refused with 407; the keyring's password answers it.
    EXPECT_EQ(fetch("/by-gnome?body=gnome"), 200);
    EXPECT_EQ(count(guarded.log(), "/by-gnome"), 2);
    EXPECT_FALSE(log.contains("alice-keyring-secret"));
}

TEST_F(ProxyKeyringThroughTinyproxy, NamedByTheVariableWithItsCredentials)
{
    TinyProxy guarded;
    ASSERT_TRUE(guarded.start("carol", "carol-variable-secret"));
    const std::string value = "http://carol:carol-variable-secret@127.0.0.1:" + std::to_string(guarded.port());
    ScopedEnv http("http_proxy", value.c_str());
    LogCapture log;
    Tal::ProxySettings::initFromSystemPreferences();
    EXPECT_EQ(fetch("/by-variable?body=variable"), 200);
    EXPECT_EQ(count(guarded.log(), "/by-variable"), 2);
    EXPECT_FALSE(log.contains("carol-variable-secret"));
}

}  // namespace
