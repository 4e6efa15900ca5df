// MyDocument: connecting, the connection's status and errors, and taking the
// session down.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "CriticalDialogSync.h"
#include "DocumentSessionUIController.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "FOCSessionController.h"
#include "FOCWindowManager.h"
#include "MainWindowLayout.h"
#include "MonitorController.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <exception>

namespace FSpace::Client {

namespace {

// The bridge's connecting window, shown while a session opens: errors
// during the join reach the window manager's error callback through it.
constexpr int32_t ConnectingWindow = 5;

// Fills in the two texts and leaves the report's other fields, such as the reason that
// cancelConnectionWithReason tests, at their defaults.
ErrorReport formReport(std::string error, std::string hint)
{
    ErrorReport report;
    report.error = std::move(error);
    report.hint = std::move(hint);
    return report;
}

}  // namespace

// An empty key gives an empty string without a lookup, so callers may pass on a key that stands
// for no text.
std::string MyDocument::text(const std::string& key)
{
    return key.empty() ? std::string() : FFLocalizedText::shared()->stringForKeyOrDefault(key);
}

// The handler takes the place of QCoreApplication::quit in quitSoon. It is read when the quit
// timer fires, so one set after the quit was scheduled still takes effect; an empty one brings
// back the normal quit.
void MyDocument::setQuitHandler(std::function<void()> handler)
{
    m_quitHandler = std::move(handler);
}

// Logs the line and ends the client once the delay has passed. The first accepted call wins: a
// later one is dropped together with its line, even if its delay is shorter. During an automatic
// update a delayed quit is refused, while one with a zero delay still goes through.
void MyDocument::quitSoon(std::chrono::milliseconds delay, const std::string& line)
{
    // A join refused for an update ends with the update, not with the refusal.
    if (m_quitScheduled || (m_autoUpdating && delay.count() > 0))
        return;
    m_quitScheduled = true;
    // With this document as its context, the timer is dropped if the document is destroyed first,
    // so the lambda does not run on a dead object. The line is captured by value because the
    // caller's string may be gone by then.
    QTimer::singleShot(delay, this, [this, line] {
        CNSLog("%s", line.c_str());
        if (m_quitHandler)
            m_quitHandler();
        else if (QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::quit();
    });
}

void MyDocument::setFormFieldsEnabled(bool enabled)
{
    m_widgets.joinSessionClientName->setEnabled(enabled);
    m_widgets.joinSessionId->setEnabled(enabled);
    m_widgets.joinSessionPassword->setEnabled(enabled);
}

// Switches the join form between its busy and its idle state. The two directions are not mirror
// images: going busy clears the old error and hides the back and quit buttons, while going idle
// leaves these alone. cancelConnectionWithReason therefore sets them itself after calling this.
void MyDocument::showConnectingForm(bool connecting)
{
    if (m_sessionUI)
        m_sessionUI->setConnecting(connecting);
    m_widgets.joinSessionConnectionStatus->setText(
        connecting ? QString::fromStdString(text("WINDOW_MAC_SESSION_STATE_CONNECTING")) : QString());
    m_widgets.joinSessionConnectionStatus->setVisible(connecting);
    m_widgets.joinSessionCancelButton->setVisible(connecting);
    // A busy bar runs while its range is empty.
    m_widgets.joinProgressBar->setRange(0, connecting ? 0 : 1);
    m_widgets.joinProgressBar->setVisible(connecting);
    m_widgets.joinSessionButton->setVisible(!connecting);
    if (connecting) {
        m_widgets.joinMessage->hide();
        m_widgets.joinErrorMessage->clear();
        m_widgets.joinErrorHint->clear();
        m_widgets.joinErrorMessage->hide();
        m_widgets.joinErrorHint->hide();
        m_widgets.backButton->hide();
        m_widgets.sessionQuitButton->hide();
    }
    setFormFieldsEnabled(!connecting);
}

// Starts a join or a new session from the form's fields. There are two ways through: after a
// password request the existing session repeats its join with the new password; otherwise any old
// session is removed, the input is checked and a new controller and session are made. Failures on
// the second way end in cancelConnectionWithReason, which shows the error and may schedule the
// quit.
void MyDocument::clickedOnConnectSession()
{
    checkForLogTypeModifier();
    if (m_sessionUI)
        m_sessionUI->resetErrorRow();
    const std::shared_ptr<FOCSession> current = m_sessionController ? m_sessionController->getSession() : nullptr;
    const std::string password = m_widgets.joinSessionPassword->text().toStdString();
    // The flag alone is not enough: if the session has gone since the password was asked for,
    // there is nothing to repeat and a new session is made below.
    if (m_sessionShouldRejoin && current) {
        m_sessionShouldRejoin = false;
        // The clock restarts before the timer does, or the time spent typing the password would
        // count towards the connection's time-out.
        m_criticalDialogSync->restartClock();
        showConnectingForm(true);
        startSessionTimer();
        current->repeatJoinWithPassword(password);
        return;
    }
    m_sessionShouldRejoin = false;
    if (current)
        removeSession();
    const std::string name = m_widgets.joinSessionClientName->text().trimmed().toStdString();
    const std::string number = m_widgets.joinSessionId->text().trimmed().toStdString();
    if (m_sessionShouldJoin) {
        // The number is stored before it is checked, so an invalid or empty one replaces the
        // earlier value as well. The name is replaced only by one that is not empty.
        m_commandLine.sessionId = number;
        if (!name.empty())
            m_commandLine.sessionClientName = name;
    }
    if (name.empty()) {
        cancelConnectionWithReason(formReport(text("ERROR_NOUSERNAME"), text("ERROR_HINT_NOUSERNAME")));
        m_widgets.joinSessionClientName->setFocus();
        return;
    }
    // An invitation text can stand in for the number. With an empty number field and a filled
    // m_joinV2Text the join goes on, and the session is then made with an empty number; without
    // the invitation the same input stops here.
    if (m_sessionShouldJoin && !isJoinableSessionNumber(number) && m_joinV2Text.empty()) {
        cancelConnectionWithReason(
            formReport(text("VIEWERCLIENT_ERROR_INVALIDID"), text("ERROR_HINT_INVALIDSESSIONID")));
        m_widgets.joinSessionId->setFocus();
        return;
    }
    // The remote-access client's features only for the client the service
    // starts for a remote start ("-remoteaccess"): every other client is a
    // meeting client, with its chat.
    const std::shared_ptr<AbstractSessionController> controller =
        AbstractSessionController::initWithFeatures_settings<FOCSessionController>(
            m_commandLine.remoteAccess ? AbstractSessionController::FeaturesRemoteAccess
                                       : AbstractSessionController::FeaturesMeeting,
            m_settings);
    const std::string connection = m_commandLine.connection.value_or("");
    std::shared_ptr<FOCSession> session;
    // Time-out is measured from here, so the time taken to make the session counts as connecting
    // time.
    m_criticalDialogSync->restartClock();
    try {
        session = m_sessionShouldJoin ? controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
                                            name, isJoinableSessionNumber(number) ? number : std::string(), password,
                                            m_joinV2Text, connection)
                                      : controller->createMasterSessionFor_password_type_connection(
                                            name, password, m_sessionCreateType, connection);
    } catch (const std::exception& error) {
        CNSLog("Document: the session could not be made: %s", error.what());
    }
    // Covers both an exception, which leaves the pointer empty, and a controller that returned no
    // session.
    if (!session) {
        cancelConnectionWithReason(formReport(text("ERROR_CONNECTING"), text("ERROR_HINT_CONNECTING")));
        return;
    }
    if (m_sessionShouldJoin)
        CNSLog("Document: joining session %s as %s", number.c_str(), name.c_str());
    else
        CNSLog("Document: creating a session of type %d as %s", m_sessionCreateType, name.c_str());
    showConnectingForm(true);
    // The form is already busy at this point, so errors reported while the session is being set up
    // find it in the state that cancelConnectionWithReason undoes.
    initWithSession(controller, session);
    // showConnectingForm could reach m_sessionUI only if it existed before initWithSession, so the
    // state is set once more here.
    if (m_sessionUI)
        m_sessionUI->setConnecting(true);
}

void MyDocument::clickedOnCancelConnectingToSession()
{
    cancelConnectionWithReason(std::nullopt);
}

// Ends an attempt to connect and returns the form to idle, with the report's texts if there is
// one. No report means a plain cancel, as from the cancel button or a time-out: the error rows
// stay hidden, but a client started to join still schedules its quit.
void MyDocument::cancelConnectionWithReason(const std::optional<ErrorReport>& report)
{
    // Reasons 2 and 3 leave the session in place so that clickedOnConnectSession can repeat the
    // join on it. For reason 2 the session stays and no quit is scheduled; with another reason, or
    // none, a session that is not online is removed.
    const bool keepsSession = report && report->reason && (*report->reason == 2 || *report->reason == 3);
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    if (!keepsSession && !(session && session->isOnline()))
        removeSession();
    // removeSession does these two steps as well, but it is skipped when the session is kept, and
    // the timer and the reserved wait must end in that case too.
    stopSessionTimer();
    m_reservedWait.reset();
    m_criticalDialogSync->restartClock();
    if (report) {
        m_widgets.joinErrorMessage->setText(QString::fromStdString(report->error));
        m_widgets.joinErrorHint->setText(QString::fromStdString(report->hint));
    }
    // Going idle does not touch the error texts set above; it is the busy state that clears them.
    showConnectingForm(false);
    m_widgets.joinSessionConnectionStatus->clear();
    m_widgets.joinErrorMessage->setVisible(bool(report));
    m_widgets.joinErrorHint->setVisible(bool(report));
    m_widgets.joinMessage->hide();
    // Without session types to start there is no start page to go back to.
    const bool startPage = m_settings->isConferenceAllowed() || m_settings->isSupportAllowed();
    m_widgets.backButton->setVisible(startPage);
    m_widgets.sessionQuitButton->setVisible(!startPage);
    const std::string error = report ? report->error : std::string();
    const std::string hint = report ? report->hint : std::string();
    CNSLog("Join failed. Error: %s, Hint: %s", error.c_str(), hint.c_str());
    // A client started to join (the remote-access client always is) ends
    // with its join. A client the user works from the start page stays, and
    // so does one whose form now asks for the password: ending it would take
    // the form away before the password could be typed.
    if (m_startedToJoin && !keepsSession)
        quitSoon(m_timing.quitAfterFailedJoin, "Terminating app after failure to join remote session. Error: " +
                                                   error + ", Hint: " + hint);
}

// The order matters: the cancel enables all the form's fields again, so the name can be locked
// only afterwards. The flag set here makes the next click on connect repeat the join with the
// typed password instead of building a new session.
void MyDocument::cancelConnectionWithReasonAndMakePasswordFirstResponder(const ErrorReport& report)
{
    cancelConnectionWithReason(report);
    m_widgets.joinSessionClientName->setEnabled(false);
    hideSessionIdTextField();
    showPasswordTextField();
    m_sessionShouldRejoin = true;
    m_widgets.joinSessionPassword->setFocus();
}

// Shows the report while the attempt stays alive: session and status timer are left as they are,
// the bar stays busy and the cancel button remains as the way out.
void MyDocument::waitForReservedSession(const ErrorReport& report)
{
    // The bypass is held as a member because the wait outlasts this call. A repeated report keeps
    // the existing one. It is released when the attempt is cancelled, when the session's layout
    // appears or when the session is removed.
    if (!m_reservedWait)
        m_reservedWait = std::make_unique<CriticalDialogSync::Bypass>(*m_criticalDialogSync);
    m_widgets.joinErrorMessage->setText(QString::fromStdString(report.error));
    m_widgets.joinErrorHint->setText(QString::fromStdString(report.hint));
    m_widgets.joinErrorMessage->show();
    m_widgets.joinErrorHint->show();
    m_widgets.joinSessionConnectionStatus->clear();
    // The status timer may still write its text into this label on each tick, so the label is
    // hidden as well as cleared.
    m_widgets.joinSessionConnectionStatus->hide();
    m_widgets.joinSessionCancelButton->show();
    m_widgets.joinProgressBar->setRange(0, 0);
    m_widgets.joinProgressBar->show();
    m_widgets.joinSessionButton->hide();
    m_widgets.joinMessage->hide();
    setFormFieldsEnabled(false);
}

void MyDocument::handleErrorReason(int32_t reason, const std::string& description)
{
    CNSDbgLog("errorReason: %d", reason);
    // Read before any action runs, because whether a password had been entered helps decide which
    // report the reason gets.
    const bool passwordTyped = !m_widgets.joinSessionPassword->text().isEmpty();
    const ErrorReport report = errorReportFor(reason, description, passwordTyped, &MyDocument::text);
    switch (report.action) {
    case ErrorAction::Cancel:
        cancelConnectionWithReason(report);
        break;
    case ErrorAction::CancelFocusNumber:
        cancelConnectionWithReason(report);
        m_widgets.joinSessionId->setFocus();
        break;
    case ErrorAction::CancelAskPassword:
        cancelConnectionWithReasonAndMakePasswordFirstResponder(report);
        break;
    case ErrorAction::WaitForReservedSession:
        waitForReservedSession(report);
        break;
    }
}

// The parameter hides the method text() here, so a localized text cannot be looked up in this body
// without qualifying the name.
void MyDocument::windowManagerError(int32_t reason, const std::string& text)
{
    handleErrorReason(reason, text);
}

// Code 101 keeps the attempt waiting, with the date in the hint if one came; code 100 cancels it.
// Other codes return before the focus is moved.
void MyDocument::joinReservationError(int32_t code, const std::optional<std::string>& date)
{
    if (code == 101) {
        ErrorReport report = formReport(text("SESSIONPLANNER_NOTSTARTED_NOTIME"), std::string());
        if (date && !date->empty())
            report.hint = text("SESSIONPLANNER_NOTSTARTED") + " " + *date;
        waitForReservedSession(report);
    } else if (code == 100) {
        cancelConnectionWithReason(formReport(text("SESSIONPLANNER_DOESNOTEXIST"), std::string()));
    } else {
        return;
    }
    m_widgets.joinSessionId->setFocus();
}

// Drops the waiting attempt and starts a fresh one with the given number. The number must be in
// the field before clickedOnConnectSession runs, since that method reads it from there.
void MyDocument::joinReservedSession(const std::string& number)
{
    m_joiningReservedSession = true;
    // A reserved session's start is no failed join.
    const bool startedToJoin = m_startedToJoin;
    // With the flag down, cancelConnectionWithReason does not schedule a quit. It is restored
    // before connecting, so a failure of the new join ends the client as usual.
    m_startedToJoin = false;
    cancelConnectionWithReason(std::nullopt);
    m_startedToJoin = startedToJoin;
    m_widgets.joinSessionId->setText(QString::fromStdString(number));
    clickedOnConnectSession();
    m_joiningReservedSession = false;
}

// The timer is made once and reused, so repeated calls, as from a rejoin, do not connect
// checkSessionStatus a second time.
void MyDocument::startSessionTimer()
{
    if (!m_statusTimer) {
        m_statusTimer = new QTimer(this);
        connect(m_statusTimer, &QTimer::timeout, this, [this] { checkSessionStatus(); });
    }
    m_statusTimer->setInterval(m_timing.statusTick);
    if (!m_statusTimer->isActive())
        m_statusTimer->start();
}

void MyDocument::stopSessionTimer()
{
    if (m_statusTimer)
        m_statusTimer->stop();
}

// Runs on each tick while connecting: it updates the status text, stops the timer once the session
// is online and gives up after the time limit.
void MyDocument::checkSessionStatus()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    if (!m_statusTimer || !m_statusTimer->isActive() || !session)
        return;
    // The clock stands still while a dialog asks the user.
    if (m_criticalDialogSync->bypassTimeOut())
        m_criticalDialogSync->restartClock();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        CriticalDialogSync::Clock::now() - m_criticalDialogSync->timeStartedSession());
    m_widgets.joinSessionConnectionStatus->setText(QString::fromStdString(connectingStatusText(
        elapsed, text("WINDOW_MAC_SESSION_STATE_CONNECTING"), text("SESSION_LIST_CLIENT_CONNTIME"), m_timing)));
    // Tested before the time limit, so a session that came online just as the limit passed is
    // kept.
    if (session->isOnline()) {
        stopSessionTimer();
        return;
    }
    if (!connectTimedOut(elapsed, m_timing))
        return;
    CNSLog("Document: the connection timed out");
    cancelConnectionWithReason(std::nullopt);
    showTimeOutAlert();
}

