// The desktop's proxy settings read into the core's configuration, and the
// lookups of a proxy auto-configuration script through the PAC helper.

#include <gtest/gtest.h>

#include <chrono>

#include "FComProxy.h"
#include "FSysRoot.h"
#include "HttpFixture.h"
#include "LogCapture.h"
#include "PacAnswer.h"
#include "PacHelper.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"

#include <gio/gio.h>

using namespace FSpace;
using namespace FSpace::Testing;
using ProxyTest::text;
using std::chrono::milliseconds;

namespace {

class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        ProxyDesk::home();
        unsetProxyEnvironment();
    }
    void TearDown() override { unsetProxyEnvironment(); }
};

// The configuration field by field.
struct Expected {
    bool autoConfig;
    bool http;
    std::string httpHost;
    unsigned short httpPort;
    bool https;
    std::string httpsHost;
    unsigned short httpsPort;
    std::string savedUser;
};

void expectConfig(const FProxySettings::sConfig& config, const Expected& want)
{
    EXPECT_EQ(config.useAutoConfig, want.autoConfig);
    EXPECT_EQ(config.useHttpProxy, want.http);
    EXPECT_EQ(text(config.httpProxyHost), want.httpHost);
    EXPECT_EQ(config.httpProxyPort, want.httpPort);
    EXPECT_EQ(config.useHttpsProxy, want.https);
    EXPECT_EQ(text(config.httpsProxyHost), want.httpsHost);
    EXPECT_EQ(config.httpsProxyPort, want.httpsPort);
    EXPECT_EQ(text(config.savedUser.user), want.savedUser);
    EXPECT_TRUE(config.savedUser.password.isEmpty());
}

TEST_F(ProxyEnvironment, VariablesGiveTheConfigurationFieldByField)
{
    struct Case {
        const char* http;
        const char* https;
        Expected want;
    } cases[] = {
        {"http://proxy.example:8080", nullptr, {false, true, "proxy.example", 8080, false, "", 0, ""}},
        {"http://alice@proxy.example:8080/", nullptr, {false, true, "proxy.example", 8080, false, "", 0, "alice"}},
        // The HTTPS half's user replaces the HTTP one.
        {"http://alice:pw@proxy.example:8080", "http://bob@secure.example:8443",
         {false, true, "proxy.example", 8080, true, "secure.example", 8443, "bob"}},
        {nullptr, "secure.example:3129", {false, false, "", 0, true, "secure.example", 3129, ""}},
        // Without a port, libcurl's proxy port.
        {"proxy.example", nullptr, {false, true, "proxy.example", 1080, false, "", 0, ""}},
        // Not a URL: no proxy.
        {"http://a b:1", nullptr, {false, false, "", 0, false, "", 0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.http ? c.http : "-") + " " + (c.https ? c.https : "-"));
        ScopedEnv http("http_proxy", c.http);
        ScopedEnv https("https_proxy", c.https);
        Tal::SystemProxySettings settings;
        Tal::SystemProxySettings::readEnvironment(settings);
        expectConfig(Tal::ProxySettings::configurationOf(settings), c.want);
    }
}

TEST_F(ProxyEnvironment, LowerCaseNameWinsAndUpperCaseIsRead)
{
    ScopedEnv upper("HTTP_PROXY", "http://upper.example:1");
    Tal::SystemProxySettings settings;
    ASSERT_TRUE(Tal::SystemProxySettings::readEnvironment(settings));
    EXPECT_EQ(settings.httpHost, "upper.example");
    ScopedEnv lower("http_proxy", "http://lower.example:2");
    ASSERT_TRUE(Tal::SystemProxySettings::readEnvironment(settings));
    EXPECT_EQ(settings.httpHost, "lower.example");
}

