// The bridge session against the loopback session server: a moderator built
// from the module configuration goes online, publishes the settings slot,
// reports to its delegates and is closed through the facade.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeSession.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "FOCNotificationCenter.h"
#include "LogCapture.h"
#include "LoopbackSessionSlots.h"
#include "RecordingSessionDelegate.h"
#include "SettingsSlot.h"
#include "extended_session_support.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

bool waitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RecordingWindowDelegate : public FOCWindowManagerDelegate {
public:
    void windowManager_stateChanged(const Manager&, const FOCDictionary& state) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_states.push_back(state);
    }
    void windowManager_sessionDestroyed(const Manager&, int32_t sessionId) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_destroyed.push_back(sessionId);
    }
    void windowManager_error(const Manager&, const FOCDictionary&) override {}

    std::vector<FOCDictionary> states() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_states;
    }
    std::vector<int32_t> destroyed() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_destroyed;
    }

private:
    mutable std::mutex m_lock;
    std::vector<FOCDictionary> m_states;
    std::vector<int32_t> m_destroyed;
};

class BridgeLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        addLink();
        delegate->telcoTexts = {{"", "Dial in"}, {"7", "Einwahl \xc3\xa4"}, {"22-01", "Discagem"}};
        manager = FOCWindowManager::windowManagerFor(windows);
    }
    // The next link a bridge's client will come in on.
    void addLink() { kmo_bridge_test::addLink(room, &slots); }
    std::shared_ptr<FOCSession> onlineModerator()
    {
        auto session =
            FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
        session->setDelegate(delegate);
        session->setClientDelegate(clients);
        session->start();
        EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
        return session;
    }

    void TearDown() override
    {
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    Testing::ExtendedRoom room{"127.0.0.1"};
    LoopbackSessionSlots slots{room.meetings};
    FRef<FOCSettings> settings;
    std::shared_ptr<Testing::RecordingSessionDelegate> delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    std::shared_ptr<RecordingClientDelegate> clients = std::make_shared<RecordingClientDelegate>();
    std::shared_ptr<RecordingWindowDelegate> windows = std::make_shared<RecordingWindowDelegate>();
    std::shared_ptr<FOCWindowManager> manager;
};

TEST_F(BridgeLoopback, AModeratorGoesOnlinePublishesHisSettingsAndIsClosed)
{
    const auto session =
        FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
    session->setDelegate(delegate);
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->isOnline(); }));
    ASSERT_TRUE(waitUntil([&] { return !delegate->telcoCalls().empty(); }));

    // The handshake describes this system.
    const std::vector<std::string> handshakes = room.received(0, "CapabilityHandshake");
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_NE(handshakes[0].find("<strPlatform>Linux</strPlatform>"), std::string::npos) << handshakes[0];
    EXPECT_NE(handshakes[0].find("<strOSDescription>Linux " +
                                 Testing::narrowOf(session::handshakeOSDesc().substr(6).c_str()) +
                                 "</strOSDescription>"),
              std::string::npos)
        << handshakes[0];
    EXPECT_NE(handshakes[0].find("kmo.engine.canpresent=true;kmo.engine.sscv2=false;kmo.client.fastpackets=true;"),
              std::string::npos)
        << handshakes[0];

    // His own telephone data, and the slot holding the same record.
    const auto call = delegate->telcoCalls().front();
    EXPECT_EQ(call.session, session);
    EXPECT_EQ(call.texts, delegate->telcoTexts);
    EXPECT_EQ(call.infoText, "");
    ASSERT_EQ(call.entries.size(), 2u);
    const int number = session->getFComSession()->SessionId().iSessionId;
    ASSERT_TRUE(waitUntil([&] { return slots.find(number, 0, SettingXmlSlotName).has_value(); }));
    const std::string xml = settingXmlForSlot(delegate->telcoTexts, {}, settings->getSettingsClass(), false, false);
    EXPECT_EQ(slots.find(number, 0, SettingXmlSlotName)->binaryLength, static_cast<int>(xml.size() + 1));
    const TFBinary<unsigned char> stored = session->getFComSession()->getSlotData(
        FComSessionSlotKey(SettingXmlSlotName, 0), TFBinary<unsigned char>());
    ASSERT_EQ(stored.Size(), static_cast<long>(xml.size() + 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.Data()), xml.size()), xml);
    EXPECT_EQ(stored.Data()[xml.size()], 0);
    EXPECT_EQ(delegate->states().back(), FOCSession::StateOnline);
    // The session window was proposed.
    ASSERT_TRUE(waitUntil([&] { return !windows->states().empty(); }));
    EXPECT_EQ(std::get<int64_t>(windows->states().front().at("windowType")), ewSession);
    EXPECT_EQ(std::get<int64_t>(windows->states().front().at("sessionId")), number);
    EXPECT_EQ(std::get<std::string>(windows->states().front().at("windowExtraData")), "NOPIN");

    const int32_t id = number;
    ASSERT_GT(id, 0);
    // The session's own log book took the process's lines; these are ours.
    Testing::LogCapture log;
    EXPECT_TRUE(session->closeSession(false));
    EXPECT_FALSE(session->isOnline());
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(windows->destroyed(), std::vector<int32_t>{id});
    EXPECT_TRUE(log.contains("Session destroyed: " + std::to_string(id) + " (")) << id;
}

