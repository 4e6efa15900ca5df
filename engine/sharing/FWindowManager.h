#pragma once

// The client's bookkeeper of the windows it shows for its sessions. Per
// registered session it keeps window records (kind, visibility, blocking),
// decides by a fixed rule table whether a window may be shown and which
// other windows must first be hidden or blocked, proposes every change to
// the user interface through onWindowStateChanging, records only accepted
// changes and undoes forced changes when their cause goes away. It turns
// session events into windows and error displays (DisplayError), binds the
// permission flags of the session's policy to the TabWindow and
// ControlSetting events, and tears sessions down in a bounded sequence.
//
// Threads: session-event handlers run on the sessions' threads; ShowWindow,
// CloseWindow, remoteAccessWasRejected and applyPermissions come from the
// user-interface thread; DestroySession runs on the closing thread and blocks
// it (up to 50 + 102 rounds). The three events and the hooks run on the
// calling thread.
//
// Locks: m_lock (recursive) guards the window table, the session table, the
// rejected flag and the fifteen permission slots. A ShowWindow, CloseWindow
// or handler step holds it from the rule check through the proposals to the
// recorded state, so that no other thread's step interleaves with a
// decision; onWindowStateChanging and onSessionDestroyed therefore run under
// it, and must never wait for a thread that enters the manager (the user
// interface re-posts its work). Never under it: subscribing to or
// unsubscribing from session events and flags (their event locks call into
// the manager), DestroySession's waits, every call on a session, the three
// events and onSetError: values are copied under the lock and the calls made
// after it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "FComExtendedSession.h"
#include "FComSessionPermissionKmo.h"
#include "FErrorController.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeProperty.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

enum eWindow : int32_t {
    ewNone = 0,
    ewKind1 = 1,
    ewKind2 = 2,
    ewSession = 3,
    ewKind4 = 4,
    ewConnecting = 5,
    ewKind6 = 6,
    ewKind7 = 7,
    ewLogin = 8,
    ewPin = 10,
};

// Visibility: 0 unchanged (in a pattern: any), 1 visible, 2 invisible.
// Blocking: 0 unchanged (any), 1 non-blocking, 2 blocking.
struct sWindowState {
    int32_t iVisibility = 0;
    int32_t iBlocking = 0;

    // Both fields set, and each pattern field 0 or equal.
    bool matches(const sWindowState& pattern) const
    {
        return iVisibility != 0 && iBlocking != 0 && (pattern.iVisibility == 0 || pattern.iVisibility == iVisibility) &&
               (pattern.iBlocking == 0 || pattern.iBlocking == iBlocking);
    }
    bool operator==(const sWindowState& other) const
    {
        return iVisibility == other.iVisibility && iBlocking == other.iBlocking;
    }
};

inline constexpr sWindowState scwsUnchanged{0, 0};
inline constexpr sWindowState scwsVisible{1, 0};
inline constexpr sWindowState scwsNonBlocking{0, 1};
inline constexpr sWindowState scwsInvisible{2, 0};
inline constexpr sWindowState scwsBlocking{0, 2};
inline constexpr sWindowState scwsVisible_NonBlocking{1, 1};
inline constexpr sWindowState scwsVisible_Blocking{1, 2};
inline constexpr sWindowState scwsInvisible_NonBlocking{2, 1};
inline constexpr sWindowState scwsInvisible_Blocking{2, 2};

// One change that one window's appearance forced on another.
struct sWindowStateChange {
    eWindow eCause = ewNone;
    eWindow eKind = ewNone;
    sWindowState previous;
    sWindowState next;
};

// Rows of {shown kind, other kind, rule, tested visibility, tested blocking,
// new visibility, new blocking}; rule 0 prepare, 1 refuse, 2 no check.
extern const int32_t gWindowTest[50][7];

// Key and value texts handed along with a window request ("PIN").
class FWindowExchangeData {
public:
    virtual ~FWindowExchangeData() = default;
    // An existing key takes the new value.
    void SetValue(const wchar_t* key, const wchar_t* value);
    // False, value untouched, for an unknown key.
    bool GetValue(const wchar_t* key, FGStr<wchar_t>& value) const;

private:
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> m_values;
};

