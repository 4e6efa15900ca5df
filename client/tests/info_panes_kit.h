#pragma once

// What the information panes' suites share: the panes' language file, the
// dial-in entries' configuration, and real session controllers on the
// loopback session server (with its slot table, so a moderator's telephone
// data reaches the participants), on Qt's main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "LoopbackSessionSlots.h"
#include "PlatMainLoopQt.h"
#include "RecordingSessionUIController.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "bridge_loopback_kit.h"
#include "settings_test_kit.h"

namespace kmo_info_panes {

inline const char* languageFile() { return KMO_SOURCE_DIR "/client/tests/fixtures/info_panes_language.xml"; }

// The room's configuration with the fixture's four dial-in entries
// (fr; de/DE; en/AT; de/AT, the last the default of Austria).
inline FSpace::FRef<FSpace::FOCSettings> telcoSettings()
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/client/tests/fixtures/telco_moduleconfig.xml");
    return FSpace::FOCSettings::fromData(file.data(), file.size());
}

// One client of the room: its controller, recorded interface and session,
// and the server's link index.
struct Member {
    std::shared_ptr<FSpace::AbstractSessionController> controller;
    std::shared_ptr<FSpace::Testing::RecordingSessionUIController> ui =
        std::make_shared<FSpace::Testing::RecordingSessionUIController>();
    std::shared_ptr<FSpace::FOCSession> session;
    size_t link = 0;
};

// The panes' texts and configuration on Qt's main loop, without a server.
class InfoPanes : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSpace::FFLocalizedText::useLanguageFile(languageFile());
        FSpace::Client::Testing::qtTestApp();
        loop = std::make_unique<FSpace::Client::PlatMainLoopQt::Installed>();
        FSpace::Client::ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);
        settings = telcoSettings();
        ASSERT_FALSE(settings.isNull());
    }
    void TearDown() override
    {
        // Whatever was posted runs before the loop goes.
        FSpace::Client::Testing::processPendingEvents();
        loop.reset();
        FSpace::Client::ResizeableScrollViewSubViewsController::setAnimationDurationMs(250);
    }

    std::unique_ptr<FSpace::Client::PlatMainLoopQt::Installed> loop;
    FSpace::FRef<FSpace::FOCSettings> settings;
};

// The same with the room: the server holds its port from set-up on.
class InfoPanesRoom : public InfoPanes {
protected:
    void SetUp() override
    {
        InfoPanes::SetUp();
        if (!settings.isNull())
            kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
    }
    void TearDown() override
    {
        for (Member& m : members) {
            m.controller->shutdownSession();
            m.ui->release();
        }
        EXPECT_TRUE(
            FSpace::FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        // Whatever the sessions still posted runs before the loop goes.
        FSpace::Client::Testing::processPendingEvents();
        kmo_bridge_test::releaseLayers(room);
        InfoPanes::TearDown();
    }

    // The server side of the next client's link; its index.
    size_t nextLink()
    {
        const size_t link = room.layers.size();
        kmo_bridge_test::addLink(room, &slots, channels);
        return link;
    }
    Member& add()
    {
        Member& m = members.emplace_back();
        m.link = nextLink();
        m.controller = FSpace::AbstractSessionController::initWithFeatures_settings(0, settings);
        m.controller->setUIController(m.ui);
        return m;
    }
    // Online, with its own participant entry known.
    bool online(Member& m)
    {
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        return FSpace::Client::Testing::processEventsUntil([&m] {
            return m.session->isOnline() && static_cast<int32_t>(m.session->getLocalClientId()) > 0;
        });
    }
    Member& moderator()
    {
        Member& m = add();
        m.session = m.controller->createMasterSessionFor_password_type_connection(
            "moderator", "", FSpace::FComSettingsFile::SessionConference, "");
        EXPECT_TRUE(m.session && online(m));
        return m;
    }
    Member& participant(const std::string& name, int32_t number)
    {
        Member& m = add();
        m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(number), "", "", "");
        EXPECT_TRUE(m.session && online(m));
        return m;
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    FSpace::Testing::ExtendedRoom room{};
    FSpace::Server::LoopbackSessionSlots slots{room.meetings};
    // Another relay of data channels for new links, when a suite sets one;
    // else the meetings' own relays chat.
    FSpace::Server::LoopbackSessionChannels* channels = nullptr;
    std::deque<Member> members;
};

}  // namespace kmo_info_panes
