// The password-change, rights-elevation and reboot-consent dialogs, driven
// from inside their loops.
#include "ChangePwdController.h"
#include "DialogDriver.h"
#include "dialog_test_kit.h"
#include "ElevationController.h"
#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "ModalSheet.h"
#include "PlatMainLoopQt.h"
#include "PlatReboot.h"
#include "RebootConsentDialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::WorkerCall;

namespace {

using Answer = std::optional<FOCDictionary>;
// Distinctive enough that finding it in the captured log can only mean the password was written
// there. With 17 characters it also passes the length rule below.
const QString MarkerPassword = "Nw-9xQ!marker-new";

using DialogTest = FSpace::Client::Testing::DialogWindowTest;
using FSpace::Client::Testing::textOf;

// A strength rule of its own: at least 8 characters, with a text; a password
// holding "silent" is refused without one.
class LengthVerifier : public PasswordStrengthVerifier {
public:
    // The check for "silent" comes before the length and leaves errorMsg untouched, so
    // "silent-long" is refused without a text although its 11 characters are enough. "short", with
    // 5, is refused with one.
    bool verifyPasswordStrength_errorMsg(const std::string& password, std::string* errorMsg) override
    {
        // A call from another thread is only noted here; the test reads the flag once the dialog
        // has ended.
        if (QThread::currentThread() != qApp->thread())
            offGuiThread = true;
        ++asked;
        if (password.find("silent") != std::string::npos)
            return false;
        if (password.size() < 8) {
            *errorMsg = "At least 8 characters";
            return false;
        }
        return true;
    }
    int asked = 0;
    bool offGuiThread = false;
};

// The focus goes to the first field the request has not filled: with name and password known, to
// the new password; with the name alone, to the old password; with nothing, to the name. One
// controller serves all three runs, each ended by Escape, which has to answer none.
TEST_F(DialogTest, ThePasswordChangeStartsInTheFieldTheRequestLeavesOpen)
{
    struct Case {
        FOCDictionary previous;
        const char* focused;
    };
    const Case cases[] = {
        {{{"userName", std::string("alice")}, {"password", std::string("old")}}, "newPasswordField1"},
        {{{"userName", std::string("alice")}}, "passwordField"},
        {{}, "userNameField"},
    };
    ChangePwdController change(window());
    EXPECT_EQ(change.hintLabel->text(), localized("UM_CHANGEPW_INFO"));
    EXPECT_EQ(change.userNameLabel->text(), localized("LOGIN_LBL_USER"));
    EXPECT_EQ(change.changeButton->text(), localized("UM_CHANGEPW_ACTION"));
    LengthVerifier verifier;
    for (const Case& one : cases) {
        SCOPED_TRACE(one.focused);
        DialogDriver driver;
        // The handler is set up before the question is asked, because the call below runs the
        // dialog's loop on this thread and returns only when the dialog has ended.
        driver.onDialog("passwordDialog", [&](QDialog& dialog) {
            EXPECT_EQ(dialog.focusWidget()->objectName(), one.focused);
            EXPECT_TRUE(change.errorLabel->text().isEmpty());
            EXPECT_FALSE(change.changeButton->isEnabled());
            EXPECT_TRUE(change.cancelButton->isEnabled());
            DialogDriver::pressEscape(dialog);
        });
        EXPECT_FALSE(change.showChangePasswordDialogWithPreviousData_verifier(one.previous, &verifier).has_value());
        EXPECT_TRUE(driver.done());
    }
}

// Walks one dialog run through a text from the request, a refusal with a text, one without,
// unequal passwords and at last a valid pair. The call comes from a worker while this thread
// handles the events.
TEST_F(DialogTest, APasswordChangeChecksEachKeystrokeAndKeepsUnequalPasswordsOpen)
{
    // Declared ahead of the controller so that the capture covers the whole run, from building the
    // dialog to its answer.
    FSpace::Testing::LogCapture log;
    ChangePwdController change(window());
    LengthVerifier verifier;
    DialogDriver driver;
    driver.onDialog("passwordDialog", [&](QDialog& dialog) {
        // The "error" entry of the request is shown as soon as the dialog opens, before anything
        // is typed.
        EXPECT_EQ(change.errorLabel->text(), "Login failed");
        DialogDriver::type(dialog, "newPasswordField1", "short");
        EXPECT_EQ(change.errorLabel->text(), "At least 8 characters");
        DialogDriver::type(dialog, "newPasswordField2", "short");
        // Both fields now hold "short", so equality alone does not enable the button; the strength
        // rule has to agree as well.
        EXPECT_FALSE(change.changeButton->isEnabled());
        // Refused without a text: the rules' own text.
        change.newPasswordField1->clear();
        DialogDriver::type(dialog, "newPasswordField1", "silent-long");
        EXPECT_EQ(change.errorLabel->text(), localized("UM_IMPORT_ERROR_COMPLEXPW"));
        EXPECT_FALSE(change.changeButton->isEnabled());
        // Corrected: the text goes and confirm is possible.
        change.newPasswordField1->clear();
        DialogDriver::type(dialog, "newPasswordField1", MarkerPassword);
        EXPECT_TRUE(change.errorLabel->text().isEmpty());
        // The second field still holds "short" here, yet the button is enabled: typing is checked
        // for strength only, and equality is compared at the click.
        EXPECT_TRUE(change.changeButton->isEnabled());
        DialogDriver::click(dialog, "changeButton");
    });
    // The click above must not end the dialog, so this step goes on in the same run instead of
    // waiting for a new dialog.
    driver.thenInSameRun([&](QDialog& dialog) {
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(change.errorLabel->text(), localized("UM_CHANGEPW_ERROR_PWNOTEQUAL"));
        // Only the repeated password is typed again; the first field has to have kept its text, or
        // the two would still differ.
        change.newPasswordField2->clear();
        DialogDriver::type(dialog, "newPasswordField2", MarkerPassword);
        EXPECT_TRUE(change.errorLabel->text().isEmpty());
        DialogDriver::click(dialog, "changeButton");
    });
    WorkerCall<Answer> worker([&] {
        return change.showChangePasswordDialogWithPreviousData_verifier(
            {{"userName", std::string("alice")}, {"password", std::string("old-pw")},
             {"error", std::string("Login failed")}},
            &verifier);
    });
    // The worker is blocked until the dialog ends, and the dialog lives on this thread, so events
    // have to be handled here until the answer is back.
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_TRUE(driver.done());
    const Answer answer = worker.answer();
    ASSERT_TRUE(answer.has_value());
    // Exactly the name, the old and the new password come back; the "error" entry of the request
    // is not among them.
    EXPECT_EQ(answer->size(), 3u);
    EXPECT_EQ(textOf(answer, "userName"), "alice");
    EXPECT_EQ(textOf(answer, "password"), "old-pw");
    EXPECT_EQ(textOf(answer, "newPassword"), MarkerPassword.toStdString());
    EXPECT_GT(verifier.asked, 0);
    // The question came from a worker, but the verifier has to be asked on the GUI thread.
    EXPECT_FALSE(verifier.offGuiThread);
    // The typed password must not stay in the field once the answer has been taken.
    EXPECT_TRUE(change.newPasswordField1->text().isEmpty());
    EXPECT_FALSE(log.contains(MarkerPassword.toStdString()));
}

// Both runs use the same controller and the same request, so a value left over from the first
// would show up as an answer to the second.
TEST_F(DialogTest, APasswordChangeStoppedFromOutsideAnswersNone)
{
    ChangePwdController change(window());
    LengthVerifier verifier;
    // A confirmed run first, so the members held values once.
    DialogDriver driver;
    // The handlers serve the dialogs in the order they are added: this one confirms the first run,
    // the next one stops the second. "long-enough" has 11 characters and passes the rule of 8.
    driver.onDialog("passwordDialog", [&](QDialog& dialog) {
        DialogDriver::type(dialog, "newPasswordField1", "long-enough");
        DialogDriver::type(dialog, "newPasswordField2", "long-enough");
        DialogDriver::click(dialog, "changeButton");
    });
    driver.onDialog("passwordDialog", [&](QDialog&) { change.stopModal(); });
    const FOCDictionary previous{{"userName", std::string("alice")}, {"password", std::string("old")}};
    EXPECT_EQ(textOf(change.showChangePasswordDialogWithPreviousData_verifier(previous, &verifier), "newPassword"),
              "long-enough");
    EXPECT_FALSE(change.showChangePasswordDialogWithPreviousData_verifier(previous, &verifier).has_value());
    EXPECT_TRUE(driver.done());
}

// Keeps every call, also one without credentials, so the size of received counts how often the
// controller reported back, whatever it reported.
class RecordingRequestor : public ElevationControllerDelegate {
public:
    void credentialsForRightsElevation(const std::optional<FOCDictionary>& credentials) override
    {
        received.push_back(credentials);
    }
    std::vector<std::optional<FOCDictionary>> received;
};

// Shows three dialogs on one controller. The title follows previousError: without it, or with 0,
// the plain title appears; with -1, the error title.
TEST_F(DialogTest, ElevationAlwaysForwardsAndOkHandsOverEmptyCredentials)
{
    ElevationController elevation(window());
    EXPECT_EQ(elevation.nameLabel->text(), localized("LOGIN_LBL_USER"));
    EXPECT_EQ(elevation.okButton->text(), localized("MESSAGEBOX_OK"));
    RecordingRequestor requestor;
    DialogDriver driver;
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(elevation.titleLabel->text(), localized("MAC_RC_ELEVATIONDLG_TITLE"));
        EXPECT_TRUE(elevation.forwardToButton->isChecked());
        EXPECT_FALSE(elevation.forwardToButton->isEnabled());
        EXPECT_FALSE(elevation.nameField->isEnabled());
        EXPECT_FALSE(elevation.passwdField->isEnabled());
        // Labels have no look of their own for this state, so they are faded to half opacity
        // beside the disabled fields.
        for (QLabel* label : {elevation.nameLabel, elevation.passwdLabel}) {
            auto* effect = qobject_cast<QGraphicsOpacityEffect*>(label->graphicsEffect());
            ASSERT_NE(effect, nullptr);
            EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
        }
        EXPECT_TRUE(elevation.okButton->isEnabled());
        // Clicking the disabled option changes nothing.
        DialogDriver::click(dialog, "forwardToButton");
        EXPECT_TRUE(elevation.forwardToButton->isChecked());
        DialogDriver::click(dialog, "okButton");
    });
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        EXPECT_EQ(elevation.titleLabel->text(), localized("MAC_RC_ELEVATIONDLG_ERROR_TITLE"));
        EXPECT_TRUE(elevation.forwardToButton->isChecked());
        DialogDriver::pressEscape(dialog);
    });
    // Posted from a worker: the caller does not wait.
    std::thread([&] { elevation.showRightsElevationDialogFor_with(&requestor, std::nullopt); }).join();
    // The worker was joined while this thread handled no events, so a call that waited for the
    // dialog would have hung there. The dialog opens and is answered within this wait.
    ASSERT_TRUE(processEventsUntil([&] { return requestor.received.size() == 1; }));
    // The answer to OK is present but blank: a dictionary with two empty strings, which is
    // different from no credentials at all.
    ASSERT_TRUE(requestor.received[0].has_value());
    EXPECT_EQ(requestor.received[0]->size(), 2u);
    EXPECT_EQ(textOf(requestor.received[0], "userName"), "");
    EXPECT_EQ(textOf(requestor.received[0], "password"), "");
    elevation.showRightsElevationDialogFor_with(&requestor, FOCDictionary{{"previousError", int64_t{-1}}});
    // The handler is done before the dialog's loop has unwound, so both are awaited; the next
    // request must not meet a controller that is still running.
    ASSERT_TRUE(processEventsUntil([&] { return driver.done() && !elevation.isRunning(); }));
    // Zero is no failure.
    DialogDriver last;
    last.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        EXPECT_EQ(elevation.titleLabel->text(), localized("MAC_RC_ELEVATIONDLG_TITLE"));
        DialogDriver::click(dialog, "cancelButton");
    });
    elevation.showRightsElevationDialogFor_with(&requestor, FOCDictionary{{"previousError", int64_t{0}}});
    ASSERT_TRUE(last.waitDone());
    ASSERT_TRUE(processEventsUntil([&] { return !elevation.isRunning(); }));
    // Escape and Cancel hand nothing over.
    EXPECT_EQ(requestor.received.size(), 1u);
}

