// The KmoHostService program under its supervisor against kmo_loopback_server
// with the service's side switched on: the server's commands, pushed on the
// link or sent from its command script, reach the shutdown stand-in, the
// schedule and a loopback UDP sink.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "UdpSink.h"
#include "daemon_server_support.h"

using namespace ServiceTest;

namespace {

struct DaemonCommands : ::testing::Test {
    void SetUp() override
    {
        unsetProxyEnvironment();
        std::filesystem::create_directories(root.path() + "/sbin");
        // copy_file creates no parent folders, so sbin has to exist by now.
        std::filesystem::copy_file(std::string(KMO_TESTING_DIR) + "/shutdown_stand_in.sh", shutdownTool());
        ASSERT_EQ(::chmod(shutdownTool().c_str(), 0755), 0);
    }
    std::string shutdownTool() const { return root.path() + "/sbin/shutdown"; }
    std::vector<std::string> shutdownCalls() const
    {
        std::ifstream calls(shutdownTool() + ".calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(calls, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The server started with these options (after --service-admin).
    void startServer(const std::vector<std::string>& options)
    {
        // A fatal failure leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to end the test as well.
        ASSERT_TRUE(server.start(options)) << server.seen();
        server.exportKeys();
        ASSERT_TRUE(root.writeSettings(serverSettings(server)));
    }

    ServerProgram server;
    ServiceRoot root;
};

TEST_F(DaemonCommands, ShutdownRebootScheduleAndWakeOnLan)
{
    ASSERT_NO_FATAL_FAILURE(startServer({}));
    Testing::UdpSink sink;
    ASSERT_TRUE(sink.ok());
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    supervisor.setEnvironment({"KMO_WOL_DESTINATION=" + sink.destination()});
    ASSERT_TRUE(supervisor.start());
    // The pushes below name link 0, so that link has to be up and reporting first.
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();

    EXPECT_EQ(server.command("push 0 connect shutdown"), "done push 0 connect shutdown");
    EXPECT_EQ(server.command("push 0 connect reboot"), "done push 0 connect reboot");
    EXPECT_TRUE(eventually([&] { return shutdownCalls().size() >= 2; }, std::chrono::seconds(60)));
    // The wait ends at two or more calls; the exact comparison then also checks their order and
    // that there is no third.
    EXPECT_EQ(shutdownCalls(), (std::vector<std::string>{"-h now", "-r now"}));

    EXPECT_EQ(server.command("push 0 connect enable(60):cpu-usage"), "done push 0 connect enable(60):cpu-usage");
    EXPECT_TRUE(logShows(root, "", {"State report enabled", "cpu-usage", "60"}));

    EXPECT_EQ(server.command("push 0 wol 001122334455"), "done push 0 wol 001122334455");
    const auto& got = sink.receive(1, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), 1u);
    // A magic packet is six FF bytes and then the six-byte address sixteen times: 6 + 16 * 6 =
    // 102.
    EXPECT_EQ(got[0].bytes.size(), 102u);
    // The length 6 is given because the address begins with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(got[0].bytes.substr(0, 12), std::string(6, '\xFF') + std::string("\x00\x11\x22\x33\x44\x55", 6));
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

// The same commands from the server's command script: sent once, after the
// first state report the server answered.
TEST_F(DaemonCommands, TheServersCommandScriptRunsAfterTheFirstStateReport)
{
    const std::string script = root.path() + "/commands.txt";
    std::ofstream(script) << "# sent after the first good state report\n"
                          << "connect shutdown\n"
                          << "connect enable(60):cpu-usage\n"
                          << "\n"
                          << "wol 001122334455\n";
    ASSERT_NO_FATAL_FAILURE(startServer({"--service-commands=" + script}));
    Testing::UdpSink sink;
    ASSERT_TRUE(sink.ok());
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    supervisor.setEnvironment({"KMO_WOL_DESTINATION=" + sink.destination()});
    ASSERT_TRUE(supervisor.start());
    EXPECT_TRUE(eventually([&] { return !shutdownCalls().empty(); }, std::chrono::seconds(60))) << server.seen();
    EXPECT_EQ(shutdownCalls(), (std::vector<std::string>{"-h now"}));
    EXPECT_TRUE(logShows(root, "", {"State report enabled", "cpu-usage", "60"}));
    const auto& got = sink.receive(1, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), 1u);
    // Offset 6 skips the FF bytes and lands on the first copy of the address.
    EXPECT_EQ(got[0].bytes.substr(6, 6), std::string("\x00\x11\x22\x33\x44\x55", 6));
    supervisor.stop();
}

}  // namespace
