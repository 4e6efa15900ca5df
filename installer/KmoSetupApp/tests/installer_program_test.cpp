// The KmoSetupApp program without a window, run from a bundle on a
// temporary root against a helper on its socket and the pkexec stand-in,
// and as the installed program.

#include <gtest/gtest.h>
#include <signal.h>

#include "PeerProcess.h"
#include "installer_test_kit.h"

using namespace kmo_installer_test;

namespace {

// Gives each test its own root, bundle and helper server, then runs the real program as a child
// process. m_helper refers into m_served and so must be declared after it. m_child comes last and
// is therefore destroyed first, before the server and the root it uses.
class InstallerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("DISPLAY");
        ::setenv("HOME", (m_root.path() + "/home").c_str(), 1);
        std::filesystem::create_directories(m_root.path() + "/home");
        ::setenv("KMO_INSTALLER_TIMING", "retry=50,connectRetry=20,completion=2000", 1);
        // The program must sit under Contents/MacOS with this name, since its own path is what
        // tells it that it runs from a bundle.
        const std::string program = m_root.bundle() + "/Contents/MacOS/KmoSetupApp";
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(KMO_SETUP_APP, program);
        std::filesystem::copy(KMO_INSTALLER_RESOURCES, m_root.bundle() + "/Contents/Resources",
                              std::filesystem::copy_options::recursive);
        // Root runs the bundle's install tool itself, a user through pkexec:
        // the stand-in records either.
        const std::string tool = m_root.bundle() + "/Contents/MacOS/kmo-helper-install";
        std::filesystem::copy_file(std::string(KMO_TESTING_DIR) + "/pkexec_stand_in.sh", tool);
        ::chmod(tool.c_str(), 0755);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test at once, perhaps with the program still running, so it is
        // ended here rather than in the tests.
        m_child.stop();
        ::unsetenv("KMO_INSTALLER_TIMING");
    }

    // The ASSERT in here returns only from start() itself; the calling test goes on and fails at
    // its next check. With inBundle false the program runs from where it was built, outside any
    // bundle.
    void start(const std::vector<std::string>& arguments, bool inBundle = true)
    {
        std::vector<std::string> argv{inBundle ? m_root.bundle() + "/Contents/MacOS/KmoSetupApp" : KMO_SETUP_APP};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(m_child.start(argv, false, m_root.path() + "/output"));
    }
    bool waitForCommand(const std::string& name) { return !m_served.commandBody(name).empty(); }
    // A file that is missing reads as an empty string, so the caller's text search fails instead
    // of the read.
    std::string fileText(const std::string& path) const
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    InstallerRoot m_root;
    ServedHelper m_served;
    FSpace::Testing::HelperSocketServer& m_helper = m_served.server();
    FSpace::Testing::ChildProcess m_child;
};

TEST_F(InstallerProgram, WindowlessInstallEndsWithZeroAfterTheRemoval)
{
    start({"-install", "YES", "-gui", "NO"});
    ASSERT_TRUE(waitForCommand("Install"));
    // Sent only after the Install command has arrived: a completion that comes while no command
    // runs is ignored, and the program would go on waiting.
    ASSERT_TRUE(m_helper.sendFrame(R"({"Cmd":"Install","Event":"CommandCompleted","status":0})"));
    EXPECT_EQ(m_child.wait(30000), 0);
    EXPECT_TRUE(waitForCommand("UninstallInstallerAgent"));
    // One call for the installation alone; the removal travelled over the socket as a command.
    EXPECT_EQ(m_root.pkexecCalls(), 1u);
}

TEST_F(InstallerProgram, WindowlessInstallWithoutHelperEndsWithOne)
{
    ::setenv("KMO_TEST_INSTALL_EXIT", "1", 1);
    start({"-install", "YES", "-gui", "NO"});
    EXPECT_EQ(m_child.wait(30000), 1);
    // The first attempt and its one repeat. The retry=50 entry from SetUp keeps the pause between
    // them short, where the default is 10000 ms.
    EXPECT_EQ(m_root.pkexecCalls(), 2u);
    EXPECT_EQ(m_helper.connections(), 0u);
}

