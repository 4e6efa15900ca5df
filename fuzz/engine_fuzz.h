#pragma once

// The desktop-sharing engine as a running service of a test-driver session
// over the scripted packager (client 3 of session 1, listed itself), with participants
// 2, 4 and 5, for the engine's fuzz targets: no period of the session or of the
// engine runs during a fuzz run.

#include <string>

#include "FComSessionPermissionManager.h"

#include "TestSessionEngine.h"
#include "scripted_session.h"

namespace FSpace::Testing {

inline std::string clientUpdate(int id)
{
    return "<ClientUpdateNotification><client><iClientId>" + std::to_string(id) +
           "</iClientId><sUsername>p</sUsername></client></ClientUpdateNotification>";
}

// The engine on a scripted desktop of that size, running as the session's
// service; its send thread waits for a day between passes.
inline FReference<TestSessionEngine> startedEngine(FComSessionTestDriver& session, int width, int height)
{
    FComSessionEngine::Timing timing;
    timing.readyWaitMs = 24u * 3600u * 1000u;
    FReference<TestSessionEngine> engine(
        new TestSessionEngine(timing, TestSessionEngine::scriptedGrabbers(width, height, 1)));
    engine->start();
    session.attachService(engine);
    return engine;
}

struct EngineHarness : OnlineScriptedSession {
    EngineHarness()
    {
        for (int id : {3, 2, 4, 5}) {
            deliver(clientUpdate(id), std::string());
        }
        engine = startedEngine(*session, 64, 48);
    }
    // One record through the session's receive path, on this thread.
    void deliver(const std::string& header, const std::string& content)
    {
        packager->enqueue(frameOf(header, content));
        session->onPackageReceived(packager, 0);
    }
    FReference<TestSessionEngine> engine;
};

// The engine on a session online as client 3 with participants 2 and 4 and
// a bound permission manager, with a BeforeShareControl handler whose answer
// the input sets: client 2 holds CONTROL, the local desktop is open to
// control, client 2 shares and the local client may control it.
struct GrantedEngineHarness : ScriptedSession {
    GrantedEngineHarness()
        : ScriptedSession(FSessionSettings(), FRef<FComSessionPermissionManager>(new FComSessionPermissionManager()))
    {
        session->setIdentity(1, 2, 3);
        session->updateState(FComSession::StateOffline);
        session->updateState(FComSession::StateJoining);
        deliver("<SessionNotification><code>4</code></SessionNotification>", std::string());
        for (int id : {3, 2, 4}) {
            deliver(clientUpdate(id), std::string());
        }
        engine = startedEngine(*session, 16, 16);
        engine->BeforeShareControl.add(
            new FEventDelegate<GrantedEngineHarness, FComSessionEngine, FComSessionEngine::BeforeShareControlArg>(
                this, &GrantedEngineHarness::judge));
        grant(L"CONTROL", 2, true);
        grant(L"CONTROL", 3, true);
        grant(L"SHAREDESKTOP", 2, true);
        grant(L"ACCESS", 3, true);
    }
    // CONTROL is the client's access to the session, the others everyone's to the client.
    void grant(const wchar_t* permission, int client, bool on)
    {
        using M = FComSessionPermissionManager;
        const FGUID& guid = FComSessionEngine::EngineGUID();
        const M::PermissionKey key = std::wstring(permission) == L"CONTROL"
                                         ? M::Key_ClientAccessToSession(guid, permission, client)
                                         : M::Key_EveryoneAccessToClient(guid, permission, client);
        FRef<M> manager = session->PermissionManager();
        if (manager) {
            manager->setAccepted(key, on);
        }
    }
    void deliver(const std::string& header, const std::string& content)
    {
        packager->enqueue(frameOf(header, content));
        session->onPackageReceived(packager, 0);
    }
    void judge(FComSessionEngine*, FComSessionEngine::BeforeShareControlArg& arg) { arg.bRefuseControl = refuse; }

    FReference<TestSessionEngine> engine;
    bool refuse = false;
};

}  // namespace FSpace::Testing
