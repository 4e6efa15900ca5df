// The agent's service control against the real service-control helper,
// installed on a temporary root by its own tool, with the pkexec stand-in
// as the installation command and the systemctl stand-in as the service
// manager.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "FUniqueFd.h"
#include "LogCapture.h"
#include "TestMainLoop.h"
#include "service_control_kit.h"

namespace FSpace::Testing {
namespace {

// Gives each test a temporary root with the helper installed but not running, a gated installation
// command and a control that reports to a recording shell. A test either calls launch() first, so
// that the connection succeeds and nothing is installed, or sends a command and then calls
// letInstallationFinish().
class ServiceControl : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        // This test program is the helper's one client, as the agent is.
        ASSERT_TRUE(root.carry(Label, KMO_SERVICE_WARDEN, "/proc/self/exe"));
        // Only installs the files; the helper runs once a test calls launch().
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {Label}), 0);
        // The installation command records its call, then waits until the
        // test has started the helper, as socket activation would on the
        // first connection after installing.
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        writeFile(installer, "#!/bin/sh\n" KMO_TESTING_DIR "/pkexec_stand_in.sh \"$@\" || exit $?\nread line <" + gate +
                                 "\n");
        ::chmod(installer.c_str(), 0755);
        control = std::make_shared<AgentServiceControl>(shell, "ServiceCtrlAuthPromt");
    }
    void TearDown() override
    {
        // An installation still waiting at the gate is let go.
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open of a FIFO for writing fails when nobody reads it, so a valid
        // descriptor means that a script is waiting.
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "\n", 1), 1);
            ::close(fd);
        }
        // Null when SetUp was skipped or stopped before making it, since TearDown runs in those
        // cases too.
        if (control) {
            // Its worker and the client's event thread end before the loop.
            control.reset();
        }
    }
    void onLoop(std::function<void()> job)
    {
        ASSERT_TRUE((*loop).post(std::move(job)));
        // Tests capture their locals by reference in the job, so it has to have run before this
        // returns.
        ASSERT_TRUE((*loop).drain());
    }
    bool launch(const std::string& timing = "idle=60000")
    {
        // On a second launch the previous launcher is destroyed after the new one is constructed
        // but before start() is called.
        launcher = std::make_unique<HelperLauncher>(root.installedHelper(Label), root.at(std::string("/run/") + Label + ".socket"),
                                                    HelperLauncher::Mode::ByHand, timing);
        return launcher->start();
    }
    // The installation runs: the helper is started and the command let go.
    void letInstallationFinish()
    {
        // The record shows that the command has been called, and so that the client found no
        // helper to connect to. Only then is the helper started, because an earlier launch would
        // have made the installation unnecessary.
        ASSERT_TRUE(waitUntil([&] { return countOf(readAll(record), "call\n") == 1; }, 30000, 5));
        ASSERT_TRUE(launch());
        // Opened without O_NONBLOCK, so it waits until the script has the reading end open and the
        // newline has a reader.
        const FUniqueFd fd(::open(gate.c_str(), O_WRONLY));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::write(fd.get(), "\n", 1), 1);
    }
    bool systemctlCalled(const std::string& part) const
    {
        for (const std::string& call : root.systemctlCalls()) {
            if (call.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string tool(const std::string& name, const std::string& script) const
    {
        const std::string path = root.at("/var/lib/com.kalmo.remote/tools/" + name);
        writeFile(path, script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Members are built in this order: the paths need root, and the environment entries need the
    // paths. The constructor of the control then runs in SetUp, with all of them in place.
    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
    const std::string gate = root.at("/install-gate");
    const std::string installer = root.at("/pkexec");
    const std::string record = root.at("/install-record.txt");
    ScopedEnv command{"KMO_HELPER_INSTALL_COMMAND", installer.c_str()};
    ScopedEnv recordEnv{"KMO_TEST_INSTALL_RECORD", record.c_str()};
    ScopedTestMainLoop loop;
    LogCapture log;
    QuickRetries quick;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<AgentServiceControl> control;
    // Declared last and therefore destroyed first. TearDown drops the control before that, while
    // the helper's launcher still exists.
    std::unique_ptr<HelperLauncher> launcher;
};

TEST_F(ServiceControl, TheFirstCommandInstallsOnceThenEveryCommandGoesOutInTurn)
{
    // Both commands are queued from one loop job, before the installation is let go. The start
    // installs the helper; the stop runs after it on the same worker and finds the connection
    // there.
    onLoop([&] {
        control->startService();
        control->stopService();
    });
    letInstallationFinish();
    ASSERT_TRUE(shell->waitFor(2));
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"start 0", "stop 0"}));
    // One record for two commands: the second did not install again.
    EXPECT_EQ(countOf(readAll(record), "call\n"), 1u);
    EXPECT_NE(readAll(record).find(std::string("arg ") + Label), std::string::npos);
    EXPECT_TRUE(systemctlCalled(std::string("enable --now ") + ServiceUnit));
    EXPECT_TRUE(log.contains("authorization prompt: ServiceCtrlAuthPromt"));
    EXPECT_EQ(log.count("Sending start service command"), 1u);
    EXPECT_EQ(log.count("Sending stop service command"), 1u);

    // The connection is kept: a later command asks for nothing. The
    // stand-in's service is still loaded, so the restart's start fails.
    onLoop([&] { control->restartService(); });
    ASSERT_TRUE(shell->waitFor(3));
    EXPECT_EQ(shell->calls().back(), "restart -1");
    EXPECT_EQ(log.count("Sending restart service command"), 1u);
    // Only the start of the details is checked, as their text comes from the helper.
    EXPECT_TRUE(log.contains("Command RestartService failed, status: -1\nDetails: "));
    EXPECT_EQ(countOf(readAll(record), "call\n"), 1u);
}

TEST_F(ServiceControl, ARefusedPromptSendsNothing)
{
    ScopedEnv refused{"KMO_TEST_INSTALL_EXIT", "126"};
    onLoop([&] { control->startService(); });
    ASSERT_TRUE(shell->waitFor(1));
    // The recorder joins "failed ", the text and the code, so the constant's -2 appears at the
    // end.
    EXPECT_EQ(shell->calls(),
              (std::vector<std::string>{"failed Can't start/stop service, priviliged helper tool not available -2"}));
    EXPECT_EQ(countOf(readAll(record), "call\n"), 1u);
    // The job returns after the failed installation, before the command that would log this line.
    EXPECT_FALSE(log.contains("Sending start service command"));
    EXPECT_FALSE(systemctlCalled(ServiceUnit));
}

TEST_F(ServiceControl, FailuresAndTaskResultsComeBackFromTheHelper)
{
    // Running before the first command, so the worker connects at once and never comes to
    // installAgent.
    ASSERT_TRUE(launch());
    writeFile(root.at("/usr/bin/systemctl.stderr"), "Failed to start unit");
    const std::string talker = tool("talker", "#!/bin/sh\necho \"out $1\"\n");
    const std::string silent = tool("silent", "#!/bin/sh\nexit 0\n");
    std::vector<std::string> results;
    onLoop([&] {
        control->startService();
        // "a b" is a single argument. The script prints only $1, so "out a b" in the result shows
        // that it was not split on the way.
        control->executeTask(talker, {"a b"}, [&](const PHMessage& result) { results.push_back(result.dump()); });
        control->executeTask(silent, {});
        // Only the task with a completion is entered. The check sits in the same loop job as the
        // commands, so no answer can have been handled yet.
        EXPECT_EQ(control->pendingTaskCount(), 1u);
    });
    ASSERT_TRUE(shell->waitFor(1));
    // The silent task was sent last, so its log line means that the two answers before it have
    // been handled.
    ASSERT_TRUE(waitUntil([&] { return log.contains("for unknown request: -1"); }, 30000, 5));
    // The results were written on the loop; after the drain the test thread may read them.
    ASSERT_TRUE((*loop).drain());
    // The helper was running with the carried version: no installation.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"start -1"}));
    EXPECT_TRUE(log.contains("Command StartService failed, status: -1\nDetails: Failed to start unit"));
    EXPECT_EQ(results, (std::vector<std::string>{"{\"taskOutput\":\"out a b\\n\"}"}));
    EXPECT_TRUE(log.contains("Received response: {\"taskOutput\":\"\"} for unknown request: -1"));
    EXPECT_EQ(log.count("Sending launch command"), 2u);
    EXPECT_EQ(control->pendingTaskCount(), 0u);
}

TEST_F(ServiceControl, TheHelpersEndIsLoggedAndTheNextCommandReconnects)
{
    ASSERT_TRUE(launch());
    onLoop([&] { control->stopService(); });
    ASSERT_TRUE(shell->waitFor(1));
    // Held to show at the end that the same client object reconnected and was not replaced.
    const std::shared_ptr<ServiceCtrlClient> client = control->client();
    launcher->stop();
    ASSERT_TRUE(waitUntil([&] { return log.contains("ServiceCrtlClient error: "); }, 30000, 5));
    // The log line comes first, and the worker ends the connection afterwards. Waiting for both
    // keeps that queued termination from hitting the connection to the next helper.
    ASSERT_TRUE(waitUntil([&] { return !client->protocolHandler().isConnected(); }, 30000, 5));

    // A helper there again is reached without an installation. The client
    // library hands no events on after an end, so the shell then follows
    // the status poll.
    ASSERT_TRUE(launch());
    onLoop([&] { control->restartService(); });
    EXPECT_TRUE(waitUntil([&] { return systemctlCalled(std::string("enable --now ") + ServiceUnit); }, 30000, 5));
    EXPECT_EQ(control->client(), client);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// One event and what it must cause: calls holds the entries added by this event alone, and a null
// logged means that the log is not checked.
struct EventCase {
    const char* name;
    const char* event;
    std::vector<std::string> calls;
    const char* logged;
};

// The events go straight into processAgentEvent. No command is sent, so there is no client and no
// worker, and the test needs neither root nor a helper.
TEST(ServiceControlEvents, OnlyCompletionsOfKnownCommandsReachTheShell)
{
    ScopedTestMainLoop loop;
    LogCapture log;
    const auto shell = std::make_shared<RecordingShell>();
    const auto control = std::make_shared<AgentServiceControl>(shell, "prompt");
    // Values of the wrong type are covered as well as wrong names: a status of "0" as text reports
    // -1, and a requestId of "1" as text matches no pending task.
    const std::vector<EventCase> cases = {
        {"other event", R"({"Event":"Progress","Cmd":"StartService","status":0})", {}, nullptr},
        {"unknown command", R"({"Event":"CommandCompleted","Cmd":"Reboot","status":0})", {}, nullptr},
        {"no object", R"([1,2])", {}, nullptr},
        {"stop failed", R"({"Event":"CommandCompleted","Cmd":"StopService","status":3})", {"stop 3"},
         "Command StopService failed, status: 3"},
        {"restart", R"({"Event":"CommandCompleted","Cmd":"RestartService","status":0})", {"restart 0"}, nullptr},
        {"status of text", R"({"Event":"CommandCompleted","Cmd":"StartService","status":"0"})", {"start -1"}, nullptr},
        {"task without response", R"({"Event":"CommandCompleted","Cmd":"ExecuteTask","status":0})", {},
         "Received response: null for unknown request: null"},
        {"task of text number", R"({"Event":"CommandCompleted","Cmd":"ExecuteTask","status":0,"Response":{"requestId":"1","result":7}})",
         {}, "Received response: 7 for unknown request: \"1\""},
    };
    for (const EventCase& item : cases) {
        SCOPED_TRACE(item.name);
        const auto before = shell->calls().size();
        EXPECT_FALSE(control->processAgentEvent(nlohmann::json::parse(item.event)));
        const std::vector<std::string> all = shell->calls();
        // The shell keeps its calls across the cases, so only the tail is compared. The restart
        // case starts with "stop 3" already recorded: before is 1 and the tail is "restart 0".
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), item.calls);
        if (item.logged != nullptr) {
            // The log is shared by the cases too, so each expected text has to differ from the
            // others to prove its own case.
            EXPECT_TRUE(log.contains(item.logged));
        }
    }
}

}  // namespace
}  // namespace FSpace::Testing