TEST_F(BridgeLoopback, JoinsAndLeavesReachTheModeratorsClientDelegate)
{
    const auto moderator = onlineModerator();
    const int number = moderator->getFComSession()->SessionId().iSessionId;
    addLink();
    const auto otherManager = FOCWindowManager::windowManagerFor({});
    const auto participant = FOCSession::sessionAsClient("bob", std::to_string(number),
                                                         narrowOf(room.meetings.session(number)->password.c_str()),
                                                         settings, otherManager, "", "");
    participant->start();
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline(); }));
    const int bob = participant->getFComSession()->ClientId();
    const std::string joined = "joined " + std::to_string(bob) + " bob";
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = clients->texts();
        return std::find(texts.begin(), texts.end(), joined) != texts.end();
    }));
    EXPECT_EQ(moderator->numberOfClients(), 2);

    ASSERT_TRUE(participant->closeSession(true));
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = clients->texts();
        return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("left", 0) == 0; });
    }));
    EXPECT_TRUE(waitUntil([&] { return moderator->numberOfClients() == 1; }));
    // Bob's own arrival and departure, in the order raised, with his name.
    std::vector<std::string> bobs;
    for (const std::string& text : clients->texts()) {
        if (text.rfind("updated", 0) != 0 && text.find(" " + std::to_string(bob) + " ") != std::string::npos) {
            bobs.push_back(text);
        }
    }
    EXPECT_EQ(bobs, (std::vector<std::string>{joined, "left " + std::to_string(bob) + " bob"}));
    EXPECT_TRUE(moderator->closeSession(false));
}

TEST_F(BridgeLoopback, PermissionChangesCoalesceIntoOneNoticeWhileOnline)
{
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    std::vector<const void*> notified;
    std::mutex notifiedLock;
    FOCScopedObserver observer(FOCSession::PermissionsChangedNotification,
                               [&](const std::string&, const FOCNotificationCenter::Object& object) {
                                   std::lock_guard<std::mutex> guard(notifiedLock);
                                   notified.push_back(object.get());
                               });
    const auto moderator = onlineModerator();
    for (int i = 0; i < 10; ++i) {
        loop->post([moderator] { moderator->permissionChanged(); });
    }
    ASSERT_TRUE(loop->drain());
    // One timer, whatever else changed the permissions meanwhile.
    EXPECT_EQ(loop->heldCount(), 1u);
    EXPECT_EQ(delegate->events(), std::vector<std::string>());
    EXPECT_EQ(loop->fireHeld(), 1u);
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"permissionsChanged"});
    {
        std::lock_guard<std::mutex> guard(notifiedLock);
        EXPECT_EQ(notified, std::vector<const void*>{moderator.get()});
    }
    EXPECT_TRUE(moderator->closeSession(false));
    // Closed, the timer's firing tells nobody.
    loop->post([moderator] { moderator->permissionChanged(); });
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    // The close itself may report the session's closure meanwhile.
    const auto events = delegate->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "permissionsChanged"), 1);
    {
        std::lock_guard<std::mutex> guard(notifiedLock);
        EXPECT_EQ(notified, std::vector<const void*>{moderator.get()});
    }
}

}  // namespace
