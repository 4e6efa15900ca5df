// The agent's controller, shell, exit handler and form builder on an
// offscreen application: status replies through the start-up rule to the
// menu and the status dialog, the helper's completions to the shell, the
// dialogs in the shell's one window, SIGTERM ending the application, and
// the builder's controls.

#include <gtest/gtest.h>

#include "agent_shipped_texts.h"
#include "ui_test_kit.h"
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <csignal>
#include <pthread.h>

#include "AgentExitHandler.h"
#include "AgentServiceStatusView.h"
#include "AgentStatusItem.h"
#include "AppDelegate.h"
#include "DialogContentView.h"
#include "FSysRoot.h"
#include "GUIAgentController.h"
#include "LogCapture.h"
#include "OKRObjects.h"
#include "AgentPreferencesView.h"
#include "PeerProcess.h"

namespace FSpace {
namespace {

using Testing::offscreenApp;
using Testing::processEventsUntil;
using Testing::shippedText;

// Drives the agent's controller directly and reads the outcome from the menu entries, the dialogs
// and the log. The fixture ties a shell, a controller and a status item together: a reply or
// completion given to the controller travels through the shell to the item, where enabled reads
// it, and also updates an open status view. The environment is pointed at a temporary root before
// any of them is made. The tests after the fixture's own need no shell: one ends the application
// by signal, the other presses the buttons of a form that records them.
class AgentShell : public testing::Test {
protected:
    void SetUp() override
    {
        offscreenApp();
        ASSERT_TRUE(root.ok());
        // The handler is static, shared by the whole program, so TearDown takes it out again.
        OKRServiceInfo::setLocalizedTextHandler(shippedText);
        // Texts do not matter on this item, so the lookup returns the key itself, and chosen
        // actions are ignored; the tests look at which entries are enabled.
        madeItem = std::make_unique<AgentStatusItem>(
            KMO_SOURCE_DIR "/agent/resources", [](const std::string& key) { return key; }, "Permissions",
            [](AgentStatusItem::Action) {}, false);
        madeShell = std::make_unique<AppDelegate>();
        // The controller is made on a reference to the shell, so the shell has to exist first; the
        // shell is told of its controller afterwards.
        controller = GUIAgentController::initFor(*madeShell, shippedText, [] {});
        madeShell->setMainController(controller);
        madeShell->setStatusItem(madeItem.get());
    }
    void TearDown() override
    {
        // The item is detached while the shell still lives, then the fixture's hold on the
        // controller is dropped before the shell it refers to is destroyed.
        madeShell->setStatusItem(nullptr);
        controller.reset();
        madeShell.reset();
        OKRServiceInfo::setLocalizedTextHandler(nullptr);
    }

    bool enabled(AgentStatusItem::Action action) const { return madeItem->action(action)->isEnabled(); }
    AppDelegate& shell() { return *madeShell; }

    Testing::TempDir root{"kmo-agent-shell"};
    // Must stay below root, whose path it reads: members are initialised in the order they are
    // declared. Both are ready before SetUp runs.
    Testing::ScopedEnv prefix{FSysRoot::EnvironmentVariable, root.path().c_str()};
    // Made once the application is.
    std::unique_ptr<AgentStatusItem> madeItem;
    std::unique_ptr<AppDelegate> madeShell;
    std::shared_ptr<GUIAgentController> controller;
};

TEST_F(AgentShell, AStatusReplyReachesTheMenuAndTheOpenStatusDialog)
{
    // Before any reply: pending, in the shell's dialog window.
    controller->showServiceStatus();
    // Taken once and used for the replies below as well, which shows that an open view is updated
    // in place.
    AgentServiceStatusView* status = controller->statusView();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->parentWidget(), &shell().dialogWindow());
    EXPECT_EQ(shell().dialogWindow().windowTitle().toStdString(), "Service Status");
    EXPECT_EQ(status->value(0)->text().toStdString(), "Waiting for the service…");

