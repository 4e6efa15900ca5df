// The login, proxy and password-change dialogs asked by eight session
// workers at once through the controllers' own entries. The tests' main loop
// stands for the GUI thread (Debian's Qt is not built for the thread
// checker, so the entries' hand-off goes through the loop, not Qt's queued
// calls): the QApplication, the controllers and their dialogs are made, run
// and destroyed on the loop's thread, and a timer there answers each dialog
// from inside its own loop with texts made from what the dialog shows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChangePwdController.h"
#include "DialogDriver.h"
#include "FFLocalizedText.h"
#include "LoginController.h"
#include "ModalSheet.h"
#include "ProxyController.h"
#include "qt_on_test_loop.h"

namespace FSpace::Client {
namespace {

using Testing::DialogDriver;
using Answer = std::optional<FOCDictionary>;

constexpr int kWorkers = 8;

std::string textOf(const Answer& answer, const std::string& key)
{
    if (!answer)
        return "<none>";
    const auto found = answer->find(key);
    return found == answer->end() ? "<absent>" : std::get<std::string>(found->second);
}

// Asked on the GUI thread only; every new password is strong enough.
class RecordingVerifier : public PasswordStrengthVerifier {
public:
    explicit RecordingVerifier(std::thread::id gui) : m_gui(gui) {}
    bool verifyPasswordStrength_errorMsg(const std::string&, std::string*) override
    {
        if (std::this_thread::get_id() != m_gui)
            ++offThread;
        return true;
    }
    std::atomic<int> offThread{0};

private:
    const std::thread::id m_gui;
};

class CredentialDialogThreads : public Testing::QtOnTestLoop {
protected:
    void SetUp() override
    {
        onLoop([this] {
            FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
            makeApp();
            window = std::make_unique<QWidget>();
            login = new LoginController(window.get());
            proxy = new ProxyController(window.get());
            change = new ChangePwdController(window.get());
            // The session's side takes the entries on the GUI thread.
            loginEntry = login->entry();
            proxyEntry = proxy->entry();
            answerer = std::make_unique<QTimer>();
            answerer->setInterval(2);
            QObject::connect(answerer.get(), &QTimer::timeout, [this] { answerTheRunningDialog(); });
            answerer->start();
        });
    }
    void TearDown() override
    {
        onLoop([this] {
            answerer.reset();
            loginEntry = nullptr;
            proxyEntry = nullptr;
            window.reset();
            app.reset();
        });
    }

    // Inside a dialog's loop: the answer carries what the dialog shows, so
    // a caller that gets another caller's answer is seen.
    void answerTheRunningDialog()
    {
        QWidget* active = QApplication::activeModalWidget();
        const int running = int(login->isRunning()) + int(proxy->isRunning()) + int(change->isRunning());
        if (!active || !active->isVisible() || running == 0)
            return;
        if (running > 1)
            ++overlaps;
        if (closing) {
            ++shownWhileClosing;
            return;
        }
        if (closeAtFirstDialog) {
            // The application ends while the workers wait.
            closing = true;
            login->close();
            proxy->close();
            change->close();
            return;
        }
        auto& dialog = *static_cast<QDialog*>(active);
        if (active == login->authorizationPasswordDialog && login->isRunning()) {
            ++shown;
            DialogDriver::type(dialog, "authorizationPassword", "pw-login-" + login->authorizationUserName->text());
            DialogDriver::click(dialog, "login_button");
        } else if (active == proxy->proxyPasswordDialog && proxy->isRunning()) {
            ++shown;
            DialogDriver::type(dialog, "proxyPassword", "pw-proxy-" + proxy->proxyAdressText->text());
            DialogDriver::click(dialog, "login_button");
        } else if (active == change->passwordDialog && change->isRunning()) {
            ++shown;
            const QString fresh = "Nw-" + change->userNameField->text();
            DialogDriver::type(dialog, "newPasswordField1", fresh);
            DialogDriver::type(dialog, "newPasswordField2", fresh);
            DialogDriver::click(dialog, "changeButton");
        }
    }

