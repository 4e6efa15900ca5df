// The log pane and the pop-up on their own: lines from another thread enter
// the read-only view once a tick, newest on top; the view keeps the newest
// 10,000 lines; long lines are cut; pop-ups show plain text at the top of
// the window's screen and replace each other.

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FFNotificationView.h"
#include "NotificationPanelLayout.h"
#include "LogController.h"
#include "PlatMainLoopQt.h"
#include "SessionLogText.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <memory>
#include <string>
#include <thread>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

namespace {

// Each test gets a fresh loop, holder window, view and pane. The view is a child of the holder, so
// the raw pointers are good only until TearDown resets the holder.
class LogPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/session_log_language.xml");
        // Qt needs its application object before a widget is constructed, so this has to come
        // ahead of the holder.
        Client::Testing::qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        holder = std::make_unique<QWidget>();
        view = new QPlainTextEdit(holder.get());
        pane = new LogController(view, holder.get());
        // Counts edits to the document rather than lines, which lets a test tell one insertion of
        // three lines from three insertions of one.
        QObject::connect(view->document(), &QTextDocument::contentsChange, view,
                         [this](int, int, int) { ++changes; });
    }
    void TearDown() override
    {
        // Teardown order matters: pop-ups and widgets go while the loop is still installed, and
        // pending events are run before the loop itself is released.
        FFNotificationCenter::closeNotificationPanels();
        holder.reset();
        processPendingEvents();
        loop.reset();
    }

    // Lines appended by a thread of their own, as a core thread would.
    void appendFromThread(std::initializer_list<const char*> lines)
    {
        // The lambda captures by reference, which holds because the join below ends the thread
        // before this function returns. By then each line has been handed over, but the view
        // changes only once the caller processes events.
        std::thread writer([&] {
            for (const char* line : lines)
                pane->appendLogText(line);
        });
        writer.join();
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    std::unique_ptr<QWidget> holder;
    QPlainTextEdit* view = nullptr;
    LogController* pane = nullptr;
    int changes = 0;
};

TEST_F(LogPane, ATicksLinesEnterTheReadOnlyViewAtOnceNewestOnTop)
{
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_FALSE(view->isUndoRedoEnabled());
    // The timer doesn't exist until lines have arrived; it is checked again after the first batch
    // shows.
    EXPECT_EQ(pane->theTimer(), nullptr);
    appendFromThread({"one", "two", "three"});
    ASSERT_TRUE(processEventsUntil([&] { return !view->toPlainText().isEmpty(); }));
    EXPECT_EQ(view->toPlainText(), "three\ntwo\none\n");
    // Three appended lines made a single edit, so the batch went in as one block of text.
    EXPECT_EQ(changes, 1);
    ASSERT_NE(pane->theTimer(), nullptr);
    EXPECT_EQ(pane->theTimer()->interval(), 750);

    // The markup must come out literally, and the wait below relies on that: it ends when the last
    // line appended stands at the top.
    appendFromThread({"four", "<b>five</b>"});
    ASSERT_TRUE(processEventsUntil([&] { return view->toPlainText().startsWith("<b>"); }));
    EXPECT_EQ(view->toPlainText(), "<b>five</b>\nfour\nthree\ntwo\none\n");
    EXPECT_EQ(changes, 2);
    // Nothing new, nothing inserted.
    int ticks = 0;
    // Waiting for a second timeout ensures that the handlers of the first have finished, whatever
    // order they were connected in. The slot refers to a local, so the timer is stopped before the
    // test body ends.
    QObject::connect(pane->theTimer(), &QTimer::timeout, view, [&] { ++ticks; });
    ASSERT_TRUE(processEventsUntil([&] { return ticks >= 2; }));
    EXPECT_EQ(changes, 2);

    pane->stopTimer();
    EXPECT_EQ(pane->theTimer(), nullptr);
}

