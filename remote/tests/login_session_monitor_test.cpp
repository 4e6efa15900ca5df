// Status agents started where a graphical login session runs none, on
// dbusmock's logind, a /proc fixture and systemctl's recording stand-in
// under a temporary root.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "LoginSessionMonitor.h"
#include "LogindMock.h"
#include "PeerProcess.h"
#include "ProcFixture.h"
#include "remote_support.h"

using namespace FSpace;

namespace {

const std::string Unit = std::string(LaunchdController::StatusAgentLabel) + ".service";

class LoginMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logind.ok());
        std::filesystem::create_directories(root.file("/usr/bin"));
        std::filesystem::copy_file(std::string(KMO_SOURCE_DIR) + "/testing/systemctl_stand_in.sh", tool());
        ASSERT_EQ(::chmod(tool().c_str(), 0755), 0);
        std::filesystem::create_directories(root.file("/proc"));
        std::filesystem::create_directories(root.file("/etc"));
        std::ofstream(root.file("/etc/passwd")) << "root:x:0:0::/root:/bin/sh\n"
                                                   "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                                   "bob:x:1001:1001::/home/bob:/bin/sh\n"
                                                   "carol:x:1002:1002::/home/carol:/bin/sh\n";
        ASSERT_TRUE(logind.addSession({"c1", 120, "gdm", "greeter", "wayland", "", 900, false}));
    }
    void TearDown() override { monitor.stop(); }
    std::string tool() const { return root.file("/usr/bin/systemctl"); }
    // The start calls so far.
    std::vector<std::string> starts() const
    {
        std::ifstream in(tool() + ".calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find(" start ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Waits for the handling of the nth console user seen.
    bool handled(size_t n) const
    {
        return Testing::waitUntil([&] { return log.count("LoginSessionMonitor: current user: ") >= n; }, 30000, 5);
    }

    remotetest::RemoteRoot root;
    Testing::LogindMock logind;
    Testing::LogCapture log;
    Testing::ProcFixture proc{root.path()};
    SystemConfigMonitor monitor;
};

TEST_F(LoginMonitor, AgentsStartWhereNoneRuns)
{
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":0", 1500, true}));
    auto sessions = std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(100));
    monitor.addConfigChangeHandler(sessions);
    monitor.start();
    // At start, for the user at the console.
    ASSERT_TRUE(Testing::waitUntil([&] { return starts().size() == 1; }, 30000, 5));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: current console user: alice(1000)"));
    EXPECT_EQ(starts(), (std::vector<std::string>{"--quiet --user -M alice@ start " + Unit}));

    // The login screen, then alice again: nothing new.
    ASSERT_TRUE(logind.setActiveSession("c1"));
    ASSERT_TRUE(handled(2));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: current console user: loginwindow(-1)"));
    ASSERT_TRUE(logind.setActiveSession("c2"));
    ASSERT_TRUE(handled(3));

    // bob beside alice's running agent: only bob's starts; the greeter's
    // session (uid 0) never gets one.
    ASSERT_TRUE(proc.add({"1600", std::string("com.kalmo.remote.KmoStatusAgent\0", 32), 1000, 1000, "KmoStatusAgent"}));
    ASSERT_TRUE(logind.addSession({"c3", 1001, "bob", "user", "x11", ":1", 2500, false}));
    ASSERT_TRUE(logind.setActiveSession("c3"));
    ASSERT_TRUE(Testing::waitUntil([&] { return starts().size() >= 2; }, 30000, 5));
    // Nothing between: the login screen and alice's return started none.
    EXPECT_EQ(starts(), (std::vector<std::string>{"--quiet --user -M alice@ start " + Unit,
                                                  "--quiet --user -M bob@ start " + Unit}));
    EXPECT_TRUE(log.contains("Login sessions: pid_900, uid=0, cmd="));

    // carol's unit runs already but no agent process does: -201, logged,
    // and bob's (running by the stand-in's state, no process) fails alike.
    std::ofstream(tool() + ".active", std::ios::app) << "carol@ " << Unit << "\n";
    ASSERT_TRUE(logind.addSession({"c4", 1002, "carol", "user", "wayland", "", 3500, false}));
    ASSERT_TRUE(logind.setActiveSession("c4"));
    ASSERT_TRUE(Testing::waitUntil([&] { return log.contains("failed to start agent for user: 1002"); }, 30000, 5));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: failed to start agent for user: 1002, pid: 3500, error: " + Unit +
                             " already loaded"));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: failed to start agent for user: 1001, pid: 2500, error: " + Unit +
                             " already loaded"));
    EXPECT_EQ(starts().size(), 2u);
}