TEST_F(InstallerProgram, InstalledProgramInstallsNothing)
{
    // Once with the Install switch and once without a mode switch, which means Update. Without a
    // bundle there is no package, so both end before the helper is installed or connected.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-install", "YES", "-gui", "NO"}, std::vector<std::string>{"-gui", "NO"}}) {
        start(arguments, false);
        EXPECT_EQ(m_child.wait(30000), 1);
    }
    EXPECT_EQ(m_root.pkexecCalls(), 0u);
    EXPECT_EQ(m_helper.connections(), 0u);
}

TEST_F(InstallerProgram, WindowlessUpdateFailureReachesTheService)
{
    // The store's folder, as the installation left it.
    std::filesystem::create_directories(m_root.path() + "/var/lib/com.kalmo.remote/registry");
    // The service's own argument list.
    start({"-servicename", "KalmoRemoteservice", "-basedirectory", "/usr/libexec/kalmo/", "-gui", "NO"});
    ASSERT_TRUE(waitForCommand("Update"));
    ASSERT_TRUE(m_helper.sendFrame(
        R"({"Cmd":"Update","Details":"tar exit 2","Event":"CommandCompleted","FailedAction":"Unpack package","status":-1})"));
    EXPECT_EQ(m_child.wait(30000), 1);
    const std::string store = fileText(m_root.path() + "/var/lib/com.kalmo.remote/registry/com.kalmo.remote.plist");
    // The full stop before the comma ends the shown sentence, whose log folder placeholder has
    // been filled in; the failed action and its details from the event follow it.
    EXPECT_NE(store.find("Update failed: The operation failed. Details are in the log files in "
                         "/var/log/com.kalmo.remote., Unpack package: tar exit 2"),
              std::string::npos)
        << store;
}

// Status 3, and the reason on standard error: Qt would have aborted.
TEST_F(InstallerProgram, WindowWithoutDisplayEndsWithThree)
{
    ::unsetenv("QT_QPA_PLATFORM");
    for (const char* display : {"", ":9999"}) {
        SCOPED_TRACE(display);
        ::setenv("DISPLAY", display, 1);
        start({"-install", "YES"});
        EXPECT_EQ(m_child.wait(30000), 3);
        const std::string output = fileText(m_root.path() + "/output");
        EXPECT_NE(output.find("KmoSetupApp: needs a display for its window: "), std::string::npos) << output;
        // An empty DISPLAY counts as unset: its first character is the terminating zero, which
        // selects the second message.
        EXPECT_NE(output.find(*display ? "the X display :9999 cannot be opened" : "DISPLAY is not set"),
                  std::string::npos)
            << output;
    }
    ::unsetenv("DISPLAY");
    EXPECT_EQ(m_root.pkexecCalls(), 0u);
}

// Usage on request, and with status 2 for a switch it does not know: never
// a window or a command.
TEST_F(InstallerProgram, HelpPrintsTheUsageAndAnUnknownSwitchEndsWithTwo)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    start({"--help"});
    EXPECT_EQ(m_child.wait(30000), 0);
    // rfind from position 0 can match only at the very start, so nothing may be printed before the
    // usage.
    EXPECT_EQ(fileText(m_root.path() + "/output").rfind("Usage: KmoSetupApp ", 0), 0u);
    start({"-instal", "YES"});
    EXPECT_EQ(m_child.wait(30000), 2);
    const std::string output = fileText(m_root.path() + "/output");
    EXPECT_NE(output.find("KmoSetupApp: unknown switch -instal\nUsage: KmoSetupApp "), std::string::npos) << output;
    EXPECT_EQ(m_root.pkexecCalls(), 0u);
    ::unsetenv("QT_QPA_PLATFORM");
}

TEST_F(InstallerProgram, TerminationEndsARunningCommand)
{
    start({"-uninstall", "YES", "-gui", "NO"});
    ASSERT_TRUE(waitForCommand("Uninstall"));
    ::kill(m_child.pid(), SIGTERM);
    // No completion was sent, so the run never reached InstallerSucceeded and the status is 1.
    EXPECT_EQ(m_child.wait(30000), 1);
}

}  // namespace
