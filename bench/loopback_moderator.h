// A moderator online on the loopback session server through the session
// controller, for the benchmarks of the bridge and the client panes. The
// controller's user interface takes nothing unless a benchmark overrides it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/TestMainLoop.h"
#include "../testing/TransportTestKit.h"
#include "AbstractSessionController.h"
#include "FComTransporterTcp.h"
#include "FEncSettings.h"
#include "FOCSession.h"
#include "FOCSessionUIController.h"
#include "FOCSettings.h"

namespace FSpace::Testing {
using Server::LoopbackSessionLayer;
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionServer;

// Keeps the controller it is given and hands it back, answers 0 for the UID and ignores every
// other call. A benchmark derives from it and overrides just the callbacks it wants to time or
// observe.
class QuietSessionUI : public FOCSessionUIController {
public:
    void setSessionInfoUID(int32_t) override {}
    int32_t getSessionInfoUID() override { return 0; }
    void setSessionController(const Controller& controller) override { m_controller = controller; }
    Controller getSessionController() override { return m_controller; }
    void windowManager_stateChanged(const Manager&, const FOCDictionary&) override {}
    void windowManager_sessionDestroyed(const Manager&, int32_t) override {}
    void windowManager_error(const Manager&, const FOCDictionary&) override {}
    void client_joinedSession(const Client&, const Session&) override {}
    void client_updatedInSession(const Client&, const Session&) override {}
    void client_leftSession_sessionWillClose(const Client&, const Session&, bool) override {}
    void session_stateChanged(const Session&, int32_t) override {}
    void session_sessionClosure_reason_description(const Session&, int32_t, int32_t, const std::string&) override {}
    void session_errorReason_description(const Session&, int32_t, const std::string&) override {}
    void permissionsChangedForSession(const Session&) override {}
    void session_tabWindow_visible(const Session&, int32_t, bool) override {}

private:
    Controller m_controller;
};

// The constructor returns with the session online or throws, so a benchmark can use the session at
// once. It changes process-wide state, the packager's init vector and the bridge timing, which the
// destructor resets; two of these must therefore not overlap in one process.
class LoopbackModerator {
public:
    struct Options {
        int features = 0;
        int sessionType = 1;
        bool audioControls = false;
        // Run while waiting for the session; a Qt benchmark serves its events here.
        std::function<void()> pump = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    };

    // Members are built in the order of their declaration, not of this list: the main loop comes
    // first, and the port lock precedes the server, whose options need the lock's address. The
    // pump is set before the body waits with it.
    LoopbackModerator(std::shared_ptr<QuietSessionUI> quietUi, const Options& options)
        : ui(std::move(quietUi)),
          m_portLock(FComTransporterSocket::DefaultPort, "127.0.0.1"),
          m_server(serverOptions(m_portLock.address())),
          m_pump(options.pump)
    {
        // Client and server must use the same init vector, so the server's is installed before any
        // session connects.
        const auto iv = m_server.iv();
        FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
        if (!m_server.start())
            throw std::runtime_error("the loopback server did not start");
        // The layer, its meetings and the handshake answer are in place before the controller
        // starts, so the client's first request already finds a reply.
        m_layer = std::make_unique<LoopbackSessionLayer>(m_server, 0);
        m_layer->useMeetings(&m_meetings);
        m_layer->answerHandshake("12.0.1", "");

        // Replaced for the whole process, and before the controller exists, so the session runs
        // with the 20 ms round from its start.
        FOCBridgeTiming timing;
        timing.windowManagerRound = std::chrono::milliseconds(20);
        FOCBridgeTiming::replace(timing);
        settings = FOCSettings::defaultSettings();
        Customization& config = settings->getSettingsClass();
        // Points the whole range of session numbers from 10000 to 99999 at the loopback server.
        config.strServerList = FGStr<wchar_t>((L"10000-99999:" + wideOf(m_server.address()) + L"\r\n").c_str());
        config.strServerListURL = FGStr<wchar_t>();
        config.strRestrictedServerListURL = FGStr<wchar_t>();
        config.strStartParametersMaster = FGStr<wchar_t>(L"/transport:tcp");
        // The public half of the key this server signs with, in hex, so that the client can check
        // the signatures of this very server.
        config.strServerSignPK =
            FGStr<wchar_t>(wideOf(LoopbackSessionMeetings::hexOf(m_server.signerPublicKey())).c_str());
        config.flagAudioControls = options.audioControls;

        // The settings must be filled in by now. The user interface is attached before the session
        // is created, so that early callbacks have a receiver, and the session is set up before it
        // is started.
        controller = AbstractSessionController::initWithFeatures_settings(options.features, settings);
        controller->setUIController(ui);
        session = controller->createMasterSessionFor_password_type_connection("moderator", "", options.sessionType, "");
        controller->setupSession_withAppFilter(session, nullptr);
        controller->startSession();
        // Online, and the own entry in the participant list.
        if (!waitUntil([&] { return session->isOnline() && session->getLocalClient(); }))
            throw std::runtime_error("the moderator did not get online");
    }
    // The session is shut down while the server still runs, and closing gets up to 60 s. The loop
    // then works off what is still queued. The layer refers to the server and goes before it
    // stops; the process-wide values are reset last, when no session needs them.
    ~LoopbackModerator()
    {
        controller->shutdownSession();
        FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        loop->drain();
        m_layer.reset();
        m_server.stop();
        FEncSettings::set(FEncSettings::PackagerIv, nullptr);
        FOCBridgeTiming::replace(FOCBridgeTiming());
    }

    // Polls until the condition holds or 60 s have passed. The condition is tested before the
    // clock, so one already true returns without pumping, and one that came true during the last
    // pump still counts.
    bool waitUntil(const std::function<bool()>& done) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            m_pump();
        }
        return true;
    }

    LoopbackSessionMeetings& meetings() { return m_meetings; }

    // Widens byte by byte without decoding, which is right for ASCII such as addresses and hex
    // digits; a UTF-8 umlaut would become two wrong characters.
    static std::wstring wideOf(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    // Declared first, so it exists before everything that may post to it and is destroyed after
    // all the other members.
    ScopedTestMainLoop loop;
    std::shared_ptr<QuietSessionUI> ui;
    FRef<FOCSettings> settings;
    std::shared_ptr<AbstractSessionController> controller;
    std::shared_ptr<FOCSession> session;

private:
    // Static because it runs in the initializer list, before the server exists; it takes the
    // address from the lock and the same default port the lock was made for.
    static LoopbackSessionServer::Options serverOptions(const std::string& address)
    {
        LoopbackSessionServer::Options o;
        o.address = address;
        o.port = FComTransporterSocket::DefaultPort;
        return o;
    }

    // Held before the server is built and released after it is destroyed, so the port stays
    // reserved for the server's whole life.
    FTest::FPortLock m_portLock;
    LoopbackSessionServer m_server;
    LoopbackSessionMeetings m_meetings;
    // A pointer because the layer is made only after the server has started and must go before it
    // stops.
    std::unique_ptr<LoopbackSessionLayer> m_layer;
    std::function<void()> m_pump;
};

}  // namespace FSpace::Testing
