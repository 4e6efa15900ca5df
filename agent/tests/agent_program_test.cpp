// KmoStatusAgent as its unit starts it (the label as argv[0]) on a
// temporary root with an in-test service on the service pipe: it
// registers and polls on the display it is given, ends on SIGTERM with
// status 0 without unregistering, and without any display ends with 1.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
        // A copy of its own: the instance check matches the program file,
        // so agents that other suites run at the same time (without a
        // login session, as here) are never taken for older instances.
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        ASSERT_TRUE(std::filesystem::copy_file(KMO_STATUS_AGENT, program));
        // While the gate is shut the service leaves status requests
        // unanswered: an agent only looks for other instances once it has
        // seen the service online.
        const ServiceSocket::Script online = ServiceSocket::onlineScript();
        service.setScript([this, online](const ServiceSocket::Request& request) {
            if (request.tag == "GetStatus" && !statusGate) {
                return std::vector<ServiceSocket::Reply>{{std::string(), ServiceSocket::Reply::Silent, 0}};
            }
            return online(request);
        });
        ASSERT_TRUE(service.start());
    }
    void TearDown() override
    {
        agent.stop();
        second.stop();
        service.stop();
    }

    // Through the shell only to set argv[0] as the unit's "@" does.
    bool startAgent(const std::vector<std::string>& environment)
    {
        return startAgent(agent, home, environment);
    }
    bool startAgent(Testing::ChildProcess& child, const Testing::TempDir& folder,
                    const std::vector<std::string>& environment)
    {
        // env's options ("-u") come before its assignments.
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"HOME=" + folder.path(), "ASAN_OPTIONS=detect_leaks=0"});
        argv.insert(argv.end(), {"bash", "-c", "exec -a com.kalmo.remote.KmoStatusAgent \"$0\"", program});
        return child.start(argv, false, folder.file("stderr.txt"));
    }

    // Every line the agent logged to its log folder.
    std::string agentLog() { return agentLog(home); }
    static std::string agentLog(const Testing::TempDir& home)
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
    const std::string program = root.dir.path() + "/usr/libexec/kalmo/KmoStatusAgent";
    Testing::TempDir home{"kah"};
    Testing::LogindMock logind;
    ServiceSocket service;
    Testing::ChildProcess agent;
    Testing::TempDir secondHome{"kah"};
    Testing::ChildProcess second;
    std::atomic<bool> statusGate{true};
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

TEST_F(AgentProgram, ADisplayThatCannotBeOpenedEndsItWithOne)
{
    ASSERT_TRUE(startAgent({"DISPLAY=:9999"}));
    EXPECT_EQ(agent.wait(60000), 1);
    EXPECT_NE(agentLog().find("No X display: :9999 cannot be opened"), std::string::npos) << agentLog();
}

// Both agents run as this user without a logind session of their own, so
// both are in the user's one session: the newer ends the older.
TEST_F(AgentProgram, TheNewerAgentOfASessionEndsTheOlder)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    const std::vector<std::string> environment{"DISPLAY=" + xvfb.display(), "KMO_AGENT_TIMING=poll=200"};
    ASSERT_TRUE(startAgent(environment));
    ASSERT_TRUE(Testing::waitUntil([&] { return agentLog().find("No other running KmoStatusAgent instance found") !=
                                                std::string::npos; },
                                   60000))
        << agentLog();

    ASSERT_TRUE(startAgent(second, secondHome, environment));
    EXPECT_EQ(agent.wait(60000), 128 + SIGKILL) << agentLog(secondHome);
    EXPECT_NE(agentLog(secondHome).find("Another running KmoStatusAgent instance found, sending terminate event"),
              std::string::npos);
    EXPECT_TRUE(second.running());
}

TEST_F(AgentProgram, AgentsOfTwoSessionsBothStay)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    const uid_t uid = ::geteuid();
    const passwd* entry = ::getpwuid(uid);
    const std::string user = entry != nullptr ? entry->pw_name : "";
    ASSERT_TRUE(logind.addSession({"c21", uid, user, "user", "x11", xvfb.display(), 2101, true}));
    ASSERT_TRUE(logind.addSession({"c22", uid, user, "user", "x11", xvfb.display(), 2202, false}));
    const std::vector<std::string> environment{"DISPLAY=" + xvfb.display(), "KMO_AGENT_TIMING=poll=200"};

    statusGate = false;
    ASSERT_TRUE(startAgent(environment));
    ASSERT_TRUE(logind.setSessionOfProcess(static_cast<uint32_t>(agent.pid()), "c21"));
    statusGate = true;
    ASSERT_TRUE(Testing::waitUntil([&] { return agentLog().find("No other running KmoStatusAgent instance found") !=
                                                std::string::npos; },
                                   60000))
        << agentLog();

    statusGate = false;
    ASSERT_TRUE(startAgent(second, secondHome, environment));
    ASSERT_TRUE(logind.setSessionOfProcess(static_cast<uint32_t>(second.pid()), "c22"));
    statusGate = true;
    ASSERT_TRUE(Testing::waitUntil([&] {
        return agentLog(secondHome).find("No other running KmoStatusAgent instance found") != std::string::npos;
    },
                                   60000))
        << agentLog(secondHome);
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(second.running());
}

