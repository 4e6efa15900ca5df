// KmoStatusAgent against the real KmoHostService under its supervisor on
// a temporary root, in a login session of the logind mock, on a private
// X server: it registers with the session's leader pid, and after its next
// poll a restarted service has it registered again. Then the remote start
// of kmo_loopback_server reaching a service that has just restarted: the
// agent starts the real KalmoDesk, which joins the supporter's session.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogindMock.h"
#include "PipePeer.h"
#include "ScriptedParticipant.h"
#include "XvfbSession.h"
#include "daemon_server_support.h"
#include "service_support.h"

using namespace ServiceTest;
using FSpace::Testing::PipePeer;

namespace {

class AgentWithService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logind.ok());
        ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
        ::chmod(root.path().c_str(), 0755);
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText(
            "<DirectConnectionServer>127.0.0.1</DirectConnectionServer><KalmoClient>/usr/bin/KalmoDesk</KalmoClient>"
            "<EnableTransferLog>1</EnableTransferLog>")));
        const passwd* entry = ::getpwuid(::geteuid());
        user = entry != nullptr ? entry->pw_name : "";
        ASSERT_TRUE(logind.addSession({"c1", ::geteuid(), user, "user", "x11", xvfb.display(), 4242, true}));
    }

    // The service's transfer-log lines of the agent's registration in the
    // run of that pid.
    size_t registrations(pid_t daemon)
    {
        size_t count = 0;
        for (const std::string& path : logFiles(root, "KmoRSTransferLog_")) {
            if (path.find("_" + std::to_string(daemon) + ".txt") == std::string::npos) {
                continue;
            }
            for (const auto& line : logLines(path)) {
                count += line.size() == 9 && line[1] == "Agent registered" && line[4] == user && line[6] == "4242";
            }
        }
        return count;
    }
    // The agent's stderr and its own log, for a failure's message.
    std::string agentOutput()
    {
        std::string text = readText(home.file("stderr.txt"));
        const std::string folder = home.path() + "/KmLogs/";
        for (const std::string& name : ServiceRoot::filesStartingWith(folder, "")) {
            text += "\n--- " + name + "\n" + readText(folder + name);
        }
        return text;
    }
    bool answers()
    {
        PipePeer peer;
        return peer.connect() && peer.write("<GetStatus RequestData=\"9\"/>") && !peer.readReplies(1).empty();
    }
    // Ends the service's run (the runs-th) on SIGTERM and waits for the
    // next: its pid, 0 when none came.
    static pid_t restart(DaemonSupervisor& supervisor, size_t runs)
    {
        supervisor.holdRestarts(true);
        const bool ended = supervisor.signal(SIGTERM) && supervisor.waitForEnded(runs);
        supervisor.holdRestarts(false);
        return ended && supervisor.waitForStarted(runs + 1) ? supervisor.currentPid() : 0;
    }
    bool startAgent()
    {
        return agent.start({"env", "DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "ASAN_OPTIONS=detect_leaks=0",
                            "KMO_AGENT_TIMING=poll=300", "bash", "-c",
                            "exec -a com.kalmo.remote.KmoStatusAgent \"$0\"", KMO_STATUS_AGENT},
                           false, home.file("stderr.txt"));
    }

    ServiceRoot root;
    Testing::LogindMock logind;
    Testing::XvfbSession xvfb;
    TempDir home{"kash"};
    std::string user;
    Testing::ChildProcess agent;
};

TEST_F(AgentWithService, RegistersWithTheLeaderAndAgainAfterARestart)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(eventually([&] { return answers(); }, std::chrono::seconds(60)));
    const pid_t first = supervisor.currentPid();

    ASSERT_TRUE(startAgent());
    EXPECT_TRUE(eventually([&] { return registrations(first) > 0; }, std::chrono::seconds(60)))
        << agentOutput();

    const pid_t second = restart(supervisor, 1);
    ASSERT_NE(second, 0);
    EXPECT_TRUE(eventually([&] { return registrations(second) > 0; }, std::chrono::seconds(60)))
        << agentOutput();
    EXPECT_TRUE(agent.running());
    agent.stop();
    supervisor.stop();
}

// The session server with a held session, in which a supporter (a
// scripted participant) waits; the client the agent starts is the real
// program, configured for this server.
class RemoteStart : public AgentWithService {
protected:
    static constexpr int Session = 123456789;

