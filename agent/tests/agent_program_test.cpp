// KmoStatusAgent as its unit starts it (the label as argv[0]) on a
// temporary root with an in-test service on the service pipe: it
// registers and polls on the display it is given, ends on SIGTERM with
// status 0 without unregistering, and without any display ends with 1.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FSysRoot.h"
#include "LogindMock.h"
#include "PeerProcess.h"
#include "ServiceSocket.h"
#include "XvfbSession.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;

namespace {

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.dir.ok());
        ASSERT_TRUE(home.ok());
        ASSERT_TRUE(logind.ok());
        service.setScript(ServiceSocket::onlineScript());
        ASSERT_TRUE(service.start());
    }
    void TearDown() override
    {
        agent.stop();
        service.stop();
    }

    // Through the shell only to set argv[0] as the unit's "@" does.
    bool startAgent(const std::vector<std::string>& environment)
    {
        // env's options ("-u") come before its assignments.
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"HOME=" + home.path(), "ASAN_OPTIONS=detect_leaks=0"});
        argv.insert(argv.end(), {"bash", "-c", "exec -a com.kalmo.remote.KmoStatusAgent \"$0\"", KMO_STATUS_AGENT});
        return agent.start(argv, false, home.file("stderr.txt"));
    }

    // Every line the agent logged to its log folder.
    std::string agentLog()
    {
        std::string all;
        const std::string folder = home.path() + "/KmLogs";
        if (!std::filesystem::is_directory(folder)) {
            return all;
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            all += Testing::readFile(entry.path().string());
        }
        return all;
    }

    size_t requestsTagged(const std::string& tag)
    {
        size_t n = 0;
        for (const auto& request : service.requests()) {
            n += request.tag == tag ? 1 : 0;
        }
        return n;
    }

    // The root prefix, set before the service takes its path from it.
    struct Root {
        Testing::TempDir dir{"kag"};
        Root() { ::setenv(FSysRoot::EnvironmentVariable, dir.path().c_str(), 1); }
        ~Root() { ::unsetenv(FSysRoot::EnvironmentVariable); }
    } root;
    Testing::TempDir home{"kah"};
    Testing::LogindMock logind;
    ServiceSocket service;
    Testing::ChildProcess agent;
};

TEST_F(AgentProgram, RegistersAndPollsThenEndsOnSigtermWithoutUnregistering)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    ASSERT_TRUE(startAgent({"DISPLAY=" + xvfb.display(), "KMO_AGENT_TIMING=poll=200"}));
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 1)) << Testing::readFile(home.file("stderr.txt"));
    EXPECT_EQ(service.requests().front().attribute("ProcessID"), std::to_string(agent.pid()));
    // The first poll at once, then the timer's.
    ASSERT_TRUE(service.waitForRequests("GetStatus", 3));

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(30000), 0);
    const std::string log = agentLog();
    EXPECT_NE(log.find("Launched: KmoStatusAgent version: "), std::string::npos) << log;
    EXPECT_NE(log.find("Terminating agent: com.kalmo.remote.KmoStatusAgent"), std::string::npos) << log;
    EXPECT_EQ(requestsTagged("UnregisterAgent"), 0u);
}

TEST_F(AgentProgram, WithoutADisplayItEndsWithOne)
{
    ASSERT_TRUE(startAgent({"-u", "DISPLAY", "-u", "XAUTHORITY"}));
    EXPECT_EQ(agent.wait(60000), 1);
    EXPECT_NE(agentLog().find("No X display"), std::string::npos) << agentLog();
    EXPECT_EQ(requestsTagged("RegisterAgent"), 0u);
}

}  // namespace
