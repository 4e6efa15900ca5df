// The login, proxy and PIN dialogs, driven from inside their loops, with
// their callers on worker threads where the session would call them.
#include "DialogDriver.h"
#include "dialog_test_kit.h"
#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "LoginController.h"
#include "ModalSheet.h"
#include "PinController.h"
#include "PlatMainLoopQt.h"
#include "ProxyController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::WorkerCall;

namespace {

using Answer = std::optional<FOCDictionary>;
// Typed in the dialogs; never to be found in a log.
const QString MarkerPassword = "Mk-7qZ!marker-pw";

using CredentialDialogs = FSpace::Client::Testing::DialogWindowTest;
using FSpace::Client::Testing::textOf;

// The worker's call blocks until the dialog ends, and the dialog can only run while this thread
// processes events. So the handler records or checks what holds during the wait, and the main body
// checks the outcome afterwards.
TEST_F(CredentialDialogs, AWorkerWaitsForTheLoginUntilTheClickAndTheDialogRunsOnTheGuiThread)
{
    // Capturing starts before the controller is built, so the last check of this test covers its
    // construction, the run and the handing over of the answer.
    FSpace::Testing::LogCapture log;
    LoginController login(window());
    DialogDriver driver;
    bool onGuiThread = false;
    bool workerStillWaiting = false;
    WorkerCall<Answer>::Clock::time_point clickedAt{};
    // The handler needs the worker, which is constructed after it. The pointer is set before
    // events are processed, so the handler finds it filled in; if it were still null,
    // workerStillWaiting would stay false and the test would fail.
    WorkerCall<Answer>* workerSeen = nullptr;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        onGuiThread = QThread::currentThread() == qApp->thread() && dialog.thread() == qApp->thread();
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(dialog.parentWidget(), window());
        EXPECT_EQ(dialog.focusWidget(), login.authorizationUserName);
        // No name was handed in, so the cursor starts in the name field and confirming is disabled
        // until something is typed there.
        EXPECT_FALSE(login.login_button->isEnabled());
        EXPECT_TRUE(login.isRunning());
        DialogDriver::type(dialog, "authorizationUserName", "alice");
        DialogDriver::type(dialog, "authorizationPassword", MarkerPassword);
        // Read before the click, while the dialog is still open: a worker that had already
        // returned here would not have waited for the user.
        workerStillWaiting = workerSeen && !workerSeen->returned();
        // Taken before the click and not after it, as the worker may return at any moment once the
        // click is handled. That order is what makes the later comparison of the two times valid.
        clickedAt = WorkerCall<Answer>::Clock::now();
        DialogDriver::click(dialog, "login_button");
    });
    WorkerCall<Answer> worker([&] { return login.getLoginAuthorizationForUserName({}); });
    workerSeen = &worker;
    // A plain wait for the worker would block the thread that has to run the dialog, and neither
    // would end. The dialog's own loop runs nested inside this call.
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(onGuiThread);
    EXPECT_TRUE(workerStillWaiting);
    EXPECT_GE(worker.returnedAt(), clickedAt);
    const Answer answer = worker.answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size(), 2u);
    EXPECT_EQ(textOf(answer, "userName"), "alice");
    EXPECT_EQ(textOf(answer, "password"), MarkerPassword.toStdString());
    EXPECT_FALSE(login.isRunning());
    // The controller outlives the dialog, so the field has to be emptied after the run, or the
    // password would stay in the widget.
    EXPECT_TRUE(login.authorizationPassword->text().isEmpty());
    EXPECT_FALSE(log.contains(MarkerPassword.toStdString()));
}

