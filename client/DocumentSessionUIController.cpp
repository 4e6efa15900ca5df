#include "DocumentSessionUIController.h"

#include "CNSLog.h"
#include "ConnectRules.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "MyDocument.h"
#include "PlannedConferences.h"
#include "PlatMainLoop.h"
#include "SessionErrorController.h"

#include <QDateTime>
#include <QLocale>
#include "SideBarInfoController.h"
#include "SideBarWidgets.h"
#include "UserController.h"

#include <string>

namespace FSpace::Client {

// The document must not be null, since the initialisers call through it at once. The login and
// proxy entries are stored here so that the blocking callbacks can use them from a session thread
// without touching m_document.
DocumentSessionUIController::DocumentSessionUIController(MyDocument* document)
    : m_document(document)
    , m_login(document->loginController()->entry())
    , m_proxy(document->proxyController()->entry())
    , m_critical(document->criticalDialogSync())
    , m_errors(document->sessionErrorController())
{
}

// Blocks the calling session thread inside m_login and returns its answer unchanged. No mutex of
// this class is held meanwhile, so other callbacks and detachDocument can go on.
std::optional<FOCDictionary> DocumentSessionUIController::session_getLoginAuthorizationForUserName(
    const Session&, const FOCDictionary& request)
{
    // The connect timeout waits while the user types.
    CriticalDialogSync::Bypass bypass(*m_critical);
    return m_login(request);
}

std::optional<FOCDictionary> DocumentSessionUIController::session_getUserCredentialsForProxy_userName(
    const Session&, const std::string& proxy, const std::string& userName)
{
    // The bypass must live until the return, because its scope is what covers the whole wait for
    // the proxy answer.
    CriticalDialogSync::Bypass bypass(*m_critical);
    return m_proxy(proxy, userName);
}

// Looks for a text in three steps: the key for this reason, then the general UM_LOGIN_ERROR, then
// a fixed English sentence. An empty string counts as a missing text, so the result is never
// empty.
std::string DocumentSessionUIController::loginFailureText(uint32_t reason)
{
    const FFLocalizedText* texts = FFLocalizedText::shared();
    std::string text = texts->stringForKeyOrDefault(loginFailureKey(reason));
    if (text.empty())
        text = texts->stringForKeyOrDefault("UM_LOGIN_ERROR");
    return text.empty() ? std::string("The login failed.") : text;
}

bool DocumentSessionUIController::session_loginFailedWithErrorCode_reason_context(const Session&, uint32_t code,
                                                                                 uint32_t reason,
                                                                                 const std::string&)
{
    CNSLog("Document: login refused (%u, %u)", code, reason);
    // Reasons 7 and 8: the password must change before the login goes on.
    const bool change = loginFailureAsksPasswordChange(reason);
    // The text is looked up here, on the calling thread, and travels in the job by value. The
    // document then gets the message and the password-change choice together in one call.
    toDocument([text = loginFailureText(reason), change](MyDocument& document) { document.loginFailed(text, change); });
    return true;
}

bool DocumentSessionUIController::
    session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session& session, int32_t reason, int32_t errorAction, bool showModal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool showError)
{
    // Reason -1 repeats a refusal that the form shows itself. Either flag is enough to drop it:
    // m_errorRowShown when the reason row came first, m_connecting when this dialog came before
    // the row. Other reasons pass on to the next check.
    if (reason == -1 && (m_errorRowShown.load() || m_connecting.load())) {
        CNSLog("Session error dialog not shown: the form shows the refusal (%s)", description.c_str());
        return true;
    }
    // A connection still being made was never there to be lost: the form
    // goes on counting to its own time-out, whose alert is the one message.
    if (m_connecting.load() && (description == "ERROR_CONNECTION_LOST" || description == "ERROR_RECONNECTING")) {
        CNSLog("Session error dialog not shown: the connection is still being made (%s)", description.c_str());
        return true;
    }
    // A key without text would give an empty box.
    const FFLocalizedText* texts = FFLocalizedText::shared();
    // The description is a text key, and the hint is replaced along with it so that the two still
    // match. For example, an empty description gives ERROR_CONNECTING with ERROR_HINT_CONNECTING,
    // whatever hint was passed. The last errors, reason and action go on unchanged.
    const bool known = !description.empty() && !texts->stringForKeyOrDefault(description).empty();
    const std::string shownDescription = known ? description : std::string("ERROR_CONNECTING");
    const std::string shownHint = known ? hint : std::string("ERROR_HINT_CONNECTING");
    // Taken before m_errors is tested and held through the call below, so detachDocument cannot
    // clear the pointer between the test and its use. An error that arrives after detaching finds
    // null and is dropped, still answered with true.
    std::lock_guard<std::mutex> guard(m_documentLock);
    if (!m_errors)
        return true;
    CriticalDialogSync::Bypass bypass(*m_critical);
    m_errors->displaySessionError(shownDescription, shownHint, lastErrors, reason, errorAction, showModal, showError,
                                  session);
    return true;
}

