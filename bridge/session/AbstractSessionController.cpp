/*
 * Connects one adopted session, its sharing adapter and its chat with the user interface's
 * controller. A session made by one of the factory methods takes effect through
 * setupSession_withAppFilter, runs from startSession and ends in shutdownSession. Events travel
 * the other way: a callback fetches the controller through getUIController and calls it directly,
 * while participant changes are queued through onMainLoop first. The shared pointers are copied or
 * swapped under m_lock, and the copies are then used without it, so an object stays alive for the
 * length of a call even if another thread drops it.
 */
#include "AbstractSessionController.h"

#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "PlatMainLoop.h"
#include "SessionClosingRule.h"

namespace FSpace {

namespace {

// Cuts from the first to the last character that is not a blank; blanks inside the text stay. For
// "  Ann " the first is at 2 and the last at 4, so the length is 4 - 2 + 1 = 3 and the result is
// "Ann".
std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    // Empty or all-blank text has no such character. Without this return, substr would be given
    // npos as its start and throw std::out_of_range.
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

AbstractSessionController::AbstractSessionController(int64_t featureSet, const FRef<FOCSettings>& settings)
    : m_featureSet(featureSet), m_settings(settings)
{
}

AbstractSessionController::~AbstractSessionController() = default;

void AbstractSessionController::makeWindowManager()
{
    // weak_from_this yields an empty pointer until a shared_ptr owns the object, so this cannot
    // move into the constructor; initWithFeatures_settings calls it right after make_shared.
    m_windowManager = FOCWindowManager::windowManagerFor(weak_from_this());
}

void AbstractSessionController::setUIController(const std::shared_ptr<FOCSessionUIController>& controller)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_uiController = controller;
    }
    // The back link is set after the lock is released, because a controller that asks for
    // getUIController in return would otherwise block on the same non-recursive mutex. A null
    // controller just clears the stored reference, and later events then find no receiver.
    if (controller) {
        controller->setSessionController(shared_from_this());
    }
}

std::shared_ptr<FOCSessionUIController> AbstractSessionController::getUIController() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Gives the caller a strong reference for the duration of its call, or null if no controller
    // was set or it has already been destroyed.
    return m_uiController.lock();
}

std::shared_ptr<FOCSession> AbstractSessionController::createMasterSessionFor_password_type_connection(
    const std::string& name, const std::string& password, int32_t type, const std::string& connection)
{
    return FOCSession::sessionAsMaster(name, password, m_settings, m_windowManager, type, connection);
}

std::shared_ptr<FOCSession> AbstractSessionController::createClientSessionFor_sessionID_password_joinV2Text_connection(
    const std::string& name, const std::string& sessionId, const std::string& password, const std::string& joinV2Text,
    const std::string& connection)
{
    return FOCSession::sessionAsClient(name, sessionId, password, m_settings, m_windowManager, joinV2Text,
                                       connection);
}

std::shared_ptr<FOCSession> AbstractSessionController::createRemoteSessionFor_remoteGUID_userGUID_remoteClientName(
    const std::string& server, const FGUID& remoteGUID, const FGUID& userGUID, const std::string& remoteClientName)
{
    return FOCSession::remoteSessionForServer(server, remoteGUID, userGUID, remoteClientName, m_settings,
                                              m_windowManager);
}

// Stores the session first, then connects the delegates, builds the adapters without the lock and
// finally swaps them in under it. Stopping and detaching adapters is the work of removeSession;
// here the pointers are merely replaced.
void AbstractSessionController::setupSession_withAppFilter(const std::shared_ptr<FOCSession>& session,
                                                           const FOCDesktopSharingAdapter::ApplicationFilter& filter)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Repeating the call with the adopted session must not build a second set of adapters.
        // Null counts as well: with nothing adopted, passing null returns here.
        if (session == m_session) {
            return;
        }
        m_session = session;
    }
    if (session) {
        // The session receives its delegates here, ahead of startSession, so that events raised
        // while it starts already have a receiver.
        session->setDelegate(shared_from_this());
        session->setClientDelegate(shared_from_this());
    }
    auto sharing = FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, filter);
    std::shared_ptr<FOCChat> chat;
    // The sharing adapter is created even for a null session, but the chat dereferences the
    // session to reach its core object and therefore needs a real one.
    if (m_featureSet == FeaturesMeeting && session) {
        chat = std::make_shared<FOCChat>(session, FReference<FComSession>(session->getFComSession().get()));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_desktopSharing = std::move(sharing);
    // Outside the meeting client m_chat is left alone; it stays null there, since this is the one
    // place that fills it.
    if (m_featureSet == FeaturesMeeting) {
        m_chat = std::move(chat);
    }
}

