// MyDocument: the File and Session menus, their validation, and the small
// actions behind them.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "FComSession.h"
#include "FOCSession.h"
#include "LogController.h"
#include "LoginController.h"
#include "SessionErrorController.h"
#include "TaskRelayClient.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>

namespace FSpace::Client {

namespace {

QAction* addItem(QMenu* menu, const char* title, const char* name, int tag = 0)
{
    QAction* action = menu->addAction(QString::fromUtf8(title));
    action->setObjectName(name);
    // A tag of 0 means none: the action's data stays invalid, and findItemWithTag passes over it.
    if (tag)
        action->setData(tag);
    return action;
}

}  // namespace

// Run this once, after any menu that should stand to the right of File has been added. Each call
// appends a further Session menu and overwrites the pointers in m_menus.
void MyDocument::buildDocumentMenus()
{
    QMenuBar* bar = menuBar();
    // Taken before File exists, so its first entry is the menu that File must precede. On an empty
    // bar the null position makes insertMenu append.
    const QList<QAction*> before = bar->actions();
    // File comes first: the automatic join hides its first two items.
    auto* file = new QMenu(QStringLiteral("File"), bar);
    file->setObjectName("fileMenu");
    bar->insertMenu(before.isEmpty() ? nullptr : before.first(), file);
    m_menus.file = file;
    m_menus.newSession = addItem(file, "New Session", "newSessionAction");
    connect(m_menus.newSession, &QAction::triggered, this, [this] { navigateToStartScreen(); });
    m_menus.attendSession = addItem(file, "Attend a Session", "attendSessionAction");
    connect(m_menus.attendSession, &QAction::triggered, this, [this] { navigateToJoinConferenceView(); });
    file->addSeparator();
    m_menus.closeSession = addItem(file, "Close Session", "closeSessionAction");
    connect(m_menus.closeSession, &QAction::triggered, this, [this] { close(); });

    QMenu* session = bar->addMenu(QStringLiteral("Session"));
    session->setObjectName("sessionMenu");
    m_menus.session = session;
    m_menus.recordSession = addItem(session, "Record Session", "recordSessionAction");
    m_menus.recordSession->setCheckable(true);
    // Bound to triggered, not toggled: validateMenuItem sets this check mark from the session's
    // state, and with toggled that refresh would itself switch the recording.
    connect(m_menus.recordSession, &QAction::triggered, this, [this] { toggleRecordSession(); });
    m_menus.protocolLog = addItem(session, "Protocol/Log", "protocolLogAction");
    connect(m_menus.protocolLog, &QAction::triggered, this, [this] { clickedOnShowProtocolLog(); });
    m_menus.showLog = addItem(session, "Log", "showLogAction");
    connect(m_menus.showLog, &QAction::triggered, this, [this] { clickedOnShowLog(); });
    session->addSeparator();
    m_menus.elevation = addItem(session, "Elevate Remote Control Rights", "elevationAction");
    connect(m_menus.elevation, &QAction::triggered, this, [this] { showRightsElevationDialogWith(std::nullopt); });
    m_menus.userManagerLogin = addItem(session, "Show User Manager", "userManagerLoginAction");
    connect(m_menus.userManagerLogin, &QAction::triggered, this, [] { CNSDbgLog("showUserManagerLogin"); });
    m_menus.remoteManagerLogin = addItem(session, "Show Remote Manager", "remoteManagerLoginAction");
    connect(m_menus.remoteManagerLogin, &QAction::triggered, this, [] { CNSDbgLog("showRemoteManagerLogin"); });
    session->addSeparator();
    QAction* keyHelper = addItem(session, "Key-Event Helper", "keyEventHelperAction", KeyEventHelperTag);
    keyHelper->setCheckable(true);
    // Here toggled is wanted, so the relay follows the check mark even when code changes it with
    // setChecked.
    connect(keyHelper, &QAction::toggled, this, [](bool on) { TaskRelayClient::useDispatcherTool(on); });
    QAction* restart = addItem(session, "Restart", "restartAction", RestartTag);
    connect(restart, &QAction::triggered, this, [] { CNSDbgLog("clickedOnRestart"); });

    // The widgets' build: the helper's item only where the settings use the
    // helper; the restart item never.
    if (m_settings.isNull() || !m_settings->usePrivilegedHelper()) {
        // Missing settings count as no helper. The relay is told directly because the item starts
        // unchecked, and no toggled signal would come from unchecking it again.
        TaskRelayClient::useDispatcherTool(false);
        keyHelper->setVisible(false);
    }
    restart->setVisible(false);

    // Items are validated just before their menu opens, so an enabled state can be out of date
    // between two openings. The lambda copies the menu pointer, since the loop variable is gone by
    // the time the signal arrives.
    for (QMenu* menu : {file, session})
        connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            for (QAction* action : menu->actions())
                action->setEnabled(validateMenuItem(action));
        });
}

