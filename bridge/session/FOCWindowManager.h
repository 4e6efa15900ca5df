#pragma once

// The user interface's view of the client's window manager. FOCWindowManager
// owns the core window manager, made as window_manager bound to this facade,
// and turns its proposals, session ends and error displays into calls on
// its delegate. One facade serves every session of its session controller.
//
// Threads: the delegate is called on the thread that raised the notice (the
// session's core thread, or the closing thread for a destroyed session);
// showWindow and closeWindow come from the main thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "FOCTypes.h"
#include "FWindowManager.h"

namespace FSpace {

class FOCSession;
class FOCWindowManager;

class FOCWindowManagerDelegate {
public:
    virtual ~FOCWindowManagerDelegate() = default;
    using Manager = std::shared_ptr<FOCWindowManager>;

    // "windowType", "windowVisibility", "windowAccess", "sessionId",
    // "windowExtraData".
    virtual void windowManager_stateChanged(const Manager& manager, const FOCDictionary& state) = 0;
    virtual void windowManager_sessionDestroyed(const Manager& manager, int32_t sessionId) = 0;
    // "Reason", "Code", "ErrorText".
    virtual void windowManager_error(const Manager& manager, const FOCDictionary& error) = 0;
};

// The core window manager of the bridge: forwards to its facade, which it
// holds weakly (a gone facade hears nothing, and every change is accepted as
// the facade would have accepted it).
class window_manager : public FWindowManager {
public:
    explicit window_manager(const std::weak_ptr<FOCWindowManager>& facade,
                            std::chrono::milliseconds round = DefaultRound);
    ~window_manager() override;

    // The facade is the session data of its core session.
    bool RegisterFOCSession(FComExtendedSession* session, FOCSession* facade);
    bool ReplaceFOCSession(FComExtendedSession* oldSession, FComExtendedSession* newSession, FOCSession* facade);

    // The dictionary of a proposal; false (nothing to send) when a resulting
    // field would be 0.
    static bool stateDictionary(const NotifyData& data, int32_t sessionId, FOCDictionary& out);
    static FOCDictionary errorDictionary(const DisplayErrorArg& arg);

protected:
    bool onWindowStateChanging(NotifyData& data) override;
    bool onSessionDestroyed(FComExtendedSession* session, void* sessionData) override;
    void onSetError(FComExtendedSession* session, const DisplayErrorArg& arg, void* sessionData) override;

private:
    // The server's number of the session, or the last one seen while it was
    // in the session: a leave clears the core's number before the manager
    // reports the session destroyed.
    int32_t numberOf(FComExtendedSession* session);

    std::weak_ptr<FOCWindowManager> m_facade;
    std::mutex m_numbersLock;
    std::map<FComExtendedSession*, int32_t> m_numbers;  // under m_numbersLock
};

class FOCWindowManager : public std::enable_shared_from_this<FOCWindowManager> {
public:
    // The delegate is held weakly. The core manager pauses between two state
    // reads as the bridge's timing says when it is made.
    static std::shared_ptr<FOCWindowManager> windowManagerFor(
        const std::weak_ptr<FOCWindowManagerDelegate>& delegate);
    ~FOCWindowManager();

    // Empty once the facade has let it go.
    FRef<window_manager> getWindowManager() const { return m_refWndMgr; }
    std::shared_ptr<FOCWindowManagerDelegate> delegate() const { return m_delegate.lock(); }

    // False, nothing shown, without a session that holds a core session.
    bool showWindow_forSession_userData(int32_t kind, const std::shared_ptr<FOCSession>& session, void* userData);
    bool closeWindow_forSession(int32_t kind, const std::shared_ptr<FOCSession>& session);
    void remoteAccessWasRejected();
    void applyPermissions();

    void handleWindowStateChanged_forSession(const FOCDictionary& state, int32_t sessionId);
    void handleSessionError_forSession(const FOCDictionary& error, int32_t sessionId);
    void handleSessionDestroyed_instance(int32_t sessionId, FComExtendedSession* session);

private:
    explicit FOCWindowManager(const std::weak_ptr<FOCWindowManagerDelegate>& delegate);

    FRef<window_manager> m_refWndMgr;
    std::weak_ptr<FOCWindowManagerDelegate> m_delegate;
};

}  // namespace FSpace
