#pragma once

// The user interface's handle on one meeting. It owns the bridge session
// (made by one of the three creators), starts and closes it, answers the
// state and the queries, holds the four delegates weakly and coalesces
// permission changes into one notice.
//
// A facade made without a creator holds no bridge: it reports type 0,
// client id -1, no master and no clients.
//
// Closing: closeSession takes the bridge out under the facade's lock, so
// every query answers "closed" at once, and hands it to the one closer
// thread of the process, which tears it down (that may wait for the server
// for seconds) and deletes it. Programs call waitForClosedSessions before
// they exit.
//
// Threads: creators, start, closeSession and permissionChanged on the main
// thread; queries from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "FComExtendedSession.h"
#include "FComSessionLogger.h"
#include "FOCSessionDelegate.h"
#include "FOCSettings.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"

namespace FSpace {

class session;
class FOCClient;
class FOCWindowElement;
class FOCWindowManager;

// The bridge's waits: the coalescing of permission changes and the window
// manager's pause between two state reads while it closes a session.
struct FOCBridgeTiming {
    std::chrono::milliseconds permissionCoalescing{300};
    std::chrono::milliseconds windowManagerRound{100};

    static FOCBridgeTiming current();
    // Tests shorten them; sessions made afterwards use the new values.
    static void replace(const FOCBridgeTiming& timing);
};

class FOCSession : public std::enable_shared_from_this<FOCSession> {
public:
    static constexpr int32_t StateOnline = 40;
    static constexpr const char* PermissionsChangedNotification = "KCCSessionPermissionsChanged";

    FOCSession();
    // Closes (forced) when the bridge is still held.
    virtual ~FOCSession();
    FOCSession(const FOCSession&) = delete;
    FOCSession& operator=(const FOCSession&) = delete;

    // The three creators; they throw what building the core session threw.
    static std::shared_ptr<FOCSession> sessionAsMaster(const std::string& name, const std::string& password,
                                                       const FRef<FOCSettings>& settings,
                                                       const std::shared_ptr<FOCWindowManager>& windowManager,
                                                       int32_t type, const std::string& connection);
    static std::shared_ptr<FOCSession> sessionAsClient(const std::string& name, const std::string& sessionId,
                                                       const std::string& password, const FRef<FOCSettings>& settings,
                                                       const std::shared_ptr<FOCWindowManager>& windowManager,
                                                       const std::string& joinV2Text, const std::string& connection);
    static std::shared_ptr<FOCSession> remoteSessionForServer(const std::string& server, const FGUID& remoteGUID,
                                                              const FGUID& userGUID,
                                                              const std::string& remoteClientName,
                                                              const FRef<FOCSettings>& settings,
                                                              const std::shared_ptr<FOCWindowManager>& windowManager);

    void start();
    // True once handed to the closer thread; false when already closed.
    bool closeSession(bool force);
    // Waits until every close handed over so far has finished, and every
    // packager the core sessions left to the reaper has ended; false when
    // the deadline came first.
    static bool waitForClosedSessions(std::chrono::steady_clock::time_point deadline);

    int32_t state() const;
    bool isOnline() const { return state() == StateOnline; }

    // Delegates are held weakly; none clears them.
    void setDelegate(const std::shared_ptr<FOCSessionDelegate>& delegate);
    void setClientDelegate(const std::shared_ptr<FOCSessionClientDelegate>& delegate);
    std::shared_ptr<FOCSessionDelegate> delegate() const;
    std::shared_ptr<FOCSessionClientDelegate> clientDelegate() const;
    void setAccessDelegate(const std::shared_ptr<FOCSessionAccessDelegate>& delegate);
    void setAutoUpdateDelegate(const std::shared_ptr<FOCSessionAutoUpdateDelegate>& delegate);
    std::shared_ptr<FOCSessionAccessDelegate> accessDelegate() const;
    std::shared_ptr<FOCSessionAutoUpdateDelegate> autoUpdateDelegate() const;

    // Restart and elevation requests of other participants reach the
    // delegate from now on.
    void startRemoteCommandListener();

    // Main thread: the first change starts the coalescing timer; when it
    // fires while the session is online, the delegate hears
    // permissionsChangedForSessionObject and "KCCSessionPermissionsChanged"
    // is posted with this facade.
    void permissionChanged();