TEST_F(AgentProgram, SleepStopsTheControllerAndWakeStartsItAgain)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    ASSERT_TRUE(startAgent({"DISPLAY=" + xvfb.display(), "KMO_AGENT_TIMING=poll=200"}));
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 1));
    // The agent watches for sleep once it holds its delay inhibitor.
    ASSERT_TRUE(Testing::waitUntil(
        [&] {
            for (const std::string& held : logind.inhibitors()) {
                if (held == "sleep/delay") {
                    return true;
                }
            }
            return false;
        },
        60000));

    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(service.waitForRequests("UnregisterAgent", 1)) << agentLog();
    EXPECT_NE(agentLog().find("System will sleep, stopping controller"), std::string::npos);

    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 2)) << agentLog();
    EXPECT_TRUE(Testing::waitUntil(
        [&] { return agentLog().find("System did wake up, starting controller") != std::string::npos; }, 60000));
    EXPECT_TRUE(agent.running());
}

// The service asks the registered agent to start the client: it starts on
// the agent's display with the rewritten arguments, and the service hears
// of it.
TEST_F(AgentProgram, AnExecuteProcessStartsTheClientOnTheAgentsDisplay)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    const std::string client = root.dir.path() + "/usr/bin/KalmoDesk";
    const std::string out = home.file("launched.txt");
    std::filesystem::create_directories(root.dir.path() + "/usr/bin");
    std::filesystem::create_directories(root.dir.path() + "/var/lib/com.kalmo.remote/registry");
    ASSERT_TRUE(Testing::writeFile(client, "#!/bin/sh\nprintf '%s\\n' \"$DISPLAY\" \"$@\" > '" + out + ".part' && mv '" +
                                               out + ".part' '" + out + "'\nexec sleep 600\n"));
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
    ASSERT_TRUE(startAgent({"DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 1));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1));

    ASSERT_TRUE(service.sendToRegistered(ServiceSocket::element(
        "ServiceCommand", {{"Command", "ExecuteProcess"}, {"Executable", client}, {"Parameters", "/sessionid:77"}})));
    ASSERT_TRUE(service.waitForRequests("ClientLauched", 1)) << agentLog();
    std::string launched;
    ASSERT_TRUE(Testing::waitUntil([&] { return !(launched = Testing::readFile(out)).empty(); }, 30000));
    EXPECT_EQ(launched, xvfb.display() + "\n-sid:77\n");
    std::string pid;
    for (const auto& request : service.requests()) {
        if (request.tag == "ClientLauched") {
            pid = request.attribute("ProcessID");
        }
    }
    ASSERT_FALSE(pid.empty());
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

}  // namespace

namespace {

// Whether a window of that exact name is mapped on the display.
bool windowNamed(const Testing::XvfbSession& xvfb, const std::string& name)
{
    Testing::ChildProcess search;
    if (!search.start({"env", "DISPLAY=" + xvfb.display(), "xdotool", "search", "--onlyvisible", "--name",
                       "^" + name + "$"},
                      false)) {
        return false;
    }
    return search.wait(30000) == 0;
}

TEST_F(AgentProgram, WithoutATrayTheHotKeyShowsThePlainWindow)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    // No session bus and no tray host: the item is a plain window.
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1)) << Testing::readFile(home.file("stderr.txt"));
    // The preference is unset: nothing is shown.
    EXPECT_FALSE(windowNamed(xvfb, "KmoStatusAgent"));

    Testing::ChildProcess press;
    ASSERT_TRUE(press.start({"env", "DISPLAY=" + xvfb.display(), "xdotool", "key", "ctrl+super+Up"}, false));
    ASSERT_EQ(press.wait(30000), 0);
    EXPECT_TRUE(Testing::waitUntil([&] { return windowNamed(xvfb, "KmoStatusAgent"); }, 30000, 20))
        << agentLog();
    EXPECT_EQ(agentLog().find("RegisterEventHotKey failed"), std::string::npos);
}

