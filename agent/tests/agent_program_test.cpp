// KmoStatusAgent as its unit starts it (the label as argv[0]) on a
// temporary root with an in-test service on the service pipe: it
// registers and polls on the display it is given, ends on SIGTERM with
// status 0 without unregistering, and without any display ends with 3.
// With trayer as tray host it docks its icon when the hot key asks.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FSysRoot.h"
#include "LogindMock.h"
#include "LogindStandIn.h"
#include "PeerProcess.h"
#include "ProcFixture.h"
#include "ServiceSocket.h"
#include "TrayWatcher.h"
#include "XvfbSession.h"

// Last: its macros name common words.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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
        // A copy of its own, as an installed program is: the instance
        // check matches the program file, so where a case shows the root
        // the system's processes, agents of other suites are not its own.
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        ASSERT_TRUE(std::filesystem::copy_file(KMO_STATUS_AGENT, program));
        service.setScript(gatedOnline());
        ASSERT_TRUE(service.start());
    }
    void TearDown() override
    {
        agent.stop();
        second.stop();
        service.stop();
    }

    // While the gate is shut the service leaves status requests
    // unanswered: an agent only looks for other instances once it has
    // seen the service online.
    ServiceSocket::Script gatedOnline()
    {
        const ServiceSocket::Script online = ServiceSocket::onlineScript();
        return [this, online](const ServiceSocket::Request& request) {
            if (request.tag == "GetStatus" && !statusGate) {
                return std::vector<ServiceSocket::Reply>{{std::string(), ServiceSocket::Reply::Silent, 0}};
            }
            return online(request);
        };
    }

    // Through the shell only to set argv[0] as the unit's "@" does.
    bool startAgent(const std::vector<std::string>& environment)
    {
        return startAgent(agent, home, environment);
    }
    bool startAgent(Testing::ChildProcess& child, const Testing::TempDir& folder,
                    const std::vector<std::string>& environment, const std::string& executable = std::string())
    {
        // env's options ("-u") come before its assignments.
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"HOME=" + folder.path(), "ASAN_OPTIONS=detect_leaks=0"});
        argv.insert(argv.end(), {"bash", "-c", "exec -a com.kalmo.remote.KmoStatusAgent \"$0\"",
                                 executable.empty() ? program : executable});
        return child.start(argv, false, folder.file("stderr.txt"));
    }
    // The outcome of the agent's instance check in its log: empty before it.
    static std::string instanceCheck(const Testing::TempDir& home)
    {
        const std::string log = agentLog(home);
        for (const char* line : {"Another running KmoStatusAgent instance found, sending terminate event",
                                 "No other running KmoStatusAgent instance found"}) {
            if (log.find(line) != std::string::npos) {
                return line;
            }
        }
        return std::string();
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

// The reason in its log and on standard error, status 3.
TEST_F(AgentProgram, WithoutADisplayItEndsWithThree)
{
    ASSERT_TRUE(startAgent({"-u", "DISPLAY", "-u", "XAUTHORITY"}));
    EXPECT_EQ(agent.wait(60000), 3);
    EXPECT_NE(agentLog().find("No X display"), std::string::npos) << agentLog();
    EXPECT_NE(Testing::readFile(home.file("stderr.txt")).find("KmoStatusAgent: needs an X display: "),
              std::string::npos)
        << Testing::readFile(home.file("stderr.txt"));
    EXPECT_EQ(requestsTagged("RegisterAgent"), 0u);
}

TEST_F(AgentProgram, ADisplayThatCannotBeOpenedEndsItWithThree)
{
    ASSERT_TRUE(startAgent({"DISPLAY=:9999"}));
    EXPECT_EQ(agent.wait(60000), 3);
    EXPECT_NE(agentLog().find("No X display: :9999 cannot be opened"), std::string::npos) << agentLog();
    EXPECT_NE(Testing::readFile(home.file("stderr.txt")).find("KmoStatusAgent: needs an X display: :9999 cannot be opened"),
              std::string::npos)
        << Testing::readFile(home.file("stderr.txt"));
}

// Both agents run as this user without a logind session of their own, so
// both are in the user's one session: the newer ends the older.
TEST_F(AgentProgram, TheNewerAgentOfASessionEndsTheOlder)
{
    ASSERT_TRUE(Testing::ProcFixture(root.dir.path()).linkSystem());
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
    ASSERT_TRUE(Testing::ProcFixture(root.dir.path()).linkSystem());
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

// Two suites' agents at once, as the other suites run them: the build
// tree's one program file, each agent on a root of its own with its own
// service, as the same user outside any login session. Both look for
// other instances while the other runs, and neither ends the other.
TEST_F(AgentProgram, AgentsOfTwoRootsRunningOneProgramFileBothStay)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    Testing::TempDir otherRoot{"kag"};
    ASSERT_TRUE(otherRoot.ok());
    ServiceSocket otherService;
    otherService.setScript(gatedOnline());
    ::setenv(FSysRoot::EnvironmentVariable, otherRoot.path().c_str(), 1);
    const bool listening = otherService.start();
    ::setenv(FSysRoot::EnvironmentVariable, root.dir.path().c_str(), 1);
    ASSERT_TRUE(listening);

    statusGate = false;
    const std::vector<std::string> environment{"DISPLAY=" + xvfb.display(), "KMO_AGENT_TIMING=poll=200"};
    ASSERT_TRUE(startAgent(agent, home, environment, KMO_STATUS_AGENT));
    std::vector<std::string> otherEnvironment = environment;
    otherEnvironment.push_back(std::string(FSysRoot::EnvironmentVariable) + "=" + otherRoot.path());
    ASSERT_TRUE(startAgent(second, secondHome, otherEnvironment, KMO_STATUS_AGENT));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1)) << agentLog();
    ASSERT_TRUE(otherService.waitForRequests("GetStatus", 1)) << agentLog(secondHome);
    statusGate = true;

    // Until both have checked, or one has gone.
    ASSERT_TRUE(Testing::waitUntil(
        [&] {
            return (!instanceCheck(home).empty() && !instanceCheck(secondHome).empty()) || !agent.running() ||
                   !second.running();
        },
        60000));
    EXPECT_TRUE(agent.running()) << agentLog(secondHome);
    EXPECT_TRUE(second.running()) << agentLog();
    EXPECT_EQ(instanceCheck(home), "No other running KmoStatusAgent instance found");
    EXPECT_EQ(instanceCheck(secondHome), "No other running KmoStatusAgent instance found");
    second.stop();
    otherService.stop();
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
    EXPECT_EQ(launched, xvfb.display() + "\n-sid:77\n-remoteaccess\n");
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
    ASSERT_TRUE(Testing::writeFile(scripts + "/verifyPermissions.sh", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(Testing::writeFile(preLogin, "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod((scripts + "/verifyPermissions.sh").c_str(), 0755), 0);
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

// The agent's icon docked in Debian's trayer (XEmbed; no session bus, so
// no StatusNotifier watcher), its pixels against the shipped icon files.
class AgentInTray : public AgentProgram {
protected:
    void SetUp() override
    {
        AgentProgram::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string icons = root.dir.path() + "/usr/share/kalmo/KmoStatusAgent";
        std::filesystem::create_directories(icons);
        for (const char* name : {"ConnectedStatusIcon.png", "ControlledStatusIcon.png"}) {
            ASSERT_TRUE(std::filesystem::copy_file(std::string(KMO_AGENT_RESOURCES) + "/" + name, icons + "/" + name));
        }
        // Each status reply says whether a client runs in any session.
        service.setScript([this](const ServiceSocket::Request& request) -> std::vector<ServiceSocket::Reply> {
            if (request.tag == "GetStatus") {
                if (!statusGate) {
                    return {{std::string(), ServiceSocket::Reply::Silent, 0}};
                }
                std::vector<std::pair<std::string, std::string>> attributes{
                    {"RequestData", request.attribute("RequestData")}, {"Value", "online"}};
                if (clientRunning) {
                    attributes.emplace_back("SubProcessSessions", "-1:anna");
                }
                return {{ServiceSocket::element("Status", attributes), ServiceSocket::Reply::Whole, 0}};
            }
            return ServiceSocket::onlineScript()(request);
        });
        ASSERT_TRUE(xvfb.start()) << xvfb.logs();
        // 24 high: a 22 x 22 socket inside its 1 px border, the icons' size.
        ASSERT_TRUE(xvfb.spawn(trayer, {"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                        "--height", "24", "--SetDockType", "true"}));
        ASSERT_NE(xvfb.waitForSelectionOwner("_NET_SYSTEM_TRAY_S0"), 0ul) << xvfb.logs();
        ASSERT_TRUE(Testing::waitUntil([&] { return panel() != 0; }, 30000, 20));
    }
    void TearDown() override
    {
        AgentProgram::TearDown();
        trayer.stop();
    }

    // trayer's panel window; 0 while it has none.
    unsigned long panel()
    {
        int status = -1;
        const std::string found = xvfb.run({"xdotool", "search", "--classname", "^panel$"}, &status);
        return status == 0 ? std::stoul(found.substr(0, found.find('\n'))) : 0;
    }
    // The agent's windows embedded in the panel's sockets (its class is
    // its argv[0]).
    std::vector<unsigned long> dockedIcons()
    {
        std::vector<unsigned long> icons;
        const std::string tree = xvfb.run({"xwininfo", "-tree", "-id", std::to_string(panel())});
        size_t at = 0;
        while ((at = tree.find(".KmoStatusAgent\")", at)) != std::string::npos) {
            const size_t line = tree.rfind('\n', at) + 1;
            icons.push_back(std::stoul(tree.substr(tree.find("0x", line), 12), nullptr, 16));
            ++at;
        }
        return icons;
    }
    bool pressHotKey()
    {
        int status = -1;
        xvfb.run({"xdotool", "key", "ctrl+super+Up"}, &status);
        return status == 0;
    }

    // RGBA rows of a shipped icon, read by ImageMagick.
    std::vector<unsigned char> shippedIcon(const std::string& name)
    {
        const std::string rgba = home.file(name + ".rgba");
        Testing::ChildProcess convert;
        if (!convert.start({"convert", std::string(KMO_AGENT_RESOURCES) + "/" + name, "-depth", "8", "rgba:" + rgba},
                           false) ||
            convert.wait(60000) != 0) {
            return {};
        }
        const std::string bytes = Testing::readFile(rgba);
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    }
    // How many of the window's pixels are not the icon drawn over the
    // panel's background (within the blending's rounding); all of them
    // when the window could not be read or has another size.
    size_t differingFromIcon(unsigned long window, const std::vector<unsigned char>& icon)
    {
        Testing::XvfbSession::WindowShot shot;
        Testing::XvfbSession::WindowShot around;
        if (icon.size() != 22 * 22 * 4 || !xvfb.windowShot(window, shot) || shot.width != 22 || shot.height != 22 ||
            !xvfb.windowShot(panel(), around)) {
            return 22 * 22;
        }
        // The panel's border, outside the socket.
        const unsigned background = around.pixel(0, 0);
        size_t differing = 0;
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < 22; ++x) {
                const unsigned char* pixel = &icon[(static_cast<size_t>(y) * 22 + x) * 4];
                const unsigned shown = shot.pixel(x, y);
                for (int channel = 0; channel < 3; ++channel) {
                    const int under = static_cast<int>(background >> (16 - 8 * channel) & 0xFF);
                    const long expected = std::lround(under + (pixel[channel] - under) * pixel[3] / 255.0);
                    if (std::abs(static_cast<long>(shown >> (16 - 8 * channel) & 0xFF) - expected) > 1) {
                        ++differing;
                        break;
                    }
                }
            }
        }
        return differing;
    }
    // Waits until one icon is docked and shows the picture; what it saw
    // last otherwise.
    testing::AssertionResult showsIcon(const std::vector<unsigned char>& icon)
    {
        size_t docked = 0;
        size_t differing = 0;
        if (Testing::waitUntil(
                [&] {
                    const std::vector<unsigned long> icons = dockedIcons();
                    docked = icons.size();
                    return docked == 1 && (differing = differingFromIcon(icons.front(), icon)) == 0;
                },
                30000, 20)) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << docked << " docked, " << differing << " pixels differ";
    }

    Testing::XvfbSession xvfb;
    Testing::ChildProcess trayer;
    std::atomic<bool> clientRunning{false};
};

// The preference is unset: nothing docks until the hot key asks; then one
// icon, which follows the application state: grey before any reply, the
// connected icon online, the controlled one while a client runs.
TEST_F(AgentInTray, TheHotKeyDocksTheIconWhichShowsEachState)
{
    statusGate = false;
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display(),
                            "KMO_AGENT_TIMING=poll=200"}));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 2)) << agentLog();
    EXPECT_TRUE(dockedIcons().empty());

    ASSERT_TRUE(pressHotKey());
    // Light grey wherever the connected icon is not transparent.
    std::vector<unsigned char> grey = shippedIcon("ConnectedStatusIcon.png");
    for (size_t at = 0; at + 3 < grey.size(); at += 4) {
        if (grey[at + 3] != 0) {
            grey[at] = grey[at + 1] = grey[at + 2] = 170;
        }
    }
    EXPECT_TRUE(showsIcon(grey)) << agentLog();

    statusGate = true;
    EXPECT_TRUE(showsIcon(shippedIcon("ConnectedStatusIcon.png"))) << agentLog();
    clientRunning = true;
    EXPECT_TRUE(showsIcon(shippedIcon("ControlledStatusIcon.png"))) << agentLog();
    clientRunning = false;
    EXPECT_TRUE(showsIcon(shippedIcon("ConnectedStatusIcon.png"))) << agentLog();
}