    OKRServiceInfo reply;
    reply.status = 0;
    reply.server = "s1";
    reply.registration = "desk-7";
    reply.subProcessRunning = true;
    reply.subProcessUser = "anna";
    controller->notifyServiceStatus(&reply);
    // The text joins the state with the reply's server: status 0 and "s1" give this line. The
    // subprocess line joins the running flag and the user in the same way.
    EXPECT_EQ(status->value(0)->text().toStdString(), "Online  (s1)");
    EXPECT_EQ(status->value(2)->text().toStdString(), "Running (anna)");
    ASSERT_TRUE(controller->lastServiceState());
    // Online: stop offered, start not.
    EXPECT_TRUE(enabled(AgentStatusItem::Action::Stop));
    EXPECT_FALSE(enabled(AgentStatusItem::Action::Start));
    // No reply: offline, which the start-up span shows as starting.
    controller->notifyServiceStatus(nullptr);
    EXPECT_EQ(status->value(0)->text().toStdString(), "Starting");
    EXPECT_FALSE(controller->lastServiceState());
}

TEST_F(AgentShell, AFailedStartKeepsStartOffAndStopOnUntilTheServiceIsOnline)
{
    // A failed start turns the usual offline offer round: Start goes off and Stop comes on.
    controller->startServiceCompletedWithStatus(-201);
    EXPECT_FALSE(enabled(AgentStatusItem::Action::Start));
    EXPECT_TRUE(enabled(AgentStatusItem::Action::Stop));
    OKRServiceInfo reply;
    reply.status = 0;
    controller->notifyServiceStatus(&reply);
    // Being online once should have cleared the failure. Going offline again tells: with the
    // failure still remembered, Stop would be on.
    reply.status = 1;
    controller->notifyServiceStatus(&reply);
    EXPECT_FALSE(enabled(AgentStatusItem::Action::Stop));
}

TEST_F(AgentShell, TheSettingsDialogSharesTheOneWindow)
{
    controller->showServiceStatus();
    controller->showPreferences();
    ASSERT_NE(controller->prefsView(), nullptr);
    EXPECT_EQ(controller->prefsView()->parentWidget(), &shell().dialogWindow());
    EXPECT_EQ(shell().dialogWindow().windowTitle().toStdString(), "Settings");
    // The status view still exists after the switch but is hidden, as both views have the same
    // parent window.
    EXPECT_FALSE(controller->statusView()->isVisible());
}

TEST(AgentExit, SigtermEndsTheApplicationWithTheLogLine)
{
    offscreenApp();
    // Blocking comes before the signal is sent: an unblocked SIGTERM at its default action would
    // end the test program.
    ASSERT_GE(AgentExitHandler::blockTermination(), 0);
    ASSERT_TRUE(AgentExitHandler::install(qApp, "com.kalmo.remote.KmoStatusAgent"));
    // Capturing starts before the signal, so the line cannot be written unseen.
    Testing::LogCapture log;
    // To this thread, which blocks it: it waits on the descriptor.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    // The signal is handled from the event loop, so the loop has to run before the line can
    // appear; the wait gives up after 30 seconds and prints the log.
    EXPECT_TRUE(processEventsUntil([&] { return log.contains("Terminating agent: com.kalmo.remote.KmoStatusAgent"); }))
        << log.text();
    // The application object outlives this test, so the handler is removed rather than left on it
    // for later tests.
    AgentExitHandler::uninstall();
}

// Makes the view's protected hook observable by noting each sender in the order of the calls. The
// pointers are borrowed: the buttons are children of the form, which deletes them.
class RecordingForm : public DialogContentView {
public:
    std::vector<QAbstractButton*> pressed;

protected:
    void buttonStateChanged(QAbstractButton* sender) override { pressed.push_back(sender); }
};

TEST(DialogContent, TheBuilderMakesItsControlsInTheViewAndReportsPresses)
{
    offscreenApp();
    RecordingForm form;
    QLabel* label = form.createLabel("Service state:");
    EXPECT_EQ(label->parentWidget(), &form);
    EXPECT_EQ(label->text().toStdString(), "Service state:");
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    // At least as wide as its text needs, so the label is not cut off.
    EXPECT_GE(label->width(), label->sizeHint().width());
    EXPECT_TRUE(form.createTextField()->text().isEmpty());
    const std::string path = "/home/anna/logs";
    QLineEdit* field = form.createEditField(&path);
    EXPECT_EQ(field->text().toStdString(), path);
    EXPECT_FALSE(field->isReadOnly());
    QAbstractButton* box = form.createCheckBox("Write the transfer log");
    QAbstractButton* radio = form.createRadioButton("Full access");
    QAbstractButton* push = form.createButton("Advanced…", DialogContentView::ButtonType::Push);
    // The builder returns the common base type, so a cast is what tells that the concrete control
    // is right; it gives null for another class.
    EXPECT_NE(qobject_cast<QCheckBox*>(box), nullptr);
    EXPECT_NE(qobject_cast<QRadioButton*>(radio), nullptr);
    for (QAbstractButton* button : {box, radio, push}) {
        EXPECT_EQ(button->parentWidget(), &form);
        // click emits its signals before it returns, so no event loop is needed here.
        button->click();
    }
    // One entry per click is expected, even though clicking the check box or the radio button also
    // changes its checked state.
    EXPECT_EQ(form.pressed, (std::vector<QAbstractButton*>{box, radio, push}));
}

}  // namespace
}  // namespace FSpace
