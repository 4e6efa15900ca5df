// The KmoHostService program under its supervisor against kmo_loopback_server
// with the service's side switched on, on a root whose /proc files and login
// records come from tables: the server's state table, rebuilt from the
// reported differences, holds the machine's values, and a commanded key
// joins it.

#include <sys/statvfs.h>

#include <map>
#include <string>

#include "LogindMock.h"
#include "ProbeRoot.h"
#include "daemon_server_support.h"

using namespace ServiceTest;

namespace {

struct DaemonStates : ::testing::Test {
    void SetUp() override
    {
        unsetProxyEnvironment();
        ASSERT_TRUE(server.start()) << server.seen();
        server.exportKeys();
        ASSERT_TRUE(root.writeSettings(
            serverSettings(server, "<State key=\"os-version\" interval=\"30\"/><State key=\"memory-status\" "
                                   "interval=\"30\"/><State key=\"disk-status\" interval=\"30\"/>"
                                   "<State key=\"session\" interval=\"30\"/>")));
        ASSERT_TRUE(probes.writeDefaults());
        ASSERT_TRUE(probes.writeLoginRecords(ProbeRoot::loginRecord(7, 501, ":0", "alice", ":0")));
    }
    // The server's table of the one service, as "states" prints it.
    std::map<std::string, std::string> table()
    {
        std::map<std::string, std::string> values;
        const size_t from = server.lines().size();
        if (server.command("states") != "done states") {
            return values;
        }
        for (size_t i = from; i < server.lines().size(); ++i) {
            const std::string& line = server.lines()[i];
            if (line.rfind("state ", 0) != 0) {
                continue;
            }
            const std::string entry = line.substr(line.find(' ', 6) + 1);
            const size_t equals = entry.find('=');
            values[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        return values;
    }
    bool tableHolds(const std::string& key)
    {
        return eventually([&] { return table().count(key) == 1; }, std::chrono::seconds(60));
    }

    ServerProgram server;
    ServiceRoot root;
    ProbeRoot probes{root.path()};
};

TEST_F(DaemonStates, ServerTableHoldsTheMachineAndACommandedKey)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "state_reader_tick=100");
    // No system bus: the login records list the sessions.
    supervisor.setEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kmo-no-bus"});
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(tableHolds("Session[501].UserDisplayName")) << server.seen();
    ASSERT_TRUE(tableHolds("OS-version")) << server.seen();
    std::map<std::string, std::string> values = table();
    EXPECT_EQ(values["OS-version"].rfind("Linux ", 0), 0u);
    EXPECT_EQ(values["MEM-status-total"], "2147483648");
    EXPECT_EQ(values["MEM-status-free"], "2147483648");
    EXPECT_EQ(values["MEM-status-total-physical"], "17179869184");
    EXPECT_EQ(values["MEM-status-free-physical"], "8589934592");
    struct statvfs facts {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &facts), 0);
    EXPECT_EQ(values["DISK-status-total"], std::to_string(uint64_t(facts.f_blocks) * facts.f_frsize));
    EXPECT_EQ(values.count("DISK-status-free"), 1u);
    const std::map<std::string, std::string> session = {
        {"ID", "501"},   {"Username", "alice"},  {"Userdomain", ""},     {"Type", ""},
        {"ClientName", ""}, {"ComputerName", ""}, {"InitialProgram", ""}, {"InitialProgramDescription", ""},
        {"UserDisplayName", ""}};
    for (const auto& [name, value] : session) {
        EXPECT_EQ(values["Session[501]." + name], value) << name;
    }
    EXPECT_EQ(values.count("CPU-Usage"), 0u);

    EXPECT_EQ(server.command("push 0 connect enable(5):cpu-usage"), "done push 0 connect enable(5):cpu-usage");
    ASSERT_TRUE(tableHolds("CPU-Usage")) << server.seen();
    // The fixture's counters since boot: 150 of 1150 and 160 of 1160 busy.
    EXPECT_EQ(table()["CPU-Usage"], "13%");
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

TEST_F(DaemonStates, LogindSessionsAreNamedByTheirLeaderPid)
{
    Testing::LogindMock logind;
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.addSession({"c1", 1000, "alice", "user", "x11", ":0", 4242, true}));
    ASSERT_TRUE(logind.addSession({"c2", 0, "gdm", "greeter", "x11", ":1", 4343, false}));
    // The agents' start in login sessions stays out of the case.
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "state_reader_tick=100,login_check=86400000");
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(tableHolds("Session[4242].UserDisplayName")) << server.seen();
    const std::map<std::string, std::string> values = table();
    EXPECT_EQ(values.at("Session[4242].ID"), "4242");
    EXPECT_EQ(values.at("Session[4242].Username"), "alice");
    // logind knows alice, so her login record names no second session; a
    // greeter is no user session.
    for (const auto& [key, value] : values) {
        EXPECT_TRUE(key.rfind("Session[", 0) != 0 || key.rfind("Session[4242].", 0) == 0) << key;
    }
    supervisor.stop();
}

}  // namespace