    // Session facts and commands. A closed facade answers the empty text
    // (the server URL: none), false or 0, and does nothing.
    std::string sessionPassword() const;
    void setSessionPassword(const std::string& password);
    // Joins again with the password now given.
    void repeatJoinWithPassword(const std::string& password);
    std::string participant() const;
    // A locked session admits no new participants.
    void setSessionLocked(bool locked);
    std::optional<std::string> serverURL() const;
    // The eleven texts of the session information pane ("SessionID",
    // "TelephonePinCode", "ServerAdress", "ConnectionType",
    // "BytesReceivedPerSec", "BytesSentPerSec", "BytesReceived",
    // "BytesSent", "SessionRunningTime", "Profile", "Version"); closed:
    // {"SessionInvalid": "yes"}. The rates are measured since the previous
    // call, so the main thread alone asks.
    std::map<std::string, std::string> getSessionInformation();
    // "FOCSession(<id>, <core session address>)".
    std::string description() const;
    bool isAudioControlsAllowed() const;
    bool isAudioControlsExternal() const;
    bool isLogFilterEnabled() const;
    // The module configuration's upload limit in MB, 2000 when unset.
    long maxUploadFileSizeMB() const;
    std::string getSessionTransferLog() const;
    // The log manager of the core session keeps the logger; a closed facade
    // drops the reference.
    void attachLogger(FRef<FComSessionLogger> logger);
    // Reads the desktop's proxy settings again.
    static void proxyChanged();

    // Participants and roles; unknown ids read as none, false, dead.
    // The alive participants, in the session's list order.
    std::vector<std::shared_ptr<FOCClient>> getClients() const;
    bool isClientActive(int32_t clientId) const;
    bool isClientPassive(int32_t clientId) const;
    bool isClientDead(int32_t clientId) const;
    // Requests to the server: false when not sent (not online, not allowed).
    bool changeName_forClient(const std::string& name, int32_t clientId);
    bool canRenameClient(int32_t clientId) const;
    bool disconnectClient(int32_t clientId);
    bool makeClientMaster(int32_t clientId);
    // Role changes with the group's join defaults; false without a policy
    // or for an unknown participant.
    bool makeClientActive(int32_t clientId);
    bool makeClientPassive(int32_t clientId);
    void setDefaultPermissionsForClient(int32_t clientId);
    void sendNativeClientSuggestionToClient(int32_t clientId);

    // The policy's permissions by text key; keys and groups as the
    // participant panes name them (SessionPermissionKeys.h).
    bool getPermissionWithKey_forClient(const std::string& key, int32_t clientId) const;
    void setPermission_withKey_forClient(bool value, const std::string& key, int32_t clientId);
    bool getPermissionForKey_forGroup(const std::string& key, const std::string& group) const;
    void setPermission_forKey_forGroup(bool value, const std::string& key, const std::string& group);
    bool getPermissionForKey(const std::string& key) const;
    bool isZoomAllowed() const { return getPermissionForKey("ZoomAllowed"); }

    bool isRemoteClient() const;
    // Out of line: copying the reference needs the complete settings class,
    // which includes this header.
    FRef<FOCSettings> settings() const;
    // The core session; empty when there is none.
    FReference<FComExtendedSession> getFComSession() const;

    // 0 user-defined, 1 support, 2 presentation, 3 conference, 4 remote
    // access; 0 while the object holds no core session.
    virtual int getSessionType() const;
    // The local participant's client id, kept once read; -1 (as unsigned)
    // while the session lists no local participant, and once closed.
    virtual unsigned getLocalClientId() const;
    // Whether that client is the session's master (moderator).
    virtual bool isClientMaster(unsigned clientId) const;
    // The participants the session knows, the local one included; 0 while
    // the object holds no core session.
    virtual long numberOfClients() const;

