#pragma once

// The bridge between a session facade (FOCSession) and the core session of
// one meeting: it builds the FComExtendedSession from the module
// configuration and the local participant's identity, registers it with the
// client's window manager, starts it, follows its events for the facade's
// delegates and tears it down again.
//
// Threads: construction, init and start run on the thread of the facade
// call that asks for them; closeSession on the facade's closer thread. Core
// handlers run on the core's threads. m_session is read and replaced under
// m_sessionLock (a redirect replaces it on a core thread while the main
// thread queries): callers copy the counted reference under it and call the
// core outside it. The scalar state is atomic.
//
// A redirect rebuilds the core session on the receiving thread of the old
// one, while the closer thread may be asked to close the bridge: a close
// waits for a redirect under way to finish, and once a close has begun a
// redirect is ignored, so a close never misses the session a redirect made.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FComAccessControl.h"
#include "FOCAccessRequest.h"
#include "FComExtendedSession.h"
#include "FComLoginManager.h"
#include "FComPermissionHelper.h"
#include "FComSettingsFile.h"
#include "FComUserManager.h"
#include "FOCReservation.h"
#include "FOCWindowManager.h"
#include "FSessionSettings.h"
#include "FTypeGuid.h"
#include "KmoCustomization.h"
#include "RemoteTools.h"
#include "SessionStatisticsTexts.h"

namespace FSpace {

class FOCSession;

class session : public FOCReservationOwner {
public:
    // Each throws what the construction threw; nothing is left behind.
    static session* create_master_session(const wchar_t* name, const wchar_t* password, int32_t sessionType,
                                          const std::shared_ptr<FOCSession>& facade,
                                          const Customization& configuration, const FRef<window_manager>& manager,
                                          const wchar_t* connection);
    static session* create_client_session(const wchar_t* name, const wchar_t* sessionNumber,
                                          const wchar_t* password, const std::shared_ptr<FOCSession>& facade,
                                          const Customization& configuration, const FRef<window_manager>& manager,
                                          const wchar_t* joinText, const wchar_t* connection);
    static session* create_remote_session(const wchar_t* server, const FGUID& remoteGuid, const FGUID& userGuid,
                                          const wchar_t* remoteClientName, const std::shared_ptr<FOCSession>& facade,
                                          const Customization& configuration, const FRef<window_manager>& manager);

    ~session() override;

    // Reservations go to the server only while the session is online.
    void update_reservation(const FComSession::ReservationType& reservation) override;
    void delete_reservation(const FComSession::ReservationType& reservation) override;
    FReference<FComSession> get_session_ref() override;
    // The agent users last received.
    FList<FComSession::ShortUserInfo> agentUsers() const;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // A new core session with the client's version; the connection text is
    // not used by the core.
    static FComExtendedSession* createBOSession(const wchar_t* connection, bool asClient,
                                                FSessionSettings& settings);

    // Prepares the core session: window-manager entry (when asked), server
    // list, identity, password, handshake properties, access control.
    void init(bool registerWithWindowManager);
    // Subscribes the handlers and starts connecting.
    void start();
    // Once online: settles the profile and its permissions.
    void setSessionType();
    // Tears the session down; blocks while the window manager waits for the
    // offline and disconnected states. A second call only logs. Always true.
    bool closeSession(bool first, bool disconnect);

    // Makes the remote tools on the core session; a restart request of
    // another participant then reaches the delegate (and nothing else).
    void startRemoteCommandListener();

    // Keeps the password as the participant's from now on (a redirect's new
    // core session joins with it too) and has the core join again with it.
    void RejoinWithClientPassword(const std::wstring& password);

    // The core session; empty once closed.
    FReference<FComExtendedSession> sessionRef() const;
    // The access control of the current core session; empty once closed.
    FReference<FComAccessControl> accessControl() const;
    // Access requests already handed out answer nothing from now on.
    void cutAccessLink();
    int32_t state() const { return m_state.load(); }
    int32_t connectionType() const { return m_connectionType.load(); }
    int32_t sessionId() const { return m_sessionId.load(); }
    int32_t sessionType() const { return m_sessionType.load(); }
    // True unless the core session was made to join as a participant.
    bool is_master_session() const { return m_kind != Kind::Client; }
    // The cached session number, or the core's when that is not known yet
    // (kept once above 0).
    int32_t resolvedSessionId();
    // The module configuration the bridge was made with.
    const Customization& configuration() const { return m_settingsFile.configuration(); }
    // Rate texts ("0 Byte/s" at the first call after init); each call
    // restarts the measuring interval.
    std::string get_bytes_received_per_sec();
    std::string get_bytes_sent_per_sec();
    const std::wstring& reservationId() const { return m_reservationId; }