// The permission window with the real probes, which Xvfb grants: without
// the pre-login program everything is there and nothing pops up; with a
// stand-in of it whose check script brings no report, the re-check after
// launch shows the window.
TEST_F(AgentProgram, ThePermissionWindowPopsUpOnlyWhileAPermissionIsMissing)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    const std::vector<std::string> environment{"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display(),
                                               "KMO_AGENT_TIMING=permissionRecheck=200"};
    ASSERT_TRUE(startAgent(environment));
    ASSERT_TRUE(Testing::waitUntil(
        [&] { return agentLog().find("GUI accessibilty=1, recording=1, have all=1") != std::string::npos; }, 60000))
        << agentLog();
    EXPECT_NE(agentLog().find("Checking permissions: received all: 0, did check: 0"), std::string::npos);
    EXPECT_EQ(agentLog().find("verifyPreLoginPermissions"), std::string::npos) << "no script without the program";
    EXPECT_EQ(agentLog().find("Show permission dialog"), std::string::npos);
    agent.stop();

    const std::string scripts = root.dir.path() + "/usr/share/kalmo/KmoStatusAgent";
    const std::string preLogin = root.dir.path() + "/usr/libexec/kalmo/KmoPreLoginAgent";
    std::filesystem::create_directories(scripts);
    std::filesystem::create_directories(root.dir.path() + "/usr/libexec/kalmo");
    ASSERT_TRUE(Testing::writeFile(scripts + "/verifyPermissions", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(Testing::writeFile(preLogin, "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod((scripts + "/verifyPermissions").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(preLogin.c_str(), 0755), 0);
    ASSERT_TRUE(startAgent(second, secondHome, environment));
    // Without the agent's texts in the root, the title is its key.
    EXPECT_TRUE(Testing::waitUntil([&] { return windowNamed(xvfb, "PermissionsPanelTitle"); }, 30000, 20))
        << agentLog(secondHome);
    const std::string log = agentLog(secondHome);
    EXPECT_NE(log.find("verifyPreLoginPermissions task successfully completed."), std::string::npos) << log;
    EXPECT_NE(log.find("Show permission dialog: reset count=0, remaining=1"), std::string::npos) << log;
}

// Shows the plain window with the hot key, opens its button's menu and
// chooses the entry that many Down keys reach (separators are passed
// over); the menu's popup takes the keys that follow the click.
bool chooseMenuEntry(Testing::XvfbSession& xvfb, int downs)
{
    int status = -1;
    xvfb.run({"xdotool", "key", "ctrl+super+Up"}, &status);
    if (status != 0 || !Testing::waitUntil([&] { return windowNamed(xvfb, "KmoStatusAgent"); }, 30000, 20)) {
        return false;
    }
    std::string item = xvfb.run({"xdotool", "search", "--onlyvisible", "--name", "^KmoStatusAgent$"}, &status);
    if (status != 0) {
        return false;
    }
    item = item.substr(0, item.find('\n'));
    xvfb.run({"xdotool", "mousemove", "--window", item, "4", "4", "click", "1"}, &status);
    if (status != 0) {
        return false;
    }
    std::vector<std::string> keys{"xdotool", "key"};
    keys.insert(keys.end(), static_cast<size_t>(downs), "Down");
    keys.push_back("Return");
    xvfb.run(keys, &status);
    return status == 0;
}

// With everything granted nothing pops up by itself: the menu's entry
// opens the permission window.
TEST_F(AgentProgram, TheMenusPermissionsEntryOpensThePermissionWindow)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(Testing::waitUntil(
        [&] { return agentLog().find("GUI accessibilty=1, recording=1, have all=1") != std::string::npos; }, 60000))
        << agentLog();
    EXPECT_FALSE(windowNamed(xvfb, "PermissionsPanelTitle"));
    ASSERT_TRUE(chooseMenuEntry(xvfb, 4)) << agentLog();
    EXPECT_TRUE(Testing::waitUntil([&] { return windowNamed(xvfb, "PermissionsPanelTitle"); }, 30000, 20))
        << agentLog();
    EXPECT_NE(agentLog().find("Show permission dialog: reset count=1, remaining=2"), std::string::npos) << agentLog();
}

// The log-files entry hands the log folder to the desktop's opener as its
// one argument.
TEST_F(AgentProgram, TheMenusLogFilesEntryOpensTheLogFolder)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    const std::string opener = root.dir.path() + "/usr/bin/xdg-open";
    const std::string out = home.file("opened.txt");
    std::filesystem::create_directories(root.dir.path() + "/usr/bin");
    ASSERT_TRUE(Testing::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".part' && mv '" + out +
                                               ".part' '" + out + "'\n"));
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1)) << agentLog();
    ASSERT_TRUE(chooseMenuEntry(xvfb, 2)) << agentLog();
    std::string opened;
    ASSERT_TRUE(Testing::waitUntil([&] { return !(opened = Testing::readFile(out)).empty(); }, 30000)) << agentLog();
    EXPECT_EQ(opened, root.dir.path() + "/var/log/com.kalmo.remote\n");
}

}  // namespace