// A name and an error passed in mark a repeated attempt. The name is filled in already, so the
// cursor goes to the password and only that has to be typed again.
TEST_F(CredentialDialogs, ASecondLoginAttemptShowsTheErrorAndNameWithTheCursorInThePassword)
{
    LoginController login(window());
    EXPECT_EQ(login.dialogHintText->text(), localized("UM_LOGIN_INFO"));
    EXPECT_EQ(login.login_button->text(), localized("UM_LOGIN_ACTION"));
    EXPECT_EQ(login.cancelButton->text(), localized("UM_CANCEL"));
    DialogDriver driver;
    // The error holds markup on purpose: as plain text the tags appear as characters, while a rich
    // text label would turn them into a link.
    const QString error = "<a href=\"http://x\">Wrong</a> password";
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        EXPECT_EQ(login.authorizationUserName->text(), "alice");
        EXPECT_TRUE(login.authorizationPassword->text().isEmpty());
        EXPECT_EQ(login.dialogErrorLabel->text(), error);
        EXPECT_EQ(login.dialogErrorLabel->textFormat(), Qt::PlainText);
        EXPECT_EQ(dialog.focusWidget(), login.authorizationPassword);
        // The name handed in is enough to enable confirming, although the password is still empty.
        EXPECT_TRUE(login.login_button->isEnabled());
        QTest::keyClicks(login.authorizationPassword, "second");
        DialogDriver::pressReturn(dialog);
    });
    // Asked on the GUI thread: it runs at once.
    const Answer answer = login.getLoginAuthorizationForUserName(
        {{"userName", std::string("alice")}, {"error", error.toStdString()}});
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(textOf(answer, "userName"), "alice");
    EXPECT_EQ(textOf(answer, "password"), "second");
}

// The steps act on one run of the dialog. Each later step first checks that the dialog is still
// visible, which shows that the attempt before it did not end the run.
TEST_F(CredentialDialogs, WithAnEmptyNameReturnAndClickDoNothingAndEscapeGivesNone)
{
    // The key goes to the widget with the focus first, so Escape is tried from both line edits.
    for (const char* escapeFrom : {"authorizationUserName", "authorizationPassword"}) {
        SCOPED_TRACE(escapeFrom);
        LoginController login(window());
        DialogDriver driver;
        driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
            QTest::keyClicks(login.authorizationPassword, "pw");
            EXPECT_FALSE(login.login_button->isEnabled());
            // Typing the password moved nothing into the name, so Return now comes from the empty
            // name field.
            login.authorizationUserName->setFocus();
            DialogDriver::pressReturn(dialog);
        });
        driver.thenInSameRun([&](QDialog& dialog) {
            EXPECT_TRUE(dialog.isVisible());
            // Called directly because Qt drops clicks on a disabled button: a simulated click
            // would not reach this method and would not show that it checks the name itself.
            login.clickedOnLogin();
        });
        driver.thenInSameRun([&](QDialog& dialog) {
            EXPECT_TRUE(dialog.isVisible());
            // A name enables confirm; taking it away disables it again.
            DialogDriver::type(dialog, "authorizationUserName", "b");
            EXPECT_TRUE(login.login_button->isEnabled());
            // The name is the single letter b, so one backspace empties it.
            QTest::keyClick(login.authorizationUserName, Qt::Key_Backspace);
            EXPECT_FALSE(login.login_button->isEnabled());
            dialog.findChild<QWidget*>(escapeFrom)->setFocus();
            DialogDriver::pressEscape(dialog);
        });
        const Answer answer = login.getLoginAuthorizationForUserName({});
        EXPECT_TRUE(driver.done());
        EXPECT_FALSE(answer.has_value());
    }
}