bool DocumentSessionUIController::session_receivedRebootRequestFromClient(const Session& session, uint32_t clientId)
{
    // The same signed number goes to the log and the document, while the master question below
    // uses the id as it came.
    const int sender = static_cast<int>(clientId);
    CNSLog("System reboot requested by client: %d", sender);
    // Asked before posting, so the job carries the sender's role as it was when the request
    // arrived. Without a session the sender counts as no master.
    const bool master = session && session->isClientMaster(clientId);
    toDocument([sender, master](MyDocument& document) { document.handleRebootRequest(sender, master); });
    return true;
}

void DocumentSessionUIController::detachDocument()
{
    // The flag is set before waiting for the lock, so jobs that come up meanwhile are already
    // refused. The lock then waits for an error being handed over on another thread. That
    // hand-over must therefore not wait for the GUI thread, which may be standing here.
    m_detached->store(true);
    std::lock_guard<std::mutex> guard(m_documentLock);
    m_errors = nullptr;
}

// Sorts window notices by windowType: 3 is the session window, 8 the login window and 10 the PIN
// window; other kinds are logged and ignored. For example, type 3 with visibility 1 shows the
// session layout, while type 3 with visibility 0 does nothing. The notice names no session, so
// only detaching keeps it from the document.
void DocumentSessionUIController::windowManager_stateChanged(const Manager&, const FOCDictionary& state)
{
    // A missing key, or a value that is not an int64_t, reads as 0. A notice without windowType
    // thus matches no branch, and one without windowVisibility counts as not shown.
    const auto number = [&](const char* key) -> int64_t {
        const auto found = state.find(key);
        const int64_t* value = found == state.end() ? nullptr : std::get_if<int64_t>(&found->second);
        return value ? *value : 0;
    };
    const int64_t visibility = number("windowVisibility");
    CNSDbgLog("notification windowStateChanged T%i V%i A%i", static_cast<int>(number("windowType")),
              static_cast<int>(visibility), static_cast<int>(number("windowAccess")));
    if (number("windowType") == 3) {
        if (visibility == 1)
            toDocument([](MyDocument& document) { document.sessionWindowShown(); });
        return;
    }
    // The core never records the login window shown, so every notice of it
    // asks for the login.
    if (number("windowType") == 8) {
        toDocument([](MyDocument& document) { document.queryLoginData(std::nullopt); });
        return;
    }
    if (number("windowType") != 10)
        return;
    // Exactly 1 means shown; every other value takes the hidden branch.
    if (visibility == 1) {
        const auto found = state.find("windowExtraData");
        const std::string* pin = found == state.end() ? nullptr : std::get_if<std::string>(&found->second);
        // The pointer leads into the caller's dictionary, which may be gone when the job runs, so
        // the string itself is copied. A missing or non-text windowExtraData becomes an empty PIN,
        // and setPIN is still called.
        toDocument([pin = pin ? *pin : std::string()](MyDocument& document) { document.setPIN(pin); });
    } else {
        // The dialog's widgets live on the GUI thread: its continue goes there.
        toDocument([](MyDocument& document) { document.pinWindowHidden(); });
    }
}

// m_lock guards just the controller and is separate from m_documentLock, so a thread handing over
// an error does not hold up these two accessors.
void DocumentSessionUIController::setSessionController(const Controller& controller)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_controller = controller;
}

DocumentSessionUIController::Controller DocumentSessionUIController::getSessionController()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returned by value, so the caller works with its own copy after the lock is released.
    return m_controller;
}

// Callable from any thread; returns without waiting for the job. The job must own what it uses,
// because the callback's reference arguments may be gone by the time it runs.
void DocumentSessionUIController::toDocument(std::function<void(MyDocument&)> job)
{
    // Spares a useless post. The second test inside the job is the one that counts, since
    // detaching may happen between posting and running. The job captures the shared flag and the
    // document pointer instead of this object, so it can still run after the object is destroyed.
    if (m_detached->load())
        return;
    // The pointer is only read on the main loop, where the document dies
    // and detaches.
    Platform::PlatMainLoop::post([document = m_document, detached = m_detached, job = std::move(job)] {
        if (document && !detached->load())
            job(*document);
    });
}

