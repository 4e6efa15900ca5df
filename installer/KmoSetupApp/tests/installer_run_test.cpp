// An installer run against a helper on its socket and the pkexec stand-in,
// on the test loop: commands, events, completions, failures and the end.

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "installer_test_kit.h"

using namespace kmo_installer_test;
using FSpace::InstallerMode;

namespace {

// Ends an "Install" with success; cases that need another command or status write their frame out
// themselves.
const char* const Completed0 = R"({"Cmd":"Install","Event":"CommandCompleted","status":0})";

// The method called picks the command, not the mode alone: installAgentForUser sends "Install"
// with the user's id even in Update mode, while startWithoutGUI in that mode sends "Update" with
// just the package path.
TEST(InstallerRun, UpdateModeWithWindowSendsInstallAndShowsProgress)
{
    RunFixture f(InstallerMode::Update, true);
    f.onLoop([&] { f.run().installAgentForUser(501); });
    // commandBody waits for the frame, and that wait orders the rest: the view's lines and the
    // pkexec record are read below without another wait, so both must be complete before the
    // command goes out.
    EXPECT_EQ(f.commandBody("Install"), R"({"Cmd":"Install","InstallerPackage":")" + f.root().bundle() +
                                            R"(/Contents/InstallerPackage","LoggedInUser":501,"RegisterParentFolder":""})");
    EXPECT_TRUE(f.view().has("enabled 0"));
    EXPECT_TRUE(f.view().has("cancel 0"));
    // The bundle's own install tool, through pkexec, with the label.
    EXPECT_EQ(f.root().pkexecLines(),
              (std::vector<std::string>{"call", "arg " + f.root().bundle() + "/Contents/MacOS/kmo-helper-install",
                                        "arg --bundle", "arg " + f.root().bundle() + "/Contents",
                                        "arg com.kalmo.remote.DeployHelper"}));

    ASSERT_TRUE(f.helper().sendFrame(R"({"Event":"Progress","info":"Installing service","percentCompleted":30})"));
    EXPECT_TRUE(f.view().waitFor("info [Installing service]"));
    // has does not wait, so the run must show the percentage before the text that was waited for.
    // The same holds for the Close button and the full bar after the completion.
    EXPECT_TRUE(f.view().has("progress 30"));
    ASSERT_TRUE(f.helper().sendFrame(Completed0));
    EXPECT_TRUE(f.view().waitFor("info [InstallSuccessfullyCompleted]"));
    EXPECT_TRUE(f.view().has("cancel [Close] 1"));
    EXPECT_TRUE(f.view().has("progress 100"));
    // The client hangs up after the helper's removal, so the list of frames is complete from here
    // on. Compared earlier, it could still lack "UninstallInstallerAgent".
    EXPECT_TRUE(f.helper().waitForNoOpenConnection());
    EXPECT_EQ(f.frameCommands(), (std::vector<std::string>{"Ctrl getVersion", "Install", "UninstallInstallerAgent"}));
    EXPECT_EQ(f.state(), FSpace::InstallerSucceeded);
    // With a window the program stays until the user closes it.
    EXPECT_FALSE(f.view().has("quit 0"));
    f.onLoop([&] { f.run().cancel(); });
    EXPECT_TRUE(f.view().has("quit 0"));
}

TEST(InstallerRun, WithoutWindowInstallsAndQuitsAfterTheRemoval)
{
    RunFixture f(InstallerMode::Install, false);
    f.onLoop([&] { f.run().startWithoutGUI(501); });
    EXPECT_NE(f.commandBody("Install"), "");
    // Close never ends a running command.
    f.onLoop([&] { f.run().cancel(); });
    // The completion still counts after the cancel above. The quit follows the removal, so once
    // "quit 0" is shown the three frames can be compared without waiting for the connection to
    // end.
    ASSERT_TRUE(f.helper().sendFrame(Completed0));
    EXPECT_TRUE(f.view().waitFor("quit 0"));
    EXPECT_EQ(f.frameCommands(), (std::vector<std::string>{"Ctrl getVersion", "Install", "UninstallInstallerAgent"}));
    EXPECT_EQ(f.view().lines().back(), "quit 0");
    EXPECT_EQ(f.exitCode(), 0);
}

TEST(InstallerRun, WithoutWindowAndWithoutHelperEndsWithOne)
{
    // The fixture comes before setenv, since InstallerRoot's constructor unsets
    // KMO_TEST_INSTALL_EXIT and a value set earlier would be lost. Its destructor unsets it again,
    // so the next case starts with no forced exit.
    RunFixture f(InstallerMode::Install, false);
    ::setenv("KMO_TEST_INSTALL_EXIT", "1", 1);
    f.onLoop([&] { f.run().startWithoutGUI(501); });
    EXPECT_TRUE(f.view().waitFor("quit 1"));
    // One installation and one retry. The server is listening the whole time, so zero connections
    // show that the failed exit alone keeps the run from the socket.
    EXPECT_EQ(f.root().pkexecCalls(), 2u);
    EXPECT_EQ(f.helper().connections(), 0u);
}

