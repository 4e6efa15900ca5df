// The main window's widgets, built in code: one object name per outlet.
#pragma once
#include "SideBarLayout.h"
#include "SideBarWidgets.h"

#include <QString>
#include <array>

#include <QWidget>

#include <vector>

class QAction;
class QButtonGroup;
class QFrame;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class QToolBar;

namespace FSpace::Client {

class PlannedConferences;

class ChatController;
class FileBoardController;
class LogController;
class WhiteBoardController;

// The start page: its buttons placed by bottom-up frames, as its layout rules
// give them, converted at the page's bottom edge whenever it resizes.
class StartPageView : public QWidget {
public:
    explicit StartPageView(QWidget* parent = nullptr);
    // Places child at x, width and height as designed, y from the bottom.
    void place(QWidget* child, double x, double y, double width, double height);
    // A new bottom-up y for a placed child; its x and size stay.
    void moveTo(QWidget* child, double y);
    // The designed frame of a placed child (bottom-up); zero when unknown.
    SbRect designedFrame(const QWidget* child) const;
    // The page's default button: Return and Enter anywhere on the page press
    // it while it shows, and it takes the focus when the page shows without
    // one of its own.
    void setDefaultButton(QPushButton* button) { m_defaultButton = button; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placeAll();
    struct Item {
        QWidget* child;
        SbRect frame;     // current, bottom-up
        SbRect designed;  // as built
    };
    std::vector<Item> m_items;
    QPushButton* m_defaultButton = nullptr;
};

struct MyDocumentWidgets {
    // The side bar's pages, in the order of their buttons.
    enum Page { Users = 0, Chat = 1, DesktopSharing = 2, Information = 3, PageCount = 4 };
    static constexpr int SideBarWidth = 253;

    // The window's pages, by index: start, join or create form, finish,
    // planner, then the session layout.
    enum WindowPage { StartIndex = 0, FormIndex = 1, FinishIndex = 2, PlannerIndex = 3, SessionIndex = 4 };
    static constexpr const char* PlannerIdentifier = "ConferencePlanner";
    QStackedWidget* windowPages = nullptr;
    QWidget* startPage = nullptr;
    QWidget* formPage = nullptr;
    QWidget* finishPage = nullptr;
    QWidget* plannerPage = nullptr;
    // The planner page's band above the planner, its version line below it.
    QWidget* confPlannerLogoBG = nullptr;
    QLabel* plannerVersion = nullptr;
    // The planner page's controller.
    PlannedConferences* thePlannedConferences = nullptr;
    QWidget* sessionPage = nullptr;

    // The start page.
    StartPageView* startView = nullptr;
    QPushButton* startConferenceButton = nullptr;
    QPushButton* startSupportButton = nullptr;
    QFrame* startViewSeparatorLine = nullptr;
    QPushButton* startJoinButton = nullptr;
    QPushButton* startPlannedConferences = nullptr;
    QPushButton* startRemoteManagerBtn = nullptr;
    QLabel* startVersion = nullptr;
    // The join or create form.
    QLabel* joinSessionTitle = nullptr;
    QLabel* joinMessage = nullptr;
    QLineEdit* joinSessionClientName = nullptr;
    QLabel* joinSessionIdLabel = nullptr;
    QLineEdit* joinSessionId = nullptr;
    QLabel* joinSessionPasswordLabel = nullptr;
    QLineEdit* joinSessionPassword = nullptr;
    QLabel* joinSessionConnectionStatus = nullptr;
    QProgressBar* joinProgressBar = nullptr;
    QPushButton* joinSessionButton = nullptr;  // Return in a field presses it
    QPushButton* joinSessionCancelButton = nullptr;
    QLabel* joinErrorMessage = nullptr;
    QLabel* joinErrorHint = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* sessionQuitButton = nullptr;
    QLabel* joinVersion = nullptr;
    // The finish page, also the automatic update's progress.
    QLabel* finishText = nullptr;
    QLabel* finishVersion = nullptr;
    QLabel* autoUpdateInfoText = nullptr;
    QProgressBar* autoUpdateProgressBar = nullptr;
    // Shown while the server records the session.
    QLabel* recordingLabel = nullptr;
    QWidget* sideBar = nullptr;
    // Shown with the remote view, at the side bar's left edge.
    QWidget* sideBarSeparator = nullptr;
    QButtonGroup* pageButtons = nullptr;
    std::array<QPushButton*, PageCount> pageButton{};
    QStackedWidget* sideBarPages = nullptr;
    std::array<QWidget*, PageCount> page{};
    // The view menu: the side bar on and off, and one item per page. Titles
    // are the English ones the application delegate translates at launch.
    QAction* toggleSideBarAction = nullptr;
    std::array<QAction*, PageCount> pageAction{};
    // The remote viewer's toolbar, shown with the viewer: original size and
    // fit to the window (one of them checked), and remote control.
    QToolBar* remoteToolbar = nullptr;
    QAction* originalSizeItem = nullptr;
    QAction* zoomSizeItem = nullptr;
    QAction* remoteControlItem = nullptr;
    SideBarGroups groups;  // management, communication, sharing and information on their pages
    LogController* logController = nullptr;  // the log tab's pane
    // The communication group's chat, file board and whiteboard panes.
    ChatController* chatController = nullptr;
    FileBoardController* fileBoardController = nullptr;
    WhiteBoardController* whiteBoardController = nullptr;

    // Builds the widgets into window; each page button shows its page.
    static MyDocumentWidgets build(QMainWindow& window);
    // The start, form, finish and planner pages (MyDocumentPagesWidgets.cpp).
    static void buildPages(MyDocumentWidgets& widgets);
    // The language keys of the page buttons, in page order.
    static const char* pageKey(Page page);
};

}  // namespace FSpace::Client