// The grab includes NumLock's modifier: the key docks the icon with it on.
TEST_F(AgentInTray, TheHotKeyDocksTheIconWithNumLockOn)
{
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1)) << agentLog();
    int status = -1;
    xvfb.run({"xdotool", "key", "Num_Lock"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(pressHotKey());
    EXPECT_TRUE(showsIcon(shippedIcon("ConnectedStatusIcon.png"))) << agentLog();
    EXPECT_EQ(agentLog().find("RegisterEventHotKey failed"), std::string::npos);
}

// A key another client grabbed first: the agent says so and keeps polling.
TEST_F(AgentInTray, AHotKeyAnotherClientGrabbedFirstIsRefused)
{
    const std::unique_ptr<Display, int (*)(Display*)> held(XOpenDisplay(xvfb.display().c_str()), XCloseDisplay);
    Display* other = held.get();
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_Up), ControlMask | Mod4Mask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    ASSERT_TRUE(startAgent({"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + xvfb.display(),
                            "KMO_AGENT_TIMING=poll=200"}));
    EXPECT_TRUE(Testing::waitUntil(
        [&] { return agentLog().find("RegisterEventHotKey failed: 10") != std::string::npos; }, 60000))
        << agentLog();
    EXPECT_TRUE(service.waitForRequests("GetStatus", 3)) << agentLog();
}