// Depth-first search that returns the first match, or null if there is none. An item's own tag is
// tested before its submenu is entered, so a parent wins over a child with the same tag.
QAction* MyDocument::findItemWithTag(int tag, const QList<QAction*>& items)
{
    for (QAction* item : items) {
        if (item->isSeparator())
            continue;
        // The validity test matters for tag 0: invalid data converts to 0, so without it a search
        // for 0 would return the first untagged item.
        if (item->data().isValid() && item->data().toInt() == tag)
            return item;
        if (QMenu* sub = item->menu())
            if (QAction* found = findItemWithTag(tag, sub->actions()))
                return found;
    }
    return nullptr;
}

// Returns whether the item may be enabled, and for the record item also refreshes its check mark.
// Items without a rule here, separators included, come back enabled.
bool MyDocument::validateMenuItem(QAction* item)
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    if (item == m_menus.recordSession) {
        // Qt flips a checkable item on each click, whatever the server then does. Setting the mark
        // from the session's record state on the next opening puts it right again; without a
        // session it is cleared.
        item->setChecked(session && session->getServerSideRecordState());
        return m_sessionController && m_sessionController->isRecordingAllowed();
    }
    if (item == m_menus.elevation)
        return m_sessionController && m_sessionController->remoteClientElevationRequired();
    // Both manager items need a session that is the master and online at the same time; having a
    // session controller alone is not enough.
    if (item == m_menus.userManagerLogin || item == m_menus.remoteManagerLogin)
        return session && session->isMasterSession() && session->isOnline();
    return true;
}

void MyDocument::toggleRecordSession()
{
    if (m_sessionController)
        m_sessionController->toggleRecordSession();
}

void MyDocument::clickedOnShowProtocolLog()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    // A live session supplies its current log. Without one, the text held in m_strSessionLog is
    // shown instead.
    m_sessionErrorController->displaySessionTransferLog(session ? session->getSessionTransferLog() : m_strSessionLog);
}

// Prefers the text in the log pane and falls back to the session's transfer log when the pane is
// missing or empty. With neither, the display is still opened, with an empty text. Unlike
// clickedOnShowProtocolLog, it does not use m_strSessionLog.
void MyDocument::clickedOnShowLog()
{
    std::string shown;
    if (m_widgets.logController && m_widgets.logController->log_output())
        shown = m_widgets.logController->log_output()->toPlainText().toStdString();
    if (shown.empty()) {
        const std::shared_ptr<FOCSession> session =
            m_sessionController ? m_sessionController->getSession() : nullptr;
        if (session)
            shown = session->getSessionTransferLog();
    }
    m_sessionErrorController->displaySessionTransferLog(shown);
}

void MyDocument::loginWindowClosed()
{
    CNSLog("Document: the login window closed");
    // Out of sight, its question unanswered.
    m_loginController->stopModal();
    remoteManagerWillClose();
}

void MyDocument::remoteManagerWillClose()
{
    // Its session's window no longer waits for a remote manager: it shows
    // the session layout, as a session started from the start page does.
    m_remoteManagerStarting = false;
}

// While the login dialog runs, the text goes into it and passwordChange has no effect. Otherwise
// the flag picks which question is asked anew, with the text passed along.
void MyDocument::loginFailed(const std::string& text, bool passwordChange)
{
    // The open dialog shows why; a new question would wait behind it.
    if (m_loginController->isRunning()) {
        m_loginController->loginFailed(QString::fromStdString(text));
        return;
    }
    if (passwordChange)
        queryLoginDataWithPasswordChange(text);
    else
        queryLoginData(text);
}

// No session means no permission, but a session whose core or login role is not available is
// allowed. Only a role that was actually obtained can refuse, through bAllowRemote.
bool MyDocument::checkRemoteManagerPermissionFor(const std::shared_ptr<FOCSession>& session)
{
    if (!session)
        return false;
    const FReference<FComExtendedSession> core = session->getFComSession();
    Structs::Role role;
    // The order of the tests matters: the core is checked before it is called, and role is read
    // further down only once getLoginRole has reported success.
    if (!core || !core->getLoginRole(role))
        return true;
    return role.bAllowRemote.Value();
}

// Does nothing until buildDocumentMenus has set the File menu.
void MyDocument::hideFileItemsForInvitation()
{
    if (!m_menus.file)
        return;
    // Counts positions, not names: with the menu as built, New Session and Attend a Session go,
    // while the separator and Close Session stay. An item inserted ahead of them would be hidden
    // in place of one of the two. Items already hidden count as well, so a second call hides no
    // further ones.
    int hidden = 0;
    for (QAction* item : m_menus.file->actions()) {
        if (hidden == 2)
            break;
        item->setVisible(false);
        ++hidden;
    }
}

}  // namespace FSpace::Client