    // The session was opened here rather than joined; false once closed.
    bool isMasterSession() const;
    // Snapshots of alive participants; none when the session does not know
    // them or they are gone.
    std::shared_ptr<FOCClient> getLocalClient() const;
    std::shared_ptr<FOCClient> getClient(int32_t clientId) const;
    // The first participant, in list order, whose desktop sharing is
    // accepted; none when nobody shares or the session has no policy.
    std::shared_ptr<FOCClient> getSharingClient() const;
    // The server's session number; 0 once closed. As text, "Invalid" then.
    virtual int32_t sessionId() const;
    // The last session number this facade had, kept after the close: the
    // window manager reports a session destroyed once its facade has closed.
    int32_t lastSessionId() const;
    std::string sessionIdAsString() const;
    // The display name of a participant that is not gone.
    std::optional<std::string> getDisplayNameOfClient(int32_t clientId) const;
    bool getServerSideRecordState() const;
    void setServerSideRecordState(bool record);
    // Whether the session's audio may use the Opus codec.
    void setAudioProtocolSupported(bool supported) { m_audioProtocolSupported = supported; }
    bool isAudioProtocolSupported() const { return m_audioProtocolSupported; }
    // The policy's desktop-sharing settings; false without a core session.
    bool mustResetClipboardWhenControlled() const;
    bool sharedWindowFramesEnabled() const;
    bool sharedWindowLogEnabled() const;
    // Session-log entries for a window or screen whose sharing started
    // (shared) or stopped; written only while the window log is enabled.
    // A window is named "owner(title)", or by its owner when untitled.
    void logWindow_isShared(const FOCWindowElement& window, bool shared);
    void logScreen_isShared(const std::string& screen, bool shared);

    // Login, reservations and invitations.
    // Replies reach the delegate on the core thread that received them. Texts
    // a caller may leave out (nil) are passed empty.
    // Logs in with context "Kalmo"; its success opens the moderator session.
    void openSessionAfterMasterLogin_password_newPassword(const std::string& user, const std::string& password,
                                                         const std::string& newPassword);
    // Contexts "UserManager", "RemoteManager" and "Kalmo", matched exactly;
    // any other text sends "Invalid Context".
    void loginUser_password_context(const std::string& user, const std::string& password,
                                    const std::string& context);
    // The core logs this user in first when the session opens.
    void registerLoginUser_password(const std::string& user, const std::string& password);
    // True when the server's password rules accept the password; otherwise
    // the rule's language text, its "%1" filled, goes to errorMsg (when given).
    bool testStrengthOfPassword_errorMsg(const std::string& password, std::string* errorMsg) const;
    // Online only; true when asked. otherUserGUID empty asks for no one user.
    bool requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(
        bool showAllPlanned, bool showAllUsers, const std::string& otherUserGUID);
    bool canShowAllUserConferences() const;
    void requestAgentUsers();
    // A new planned conference of duration minutes; owner names an agent
    // user of the last list by display name (none found: the zero GUID).
    void newReservationWithName_startDate_duration_password_comments_username(
        const std::string& name, FOCDate startDate, long duration, const std::string& password,
        const std::string& comments, const std::string& owner);
    // "mailto:?Subject=<subject>&Body=<body>", nothing escaped: the caller
    // escapes the whole link.
    std::string prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo(
        const std::string& subject, const std::string& body, const std::string& urlClient,
        const std::string& urlWebClient, const std::string& urlSessionInfo) const;
    // The same for a planned conference: the facade fills "[name]",
    // "[comment]", "[dur]", "[day]", "[date]" and "[time]" (in the first
    // preferred language and the local time zone) before the core fills the
    // rest; its calendar file goes to the temporary folder.
    std::string prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
        const std::string& subject, const std::string& body, const std::string& urlClient,
        const std::string& urlWebClient, const std::string& urlSessionInfo, const FOCReservation& reservation) const;

private:
    // The bridge's redirect: the new server numbers the participant anew.
    friend class session;
    void forgetLocalClientId() { m_localClientId.store(-1); }

    template <class Make>
    static std::shared_ptr<FOCSession> make(const char* kind, const std::string& who, bool audioProtocol,
                                            const FRef<FOCSettings>& settings, Make build);
    void permissionChangedUpdate();
    std::shared_ptr<session> bridge() const;

    mutable std::mutex m_lock;
    std::shared_ptr<session> m_bridge;  // under m_lock
    FRef<FOCSettings> m_settings;
    std::weak_ptr<FOCSessionDelegate> m_delegate;              // under m_lock
    std::weak_ptr<FOCSessionClientDelegate> m_clientDelegate;  // under m_lock
    std::weak_ptr<FOCSessionAccessDelegate> m_accessDelegate;          // under m_lock
    std::weak_ptr<FOCSessionAutoUpdateDelegate> m_autoUpdateDelegate;  // under m_lock
    std::mutex m_timerLock;
    bool m_permissionTimerPending = false;  // under m_timerLock
    std::atomic<bool> m_audioProtocolSupported{false};
    mutable std::atomic<int32_t> m_lastSessionId{0};
    // The local participant's id once read; -1 before.
    mutable std::atomic<int32_t> m_localClientId{-1};
};

}  // namespace FSpace
