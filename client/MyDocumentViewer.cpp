// MyDocument: the remote viewer's toolbar, the window's item validation,
// minimising, and the session's permission changes and end.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "DesktopSharingViewQuartz.h"
#include "FFNotificationCenter.h"
#include "FOCSession.h"
#include "MonitorController.h"
#include "UserController.h"
#include "Users.h"
#include "VideoCaptureController.h"
#include "CNSLog.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QStackedWidget>
#include <QToolBar>

namespace FSpace::Client {

namespace {

// Without a controller or a session the answer is no, so the zoom items are hidden then too.
bool zoomAllowed(const std::shared_ptr<AbstractSessionController>& controller)
{
    const std::shared_ptr<FOCSession> session = controller ? controller->getSession() : nullptr;
    return session && session->isZoomAllowed();
}

}  // namespace

// Meant to run once per document: a second call would connect the items again, and one click on
// remote control would then flip its state twice. The View menu is found by the object name that
// MyDocumentWidgets::build gives it.
void MyDocument::wireViewerToolbar()
{
    connect(m_widgets.originalSizeItem, &QAction::triggered, this, [this] { clickedOnOriginalSize(); });
    connect(m_widgets.zoomSizeItem, &QAction::triggered, this, [this] { clickedOnZoomSize(); });
    connect(m_widgets.remoteControlItem, &QAction::triggered, this, [this] { clickedOnRemoteControl(); });
    // The view menu's items are validated as it opens.
    if (auto* view = findChild<QMenu*>(QStringLiteral("viewMenu"))) {
        connect(view, &QMenu::aboutToShow, this, [this] {
            m_widgets.toggleSideBarAction->setEnabled(validateUserInterfaceItem("toggleSideBar"));
            // The order must match the Page enum, because the index also selects the menu action
            // to enable.
            static const char* const pages[MyDocumentWidgets::PageCount] = {"clickedOnParticipants", "clickedOnChat", "clickedOnSharing",
                                                         "clickedOnInfo"};
            for (int at = 0; at < MyDocumentWidgets::PageCount; ++at)
                m_widgets.pageAction[at]->setEnabled(validateUserInterfaceItem(pages[at]));
        });
    }
    updateViewerToolbar();
}

// Brings the toolbar in line with the document's state. setChecked does not emit triggered, so
// calling this from the click handlers does not start them again.
void MyDocument::updateViewerToolbar()
{
    // A session that allows no zoom offers neither switch.
    const bool zoom = zoomAllowed(m_sessionController);
    m_widgets.originalSizeItem->setVisible(zoom);
    m_widgets.zoomSizeItem->setVisible(zoom);
    // A checkable action flips its own mark when clicked. Setting both marks from one flag keeps
    // exactly one of them set, even after a click on the item that was already checked.
    m_widgets.originalSizeItem->setChecked(m_originalSizeView);
    m_widgets.zoomSizeItem->setChecked(!m_originalSizeView);
    m_widgets.remoteControlItem->setChecked(m_remoteActive);
    for (QAction* item : {m_widgets.originalSizeItem, m_widgets.zoomSizeItem})
        item->setEnabled(validateUserInterfaceItem(item == m_widgets.originalSizeItem ? "clickedOnOriginalSize"
                                                                                  : "clickedOnZoomSize"));
}

void MyDocument::clickedOnOriginalSize()
{
    // The choice is stored even while there is no sharing view; the toolbar then still shows it.
    m_originalSizeView = true;
    if (m_desktopSharingView)
        m_desktopSharingView->setOriginalSizeMode();
    updateViewerToolbar();
}

void MyDocument::clickedOnZoomSize()
{
    // The click has already changed the item's mark, so the toolbar is refreshed on refusal as
    // well, to put the mark back.
    if (!zoomAllowed(m_sessionController)) {
        updateViewerToolbar();
        return;
    }
    m_originalSizeView = false;
    if (m_desktopSharingView)
        m_desktopSharingView->setZoomMode();
    updateViewerToolbar();
}

void MyDocument::clickedOnRemoteControl()
{
    m_remoteActive = !m_remoteActive;
    updateViewerToolbar();
}

// Layout commands need the session page in front and a viewing mode other than 2. The page
// commands need only the session page, so in mode 2 a page can still be chosen while the side bar
// toggle is disabled. An unknown action name is allowed.
bool MyDocument::validateUserInterfaceItem(const std::string& action) const
{
    const bool layoutShown = m_widgets.windowPages->currentWidget() == m_widgets.sessionPage;
    if (action == "toggleSideBar" || action == "clickedOnOriginalSize" || action == "clickedOnZoomSize" ||
        action == "toggleFullScreen")
        return layoutShown && m_viewingMode != 2;
    if (action == "clickedOnParticipants" || action == "clickedOnChat" || action == "clickedOnSharing" ||
        action == "clickedOnInfo" || action == "clickedOnViewMainMenu")
        return layoutShown;
    return true;
}

void MyDocument::windowWillMiniaturize()
{
    FFNotificationCenter::closeNotificationPanels();
}

// A list's title is bold when the session's permission "NewClientsInGroup" holds for its group.
// Without a session both titles return to normal weight.
void MyDocument::updateListTitleFonts()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    UserController* users = m_widgets.groups.users;
    if (!users)
        return;
    struct Title {
        QWidget* box;
        const char* group;
        const char* key;
    };
    // Each list box's caption is the label that carries its list's title.
    for (const Title& title : {Title{users->activeUserBox, "ActiveUser", "BAR_SESSION_LBL_ACTIVEUSERS"},
                               Title{users->passiveUserBox, "PassiveUser", "BAR_SESSION_LBL_PASSIVEUSERS"}}) {
        if (!title.box)
            continue;
        const QString text = participantsText(title.key);
        // Only direct children of the box are searched, and a label is recognised by its text
        // alone. The caption must therefore carry exactly what participantsText gives for the key,
        // or its font stays unchanged.
        for (QLabel* label : title.box->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (label->text() != text)
                continue;
            QFont font = label->font();
            font.setBold(session && session->getPermissionForKey_forGroup("NewClientsInGroup", title.group));
            label->setFont(font);
        }
    }
}

void MyDocument::updatePermissionsChanged()
{
    CNSDbgLog("updatePermissionsChanged");
    updateListTitleFonts();
    if (UserController* users = m_widgets.groups.users)
        users->reloadClientList();
    if (m_monitorController)
        m_monitorController->updateControls();
    // The zoom permission may have changed with the others.
    updateViewerToolbar();
}

void MyDocument::videoQualitySelectionPermissionChanged(bool allowed)
{
    if (m_camera)
        m_camera->setQualitySelectionAllowed(allowed);
}

// Has two outcomes. If the session ever had a number, the window stays open and at most the
// session is removed; otherwise the window closes. The quit button is tested with isHidden, not
// isVisible, because a button on a covered page is not visible although nobody has hidden it.
void MyDocument::clickedOnCloseSession()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    // The facade answers 0 once closed; the number it had still counts.
    if (session && session->lastSessionId() != 0) {
        // Shown on the form, which the session layout covers now.
        if (!m_widgets.sessionQuitButton->isHidden())
            removeSession();
        return;
    }
    close();
}

void MyDocument::changeEvent(QEvent* event)
{
    // The event also comes when the window is maximised or restored, so the minimised state is
    // checked as well. The base class gets the event in either case.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        windowWillMiniaturize();
    QMainWindow::changeEvent(event);
}

}  // namespace FSpace::Client
