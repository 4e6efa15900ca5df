// The installer's window and delegate on an offscreen application: the
// window for each mode, the menus, the texts, the reboot prompt, and a
// command from Return to Close against a helper on its socket.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "AppDelegate.h"
#include "InstallerTexts.h"
#include "PlatMainLoopQt.h"
#include "installer_test_kit.h"
#include "ui_test_kit.h"

namespace {

using namespace FSpace;
using kmo_installer_test::InstallerRoot;
using Testing::offscreenApp;
using Testing::processEventsUntil;

// Marked texts: "<key>", the package texts with their placeholder.
std::string marked(const std::string& key)
{
    // The placeholder lets a case see the version filled in: "<InstallerPackageInfo $(1.0.0)>" is
    // shown as "<InstallerPackageInfo 3.20.62  (2913)>".
    if (key == "InstallerPackageInfo" || key == "UninstallerPackageInfo") {
        return "<" + key + " $(1.0.0)>";
    }
    if (key == "KalmoRemotedInstaller" || key == "KalmoRemotedUninstaller" || key == "KmoSetupApp" ||
        key == "Quit KmoSetupApp") {
        return key;  // missing: the key itself
    }
    return "<" + key + ">";
}

// For labels and buttons: the second cast yields null for other widgets.
std::string shown(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text().toStdString();
    }
    return qobject_cast<const QAbstractButton*>(widget)->text().toStdString();
}

// The texts and the quit are replaced so that a case reads keys and exit codes without ending the
// test program. text and english are the same here, so these cases cannot tell which one was used.
// quits must outlive the delegate, whose quit callback keeps the pointer; with null the codes are
// dropped.
AppDelegate::Launch launchFor(const std::vector<std::string>& arguments, std::optional<std::string> bundle,
                              std::vector<int>* quits = nullptr)
{
    AppDelegate::Launch launch;
    launch.switches = InstallerSwitches::parse(arguments);
    launch.bundle = std::move(bundle);
    launch.loginUser = 501;
    launch.text = marked;
    launch.english = marked;
    launch.retry = std::chrono::milliseconds(50);
    launch.quit = [quits](int code) {
        if (quits != nullptr) {
            quits->push_back(code);
        }
    };
    return launch;
}

// A hidden button is expected to have no text, so installShown and uninstallShown decide both the
// visibility and the text checks.
struct WindowCase {
    std::vector<std::string> arguments;
    bool installShown;
    bool uninstallShown;
    std::string command;
    std::string title;
    std::string info;
    std::string appName;
};

