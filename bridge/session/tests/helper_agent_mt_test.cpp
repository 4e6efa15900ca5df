// The agent client's threads together: the event thread reading and posting
// while the main loop dispatches and an install on another thread ends the
// connection, runs the install command and connects anew.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "HelperSocketServer.h"
#include "PHAgentClient.h"
#include "TestMainLoop.h"
#include "TransportTestKit.h"
#include "helper_test_kit.h"

using namespace FSpace;
using FSpace::Testing::HelperSocketServer;
using FTest::FCapturedSystemLog;
using namespace kmo_helper_test;

TEST(HelperThreads, EventsFlowWhileAnInstallReconnects)
{
    FCapturedSystemLog log;
    HelperRoot root;
    ShortHelperTiming timing;
    Testing::ScopedTestMainLoop loop;
    const std::string agentPath = "Library/LaunchServices/com.kalmo.tools.Test";
    const std::string label = "com.kalmo.tools.Test";
    root.carry(agentPath, label, "2.0");
    HelperSocketServer server(label);
    server.setVersion("2.0");
    ASSERT_TRUE(server.start());
    ::setenv("KMO_HELPER_INSTALL_COMMAND", KMO_SOURCE_DIR "/testing/pkexec_stand_in.sh", 1);

    auto events = std::make_shared<RecordingEventHandler::Log>();
    auto client = std::make_shared<PHAgentClient>(std::make_unique<RecordingEventHandler>(events), agentPath, false);
    ASSERT_TRUE(client->verifyAgentConnection());
    client->startEventThread();

    // Events on the first connection until the install ends it (the send
    // then fails); a helper answers a new connection's version first.
    auto burst = [&](int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += Testing::helperFrame("{\"Event\":\"F\",\"n\":" + std::to_string(i) + "}");
        }
        return bytes;
    };
    const std::string firstBurst = burst(20000);
    std::thread flood([&] { server.sendRaw(firstBurst); });
    ASSERT_TRUE(events->waitFor(50));
    int32_t result = 0;
    std::thread installer([&] { result = client->installPrivilegedAgent(label, nullptr, nullptr, nullptr); });
    installer.join();
    EXPECT_EQ(result, PHInstallSucceeded);
    flood.join();
    client->startEventThread();
    const size_t before = events->copy().size();
    ASSERT_TRUE(server.sendRaw(burst(100)));
    ASSERT_TRUE(events->waitFor(before + 100));
    client->stopEventThread();
    ASSERT_TRUE(loop->drain());
    client.reset();
    ::unsetenv("KMO_HELPER_INSTALL_COMMAND");
}
