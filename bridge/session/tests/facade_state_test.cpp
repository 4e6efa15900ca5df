// The session facade on real core sessions that are built but not
// connected: the answers of a closed facade, closing once, the information
// table, the creators' lines and the close of a facade released open.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionLogger.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LogCapture.h"
#include "RecordingSessionDelegate.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

constexpr auto kWait = std::chrono::seconds(60);

// Counts the loggers alive, so that a dropped one shows.
class CountedLogger : public FComSessionLogger {
public:
    explicit CountedLogger(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
    ~CountedLogger() override { --m_alive; }
    void writeLogEntry(int32_t, int, int, FGStr<wchar_t>, uint32_t, FGStr<wchar_t>, FGStr<wchar_t>,
                       FList<FGStr<wchar_t>>, bool) override
    {
    }

private:
    std::atomic<int>& m_alive;
};

// Also hears the native-client suggestion, which only some delegates take.
class SuggestionDelegate : public Testing::RecordingSessionDelegate {
public:
    bool sendNativeClientSuggestionToClient(int32_t clientId) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        suggested.push_back(clientId);
        return true;
    }
    std::vector<int32_t> taken() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return suggested;
    }

private:
    mutable std::mutex m_lock;
    std::vector<int32_t> suggested;
};

class FacadeState : public kmo_bridge_test::FacadeFixture {
protected:

    std::shared_ptr<FOCSession> participant(const std::string& number)
    {
        return FOCSession::sessionAsClient("alice", number, "s3cr3t-facade", settings, manager, "", "");
    }

};