    // Each worker asks the three dialogs, in its own order, so the gates are
    // contended together; answers[i] holds worker i's login, proxy, change.
    std::vector<std::vector<Answer>> askFromEightWorkers(RecordingVerifier& verifier)
    {
        ChangePwdController* const changer = change;
        std::vector<std::vector<Answer>> answers(kWorkers, std::vector<Answer>(3));
        LoginController* const login = this->login;
        ProxyController* const proxy = this->proxy;
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < kWorkers; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kWorkers)
                    std::this_thread::yield();
                const std::string me = "user" + std::to_string(i);
                // Half of them through the controllers' methods, half through
                // the callables the session holds.
                const std::string address = "proxy" + std::to_string(i) + ":3128";
                const std::function<void()> asks[3] = {
                    [&] {
                        answers[i][0] = i < kWorkers / 2 ? loginEntry({{"userName", me}})
                                                         : login->getLoginAuthorizationForUserName({{"userName", me}});
                    },
                    [&] {
                        answers[i][1] = i < kWorkers / 2 ? proxyEntry(address, me)
                                                         : proxy->getUserCredentialsForProxy_userName(address, me);
                    },
                    [&] {
                        answers[i][2] = changer->showChangePasswordDialogWithPreviousData_verifier(
                            {{"userName", me}, {"password", "old-" + me}}, &verifier);
                    },
                };
                for (int k = 0; k < 3; ++k)
                    asks[(i % 2 ? k : 2 - k)]();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        return answers;
    }

    // Made, used and destroyed on the loop's thread only.
    std::unique_ptr<QWidget> window;
    LoginController* login = nullptr;
    ProxyController* proxy = nullptr;
    ChangePwdController* change = nullptr;
    LoginController::Entry loginEntry;
    ProxyController::Entry proxyEntry;
    std::unique_ptr<QTimer> answerer;
    int shown = 0;
    int overlaps = 0;
    bool closeAtFirstDialog = false;
    bool closing = false;
    int shownWhileClosing = 0;
};

TEST_F(CredentialDialogThreads, EightWorkersOnTheThreeEntriesAreServedOneAtATimeAndEachGetsItsOwnAnswer)
{
    RecordingVerifier verifier(loop->threadId());
    const std::vector<std::vector<Answer>> answers = askFromEightWorkers(verifier);
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE("worker " + std::to_string(i));
        const std::string me = "user" + std::to_string(i);
        EXPECT_EQ(textOf(answers[i][0], "userName"), me);
        EXPECT_EQ(textOf(answers[i][0], "password"), "pw-login-" + me);
        EXPECT_EQ(textOf(answers[i][1], "userName"), me);
        EXPECT_EQ(textOf(answers[i][1], "password"), "pw-proxy-proxy" + std::to_string(i) + ":3128");
        EXPECT_EQ(textOf(answers[i][2], "userName"), me);
        EXPECT_EQ(textOf(answers[i][2], "password"), "old-" + me);
        EXPECT_EQ(textOf(answers[i][2], "newPassword"), "Nw-" + me);
    }
    EXPECT_EQ(verifier.offThread.load(), 0);
    int shownCount = 0, overlapCount = 0;
    bool fieldsCleared = false;
    onLoop([&] {
        shownCount = shown;
        overlapCount = overlaps;
        // The typed passwords leave the fields with each answer.
        fieldsCleared = login->authorizationPassword->text().isEmpty() && proxy->proxyPassword->text().isEmpty() &&
                        change->passwordField->text().isEmpty() && change->newPasswordField1->text().isEmpty() &&
                        change->newPasswordField2->text().isEmpty();
    });
    EXPECT_EQ(shownCount, 3 * kWorkers);
    EXPECT_EQ(overlapCount, 0);
    EXPECT_TRUE(fieldsCleared);
}

TEST_F(CredentialDialogThreads, TheApplicationEndingWhileEightWorkersWaitAnswersEveryOneWithNone)
{
    onLoop([this] { closeAtFirstDialog = true; });
    RecordingVerifier verifier(loop->threadId());
    // Every worker returns: the join below would hang otherwise.
    const std::vector<std::vector<Answer>> answers = askFromEightWorkers(verifier);
    for (int i = 0; i < kWorkers; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_FALSE(answers[i][k].has_value()) << "worker " << i << " entry " << k;
    int shownCount = -1, shownAfter = -1;
    bool stillRunning = true, closed = false;
    onLoop([&] {
        closed = closing;
        shownCount = shown;
        shownAfter = shownWhileClosing;
        stillRunning = login->isRunning() || proxy->isRunning() || change->isRunning();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(shownCount, 0);
    // No dialog ran once the controllers had ended.
    EXPECT_EQ(shownAfter, 0);
    EXPECT_FALSE(stillRunning);
}

}  // namespace
}  // namespace FSpace::Client