// alice logs out (no console user; her user manager ends with her last
// session) and logs in again: her new session gets its agent again.
TEST_F(LoginMonitor, SameUserLoggingInAgainGetsHerAgentAgain)
{
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":0", 1500, true}));
    auto sessions = std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(100));
    monitor.addConfigChangeHandler(sessions);
    monitor.start();
    ASSERT_TRUE(Testing::waitUntil([&] { return starts().size() == 1; }, 30000, 5));

    ASSERT_TRUE(logind.setActiveSession(""));
    ASSERT_TRUE(handled(2));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: current user: (null)"));
    std::ofstream(tool() + ".active", std::ios::trunc).flush();

    ASSERT_TRUE(logind.addSession({"c5", 1000, "alice", "user", "x11", ":0", 1700, true}));
    ASSERT_TRUE(handled(3));
    ASSERT_TRUE(Testing::waitUntil([&] { return starts().size() >= 2; }, 30000, 5));
    EXPECT_EQ(starts(), (std::vector<std::string>{"--quiet --user -M alice@ start " + Unit,
                                                  "--quiet --user -M alice@ start " + Unit}));
}

// alice logs in again before her user manager ended: the agent still
// running from her earlier session is replaced by one for the new session;
// an agent younger than the session is left alone.
TEST_F(LoginMonitor, AnAgentOlderThanTheSessionIsReplaced)
{
    const auto stat = [&](const std::string& pid, unsigned long long start) {
        std::ofstream(root.file("/proc/" + pid + "/stat"))
            << pid << " (Kmo Status) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0 0\n";
    };
    // The agent the monitor may stop is a child of ours: a stop that went
    // on to end it by its pid ends nobody else's.
    Testing::ChildProcess older;
    ASSERT_TRUE(older.start({"sleep", "600"}, false));
    const std::string agent = std::to_string(older.pid());
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":0", 1500, true}));
    ASSERT_TRUE(proc.add({"1500", std::string("session\0", 8), 1000, 1000, "session"}));
    ASSERT_TRUE(proc.add({agent, std::string("com.kalmo.remote.KmoStatusAgent\0", 32), 1000, 1000, "KmoStatusAgent"}));
    stat("1500", 5000);
    stat(agent, 4000);
    // The installed unit, which the stop names.
    std::filesystem::create_directories(root.file("/etc/systemd/user"));
    std::ofstream(root.file("/etc/systemd/user/" + Unit)) << "[Service]\n";
    std::ofstream(tool() + ".active", std::ios::app) << "alice@ " << Unit << "\n";
    auto sessions = std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(100));
    monitor.addConfigChangeHandler(sessions);
    monitor.start();
    ASSERT_TRUE(Testing::waitUntil([&] { return starts().size() == 1; }, 30000, 5));
    EXPECT_EQ(starts(), (std::vector<std::string>{"--quiet --user -M alice@ start " + Unit}));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: agent " + agent + " of user 1000 is older than session pid 1500"));
    std::ifstream calls(tool() + ".calls");
    const std::string text((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.find("--user -M alice@ stop " + Unit), text.find("--user -M alice@ start " + Unit)) << text;
    EXPECT_TRUE(older.running()) << "stopped through its unit, not by its pid";

    // Younger than the session: it serves it, nothing more starts.
    stat(agent, 6000);
    ASSERT_TRUE(logind.setActiveSession(""));
    ASSERT_TRUE(handled(2));
    ASSERT_TRUE(logind.setActiveSession("c2"));
    ASSERT_TRUE(handled(3));
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(LoginMonitor, NoConsoleUserStartsNothing)
{
    auto sessions = std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(1));
    EXPECT_EQ(sessions->handledNotificationKeys(), std::vector<std::string>{SystemConfigMonitor::ConsoleUserKey});
    EXPECT_TRUE(sessions->handledNotificationKeyPatterns().empty());
    monitor.addConfigChangeHandler(sessions);
    monitor.start();
    ASSERT_TRUE(handled(1));
    EXPECT_TRUE(log.contains("LoginSessionMonitor: current user: (null)"));
    EXPECT_TRUE(starts().empty());
}

TEST(ProcessOwner, NameOfTheEffectiveUser)
{
    const passwd* own = ::getpwuid(::geteuid());
    EXPECT_EQ(LoginSessionMonitor::getProcessOwnerName(), own != nullptr ? own->pw_name : "anonymous");
}

}  // namespace
