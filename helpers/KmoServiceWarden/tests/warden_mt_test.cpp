// The warden's threads together: twenty connections' commands while the
// idle timer fires and workers end; a race the sanitizer finds in the
// helper ends it with a status other than 0.

#include <gtest/gtest.h>

#include "warden_test_kit.h"

namespace FSpace::Testing {
namespace {

TEST(WardenThreads, TwentyConnectionsWhileTheIdleTimerFiresAndWorkersEnd)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    // Started by the first connection, as systemd starts it: a helper started
    // by hand could reach its 50 ms idle end before a client process is up.
    ASSERT_TRUE(warden.launch(HelperLauncher::Mode::SocketActivated, "idle=50"));
    // One client holds on, so the helper outlives the rounds.
    const std::string go = warden.root.at("/go");
    auto held = warden.client({"frame:{\"Ctrl\":\"ping\"}", "read", "wait:" + go});
    ASSERT_EQ(held->line(), "connected") << warden.log();
    ASSERT_EQ(held->line(), "reply {\"Ctrl\":\"alive\"}") << warden.log();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<HelperClientRun>> clients;
        for (int i = 0; i < 20; ++i) {
            std::vector<std::string> steps;
            for (int n = 0; n < 5; ++n) {
                steps.push_back(n % 2 == 0 ? "frame:{\"Cmd\":\"Unknown\"}" : "frame:{\"Ctrl\":\"ping\"}");
                steps.push_back("read");
            }
            clients.push_back(warden.client(steps));
        }
        for (auto& client : clients) {
            const std::vector<std::string> lines = client->rest();
            ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines) << warden.log();
            EXPECT_EQ(lines[2], "reply {\"Ctrl\":\"alive\"}");
        }
    }
    EXPECT_TRUE(warden.waitForLog("Worker threads running: 1"));
    writeFile(go, "");
    EXPECT_TRUE(held->rest().empty());
    EXPECT_EQ(warden.launcher->waitForExit(60000), 0)
        << readFile(warden.socketPath() + ".launcher.txt") << warden.log();
    EXPECT_NE(warden.log().find("Idle timeout expired"), std::string::npos);
}

}  // namespace
}  // namespace FSpace::Testing