    // The handshake's description of this system: "Linux " and the kernel's
    // release numbers.
    static std::wstring handshakeOSDesc();
    // The numbers that begin a system description ("Linux 6.1.55-1 ..." gives
    // "6.1.55"): up to three dot-separated runs of digits.
    static std::wstring releaseNumbers(std::wstring_view description);

    // Log-in, planned conferences and invitations. Each asks the current
    // core session and does nothing once it is gone.
    // Sends a log-in; the reply comes to onUserLoginReply. Credentials are
    // never logged.
    void login_user(const FGStr<wchar_t>& user, const FGStr<wchar_t>& password, const FGStr<wchar_t>& newPassword,
                    FComLoginManager::LoginContext context);
    // The core logs this user in before it opens the session.
    void register_user_login_info(const FGStr<wchar_t>& user, const FGStr<wchar_t>& password);
    // The user manager's password rules (see the free testPasswordStrength);
    // true without a user manager, which has no rules to break.
    bool testPasswordStrength(const FGStr<wchar_t>& password, FGStr<wchar_t>& messageKey,
                              FGStr<wchar_t>& replacement);
    // The invitation body for the running session; a failed composition is
    // logged and gives what was composed (empty).
    FGStr<wchar_t> prepare_invitation_message(const FGStr<wchar_t>& subject, const FGStr<wchar_t>& body,
                                              const FGStr<wchar_t>& clientUrl, const FGStr<wchar_t>& webClientUrl,
                                              const FGStr<wchar_t>& sessionInfoUrl);
    // The same for a planned conference, its reservation text in place of the
    // session number; its calendar file is then written to the temporary
    // folder.
    FGStr<wchar_t> prepare_invitation_message_for_reservation(const FGStr<wchar_t>& subject,
                                                              const FGStr<wchar_t>& body,
                                                              const FGStr<wchar_t>& clientUrl,
                                                              const FGStr<wchar_t>& webClientUrl,
                                                              const FGStr<wchar_t>& sessionInfoUrl,
                                                              const FComSession::ReservationType& reservation);
    // Sent only while online; true when sent.
    bool request_reservations(bool old, bool otherUsers, const FGUID& user);
    void request_agent_users();
    // The first agent user of the last list with exactly that display name;
    // the zero GUID for none.
    FGUID getAgentUserGUIDFromDisplayName(const FGStr<wchar_t>& name) const;
    // The logged-in user's role lets him see other users' conferences.
    bool canShowAllUserConferences() const;

private:
    enum class Kind { Master, Client, Remote };
    session(Kind kind, const wchar_t* name, const wchar_t* password, int32_t sessionType,
            const std::shared_ptr<FOCSession>& facade, const Customization& configuration,
            const FRef<window_manager>& manager, const wchar_t* joinText);

    void buildMaster(const wchar_t* connection);
    void buildClient(const wchar_t* sessionNumber, const wchar_t* connection);
    void buildRemote(const wchar_t* server, const FGUID& remoteGuid, const FGUID& userGuid,
                     const wchar_t* remoteClientName);
    void setCore(FReference<FComExtendedSession> core);
    std::shared_ptr<FOCSession> facade() const;
    void UnregisterSession(FComExtendedSession& core);
    void subscribe(FComExtendedSession& core);
    void subscribeManager(bool add);

