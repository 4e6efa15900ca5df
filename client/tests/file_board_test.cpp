// The file board's drop area in the communication group of a real side bar,
// offscreen: dropped files are refused with one alert (nothing is sent, so
// the source must not delete them), other data brings the "only files"
// alert, a copy-only drag is refused, and the wheel scrolls the side bar.

#include "ExpandableContentItem.h"
#include "FOCNotificationCenter.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "WhiteBoardController.h"
#include "file_board_kit.h"

#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <thread>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// The tests share the fixture's window and board. Most of them send drag, drop or wheel events
// straight to the drop area, then read the alert that follows or make sure that none does. Alerts
// arrive through the event loop, so a test has to take each expected one with alertText() before
// it asks noFurtherAlert().
class FileBoard : public kmo_file_board::FileBoardWindow {};

TEST_F(FileBoard, ThreeDroppedFilesAreRefusedOnceWithTheAlertAndKept)
{
    FSpace::Testing::LogCapture log;
    // The names cover a plain one, one with a space and one with a non-ASCII letter, as these are
    // encoded differently in a URL.
    const QString a = file("a.txt"), b = file("b b.txt"), c = file("c\xC3\xA4.txt");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
    bool entered = false, moved = false;
    // The drag is accepted while it enters and moves, and only the drop is refused: both flags
    // come back true although drop() returns false.
    EXPECT_FALSE(drop(data, Qt::CopyAction | Qt::MoveAction, &entered, &moved));
    EXPECT_TRUE(entered);
    EXPECT_TRUE(moved);
    EXPECT_EQ(alertText().toStdString(), "File transfer is not available in this client.");
    EXPECT_TRUE(noFurtherAlert());
    // Three files give one line that carries their number, not one line each. The shorter prefix
    // counted next would also catch any other line the board logs.
    EXPECT_EQ(log.count("File board: 3 dropped files refused"), 1u) << log.text();
    EXPECT_EQ(log.count("File board: "), 1u) << log.text();
    EXPECT_TRUE(board->the_files().isEmpty());
    for (const QString& path : {a, b, c})
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}

TEST_F(FileBoard, DataWithoutFileNamesBringsTheOnlyFilesAlert)
{
    struct Case {
        const char* what;
        bool text;  // plain text, else a web address
        const char* alert;
    };
    const Case cases[] = {
        {"text", true, "Only files can be uploaded."},
        {"a web address", false, "Only files can be uploaded."},
    };
    for (const Case& c : cases) {
        QMimeData data;
        // The text looks like a path but carries no URL, and the other case carries a URL that is
        // not a local file. Both must count as data without files.
        if (c.text)
            data.setText(QStringLiteral("/etc/passwd"));
        else
            data.setUrls({QUrl(QStringLiteral("https://example.org/a.txt"))});
        EXPECT_FALSE(drop(data, Qt::MoveAction)) << c.what;
        EXPECT_EQ(alertText().toStdString(), c.alert) << c.what;
        EXPECT_TRUE(noFurtherAlert()) << c.what;
    }
}

TEST_F(FileBoard, ACopyOnlyDragIsRefusedWhileItMovesOverTheArea)
{
    FSpace::Testing::LogCapture log;
    QMimeData data;
    // The data is a valid local file throughout, so only the offered actions can decide the
    // outcome.
    data.setUrls({QUrl::fromLocalFile(file("copied"))});
    struct Case {
        Qt::DropActions actions;
        bool taken;
    };
    // A drag is taken only if the source offers a move: copy and link together are still refused,
    // while move alone is accepted.
    const Case cases[] = {{Qt::CopyAction, false}, {Qt::LinkAction, false}, {Qt::CopyAction | Qt::LinkAction, false},
                          {Qt::MoveAction, true}};
    for (const Case& c : cases) {
        const QPoint at = area().rect().center();
        // The events are built here and not through drop(), which would send a drop even after a
        // refused enter and so bring up an alert.
        QDragEnterEvent enter(at, c.actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&area(), &enter);
        EXPECT_EQ(enter.isAccepted(), c.taken) << int(c.actions);
        QDragMoveEvent move(at, c.actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&area(), &move);
        EXPECT_EQ(move.isAccepted(), c.taken) << int(c.actions);
        if (c.taken) {
            EXPECT_EQ(move.dropAction(), Qt::MoveAction);
        }
    }
    // Refused drags never reached a drop.
    EXPECT_EQ(log.count("File board: "), 0u);
    EXPECT_TRUE(noFurtherAlert());
}