// The user interface is told first, so it can prepare before anything runs, and the session starts
// last, when the adapters are already running. Missing parts are skipped, but the user interface
// is notified even if the session passed to it is null.
void AbstractSessionController::startSession()
{
    const std::shared_ptr<FOCSession> session = getSession();
    if (const auto ui = getUIController()) {
        ui->sessionController_willStartSession(shared_from_this(), session);
    }
    if (const auto sharing = getDeskSharingAdapter()) {
        sharing->start();
    }
    if (m_featureSet == FeaturesMeeting) {
        if (const auto chat = getChatAdapter()) {
            chat->start();
        }
    }
    if (session) {
        session->start();
    }
}

// Stops the adapters and cuts the links between them, the session and this controller, but keeps
// the stored pointers: getSession still returns the session afterwards. releaseResources and
// shutdownSession are what let go of them.
void AbstractSessionController::removeSession()
{
    if (const auto sharing = getDeskSharingAdapter()) {
        // Stopping comes first, while the adapter still has its delegate and its session;
        // reversing the steps would make it stop without either.
        sharing->stop();
        sharing->setDelegate(nullptr);
        sharing->setSession(nullptr);
    }
    if (const auto chat = getChatAdapter()) {
        chat->stop();
        chat->shutdown();
    }
    if (const auto session = getSession()) {
        session->setClientDelegate(nullptr);
        session->setDelegate(nullptr);
    }
}

void AbstractSessionController::releaseResources()
{
    // These locals outlive the locked block, so the adapters' destructors run without m_lock and
    // may lead back into this class. A thread that fetched an adapter earlier holds its own
    // reference, and the object then lives until that thread is done.
    std::shared_ptr<FOCDesktopSharingAdapter> sharing;
    std::shared_ptr<FOCChat> chat;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        sharing = std::move(m_desktopSharing);
        chat = std::move(m_chat);
    }
    // Released here, outside the lock.
}

// The order matters: removeSession must still find m_session to clear its delegates, and closing
// comes last, when the session no longer has this controller as a delegate. A second call finds
// null pointers throughout and does nothing.
void AbstractSessionController::shutdownSession()
{
    removeSession();
    releaseResources();
    std::shared_ptr<FOCSession> session;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taken out of the member before closing, so other threads see no adopted session from
        // here on, and closeSession runs without the lock.
        session = std::move(m_session);
    }
    if (session) {
        session->closeSession(true);
    }
}

// Returns a copy of the shared pointer made under the lock, as do the two adapter getters below.
// Callers keep that copy in a local and test it for null, rather than calling the getter twice,
// because the main thread may swap the member in between.
std::shared_ptr<FOCSession> AbstractSessionController::getSession() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_session;
}

std::shared_ptr<FOCChat> AbstractSessionController::getChatAdapter() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_chat;
}

std::shared_ptr<FOCDesktopSharingAdapter> AbstractSessionController::getDeskSharingAdapter() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_desktopSharing;
}

void AbstractSessionController::setUserAliasName(const std::string& alias)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An alias of nothing but blanks is stored as empty, which makes getUserAliasName fall back to
    // the default name.
    m_userAliasName = trimmed(alias);
}

// Returns the stored alias, or fills it in from getDefaultUserName when it is empty. The default
// is stored too, so it is kept until the alias is set again.
std::string AbstractSessionController::getUserAliasName()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_userAliasName.empty()) {
            return m_userAliasName;
        }
    }
    // The lock above has been released by now: setUserAliasName takes the same mutex, which is not
    // recursive, and getDefaultUserName may be a subclass's code. Reading the member again
    // afterwards returns the trimmed form.
    setUserAliasName(getDefaultUserName());
    std::lock_guard<std::mutex> guard(m_lock);
    return m_userAliasName;
}

bool AbstractSessionController::sendNativeClientSuggestionToClient(int32_t clientId)
{
    if (const auto chat = getChatAdapter()) {
        chat->sendControlMessage_withType_toUser("Native client suggestion", ChatControl, clientId);
    }
    // True is also the answer when there is no chat and nothing was sent, so it does not confirm
    // delivery.
    return true;
}

void AbstractSessionController::toggleRecordSession()
{
    const auto sharing = getDeskSharingAdapter();
    const auto session = getSession();
    // Both parts are needed: the adapter knows whether recording is permitted, the session holds
    // the state. The new value is the opposite of the state just read, so a session that is
    // recording is asked to stop. The user interface hears of changes through
    // sessionObject_changedServerRecordState.
    if (sharing && session && sharing->isRecordingAllowed()) {
        session->setServerSideRecordState(!session->getServerSideRecordState());
    }
}