// The environment decides alone when it names a proxy: GNOME's automatic
// configuration is not read then.
TEST_F(ProxyEnvironment, InstalledBeforeTheGnomeSettings)
{
    ASSERT_TRUE(ProxyTest::writeGnome({{"org.gnome.system.proxy", "mode", "auto"},
                                       {"org.gnome.system.proxy", "autoconfig-url", "http://127.0.0.1:9/env.pac"}},
                                      [](const Tal::SystemProxySettings& s) {
                                          return s.autoConfigUrl == "http://127.0.0.1:9/env.pac";
                                      }));
    ScopedEnv http("http_proxy", "http://carol:hidden-pass@proxy.example:3128");
    LogCapture log;
    EXPECT_TRUE(Tal::ProxySettings::initFromSystemPreferences());
    EXPECT_TRUE(log.contains("PAC not enabled"));
    sProxyData proxy;
    FGStr<wchar_t> curl;
    ASSERT_TRUE(FComProxyConfig::getCurlProxyServerString(L"http://server.example/x", proxy, curl));
    EXPECT_EQ(text(curl), "proxy.example:3128");
    sProxyUser saved;
    FComProxyConfig::getSavedPassword(saved);
    EXPECT_EQ(text(saved.user), "carol");
    EXPECT_TRUE(saved.password.isEmpty());
    EXPECT_FALSE(log.contains("hidden-pass"));
}

class ProxyGnome : public ProxyEnvironment {};

