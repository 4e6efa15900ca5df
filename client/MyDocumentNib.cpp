/*
 * Builds a main window's widgets and hands them back as a struct of pointers. The window holds a
 * stack of two pages, a start page and a session page, and the session page puts a content area
 * beside a side bar with its own stack of pages. One page number links a side bar button, its
 * page, its language key and its View menu item, so the tables here must all keep the order of the
 * Page enum. Clicks on a button move the side bar's stack, and the menu items work by clicking the
 * buttons. The side bar groups have to exist before the panes, which are created from the groups'
 * tab data.
 */
#include "MyDocumentNib.h"

#include "ChatController.h"
#include "FFLocalizedText.h"
#include "FileBoardController.h"
#include "LogController.h"
#include "WhiteBoardController.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarSharingController.h"

#include <QAction>
#include <QButtonGroup>
#include <QMenu>
#include <QMenuBar>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

namespace FSpace::Client {

// The page indexes the table unchecked, so it must be below PageCount, which is a count and not a
// page.
const char* MyDocumentNib::pageKey(Page page)
{
    static const char* const keys[PageCount] = {"BAR_TAB_USERS", "BAR_TAB_CHAT", "BAR_TAB_DESKTOPSHARING",
                                                 "WINDOW_TAB_INFORMATION"};
    return keys[page];
}

MyDocumentNib MyDocumentNib::build(QMainWindow& window)
{
    static const char* const buttonNames[PageCount] = {"usersPageButton", "chatPageButton",
                                                       "desktopSharingPageButton", "informationPageButton"};
    static const char* const pageNames[PageCount] = {"usersPage", "chatPage", "desktopSharingPage",
                                                     "informationPage"};
    MyDocumentNib nib;
    nib.windowPages = new QStackedWidget(&window);
    nib.windowPages->setObjectName("windowPages");
    window.setCentralWidget(nib.windowPages);
    window.statusBar()->setObjectName("statusBar");

    // Created without a parent: adding a widget to a stack or a layout in use gives it one, and
    // with it an owner.
    nib.startPage = new QWidget;
    nib.startPage->setObjectName("startPage");
    nib.windowPages->addWidget(nib.startPage);

    nib.sessionPage = new QWidget;
    nib.sessionPage->setObjectName("sessionPage");
    auto* sessionRow = new QHBoxLayout(nib.sessionPage);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setObjectName("sessionContent");
    // The stretch of 1 gives the content all the width left over, while the side bar keeps its
    // fixed 253 pixels.
    sessionRow->addWidget(content, 1);

    nib.sideBar = new QWidget;
    nib.sideBar->setObjectName("sideBar");
    nib.sideBar->setFixedWidth(SideBarWidth);
    sessionRow->addWidget(nib.sideBar);
    auto* column = new QVBoxLayout(nib.sideBar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    column->addLayout(buttons);
    nib.sideBarPages = new QStackedWidget;
    nib.sideBarPages->setObjectName("sideBarPages");
    column->addWidget(nib.sideBarPages, 1);

    nib.pageButtons = new QButtonGroup(nib.sideBar);
    nib.pageButtons->setObjectName("pageButtons");
    nib.pageButtons->setExclusive(true);
    const FFLocalizedText& texts = *FFLocalizedText::shared();
    for (int at = 0; at < PageCount; ++at) {
        auto* button = new QPushButton(QString::fromStdString(texts.stringForKey(pageKey(Page(at)))));
        button->setObjectName(buttonNames[at]);
        button->setCheckable(true);
        buttons->addWidget(button);
        // The button's id equals its page's index in the stack, because both are added in the same
        // pass. Chat, for example, has id 1 and lies at index 1, so the id can be used as the
        // index without a lookup.
        nib.pageButtons->addButton(button, at);
        nib.pageButton[at] = button;

        auto* page = new QWidget;
        page->setObjectName(pageNames[at]);
        nib.sideBarPages->addWidget(page);
        nib.page[at] = page;
    }
    // Each page shows its group's scroll area.
    nib.groups = buildSideBarGroups(&window);
    // Listed in Page order, not in the groups' own: management belongs to Users and communication
    // to Chat. A page without a scroll area keeps an empty layout.
    const std::array<ResizeableScrollViewSubViewsController*, PageCount> pageGroups = {
        nib.groups.management, nib.groups.communication, nib.groups.sharing, nib.groups.information};
    for (int at = 0; at < PageCount; ++at) {
        auto* layout = new QVBoxLayout(nib.page[at]);
        layout->setContentsMargins(0, 0, 0, 0);
        if (pageGroups[at] && pageGroups[at]->scrollView())
            layout->addWidget(pageGroups[at]->scrollView());
    }
    nib.logController = LogController::inLogTab(nib.groups.information->logTabData, &window);
    SideBarCommunicationController* communication = nib.groups.communication;
    nib.chatController = ChatController::inChatTab(communication->chatTabData, communication, &window);
    nib.fileBoardController = FileBoardController::inFilesTab(communication->filesTabData, communication, &window);
    nib.whiteBoardController =
        WhiteBoardController::inWhiteboardTab(communication->whiteboardTabData, communication, &window);
    QStackedWidget* pages = nib.sideBarPages;
    // idClicked comes from clicks, including those made with click(), but not from setChecked.
    QObject::connect(nib.pageButtons, &QButtonGroup::idClicked, pages, &QStackedWidget::setCurrentIndex);
    // The information page comes first.
    nib.pageButton[Information]->setChecked(true);
    // Checking the button in code sends no idClicked, so the stack has to be moved separately to
    // match it.
    pages->setCurrentIndex(Information);
    nib.windowPages->addWidget(nib.sessionPage);
    nib.windowPages->setCurrentWidget(nib.startPage);

    static const char* const pageTitles[PageCount] = {"SideBar Participants", "SideBar Chat", "SideBar Sharing",
                                                      "SideBar Info"};
    static const char* const actionNames[PageCount] = {"sideBarParticipantsAction", "sideBarChatAction",
                                                       "sideBarSharingAction", "sideBarInfoAction"};
    window.menuBar()->setObjectName("mainMenu");
    QMenu* view = window.menuBar()->addMenu("View");
    view->setObjectName("viewMenu");
    QWidget* sideBar = nib.sideBar;
    nib.toggleSideBarAction = view->addAction("Toggle SideBar");
    nib.toggleSideBarAction->setObjectName("toggleSideBarAction");
    // Tests isHidden because isVisible is also false when the bar's parent page is not showing;
    // the toggle would then show the bar instead of hiding it.
    QObject::connect(nib.toggleSideBarAction, &QAction::triggered, sideBar,
                     [sideBar] { sideBar->setVisible(sideBar->isHidden()); });
    view->addSeparator();
    for (int at = 0; at < PageCount; ++at) {
        QAction* action = view->addAction(pageTitles[at]);
        action->setObjectName(actionNames[at]);
        QPushButton* button = nib.pageButton[at];
        // Shows the bar first, so the chosen page can be seen even if the bar was switched off.
        // Going through click() keeps the checked button and the page in step. The lambda holds
        // the widget pointers themselves, as nib is a local that is returned by value.
        QObject::connect(action, &QAction::triggered, button, [sideBar, button] {
            sideBar->setVisible(true);
            button->click();
        });
        nib.pageAction[at] = action;
    }
    return nib;
}

}  // namespace FSpace::Client
