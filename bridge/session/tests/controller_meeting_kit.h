#pragma once

// Session controllers of real clients on the loopback session server: each
// member is a controller with its facade, window manager and recorded user
// interface, coming in the way the case's parameter says. The fixture ends
// every member's session and waits for the closes.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>

#include "AbstractSessionController.h"
#include "FComSettingsFile.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionUIController.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

namespace kmo_bridge_test {

// One client: its controller, window manager, user interface and session.
struct ControllerMember {
    std::shared_ptr<FSpace::AbstractSessionController> controller;
    std::shared_ptr<FSpace::Testing::RecordingSessionUIController> ui =
        std::make_shared<FSpace::Testing::RecordingSessionUIController>();
    std::shared_ptr<FSpace::FOCSession> session;
    // The local participant's id, once a case has read it.
    int32_t id = -1;
};

class ControllerMeeting : public ::testing::TestWithParam<FSpace::Testing::ExtendedRoom::Way> {
protected:
    void TearDown() override
    {
        for (ControllerMember& m : members) {
            m.controller->shutdownSession();
            m.ui->release();
        }
        EXPECT_TRUE(
            FSpace::FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        ASSERT_TRUE(loop->drain());
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    // A member whose client will come in on a new link of the room.
    ControllerMember& add()
    {
        addLink(room, &slots);
        ControllerMember& m = members.emplace_back();
        m.controller = FSpace::AbstractSessionController::initWithFeatures_settings(0, settings);
        m.controller->setUIController(m.ui);
        return m;
    }

    // Starts a member's session and waits until it is online and knows its
    // own participant id, which it keeps in id.
    void startMember(ControllerMember& m)
    {
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        ASSERT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        ASSERT_TRUE(waitUntil([&] { return static_cast<int32_t>(m.session->getLocalClientId()) > 0; }));
        m.id = static_cast<int32_t>(m.session->getLocalClientId());
    }

    // A conference with audio controls: a moderator, then one participant
    // per name, all started; members[0] is the moderator.
    void openConference(std::initializer_list<const char*> participants)
    {
        settings = fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        FSpace::Customization& config = settings->getSettingsClass();
        config.flagAudioControls = true;
        pointAtRoom(config, room);
        auto& moderator = add();
        moderator.session = moderator.controller->createMasterSessionFor_password_type_connection(
            "moderator", "", FSpace::FComSettingsFile::SessionConference, "");
        startMember(moderator);
        const int32_t number = moderator.session->sessionId();
        ASSERT_GT(number, 0);
        for (const char* name : participants) {
            auto& m = add();
            m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
                name, std::to_string(number),
                FSpace::Testing::narrowOf(room.meetings.session(number)->password.c_str()), "", "");
            startMember(m);
        }
        for (auto& m : members)
            ASSERT_TRUE(waitUntil([&] { return m.session->getClients().size() == members.size(); }));
    }

    FSpace::Testing::ScopedTestMainLoop loop;
    FSpace::Testing::RecordingDesktopSharingFactory sharing;
    ShortRounds rounds{std::chrono::milliseconds(20)};
    FSpace::Testing::ExtendedRoom room{};
    FSpace::Server::LoopbackSessionSlots slots{room.meetings};
    FSpace::Testing::HttpRelay relay;
    FSpace::FRef<FSpace::FOCSettings> settings;
    std::deque<ControllerMember> members;
};

}  // namespace kmo_bridge_test
