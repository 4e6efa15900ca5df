#pragma once

// Three real clients in one meeting of the loopback session server: the user
// interface under test - a MyDocument hosting its own FOCSession, either as
// the moderator who opened the meeting or as a participant who joined it -
// and two peers driven through their FOCSession, each with a recording
// interface controller. Every client's desktop sharing is a real
// FOCDesktopSharing that captures nothing (no platform hooks). The server
// keeps and relays the meeting's slots, so that roles, rights and mutes one
// client writes reach the others.
//
// Everything runs on Qt's main loop: the document's queued work and the
// peers' main-loop jobs alike, so waits go through processEventsUntil.
//
// Header only: it sits above the client's library and the session bridge's
// test kits, which only the client's test programs link.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "RecordingSessionUIController.h"
#include "bridge_loopback_kit.h"

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionSlots;

class ThreeClients : public ::testing::Test {
public:
    enum class Role { Moderator, Participant };

    // A peer: its controller, recorded interface and session.
    struct Peer {
        std::shared_ptr<AbstractSessionController> controller;
        std::shared_ptr<RecordingSessionUIController> ui = std::make_shared<RecordingSessionUIController>();
        std::shared_ptr<FOCSession> session;
        int32_t id = -1;
    };

protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        FOCDesktopSharingAdapter::registerFactory(
            [](const std::shared_ptr<FOCSession>& session, const FOCDesktopSharingAdapter::ApplicationFilter& filter) {
                FOCDesktopSharingOptions options;
                options.hooks = FOCDesktopSharingHooks{};
                return std::static_pointer_cast<FOCDesktopSharingAdapter>(
                    FOCDesktopSharing::objectWithSession_applicationFilter(
                        session, std::static_pointer_cast<FOCApplicationFilter>(filter), options));
            });
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        Customization& configuration = settings->getSettingsClass();
        configuration.flagAudioControls = true;
        kmo_bridge_test::pointAtRoom(configuration, room);
    }

    void TearDown() override
    {
        // The document leaves first; the peers then end their sessions.
        if (document)
            document->close();
        document.reset();
        for (Peer& peer : peers) {
            peer.controller->shutdownSession();
            peer.ui->release();
        }
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        // Whatever the sessions still posted runs before the loop goes.
        Client::Testing::processEventsUntil([] { return true; });
        peers.clear();
        FOCDesktopSharingAdapter::registerFactory(nullptr);
        loop.reset();
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        // The slot table and the channels go before the room's layers.
        kmo_bridge_test::releaseLayers(room);
    }

    // The meeting: the document as role (its name "ann"), then the peers
    // "bob" and "carol", until each of the three lists all three. The
    // document's configuration may be changed before (settings).
    void open(Role role)
    {
        if (role == Role::Moderator) {
            kmo_bridge_test::addLink(room, &slots, channels);
            document = std::make_unique<Client::MyDocument>();
            document->useSettings(settings);
            const auto controller = AbstractSessionController::initWithFeatures_settings(
                AbstractSessionController::FeaturesMeeting, settings);
            const auto session = controller->createMasterSessionFor_password_type_connection(
                "ann", "", FComSettingsFile::SessionConference, "");
            ASSERT_NE(session, nullptr);
            document->initWithSession(controller, session);
            ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return session->isOnline(); }));
            number = session->sessionId();
        } else {
            number = room.meetings.openSession(L"");
            ASSERT_GT(number, 0);
            kmo_bridge_test::addLink(room, &slots, channels);
            Client::ClientCommandLine commandLine;
            commandLine.sessionId = std::to_string(number);
            commandLine.sessionClientName = "ann";
            document = std::make_unique<Client::MyDocument>(commandLine);
            document->useSettings(settings);
            document->checkForAutoStartAction();
            ASSERT_NE(document->sessionController(), nullptr);
        }
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] {
            const auto session = ownSession();
            return session && session->isOnline() && static_cast<int32_t>(session->getLocalClientId()) > 0;
        }));
        ASSERT_GT(number, 0);
        ownId = static_cast<int32_t>(ownSession()->getLocalClientId());
        for (const char* name : {"bob", "carol"}) {
            join(name);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] {
            if (ownSession()->getClients().size() != 3)
                return false;
            for (const Peer& peer : peers)
                if (peer.session->getClients().size() != 3)
                    return false;
            return true;
        }));
    }

    // A peer joining the meeting on a link of its own.
    Peer& join(const char* name)
    {
        kmo_bridge_test::addLink(room, &slots, channels);
        Peer& peer = peers.emplace_back();
        peer.controller = AbstractSessionController::initWithFeatures_settings(0, settings);
        peer.controller->setUIController(peer.ui);
        const auto held = room.meetings.session(number);
        EXPECT_TRUE(held.has_value());
        const std::string password = held ? narrowOf(held->password.c_str()) : std::string();
        peer.session = peer.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(number), password, "", "");
        EXPECT_NE(peer.session, nullptr);
        if (!peer.session)
            return peer;
        peer.controller->setupSession_withAppFilter(peer.session, nullptr);
        peer.controller->startSession();
        EXPECT_TRUE(Client::Testing::processEventsUntil([&] {
            return peer.session->isOnline() && static_cast<int32_t>(peer.session->getLocalClientId()) > 0;
        }));
        peer.id = static_cast<int32_t>(peer.session->getLocalClientId());
        return peer;
    }

    // The document's own session; null before the join and after it ended.
    std::shared_ptr<FOCSession> ownSession() const
    {
        return document && document->sessionController() ? document->sessionController()->getSession() : nullptr;
    }
    Peer& bob() { return peers.at(0); }
    Peer& carol() { return peers.at(1); }

    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    // A free loopback address: no wait for another program's server port.
    ExtendedRoom room;
    LoopbackSessionSlots slots{room.meetings};
    // Another relay of data channels for every link, when a suite sets one
    // before open(); else the meetings' own relays chat.
    LoopbackSessionChannels* channels = nullptr;
    FRef<FOCSettings> settings;
    std::unique_ptr<Client::MyDocument> document;
    std::deque<Peer> peers;
    int number = 0;
    int32_t ownId = -1;
};

}  // namespace FSpace::Testing
