// An installer run's threads together: the worker installing and removing
// the helper, the client's event thread and the test loop, with
// completions and the end of the connection arriving at once.

#include <gtest/gtest.h>

#include "installer_test_kit.h"

using namespace kmo_installer_test;
using FSpace::InstallerMode;

namespace {

TEST(InstallerRunThreads, CompletionAndCloseArriveTogether)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunFixture f(InstallerMode::Install, false);
        f.onLoop([&] { f.run().startWithoutGUI(501); });
        ASSERT_NE(f.commandBody("Install"), "");
        std::string events;
        for (int step = 0; step < 20; ++step) {
            events += FSpace::Testing::helperFrame(R"({"Event":"Progress","info":"Installing service","percentCompleted":)" +
                                                   std::to_string(step) + "}");
        }
        events += FSpace::Testing::helperFrame(R"({"Cmd":"Install","Event":"CommandCompleted","status":0})");
        ASSERT_TRUE(f.helper().sendRawAndClose(events));
        // The completion came first: the end of the connection changes nothing.
        ASSERT_TRUE(f.view().waitFor("quit 0"));
        EXPECT_EQ(f.state(), FSpace::InstallerSucceeded);
    }
}

TEST(InstallerRunThreads, CloseWhileTheHelperIsBeingInstalled)
{
    for (int round = 0; round < 5; ++round) {
        RunFixture f(InstallerMode::Uninstall, true);
        f.onLoop([&] { f.run().uninstallPackageForUser(501, false); });
        // The run goes while its worker may still install; what the worker
        // posts afterwards finds no run.
        EXPECT_EQ(f.state(), FSpace::InstallerRunning);
    }
}

TEST(InstallerRunThreads, FailedCompletionAndCloseMidRemoval)
{
    RunFixture f(InstallerMode::Update, false);
    f.helper().setUninstall(FSpace::Testing::HelperSocketServer::Uninstall::Never);
    f.onLoop([&] { f.run().startWithoutGUI(501); });
    ASSERT_NE(f.commandBody("Update"), "");
    ASSERT_TRUE(f.helper().sendFrame(R"({"Cmd":"Update","Event":"CommandCompleted","status":5})"));
    ASSERT_NE(f.commandBody("UninstallInstallerAgent"), "");
    // The helper goes before it answers the removal.
    f.helper().closeConnections();
    ASSERT_TRUE(f.view().waitFor("quit 1"));
    EXPECT_EQ(f.stored().size(), 1u);
    EXPECT_EQ(f.state(), FSpace::InstallerFailed);
}

}  // namespace