    // Handlers.
    void onCapabilityHandshakeReply(FComSession* source, FComSession::CapabilityHandshakeReplyArg& arg);
    void onGetUsersChunk(FComSession* source, FComSession::GetUsersChunkArg& arg);
    void onGetUsersReply(FComSession* source, FComSession::UserLoginReplyArg& arg);
    void onAutoUpdateInfo(FComDownloadSession* source, FComDownloadSession::AutoUpdateInfoArg& arg);
    void onRedirectReceived(FComSession* source, FComSession::RedirectReceivedArg& arg);
    void onGrantAccessPending(FComSession* source, FComSession::GrantAccessPendingArg& arg);
    void onChangedAccessControl(FComAccessControl* source, FComAccessControl::AccessChangedArg& arg);
    void RemoteTools_RebootRequested(RemoteTools* source, RemoteTools::RebootRequestArg& arg);
    void onSessionConnectionChange(FComSession* source, FComSession::ConnectionChangeArg& arg);
    void onStateChange(FComSession* source, FComSession::StateType& state);
    void onError(FComSession* source, FComSession::ErrorArg& arg);
    void onUserLoginReply(FComSession* source, FComSession::UserLoginReplyArg& arg);
    // A proxy refused the session's request for want of credentials (the
    // flag is true on entry). The delegate is asked for them on the raising
    // thread, which waits for the user; with an answer they become the
    // proxy configuration's saved credentials and the flag is cleared, so
    // the request goes again with them. Once the user declined, the
    // session's later requests are refused without asking. No lock of the
    // bridge is held.
    void onServerAuthRequired(FComSession* source, bool& cancel);
    void onJoinInfoReceived(FComSession* source, FComSession::JoinInfoReceivedArg& arg);
    void onMyAgentUsersReceived(FComSession* source, FComSession::MyAgentUsersReceivedArg& arg);
    void onReservationReceived(FComSession* source, FComSession::ReservationReceivedArg& arg);
    void onSessionClosure(FComSession* source, FComSession::ClosureArg& arg);
    void onSessionClientJoined(FComSession* source, int& clientId);
    void onSessionClientLeft(FComSession* source, int& clientId);
    void onSessionClientUpdated(FComSession* source, int& clientId);
    void onRPCSetPresentatorReceived(FComSession* source, FComSession::RPCSetPresentatorReceivedArg& arg);
    void onRPCSetControllerReceived(FComSession* source, FComSession::RPCSetControllerReceivedArg& arg);
    void onServerRecordStateChanged(FComSession* source, bool& recording);
    void onDisplayError(FWindowManager* source, FWindowManager::DisplayErrorArg& arg);
    void onTabWindowVisible(FWindowManager* source, FWindowManager::TabWindowArg& arg);
    void onControlSettingChanged(FWindowManager* source, FWindowManager::ControlSettingArg& arg);
    void Session_SlotUpdated(FComSession* source, FComSessionSlotKey& key);
    // Calls f(facade, delegate) when both are still there.
    template <class F>
    void tellDelegate(F f);
    template <class F>
    void tellClientDelegate(int clientId, F f);
    void PermissionHelper_PermissionChanged(FComPermissionHelper* source,
                                            FComPermissionHelper::PermissionChangedArg& arg);

    // The redirect's steps after the old session left the bridge.
    void moveToRedirectedSession(FComExtendedSession& old, FComSession* sender, const std::wstring& text);
    // False, nothing begun, once a close has begun or for an event of a
    // session the bridge no longer holds.
    bool beginRedirect(FComSession* sender);
    void endRedirect();

    const Kind m_kind;
    mutable std::mutex m_sessionLock;
    std::condition_variable m_redirectDone;
    bool m_closing = false;      // under m_sessionLock
    bool m_redirecting = false;  // under m_sessionLock
    FReference<FComExtendedSession> m_session;  // under m_sessionLock
    std::atomic<int32_t> m_connectionType{9};
    std::atomic<int32_t> m_state{0};
    std::atomic<int32_t> m_sessionId{-1};
    std::wstring m_reservationId;
    std::wstring m_clientName;
    std::wstring m_password;  // under m_sessionLock; a credential: never logged
    // The user declined to give proxy credentials: the session's later
    // connection attempts are not asked again.
    std::atomic<bool> m_proxyCredentialsDeclined{false};
    std::weak_ptr<FOCSession> m_focSession;  // under m_sessionLock
    // Replaced by a redirect, read by the close once the redirect is done.
    FReference<FComPermissionHelper> m_permissionHelper;
    FReference<FComAccessControl> m_accessControl;  // under m_sessionLock
    // The requests' way to m_accessControl; cut before that is released.
    std::shared_ptr<FOCAccessControlLink> m_accessLink;  // under m_sessionLock
    FRef<FUserManager> m_userManager;               // under m_sessionLock
    std::atomic<bool> m_telcoTabVisible{false};
    std::atomic<bool> m_oldConfTabVisible{false};
    std::atomic<int32_t> m_sessionType;
    // The core session whose profile setSessionType has written.
    std::atomic<FComExtendedSession*> m_profileSettledFor{nullptr};
    FRef<window_manager> m_windowManager;
    std::wstring m_joinText;
    FComSettingsFile m_settingsFile;
    FList<FComSession::ShortUserInfo> m_agentUsers;  // under m_sessionLock
    std::mutex m_rateLock;
    ByteRateSampler m_receivedRate;  // under m_rateLock
    ByteRateSampler m_sentRate;      // under m_rateLock
    std::shared_ptr<RemoteTools> m_remoteTools;  // under m_sessionLock; made by startRemoteCommandListener
    // Cut first in the destructor: reservations may outlive this session.
    const std::shared_ptr<FOCReservationLink> m_reservationLink = std::make_shared<FOCReservationLink>(this);
};

}  // namespace FSpace