TEST(InstallerWindow, EachModePreparesItsWindow)
{
    offscreenApp();
    InstallerRoot root;
    const std::string version = "3.20.62  (2913)";
    // Without a switch the command is "update", yet the window looks as it does for "install": the
    // Install button, the same title and the same name.
    const std::vector<WindowCase> cases = {
        {{"p", "-install", "YES"}, true, false, "install", "<InstallerPackageTitle>",
         "<InstallerPackageInfo " + version + ">", "KalmoRemotedInstaller"},
        {{"p"}, true, false, "update", "<InstallerPackageTitle>", "<InstallerPackageInfo " + version + ">",
         "KalmoRemotedInstaller"},
        {{"p", "-uninstall", "YES"}, false, true, "uninstall", "<UninstallerPackageTitle>",
         "<UninstallerPackageInfo " + version + ">", "KalmoRemotedUninstaller"},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.command);
        AppDelegate delegate(launchFor(c.arguments, root.bundle()));
        // Builds the window but leaves it hidden, as the last check of the round confirms. It
        // becomes visible after applicationDidFinishLaunching, in the case that runs a command.
        delegate.applicationWillFinishLaunching();
        EXPECT_EQ(delegate.command(), c.command);
        InstallerWindow* window = delegate.window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->size(), QSize(560, 240));
        // isVisible would be false for the button of a hidden window. isVisibleTo tells whether it
        // would show once the window does.
        EXPECT_EQ(window->installButton()->isVisibleTo(window), c.installShown);
        EXPECT_EQ(window->uninstallButton()->isVisibleTo(window), c.uninstallShown);
        EXPECT_EQ(window->removeBackupsButton()->isVisibleTo(window), c.uninstallShown);
        EXPECT_EQ(shown(window->installButton()), c.installShown ? "<Install>" : "");
        EXPECT_EQ(shown(window->uninstallButton()), c.uninstallShown ? "<Uninstall>" : "");
        EXPECT_EQ(shown(window->removeBackupsButton()), c.uninstallShown ? "<UninstallerRemoveBackups>" : "");
        EXPECT_EQ(shown(window->cancelButton()), "<Cancel>");
        EXPECT_EQ(shown(window->packageTitle()), c.title);
        EXPECT_TRUE(window->packageTitle()->font().bold());
        EXPECT_EQ(shown(window->packageInfo()), c.info);
        EXPECT_EQ(shown(window->progressInfolabel()), "");
        EXPECT_EQ(window->windowTitle().toStdString(), c.appName);
        EXPECT_EQ(window->applicationMenu()->title().toStdString(), c.appName);
        EXPECT_EQ(window->quitAction()->text().toStdString(), "Quit " + c.appName);
        // The outlets by their names.
        for (const char* outlet : {"packageTitle", "packageInfo", "progressIndicator", "progressInfolabel",
                                   "removeBackupsButton", "installButton", "uninstallButton", "cancelButton"}) {
            // Found by object name, so renaming a widget breaks this although the accessors still
            // work.
            EXPECT_NE(window->findChild<QWidget*>(outlet), nullptr) << outlet;
        }
        EXPECT_FALSE(window->isVisible());
    }
}

TEST(InstallerWindow, BundleNamedUninstallerRemovesAndInstalledProgramHidesInstall)
{
    offscreenApp();
    InstallerRoot root;
    // No such bundle is made on disk: with no switch given, the name KmoUninstaller.app alone
    // turns the command into "uninstall".
    AppDelegate uninstaller(launchFor({"p"}, root.path() + "/KmoUninstaller.app"));
    uninstaller.applicationWillFinishLaunching();
    EXPECT_EQ(uninstaller.command(), "uninstall");
    EXPECT_TRUE(uninstaller.window()->uninstallButton()->isVisibleTo(uninstaller.window()));

    // Without a bundle the command is still "update", but the Install button is hidden, so the
    // command cannot be started from it.
    AppDelegate installed(launchFor({"p"}, std::nullopt));
    installed.applicationWillFinishLaunching();
    EXPECT_EQ(installed.command(), "update");
    EXPECT_FALSE(installed.window()->installButton()->isVisibleTo(installed.window()));

    // With -gui NO no window is built, so code that uses window() has to expect null.
    AppDelegate windowless(launchFor({"p", "-gui", "NO"}, root.bundle()));
    windowless.applicationWillFinishLaunching();
    EXPECT_EQ(windowless.window(), nullptr);
}

TEST(InstallerWindow, MenusRenamedDepthFirst)
{
    offscreenApp();
    QMenu menu("KmoSetupApp");
    QAction* about = menu.addAction("About KmoSetupApp");
    QAction* separator = menu.addSeparator();
    QMenu* sub = menu.addMenu("Help");
    QAction* inner = sub->addAction("KmoSetupApp Help");
    QAction* untranslated = menu.addAction("NoSuchKey KmoSetupApp");
    // Like InstallerTexts, this lookup gives back a key it does not know unchanged.
    const auto text = [](const std::string& key) {
        if (key == "About KmoSetupApp") {
            return std::string("About the KmoSetupApp");
        }
        if (key == "Help") {
            return std::string("Assistance");
        }
        return key;
    };
    installerLocalizeMenu(menu, "Setup", text);
    EXPECT_EQ(menu.title().toStdString(), "Setup");
    // The key is looked up as a whole before the name is replaced: "About KmoSetupApp" gives
    // "About the KmoSetupApp" and then "About the Setup". Replacing first would look up "About
    // Setup", find nothing and lose the "the".
    EXPECT_EQ(about->text().toStdString(), "About the Setup");
    EXPECT_TRUE(separator->isSeparator());
    EXPECT_EQ(separator->text().toStdString(), "");
    EXPECT_EQ(sub->title().toStdString(), "Assistance");
    EXPECT_EQ(inner->text().toStdString(), "Setup Help");
    // The name is replaced even where the lookup found no text and gave back the key.
    EXPECT_EQ(untranslated->text().toStdString(), "NoSuchKey Setup");
}

