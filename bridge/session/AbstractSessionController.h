#pragma once

// The user interface's one entry into sessions. It creates session facades
// (moderator, participant, remote access), adopts one at a time with its
// desktop-sharing adapter and (ordinary client only) its chat, starts and
// ends them, and hands every callback of the session and of its window
// manager on to the user interface's controller under the interface's
// names.
//
// Threads: construction, creation, adoption, start and shutdown on the main
// thread. The delegate methods run on the thread that raised the event and
// forward there, except the participant joined, updated and left callbacks
// and the close request after the last participant, which go to the main
// loop in the order raised. The adopted objects are read under m_lock and
// called outside it, since a core thread may forward while the main thread
// swaps them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FOCDesktopSharingAdapter.h"
#include "FOCSessionDelegate.h"
#include "FOCSessionUIController.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "PlatMainLoopBatches.h"

namespace FSpace {

class FOCChat;
class FOCClient;

class AbstractSessionController : public FOCSessionDelegate,
                                  public FOCSessionClientDelegate,
                                  public FOCWindowManagerDelegate,
                                  public std::enable_shared_from_this<AbstractSessionController> {
public:
    using Session = std::shared_ptr<FOCSession>;
    using Client = std::shared_ptr<FOCClient>;
    using Manager = std::shared_ptr<FOCWindowManager>;

    // 0 the ordinary meeting client (with chat), 1 the remote-access client.
    enum FeatureSet : int64_t { FeaturesMeeting = 0, FeaturesRemoteAccess = 1 };

    // A controller with its window-manager facade, whose delegate it is.
    // Controller may be a subclass constructible from (featureSet, settings).
    template <class Controller = AbstractSessionController>
    static std::shared_ptr<Controller> initWithFeatures_settings(int64_t featureSet, const FRef<FOCSettings>& settings)
    {
        auto made = std::make_shared<Controller>(featureSet, settings);
        made->makeWindowManager();
        return made;
    }
    // Use initWithFeatures_settings: the window manager needs the shared
    // controller.
    AbstractSessionController(int64_t featureSet, const FRef<FOCSettings>& settings);
    ~AbstractSessionController() override;
    AbstractSessionController(const AbstractSessionController&) = delete;
    AbstractSessionController& operator=(const AbstractSessionController&) = delete;

    // Held weakly: the user interface's controller keeps this one alive.
    void setUIController(const std::shared_ptr<FOCSessionUIController>& controller);
    std::shared_ptr<FOCSessionUIController> getUIController() const;

    // New sessions with the stored settings and window manager, not adopted.
    // They throw what building the core session threw.
    std::shared_ptr<FOCSession> createMasterSessionFor_password_type_connection(const std::string& name,
                                                                                const std::string& password,
                                                                                int32_t type,
                                                                                const std::string& connection);
    std::shared_ptr<FOCSession> createClientSessionFor_sessionID_password_joinV2Text_connection(
        const std::string& name, const std::string& sessionId, const std::string& password,
        const std::string& joinV2Text, const std::string& connection);
    std::shared_ptr<FOCSession> createRemoteSessionFor_remoteGUID_userGUID_remoteClientName(
        const std::string& server, const FGUID& remoteGUID, const FGUID& userGUID,
        const std::string& remoteClientName);

    // Adopts the session with a new desktop-sharing adapter (and a new chat
    // in the meeting client); the session already adopted is left alone.
    void setupSession_withAppFilter(const std::shared_ptr<FOCSession>& session,
                                    const FOCDesktopSharingAdapter::ApplicationFilter& filter);
    // Adapters first, the session last.
    void startSession();
    // Detaches adapters and delegates without closing.
    void removeSession();
    void releaseResources();
    // Detaches, drops the adapters, closes the session (forced) and drops it.
    void shutdownSession();

    std::shared_ptr<FOCSession> getSession() const;
    std::shared_ptr<FOCWindowManager> getWindowManager() const { return m_windowManager; }
    std::shared_ptr<FOCChat> getChatAdapter() const;
    std::shared_ptr<FOCDesktopSharingAdapter> getDeskSharingAdapter() const;
    int64_t featureSet() const { return m_featureSet; }
    const FRef<FOCSettings>& settings() const { return m_settings; }

    // Stored without leading and trailing blanks and line breaks.
    void setUserAliasName(const std::string& alias);
    // The default name once the alias is empty.
    std::string getUserAliasName();
    virtual std::string getDefaultUserName() const { return "Anonymous"; }

    // Commands handed to the adapters; without one they do nothing (the
    // queries answer false).
    bool sendNativeClientSuggestionToClient(int32_t clientId) override;
    void toggleRecordSession();
    bool isRecordingAllowed() const;
    bool remoteClientElevationRequired() const;
    void requestRemoteClientElevationAsUser_withPassword(const std::string& user, const std::string& password);

    // Whether the adopted session closes now that this participant left.
    bool handleClientLeft(const FOCClient& client) const;

    // FOCSessionDelegate.
    void sessionObject_stateChanged(const Session& session, int32_t state) override;
    void sessionObject_sessionClosure_reason_description(const Session& session, int32_t closure, int32_t reason,
                                                         const std::string& description) override;
    void sessionObject_errorReason_description(const Session& session, int32_t reason,
                                               const std::string& description) override;
    void sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session& session, int32_t reason, int32_t errorAction, bool showModal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool showError) override;
    void sessionObject_joinReservationError_date(const Session& session, int32_t error,
                                                 std::optional<FOCDate> date) override;
    void sessionObject_joinReservedSession(const Session& session, int32_t sessionNumber) override;
    void permissionsChangedForSessionObject(const Session& session) override;
    std::optional<FOCDictionary> sessionObject_getLoginAuthorizationForUserName(const Session& session,
                                                                                const FOCDictionary& request) override;
    void sessionObject_loginSucceeded(const Session& session, const FOCDictionary& login) override;
    void sessionObject_loginFailedWithErrorCode_reason_context(const Session& session, uint32_t code, uint32_t reason,
                                                               const std::string& context) override;
    std::optional<FOCDictionary> sessionObject_getUserCredentialsForProxy_userName(const Session& session,
                                                                                   const std::string& proxy,
                                                                                   const std::string& userName) override;
    void sessionObject_reservationReceived(const Session& session,
                                           const std::shared_ptr<FOCReservation>& reservation) override;
    void sessionObject_tabWindow_visible(const Session& session, int32_t window, bool visible) override;
    void sessionObject_control_enabled(const Session& session, int32_t control, bool enabled) override;
    void sessionObject_agentUsersReceived(const Session& session, const std::vector<FOCDictionary>& users) override;
    void restartDesktopSharing(const Session& session) override;
    void sessionObject_changedServerRecordState(const Session& session, bool recording) override;
    void sessionObject_opusCodecEnabled(const Session& session, bool enabled) override;
    void sessionObject_telcoInfoUpdated_sessionInfoText_entries(const Session& session, const FOCLangTexts& texts,
                                                                const std::string& infoText,
                                                                const std::vector<TelcoInfo>& entries) override;
    void sessionObject_videoQualitySelectionAllowed(const Session& session, bool allowed) override;
    std::string localizedStringForKey(const std::string& key) override;
    FOCLangTexts localizedStringsForKey(const std::string& key) override;
    void sessionObject_receivedRebootRequestFromClient(const Session& session, uint32_t clientId) override;