TEST(InstallerRun, InstalledProgramWithoutPackageSendsNothing)
{
    // The last false leaves the place without a bundle. The lines are compared as a whole: the run
    // may show nothing but the quit, and as there is no wait, it must quit before the loop is
    // idle.
    for (const InstallerMode mode : {InstallerMode::Install, InstallerMode::Update}) {
        RunFixture f(mode, false, false);
        f.onLoop([&] { f.run().startWithoutGUI(501); });
        EXPECT_EQ(f.view().lines(), std::vector<std::string>{"quit 1"});
        EXPECT_EQ(f.root().pkexecCalls(), 0u);
        EXPECT_EQ(f.helper().connections(), 0u);
    }
}

TEST(InstallerRun, UpdateWithoutWindowStoresTheFailureForTheService)
{
    RunFixture f(InstallerMode::Update, false);
    f.onLoop([&] { f.run().startWithoutGUI(501); });
    EXPECT_EQ(f.commandBody("Update"),
              R"({"Cmd":"Update","InstallerPackage":")" + f.root().bundle() + R"(/Contents/InstallerPackage"})");
    ASSERT_TRUE(f.helper().sendFrame(
        R"({"Cmd":"Update","Details":"tar exit 2","Event":"CommandCompleted","FailedAction":"Unpack package","status":-1})"));
    EXPECT_TRUE(f.view().waitFor("quit 1"));
    // Built from the English text "Failed, see {LOG_DIR}." with the folder put in, then ", ", then
    // FailedAction and Details joined by ": ". The text comes from englishText, so it has no
    // brackets as the view's texts do.
    EXPECT_EQ(f.stored(), std::vector<std::string>{
                              "Update failed: Failed, see /var/log/com.kalmo.remote., Unpack package: tar exit 2"});
    EXPECT_EQ(f.frameCommands().back(), "UninstallInstallerAgent");
}

TEST(InstallerRun, AlreadyLoadedOffersARestart)
{
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "restart now" : "later");
        RunFixture f(InstallerMode::Install, true);
        f.onLoop([&] { f.run().installAgentForUser(501); });
        EXPECT_NE(f.commandBody("Install"), "");
        // Status -201 counts as success with a restart due: the success text is shown and the view
        // is asked. After a yes, "Reboot" goes out before the removal, while the helper is still
        // there to take it.
        ASSERT_TRUE(f.helper().sendFrame(R"({"Cmd":"Install","Event":"CommandCompleted","status":-201})"));
        ASSERT_TRUE(f.view().waitFor("reboot?"));
        EXPECT_TRUE(f.view().has("info [InstallSuccessfullyCompleted]"));
        const auto answer = f.view().rebootAnswer();
        f.onLoop([&] { answer(restart); });
        EXPECT_TRUE(f.helper().waitForNoOpenConnection());
        if (restart) {
            EXPECT_TRUE(f.view().waitFor("quit 0"));
            EXPECT_EQ(f.frameCommands(),
                      (std::vector<std::string>{"Ctrl getVersion", "Install", "Reboot", "UninstallInstallerAgent"}));
        } else {
            EXPECT_EQ(f.frameCommands(), (std::vector<std::string>{"Ctrl getVersion", "Install", "UninstallInstallerAgent"}));
            // An empty job lets whatever is queued on the loop run first; without it a late quit
            // could slip past the negative check.
            f.onLoop([] {});
            EXPECT_FALSE(f.view().has("quit 0"));
            EXPECT_TRUE(f.view().has("cancel [Close] 1"));
        }
    }
}

TEST(InstallerRun, CancelledAuthorizationIsNotRetried)
{
    // 126 is pkexec's exit when the user dismisses the authentication dialog. The run then ends
    // after one call, where exit 1 in the next case leads to a second one.
    RunFixture f(InstallerMode::Install, true);
    ::setenv("KMO_TEST_INSTALL_EXIT", "126", 1);
    f.onLoop([&] { f.run().installAgentForUser(501); });
    ASSERT_TRUE(f.view().waitFor("info [PrivilegedAgentNotInstalled]"));
    f.onLoop([] {});
    EXPECT_EQ(f.root().pkexecCalls(), 1u);
    EXPECT_EQ(f.helper().connections(), 0u);
    EXPECT_FALSE(f.view().has("info [WaitForHelperToolReinstallation]"));
    EXPECT_EQ(f.errorCode(), -1);
    // A failure enables the button again but passes an empty title, where success names it
    // [Close].
    EXPECT_TRUE(f.view().has("cancel 1"));
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
}