TEST(InstallerTexts, EnglishHasEveryKeyAndAMissingKeyShowsItself)
{
    // No language is asked for, so English answers. The helper's progress texts such as
    // "Installing service" are keys as well, because the run looks them up before it shows them.
    const InstallerTexts texts(KMO_INSTALLER_RESOURCES, {});
    for (const char* key :
         {"Install", "Uninstall", "Cancel", "Close", "UninstallerRemoveBackups", "InstallerPackageTitle",
          "InstallerPackageInfo", "UninstallerPackageTitle", "UninstallerPackageInfo", "KalmoRemotedInstaller",
          "KalmoRemotedUninstaller", "WaitForHelperToolReinstallation", "PrivilegedAgentNotInstalled",
          "PrivilegedAgentFailed", "InstallSuccessfullyCompleted", "MustRebootInfo", "RebootNowPrompt", "YES",
          "RebootLaterButton", "InstallerAgentAuthPromt", "Stopping services", "Checking for previous version to backup",
          "Installing privileged helper tools", "Installing service", "Installing configuration files",
          "Running post-install script", "Starting services", "Uninstalling package", "Cleanup log directory"}) {
        EXPECT_TRUE(texts.has(key)) << key;
    }
    // The first check looks for the version put in, the second for a placeholder left behind, so
    // both package texts depend on the exact spelling of $(1.0.0).
    EXPECT_NE(installerPackageInfo(texts.text("InstallerPackageInfo")).find("3.20.62  (2913)"), std::string::npos);
    EXPECT_EQ(installerPackageInfo(texts.text("UninstallerPackageInfo")).find("$(1.0.0)"), std::string::npos);
    EXPECT_NE(installerWithLogFolder(texts.text("PrivilegedAgentFailed")).find("/var/log/com.kalmo.remote"),
              std::string::npos);
    EXPECT_FALSE(texts.has("NoSuchKey"));
    EXPECT_EQ(texts.text("NoSuchKey"), "NoSuchKey");
    // A language without its own table falls back to English.
    EXPECT_EQ(InstallerTexts(KMO_INSTALLER_RESOURCES, {"de"}).text("Close"), texts.text("Close"));
    // A folder that does not exist is no error; the key is shown instead of a text.
    EXPECT_EQ(InstallerTexts("/nonexistent", {}).text("Close"), "Close");
}

TEST(InstallerWindow, RebootPromptAnswers)
{
    offscreenApp();
    InstallerRoot root;
    for (const bool now : {true, false}) {
        AppDelegate delegate(launchFor({"p", "-install", "YES"}, root.bundle()));
        delegate.applicationWillFinishLaunching();
        // Starts empty, so that "later", which answers false, differs from no answer yet.
        std::optional<bool> answer;
        delegate.askForReboot([&](bool reboot) { answer = reboot; });
        // askForReboot returns while the prompt is still open, so its buttons can be clicked from
        // here. The pointer is null again once the answer is in.
        QMessageBox* box = delegate.rebootPrompt();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), "<MustRebootInfo>");
        EXPECT_EQ(box->informativeText().toStdString(), "<RebootNowPrompt>");
        auto* yes = box->findChild<QPushButton*>("rebootNowButton");
        auto* later = box->findChild<QPushButton*>("rebootLaterButton");
        ASSERT_NE(yes, nullptr);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(yes->text().toStdString(), "<YES>");
        EXPECT_EQ(later->text().toStdString(), "<RebootLaterButton>");
        // Return presses the default button, so a plain Return chooses the restart.
        EXPECT_EQ(box->defaultButton(), yes);
        (now ? yes : later)->click();
        // The answer may arrive after click has returned, so events are processed until it does.
        EXPECT_TRUE(processEventsUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(answer, now);
        EXPECT_EQ(delegate.rebootPrompt(), nullptr);
    }
}

