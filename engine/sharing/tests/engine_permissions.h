#pragma once

// An engine on a session online as client 1 with participants 2 and 3 and a
// bound permission manager: the tests grant and withdraw the desktop-sharing
// permissions as any participant could, and judge BeforeShareControl.

#include <gtest/gtest.h>

#include <atomic>

#include "engine_support.h"
#include "permission_support.h"

namespace FSpace::Testing {

using PermissionKey = FComSessionPermissionManager::PermissionKey;

inline PermissionKey controlKey(int client)
{
    return FComSessionPermissionManager::Key_ClientAccessToSession(FComSessionEngine::EngineGUID(), L"CONTROL",
                                                                   client);
}
inline PermissionKey accessKey(int client)
{
    return FComSessionPermissionManager::Key_EveryoneAccessToClient(FComSessionEngine::EngineGUID(), L"ACCESS",
                                                                    client);
}
inline PermissionKey shareKey(int client)
{
    return FComSessionPermissionManager::Key_EveryoneAccessToClient(FComSessionEngine::EngineGUID(),
                                                                    L"SHAREDESKTOP", client);
}

// A BeforeShareControl handler that counts its calls and sets the flags it is told to.
class ShareJudge {
public:
    using Arg = FComSessionEngine::BeforeShareControlArg;
    explicit ShareJudge(FComSessionEngine& engine) : m_engine(engine)
    {
        engine.BeforeShareControl.add(new Delegate(this, &ShareJudge::judge));
    }
    ~ShareJudge() { m_engine.BeforeShareControl.remove(new Delegate(this, &ShareJudge::judge)); }
    ShareJudge(const ShareJudge&) = delete;
    ShareJudge& operator=(const ShareJudge&) = delete;

    std::atomic<bool> refuseSharing{false};
    std::atomic<bool> refuseControl{false};
    std::atomic<int> calls{0};

private:
    using Delegate = FEventDelegate<ShareJudge, FComSessionEngine, Arg>;
    void judge(FComSessionEngine*, Arg& arg)
    {
        calls.fetch_add(1);
        arg.bRefuseSharing = arg.bRefuseSharing || refuseSharing.load();
        arg.bRefuseControl = arg.bRefuseControl || refuseControl.load();
    }
    FComSessionEngine& m_engine;
};

// Joined as client 1 with a send grant, as joinedSession leaves it, and
// online with a bound clone of the recording manager.
inline ScriptedSession joinedSessionWithPermissions(
    int maxSendBuffer,
    FRef<FComSessionPermissionManager> prototype = FRef<FComSessionPermissionManager>(new FComRecordingPermissionManager()))
{
    FComSessionTiming timing = shortTiming(600000);
    timing.readyToSendMs = 600000;
    ScriptedSession s = makeScriptedSession(timing, TFBinary<unsigned char>(), FSessionSettings(), nullptr, prototype);
    s.session->updateState(FComSession::StateOffline);
    s.session->updateState(FComSession::StateJoining);
    s.session->setIdentity(11, 0, 0);
    receive(s, joinReplyXml(1, maxSendBuffer));
    receive(s, "<SessionNotification><code>4</code></SessionNotification>");
    EXPECT_EQ(s.session->State(), FComSession::StateOnline);
    EXPECT_TRUE(s.session->PermissionManager());
    s.packager->clearSent();
    s.session->clearRecords();
    return s;
}

class PermissionRoom : public EngineOnSession {
public:
    PermissionRoom()
        : EngineOnSession(joinedSessionWithPermissions(1 << 20), quickTiming(),
                          TestSessionEngine::scriptedGrabbers(320, 200, 5))
    {
    }
    PermissionRoom(FRef<FComSessionPermissionManager> prototype, const std::vector<ClientSpec>& clients)
        : EngineOnSession(joinedSessionWithPermissions(1 << 20, prototype), quickTiming(),
                          TestSessionEngine::scriptedGrabbers(320, 200, 5), clients)
    {
    }

    FComSessionPermissionManager& manager()
    {
        FRef<FComSessionPermissionManager> m = s.session->PermissionManager();
        EXPECT_TRUE(m);
        m_manager = m;
        return *m_manager;
    }
    void grant(const PermissionKey& key, bool on)
    {
        if (on) {
            manager().setAccepted(key, true);
        } else {
            manager().setAccepted(key, false);
            manager().setInactive(key);
        }
    }
    // Client controls the local desktop: its CONTROL and the local ACCESS,
    // with the local user's consent to this controller.
    void giveControl(int client, bool on)
    {
        engine->ControlConsent(on);
        if (on) {
            engine->addAcceptedController(client);
        }
        grant(controlKey(client), on);
        grant(accessKey(1), on);
    }

private:
    FRef<FComSessionPermissionManager> m_manager;
};

}  // namespace FSpace::Testing