bool AbstractSessionController::isRecordingAllowed() const
{
    const auto sharing = getDeskSharingAdapter();
    return sharing && sharing->isRecordingAllowed();
}

bool AbstractSessionController::remoteClientElevationRequired() const
{
    const auto sharing = getDeskSharingAdapter();
    return sharing && sharing->remoteClientElevationRequired();
}

void AbstractSessionController::requestRemoteClientElevationAsUser_withPassword(const std::string& user,
                                                                                const std::string& password)
{
    if (const auto sharing = getDeskSharingAdapter()) {
        sharing->requestRemoteClientElevationAsUser_withPassword(user, password);
    }
}

bool AbstractSessionController::handleClientLeft(const FOCClient& client) const
{
    const auto session = getSession();
    // The pointers are checked first because the rule takes the session and the settings by
    // reference; without either, the answer is that the session stays open.
    return session && m_settings &&
           closesAfterClientLeft(*session, *m_settings, static_cast<unsigned>(client.clientId()));
}

// Queues a notice together with the code that delivers it. Calling shared_from_this here requires
// that a shared_ptr owns this controller, which initWithFeatures_settings ensures.
void AbstractSessionController::onMainLoop(Notice notice)
{
    // The controller is held by each batch's job, not taken for every notice.
    const bool queued = m_notices.addMaking(std::move(notice), [this] {
        return [self = shared_from_this()](const Notice& n) {
            // Looked up at delivery, not when the notice was raised: a controller replaced in the
            // meantime means the new one is told, and one that has gone means the notice is
            // dropped.
            const auto ui = self->getUIController();
            if (!ui) {
                return;
            }
            // The kind decides which fields count: willClose is read for Left alone, and Close
            // uses just the session, so its client may be null.
            switch (n.kind) {
            case Notice::Joined:
                ui->client_joinedSession(n.client, n.session);
                break;
            case Notice::Updated:
                ui->client_updatedInSession(n.client, n.session);
                break;
            case Notice::Left:
                ui->client_leftSession_sessionWillClose(n.client, n.session, n.willClose);
                break;
            case Notice::Close:
                ui->closeSession(n.session);
                break;
            }
        };
    });
    // A notice that cannot be queued is logged and dropped. Delivering it directly would call the
    // user interface on the raising thread, which participant notices must avoid.
    if (!queued) {
        CNSLog("SessionController: no main loop, a participant notice is lost");
    }
}

// --- The session's callbacks ---------------------------------------------------

void AbstractSessionController::sessionObject_stateChanged(const Session& session, int32_t state)
{
    CNSDbgLog("SessionController stateChanged: %d", state);
    // The plain forwarding handlers below follow this pattern: take a strong reference, then call
    // on the raising thread with m_lock free, so the controller may call back into this class.
    // With no controller the event is dropped and not kept for later.
    if (const auto ui = getUIController()) {
        ui->session_stateChanged(session, state);
    }
}

void AbstractSessionController::sessionObject_sessionClosure_reason_description(const Session& session,
                                                                                int32_t closure, int32_t reason,
                                                                                const std::string& description)
{
    CNSDbgLog("SessionController sessionClosure: %d reason: %d", closure, reason);
    if (const auto ui = getUIController()) {
        ui->session_sessionClosure_reason_description(session, closure, reason, description);
    }
}

void AbstractSessionController::sessionObject_errorReason_description(const Session& session, int32_t reason,
                                                                      const std::string& description)
{
    CNSDbgLog("SessionController errorReason: %d", reason);
    if (const auto ui = getUIController()) {
        ui->session_errorReason_description(session, reason, description);
    }
}

void AbstractSessionController::
    sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session& session, int32_t reason, int32_t errorAction, bool showModal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool showError)
{
    CNSDbgLog("SessionController sessionErrorDialogReason: %d action: %d", reason, errorAction);
    const auto ui = getUIController();
    // A true result means the controller has dealt with the error, and nothing more happens. If it
    // returns false or there is no controller, showError decides: true passes the reason and
    // description on as a plain error, false ends it silently.
    if (ui && ui->session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
                  session, reason, errorAction, showModal, description, hint, lastErrors, showError)) {
        return;
    }
    // Without the dialog, the error goes the plain way, through this class's
    // own handler so that a subclass hears it too.
    if (showError) {
        sessionObject_errorReason_description(session, reason, description);
    }
}

void AbstractSessionController::sessionObject_joinReservationError_date(const Session& session, int32_t error,
                                                                        std::optional<FOCDate> date)
{
    CNSDbgLog("SessionController joinReservationError: %d", error);
    if (const auto ui = getUIController()) {
        ui->session_joinReservationError_date(session, error, date);
    }
}

