// The session error dialog: the quit rule after a modal error, withdrawn
// and replaced errors, the floating window, the details window with its
// copy and save, and the transfer-log viewer. Modal windows are driven from
// inside their loops by timer steps queued before the loop starts.

#include "AccessDialogRules.h"
#include "ClientTestKit.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "FOCVersion.h"
#include "FSysInfoPaths.h"
#include "LogCapture.h"
#include "ModalSteps.h"
#include "PeerProcess.h"
#include "SessionErrorController.h"
#include "bridge_test_kit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::SessionErrorController;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;
using FSpace::Client::Testing::whenModal;

namespace {

// Counts how often a window was shown.
class ShowCounter : public QObject {
public:
    // The counter watches from outside, so the window needs no change. Qt drops the filter by
    // itself when either object is destroyed.
    explicit ShowCounter(QWidget* window) { window->installEventFilter(this); }
    int shows = 0;

protected:
    // Returning false lets the event go on to the window; true would swallow it and the window
    // would miss its own show event.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

// Runs the controller on the test's thread with a quit handler that only counts, so a case can
// check the decision to quit and still go on.
class SessionErrorTest : public ::testing::Test {
protected:
    // The cases that loop over a table also call this by hand for a fresh controller. On the first
    // round one already exists, and the assignment replaces it.
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        controller = std::make_unique<SessionErrorController>();
        controller->setQuitHandler([this] { ++quits; });
    }
    // Pending events run while the controller still exists, so work posted to it does not arrive
    // after its end. A second call, as after the looping cases, finds an empty pointer and resets
    // nothing.
    void TearDown() override
    {
        processPendingEvents();
        controller.reset();
    }
    // Reports an error from a worker thread, as the session does.
    void report(const char* description, int reason, bool modal, bool show = true,
                std::shared_ptr<FOCSession> session = nullptr)
    {
        // The caller is usually the GUI thread and it blocks in join(), so displaySessionError()
        // must return without waiting for that thread, or both would hang. A reported dialog can
        // therefore appear only once events are processed again. The join also keeps the captured
        // references valid.
        std::thread worker([&] {
            controller->displaySessionError(description, "PERMDLG_LBL_TEXT", "last errors <b>1</b>", reason, 0, modal,
                                            show, session);
        });
        worker.join();
    }
    // Looks the text up as the client does, so the expectations follow the language file and not
    // fixed wording.
    static QString text(const char* key) { return QString::fromStdString(FFLocalizedText::shared()->stringForKey(key)); }
    // Settled means both windows hidden and no error running. It cannot tell a dialog that has
    // ended from one that never opened, so cases that care also check a flag set inside the
    // dialog.
    bool idle()
    {
        return processEventsUntil([&] {
            return !controller->dialogWindow->isVisible() && !controller->detailsDialogWindow->isVisible() &&
                   !controller->isRunning();
        });
    }

