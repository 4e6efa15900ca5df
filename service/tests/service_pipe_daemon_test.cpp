// The KmoHostService program under its supervisor on a temporary root, with
// status agents (the landed connector in kmo_agent_stand_in) in login
// sessions of dbusmock's logind, and a raw pipe peer.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "LogindMock.h"
#include "PipePeer.h"
#include "daemon_server_support.h"
#include "service_support.h"

using namespace ServiceTest;
using FSpace::Testing::PipePeer;

namespace {

// The second agent runs under this uid, which also owns session c2, so the daemon meets two peers
// of different users.
constexpr uid_t Nobody = 65534;

// Prepares a root, a mocked logind and a fake client, but leaves starting the daemon to each test,
// so a test can still rewrite the settings first. Session 4242 is root's and active, which makes
// root the console user; 4343 belongs to uid 65534 and is not active.
struct PipeDaemon : ::testing::Test {
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run an agent as uid 65534";
        }
        ASSERT_TRUE(logind.ok());
        ::chmod(root.path().c_str(), 0755);
        // EnableTransferLog is on because registrations() takes its evidence from the
        // KmoRSTransferLog_ files.
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText(
            "<DirectConnectionServer>127.0.0.1</DirectConnectionServer><KalmoClient>/usr/bin/KalmoDesk</KalmoClient>"
            "<EnableTransferLog>1</EnableTransferLog>")));
        // The test client: says how it was started and stays until ended.
        launched = root.path() + "/launched.txt";
        std::filesystem::create_directories(root.path() + "/usr/bin");
        // The script writes its pid and then one argument per line to a .part file and renames it,
        // so a test polling for the file cannot read half of it. The exec keeps the shell's pid,
        // so the pid in the first line stays that of the sleeping process.
        ASSERT_TRUE(Testing::writeFile(root.path() + "/usr/bin/KalmoDesk",
                                       "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + launched + ".part' && mv '" +
                                           launched + ".part' '" + launched + "'\nexec sleep 600\n"));
        ASSERT_EQ(::chmod((root.path() + "/usr/bin/KalmoDesk").c_str(), 0755), 0);
        // The numbers 4242 and 4343 are the session ids expected later in the registration lines.
        ASSERT_TRUE(logind.addSession({"c1", 0, "root", "user", "x11", ":0", 4242, true}));
        ASSERT_TRUE(logind.addSession({"c2", Nobody, "nobody", "user", "wayland", "", 4343, false}));
    }
    // The client is started through the agent and would sleep on for up to ten minutes after the
    // test, so it is ended by the pid it left behind.
    void TearDown() override
    {
        const std::string text = Testing::readFile(launched);
        const long pid = std::atol(text.substr(0, text.find('\n')).c_str());
        // Without a launch the text is empty and atol gives 0; kill with 0 would hit the test's
        // own process group, and 1 is init.
        if (pid > 1) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    // The agent lines of that session's registration in the run of that pid.
    size_t registrations(pid_t daemon, const std::string& user, const std::string& session)
    {
        size_t count = 0;
        for (const std::string& path : logFiles(root, "KmoRSTransferLog_")) {
            // The underscore before the pid matters: a search for 123.txt alone would also accept
            // the log of process 5123.
            if (path.find("_" + std::to_string(daemon) + ".txt") == std::string::npos) {
                continue;
            }
            for (const auto& line : logLines(path)) {
                // The size is checked first so that the fields 1, 4 and 6 exist; each matching
                // line adds 1 to the count.
                count += line.size() == 9 && line[1] == "Agent registered" && line[4] == user && line[6] == session;
            }
        }
        return count;
    }
    bool registered(pid_t daemon, const std::string& user, const std::string& session)
    {
        return eventually([&] { return registrations(daemon, user, session) > 0; }, std::chrono::seconds(60));
    }
    // A negative uid leaves out --uid, so the agent keeps the test's own user, root. The short
    // poll interval lets it notice a stopped daemon soon.
    bool startAgent(Testing::ChildProcess& agent, long uid)
    {
        std::vector<std::string> argv{KMO_AGENT_STAND_IN, "--poll-ms", "200"};
        if (uid >= 0) {
            argv.insert(argv.end(), {"--uid", std::to_string(uid)});
        }
        return agent.start(argv, true);
    }
    // Waits for an agent line that begins with prefix.
    static bool agentSays(Testing::ChildProcess& agent, const std::string& prefix, std::string* line = nullptr)
    {
        std::string read;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Lines that do not match are read and lost, so calls must follow the order in which the
        // agent prints. The end time is checked only between reads, so a call can last longer than
        // 30 seconds by one read.
        while (std::chrono::steady_clock::now() < end && agent.readLine(read, 30000)) {
            if (read.rfind(prefix, 0) == 0) {
                if (line != nullptr) {
                    *line = read;
                }
                return true;
            }
        }
        return false;
    }
    // Each call opens a connection of its own and gives an empty string when that fails, so it can
    // be polled while the daemon is still starting.
    std::string status()
    {
        PipePeer peer;
        if (!peer.connect() || !peer.write("<GetStatus RequestData=\"9\"/>")) {
            return std::string();
        }
        return peer.readReplies(1);
    }

    // These members outlive the supervisor and the agents, which are locals of the test bodies and
    // end first.
    ServiceRoot root;
    Testing::LogindMock logind;
    std::string launched;
};

