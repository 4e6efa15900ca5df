#pragma once

// Base of the session's permission managers. A permission is a set of five
// boolean states (1 requested, 2 accepted, 3 rejected, 4 active, 5 accepted
// always) of a PermissionKey, kept in the session's replicated state map so
// that every participant sees the same states. The manager writes and reads
// them and turns every change into one of seven events.
//
// The session keeps the manager given to its constructor as a prototype and
// binds a clone of it (setParentSession) each time it goes online. The
// manager writes through one state interface and listens on another, so its
// own writes reach its change handler nested inside the write, like the
// changes other participants make (on the session's receiving thread).
//
// Trust: any participant can write "map:" and "SETTING_" slots for any client
// id, and no sender is checked; peers rely on that protocol, so it stays.
// Nothing here acts on the local machine because of a state; the code that
// acts (remote input, reboot, file transfer) rests on the local user's
// consent.
//
// Threads: state operations on any thread. The manager's lock guards the
// session reference, the two interface references and the two lists; it is
// never held while the state map or the session is called or an event is
// raised. Handlers of the events run on the thread that changed the state.

#include "FComLoginManager.h"
#include "FComSessionStateMap.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSession;
class FComSessionService;
class FComSessionSlotKey;

class FComSessionPermissionManager : public TFReferenceable<TFRefCounter<int>> {
public:
    // What a permission is about (object), which permission of it, whose
    // resource (target, 0 = the session) and who exercises it (accessor,
    // 0 = everyone). Template and default keys are source entries for the
    // default copy, not permissions of a participant.
    class PermissionKey {
    public:
        PermissionKey() = default;
        PermissionKey(const wchar_t* object, const wchar_t* permission, int target, int accessor);
        // Parses a state-map text: ["TEMPLATE#" | "DEFAULT#"] object "#"
        // permission. Accepts every text; see the rules in the source.
        PermissionKey(const wchar_t* text, int target, int accessor);
        PermissionKey(const FComSessionService& service, const wchar_t* permission, int target, int accessor);
        PermissionKey(const FGUID& guid, const wchar_t* permission, int target, int accessor);
        PermissionKey(const PermissionKey&) = default;
        PermissionKey& operator=(const PermissionKey&) = default;

        // The state-map text: prefix, object, "#", permission. A key with
        // both flags is written with "TEMPLATE#" only.
        FMStr<wchar_t> Text() const;
        // The state-map key: the text, the accessor first, the target second.
        FComSessionStateKey StateKey() const;

        FMStr<wchar_t> m_strObject;
        FMStr<wchar_t> m_strPermission;
        int m_iTarget = 0;
        int m_iAccessor = 0;
        bool m_bTemplate = false;
        bool m_bDefault = false;
        FGUID m_guidObject;
    };

    // The record of the seven permission events. iState: 0 requested,
    // 1 accepted, 2 rejected, 3 active. bOwnRequest is true only while the
    // record is handed to the Requested handlers.
    struct PermissionArgs {
        PermissionKey Key;
        bool bValue = false;
        int iState = 0;
        bool bOwnRequest = false;
    };

    // One default entry: the source key (template or default flag set) and
    // how the copy is addressed: 0 the participant's access to the session,
    // 1 everyone's access to the participant.
    struct Default {
        PermissionKey Key;
        int iKind = 0;
    };

    // A changed session setting.
    struct SettingsArgs {
        FGStr<wchar_t> strName;
        int iClientId = 0;
        int iType = 0;
        bool bValue = false;
        int iValue = 0;
        FGStr<wchar_t> strValue;
    };

    // State indices in the map.
    enum State : int { StateRequested = 1, StateAccepted = 2, StateRejected = 3, StateActive = 4, StateAlways = 5 };

    template <class T>
    using RequestedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using ClientRequestedChangedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using AcceptedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using ClientRejectedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using ClientAcceptedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using ActiveChangedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using ClientActiveChangedDelegate = FEventDelegate<T, FComSessionPermissionManager, PermissionArgs>;
    template <class T>
    using SettingChangedDelegate = FEventDelegate<T, FComSessionPermissionManager, SettingsArgs>;

    // Out of line: the session reference it holds is released where the
    // session is a complete type.
    FComSessionPermissionManager();
    // Copies nothing: a clone starts unbound, with empty lists.
    FComSessionPermissionManager(const FComSessionPermissionManager& other);
    FComSessionPermissionManager& operator=(const FComSessionPermissionManager&) = delete;
    virtual ~FComSessionPermissionManager();

    // A new manager of the same kind and settings, with no parent session.
    virtual FComSessionPermissionManager* clone() const;
    // Binds the manager to the session's state map and events, then calls
    // onSessionChanged. A second binding unbinds the first. An empty
    // reference changes nothing (logged): an unbound manager is what the
    // constructor makes.
    virtual void setParentSession(FReference<FComSession> session);
    FReference<FComSession> ParentSession() const;
    // Unbinds the manager and lets its session go: the session holds its
    // bound manager, so neither would ever end while both are kept.
    virtual void releaseParentSession();