TEST(InstallerRun, FailedInstallationIsRetriedOnce)
{
    struct Case {
        InstallerMode mode;
        int32_t code;
    };
    // A removal reports the install result itself.
    for (const Case c : {Case{InstallerMode::Install, -1}, Case{InstallerMode::Uninstall, -1}}) {
        RunFixture f(c.mode, true);
        ::setenv("KMO_TEST_INSTALL_EXIT", "1", 1);
        f.onLoop([&] {
            if (c.mode == InstallerMode::Install) {
                f.run().installAgentForUser(501);
            } else {
                f.run().uninstallPackageForUser(501, false);
            }
        });
        ASSERT_TRUE(f.view().waitFor("info [PrivilegedAgentNotInstalled]"));
        EXPECT_TRUE(f.view().has("info [WaitForHelperToolReinstallation]"));
        EXPECT_EQ(f.root().pkexecCalls(), 2u);
        EXPECT_EQ(f.errorCode(), c.code);
    }
}

TEST(InstallerRun, UpdateInstallationIsNotRetried)
{
    RunFixture f(InstallerMode::Update, true);
    ::setenv("KMO_TEST_INSTALL_EXIT", "1", 1);
    f.onLoop([&] { f.run().installAgentAutoUpdate(); });
    ASSERT_TRUE(f.view().waitFor("info [PrivilegedAgentNotInstalled]"));
    EXPECT_EQ(f.root().pkexecCalls(), 1u);
    // The failure is stored although there is a window, and in the English text, hence without
    // brackets.
    EXPECT_EQ(f.stored(), std::vector<std::string>{"Update failed: PrivilegedAgentNotInstalled"});
}

TEST(InstallerRun, FailedCommandNamesTheLogFolderAndStaysFailed)
{
    RunFixture f(InstallerMode::Uninstall, true);
    f.onLoop([&] { f.run().uninstallPackageForUser(501, true); });
    EXPECT_EQ(f.commandBody("Uninstall"), R"({"Cmd":"Uninstall","LoggedInUser":501,"RemoveBackups":true})");
    ASSERT_TRUE(f.helper().sendFrame(R"({"Cmd":"Uninstall","Event":"CommandCompleted","status":-1})"));
    ASSERT_TRUE(f.view().waitFor("info [PrivilegedAgentFailed /var/log/com.kalmo.remote]"));
    EXPECT_TRUE(f.helper().waitForNoOpenConnection());
    // The helper's own completion and the end of the connection change nothing.
    f.onLoop([] {});
    // On a failure the button is enabled after the text, so "cancel 1" stays last unless the
    // removal's answer or the hang-up shows something more.
    EXPECT_EQ(f.view().lines().back(), "cancel 1");
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
    EXPECT_EQ(f.errorCode(), -1);
    EXPECT_EQ(f.errorText(), "[PrivilegedAgentFailed /var/log/com.kalmo.remote]");
}

TEST(InstallerRun, HelperGoneMidCommandIsAFailure)
{
    RunFixture f(InstallerMode::Install, true);
    f.onLoop([&] { f.run().installAgentForUser(501); });
    EXPECT_NE(f.commandBody("Install"), "");
    ASSERT_TRUE(f.helper().sendFrame(R"({"Event":"Progress","info":"Stopping services","percentCompleted":5})"));
    ASSERT_TRUE(f.view().waitFor("info [Stopping services]"));
    // Waiting for the progress text first proves that the command is running; the close then
    // arrives before any completion. The code is -2, as for a command too long to send, where the
    // helper's own failed status above gave -1.
    f.helper().closeConnections();
    ASSERT_TRUE(f.view().waitFor("info [PrivilegedAgentFailed /var/log/com.kalmo.remote]"));
    EXPECT_EQ(f.errorCode(), -2);
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
}

TEST(InstallerRun, AConnectionFailureMidCommandIsReportedAsItStands)
{
    RunFixture f(InstallerMode::Update, false);
    f.onLoop([&] { f.run().startWithoutGUI(501); });
    EXPECT_NE(f.commandBody("Update"), "");
    // A frame no reader takes: the client's reader fails with its own error.
    ASSERT_TRUE(f.helper().sendRaw("K7100000"));
    // The connection's own error text is shown as it came, without brackets or the log folder, and
    // its domain and code pass through too; a plain close gives the folder text and -2 instead.
    ASSERT_TRUE(f.view().waitFor("info Invalid message size: 0"));
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
    f.onLoop([&] {
        EXPECT_EQ(f.run().errorDomain(), "PH");
        EXPECT_EQ(f.run().errorCode(), -101);
    });
    EXPECT_EQ(f.stored(), std::vector<std::string>{"Update failed: Invalid message size: 0"});
    // Without a window it ends.
    EXPECT_TRUE(f.view().waitFor("quit 1"));
}