// Three runs of the daemon: the first stores a start for after the reboot, the second hands it to
// the console's agent, and the third must find nothing left to start.
TEST_F(PipeDaemon, AgentsRegisterRelaunchAndRegisterAgainAfterARestart)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    // An answered status shows that the pipe is up before the agents try it.
    ASSERT_TRUE(eventually([&] { return !status().empty(); }, std::chrono::seconds(60)));
    const pid_t first = supervisor.currentPid();

    Testing::ChildProcess console;
    Testing::ChildProcess stranger;
    ASSERT_TRUE(startAgent(console, -1));
    ASSERT_TRUE(startAgent(stranger, Nobody));
    ASSERT_TRUE(agentSays(console, "registered 0"));
    ASSERT_TRUE(agentSays(stranger, "registered 0"));
    EXPECT_TRUE(registered(first, "root", "4242"));
    EXPECT_TRUE(registered(first, "nobody", "4343"));
    // A poll has to succeed first, so that the later "poll failed" marks a change.
    ASSERT_TRUE(agentSays(console, "poll ok"));

    // The console user's client asks for a reboot and a start after it.
    {
        PipePeer client;
        ASSERT_TRUE(client.connect());
        // The &#34; entities are quotes around a name with a space. RebootSystem itself has no
        // reply, so the GetStatus behind it tells when it has been handled and the record can be
        // looked for.
        ASSERT_TRUE(client.write("<RebootSystem CommandLine=\"/sessionid:123 /remoteuser:&#34;Ann Lee&#34;\"/>"
                                 "<GetStatus/>"));
        client.readReplies(1);
    }
    struct stat record;
    ASSERT_EQ(::stat((root.path() + "/var/lib/com.kalmo.remote/relaunch").c_str(), &record), 0);
    // The mask keeps the set-id and sticky bits too, so exactly read and write for the owner is
    // accepted.
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    // Only the console's agent takes part in the restart: the first
    // registration after it consumes the pending start.
    stranger.stop();

    // Stopped, the daemon answers no poll until it is started again.
    supervisor.holdRestarts(true);
    // Restarts are held before the signal; otherwise a new run could be up between two polls and
    // the agent would never report a failure.
    ASSERT_TRUE(supervisor.signal(SIGTERM));
    ASSERT_TRUE(supervisor.waitForEnded(1)) << supervisor.threads();
    EXPECT_EQ(supervisor.runs()[0].status, 0);
    ASSERT_TRUE(agentSays(console, "poll failed"));
    supervisor.holdRestarts(false);
    ASSERT_TRUE(supervisor.waitForStarted(2));
    const pid_t second = supervisor.currentPid();
    std::string launch;
    ASSERT_TRUE(agentSays(console, "launch ", &launch));
    EXPECT_NE(launch.find("-sid:123 -sessionclientname:Ann Lee"), std::string::npos) << launch;
    EXPECT_TRUE(registered(second, "root", "4242"));
    ASSERT_TRUE(eventually([&] { return !Testing::readFile(launched).empty(); }));
    const std::string text = Testing::readFile(launched);
    // The first line is the pid and is skipped. Ann Lee on a single line shows that the name
    // arrived as one argument, without its quotes.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "-sid:123\n-sessionclientname:Ann Lee\n-remoteaccess\n");
    // The record is used up by the start, so one reboot request leads to one launch.
    EXPECT_NE(::access((root.path() + "/var/lib/com.kalmo.remote/relaunch").c_str(), F_OK), 0);

    // The agent reports the client, and the status lists it for its session.
    ASSERT_TRUE(eventually([&] { return status().find("SubProcessSessions=\"4242:root\"") != std::string::npos; }));

    // Both agents, restarted daemon: each registers again after its poll.
    ASSERT_TRUE(startAgent(stranger, Nobody));
    ASSERT_TRUE(agentSays(stranger, "registered 0"));
    supervisor.holdRestarts(true);
    ASSERT_TRUE(supervisor.signal(SIGTERM));
    ASSERT_TRUE(supervisor.waitForEnded(2)) << supervisor.threads();
    EXPECT_EQ(supervisor.runs()[1].status, 0);
    ASSERT_TRUE(agentSays(console, "poll failed"));
    ASSERT_TRUE(agentSays(stranger, "poll failed"));
    supervisor.holdRestarts(false);
    ASSERT_TRUE(supervisor.waitForStarted(3));
    const pid_t third = supervisor.currentPid();
    // Only the log of the third pid counts, so registrations from earlier runs cannot satisfy
    // this.
    EXPECT_TRUE(registered(third, "root", "4242"));
    EXPECT_TRUE(registered(third, "nobody", "4343"));
    EXPECT_EQ(countLinesStarting(logFiles(root, "KmoRSTransferLog_").back(), "Relaunching KalmoDesk after reboot with params"),
              0u);
    supervisor.stop();
}