    // Declared before the controller and so destroyed after it: what the controller logs while
    // ending still has a capture to go to.
    LogCapture log;
    std::unique_ptr<SessionErrorController> controller;
    // SetUp() leaves this alone, so a case that makes several controllers has to set it back to 0
    // between rounds.
    int quits = 0;
};

// Each round queues the step for the dialog first and reports the error afterwards. The step then
// runs inside the modal loop, where it either clicks OK or goes on through the details window.
TEST_F(SessionErrorTest, AModalErrorQuitsAfterOkOrDetailsUnlessItsReasonIs2Or3)
{
    struct Case {
        int reason;
        bool viaDetails;
        int quits;
    };
    // Reasons 1 and 14 quit, 2 and 3 do not, and the way out makes no difference: {14, true, 1}
    // leaves through the details and still quits once, {2, true, 0} takes the same way and does
    // not.
    const Case cases[] = {
        {1, false, 1}, {14, false, 1}, {2, false, 0}, {3, false, 0},
        {1, true, 1},  {14, true, 1},  {2, true, 0},  {3, true, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // The capture lasts for the whole case, so only the difference belongs to this round.
        // After the first two rows the count is 2; the third starts from 2, must stay there, and
        // gives 0.
        const size_t terminated = log.count("Terminate after Modal Error Dialog!");
        ShowCounter details(controller->detailsDialogWindow);
        bool checkedError = false;
        bool checkedDetails = false;
        whenModal(controller->dialogWindow, [&] {
            // Without this flag a step that never ran would pass, since none of its expectations
            // would be evaluated.
            checkedError = true;
            EXPECT_EQ(controller->dialogTitleText->text(), text("APPTITLE"));
            // Plain text keeps markup in a reported message from being interpreted.
            EXPECT_EQ(controller->dialogTitleText->textFormat(), Qt::PlainText);
            EXPECT_EQ(controller->dialogHintText->text(), text("PERMDLG_LBL_TEXT"));
            EXPECT_EQ(controller->dialogVersionText->text(), QString::fromStdString(FOCVersion::fullVersionInfo()));
            EXPECT_TRUE(controller->isRunning());
            if (!c.viaDetails) {
                QTest::mouseClick(controller->okaybutton, Qt::LeftButton);
                return;
            }
            // Queued before the click on Details, so it is already waiting when that window
            // becomes modal.
            whenModal(controller->detailsDialogWindow, [&] {
                checkedDetails = true;
                EXPECT_FALSE(controller->dialogWindow->isVisible());
                // The tags arrive as typed characters, and one line end is added to the text that
                // was reported.
                EXPECT_EQ(controller->errorMessage->toPlainText(), "last errors <b>1</b>\n");
                EXPECT_TRUE(controller->errorMessage->isReadOnly());
                EXPECT_EQ(controller->detailsSaveButton->text(), text("UM_SAVE"));
                EXPECT_EQ(controller->detailsClipboardButton->text(), text("WINDOW_INFO_BTN_CLIPBOARD"));
                // Nothing quits while the details are open.
                EXPECT_EQ(quits, 0);
                QTest::mouseClick(controller->detailsOkaybutton, Qt::LeftButton);
            });
            QTest::mouseClick(controller->detailsButton, Qt::LeftButton);
        });
        report("APPTITLE", c.reason, true);
        // Waits for the steps themselves before idle(), which would also be true if no window had
        // opened.
        ASSERT_TRUE(processEventsUntil([&] { return checkedError && (!c.viaDetails || checkedDetails); }));
        ASSERT_TRUE(idle());
        EXPECT_EQ(quits, c.quits) << c.reason << " " << c.viaDetails;
        // Counts the times the details window was shown, so one that flashed up after a plain OK
        // would be noticed too.
        EXPECT_EQ(details.shows, c.viaDetails ? 1 : 0) << c.reason;
        EXPECT_EQ(log.count("Terminate after Modal Error Dialog!") - terminated, size_t(c.quits));
        TearDown();
        quits = 0;
    }
}

TEST_F(SessionErrorTest, EscapeEndsAModalErrorLikeOk)
{
    // The key goes to the window and not to a button. Reason 14 quits after OK, so the one quit
    // expected below shows that Escape leads to the same decision.
    whenModal(controller->dialogWindow, [&] { QTest::keyClick(controller->dialogWindow, Qt::Key_Escape); });
    report("APPTITLE", 14, true);
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
    EXPECT_TRUE(idle());
}

TEST_F(SessionErrorTest, AWithdrawalDuringTheModalLoopEndsItWithoutQuitting)
{
    // A withdrawal is the same report with show false. Reason 1 would quit after OK, so a count of
    // 0 shows that a withdrawn error skips the quit rule.
    whenModal(controller->dialogWindow, [&] { report("APPTITLE", 1, true, false); });
    report("APPTITLE", 1, true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(quits, 0);
    // stopModal, as the closing document calls it, does not quit either.
    whenModal(controller->dialogWindow, [&] { controller->stopModal(); });
    report("APPTITLE", 14, true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(quits, 0);
}

// Both errors use the same window, and the reason of the one shown last settles whether the client
// quits.
TEST_F(SessionErrorTest, AReplacingErrorRunsItsOwnLoopAndItsReasonDecides)
{
    struct Case {
        int first;
        int second;
        int quits;
    };
    // The two cases cross over: with 1 then 2 the first alone would quit but the result is 0; with
    // 2 then 14 the first alone would not, but the result is 1. Using the first reason would fail
    // both.
    for (const Case c : {Case{1, 2, 0}, Case{2, 14, 1}}) {
        SetUp();
        const size_t replacements = log.count("New error message while dialog is open...");
        bool replaced = false;
        whenModal(controller->dialogWindow, [&] {
            EXPECT_EQ(controller->dialogTitleText->text(), text("APPTITLE"));
            // The same error again changes nothing; another one replaces it.
            report("APPTITLE", c.second, true);
            report("PERMDLG_TITLE", c.second, true);
            // The window is the same before and after the replacement, so waiting for it alone
            // would match at once. The finder gives null until the new title is in place, which
            // holds the click back until then.
            whenModal([&]() -> QWidget* {
                return controller->dialogTitleText->text() == text("PERMDLG_TITLE") ? controller->dialogWindow : nullptr;
            }, [&] {
                replaced = true;
                EXPECT_EQ(quits, 0);
                QTest::mouseClick(controller->okaybutton, Qt::LeftButton);
            });
        });
        report("APPTITLE", c.first, true);
        ASSERT_TRUE(processEventsUntil([&] { return replaced; }));
        ASSERT_TRUE(idle());
        EXPECT_EQ(quits, c.quits) << c.first << " " << c.second;
        // Two reports came in while the dialog was open, but only the one with another title
        // counts as new. The repeated title does not, even though its reason differs from the
        // first.
        EXPECT_EQ(log.count("New error message while dialog is open...") - replacements, 1u);
        TearDown();
        quits = 0;
    }
}

// Adds a real session to the fixture, for the cases that check how long the controller holds on to
// it.
class SessionErrorWithSession : public SessionErrorTest {
protected:
    void SetUp() override
    {
        // The base goes first, so the language file and the Qt application are there before a
        // session is made.
        SessionErrorTest::SetUp();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        session = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                              FComSettingsFile::SessionSupport, "");
        ASSERT_TRUE(session);
    }
    void TearDown() override
    {
        // The order matters: the test's own reference goes first, then the base destroys the
        // controller with whatever it still holds, and only then can the wait see the session
        // closed.
        session.reset();
        SessionErrorTest::TearDown();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCSession> session;
};

TEST_F(SessionErrorWithSession, AFloatingErrorIsPlacedOnTopAndAWithdrawalHidesItAndDropsTheSession)
{
    report("APPTITLE", 1, false, true, session);
    ASSERT_TRUE(processEventsUntil([&] { return controller->dialogWindow->isVisible(); }));
    // A floating error runs no modal loop, so this case can look at the window directly instead of
    // queuing steps for it.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(controller->dialogWindow->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(controller->session(), session);
    // The position comes from the client's own centring rule applied to the current screen, so it
    // holds for any screen size. The size, 479 by 300, is fixed here on purpose.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const Client::SbRect frame = Client::accessDialogCentredFrame(
        {double(screen.x()), double(screen.y()), double(screen.width()), double(screen.height())});
    EXPECT_EQ(controller->dialogWindow->geometry(), QRect(int(frame.x), int(frame.y), 479, 300));

    report("APPTITLE", 1, false, false, session);
    ASSERT_TRUE(idle());
    // The withdrawal has to release the session as well as hide the window; a reference kept here
    // would hold the session alive.
    EXPECT_EQ(controller->session(), nullptr);
    EXPECT_EQ(quits, 0);
    // A withdrawal with nothing shown is ignored.
    report("APPTITLE", 1, false, false, session);
    processPendingEvents();
    EXPECT_EQ(controller->session(), nullptr);
}

TEST_F(SessionErrorWithSession, AFloatingErrorDismissedWithOkShowsAgainWhenReportedAgain)
{
    report("APPTITLE", 1, false, true, session);
    ASSERT_TRUE(processEventsUntil([&] { return controller->dialogWindow->isVisible(); }));
    // The checks after this click run without processing events, so hiding the window and dropping
    // the session must both be done when the click returns.
    QTest::mouseClick(controller->okaybutton, Qt::LeftButton);
    EXPECT_FALSE(controller->dialogWindow->isVisible());
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(controller->session(), nullptr);
    // Title and reason are those just dismissed. It has to open again, so a dismissed error must
    // not be remembered as one already shown.
    report("APPTITLE", 1, false, true, session);
    ASSERT_TRUE(processEventsUntil([&] { return controller->dialogWindow->isVisible(); }));
    // Escape closes it; a floating error never quits.
    QTest::keyClick(controller->dialogWindow, Qt::Key_Escape);
    EXPECT_TRUE(idle());
    EXPECT_EQ(controller->session(), nullptr);
    // Reason 1 quits after a modal error, so the 0 here is due to the error being a floating one.
    EXPECT_EQ(quits, 0);
}

// The viewer borrows the details window without an error behind it, so it must neither quit nor
// leave the controller running.
TEST_F(SessionErrorTest, TheTransferLogViewerShowsTheLogAndLeavesTheVersion)
{
    // A marker text that the controller would not set itself, so any write to the label shows up
    // in the check at the end.
    controller->dialogVersionText->setText("version before");
    bool checked = false;
    whenModal(controller->detailsDialogWindow, [&] {
        checked = true;
        EXPECT_EQ(controller->errorMessage->toPlainText(), "line one\nline two\n");
        QTest::mouseClick(controller->detailsClipboardButton, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "line one\nline two\n");
        // Closes the window without its OK button, which must end the loop as well, or the call
        // below would not return.
        controller->detailsDialogWindow->close();
    });
    // Called on the test's own thread, it returns only when the window has closed. The step
    // therefore has to be queued beforehand, and its flag can be checked straight afterwards.
    controller->displaySessionTransferLog("line one\nline two");
    EXPECT_TRUE(checked);
    EXPECT_EQ(controller->dialogVersionText->text(), "version before");
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(quits, 0);
}

TEST_F(SessionErrorTest, SaveProposesATimedNameInTheLogFolderAndWritesUtf8)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::wstring folderW = folder.path().toStdWString() + L"/";
    // The folder is set through a static call and so outlasts this controller. The string is a
    // named local that stays alive for as long as the path is in use here.
    FSysInfoPaths::setUserLogDirW(folderW.c_str());
    const QString target = folder.filePath("saved.txt");
    bool saved = false;
    whenModal(controller->detailsDialogWindow, [&] {
        // The save panel is created by the click and the controller offers no pointer to it, so
        // the finder asks for whichever modal widget is a file dialog and gives null until one is
        // up.
        whenModal([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, [&] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            EXPECT_EQ(panel->objectName(), "saveErrorLogPanel");
            EXPECT_EQ(panel->windowTitle(), "Save Error Log");
            EXPECT_EQ(QFileInfo(panel->directory().absolutePath()).canonicalFilePath(),
                      QFileInfo(folder.path()).canonicalFilePath());
            // Qt's own dialog is needed here: a native one would not have the child widget that is
            // looked up below.
            EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_EQ(panel->nameFilters(), QStringList{"*.txt"});
            auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            // The proposed name carries the time with dashes and without colons, which some file
            // systems do not allow in names.
            EXPECT_TRUE(name->text().startsWith("Kalmo-Log.")) << name->text().toStdString();
            EXPECT_FALSE(name->text().contains(':'));
            EXPECT_TRUE(name->text().contains('-'));
            panel->selectFile(target);
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own version still runs.
            static_cast<QDialog*>(panel)->accept();
            saved = true;
        });
        QTest::mouseClick(controller->detailsSaveButton, Qt::LeftButton);
        controller->detailsDialogWindow->close();
    });
    controller->displaySessionTransferLog("\xC3\xA4\xE2\x82\xAC");
    // Set back before the assertions that follow, since a failing one leaves the function at once
    // and later cases would keep this temporary folder.
    FSysInfoPaths::setUserLogDirW(nullptr);
    ASSERT_TRUE(saved);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is read as raw bytes: the five given come back unchanged with one line end added,
    // six in all. A save in another encoding would differ.
    EXPECT_EQ(file.readAll(), QByteArray("\xC3\xA4\xE2\x82\xAC\n"));
}

// The details window shows the reported error text, but with a session present the saved file must
// hold that session's transfer log instead.
TEST_F(SessionErrorWithSession, SaveWritesTheSessionsTransferLogWhenThereIsOne)
{
    std::string transferLog;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString target = folder.filePath("log.txt");
    // The steps are queued in the reverse of the order they run in. Each waits for its own window,
    // so this one rests until the error dialog's step has clicked Details.
    whenModal(controller->detailsDialogWindow, [&] {
        whenModal([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, [&] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            panel->selectFile(target);
            static_cast<QDialog*>(panel)->accept();
        });
        QTest::mouseClick(controller->detailsSaveButton, Qt::LeftButton);
        // Read right after the save and while the controller still holds the session, to compare
        // with what was written.
        transferLog = session->getSessionTransferLog();
        QTest::mouseClick(controller->detailsOkaybutton, Qt::LeftButton);
    });
    whenModal(controller->dialogWindow, [&] { QTest::mouseClick(controller->detailsButton, Qt::LeftButton); });
    // Reason 2 does not quit, so this case is about the save alone.
    report("APPTITLE", 2, true, true, session);
    ASSERT_TRUE(processEventsUntil([&] { return QFile::exists(target); }));
    ASSERT_TRUE(idle());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Rules out a match between an empty file and an empty log.
    ASSERT_FALSE(transferLog.empty());
    EXPECT_EQ(file.readAll().toStdString(), transferLog);
    EXPECT_EQ(controller->session(), nullptr);
}

TEST(SessionErrorLog, AFailedWriteIsLoggedAndReported)
{
    LogCapture log;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The subfolder does not exist and is not created by the write, so opening the file fails. The
    // call returns false and logs it; the same call in the existing folder then succeeds.
    EXPECT_FALSE(SessionErrorController::writeErrorLog(folder.filePath("missing/x.txt"), "text"));
    EXPECT_TRUE(log.contains("Error log not saved to")) << log.text();
    EXPECT_TRUE(SessionErrorController::writeErrorLog(folder.filePath("x.txt"), QString::fromUtf8("\xC3\xA4")));
}

}  // namespace
