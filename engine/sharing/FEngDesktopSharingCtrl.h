#pragma once

// The desktop-sharing controller: follows a session and its permission
// manager and turns the desktop-sharing permission states (SHAREDESKTOP,
// ACCESS, CONTROL on the engine's object) into the local stream, viewer
// requests, session-log entries and the automatic sharing rules of a
// meeting's first join. The session bridge derives from it.
//
// Consent: any participant can write this client's SHAREDESKTOP and ACCESS
// states, so a grant alone never shares this screen or opens it to input.
// The controller sets the engine's consent marks when this process makes the
// grant (MySharingActive(true), a request for the own id) or when the local
// user accepts the request (acceptedByLocalUser), and clears them when the
// grant ends. A grant that neither the marks nor a BeforeShareControl
// handler of the engine back is withdrawn, so that every peer sees it end.
// Anyone can write its own CONTROL as well: the engine keeps the controllers
// this process accepted, and while the local desktop is open to control, a
// CONTROL grant of any other is withdrawn the same way.
//
// Threads: session events on the session's receiving thread, engine events
// on the engine's threads, permission events on the thread that changed the
// state, the request operations and keys on the user's thread. The lock (the
// recursive mutex this class derives from) is held only while the local
// stream is created or removed or read for applyPermissionsAndContext, and
// while the permission manager is bound; events are raised with no
// controller lock held. createStream raises the engine's BeforeShareControl
// under the lock: a handler must not call into the controller from another
// thread.

#include <atomic>
#include <mutex>
#include <vector>

#include "FComSession.h"
#include "FComSessionEngine.h"
#include "FComSessionPermissionManager.h"
#include "FTypeEvent.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSessionPermissionManagerKmo;

class FEngDesktopSharingCtrl : public FThreadLock_T<pthread_mutex_t> {
public:
    struct ViewerRequiredArgs {
        int32_t iClientId = 0;
    };
    struct ViewerObsoleteArgs {
        int32_t iClientId = 0;
    };
    struct ZoomPossibleArgs {
        bool bFirst = false;
        bool bSecond = false;
    };
    struct ControlledChangedArg {
        bool bControlled = false;
    };
    struct MySharingChangedArg {
        bool bSharing = false;
    };
    using PermissionArgs = FComSessionPermissionManager::PermissionArgs;

    explicit FEngDesktopSharingCtrl(FReference<FComSessionEngine> engine);
    virtual ~FEngDesktopSharingCtrl();
    FEngDesktopSharingCtrl(const FEngDesktopSharingCtrl&) = delete;
    FEngDesktopSharingCtrl& operator=(const FEngDesktopSharingCtrl&) = delete;

    // An empty reference detaches. The permission manager is bound at the
    // session's next state change.
    void attachSession(FReference<FComSession> session);
    void unregisterPermissionManagerEvents();

    // Session and engine events.
    void onSessionClientJoined(FComSession* session, int& clientId);
    void onSessionClientLeft(FComSession* session, int& clientId);
    void onSessionClientUpdated(FComSession* session, int& clientId);
    void onSessionStateChange(FComSession* session, FComSession::StateType& state);
    void Service_OnRemoteStreamAdded(FComSessionEngine* engine, FComSessionEngineEventArgs& args);
    void Service_OnShowCursor(FComSessionEngine* engine, FComSessionEngineShowCursorArgs& args);
    // Logs the acceptances that waited for the local stream's first picture.
    void Service_OnFirstPictureSent(FComSessionEngine* engine, FComSessionEngineEventArgs& args);

    int getRemoteClientCount();
    void checkControlled();

    // To the remote stream announced last, while this client may control it.
    void sendAltTab();
    void sendCtrlEsc();
    void sendCtrlAltDel();