TEST_F(PipeDaemon, TheServersConnectStartsTheClientThroughTheConsoleAgent)
{
    unsetProxyEnvironment();
    ServerProgram server;
    ASSERT_TRUE(server.start()) << server.seen();
    // The variables are set before the supervisor starts, because a child process takes its
    // environment as it is at that moment.
    ScopedEnv signer("KMO_SIGNER_KEY", server.signer.c_str());
    ScopedEnv iv("KMO_PACKAGER_IV", server.iv.c_str());
    ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText(
        "<DirectConnectionServer>" + server.address + ":5000</DirectConnectionServer>"
        "<KalmoClient>/usr/bin/KalmoDesk</KalmoClient><EnableTransferLog>1</EnableTransferLog>")));
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    // The push below needs a daemon that has already reached the server, and an agent that is
    // already registered.
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();
    Testing::ChildProcess console;
    ASSERT_TRUE(startAgent(console, -1));
    ASSERT_TRUE(agentSays(console, "registered 0"));
    ASSERT_TRUE(registered(supervisor.currentPid(), "root", "4242"));

    EXPECT_EQ(server.command("push 0 connect connect /sessionid:123456789"),
              "done push 0 connect connect /sessionid:123456789");
    std::string launch;
    ASSERT_TRUE(agentSays(console, "launch ", &launch));
    EXPECT_NE(launch.find("-sid:123456789"), std::string::npos) << launch;
    ASSERT_TRUE(eventually([&] { return !Testing::readFile(launched).empty(); }));
    const std::string text = Testing::readFile(launched);
    // No user was named in the command, so there is no -sessionclientname here.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "-sid:123456789\n-remoteaccess\n");
    supervisor.stop();
}

}  // namespace
