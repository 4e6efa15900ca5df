// A moderator's client reaches the loopback session server over plain HTTP
// through tinyproxy, the proxy named by the desktop: a PAC script (GNOME's
// mode "auto"), GNOME's "manual" settings with user alice, whose password
// gnome-keyring gives when the proxy answers 407, and http_proxy with its
// own credentials. The proxy's log shows the session's requests; the
// password is in none of the client's logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FComSettingsFile.h"
#include "FOCSession.h"
#include "FSysInfoPaths.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"
#include "controller_meeting_kit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Way = ExtendedRoom::Way;
using kmo_bridge_test::waitUntil;

class FacadeThroughProxy : public kmo_bridge_test::ControllerMeeting {
protected:
    // One bus and keyring for the program: GIO keeps the first session bus
    // it meets.
    static void SetUpTestSuite()
    {
        unsetProxyEnvironment();
        if (s_desk != nullptr) {
            return;
        }
        static ProxyDesk desk;
        s_desk = &desk;
        ASSERT_TRUE(s_desk->startBus(true));
        ASSERT_TRUE(s_desk->storeProxyPassword("127.0.0.1", "alice", "alice-keyring-secret"));
        ASSERT_TRUE(s_desk->installPacHelper(KMO_PAC_HELPER));
        ASSERT_TRUE(ProxyTest::keepRunningWhenTheBusEnds());
    }
    void SetUp() override
    {
        unsetProxyEnvironment();
        // A loaded machine may take long to start the PAC helper.
        saved = Tal::ProxySettings::timing();
        Tal::ProxySettings::setTiming({std::chrono::seconds(120), std::chrono::seconds(120)});
        // No proxy from an earlier case: the relay is set up straight.
        ASSERT_TRUE(ProxyTest::writeGnome({{"org.gnome.system.proxy", "mode", "none"}},
                                          [](const Tal::SystemProxySettings& s) {
                                              return !s.useHttp && s.autoConfigUrl.empty();
                                          }));
        Tal::ProxySettings::initFromSystemPreferences();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        Customization& config = settings->getSettingsClass();
        kmo_bridge_test::pointAtRoom(config, room);
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(config, room, GetParam(), relay));
    }
    void TearDown() override
    {
        ControllerMeeting::TearDown();
        Tal::ProxySettings::setTiming(saved);
        unsetProxyEnvironment();
    }

    // The moderator's session, created (which reads the desktop's proxy
    // settings) and started; true once it is online with its id.
    bool joinAsModerator()
    {
        kmo_bridge_test::ControllerMember& m = add();
        m.session = m.controller->createMasterSessionFor_password_type_connection(
            "moderator", "", FComSettingsFile::SessionConference, "");
        if (!m.session) {
            return false;
        }
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        return waitUntil([&] { return m.session->isOnline(); }) &&
               waitUntil([&] { return static_cast<int32_t>(m.session->getLocalClientId()) > 0; });
    }

    // The session's requests went through the proxy: it logged requests for
    // the relay's address, and the relay saw them come.
    void expectThrough(const TinyProxy& proxy) const
    {
        const std::string relayAddress = "127.0.0.1:" + std::to_string(relay.port());
        EXPECT_TRUE(waitUntil([&] { return proxy.log().find(relayAddress) != std::string::npos; }))
            << proxy.log();
        EXPECT_FALSE(relay.requests().empty());
    }

    // The session's transfer log, where the client writes its log and
    // debug trace while the session lives.
    std::string transferLog() const
    {
        return members.empty() ? std::string() : members.front().session->getSessionTransferLog();
    }

    // Nothing the client wrote holds the secret: the process log before
    // the session, the transfer log, and every log file of the user's log
    // folder.
    void expectNowhere(const std::string& secret, const LogCapture& log) const
    {
        EXPECT_EQ(log.text().find(secret), std::string::npos);
        const std::string transfers = transferLog();
        EXPECT_NE(transfers.find("Curl-Proxy"), std::string::npos);
        EXPECT_EQ(transfers.find(secret), std::string::npos);
        const std::string folder = FGStr<char>(FSysInfoPaths::getUserLogDirW().c_str()).c_str();
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(readFile(entry.path().string()).find(secret), std::string::npos) << entry.path();
            }
        }
    }

    static ProxyDesk* s_desk;
    Tal::ProxySettings::Timing saved;
};

ProxyDesk* FacadeThroughProxy::s_desk = nullptr;

TEST_P(FacadeThroughProxy, NamedByThePacScript)
{
    TinyProxy open;
    ASSERT_TRUE(open.start("", ""));
    const std::string script = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                               std::to_string(open.port()) + "'; }";
    TempDir dir("kmo-facadepac");
    writeFile(dir.file("facade.pac"), script);
    ASSERT_TRUE(ProxyTest::useScriptAt("file://" + dir.file("facade.pac")));
    ASSERT_TRUE(joinAsModerator());
    expectThrough(open);
}

TEST_P(FacadeThroughProxy, NamedByGnomeWithAlicesKeyringPassword)
{
    TinyProxy guarded;
    ASSERT_TRUE(guarded.start("alice", "alice-keyring-secret"));
    ASSERT_TRUE(ProxyTest::useManualProxy(guarded.port(), "alice"));
    LogCapture log;
    ASSERT_TRUE(joinAsModerator());
    expectThrough(guarded);
    // The proxy refused a request before the keyring's password answered.
    EXPECT_NE(transferLog().find("onRequestProxyUser"), std::string::npos);
    expectNowhere("alice-keyring-secret", log);
}

TEST_P(FacadeThroughProxy, NamedByTheVariableWithItsCredentials)
{
    TinyProxy guarded;
    ASSERT_TRUE(guarded.start("carol", "carol-variable-secret"));
    const std::string value = "http://carol:carol-variable-secret@127.0.0.1:" + std::to_string(guarded.port());
    // GNOME names no proxy (set up so): only the variable can send the
    // client there.
    ScopedEnv http("http_proxy", value.c_str());
    LogCapture log;
    ASSERT_TRUE(joinAsModerator());
    expectThrough(guarded);
    expectNowhere("carol-variable-secret", log);
}

INSTANTIATE_TEST_SUITE_P(Http, FacadeThroughProxy, ::testing::Values(Way::Http),
                         [](const ::testing::TestParamInfo<Way>& info) { return kmo_bridge_test::wayName(info.param); });

}  // namespace