    void SetUp() override
    {
        AgentWithService::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Testing::unsetProxyEnvironment();
        ASSERT_TRUE(server.start({"--session=" + std::to_string(Session)})) << server.seen();
        server.exportKeys();
        ASSERT_TRUE(root.writeSettings(serverSettings(server, "<EnableTransferLog>1</EnableTransferLog>")));
        const std::string bin = root.path() + "/usr/bin";
        std::filesystem::create_directories(bin);
        std::error_code error;
        std::filesystem::copy_file(KALMODESK_PATH, bin + "/KalmoDesk", error);
        ASSERT_FALSE(error) << error.message();
        std::filesystem::copy_file(std::filesystem::path(KALMODESK_PATH).parent_path() / "language.xml",
                                   bin + "/language.xml", error);
        ASSERT_FALSE(error) << error.message();
        std::string config = Testing::readFile(KMO_SOURCE_DIR "/client/tests/fixtures/moduleconfig.xml");
        config.replace(config.find("@ADDRESS@"), 9, server.address);
        config.replace(config.find("@SIGNER@"), 8, server.signer);
        ASSERT_TRUE(Testing::writeFile(bin + "/moduleconfig.xml", config));

        std::vector<uint8_t> signer;
        for (size_t i = 0; i + 1 < server.signer.size(); i += 2) {
            signer.push_back(static_cast<uint8_t>(std::stoi(server.signer.substr(i, 2), nullptr, 16)));
        }
        ASSERT_TRUE(supporter.connect(server.address, 5000, signer,
                                      std::vector<uint8_t>(server.iv.begin(), server.iv.end())));
        ASSERT_GT(supporter.join(Session, "", "Supporter"), 0) << server.seen();
    }
    void TearDown() override
    {
        // The client outlives the agent that started it.
        for (const pid_t pid : clients()) {
            ::kill(pid, SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return clients().empty(); }));
    }
    // The processes of the program the agent starts.
    std::vector<pid_t> clients() const
    {
        std::vector<pid_t> pids;
        std::error_code error;
        const std::filesystem::path program = root.path() + "/usr/bin/KalmoDesk";
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::error_code gone;
            if (std::filesystem::read_symlink(entry.path() / "exe", gone) == program) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return pids;
    }
    // The server's link to the running service: the one of its latest
    // online report (a service that stops reports itself offline).
    int serviceLink() const
    {
        int link = -1;
        for (const Printed& printed : server.requests()) {
            if (printed.root == "UpdateServiceState" &&
                printed.header.find("<bOnline>true</bOnline>") != std::string::npos) {
                link = printed.link;
            }
        }
        return link;
    }
    // The remote start of the server, and the service's note that it came.
    void remoteStart(const std::string& parameters)
    {
        const std::string line = "push " + std::to_string(serviceLink()) + " connect connect " + parameters;
        ASSERT_EQ(server.command(line), "done " + line);
        ASSERT_TRUE(logShows(root, "KmoRSTransferLog_",
                             {"RemoteService", "Received <ServiceConnect> request, Cmd=", "connect", "Params=",
                              parameters}))
            << server.seen();
    }
    // The first member to join the session after the supporter: its name,
    // and whether the supporter heard of it.
    std::string firstJoiner(bool& heard)
    {
        std::string name;
        int client = 0;
        heard = false;
        if (!server.waitFor(
                [&](const std::vector<std::string>& lines) {
                    for (const std::string& line : lines) {
                        if (line.rfind("joined ", 0) == 0 && line.find(" name=Supporter") == std::string::npos) {
                            name = line.substr(line.find(" name=") + 6);
                            client = std::stoi(line.substr(line.find(" client=") + 8));
                            return true;
                        }
                    }
                    return false;
                },
                std::chrono::seconds(120))) {
            return std::string();
        }
        const std::string id = "<iClientId>" + std::to_string(client) + "</iClientId>";
        heard = supporter.waitFor([&] {
            for (const auto& record : supporter.recordsOf("ClientUpdateNotification")) {
                if (record.header.find(id) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
        return name;
    }
    std::string element(const std::string& parameters) const
    {
        return "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"&#34;" + root.path() +
               "/usr/bin/KalmoDesk&#34;\" Parameters=\"" + parameters + "\"></ServiceCommand>";
    }

    ServerProgram server;
    Testing::ScriptedParticipant supporter;
};

// The agent's registration is held back (the agent stopped) over the
// service's restart; the server's remote start reaches the new service
// before the agent has registered with it, and the client joins once it has.
TEST_F(RemoteStart, JustAfterARestartItWaitsForTheAgentAndTheClientJoinsTheSupporter)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) { return serviceLink() >= 0; })) << server.seen();
    const int firstLink = serviceLink();
    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(eventually([&] { return registrations(supervisor.currentPid()) > 0; }, std::chrono::seconds(60)))
        << agentOutput();

    ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{agent.pid()};
    const pid_t second = restart(supervisor, 1);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) { return serviceLink() != firstLink; }))
        << server.seen();

    const std::string parameters = "/sessionid:" + std::to_string(Session) + " /remoteuser:Desk -useconfigxml";
    remoteStart(parameters);
    EXPECT_EQ(registrations(second), 0u) << "the agent registered before the start came";
    ASSERT_EQ(::kill(agent.pid(), SIGCONT), 0);

    bool heard = false;
    EXPECT_EQ(firstJoiner(heard), "Desk") << server.seen() << agentOutput();
    EXPECT_TRUE(heard);
    EXPECT_TRUE(registrations(second) > 0);
    EXPECT_TRUE(logShows(root, "KmoRSUserLog_", {"KmoHostService",
                                                  "Holding launchKalmoClient request until an agent registers",
                                                  "session", "-1", "ms", "30000"}));
    supervisor.stop();
}

// No agent within the bound: the start fails and stays undone, and the
// agent that comes later starts only the next one.
TEST_F(RemoteStart, WithoutAnAgentWithinTheBoundItFailsAndTheLaterAgentStartsOnlyTheNextOne)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "agent_wait=1500");
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) { return serviceLink() >= 0; })) << server.seen();

    const std::string late = "/sessionid:" + std::to_string(Session) + " /remoteuser:Late -useconfigxml";
    remoteStart(late);
    EXPECT_TRUE(logShows(root, "KmoRSUserLog_", {"KmoHostService",
                                                  "Holding launchKalmoClient request until an agent registers",
                                                  "session", "-1", "ms", "1500"}));
    ASSERT_TRUE(logShows(root, "KmoRSUserLog_", {"forwarding launchKalmoClient request ", "", "failed", element(late)}));

    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(eventually([&] { return registrations(supervisor.currentPid()) > 0; }, std::chrono::seconds(60)))
        << agentOutput();
    const std::string next = "/sessionid:" + std::to_string(Session) + " /remoteuser:Desk -useconfigxml";
    remoteStart(next);
    bool heard = false;
    EXPECT_EQ(firstJoiner(heard), "Desk") << server.seen() << agentOutput();
    EXPECT_TRUE(heard);
    supervisor.stop();
}

}  // namespace