class FWindowManager {
public:
    struct sWindow {
        void* pWindowData = nullptr;
        eWindow eKind = ewNone;
        FComExtendedSession* pSession = nullptr;
        sWindowState state = scwsInvisible_NonBlocking;
        FList<sWindowStateChange> changes;

        // False, nothing changed, when a resulting field would be 0.
        bool UpdateState(eWindow cause, const sWindowState& requested);
    };

    // A proposed change, handed to the user interface.
    struct NotifyData {
        eWindow eWindowType = ewNone;
        void* pWindowData = nullptr;
        void* pSessionData = nullptr;
        FComExtendedSession* pSession = nullptr;
        sWindowState current;
        sWindowState requested;
        FRef<FWindowExchangeData> data;
    };

    struct DisplayErrorArg {
        bool bShow = false;
        FErrorController::sErrorDesc desc;
        FGStr<wchar_t> strText;
    };
    struct TabWindowArg {
        int32_t iTab = 0;
        bool bVisible = false;
    };
    struct ControlSettingArg {
        int32_t iControl = 0;
        bool bEnabled = false;
    };

    template <class T>
    using DisplayErrorDelegate = FEventDelegate<T, FWindowManager, DisplayErrorArg>;
    template <class T>
    using TabWindowDelegate = FEventDelegate<T, FWindowManager, TabWindowArg>;
    template <class T>
    using ControlSettingDelegate = FEventDelegate<T, FWindowManager, ControlSettingArg>;

    // The pause between two state reads of DestroySession.
    static constexpr std::chrono::milliseconds DefaultRound{100};
    static constexpr int LeaveRounds = 50;
    static constexpr int DisconnectRounds = 102;
    static constexpr int ShortDisconnectRounds = 2;

    explicit FWindowManager(std::chrono::milliseconds round = DefaultRound);
    virtual ~FWindowManager();
    FWindowManager(const FWindowManager&) = delete;
    FWindowManager& operator=(const FWindowManager&) = delete;

    FEvent<FWindowManager, DisplayErrorArg> DisplayError{true};
    FEvent<FWindowManager, TabWindowArg> TabWindow{true};
    FEvent<FWindowManager, ControlSettingArg> ControlSetting{true};

    // --- Sessions ----------------------------------------------------------------
    // Subscribes to the session's events and enters it (or updates its data).
    bool RegisterSession(FComExtendedSession* session, void* sessionData);
    // Moves subscriptions, entry and records to the successor; false (the
    // subscriptions moved all the same) for an unregistered old session.
    bool ReplaceSession(FComExtendedSession* oldSession, FComExtendedSession* newSession, void* sessionData);
    // Leaves, disconnects and unregisters the session; blocks while it waits
    // for the session's states. False for an unknown session, or when
    // onSessionDestroyed refuses (everything then stays for a later call).
    bool DestroySession(FComExtendedSession* session, bool shortWait, bool disconnect);
    // Ends the session in the way that fits its state.
    void closeSession(FComExtendedSession* session);
    void remoteAccessWasRejected();
    bool RemoteAccessRejected() const;

    // --- Windows -------------------------------------------------------------------
    bool ShowWindow(FComExtendedSession* session, void* windowData, eWindow kind, FRef<FWindowExchangeData> data);
    bool CloseWindow(FComExtendedSession* session, eWindow kind);

    // --- Errors --------------------------------------------------------------------
    void displaySessionError(FErrorController::ErrorAction action, int reason, int code, const wchar_t* text);
    void hideSessionError();

    virtual void onSessionJoinFailed(FComExtendedSession* session, int code);

    // --- Permission flags (FWindowManagerPermissions.cpp) ----------------------------
    void initPermissions(FComExtendedSession* session);
    void releasePermissions(FComExtendedSession* session);
    void applyPermissions();
    bool applyPermission(FBindableValue<bool>* flag, bool value);
    void BindableBool_OnValueChanged(FBindableValue<bool>* flag, FBindableValue<bool>::EventArgs& args);
    void BindableBool_OnControlSettingChanged(FBindableValue<bool>* flag, FBindableValue<bool>::EventArgs& args);