// Three ways to end a run without confirming. Name and password are typed first, so the missing
// answer comes from how the dialog ended and not from empty fields.
TEST_F(CredentialDialogs, CancelClosingAndStopModalGiveNoneAndTheWorkerEnds)
{
    struct Case {
        const char* name;
        std::function<void(LoginController&, QDialog&)> end;
    };
    const Case cases[] = {
        {"cancel", [](LoginController&, QDialog& dialog) { DialogDriver::click(dialog, "cancelButton"); }},
        {"close", [](LoginController&, QDialog& dialog) { dialog.close(); }},
        {"stopModal", [](LoginController& login, QDialog&) { login.stopModal(); }},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        // Each case gets its own controller, so a stop or a close in one cannot influence the
        // next.
        LoginController login(window());
        DialogDriver driver;
        driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
            DialogDriver::type(dialog, "authorizationUserName", "alice");
            DialogDriver::type(dialog, "authorizationPassword", "typed");
            one.end(login, dialog);
        });
        WorkerCall<Answer> worker([&] { return login.getLoginAuthorizationForUserName({}); });
        ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
        EXPECT_FALSE(worker.answer().has_value());
        EXPECT_FALSE(login.isRunning());
    }
    // Outside a run stopModal does nothing: the next run still waits for the user.
    LoginController login(window());
    login.stopModal();
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        // No password is typed here; the name alone is enough for the click to give an answer.
        DialogDriver::type(dialog, "authorizationUserName", "carol");
        DialogDriver::click(dialog, "login_button");
    });
    EXPECT_EQ(textOf(login.getLoginAuthorizationForUserName({}), "userName"), "carol");
}

// This test runs a real application loop, because quit() has no effect unless one is running.
TEST_F(CredentialDialogs, QuittingWithWorkersWaitingAnswersThemNoneAndTheyEnd)
{
    LoginController login(window());
    DialogDriver driver;
    // Optionals, so that the workers can be started later, from inside the loop. They are declared
    // after the controller and the driver and are therefore destroyed before them.
    std::optional<WorkerCall<Answer>> first, second;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        DialogDriver::type(dialog, "authorizationUserName", "alice");
        // The second caller waits for its turn behind the running dialog.
        QCoreApplication::quit();
    });
    // A timer of zero milliseconds fires once exec() processes events, so both calls are made
    // while the application loop is running.
    QTimer::singleShot(0, [&] {
        first.emplace([&] { return login.getLoginAuthorizationForUserName({}); });
        second.emplace([&] { return login.getLoginAuthorizationForUserName({}); });
    });
    // A dialog that never showed must not hold the test forever.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::quit(); });
    deadline.start(60000);
    qApp->exec();
    deadline.stop();
    // This fails when the deadline, and not the dialog's handler, ended the loop.
    EXPECT_TRUE(driver.done());
    ASSERT_TRUE(first && second);
    // The loop may have ended before the workers got their answers, so events are processed
    // further until both calls have returned.
    ASSERT_TRUE(processEventsUntil([&] { return first->returned() && second->returned(); }));
    EXPECT_FALSE(first->answer().has_value());
    EXPECT_FALSE(second->answer().has_value());
    // An ended controller answers at once.
    EXPECT_FALSE(login.getLoginAuthorizationForUserName({}).has_value());
}