void DocumentSessionUIController::toUsers(const Session& session, std::function<void(UserController&)> job)
{
    toDocument([session, job = std::move(job)](MyDocument& document) {
        // A callback that names no session is the current one's.
        if (session && !document.isCurrentSession(session))
            return;
        if (UserController* users = document.widgets().groups.users)
            job(*users);
    });
}

// Posts up to two jobs. The pane is told of each join, including the local participant's own,
// while the document hears just of the others and needs both a client and a session.
void DocumentSessionUIController::client_joinedSession(const Client& client, const Session& session)
{
    toUsers(session, [](UserController& users) { users.sessionObject_clientJoined(); });
    if (!client || !session)
        return;
    // The document's rules are about the others: the local participant's own
    // entry, which this server announces after the session window, would
    // take a moderator off the planner page it was just shown.
    if (static_cast<int32_t>(session->getLocalClientId()) == client->clientId())
        return;
    // This is the local participant's role, not that of the client who joined.
    const bool moderator = session->isClientMaster(session->getLocalClientId());
    toDocument([client, session, moderator](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.clientJoined(*client, moderator);
    });
}

void DocumentSessionUIController::client_updatedInSession(const Client& client, const Session& session)
{
    // Id 0 stands for no particular participant: a null client, or one whose id is 0, uses the
    // overload without an id. The document's own update below needs a real client.
    const int32_t id = client ? client->clientId() : 0;
    toUsers(session, [id](UserController& users) {
        if (id)
            users.sessionObject_clientUpdated(id);
        else
            users.sessionObject_clientUpdated();
    });
    if (!client)
        return;
    // Tells the document whether the update concerns its own participant. Without a session the
    // answer is false.
    const bool local = session && static_cast<int32_t>(session->getLocalClientId()) == client->clientId();
    toDocument([client, session, local](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.clientUpdated(*client, local);
    });
}

// The pane is refreshed even when no client is named; the document is told only when there is one.
// Capturing the client by value gives the job its own handle to it. The closing flag is not used.
void DocumentSessionUIController::client_leftSession_sessionWillClose(const Client& client, const Session& session,
                                                                     bool)
{
    toUsers(session, [](UserController& users) { users.sessionObject_clientLeft(); });
    if (client)
        toDocument([client, session](MyDocument& document) {
            if (document.isCurrentSession(session))
                document.clientLeft(*client);
        });
}

bool DocumentSessionUIController::session_joinReservationError_date(const Session& session, int32_t code,
                                                                    std::optional<FOCDate> date)
{
    std::optional<std::string> text;
    // Without a date the text stays unset, so the document can tell "no date" from a formatted
    // one.
    if (date) {
        // Qt counts in whole milliseconds, so finer parts are cut off, and the result is in local
        // time. For example, 90061 seconds become 90061000 ms, which is 01:01:01 UTC on 2 January
        // 1970 before the shift to the local zone.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count());
        // Qt's locales know no medium date: it is made from the long one.
        const QLocale locale;
        const QString medium =
            QString::fromStdString(mediumDateFormat(locale.dateFormat(QLocale::LongFormat).toStdString()));
        // Date and time are formatted separately and joined by one space, both in the
        // application's default locale.
        text = (locale.toString(when.date(), medium) + " " + locale.toString(when.time(), QLocale::ShortFormat))
                   .toStdString();
    }
    toDocument([session, code, text](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.joinReservationError(code, text);
    });
    return true;
}

bool DocumentSessionUIController::session_joinReservedSession(const Session& session, int32_t number)
{
    // The document takes the session number as text, so 4711 is passed as "4711".
    toDocument([session, number](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.joinReservedSession(std::to_string(number));
    });
    return true;
}

// The job holds a share of the reservation, which keeps it alive until the planner has received
// it.
bool DocumentSessionUIController::session_reservationReceived(const Session& session,
                                                              const std::shared_ptr<FOCReservation>& reservation)
{
    toDocument([session, reservation](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.widgets().thePlannedConferences->addReservation(reservation);
    });
    return true;
}

bool DocumentSessionUIController::session_agentUsersReceived(const Session& session,
                                                             const std::vector<FOCDictionary>& users)
{
    // The list and the enabling of its controls go in one job, so no other main-loop job of this
    // class falls between them. An empty list is passed on too: it replaces nothing with a guess
    // and switches the controls off.
    toDocument([session, users](MyDocument& document) {
        if (!document.isCurrentSession(session))
            return;
        PlannedConferences& planner = *document.widgets().thePlannedConferences;
        planner.agentUsersReceived(users);
        planner.enableUserManagerRelatedControls(!users.empty());
    });
    return true;
}

bool DocumentSessionUIController::session_changedServerRecordState(const Session& session, bool recording)
{
    toDocument([session, recording](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.changedServerRecordState(recording);
    });
    return true;
}