    // FOCSessionClientDelegate.
    void sessionObject_clientJoined(const Session& session, const Client& client) override;
    void sessionObject_clientLeft(const Session& session, const Client& client) override;
    void sessionObject_clientUpdated(const Session& session, const Client& client) override;
    void sessionObject_RPCPresentatorReceived(const Session& session, const Client& client) override;
    void sessionObject_RPCControllerReceived(const Session& session, const Client& client) override;

    // FOCWindowManagerDelegate.
    void windowManager_stateChanged(const Manager& manager, const FOCDictionary& state) override;
    void windowManager_sessionDestroyed(const Manager& manager, int32_t sessionId) override;
    void windowManager_error(const Manager& manager, const FOCDictionary& error) override;

private:
    void makeWindowManager();
    // A participant notice on its way to the main loop.
    struct Notice {
        enum Kind { Joined, Updated, Left, Close };
        Kind kind;
        Session session;
        Client client;
        bool willClose = false;
    };
    // Hands the notice to the user interface on the main loop, keeping this
    // controller alive until then.
    void onMainLoop(Notice notice);

    const int64_t m_featureSet;
    const FRef<FOCSettings> m_settings;
    std::shared_ptr<FOCWindowManager> m_windowManager;  // set once, before any other use

    mutable std::mutex m_lock;  // guards the members below; never held while calling out
    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<FOCDesktopSharingAdapter> m_desktopSharing;
    std::shared_ptr<FOCChat> m_chat;
    std::weak_ptr<FOCSessionUIController> m_uiController;
    std::string m_userAliasName;

    // Bursts of notices share a main-loop job; the order stays as posted.
    Platform::PlatMainLoopBatches<Notice> m_notices;
};

}  // namespace FSpace