// open() returns at once, so the alert has to live on the heap; it deletes itself when closed, or
// goes with its parent document.
void MyDocument::showTimeOutAlert()
{
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Alert"),
                                  QStringLiteral("TimeOut! Session aborted!"), QMessageBox::Ok, this);
    alert->setObjectName("timeOutAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

// The planner takes precedence. While the remote manager is starting, nothing is done here and the
// form stays as it is.
void MyDocument::sessionWindowShown()
{
    if (m_conferencePlannerActive)
        showPlanner();
    else if (!m_remoteManagerStarting)
        finalizeInitWithSessionAndShowSideBar();
}

// Moves from the join form to the session's layout. A viewing mode other than 0 makes the call do
// nothing; removeSession sets it back to 0, which lets the next session through.
void MyDocument::finalizeInitWithSessionAndShowSideBar()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    if (m_viewingMode != 0 || !session)
        return;
    if (const std::shared_ptr<FOCWindowManager> manager = m_sessionController->getWindowManager())
        manager->applyPermissions();
    updateListTitleFonts();
    stopSessionTimer();
    m_reservedWait.reset();
    showConnectingForm(false);
    m_widgets.joinSessionConnectionStatus->clear();
    joinAllSpaces();
    // The window stays shown, the remote-access client's too: it is the
    // desk's one sign that someone is in.
    showSessionLayout(session->sessionId());
    initRemoteViewer();
    // The monitor tab shows the session's monitors and qualities from the
    // start, not from the first change of permissions.
    m_monitorController->updateMonitorAreaSize();
}