TEST_F(LogPane, TheViewKeepsTheNewestLinesAndDropsTheOldestAtTheBottom)
{
    // Each number is put in front, giving text already in view order: 11999 first, 0 last.
    std::string older;
    for (int i = 0; i < 12000; ++i)
        older = std::to_string(i) + "\n" + older;
    // This call edits the view directly, so the checks follow without processing events.
    pane->appendLogTextMainThread(older);
    QTextDocument* document = view->document();
    // 10,000 lines and the empty block after the last line break.
    ASSERT_EQ(document->blockCount(), LogController::MaxViewLines + 1);
    EXPECT_EQ(document->firstBlock().text(), "11999");
    // Block n holds 11999 - n, so the last line kept, block 9999, is 2000.
    EXPECT_EQ(document->findBlockByNumber(LogController::MaxViewLines - 1).text(), "2000");
    EXPECT_EQ(document->lastBlock().text(), "");

    pane->appendLogTextMainThread("b\na\n");
    ASSERT_EQ(document->blockCount(), LogController::MaxViewLines + 1);
    EXPECT_EQ(document->firstBlock().text(), "b");
    EXPECT_EQ(document->findBlockByNumber(1).text(), "a");
    // Two new lines push the rest down by two: block 9999 now holds 11999 - 9997 = 2002, and 2001
    // and 2000 are gone.
    EXPECT_EQ(document->findBlockByNumber(LogController::MaxViewLines - 1).text(), "2002");
}

TEST_F(LogPane, ALongLineIsCutWithAnEllipsis)
{
    std::string line;
    // Each round adds three bytes, a two-byte letter and an x, so a cut by byte count could land
    // inside a character. Such a split would not survive the conversion to QString and back
    // compared below.
    while (line.size() < 3 * MaxLogLineBytes)
        line += "\xC3\xA4x";
    appendFromThread({line.c_str()});
    ASSERT_TRUE(processEventsUntil([&] { return !view->toPlainText().isEmpty(); }));
    const QString shown = view->document()->firstBlock().text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(shown.toStdString(), cutLogLine(line));
    // The limit is in UTF-8 bytes and includes the ellipsis.
    EXPECT_LE(shown.toUtf8().size(), qsizetype(MaxLogLineBytes));
}

TEST_F(LogPane, APopUpShowsPlainTextAtTheTopOfTheWindowsScreenAndTheNewestReplacesIt)
{
    QWidget& window = *holder;
    window.show();
    FFNotificationCenter::deliverNotification_forWindow("<i>first</i>", &window);
    EXPECT_EQ(FFNotificationCenter::panel(), nullptr);  // only queued
    ASSERT_TRUE(processEventsUntil([] { return FFNotificationCenter::panel() && FFNotificationCenter::panel()->isVisible(); }));
    FFNotificationPanel* panel = FFNotificationCenter::panel();
    EXPECT_EQ(panel->windowTitle(), "KalmoDesk Notes");
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::X11BypassWindowManagerHint);
    FFNotificationView* message = panel->view();
    EXPECT_EQ(message->message(), "<i>first</i>");
    EXPECT_EQ(message->title(), "KalmoDesk Notes");
    const QRect area = window.screen()->availableGeometry();
    // The position is waited for separately, as a visible panel may not have reached its place
    // yet.
    ASSERT_TRUE(processEventsUntil([&] { return panel->y() == area.y() + NotificationTopGap; }));
    // Centred across the available area: with a left edge of 0, a width of 1920 and a panel of
    // 400, x is 760.
    EXPECT_EQ(panel->x(), area.x() + (area.width() - panel->width()) / 2);
    auto* timer = panel->findChild<QTimer*>("closeTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5000);

    std::thread([] { FFNotificationCenter::deliverNotificationForLastDocument("second"); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return message->message() == "second"; }));
    // A new notice reuses the panel and its view, which is why the pointers taken earlier stay
    // usable.
    EXPECT_EQ(FFNotificationCenter::panel(), panel);
    EXPECT_TRUE(panel->isVisible());

    // A burst from a core thread shows its newest notice.
    std::thread([] {
        // Notices in between may or may not be seen; the test requires only that the last one,
        // 999, ends up in the same panel.
        for (int i = 0; i < 1000; ++i)
            FFNotificationCenter::deliverNotification_forWindow("notice " + std::to_string(i), nullptr);
    }).join();
    ASSERT_TRUE(processEventsUntil([&] { return message->message() == "notice 999"; }));
    EXPECT_EQ(FFNotificationCenter::panel(), panel);

    // The five seconds end it.
    timer->setInterval(1);
    // Restarting with a one-millisecond interval spares the test the real wait.
    timer->start();
    // The timeout only has to hide the panel, which is still read through its pointer here;
    // panel() is expected to be null after the explicit close.
    ASSERT_TRUE(processEventsUntil([&] { return !panel->isVisible(); }));
    FFNotificationCenter::closeNotificationPanels();
    EXPECT_EQ(FFNotificationCenter::panel(), nullptr);
}

}  // namespace
