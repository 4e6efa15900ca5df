/*
 * SetUp points one settings object at the room's server, meet() brings both clients online one
 * after the other, and TearDown waits for closed sessions, checks the channels and detaches the
 * link layers. Every client comes in on a link of its own, so addLink() has to run before a
 * further client is started. Nothing here closes a session: a test closes what it opened, and
 * TearDown only gives the closing time to finish.
 */
#pragma once

// Two real clients of a loopback meeting for the bridge's event suites: a
// moderator online, and a participant of his session whose delegate and
// access delegate record what they hear.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FComSettingsFile.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "RecordingSessionDelegate.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

namespace kmo_bridge_test {

using namespace FSpace;

class BridgeEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        // A fatal failure in SetUp keeps the test body from running, so the tests use the settings
        // unchecked.
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        // The layers point at slots, which is declared after room and therefore destroyed before
        // it; the pointers are cleared while both still exist.
        kmo_bridge_test::releaseLayers(room);
    }
    void addLink()
    {
        kmo_bridge_test::addLink(room, &slots);
    }
    std::shared_ptr<FOCSession> online(std::shared_ptr<FOCSession> session)
    {
        session->start();
        // ASSERT needs a function returning void, so a timeout is recorded here and the session is
        // returned all the same.
        EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
        return session;
    }
    // A moderator online, and a participant of his session.
    void meet()
    {
        addLink();
        moderator = online(FOCSession::sessionAsMaster("moderator", "", settings, managerA,
                                                       FComSettingsFile::SessionSupport, ""));
        // Read only after the moderator is online; it names the meeting to the participant and
        // finds its password in the room.
        const int number = moderator->getFComSession()->SessionId().iSessionId;
        addLink();
        participant = FOCSession::sessionAsClient("pat", std::to_string(number),
                                                  FSpace::Testing::narrowOf(room.meetings.session(number)->password.c_str()), settings,
                                                  managerB, "", "");
        // Both delegates are set before the start, so that they also hear what happens during the
        // join.
        participant->setDelegate(delegate);
        participant->setAccessDelegate(access);
        online(participant);
        ASSERT_TRUE(waitUntil([&] { return moderator->numberOfClients() == 2; }));
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    FSpace::Testing::ExtendedRoom room{""};
    FSpace::Server::LoopbackSessionSlots slots{room.meetings};
    FSpace::Server::LoopbackSessionChannels& channels = room.meetings.channels();
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCWindowManager> managerA = FOCWindowManager::windowManagerFor({});
    std::shared_ptr<FOCWindowManager> managerB = FOCWindowManager::windowManagerFor({});
    std::shared_ptr<FSpace::Testing::RecordingSessionDelegate> delegate = std::make_shared<FSpace::Testing::RecordingSessionDelegate>();
    std::shared_ptr<FSpace::Testing::RecordingAccessDelegate> access = std::make_shared<FSpace::Testing::RecordingAccessDelegate>();
    std::shared_ptr<FOCSession> moderator;
    std::shared_ptr<FOCSession> participant;
};

}  // namespace kmo_bridge_test