TEST_F(FacadeState, AClosedFacadeAnswersNoneAndReachesNothing)
{
    const auto facade = participant("123456");
    auto delegate = std::make_shared<SuggestionDelegate>();
    facade->setDelegate(delegate);
    EXPECT_TRUE(facade->closeSession(true));
    EXPECT_FALSE(facade->closeSession(true));
    EXPECT_FALSE(facade->closeSession(false));

    const struct {
        const char* what;
        std::function<std::string()> answer;
        std::string expected;
    } texts[] = {
        {"sessionIdAsString", [&] { return facade->sessionIdAsString(); }, "Invalid"},
        {"sessionPassword", [&] { return facade->sessionPassword(); }, ""},
        {"participant", [&] { return facade->participant(); }, ""},
        {"getSessionTransferLog", [&] { return facade->getSessionTransferLog(); },
         "No transfer log available for closed session"},
    };
    for (const auto& c : texts) {
        EXPECT_EQ(c.answer(), c.expected) << c.what;
    }
    EXPECT_EQ(facade->serverURL(), std::nullopt);
    EXPECT_EQ(facade->getSessionInformation(), (std::map<std::string, std::string>{{"SessionInvalid", "yes"}}));

    const struct {
        const char* what;
        std::function<bool()> answer;
    } falses[] = {
        {"isOnline", [&] { return facade->isOnline(); }},
        {"isMasterSession", [&] { return facade->isMasterSession(); }},
        {"isAudioControlsAllowed", [&] { return facade->isAudioControlsAllowed(); }},
        {"isAudioControlsExternal", [&] { return facade->isAudioControlsExternal(); }},
        {"mustResetClipboardWhenControlled", [&] { return facade->mustResetClipboardWhenControlled(); }},
        {"getServerSideRecordState", [&] { return facade->getServerSideRecordState(); }},
        {"isLogFilterEnabled", [&] { return facade->isLogFilterEnabled(); }},
        {"sharedWindowFramesEnabled", [&] { return facade->sharedWindowFramesEnabled(); }},
        {"sharedWindowLogEnabled", [&] { return facade->sharedWindowLogEnabled(); }},
        {"isClientMaster", [&] { return facade->isClientMaster(1); }},
        {"isClientActive", [&] { return facade->isClientActive(1); }},
        {"isClientPassive", [&] { return facade->isClientPassive(1); }},
        {"changeName", [&] { return facade->changeName_forClient("x", 1); }},
        {"canRenameClient", [&] { return facade->canRenameClient(0); }},
        {"disconnectClient", [&] { return facade->disconnectClient(1); }},
        {"makeClientMaster", [&] { return facade->makeClientMaster(1); }},
        {"makeClientActive", [&] { return facade->makeClientActive(1); }},
        {"makeClientPassive", [&] { return facade->makeClientPassive(1); }},
        {"getPermissionWithKey", [&] { return facade->getPermissionWithKey_forClient("ClientMuted", 0); }},
        {"getPermissionForKeyForGroup",
         [&] { return facade->getPermissionForKey_forGroup("NewClientsInGroup", "ActiveUser"); }},
        {"getPermissionForKey", [&] { return facade->getPermissionForKey("ClientHasChat"); }},
        {"isZoomAllowed", [&] { return facade->isZoomAllowed(); }},
    };
    for (const auto& c : falses) {
        EXPECT_FALSE(c.answer()) << c.what;
    }
    EXPECT_TRUE(facade->isClientDead(1));
    EXPECT_EQ(facade->state(), 0);
    EXPECT_EQ(facade->sessionId(), 0);
    EXPECT_EQ(facade->getSessionType(), 0);
    EXPECT_EQ(facade->maxUploadFileSizeMB(), 0);
    EXPECT_EQ(facade->numberOfClients(), 0);
    EXPECT_EQ(facade->getLocalClientId(), static_cast<unsigned>(-1));
    EXPECT_EQ(facade->getLocalClient(), nullptr);
    EXPECT_EQ(facade->getClient(1), nullptr);
    EXPECT_TRUE(facade->getClients().empty());
    EXPECT_EQ(facade->getSharingClient(), nullptr);
    EXPECT_EQ(facade->getDisplayNameOfClient(1), std::nullopt);
    EXPECT_FALSE(facade->getFComSession());

    // Commands do nothing and throw nothing.
    facade->start();
    facade->startRemoteCommandListener();
    facade->setSessionPassword("new");
    facade->repeatJoinWithPassword("new");
    facade->setSessionLocked(true);
    facade->setServerSideRecordState(true);
    facade->setPermission_withKey_forClient(true, "ClientMuted", 1);
    facade->setPermission_forKey_forGroup(true, "ChatAllowed", "ActiveUser");
    facade->setDefaultPermissionsForClient(1);
    facade->sendNativeClientSuggestionToClient(5);
    EXPECT_TRUE(delegate->taken().empty());
    EXPECT_FALSE(facade->isOnline());

    // The logger is released with the last reference, not kept.
    std::atomic<int> alive{0};
    facade->attachLogger(FRef<FComSessionLogger>(new CountedLogger(alive)));
    EXPECT_EQ(alive.load(), 0);
    // Its settings still answer.
    EXPECT_EQ(facade->isRemoteClient(), settings->isRemoteClient());
}

TEST_F(FacadeState, AnOpenFacadeTakesTheLoggerAndOffersTheSuggestion)
{
    const auto facade = participant("123456");
    auto delegate = std::make_shared<SuggestionDelegate>();
    facade->sendNativeClientSuggestionToClient(4);
    facade->setDelegate(delegate);
    facade->sendNativeClientSuggestionToClient(5);
    EXPECT_EQ(delegate->taken(), std::vector<int32_t>{5});

    std::atomic<int> alive{0};
    facade->attachLogger(FRef<FComSessionLogger>(new CountedLogger(alive)));
    // The log manager holds it now.
    EXPECT_EQ(alive.load(), 1);
    EXPECT_TRUE(facade->closeSession(true));
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
}