// With a StatusNotifier watcher on the session bus the item goes there:
// nothing until the hot key, then one item and no plain window; its
// menu hides it and the key brings a new one.
TEST_F(AgentProgram, WithAWatcherTheItemRegistersHidesAndComesBack)
{
    Testing::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    Testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    Testing::TrayWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    // The shipped language file, for the menu's texts.
    std::filesystem::create_directories(root.dir.path() + "/usr/share/kalmo");
    ASSERT_TRUE(std::filesystem::copy_file(std::string(KMO_SOURCE_DIR) + "/bridge/session/resources/language.xml",
                                           root.dir.path() + "/usr/share/kalmo/language.xml"));
    ASSERT_TRUE(startAgent({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DISPLAY=" + xvfb.display()}));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1)) << agentLog();
    EXPECT_TRUE(watcher.items().empty());

    int status = -1;
    xvfb.run({"xdotool", "key", "ctrl+super+Up"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(watcher.waitForItems(1)) << agentLog();
    const std::vector<std::string> first = watcher.items();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(watcher.itemStatus(first.front()), "Active");
    EXPECT_FALSE(windowNamed(xvfb, "KmoStatusAgent"));

    // The menu's hide entry removes the item and leaves the preference as
    // it was; the key shows a new one.
    const std::string stored = root.dir.path() + "/var/lib/com.kalmo.remote/registry/com.kalmo.remote.plist";
    const std::string before = Testing::readFile(stored);
    ASSERT_TRUE(watcher.clickMenuEntry(first.front(), "Hide")) << agentLog();
    EXPECT_TRUE(watcher.waitForNoItems()) << agentLog();
    EXPECT_EQ(Testing::readFile(stored), before);
    xvfb.run({"xdotool", "key", "ctrl+super+Up"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(watcher.waitForItems(1)) << agentLog();
    EXPECT_NE(watcher.items(), first);
}

}  // namespace
