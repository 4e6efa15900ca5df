// The service control's worker sending commands to the real helper while
// the loop runs their completions and the test reads what the shell heard.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "TestMainLoop.h"
#include "service_control_kit.h"

namespace FSpace::Testing {
namespace {

// The test thread posts the rounds, the loop runs completions and the worker sends, all at the
// same time. The final lists show that nothing was lost, doubled or reordered.
TEST(ServiceControlThreads, CommandsGoOutInTurnWhileCompletionsArrive)
{
    SKIP_UNLESS_ROOT();
    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
    ASSERT_TRUE(root.carry(Label, KMO_SERVICE_WARDEN, "/proc/self/exe"));
    ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {Label}), 0);
    HelperLauncher launcher(root.installedHelper(Label), root.at(std::string("/run/") + Label + ".socket"),
                            HelperLauncher::Mode::ByHand, "idle=60000");
    ASSERT_TRUE(launcher.start());
    const std::string echoer = root.at("/var/lib/com.kalmo.remote/tools/echoer");
    writeFile(echoer, "#!/bin/sh\necho \"$1\"\n");
    ::chmod(echoer.c_str(), 0755);

    ScopedTestMainLoop loop;
    const auto shell = std::make_shared<RecordingShell>();
    auto control = std::make_shared<AgentServiceControl>(shell, "prompt");
    std::mutex lock;
    std::vector<std::string> outputs;
    // Twelve rounds of two commands make 24 jobs, below the queue's limit of 32, so none is
    // refused even if the worker has not begun.
    constexpr int Rounds = 12;
    for (int round = 0; round < Rounds; ++round) {
        // round is captured by value because the counter moves on before the loop runs the job.
        ASSERT_TRUE((*loop).post([&, round] {
            control->stopService();
            control->executeTask(echoer, {std::to_string(round)}, [&](const PHMessage& result) {
                // Completions run on the main loop while the test thread polls the size below.
                std::lock_guard<std::mutex> guard(lock);
                outputs.push_back(result.value("taskOutput", std::string()));
            });
        }));
        // Read while the worker and the loop run.
        EXPECT_LE(shell->calls().size(), static_cast<size_t>(Rounds));
    }
    ASSERT_TRUE(shell->waitFor(Rounds));
    // Waited for separately: the last task follows the last stop, so the shell's count does not
    // cover it.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return outputs.size() == static_cast<size_t>(Rounds);
        },
        30000, 5));
    ASSERT_TRUE((*loop).drain());
    EXPECT_EQ(shell->calls(), std::vector<std::string>(Rounds, "stop 0"));
    // In the order given.
    std::vector<std::string> expected;
    for (int round = 0; round < Rounds; ++round) {
        // The script's echo adds the newline, so round 3 gives "3\n".
        expected.push_back(std::to_string(round) + "\n");
    }
    EXPECT_EQ(outputs, expected);
    (*loop).post([&] { EXPECT_EQ(control->pendingTaskCount(), 0u); });
    // Lets the pending count be read on the loop, where that map belongs, before the control is
    // dropped.
    ASSERT_TRUE((*loop).drain());
    control.reset();
}

}  // namespace
}  // namespace FSpace::Testing