TEST_F(FacadeState, TheInformationTableHoldsElevenTextsAndTheNumberTwice)
{
    const auto facade = participant("123456");
    const std::map<std::string, std::string> info = facade->getSessionInformation();
    std::vector<std::string> keys;
    for (const auto& [key, value] : info) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"BytesReceived", "BytesReceivedPerSec", "BytesSent", "BytesSentPerSec",
                                              "ConnectionType", "Profile", "ServerAdress", "SessionID",
                                              "SessionRunningTime", "TelephonePinCode", "Version"}));
    EXPECT_EQ(info.at("SessionID"), "123456");
    EXPECT_EQ(info.at("TelephonePinCode"), "0123456");
    // Nothing measured yet.
    EXPECT_EQ(info.at("BytesReceivedPerSec"), "0 Byte/s");
    EXPECT_EQ(info.at("BytesSentPerSec"), "0 Byte/s");
    EXPECT_EQ(info.at("BytesReceived"), "0 Byte");
    EXPECT_EQ(info.at("BytesSent"), "0 Byte");
    EXPECT_EQ(info.at("Version"), focText(facade->getFComSession()->ClientVersion().c_str()));
    EXPECT_EQ(facade->sessionIdAsString(), "123456");
    EXPECT_EQ(facade->description().rfind("FOCSession(123456, 0x", 0), 0u) << facade->description();

    // A moderator's number is unknown until the server gives one: asked
    // again each time.
    const auto moderator = FOCSession::sessionAsMaster("mod", "", settings, manager, 1, "");
    EXPECT_EQ(moderator->getSessionInformation().at("SessionID"), "0");
    EXPECT_EQ(moderator->getSessionInformation().at("TelephonePinCode"), "00");
    EXPECT_EQ(moderator->sessionIdAsString(), "0");
    EXPECT_TRUE(moderator->closeSession(false));
    EXPECT_TRUE(facade->closeSession(false));
}

TEST_F(FacadeState, CreatorsLogAndSetTheAudioSwitchByRole)
{
    // A session's log book takes the process's lines once built: each
    // capture sees the line before its session's build.
    std::vector<std::shared_ptr<FOCSession>> made;
    const auto logged = [&](const std::function<std::shared_ptr<FOCSession>()>& create) {
        Testing::LogCapture log;
        made.push_back(create());
        return log.text();
    };
    const std::string master =
        logged([&] { return FOCSession::sessionAsMaster("mod", "s3cr3t-facade", settings, manager, 1, ""); });
    const std::string client = logged([&] { return participant("4711"); });
    const std::string remote = logged([&] {
        return FOCSession::remoteSessionForServer("127.0.0.1:1", FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), FGUID(), "desk",
                                                  settings, manager);
    });
    EXPECT_NE(master.find("FOCSession init as master: mod"), std::string::npos);
    EXPECT_NE(client.find("FOCSession init as client: alice"), std::string::npos);
    EXPECT_NE(remote.find("FOCSession init as remote session: 127.0.0.1:1"), std::string::npos);
    for (const std::string& text : {master, client, remote}) {
        EXPECT_EQ(text.find("s3cr3t-facade"), std::string::npos);
    }
    // The closing lines go to each session's own log book.
    const char* const closings[] = {"FOCSession initialized as master: FOCSession(0, 0x",
                                    "FOCSession initialized as client: FOCSession(4711, 0x",
                                    "FOCSession initialized as remote session: FOCSession(0, 0x"};
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_NE(made[i]->getSessionTransferLog().find(closings[i]), std::string::npos) << closings[i];
    }
    EXPECT_TRUE(made[0]->isAudioProtocolSupported());
    EXPECT_FALSE(made[1]->isAudioProtocolSupported());
    EXPECT_TRUE(made[2]->isAudioProtocolSupported());
    EXPECT_TRUE(made[0]->isMasterSession());
    EXPECT_FALSE(made[1]->isMasterSession());
    EXPECT_TRUE(made[2]->isMasterSession());
    for (const auto& facade : made) {
        EXPECT_TRUE(facade->closeSession(false));
    }
}

TEST_F(FacadeState, AFacadeLeftOpenIsClosedOnTheCloserThreadWhenReleased)
{
    auto facade = participant("4711");
    const FReference<FComExtendedSession> core = facade->getFComSession();
    ASSERT_TRUE(core);
    // Made after the session's log book, so that it takes the lines.
    Testing::LogCapture log;
    facade.reset();
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
    EXPECT_TRUE(log.contains("FOCSession(4711, 0x"));
    EXPECT_TRUE(log.contains(": dealloc"));
    EXPECT_TRUE(log.contains("FOCSession dealloc done: "));
    EXPECT_TRUE(log.contains("session::closeSession completed"));
}

}  // namespace
