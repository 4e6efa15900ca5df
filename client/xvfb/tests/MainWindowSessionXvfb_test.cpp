// The main window under a real window manager once a session shows: the side
// bar alone at the display area's right edge, as tall as the area, on every
// desktop; the title a moderator's session shows with and without the
// remote viewer.

#include <gtest/gtest.h>

#include <QAction>
#include <QScreen>
#include <QToolBar>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "MainWindowLayout.h"
#include "MyDocument.h"
#include "MyDocumentWidgets.h"
#include "PlatMainLoopQt.h"
#include "SideBarOnScreen.h"
#include "bridge_loopback_kit.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

// What xprop says of a property of a window.
std::string windowProperty(WId window, const char* property)
{
    return kmo_side_bar_screen::commandOutput("xprop -id " + std::to_string(window) + " " + property);
}

class MainWindowSession : public kmo_side_bar_screen::QtOnXvfbSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_x->started) << s_x->xvfb.logs();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room);
    }
    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        processPendingEvents();
        loop.reset();
    }
    // The window on the screen as the start page shows it, then in session.
    void showStartPage()
    {
        document->useSettings(settings);
        document->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
    }
    // A participant joins from the start page; the session window's frame
    // comes to the right edge of the work area, as tall as it.
    void joinAtTheBorder()
    {
        const int number = room.meetings.openSession(L"");
        ASSERT_GT(number, 0);
        ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(number);
        commandLine.sessionClientName = "Ann Lee";
        document = std::make_unique<MyDocument>(commandLine);
        showStartPage();
        ASSERT_FALSE(HasFatalFailure());
        document->checkForAutoStartAction();
        log.routeHere();
        ASSERT_TRUE(processEventsUntil([&] { return log.contains("Session window shown: " + std::to_string(number)); }))
            << log.text();
        EXPECT_EQ(document->viewingMode(), 2);
        const QRect area = document->screen()->availableGeometry();
        ASSERT_FALSE(area.isEmpty());
        // The window manager framed the window before the layout showed.
        ASSERT_TRUE(processEventsUntil([&] {
            const QRect frame = document->frameGeometry();
            return frame.right() == area.right() && frame.top() == area.top() && frame.height() == area.height() &&
                   document->width() == int(MainWindowLayout::SideBarWidth);
        })) << document->frameGeometry().x() << "," << document->frameGeometry().y() << " "
            << document->frameGeometry().width() << "x" << document->frameGeometry().height() << " content "
            << document->width() << "x" << document->height() << " max " << document->maximumHeight() << " in "
            << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    FSpace::Testing::ExtendedRoom room{};
    FRef<FOCSettings> settings;
    FSpace::Testing::LogCapture log;
    std::unique_ptr<MyDocument> document;
};


// A participant's session window: the side bar alone, its frame at the
// right edge of the work area and as tall as it, on every desktop; no title
// of its own.
TEST_F(MainWindowSession, AJoinedSessionShowsTheSideBarAloneAtTheRightEdgeOnEveryDesktop)
{
    joinAtTheBorder();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(document->maximumWidth(), int(MainWindowLayout::SideBarWidth));
    // openbox keeps no sticky state: its every-desktop number says it.
    std::string desktop;
    ASSERT_TRUE(processEventsUntil([&] {
        desktop = windowProperty(document->winId(), "_NET_WM_DESKTOP");
        return desktop.find("= 4294967295") != std::string::npos;
    })) << desktop;
    EXPECT_EQ(document->windowTitle().toStdString(), "");
}

// Once at the border, the window is where the window manager or the user
// moves it: it is not pulled back, nor sent off the screen by the distance.
TEST_F(MainWindowSession, ASideBarMovedAwayFromTheBorderStaysWhereItWasMoved)
{
    joinAtTheBorder();
    ASSERT_FALSE(HasFatalFailure());
    const QRect area = document->screen()->availableGeometry();
    const QPoint before = document->frameGeometry().topLeft();
    const QPoint moved(area.x() + area.width() / 3, area.y());
    kmo_side_bar_screen::commandOutput("xdotool windowmove " + std::to_string(document->winId()) + " " +
                                       std::to_string(moved.x()) + " " + std::to_string(moved.y()));
    ASSERT_TRUE(processEventsUntil([&] { return document->frameGeometry().topLeft() != before; }))
        << "the window manager did not move the window";
    // Time for any correction to be asked and answered.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(1000));
    const QRect frame = document->frameGeometry();
    EXPECT_LE(std::abs(frame.x() - moved.x()), 30) << frame.x() << "," << frame.y();
    EXPECT_LE(std::abs(frame.y() - moved.y()), 30) << frame.x() << "," << frame.y();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
}

// A moderator's session: "Session <number>", with the application's name in
// front while the remote viewer shows.
TEST_F(MainWindowSession, AModeratorsSessionIsTitledWithItsNumber)
{
    document = std::make_unique<MyDocument>(ClientCommandLine{});
    showStartPage();
    document->navigateToCreateConferenceView();
    document->widgets().joinSessionClientName->setText("Bob Stone");
    document->clickedOnConnectSession();
    log.routeHere();
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Session window shown: "); })) << log.text();
    ASSERT_NE(document->sessionController(), nullptr);
    const int number = document->sessionController()->getSession()->sessionId();
    ASSERT_GT(number, 0);
    const std::string title = "Session " + std::to_string(number);
    // The title follows the local client's moderator flag, which the server's
    // client list may bring after the window shows.
    EXPECT_TRUE(processEventsUntil([&] { return document->windowTitle().toStdString() == title; }))
        << document->windowTitle().toStdString();
    document->showRemoteViewer();
    EXPECT_EQ(document->windowTitle().toStdString(), "KalmoDesk - " + title);
    // The viewer's toolbar shows its words on the screen as it paints them.
    QToolBar* toolbar = document->widgets().remoteToolbar;
    ASSERT_TRUE(processEventsUntil([&] { return toolbar->isVisible() && toolbar->width() > 0; }));
    for (QAction* item : {document->widgets().originalSizeItem, document->widgets().zoomSizeItem,
                          document->widgets().remoteControlItem})
        EXPECT_FALSE(item->text().isEmpty() || item->text().contains('_')) << item->text().toStdString();
    kmo_side_bar_screen::expectOnScreen(s_x->xvfb, "viewer-toolbar", [&](QImage* diff) -> std::string {
        const kmo_side_bar_screen::ScreenComparison compared =
            kmo_side_bar_screen::compareWithScreen(*toolbar, QRect(0, 0, 100000, 100000), s_x->xvfb);
        if (diff && !compared.band.isNull())
            *diff = compared.band;
        if (compared.rect.isEmpty())
            return "the toolbar is off the screen";
        if (toolbar->grab().toImage().save(QString::fromStdString(kmo_side_bar_screen::artifactPath("viewer-toolbar-grab.png"))) == false)
            return "the toolbar's own rendering could not be kept";
        return compared.differing == 0 ? std::string() : std::to_string(compared.differing) + " pixels differ";
    });
    document->hideRemoteViewer();
    EXPECT_FALSE(toolbar->isVisible());
    EXPECT_EQ(document->windowTitle().toStdString(), title);
    EXPECT_EQ(document->viewingMode(), 2);
}

}  // namespace