TEST(InstallerWindow, ReturnStartsTheCommandAndAtCloseQuits)
{
    offscreenApp();
    InstallerRoot root;
    // Put in before the helper and the delegate, so it outlives both. The run's jobs are carried
    // out when this thread processes events, so a long blocking wait would hold up the very thing
    // it waits for. That is why waits go through processEventsUntil, and why
    // waitForNoOpenConnection gets just 5 ms a try further down.
    Platform::PlatMainLoopQt::Installed loop;
    kmo_installer_test::ServedHelper served;
    Testing::HelperSocketServer& helper = served.server();
    std::vector<int> quits;
    {
        AppDelegate delegate(launchFor({"p", "-uninstall", "YES"}, root.bundle(), &quits));
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        InstallerWindow* window = delegate.window();
        ASSERT_TRUE(window->isVisible());
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Ticked before Return, because the command takes RemoveBackups from the box when it
        // starts; the frame below carries true.
        window->removeBackupsButton()->setChecked(true);
        // Return presses the button that the mode shows, here Uninstall. Both buttons must be
        // disabled by the time keyClick returns, as the checks process no events first.
        QTest::keyClick(window, Qt::Key_Return);
        EXPECT_FALSE(window->uninstallButton()->isEnabled());
        EXPECT_FALSE(window->cancelButton()->isEnabled());
        // The first frame is the client's "getVersion" message, so the command is the second one,
        // at index 1.
        ASSERT_TRUE(processEventsUntil([&] { return helper.frames().size() >= 2; }));
        EXPECT_EQ(helper.frames()[1].body, R"({"Cmd":"Uninstall","LoggedInUser":501,"RemoveBackups":true})");
        // Closing the window mid-command does nothing.
        window->close();
        QCoreApplication::processEvents();
        EXPECT_TRUE(quits.empty());
        ASSERT_TRUE(helper.sendFrame(R"({"Event":"Progress","info":"Uninstalling package","percentCompleted":25})"));
        ASSERT_TRUE(processEventsUntil([&] { return window->progressIndicator()->value() == 25; }));
        EXPECT_EQ(shown(window->progressInfolabel()), "<Uninstalling package>");
        ASSERT_TRUE(helper.sendFrame(R"({"Cmd":"Uninstall","Event":"CommandCompleted","status":0})"));
        // The bar and the text below are read without a wait, so they must change in the same pass
        // of the loop as the button.
        ASSERT_TRUE(processEventsUntil([&] { return shown(window->cancelButton()) == "<Close>"; }));
        EXPECT_TRUE(window->cancelButton()->isEnabled());
        EXPECT_EQ(window->progressIndicator()->value(), 100);
        EXPECT_EQ(shown(window->progressInfolabel()), "<InstallSuccessfullyCompleted>");
        // The helper's removal completes through this loop.
        EXPECT_TRUE(processEventsUntil([&] { return helper.waitForNoOpenConnection(std::chrono::milliseconds(5)); }));
        EXPECT_EQ(helper.frames().back().json.value("Cmd", ""), "UninstallInstallerAgent");
        // The same key now presses Close. The list holds exactly one 0, so neither closing the
        // window during the command nor the completion added a quit of its own.
        QTest::keyClick(window, Qt::Key_Return);
        EXPECT_EQ(quits, std::vector<int>{0});
    }
}

}  // namespace