void AbstractSessionController::sessionObject_joinReservedSession(const Session& session, int32_t sessionNumber)
{
    CNSDbgLog("SessionController joinReservedSession: %d", sessionNumber);
    if (const auto ui = getUIController()) {
        ui->session_joinReservedSession(session, sessionNumber);
    }
}

void AbstractSessionController::permissionsChangedForSessionObject(const Session& session)
{
    CNSDbgLog("SessionController permissionsChanged");
    if (const auto ui = getUIController()) {
        ui->permissionsChangedForSession(session);
    }
}

std::optional<FOCDictionary> AbstractSessionController::sessionObject_getLoginAuthorizationForUserName(
    const Session& session, const FOCDictionary& request)
{
    CNSDbgLog("SessionController getLoginAuthorizationForUserName");
    const auto ui = getUIController();
    // The session needs the answer as a return value, so this runs synchronously and cannot go
    // through the main-loop queue. Without a controller the result is nullopt, the same as a
    // controller that supplies nothing.
    return ui ? ui->session_getLoginAuthorizationForUserName(session, request) : std::nullopt;
}

void AbstractSessionController::sessionObject_loginSucceeded(const Session& session, const FOCDictionary& login)
{
    CNSDbgLog("SessionController loginSucceeded");
    if (const auto ui = getUIController()) {
        ui->session_loginSucceeded(session, login);
    }
}

void AbstractSessionController::sessionObject_loginFailedWithErrorCode_reason_context(const Session& session,
                                                                                      uint32_t code, uint32_t reason,
                                                                                      const std::string& context)
{
    CNSDbgLog("SessionController loginFailedWithErrorCode: %u reason: %u", code, reason);
    if (const auto ui = getUIController()) {
        ui->session_loginFailedWithErrorCode_reason_context(session, code, reason, context);
    }
}

std::optional<FOCDictionary> AbstractSessionController::sessionObject_getUserCredentialsForProxy_userName(
    const Session& session, const std::string& proxy, const std::string& userName)
{
    CNSDbgLog("SessionController getUserCredentialsForProxy");
    const auto ui = getUIController();
    return ui ? ui->session_getUserCredentialsForProxy_userName(session, proxy, userName) : std::nullopt;
}

void AbstractSessionController::sessionObject_reservationReceived(const Session& session,
                                                                  const std::shared_ptr<FOCReservation>& reservation)
{
    CNSDbgLog("SessionController reservationReceived");
    if (const auto ui = getUIController()) {
        ui->session_reservationReceived(session, reservation);
    }
}

void AbstractSessionController::sessionObject_tabWindow_visible(const Session& session, int32_t window, bool visible)
{
    CNSDbgLog("SessionController tabWindow: %d visible: %d", window, visible ? 1 : 0);
    if (const auto ui = getUIController()) {
        ui->session_tabWindow_visible(session, window, visible);
    }
}

void AbstractSessionController::sessionObject_control_enabled(const Session& session, int32_t control, bool enabled)
{
    CNSDbgLog("SessionController control: %d enabled: %d", control, enabled ? 1 : 0);
    if (const auto ui = getUIController()) {
        ui->session_control_enabled(session, control, enabled);
    }
}

void AbstractSessionController::sessionObject_agentUsersReceived(const Session& session,
                                                                 const std::vector<FOCDictionary>& users)
{
    CNSDbgLog("SessionController agentUsersReceived: %zu", users.size());
    if (const auto ui = getUIController()) {
        ui->session_agentUsersReceived(session, users);
    }
}

void AbstractSessionController::restartDesktopSharing(const Session&)
{
    CNSDbgLog("SessionController restartDesktopSharing");
    if (const auto sharing = getDeskSharingAdapter()) {
        // Restarts the existing adapter, which keeps its session and delegate; neither the adopted
        // session nor the chat is touched.
        sharing->stop();
        sharing->start();
    }
}

void AbstractSessionController::sessionObject_changedServerRecordState(const Session& session, bool recording)
{
    CNSDbgLog("SessionController changedServerRecordState: %d", recording ? 1 : 0);
    if (const auto ui = getUIController()) {
        ui->session_changedServerRecordState(session, recording);
    }
}

void AbstractSessionController::sessionObject_opusCodecEnabled(const Session& session, bool enabled)
{
    // This setting goes back into the session that raised it, and the user interface is not told.
    if (session) {
        session->setAudioProtocolSupported(enabled);
    }
}

