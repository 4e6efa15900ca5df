// The document's side of its session: the session controller's callbacks,
// handed to the document on the main loop (they come from core threads).
#pragma once
#include "CriticalDialogSync.h"
#include "FOCSessionUIController.h"
#include "LoginController.h"
#include "ProxyController.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace FSpace::Client {

class MyDocument;
class UserController;
class SessionErrorController;

class DocumentSessionUIController : public FOCSessionUIController {
public:
    explicit DocumentSessionUIController(MyDocument* document);

    // The document keeps no session-information id.
    void setSessionInfoUID(int32_t) override {}
    int32_t getSessionInfoUID() override { return -1; }
    void setSessionController(const Controller& controller) override;
    Controller getSessionController() override;
    // The PIN window (kind 10) shown or hidden: the document's PIN dialog.
    // Any notice of the login window (kind 8): the document asks for a login.
    void windowManager_stateChanged(const Manager& manager, const FOCDictionary& state) override;
    // The session window (kind 3) shown: the document's session layout.
    // The session's core is gone: the document's close-session action.
    void windowManager_sessionDestroyed(const Manager&, int32_t) override;
    void windowManager_error(const Manager& manager, const FOCDictionary& error) override;
    // The participants pane's lists: marked stale, rebuilt at its next tick.
    void client_joinedSession(const Client& client, const Session& session) override;
    void client_updatedInSession(const Client& client, const Session& session) override;
    void client_leftSession_sessionWillClose(const Client& client, const Session& session, bool willClose) override;
    void session_stateChanged(const Session& session, int32_t state) override;
    // The reserved session's wait and start, the server's recording, and a
    // session the bridge closes: for the document's current session only.
    bool session_joinReservationError_date(const Session& session, int32_t code,
                                           std::optional<FOCDate> date) override;
    bool session_joinReservedSession(const Session& session, int32_t number) override;
    bool session_changedServerRecordState(const Session& session, bool recording) override;
    // The planner's reservations and agent users, for the current session.
    bool session_reservationReceived(const Session& session,
                                     const std::shared_ptr<FOCReservation>& reservation) override;
    bool session_agentUsersReceived(const Session& session, const std::vector<FOCDictionary>& users) override;
    bool closeSession(const Session& session) override;
    void session_sessionClosure_reason_description(const Session& session, int32_t closure, int32_t reason,
                                                   const std::string& description) override;
    void session_errorReason_description(const Session& session, int32_t reason,
                                         const std::string& description) override;
    void permissionsChangedForSession(const Session& session) override;
    // The camera tab offers the quality choice as the session allows.
    bool session_videoQualitySelectionAllowed(const Session& session, bool allowed) override;
    bool session_control_enabled(const Session& session, int32_t control, bool enabled) override;
    bool session_RPCPresentatorReceived(const Session& session, const Client& client) override;
    bool session_RPCControllerReceived(const Session& session, const Client& client) override;
    void session_tabWindow_visible(const Session& session, int32_t window, bool visible) override;
    // The error dialog, while the document has this session and is not
    // closing; returns at once.
    bool session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session& session, int32_t reason, int32_t errorAction, bool showModal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool showError) override;
    // Session workers wait here for the user's answer, holding no lock.
    std::optional<FOCDictionary> session_getLoginAuthorizationForUserName(const Session& session,
                                                                          const FOCDictionary& request) override;
    std::optional<FOCDictionary> session_getUserCredentialsForProxy_userName(const Session& session,
                                                                             const std::string& proxy,
                                                                             const std::string& userName) override;
    // The server refused a login: the document asks again, showing why;
    // with a new password for reasons 7 and 8.
    bool session_loginFailedWithErrorCode_reason_context(const Session& session, uint32_t code, uint32_t reason,
                                                         const std::string& context) override;
    // The text a refused login shows for its sub-error.
    static std::string loginFailureText(uint32_t reason);
    // A participant asks to restart this machine: the document asks its
    // user on the main loop; the session thread does not wait.
    bool session_receivedRebootRequestFromClient(const Session& session, uint32_t clientId) override;
    // The telephone-conference data, with the session's number, to the
    // document's information group.
    bool session_telcoInfoUpdated_sessionInfoText_entries(const Session& session, const FOCLangTexts& texts,
                                                          const std::string& infoText,
                                                          const std::vector<TelcoInfo>& entries) override;

    // GUI thread: the document leaves this session or closes; errors and
    // everything else that arrives afterwards, or was posted and has not
    // run yet, are dropped (they would act on the document's next session).
    void detachDocument();
    // A new connect: error dialogs of reason -1 show again, but not while
    // the join is connecting (its refusal reaches the form as a reason row,
    // before or after the dialog).
    void resetErrorRow() { m_errorRowShown.store(false); }
    void setConnecting(bool connecting) { m_connecting.store(connecting); }

private:
    // Runs on the main loop while the document lives.
    void toDocument(std::function<void(MyDocument&)> job);
    // The job on the document's participants pane, unless the callback
    // named a session other than the document's.
    void toUsers(const Session& session, std::function<void(UserController&)> job);

    QPointer<MyDocument> m_document;
    // Set by detachDocument; shared with the jobs already posted.
    std::shared_ptr<std::atomic<bool>> m_detached = std::make_shared<std::atomic<bool>>(false);
    // Made on the GUI thread with the document; they outlive its dialogs.
    LoginController::Entry m_login;
    ProxyController::Entry m_proxy;
    std::shared_ptr<CriticalDialogSync> m_critical;
    // The document's lock: held while an error is handed to the dialog, so
    // the document cannot close meanwhile.
    std::mutex m_documentLock;
    SessionErrorController* m_errors = nullptr;
    // A reason row reached the form since the last connect: the modal
    // dialog that repeats the refusal (reason -1) is only logged.
    std::atomic<bool> m_errorRowShown{false};
    std::atomic<bool> m_connecting{false};
    std::mutex m_lock;
    Controller m_controller;
};

}  // namespace FSpace::Client
