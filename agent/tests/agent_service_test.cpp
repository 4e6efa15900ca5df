// KmoStatusAgent against the real KmoHostService under its supervisor on
// a temporary root, in a login session of the logind mock, on a private
// X server: it registers with the session's leader pid, and after its next
// poll a restarted service has it registered again.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LogindMock.h"
#include "PipePeer.h"
#include "XvfbSession.h"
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

    ServiceRoot root;
    Testing::LogindMock logind;
    Testing::XvfbSession xvfb;
    TempDir home{"kash"};
    std::string user;
};

TEST_F(AgentWithService, RegistersWithTheLeaderAndAgainAfterARestart)
{
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(eventually([&] { return answers(); }, std::chrono::seconds(60)));
    const pid_t first = supervisor.currentPid();

    Testing::ChildProcess agent;
    ASSERT_TRUE(agent.start({"env", "DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "ASAN_OPTIONS=detect_leaks=0",
                             "KMO_AGENT_TIMING=poll=300", "bash", "-c",
                             "exec -a com.kalmo.remote.KmoStatusAgent \"$0\"", KMO_STATUS_AGENT},
                            false, home.file("stderr.txt")));
    EXPECT_TRUE(eventually([&] { return registrations(first) > 0; }, std::chrono::seconds(60)))
        << agentOutput();

    supervisor.holdRestarts(true);
    ASSERT_TRUE(supervisor.signal(SIGTERM));
    ASSERT_TRUE(supervisor.waitForEnded(1));
    supervisor.holdRestarts(false);
    ASSERT_TRUE(supervisor.waitForStarted(2));
    const pid_t second = supervisor.currentPid();
    EXPECT_TRUE(eventually([&] { return registrations(second) > 0; }, std::chrono::seconds(60)))
        << agentOutput();
    EXPECT_TRUE(agent.running());
    agent.stop();
    supervisor.stop();
}

}  // namespace
