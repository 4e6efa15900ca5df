// PAC lookups from eight threads at once, each with its own helper process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "HttpFixture.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Eight sanitized helpers at once on a loaded machine take seconds each,
// tens of seconds under a full test run: the limits here only catch a hang.
class ProxyPacThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = Tal::ProxySettings::timing();
        Tal::ProxySettings::setTiming({std::chrono::seconds(240), std::chrono::seconds(240)});
    }
    void TearDown() override
    {
        // No script any more: the process's instance lets go of the last
        // download and joins its thread.
        EXPECT_TRUE(ProxyTest::writeGnome({{"org.gnome.system.proxy", "mode", "none"}},
                                          [](const Tal::SystemProxySettings& s) { return s.autoConfigUrl.empty(); }));
        Tal::ProxySettings::initFromSystemPreferences();
        Tal::ProxySettings::setTiming(m_saved);
    }

    Tal::ProxySettings::Timing m_saved;
};

TEST_F(ProxyPacThreads, EightThreadsGetTheirOwnAnswers)
{
    unsetProxyEnvironment();
    ProxyDesk desk;
    ASSERT_TRUE(desk.installPacHelper(KMO_PAC_HELPER));
    HttpFixture server;
    ASSERT_TRUE(server.start());
    const std::string url = server.url(
        "/threads.pac" + ProxyTest::scriptQuery("function FindProxyForURL(url, host) { return 'PROXY via-' + host + ':3128'; }"));
    ASSERT_TRUE(ProxyTest::useScriptAt(url));
    Tal::ProxySettings::initFromSystemPreferences();

    constexpr int Threads = 8;
    constexpr int Rounds = 1;
    std::vector<std::string> wrong(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < Rounds; ++round) {
                const std::string host = "t" + std::to_string(t) + "r" + std::to_string(round) + ".example";
                const FGStr<wchar_t> target(("http://" + host).c_str());
                sProxyData proxy;
                sProxyUser untouched;
                if (!Tal::ProxySettings::instance()->onRequestProxy(target.c_str(), proxy, untouched) ||
                    ProxyTest::text(proxy.host) != "via-" + host || proxy.port != 3128) {
                    wrong[t] += host + " ";
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < Threads; ++t) {
        EXPECT_EQ(wrong[t], "") << "thread " << t;
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// A new reading of the settings while lookups wait for the old script.
TEST_F(ProxyPacThreads, RereadWhileLookupsWait)
{
    unsetProxyEnvironment();
    ProxyDesk desk;
    ASSERT_TRUE(desk.installPacHelper(KMO_PAC_HELPER));
    HttpFixture server;
    ASSERT_TRUE(server.start());
    const std::string url = server.url(
        "/slow.pac?delay_ms=200&" +
        ProxyTest::scriptQuery("function FindProxyForURL(url, host) { return 'PROXY slow.example:1'; }").substr(1));
    ASSERT_TRUE(ProxyTest::useScriptAt(url));
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    Tal::ProxySettings::initFromSystemPreferences();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &answered] {
            const FGStr<wchar_t> target(("http://reread" + std::to_string(t) + ".example").c_str());
            sProxyData proxy;
            sProxyUser untouched;
            if (Tal::ProxySettings::instance()->onRequestProxy(target.c_str(), proxy, untouched)) {
                ++answered;
            }
        });
    }
    Tal::ProxySettings::initFromSystemPreferences();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each lookup had one of the two downloads, each of which answers.
    EXPECT_EQ(answered.load(), 4);
}

}  // namespace