// The timing is set through static calls and the hook belongs to the platform layer, so both
// outlast a test. The fixture saves the timing beforehand and restores it afterwards, so a short
// expiry cannot leak into the next test.
class RebootConsent : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        m_saved = RebootConsentDialog::timing();
    }
    void TearDown() override
    {
        RebootConsentDialog::setTiming(m_saved);
        // An empty hook takes away whatever a test has installed, also when the test stopped early
        // at a failed assertion.
        Platform::setRebootConsentHook({});
        DialogTest::TearDown();
    }

private:
    RebootConsentDialog::Timing m_saved;
};

// Runs the same question once for each way to answer it. Only the Yes button gives true; Cancel,
// closing, Escape and Return all give false and are logged as declined.
TEST_F(RebootConsent, OnlyYesConsentsAndEachRefusalIsLoggedWithTheSender)
{
    struct Case {
        const char* name;
        std::function<void(QDialog&)> answer;
        bool consent;
        // The end of the expected log line, which is joined to the sender's part further down.
        const char* logged;
    };
    const Case cases[] = {
        {"yes", [](QDialog& dialog) { DialogDriver::click(dialog, "yesButton"); }, true, "accepted"},
        {"cancel", [](QDialog& dialog) { DialogDriver::click(dialog, "cancelButton"); }, false, "refused: declined"},
        {"close", [](QDialog& dialog) { dialog.close(); }, false, "refused: declined"},
        {"escape", [](QDialog& dialog) { DialogDriver::pressEscape(dialog); }, false, "refused: declined"},
        {"return", [](QDialog& dialog) { DialogDriver::pressReturn(dialog); }, false, "refused: declined"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        FSpace::Testing::LogCapture log;
        // Only id 42 gets a name, so the text also proves that the sender's id was passed to the
        // lookup. The markup in the name makes visible whether the label would interpret it.
        RebootConsentDialog consent(window(), [](int id) { return id == 42 ? std::string("<i>Anna</i>") : ""; });
        DialogDriver driver;
        driver.onDialog("rebootDialog", [&](QDialog& dialog) {
            EXPECT_TRUE(consent.messageLabel->text().contains("<i>Anna</i>"));
            // As plain text the tags appear as typed, so a sender cannot style the question
            // through the name.
            EXPECT_EQ(consent.messageLabel->textFormat(), Qt::PlainText);
            // Return presses the default button, which is why it declines in the "return" case.
            EXPECT_TRUE(consent.cancelButton->isDefault());
            one.answer(dialog);
        });
        WorkerCall<bool> worker([&] { return consent.ask({42, true}); });
        ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(worker.answer(), one.consent);
        EXPECT_TRUE(log.contains(std::string("Reboot request from client 42 ") + one.logged)) << log.text();
    }
}

// The handler only looks at the text and presses nothing, so the expiry of 300 ms is what ends the
// question and gives the refusal.
TEST_F(RebootConsent, NoAnswerInTimeRefuses)
{
    RebootConsentDialog::setTiming({std::chrono::milliseconds(300)});
    FSpace::Testing::LogCapture log;
    // Built without a name lookup, so there is nothing but the id to show for the sender.
    RebootConsentDialog consent(window());
    DialogDriver driver;
    driver.onDialog("rebootDialog", [&](QDialog&) {
        // A sender without a known name is named by its id.
        EXPECT_TRUE(consent.messageLabel->text().contains("17"));
    });
    // On the GUI thread the question runs at once and ends by itself.
    EXPECT_FALSE(consent.ask({17, false}));
    EXPECT_TRUE(driver.done());
    EXPECT_FALSE(consent.rebootDialog->isVisible());
    EXPECT_TRUE(log.contains("Reboot request from client 17 refused: no answer in time")) << log.text();
}

// The asking worker gives up at the expiry; a Yes clicked after that, while
// the dialog's own timer has not yet run, consents to nothing: the log says
// what the worker got.
TEST_F(RebootConsent, AYesAfterTheAskerGaveUpIsNotLoggedAsAccepted)
{
    // Long enough for the posted question to start on a loaded machine.
    RebootConsentDialog::setTiming({std::chrono::seconds(2)});
    FSpace::Testing::LogCapture log;
    RebootConsentDialog consent(window());
    // Optional because the handler below refers to the worker before it is started. The driver has
    // to be ready first, and the handler runs only once this thread handles events, which is after
    // emplace().
    std::optional<WorkerCall<bool>> worker;
    DialogDriver driver;
    driver.onDialog("rebootDialog", [&](QDialog& dialog) {
        // The GUI thread runs no event meanwhile, so the dialog's timer
        // cannot end the question first.
        while (!worker->returned())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The worker has its answer by now, so this click can change neither the answer nor the
        // log.
        DialogDriver::click(dialog, "yesButton");
    });
    worker.emplace([&] { return consent.ask({31, true}); });
    ASSERT_TRUE(driver.waitDone());
    ASSERT_TRUE(processEventsUntil([&] { return !consent.rebootDialog->isVisible(); }));
    EXPECT_FALSE(worker->answer());
    // Exactly one line for the request: giving up and the late click must not each write their
    // own.
    EXPECT_EQ(log.count("Reboot request from client 31 "), 1u) << log.text();
    EXPECT_TRUE(log.contains("Reboot request from client 31 refused: not answered")) << log.text();
    EXPECT_FALSE(log.contains("accepted")) << log.text();
}

// The question's texts; its countdown only on the remote-access client's,
// whose unanswered question restarts as a Yes does.
TEST_F(RebootConsent, OnlyTheRemoteAccessClientsQuestionCountsDownToARestart)
{
    // The two runs differ only in setExpiryRestarts(). Nobody answers in either, so the expiry
    // decides: false refuses, true consents.
    for (const bool restarts : {false, true}) {
        SCOPED_TRACE(restarts ? "remote access" : "meeting");
        // The first value is the whole time, the second the length of one countdown step: 300 /
        // 100 gives the three steps 3, 2 and 1, without waiting for real seconds.
        RebootConsentDialog::setTiming({std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
        FSpace::Testing::LogCapture log;
        RebootConsentDialog consent(window(), [](int) { return std::string("Anna"); });
        consent.setExpiryRestarts(restarts);
        std::vector<QString> counted;
        QTimer watch;
        // Looks every 5 ms, far more often than the 100 ms step, so that each text is seen while
        // it stands.
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // A text is kept only when it differs from the last one, so repeated looks at the same
            // step count once. isVisibleTo() leaves out a label that is hidden within the dialog,
            // even if it holds a text.
            if (consent.rebootDialog->isVisible() && consent.countdownLabel->isVisibleTo(consent.rebootDialog) &&
                (counted.empty() || counted.back() != consent.countdownLabel->text()))
                counted.push_back(consent.countdownLabel->text());
        });
        // Started before the question so that the first countdown text is not missed; the timer
        // fires while this thread handles events, also during the dialog.
        watch.start();
        DialogDriver driver;
        driver.onDialog("rebootDialog", [&](QDialog& dialog) {
            EXPECT_EQ(dialog.windowTitle(), localized("MSGBOX_TITLE_REMOTED_REBOOT"));
            EXPECT_EQ(consent.titleLabel->text(), localized("MSGBOX_TITLE_REMOTED_REBOOT"));
            EXPECT_EQ(consent.messageLabel->text(), localized("MSGBOX_TXT_REMOTED_REBOOT").replace("%1", "Anna"));
        });
        WorkerCall<bool> worker([&] { return consent.ask({8, true}); });
        ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
        EXPECT_TRUE(driver.done());
        // An unanswered question gives back just what setExpiryRestarts() was told.
        EXPECT_EQ(worker.answer(), restarts);
        if (restarts) {
            // The whole sequence is compared, so a skipped step or a final "0 seconds" would fail.
            EXPECT_EQ(counted, (std::vector<QString>{"Automatic restart in 3 seconds.", "Automatic restart in 2 seconds.",
                                                     "Automatic restart in 1 seconds."}));
            // An expiry that restarts is logged with the same word as a click on Yes.
            EXPECT_TRUE(log.contains("Reboot request from client 8 accepted")) << log.text();
        } else {
            EXPECT_TRUE(counted.empty());
            EXPECT_TRUE(log.contains("Reboot request from client 8 refused: no answer in time")) << log.text();
        }
    }
}

// Without a language text the countdown says it in English.
TEST_F(RebootConsent, TheCountdownTextTakesTheSecondsElseSaysItInEnglish)
{
    // The language text carries %1 where the seconds go, so 12 is put in its place.
    EXPECT_EQ(RebootConsentDialog::countdownText(12), localized("MSGBOX_TXT_REMOTED_AUTO_REBOOT_INFO").replace("%1", "12"));
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
    EXPECT_EQ(RebootConsentDialog::countdownText(7), "Automatic restart in 7 seconds.");
    // The chosen language file stays in use after the test, so the regular one is put back for the
    // tests that follow.
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
}

// Goes through the platform's own request instead of ask(), which proves that install() leads it
// to the dialog.
TEST_F(RebootConsent, TheInstalledHookAsksTheUserBeforeAnyReboot)
{
    FSpace::Testing::LogCapture log;
    RebootConsentDialog consent(window());
    consent.install();
    DialogDriver driver;
    driver.onDialog("rebootDialog", [&](QDialog& dialog) { DialogDriver::click(dialog, "cancelButton"); });
    // The worker's call does not mention the dialog at all; it can reach it only through the
    // installed hook.
    WorkerCall<Platform::RebootOutcome> worker([] { return Platform::requestReboot({23, false}); });
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_TRUE(driver.done());
    // The false from the dialog has to come out of the platform call as Refused.
    EXPECT_EQ(worker.answer(), Platform::RebootOutcome::Refused);
    EXPECT_TRUE(log.contains("Reboot request from client 23 refused: declined")) << log.text();
}

TEST_F(RebootConsent, AnEndingApplicationRefusesAndTheHookGoesWithTheDialog)
{
    FSpace::Testing::LogCapture log;
    // Held by a pointer so that the dialog can be destroyed in the middle of the test, while the
    // platform can still be asked.
    auto consent = std::make_unique<RebootConsentDialog>(window());
    consent->install();
    DialogDriver driver;
    // Closes the object while its question is open and the worker is waiting for it; the worker
    // has to be released with a refusal instead of hanging.
    driver.onDialog("rebootDialog", [&](QDialog&) { consent->close(); });
    WorkerCall<bool> worker([&] { return consent->ask({5, false}); });
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_FALSE(worker.answer());
    EXPECT_TRUE(log.contains("Reboot request from client 5 refused")) << log.text();
    // Destroying the dialog has to take its hook away too, otherwise the request below would call
    // into an object that is gone.
    consent.reset();
    // The default hook refuses without asking anyone.
    EXPECT_EQ(Platform::requestReboot({6, false}), Platform::RebootOutcome::Refused);
}

}  // namespace