    // Requests (stop false starts, true stops).
    void requestRemoteSharing(int clientId, bool stop);
    void requestRemoteControlling(int clientId, bool stop, bool clearAlways);
    void setRemoteControllingClients(const FList<int>& clientIds);
    void MySharingActive(bool on);
    bool MySharingActive();
    bool MySharingActiveOrRequested();
    void applyPermissionsAndContext();
    void PermissionMap_Handler(FComSessionPermissionManager* manager, PermissionArgs& args);

    // The local user accepted this request for the local client (an access
    // request's key); call it before answering the request, so that the
    // grant that follows finds the consent.
    void acceptedByLocalUser(const FComSessionStateKey& key);

    FEvent<FEngDesktopSharingCtrl, FComSessionEngineShowCursorArgs> ShowCursor{true};
    FEvent<FEngDesktopSharingCtrl, ViewerRequiredArgs> ViewerRequired{true};
    FEvent<FEngDesktopSharingCtrl, ViewerObsoleteArgs> ViewerObsolete{true};
    FEvent<FEngDesktopSharingCtrl, ZoomPossibleArgs> ZoomPossible{true};
    FEvent<FEngDesktopSharingCtrl, ControlledChangedArg> ControlledChanged{true};
    FEvent<FEngDesktopSharingCtrl, MySharingChangedArg> MySharingChanged{true};

protected:
    FRef<FEngineApplicationFilter> ApplicationFilter();
    void ApplicationFilter(FRef<FEngineApplicationFilter> filter);
    FRef<FComSessionEngineStream> LocalStream();
    FRef<FComSessionEngineRemoteStream> CurrentRemoteStream();
    FReference<FComSessionEngine> Engine() const { return m_engine; }

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
    using Key = FComSessionPermissionManager::PermissionKey;

    FReference<FComSession> session();
    FRef<FComSessionPermissionManager> manager();
    FComSessionPermissionManagerKmo* policy(FRef<FComSessionPermissionManager>& manager);
    // Fetches the session and manager; false when the key's present state is
    // not the one the direction undoes. A stop is carried out here.
    bool requestApplies(const Key& key, bool stop, FReference<FComSession>& s, FRef<FComSessionPermissionManager>& m);
    FList<int> controllerList(FComSession& session);
    void subscribe(FComSession& session, bool add);
    void logChange(FComSession& session, const PermissionArgs& args);
    void shareDesktopChanged(FComSession& session, const PermissionArgs& args);
    void localAccessChanged(FComSession& session, const PermissionArgs& args);
    // Withdraws a CONTROL grant of a controller this process never accepted
    // while the local desktop is open to control.
    void controlChanged(FComSession& session, const PermissionArgs& args);
    bool consentBacked(bool sharing);
    // An acceptance of this client's sharing or control is told only once
    // its picture went out: true when the entry waits for it.
    bool holdUntilPictureSent(const wchar_t* message);
    void logEntry(FComSession& session, const wchar_t* message, bool own);
    FRef<FComSessionEngineRemoteStream> keyTarget();

    // Members in the order of the controller's data.
    FReference<FComSession> m_session;
    FReference<FComSessionEngine> m_engine;
    FRef<FEngineApplicationFilter> m_filter;
    FRef<FComSessionPermissionManager> m_manager;
    FRef<FComSessionEngineStream> m_localStream;
    FRef<FComSessionEngineRemoteStream> m_currentRemote;
    std::atomic<bool> m_controlled{false};
    std::atomic<bool> m_mySharing{false};
    // Whether the local ACCESS key was granted at the last event about it.
    std::atomic<bool> m_accessGranted{false};
    // The accepted state of the local ACCESS key as its last event gave it:
    // a state entered as not accepted (opening the own desktop at once does
    // that) ends no control.
    std::atomic<bool> m_accessAccepted{false};
    // Guards m_session, m_filter and m_currentRemote against the threads
    // that read them (their writers are the events above).
    mutable FThreadLock_T<pthread_mutex_t> m_refs;
    // The acceptance entries held until the local stream's first picture.
    std::mutex m_heldLock;
    std::vector<const wchar_t*> m_heldAccepted;
};

}  // namespace FSpace