TEST(InstallerRun, ProxyReachesTheHelperButNoLog)
{
    FSpace::Testing::LogCapture log;
    ::setenv("http_proxy", "http://u:secret@p:3128", 1);
    RunFixture f(InstallerMode::Install, true);
    f.onLoop([&] { f.run().installAgentForUser(501); });
    // Once the frame is here the proxy has been read, so the variable can be unset without
    // changing the outcome, and later cases do not inherit it.
    const std::string body = f.commandBody("Install");
    ::unsetenv("http_proxy");
    EXPECT_NE(body.find(R"("ProxyEnvironment":{"http_proxy":"http://u:secret@p:3128"})"), std::string::npos);
    // The log masks the whole value, user and host included, while the frame carries it unchanged.
    EXPECT_TRUE(log.contains(R"("ProxyEnvironment":{"http_proxy":"***"})"));
    EXPECT_FALSE(log.contains("secret"));
}

TEST(InstallerRun, ProxiesThatDoNotFitAreLeftOut)
{
    ::setenv("no_proxy", std::string(600, 'n').c_str(), 1);
    RunFixture f(InstallerMode::Install, true);
    f.onLoop([&] { f.run().installAgentForUser(501); });
    const std::string body = f.commandBody("Install");
    ::unsetenv("no_proxy");
    // Without the proxies it still fits.
    EXPECT_EQ(body.find("ProxyEnvironment"), std::string::npos);
    // Guards the search above: an empty body would not contain "ProxyEnvironment" either.
    EXPECT_NE(body, "");
}

TEST(InstallerRun, CommandTooLongForAFrameIsAFailureAndTheHelperGoes)
{
    // Three names of 200 characters and two slashes make 602, which leaves the package path too
    // long for the command's frame. Each name stays below the usual limit of 255 characters for a
    // single one, so the folders can still be made.
    const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
    RunFixture f(InstallerMode::Install, true, true, deep + "/KmoSetupApp.app");
    f.onLoop([&] { f.run().installAgentForUser(501); });
    ASSERT_NE(f.commandBody("UninstallInstallerAgent"), "");
    // "Install" was not sent, yet the helper had been installed and asked for its version, so it
    // is still removed.
    EXPECT_EQ(f.frameCommands(), (std::vector<std::string>{"Ctrl getVersion", "UninstallInstallerAgent"}));
    EXPECT_TRUE(f.view().has("info [PrivilegedAgentFailed /var/log/com.kalmo.remote]"));
    EXPECT_EQ(f.errorCode(), -2);
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
}

// With KMO_TEST_INSTALL_EXEC the stand-in runs the bundle's install tool,
// whose exit decides the installation.
TEST(InstallerRun, StandInRunsTheBundlesInstallTool)
{
    for (const int toolExit : {0, 3}) {
        SCOPED_TRACE("tool exit " + std::to_string(toolExit));
        RunFixture f(InstallerMode::Install, true);
        const std::string tool = f.root().bundle() + "/Contents/MacOS/kmo-helper-install";
        // The script writes its arguments to <tool>.ran beside itself and ends with the given
        // exit. InstallerRoot does not clear KMO_TEST_INSTALL_EXEC, so the case unsets it in each
        // round.
        InstallerRoot::write(tool, "#!/bin/sh\necho \"$@\" >\"$0.ran\"\nexit " + std::to_string(toolExit) + "\n");
        ::chmod(tool.c_str(), 0755);
        ::setenv("KMO_TEST_INSTALL_EXEC", "1", 1);
        f.onLoop([&] { f.run().installAgentForUser(501); });
        if (toolExit == 0) {
            EXPECT_NE(f.commandBody("Install"), "");
        } else {
            EXPECT_TRUE(f.view().waitFor("info [PrivilegedAgentNotInstalled]"));
            EXPECT_EQ(f.helper().connections(), 0u);
        }
        ::unsetenv("KMO_TEST_INSTALL_EXEC");
        std::ifstream ran(tool + ".ran");
        std::string line;
        std::getline(ran, line);
        EXPECT_EQ(line, "--bundle " + f.root().bundle() + "/Contents com.kalmo.remote.DeployHelper");
    }
}

}  // namespace
