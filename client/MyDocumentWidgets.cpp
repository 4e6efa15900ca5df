/*
 * Builds the document window's widgets and returns them as a struct of pointers: a stack of window
 * pages, a session page with the remote view's area beside a fixed-width side bar, the View menu
 * and the viewer toolbar. The side bar's groups are created before the page layouts and the tab
 * controllers, which take their contents from them. The Page enum's order ties together buttons,
 * pages, groups, texts and menu actions, so the index tables must change together. Two private
 * widgets look after the side bar: one wraps its page buttons into a grid, the other draws its
 * edge line.
 */
#include "MyDocumentWidgets.h"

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
#include <QEvent>
#include <QGridLayout>
#include <QMenu>
#include <QMenuBar>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPalette>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace FSpace::Client {

namespace {

// The page buttons in one row while their texts fit the side bar's width,
// else in as many columns as fit, so that every button shows its whole text;
// a new text (the language is applied after the window is built) lays them
// out again.
class PageButtonBar : public QWidget {
public:
    explicit PageButtonBar(QWidget* parent) : QWidget(parent), m_grid(new QGridLayout(this))
    {
        setObjectName("pageButtonBar");
        m_grid->setContentsMargins(0, 0, 0, 0);
        m_grid->setSpacing(0);
    }
    void add(QPushButton* button)
    {
        m_buttons.push_back(button);
        m_columns = 0;  // the new button has no cell yet
        flow();
    }

protected:
    // A button's new text or font asks its parent for a new layout.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            flow();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        flow();
    }

private:
    // As many columns as fit: each column as wide as its widest text.
    int columnsThatFit() const
    {
        // The side bar's width is the measure, as it is fixed before the buttons are added, while
        // this widget's own width is not settled until it has been laid out.
        const int available = parentWidget() ? parentWidget()->width() : width();
        // Tries the widest arrangement first. With 300 available and texts of 90, 60, 110 and 80,
        // four columns need 340. Three need 260, because the fourth button shares the first column
        // (the larger of 90 and 80, plus 60 and 110), so the answer is 3.
        for (int columns = int(m_buttons.size()); columns > 1; --columns) {
            std::vector<int> widths(size_t(columns), 0);
            for (size_t at = 0; at < m_buttons.size(); ++at)
                widths[at % size_t(columns)] = std::max(widths[at % size_t(columns)], m_buttons[at]->sizeHint().width());
            int needed = 0;
            for (int w : widths)
                needed += w;
            if (needed <= available)
                return columns;
        }
        // One column is the last resort, even if a text is wider than the bar, and also the answer
        // when there are no buttons.
        return 1;
    }
    void flow()
    {
        const int columns = columnsThatFit();
        // Changing the grid causes another layout request, which calls this method again. Without
        // this test the two would keep triggering each other.
        if (columns == m_columns)
            return;
        m_columns = columns;
        // The buttons are taken out first so that no old cell remains in use. They stay children
        // of this widget and are not deleted.
        for (QPushButton* button : m_buttons)
            m_grid->removeWidget(button);
        // The column is the same remainder that columnsThatFit measures with, so the widths it
        // added up are those of the real columns. With 3 columns, button 3 goes to row 1, column
        // 0.
        for (int at = 0; at < int(m_buttons.size()); ++at)
            m_grid->addWidget(m_buttons[size_t(at)], at / columns, at % columns);
    }

    QGridLayout* m_grid;
    std::vector<QPushButton*> m_buttons;
    // Zero means not laid out. columnsThatFit gives at least 1, so the next flow is sure to place
    // the buttons.
    int m_columns = 0;
};

// The line between the remote view and the side bar: 1 wide at the side
// bar's left edge over its whole height, above the side bar's own widgets.
class SideBarSeparator : public QWidget {
public:
    explicit SideBarSeparator(QWidget* sideBar) : QWidget(sideBar)
    {
        setObjectName("sideBarSeparator");
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(190, 190, 190));
        setPalette(colours);
        // The line belongs to no layout, so it watches the side bar's events to learn when to
        // adjust its geometry.
        sideBar->installEventFilter(this);
        hide();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            setGeometry(0, 0, 1, parentWidget()->height());
            // Widgets added to the side bar after the line would otherwise be drawn over it.
            raise();
        }
        // The base class answers false, so the side bar still handles the event itself.
        return QWidget::eventFilter(watched, event);
    }
};

}  // namespace