// The true result says that the request was taken, not that the session is already removed;
// removeSession runs later on the main loop.
bool DocumentSessionUIController::closeSession(const Session& session)
{
    toDocument([session](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.removeSession();
    });
    return true;
}

void DocumentSessionUIController::permissionsChangedForSession(const Session& session)
{
    toDocument([session](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.updatePermissionsChanged();
    });
}

bool DocumentSessionUIController::session_videoQualitySelectionAllowed(const Session& session, bool allowed)
{
    toDocument([session, allowed](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.videoQualitySelectionPermissionChanged(allowed);
    });
    return true;
}

// The session number is ignored and no current-session test is made. The close goes through the
// same document action as the user's own close command.
void DocumentSessionUIController::windowManager_sessionDestroyed(const Manager&, int32_t)
{
    toDocument([](MyDocument& document) { document.clickedOnCloseSession(); });
}

// Goes through toUsers, so a callback without a session still reaches the pane, as do the two
// presenter and controller notices below.
bool DocumentSessionUIController::session_control_enabled(const Session& session, int32_t control, bool enabled)
{
    toUsers(session, [control, enabled](UserController& users) { users.userControl_enabled(control, enabled); });
    return true;
}

bool DocumentSessionUIController::session_RPCPresentatorReceived(const Session& session, const Client& client)
{
    toUsers(session, [client](UserController& users) { users.sessionObject_RPCPresentatorReceived(client); });
    return true;
}

bool DocumentSessionUIController::session_RPCControllerReceived(const Session& session, const Client& client)
{
    toUsers(session, [client](UserController& users) { users.sessionObject_RPCControllerReceived(client); });
    return true;
}

// Both entries are optional: a missing or wrongly typed Reason becomes 0 and ErrorText becomes
// empty. Reason is narrowed from 64 to 32 bits.
void DocumentSessionUIController::windowManager_error(const Manager&, const FOCDictionary& error)
{
    const auto found = error.find("Reason");
    const int64_t* reason = found == error.end() ? nullptr : std::get_if<int64_t>(&found->second);
    const auto textFound = error.find("ErrorText");
    const std::string* text = textFound == error.end() ? nullptr : std::get_if<std::string>(&textFound->second);
    // Set before posting, on the calling thread. If it were set inside the job, a dialog of reason
    // -1 arriving before the main loop ran could still appear beside the row.
    m_errorRowShown.store(true);
    toDocument([reason = reason ? int32_t(*reason) : 0, text = text ? *text : std::string()](MyDocument& document) {
        document.windowManagerError(reason, text);
    });
}

// State numbers cause no action here; window notices, closure and errors drive the document
// instead.
void DocumentSessionUIController::session_stateChanged(const Session&, int32_t) {}

// The closure code and reason are just logged. The document learns that its session closed, not
// why.
void DocumentSessionUIController::session_sessionClosure_reason_description(const Session& session, int32_t closure,
                                                                             int32_t reason,
                                                                             const std::string& description)
{
    CNSDbgLog("%s: sessionClosure delegate called, code %d, reason: %d",
              session ? session->description().c_str() : "(null)", closure, reason);
    (void)description;
    toDocument([session](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.sessionClosed();
    });
}

void DocumentSessionUIController::session_errorReason_description(const Session& session, int32_t reason,
                                                                   const std::string& description)
{
    // Raised at once for the same reason as in windowManager_error: the matching dialog may arrive
    // before this job runs.
    m_errorRowShown.store(true);
    toDocument([session, reason, description](MyDocument& document) {
        if (document.isCurrentSession(session))
            document.handleErrorReason(reason, description);
    });
}

// The window number and its visibility are passed on as they come, without looking at the session.
void DocumentSessionUIController::session_tabWindow_visible(const Session&, int32_t window, bool visible)
{
    toDocument([window, visible](MyDocument& document) { document.applyTabWindow_visible(window, visible); });
}

// Gathers the arguments into one update that owns its copies, then moves it into the job.
bool DocumentSessionUIController::session_telcoInfoUpdated_sessionInfoText_entries(
    const Session& session, const FOCLangTexts& texts, const std::string& infoText,
    const std::vector<TelcoInfo>& entries)
{
    TelcoInfoUpdate update;
    update.infoTexts = texts;
    update.telcoEntries = entries;
    // The session is reduced to its number as text here, so the job needs no session handle. A
    // null session gives "0".
    update.sessionId = std::to_string(session ? session->sessionId() : 0);
    update.sessionInfoText = infoText;
    toDocument([update = std::move(update)](MyDocument& document) { document.updateTelcoInfo(update); });
    return true;
}

}  // namespace FSpace::Client