    // --- What a test reads -------------------------------------------------------------
    // A copy of the session's record of a kind; false when there is none.
    bool WindowRecord(FComExtendedSession* session, eWindow kind, sWindowState& state,
                      FList<sWindowStateChange>* changes = nullptr) const;
    long WindowCount() const;
    long SessionCount() const;
    bool IsRegistered(FComExtendedSession* session) const;
    // How many of the fifteen slots hold a flag.
    int BoundPermissionCount() const;

protected:
    // Unsubscribes from every registered session; a subclass calls it first
    // in its destructor, so that no event reaches its hooks while it goes.
    void UnregisterAllSessions();

    virtual bool onWindowStateChanging(NotifyData& data) = 0;
    virtual bool onSessionDestroyed(FComExtendedSession* session, void* sessionData) = 0;
    virtual void onSetError(FComExtendedSession* session, const DisplayErrorArg& arg, void* sessionData) = 0;

    // Rule check: 0 show, 1 prepare then show, 2 refused.
    int canShowWindow(FComExtendedSession* session, eWindow kind);
    void PrepareWindows(FComExtendedSession* session, eWindow kind);
    bool fireWindowStateChange(eWindow cause, sWindow* record, const sWindowState& requested,
                               FRef<FWindowExchangeData> data);
    bool removeStateChanges(eWindow skipKind, sWindow* record);
    void RegisterDelegates(FComExtendedSession* session);
    void UnregisterDelegates(FComExtendedSession* session);
    void RemoveSessionWindowsFromList(FComExtendedSession* session);

    // Session-event handlers.
    void onSessionConnectionChange(FComSession* source, FComSession::ConnectionChangeArg& arg);
    void onStateChange(FComSession* source, FComSession::StateType& state);
    void onError(FComSession* source, FComSession::ErrorArg& arg);
    void onSessionServerChallenged(FComSession* source, FComSession::ServerChallengedArg& arg);
    void onSessionOperationResult(FComSession* source, FComSession::OperationResultArg& arg);
    void onXMLRPCGrantAccessPendingReceived(FComSession* source, FComSession::GrantAccessPendingArg& arg);
    void onEventCapabilityHandshakeReply(FComSession* source, FComSession::CapabilityHandshakeReplyArg& arg);

private:
    using Lock = FThreadLock_T<pthread_mutex_t>;
    using Guard = FLockGuard<Lock>;
    using Flag = FRef<FBindableValue<bool>>;

    // The fifteen slots, in the order initPermissions binds them.
    enum Slot : int {
        slotChat,
        slotFileboard,
        slotInformation,
        slotMyVideo,
        slotQuickstart,
        slotSession,
        slotVideo,
        slotAudio,
        slotDesktopsharing,
        slotConference,
        slotTelco,
        slotMonitor,
        slotUsers,
        slotChoosePresentator,
        slotChooseController,
        slotCount
    };

    sWindow* findWindow(FComExtendedSession* session, eWindow kind) const;
    bool hasVisibleWindow(FComExtendedSession* session) const;
    bool sessionData(FComExtendedSession* session, void*& data) const;
    void dropSessionEntry(FComExtendedSession* session);
    static bool isControlSlot(int slot) { return slot == slotChoosePresentator || slot == slotChooseController; }
    void subscribeFlag(int slot, const Flag& flag);
    void unsubscribeFlag(int slot, const Flag& flag);
    // Waits until the session is in target, at most rounds rounds; true when
    // it got there. The first test uses first, later ones read the state.
    bool waitForState(FComExtendedSession* session, FComSession::StateType target, int first, int rounds);
    void notifyStateWaiters();

    const std::chrono::milliseconds m_round;
    mutable Lock m_lock;
    FList<sWindow> m_windows;
    FMap<FComExtendedSession*, void*> m_sessions;
    bool m_bRemoteAccessRejected = false;
    Flag m_slots[slotCount];

    // Woken by every state change of a subscribed session.
    std::mutex m_waitLock;
    std::condition_variable m_stateChanged;
    uint64_t m_stateChanges = 0;
};

}  // namespace FSpace