TEST_F(ProxyGnome, ManualAutoAndNoneGiveTheConfiguration)
{
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> sets;
        std::function<bool(const Tal::SystemProxySettings&)> seen;
        Expected want;
        const char* logLine;
    } cases[] = {
        {"manual, own HTTPS proxy",
         {{"org.gnome.system.proxy.http", "host", "web.example"},
          {"org.gnome.system.proxy.http", "port", "8080"},
          {"org.gnome.system.proxy.http", "use-authentication", "true"},
          {"org.gnome.system.proxy.http", "authentication-user", "alice"},
          {"org.gnome.system.proxy.https", "host", "tls.example"},
          {"org.gnome.system.proxy.https", "port", "8443"},
          {"org.gnome.system.proxy", "use-same-proxy", "false"},
          {"org.gnome.system.proxy", "mode", "manual"}},
         [](const Tal::SystemProxySettings& s) { return s.httpsPort == 8443 && s.httpUser == "alice"; },
         {false, true, "web.example", 8080, true, "tls.example", 8443, ""},
         "PAC not enabled"},
        {"manual, the same proxy for HTTPS",
         {{"org.gnome.system.proxy.http", "host", "same.example"},
          {"org.gnome.system.proxy.http", "port", "3128"},
          {"org.gnome.system.proxy.http", "use-authentication", "true"},
          {"org.gnome.system.proxy.http", "authentication-user", "alice"},
          {"org.gnome.system.proxy", "use-same-proxy", "true"},
          {"org.gnome.system.proxy", "mode", "manual"}},
         [](const Tal::SystemProxySettings& s) { return s.httpsHost == "same.example" && s.httpUser == "alice"; },
         {false, true, "same.example", 3128, true, "same.example", 3128, "alice"},
         "PAC not enabled"},
        {"manual without authentication",
         {{"org.gnome.system.proxy.http", "host", "open.example"},
          {"org.gnome.system.proxy.http", "port", "3128"},
          {"org.gnome.system.proxy.http", "authentication-user", "ignored"},
          {"org.gnome.system.proxy", "mode", "manual"}},
         [](const Tal::SystemProxySettings& s) { return s.httpHost == "open.example"; },
         // use-same-proxy is on by default.
         {false, true, "open.example", 3128, true, "open.example", 3128, ""},
         "PAC not enabled"},
        {"auto",
         {{"org.gnome.system.proxy", "autoconfig-url", "http://127.0.0.1:9/auto.pac"},
          {"org.gnome.system.proxy", "mode", "auto"}},
         [](const Tal::SystemProxySettings& s) { return s.autoConfigUrl == "http://127.0.0.1:9/auto.pac"; },
         {true, false, "", 0, false, "", 0, ""},
         "PAC enabled, URL: http://127.0.0.1:9/auto.pac"},
        {"none, hosts written but unused",
         {{"org.gnome.system.proxy.http", "host", "unused.example"},
          {"org.gnome.system.proxy", "mode", "none"}},
         [](const Tal::SystemProxySettings& s) {
             return !s.useHttp && !s.useHttps && s.autoConfigUrl.empty();
         },
         {false, false, "", 0, false, "", 0, ""},
         "PAC not enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ProxyTest::writeGnome(c.sets, c.seen));
        expectConfig(Tal::ProxySettings::configurationOf(Tal::SystemProxySettings::read()), c.want);
        LogCapture log;
        EXPECT_TRUE(Tal::ProxySettings::initFromSystemPreferences());
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

TEST_F(ProxyGnome, MissingSchemaMeansNoProxy)
{
    TempDir empty("kmo-noschemas");
    GError* error = nullptr;
    GSettingsSchemaSource* source =
        g_settings_schema_source_new_from_directory(empty.path().c_str(), nullptr, FALSE, &error);
    Tal::SystemProxySettings settings;
    settings.useHttp = true;  // overwritten
    Tal::SystemProxySettings::readGnome(source, settings);
    expectConfig(Tal::ProxySettings::configurationOf(settings), {false, false, "", 0, false, "", 0, ""});
    Tal::SystemProxySettings::readGnome(nullptr, settings);
    EXPECT_FALSE(settings.useHttp);
    if (source) {
        g_settings_schema_source_unref(source);
    }
    if (error) {
        g_error_free(error);
    }
}

TEST(PacAnswer, FirstEntryDecides)
{
    struct Case {
        const char* answer;
        bool found;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"PROXY proxy.example:3128; DIRECT", true, "proxy.example", 3128},
        {"  proxy  proxy.example:3128  ", true, "proxy.example", 3128},
        {"HTTP web.example:80", true, "web.example", 80},
        {"HTTPS tls.example:443; PROXY b:1", true, "tls.example", 443},
        {"PROXY [::1]:8080", true, "[::1]", 8080},
        {"PROXY nameonly", true, "nameonly", 0},
        {"PROXY big.example:99999", true, "big.example", 0},
        {"PROXY signed.example:-1", true, "signed.example", 0},
        {"DIRECT; PROXY later.example:3128", false, "", 0},
        {"SOCKS5 socks.example:1080; PROXY later.example:3128", false, "", 0},
        {"SOCKS socks.example:1080", false, "", 0},
        {"PROXY", false, "", 0},
        {"PROXY :3128", false, "", 0},
        {"PROXY [::1", false, "", 0},
        {"PROXY a b", false, "", 0},
        {"", false, "", 0},
        {";", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Tal::PacProxy proxy;
        EXPECT_EQ(Tal::readPacAnswer(c.answer, proxy), c.found);
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
    }
}

// Scripts served by the HTTP fixture, chosen through GNOME's "auto" mode.
class ProxyPac : public ProxyEnvironment {
protected:
    void SetUp() override
    {
        ProxyEnvironment::SetUp();
        ASSERT_TRUE(m_desk.installPacHelper(KMO_PAC_HELPER));
        ASSERT_TRUE(m_server.start());
        m_saved = Tal::ProxySettings::timing();
        // A sanitized helper on a loaded machine may take many seconds to
        // start: the limits here only catch a hang.
        Tal::ProxySettings::setTiming({milliseconds(120000), milliseconds(120000)});
    }
    void TearDown() override
    {
        Tal::ProxySettings::setTiming(m_saved);
        ProxyEnvironment::TearDown();
    }

    // Mode "auto" with url, read by initFromSystemPreferences.
    void useScriptAt(const std::string& url)
    {
        ASSERT_TRUE(ProxyTest::useScriptAt(url));
        Tal::ProxySettings::initFromSystemPreferences();
    }
    void useScript(const std::string& script) { useScriptAt(m_server.url("/proxy.pac" + ProxyTest::scriptQuery(script))); }

    bool lookup(const wchar_t* url, sProxyData& proxy)
    {
        sProxyUser untouched;
        return Tal::ProxySettings::instance()->onRequestProxy(url, proxy, untouched);
    }

    ProxyDesk m_desk;
    HttpFixture m_server;
    Tal::ProxySettings::Timing m_saved;
};

TEST_F(ProxyPac, PaddedUrlIsTrimmedAndTheFirstProxyAnswers)
{
    LogCapture log;
    const std::string url = m_server.url("/proxy.pac" + ProxyTest::scriptQuery(
        "function FindProxyForURL(url, host) { return host == 'app.example' ? 'PROXY pac.example:3128; DIRECT' : 'DIRECT'; }"));
    useScriptAt("  " + url + " \n");
    sProxyData proxy;
    ASSERT_TRUE(lookup(L"http://app.example:80", proxy));
    EXPECT_EQ(text(proxy.host), "pac.example");
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_TRUE(log.contains("onRequestProxy for URL: http://app.example:80"));
    EXPECT_TRUE(log.contains("Proxy from PAC: pac.example:3128 valid: 1"));
    // Fetched once, however many lookups follow.
    sProxyData other;
    EXPECT_FALSE(lookup(L"http://other.example", other));
    EXPECT_TRUE(log.contains("No PAC proxies for URL: http://other.example"));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target.rfind("/proxy.pac", 0), 0u);
}

TEST_F(ProxyPac, FirstEntryDirectGivesFalseThoughLaterOnesNameProxies)
{
    useScript("function FindProxyForURL(url, host) { return 'DIRECT; PROXY later.example:3128'; }");
    sProxyData proxy;
    EXPECT_FALSE(lookup(L"http://direct.example", proxy));
    useScript("function FindProxyForURL(url, host) { return 'SOCKS5 socks.example:1080; PROXY later.example:3128'; }");
    EXPECT_FALSE(lookup(L"http://socks.example", proxy));
    EXPECT_TRUE(proxy.host.isEmpty());
}

TEST_F(ProxyPac, ThroughTheCoresLookup)
{
    useScript("function FindProxyForURL(url, host) { return 'PROXY core.example:8081'; }");
    sProxyData proxy;
    FGStr<wchar_t> curl;
    ASSERT_TRUE(FComProxyConfig::getCurlProxyServerString(L"https://through-core.example/a/b", proxy, curl));
    EXPECT_EQ(text(curl), "core.example:8081");
    EXPECT_TRUE(FComProxyConfig::isProxyUsed(L"http://anything.example/"));
}

TEST_F(ProxyPac, ScriptFromAFile)
{
    TempDir dir("kmo-pacfile");
    writeFile(dir.file("local.pac"), "function FindProxyForURL(url, host) { return 'PROXY file.example:81'; }");
    useScriptAt("file://" + dir.file("local.pac"));
    sProxyData proxy;
    ASSERT_TRUE(lookup(L"http://from-file.example", proxy));
    EXPECT_EQ(text(proxy.host), "file.example");
    EXPECT_EQ(proxy.port, 81);
}

TEST_F(ProxyPac, LoopingScriptIsKilledAndTheNextUrlAnswered)
{
    Tal::ProxySettings::setTiming({milliseconds(120000), milliseconds(500)});
    useScript("function FindProxyForURL(url, host) { if (host == 'loop.example') { while (true) {} } "
              "return 'PROXY after.example:3128'; }");
    LogCapture log;
    sProxyData proxy;
    EXPECT_FALSE(lookup(L"http://loop.example", proxy));
    EXPECT_TRUE(log.contains("helper killed after the time limit")) << log.text();
    EXPECT_TRUE(log.contains("No PAC proxies for URL: http://loop.example"));
    // The killed helper held nothing: the next lookup, given time enough
    // for a loaded machine, is answered.
    Tal::ProxySettings::setTiming({milliseconds(120000), milliseconds(120000)});
    ASSERT_TRUE(lookup(L"http://next.example", proxy));
    EXPECT_EQ(text(proxy.host), "after.example");
}

TEST_F(ProxyPac, SilentLargeAndLateServers)
{
    LogCapture log;
    sProxyData proxy;
    // Silent: the lookup waits no longer than the fetch limit.
    Tal::ProxySettings::setTiming({milliseconds(500), milliseconds(120000)});
    useScriptAt(m_server.url("/silent.pac?delay_ms=600000"));
    EXPECT_FALSE(lookup(L"http://silent.example", proxy));
    EXPECT_TRUE(log.contains("No PAC proxies for URL: http://silent.example"));
    // The download gives up on its own thread, at about the same time.
    EXPECT_TRUE(waitUntil([&] { return log.contains("Failed to load proxy auto-config script from"); }, 60000))
        << log.text();
    // 2 MiB: refused past 1 MiB.
    Tal::ProxySettings::setTiming({milliseconds(120000), milliseconds(120000)});
    useScriptAt(m_server.url("/big.pac?len=2097152"));
    EXPECT_FALSE(lookup(L"http://big.example", proxy));
    EXPECT_TRUE(log.contains("is larger than 1048576 bytes")) << log.text();
    // Late: awaited.
    useScriptAt(m_server.url("/late.pac?delay_ms=300&" +
                             ProxyTest::scriptQuery("function FindProxyForURL(u, h) { return 'PROXY late.example:1'; }")
                                 .substr(1)));
    ASSERT_TRUE(lookup(L"http://late.example", proxy));
    EXPECT_EQ(text(proxy.host), "late.example");
    // An error answer is no script.
    useScriptAt(m_server.url("/missing.pac?status=404"));
    EXPECT_FALSE(lookup(L"http://missing.example", proxy));
}

TEST_F(ProxyPac, BrokenScriptsAndMissingHelper)
{
    sProxyData proxy;
    useScript("function FindProxyForURL(url, host) { return ");
    EXPECT_FALSE(lookup(L"http://syntax.example", proxy));
    useScript("function FindProxyForURL(url, host) { throw 'no'; }");
    EXPECT_FALSE(lookup(L"http://throws.example", proxy));
    // Latin-1 bytes reach the interpreter as such.
    TempDir dir("kmo-pacfile");
    writeFile(dir.file("latin.pac"),
              "function FindProxyForURL(url, host) { return '\xe9' == String.fromCharCode(233) ? 'PROXY latin.example:1' : 'DIRECT'; }");
    useScriptAt("file://" + dir.file("latin.pac"));
    ASSERT_TRUE(lookup(L"http://latin.example", proxy));
    EXPECT_EQ(text(proxy.host), "latin.example");
    ScopedEnv root(FSysRoot::EnvironmentVariable, "/nonexistent-root");
    LogCapture log;
    EXPECT_FALSE(lookup(L"http://nohelper.example", proxy));
    EXPECT_TRUE(log.contains("cannot start /nonexistent-root/usr/libexec/kalmo/kmo-pac")) << log.text();
}

TEST_F(ProxyPac, NoScriptConfiguredGivesFalse)
{
    ASSERT_TRUE(ProxyTest::writeGnome({{"org.gnome.system.proxy", "mode", "none"}},
                                      [](const Tal::SystemProxySettings& s) { return s.autoConfigUrl.empty(); }));
    Tal::ProxySettings::initFromSystemPreferences();
    LogCapture log;
    sProxyData proxy;
    EXPECT_FALSE(lookup(L"http://none.example", proxy));
    EXPECT_TRUE(log.contains("No PAC proxies for URL: http://none.example"));
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(ProxyPac, HelperReadsOnlyItsInput)
{
    std::string answer;
    std::string failure;
    const std::string helper = KMO_PAC_HELPER;
    const std::string script = "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':7'; }";
    ASSERT_TRUE(Tal::runPacHelper(helper, "http://user@[::1]:8080/x", script, milliseconds(120000), answer, failure))
        << failure;
    EXPECT_EQ(answer, "PROXY ::1:7\n");
    EXPECT_FALSE(Tal::runPacHelper(helper, "", script, milliseconds(120000), answer, failure));
    EXPECT_EQ(failure, "helper exit 1");
    EXPECT_FALSE(Tal::runPacHelper(helper, "http://a.example", std::string("x\0y", 3), milliseconds(120000), answer,
                                   failure));
    EXPECT_EQ(failure, "helper exit 1");
    EXPECT_TRUE(answer.empty());
}

}  // namespace