void MyDocument::sessionClosed()
{
    CNSLog("Document: the session closed");
    removeSession();
    // The remote-access client ends with its session: its window closes, and
    // with the last window the application. (The window manager's report of
    // the destroyed session, which would close it, no longer reaches a
    // document that has removed its session.) A meeting client stays, its end
    // page saying that the session ended.
    if (m_commandLine.remoteAccess) {
        close();
        return;
    }
    navigateToFinishScreen();
}

// Compares identity, not session numbers. The test for null comes first because a controller
// without a session would otherwise match a null argument.
bool MyDocument::isCurrentSession(const std::shared_ptr<FOCSession>& session) const
{
    return session && m_sessionController && m_sessionController->getSession() == session;
}

// Takes the session down and resets what belonged to it. The flag makes a nested call return at
// once, should ending the session lead back here.
void MyDocument::removeSession()
{
    if (m_removeSessionInProgress)
        return;
    m_removeSessionInProgress = true;
    CNSDbgLog("removeSession");
    stopSessionTimer();
    m_reservedWait.reset();
    // The transfer log is fetched before endSession, while the session can still be reached
    // through the controller.
    if (const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr)
        m_strSessionLog = session->getSessionTransferLog();
    endSession();
    // The server's recording was this session's.
    changedServerRecordState(false);
    observeSystemSleep(false);
    stopLoginSessionWatcher();
    m_viewingMode = 0;
    m_widgets.remoteToolbar->hide();
    m_atBorder = false;
    m_removeSessionInProgress = false;
}

// m_sessionController must be set before this is called, since it is used without a check; a
// missing window manager is tolerated. The status timer counts from the clock that
// clickedOnConnectSession restarted.
void MyDocument::initSessionWindows(const std::shared_ptr<FOCSession>& session)
{
    m_didRejectSystemSleepRequest = false;
    observeSystemSleep(true);
    startLoginSessionWatcher();
    startSessionTimer();
    if (const std::shared_ptr<FOCWindowManager> manager = m_sessionController->getWindowManager())
        manager->showWindow_forSession_userData(ConnectingWindow, session, nullptr);
}

}  // namespace FSpace::Client
