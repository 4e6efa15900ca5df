// The main window's widgets, built in code: one object name per outlet.
#pragma once
#include "SideBarNib.h"

#include <QString>
#include <array>

class QAction;
class QButtonGroup;
class QMainWindow;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace FSpace::Client {

class ChatController;
class FileBoardController;
class LogController;
class WhiteBoardController;

struct MyDocumentNib {
    // The side bar's pages, in the order of their buttons.
    enum Page { Users = 0, Chat = 1, DesktopSharing = 2, Information = 3, PageCount = 4 };
    static constexpr int SideBarWidth = 253;

    QStackedWidget* windowPages = nullptr;  // start page, then session layout
    QWidget* startPage = nullptr;
    QWidget* sessionPage = nullptr;
    QWidget* sideBar = nullptr;
    QButtonGroup* pageButtons = nullptr;
    std::array<QPushButton*, PageCount> pageButton{};
    QStackedWidget* sideBarPages = nullptr;
    std::array<QWidget*, PageCount> page{};
    // The view menu: the side bar on and off, and one item per page. Titles
    // are the English ones the application delegate translates at launch.
    QAction* toggleSideBarAction = nullptr;
    std::array<QAction*, PageCount> pageAction{};
    SideBarGroups groups;  // management, communication, sharing and information on their pages
    LogController* logController = nullptr;  // the log tab's pane
    // The communication group's chat, file board and whiteboard panes.
    ChatController* chatController = nullptr;
    FileBoardController* fileBoardController = nullptr;
    WhiteBoardController* whiteBoardController = nullptr;

    // Builds the widgets into window; each page button shows its page.
    static MyDocumentNib build(QMainWindow& window);
    // The language keys of the page buttons, in page order.
    static const char* pageKey(Page page);
};

}  // namespace FSpace::Client