// Two runs of one controller: the first is confirmed with a name given, the second is escaped with
// an empty name. The handlers are taken in the order they were added, one for each run.
TEST_F(CredentialDialogs, TheProxyDialogShowsTheProxyAndHandsBackWhatWasTyped)
{
    FSpace::Testing::LogCapture log;
    ProxyController proxy(window());
    EXPECT_EQ(proxy.dialogTitleText->text(), localized("VIEWER_AUTHDLG_TITLE"));
    EXPECT_EQ(proxy.proxyInfoText->text(), localized("VIEWER_AUTHDLG_TEXT"));
    EXPECT_EQ(proxy.login_button->text(), localized("TRAY_CONFIG_BTN_OK"));
    EXPECT_EQ(proxy.cancelButton->text(), localized("TRAY_CONFIG_BTN_CANCEL"));
    DialogDriver driver;
    driver.onDialog("proxyPasswordDialog", [&](QDialog& dialog) {
        // The tags in the address have to show as characters, as the label is set to plain text.
        EXPECT_EQ(proxy.proxyAdressText->text(), "<b>proxy.example</b>:3128");
        EXPECT_EQ(proxy.proxyAdressText->textFormat(), Qt::PlainText);
        EXPECT_EQ(proxy.proxyUserName->text(), "bob");
        // With a name given the cursor starts in the password; in the second run, with an empty
        // name, it starts in the name field.
        EXPECT_EQ(dialog.focusWidget(), proxy.proxyPassword);
        QTest::keyClicks(proxy.proxyPassword, MarkerPassword);
        DialogDriver::pressReturn(dialog);
    });
    driver.onDialog("proxyPasswordDialog", [&](QDialog& dialog) {
        // The marker typed in the first run must not show up again when the same controller is
        // reused.
        EXPECT_TRUE(proxy.proxyPassword->text().isEmpty());
        EXPECT_EQ(dialog.focusWidget(), proxy.proxyUserName);
        DialogDriver::pressEscape(dialog);
    });
    WorkerCall<Answer> worker(
        [&] { return proxy.getUserCredentialsForProxy_userName("<b>proxy.example</b>:3128", "bob"); });
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_EQ(textOf(worker.answer(), "userName"), "bob");
    EXPECT_EQ(textOf(worker.answer(), "password"), MarkerPassword.toStdString());
    // Started only after the first call has returned, so the two runs follow each other and do not
    // queue.
    WorkerCall<Answer> again([&] { return proxy.getUserCredentialsForProxy_userName("proxy.example:3128", ""); });
    ASSERT_TRUE(processEventsUntil([&] { return again.returned(); }));
    EXPECT_FALSE(again.answer().has_value());
    EXPECT_TRUE(driver.done());
    EXPECT_FALSE(log.contains(MarkerPassword.toStdString()));
}

// The user can only cancel this dialog: the field is disabled and the continue button hidden. The
// one way to an answer is clickedOnContinue, which is called from the program.
TEST_F(CredentialDialogs, ThePinShowsDisabledAndHidingThePinWindowAnswersWithIt)
{
    PinController pin(window());
    EXPECT_FALSE(pin.pinTextField->isEnabled());
    // isHidden() and not isVisible(): before the dialog is shown every child counts as not
    // visible, so only isHidden() tells that this button was hidden explicitly. During the run
    // below isVisible() is meaningful.
    EXPECT_TRUE(pin.continueButton->isHidden());
    EXPECT_TRUE(pin.cancelButton->isDefault());
    EXPECT_EQ(pin.cancelButton->text(), localized("UM_CANCEL"));
    struct Case {
        const char* name;
        std::function<void(PinController&, QDialog&)> end;
        // Empty where the run must end without an answer.
        std::optional<std::string> pin;
    };
    const Case cases[] = {
        {"window hidden", [](PinController& controller, QDialog&) { controller.clickedOnContinue(); }, "4711"},
        {"cancel", [](PinController&, QDialog& dialog) { DialogDriver::click(dialog, "cancelButton"); }, std::nullopt},
        {"return", [](PinController&, QDialog& dialog) { DialogDriver::pressReturn(dialog); }, std::nullopt},
        {"escape", [](PinController&, QDialog& dialog) { DialogDriver::pressEscape(dialog); }, std::nullopt},
    };
    // One controller serves the four runs, so the PIN has to be shown again after a run that was
    // cancelled.
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        DialogDriver driver;
        driver.onDialog("pinDialog", [&](QDialog& dialog) {
            EXPECT_EQ(pin.pinTextField->text(), "4711");
            EXPECT_FALSE(pin.pinTextField->isEnabled());
            EXPECT_FALSE(pin.continueButton->isVisible());
            EXPECT_TRUE(pin.isRunning());
            one.end(pin, dialog);
        });
        // Called on the GUI thread, this returns only after the handler has ended the dialog.
        const Answer answer = pin.setPIN("4711");
        EXPECT_TRUE(driver.done());
        if (one.pin) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->size(), 1u);
            EXPECT_EQ(textOf(answer, "PIN"), *one.pin);
        } else {
            EXPECT_FALSE(answer.has_value());
        }
    }
}

}  // namespace