// The page is used as an index without a range check, so it must be below PageCount.
const char* MyDocumentWidgets::pageKey(Page page)
{
    static const char* const keys[PageCount] = {"BAR_TAB_USERS", "BAR_TAB_CHAT", "BAR_TAB_DESKTOPSHARING",
                                                 "WINDOW_TAB_INFORMATION"};
    return keys[page];
}

// The struct does not own what it points to. Widgets created without a parent get one when they
// are put into a layout or stack, and so end with the window.
MyDocumentWidgets MyDocumentWidgets::build(QMainWindow& window)
{
    static const char* const buttonNames[PageCount] = {"usersPageButton", "chatPageButton",
                                                       "desktopSharingPageButton", "informationPageButton"};
    static const char* const pageNames[PageCount] = {"usersPage", "chatPage", "desktopSharingPage",
                                                     "informationPage"};
    MyDocumentWidgets widgets;
    widgets.windowPages = new QStackedWidget(&window);
    widgets.windowPages->setObjectName("windowPages");
    window.setCentralWidget(widgets.windowPages);
    window.statusBar()->setObjectName("statusBar");

    // Has to come before the end of this method, which brings the start page to the front.
    buildPages(widgets);

    widgets.sessionPage = new QWidget;
    widgets.sessionPage->setObjectName("sessionPage");
    auto* sessionRow = new QHBoxLayout(widgets.sessionPage);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    // The remote view takes exactly what the side bar leaves: alone, the
    // side bar fills the window.
    sessionRow->setSpacing(0);
    auto* content = new QWidget;
    content->setObjectName("sessionContent");
    // The stretch of 1 gives this area the remaining width, since the side bar has a fixed one.
    sessionRow->addWidget(content, 1);

    widgets.sideBar = new QWidget;
    widgets.sideBar->setObjectName("sideBar");
    widgets.sideBar->setFixedWidth(SideBarWidth);
    sessionRow->addWidget(widgets.sideBar);
    auto* column = new QVBoxLayout(widgets.sideBar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* buttons = new PageButtonBar(widgets.sideBar);
    column->addWidget(buttons);
    widgets.sideBarPages = new QStackedWidget;
    widgets.sideBarPages->setObjectName("sideBarPages");
    column->addWidget(widgets.sideBarPages, 1);
    widgets.sideBarSeparator = new SideBarSeparator(widgets.sideBar);

    widgets.pageButtons = new QButtonGroup(widgets.sideBar);
    widgets.pageButtons->setObjectName("pageButtons");
    // One button at a time is checked. The ids are the page indexes, which lets the group's
    // idClicked signal drive the page stack directly.
    widgets.pageButtons->setExclusive(true);
    const FFLocalizedText& texts = *FFLocalizedText::shared();
    for (int at = 0; at < PageCount; ++at) {
        auto* button = new QPushButton(QString::fromStdString(texts.stringForKey(pageKey(Page(at)))));
        button->setObjectName(buttonNames[at]);
        button->setCheckable(true);
        buttons->add(button);
        widgets.pageButtons->addButton(button, at);
        widgets.pageButton[at] = button;

        auto* page = new QWidget;
        page->setObjectName(pageNames[at]);
        widgets.sideBarPages->addWidget(page);
        widgets.page[at] = page;
    }
    // Each page shows its group's scroll area.
    widgets.groups = buildSideBarGroups(&window);
    // Listed in the order of the Page enum, as the index picks the page that shows the group. A
    // missing group or scroll area leaves its page empty.
    const std::array<ResizeableScrollViewSubViewsController*, PageCount> pageGroups = {
        widgets.groups.management, widgets.groups.communication, widgets.groups.sharing, widgets.groups.information};
    for (int at = 0; at < PageCount; ++at) {
        auto* layout = new QVBoxLayout(widgets.page[at]);
        layout->setContentsMargins(0, 0, 0, 0);
        if (pageGroups[at] && pageGroups[at]->scrollView())
            layout->addWidget(pageGroups[at]->scrollView());
    }
    widgets.logController = LogController::inLogTab(widgets.groups.information->logTabData, &window);
    SideBarCommunicationController* communication = widgets.groups.communication;
    widgets.chatController = ChatController::inChatTab(communication->chatTabData, communication, &window);
    widgets.fileBoardController = FileBoardController::inFilesTab(communication->filesTabData, communication, &window);
    widgets.whiteBoardController =
        WhiteBoardController::inWhiteboardTab(communication->whiteboardTabData, communication, &window);
    QStackedWidget* pages = widgets.sideBarPages;
    QObject::connect(widgets.pageButtons, &QButtonGroup::idClicked, pages, &QStackedWidget::setCurrentIndex);
    // The information page comes first.
    widgets.pageButton[Information]->setChecked(true);
    // setChecked does not emit idClicked, so the stack has to be switched separately here.
    pages->setCurrentIndex(Information);
    widgets.windowPages->addWidget(widgets.sessionPage);
    widgets.windowPages->setCurrentWidget(widgets.startPage);

    static const char* const pageTitles[PageCount] = {"SideBar Participants", "SideBar Chat", "SideBar Sharing",
                                                      "SideBar Info"};
    static const char* const actionNames[PageCount] = {"sideBarParticipantsAction", "sideBarChatAction",
                                                       "sideBarSharingAction", "sideBarInfoAction"};
    window.menuBar()->setObjectName("mainMenu");
    // The View menu's side-bar items do what the side bar's own controls do:
    // show or hide it, and show a page as its button does.
    QMenu* view = window.menuBar()->addMenu("View");
    view->setObjectName("viewMenu");
    QWidget* sideBar = widgets.sideBar;
    widgets.toggleSideBarAction = view->addAction("Toggle SideBar");
    widgets.toggleSideBarAction->setObjectName("toggleSideBarAction");
    // isHidden reports the side bar's own setting, even while the window or its page is not
    // showing; isVisible would be false then and the item could never hide the bar.
    QObject::connect(widgets.toggleSideBarAction, &QAction::triggered, sideBar,
                     [sideBar] { sideBar->setVisible(sideBar->isHidden()); });
    view->addSeparator();
    for (int at = 0; at < PageCount; ++at) {
        QAction* action = view->addAction(pageTitles[at]);
        action->setObjectName(actionNames[at]);
        QPushButton* button = widgets.pageButton[at];
        // Going through the button's click changes its mark and the page together. The lambda
        // captures the two pointers by value, because the struct is a local variable of this
        // method.
        QObject::connect(action, &QAction::triggered, button, [sideBar, button] {
            sideBar->setVisible(true);
            button->click();
        });
        widgets.pageAction[at] = action;
    }

    widgets.remoteToolbar = new QToolBar(&window);
    widgets.remoteToolbar->setObjectName("remote_toolbar");
    widgets.remoteToolbar->setMovable(false);
    widgets.remoteToolbar->setFloatable(false);
    widgets.remoteToolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Disabled so that the user cannot hide the toolbar from the main window's context menu.
    widgets.remoteToolbar->toggleViewAction()->setEnabled(false);
    window.addToolBar(Qt::TopToolBarArea, widgets.remoteToolbar);
    // The items are only created here, with no action behind them; MyDocument::wireViewerToolbar
    // connects them and keeps their marks up to date.
    const auto item = [&](const char* name, const char* key) {
        const QString text = QString::fromStdString(texts.stringForKey(key));
        QAction* action = widgets.remoteToolbar->addAction(text);
        action->setObjectName(name);
        action->setToolTip(text);
        action->setCheckable(true);
        return action;
    };
    widgets.originalSizeItem = item("originalSizeItem", "BAR_MAC_TOOL_ZOOMIN");
    widgets.zoomSizeItem = item("zoomSizeItem", "BAR_MAC_TOOL_ZOOMOUT");
    widgets.remoteToolbar->addSeparator();
    widgets.remoteControlItem = item("remoteControlItem", "BAR_SESSION_LBL_CONTROL");
    // The window opens on the start page, where there is no remote view to control, so the toolbar
    // begins hidden.
    widgets.remoteToolbar->hide();
    return widgets;
}

}  // namespace FSpace::Client