TEST_F(FileBoard, TheWheelOverTheAreaScrollsTheSideBar)
{
    QScrollArea* scroll = groups.communication->scrollView();
    QScrollBar* bar = scroll->verticalScrollBar();
    // The bar has a range only once the layout has run and the group is taller than the short
    // window. Without a range the wheel could not move anything.
    ASSERT_TRUE(processEventsUntil([&] { return bar->maximum() > 0; })) << "the group does not scroll";
    bar->setValue(0);
    const QPointF at = area().rect().center();
    // An angle delta of -120 is one wheel notch towards the user, which raises the bar's value.
    // The event goes to the drop area, so the bar moves only if the area passes the scrolling on.
    QWheelEvent down(at, area().mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(&area(), &down);
    EXPECT_TRUE(down.isAccepted());
    EXPECT_GT(bar->value(), 0);
    const int scrolled = bar->value();
    // The opposite notch has to bring the value below where the first one left it, which shows
    // that the direction is kept.
    QWheelEvent up(at, area().mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(&area(), &up);
    EXPECT_LT(bar->value(), scrolled);
}

TEST_F(FileBoard, TheTabsHoldTheirViewsAndTheLimitStartsAt100)
{
    // No session has been set yet, so this is the board's own default; a session's limit takes its
    // place later.
    EXPECT_EQ(board->maxUploadFileSizeMB(), 100);
    EXPECT_EQ(board->filesTabArea, groups.communication->filesTabData->ContentView());
    EXPECT_EQ(board->communicationController, groups.communication);
    EXPECT_TRUE(board->filesTopArea->isAncestorOf(board->uploadDropArea));
    EXPECT_TRUE(board->filesBottomArea->isAncestorOf(board->uploadButton));
    EXPECT_EQ(board->uploadButton->objectName(), QStringLiteral("files_area_upload_button"));
    // The upload button has nothing to pick: no alert, no dialog.
    board->uploadButton->click();
    EXPECT_TRUE(noFurtherAlert());

    WhiteBoardController* white = WhiteBoardController::inWhiteboardTab(groups.communication->whiteboardTabData,
                                                                        groups.communication, owner.get());
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->whiteboardTabArea, groups.communication->whiteboardTabData->ContentView());
    EXPECT_TRUE(white->whiteboardTabArea->isAncestorOf(white->whiteboardTopArea));
    EXPECT_TRUE(white->whiteboardTabArea->isAncestorOf(white->whiteboardBottomArea));
    // Without a tab there is nothing to build in, and the factory answers with null instead of a
    // controller.
    EXPECT_EQ(WhiteBoardController::inWhiteboardTab(nullptr, nullptr, owner.get()), nullptr);
}

TEST_F(FileBoard, NoticesOfItsSessionAfterThePaneWentReachNothing)
{
    // A closed facade: the limit it reports replaces the default.
    auto session = std::make_shared<FOCSession>();
    board->set_session(session);
    EXPECT_EQ(board->session(), session);
    EXPECT_EQ(board->maxUploadFileSizeMB(), session->maxUploadFileSizeMB());
    // The notices are posted with the same session the board was given, so they concern this board
    // and not some other session.
    const FOCNotificationCenter::Object object = session;
    // Posted on another thread while the pane lives, then after it went.
    std::thread([&] {
        FOCNotificationCenter::post(FOCSession::PermissionsChangedNotification, object);
        FOCNotificationCenter::post("KCCSessionClientUpdated", object);
    }).join();
    // The first thread is joined but no events have run since, so anything it queued for this
    // thread is still waiting when the board is deleted. The pointer is cleared as well; TearDown
    // does not touch it.
    delete board;
    board = nullptr;
    std::thread([&] {
        FOCNotificationCenter::post(FOCSession::PermissionsChangedNotification, object);
        FOCNotificationCenter::post("KCCSessionClientUpdated", object);
    }).join();
    // Runs whatever both threads left in the queue. A delivery that still reached the deleted
    // board would happen here.
    EXPECT_TRUE(noFurtherAlert());
}

}  // namespace