    // Writes, in the order given; without effect while unbound.
    void request(const PermissionKey& key);                   // 1 = true
    void cancelRequest(const PermissionKey& key);             // 1 = false
    void setAccepted(const PermissionKey& key, bool flag);    // 2 = flag, 3 = false
    void setActive(const PermissionKey& key);                 // 2 = false, 4 = true
    void setInactive(const PermissionKey& key);               // 4 = false
    void clearAlways(const PermissionKey& key);               // 5 = false

    // Reads; false while unbound and for a state never written.
    bool getRequested(const PermissionKey& key) const;
    bool getAccepted(const PermissionKey& key) const;
    bool getActive(const PermissionKey& key) const;
    bool getAcceptedOrActive(const PermissionKey& key) const;

    // Session settings: slots "SETTING_" + type word + name, client id 0 for
    // the session-wide value, a participant's id for that participant alone
    // (which wins). Client 0 asks for the local participant; false while
    // unbound or when neither slot holds a bool.
    bool getSettingBool(const FMStr<wchar_t>& name, int client) const;
    // Publishes the bool slot for client (0: session-wide); the session sends
    // it only while in session.
    void setSettingBool(const FMStr<wchar_t>& name, int client, bool value);

    static PermissionKey Key_EveryoneAccessToClient(const FComSessionService& service, const wchar_t* permission,
                                                    int client);
    static PermissionKey Key_EveryoneAccessToClient(const FGUID& guid, const wchar_t* permission, int client);
    static PermissionKey Key_ClientAccessToSession(const wchar_t* object, const wchar_t* permission, int client);
    static PermissionKey Key_ClientAccessToSession(const FComSessionService& service, const wchar_t* permission,
                                                   int client);
    static PermissionKey Key_ClientAccessToSession(const FGUID& guid, const wchar_t* permission, int client);

    FEvent<FComSessionPermissionManager, PermissionArgs> Requested{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> ClientRequestedChanged{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> Accepted{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> ClientRejected{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> ClientAccepted{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> ActiveChanged{true};
    FEvent<FComSessionPermissionManager, PermissionArgs> ClientActiveChanged{true};
    FEvent<FComSessionPermissionManager, SettingsArgs> SettingChanged{true};

protected:
    // Hooks for the product policy; the base does nothing.
    virtual void onClientJoined(int client);
    virtual void onSettingChanged(SettingsArgs& args);
    virtual void onSessionChanged();
    // A participant of the parent session was updated; session is the
    // raising one, which is the parent: the handler is bound only after the
    // parent is set, and unbinding waits for a raise in progress before the
    // parent's count is let go, so the parent outlives the call. The base
    // runs onSessionChanged.
    virtual void onClientUpdated(FComSession& session);
    virtual void onLoginReply(FComSessionUserLoginReplyArg& reply);

    // Fill the two lists (nothing in the product does): keys that become
    // active once accepted, and the default entries copied to participants.
    void addAutoActive(const PermissionKey& key);
    void addDefault(const PermissionKey& key, int kind);

    // Whether the key's object and permission stand in the auto-active list.
    bool AutoActive(const PermissionKey& key) const;
    // Copies the default states to every remote participant, then to one.
    // False when an entry of an unknown kind ended the pass.
    bool CopyAndApplyDefaults();
    bool CopyAndApplyDefaults(int client);

    // Stops the session's and the state map's events reaching this manager,
    // waiting for a handler that runs on another thread. A derived manager
    // calls it first in its destructor, so that no hook runs while its own
    // members go.
    void stopEvents();

    // The manager's recursive lock, for state a derived policy keeps beside
    // the base's; the same rules hold (never held around a call-out).
    FThreadLock_T<pthread_mutex_t>& ManagerLock() const { return m_lock; }

    // Handlers bound by setParentSession.
    void StateMap_Create(FComSessionStateInterfaceEx* source, FComSessionStateKey& key);
    void StateMap_Remove(FComSessionStateInterfaceEx* source, FComSessionStateKey& key);
    void StateMap_Change(FComSessionStateInterfaceEx* source, FComSessionStateInterfaceExArg& change);
    void Session_SlotUpdate(FComSession* session, FComSessionSlotKey& key);
    void Session_ClientJoined(FComSession* session, int& client);
    void Session_ClientUpdated(FComSession* session, int& client);
    void Session_onLoginReply(FComSession* session, FComSessionUserLoginReplyArg& reply);

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
    using InterfaceRef = FRef<FComSessionStateInterfaceEx>;

    void write(const PermissionKey& key, int state, bool value);
    bool read(const PermissionKey& key, int state) const;
    bool isLocal(int target) const;
    InterfaceRef Writer() const;
    InterfaceRef Listener() const;
    void unbind(const FReference<FComSession>& session, const InterfaceRef& listener);

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    FReference<FComSession> m_refParent;
    InterfaceRef m_refStateWriter;
    InterfaceRef m_refStateListener;
    FList<PermissionKey> m_lstAutoActive;
    FList<Default> m_lstDefaults;
};

}  // namespace FSpace