void AbstractSessionController::sessionObject_telcoInfoUpdated_sessionInfoText_entries(
    const Session& session, const FOCLangTexts& texts, const std::string& infoText,
    const std::vector<TelcoInfo>& entries)
{
    if (const auto ui = getUIController()) {
        ui->session_telcoInfoUpdated_sessionInfoText_entries(session, texts, infoText, entries);
    }
}

void AbstractSessionController::sessionObject_videoQualitySelectionAllowed(const Session& session, bool allowed)
{
    if (const auto ui = getUIController()) {
        ui->session_videoQualitySelectionAllowed(session, allowed);
    }
}

std::string AbstractSessionController::localizedStringForKey(const std::string& key)
{
    // Answered from the shared text table, so lookups work even when no controller is set.
    return FFLocalizedText::shared()->stringForKey(key);
}

FOCLangTexts AbstractSessionController::localizedStringsForKey(const std::string& key)
{
    return FFLocalizedText::shared()->allStringsForKey(key);
}

void AbstractSessionController::sessionObject_receivedRebootRequestFromClient(const Session& session,
                                                                              uint32_t clientId)
{
    if (const auto ui = getUIController()) {
        ui->session_receivedRebootRequestFromClient(session, clientId);
    }
}

// --- Participants ----------------------------------------------------------------

void AbstractSessionController::sessionObject_clientJoined(const Session& session, const Client& client)
{
    // The -1 in the log stands for a null client; the notice is queued all the same, so the user
    // interface can receive a null client.
    CNSDbgLog("SessionController clientJoined: %d", client ? client->clientId() : -1);
    onMainLoop({Notice::Joined, session, client});
}

void AbstractSessionController::sessionObject_clientUpdated(const Session& session, const Client& client)
{
    CNSDbgLog("SessionController clientUpdated: %d", client ? client->clientId() : -1);
    onMainLoop({Notice::Updated, session, client});
}

// Reports the departure and, if the closing rule says so, asks for the session to be closed. A
// departure that ends the session queues Left with willClose true and then Close; another one
// queues just Left with false. A null client skips the rule and counts as not closing.
void AbstractSessionController::sessionObject_clientLeft(const Session& session, const Client& client)
{
    CNSDbgLog("SessionController clientLeft: %d", client ? client->clientId() : -1);
    // Decided here, on the raising thread; both notices keep their order on
    // the main loop.
    const bool willClose = client && handleClientLeft(*client);
    onMainLoop({Notice::Left, session, client, willClose});
    if (willClose) {
        CNSLog("SessionController clientLeft: removing session");
        // This merely asks the user interface to close; the session stays adopted until
        // shutdownSession is called.
        onMainLoop({Notice::Close, session, nullptr});
    }
}

void AbstractSessionController::sessionObject_RPCPresentatorReceived(const Session& session, const Client& client)
{
    CNSDbgLog("SessionController RPCPresentatorReceived");
    // Forwarded at once on the raising thread, unlike the joined and updated notices, so it can
    // reach the user interface before a notice about the same participant that is still queued.
    if (const auto ui = getUIController()) {
        ui->session_RPCPresentatorReceived(session, client);
    }
}

void AbstractSessionController::sessionObject_RPCControllerReceived(const Session& session, const Client& client)
{
    CNSDbgLog("SessionController RPCControllerReceived");
    if (const auto ui = getUIController()) {
        ui->session_RPCControllerReceived(session, client);
    }
}

// --- The window manager's callbacks ------------------------------------------------

void AbstractSessionController::windowManager_stateChanged(const Manager& manager, const FOCDictionary& state)
{
    if (const auto ui = getUIController()) {
        ui->windowManager_stateChanged(manager, state);
    }
}

// Passes on the end of the adopted session and ignores others. If the last number is 42, a notice
// for 42 is forwarded and one for 41 is not. With nothing adopted, as after shutdownSession, no
// notice passes.
void AbstractSessionController::windowManager_sessionDestroyed(const Manager& manager, int32_t sessionId)
{
    const auto session = getSession();
    // The session has closed by now: its facade answers 0 for the current
    // number but keeps the last one.
    if (!session || session->lastSessionId() != sessionId) {
        return;
    }
    if (const auto ui = getUIController()) {
        ui->windowManager_sessionDestroyed(manager, sessionId);
    }
}

// Errors are forwarded without comparing session numbers, in contrast to
// windowManager_sessionDestroyed, so they arrive even when no session is adopted.
void AbstractSessionController::windowManager_error(const Manager& manager, const FOCDictionary& error)
{
    if (const auto ui = getUIController()) {
        ui->windowManager_error(manager, error);
    }
}

}  // namespace FSpace
