// The warden's commands over the root's process table and the systemctl
// stand-in: stopping the listed service, restarting, and running only
// root's own tools.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "PHProtocolHandler.h"
#include "ProcFixture.h"
#include "warden_test_kit.h"

namespace FSpace::Testing {
namespace {

// Serves both as the argument looked for in the recorded systemctl calls and as the unit's file
// name under the root's /etc/systemd/system.
constexpr const char* ServiceUnit = "com.kalmo.remote.KmoHostService.service";

// The reply is compared as exact text, so the keys must stay in byte order, capitals first: Cmd,
// ErrorDetails, Event, status. The details go in unescaped, so a caller must pass text that is
// already valid inside a JSON string.
std::string completion(const std::string& command, int status, const std::string& details = "")
{
    return "reply {\"Cmd\":\"" + command + "\",\"ErrorDetails\":\"" + details +
           "\",\"Event\":\"CommandCompleted\",\"status\":" + std::to_string(status) + "}";
}

// The request argument is raw JSON: a string id needs its own quotes, "\"r1\"", while a number is
// passed bare, "2". Line ends in the output must be written as the two characters \n, as they
// stand in the reply.
std::string taskCompletion(int status, const std::string& request, const std::string& output,
                           const std::string& details = "")
{
    return "reply {\"Cmd\":\"ExecuteTask\",\"ErrorDetails\":\"" + details +
           "\",\"Event\":\"CommandCompleted\",\"Response\":{\"requestId\":" + request + ",\"result\":{\"taskOutput\":\"" +
           output + "\"}},\"status\":" + std::to_string(status) + "}";
}

// Installation happens while the warden member is constructed, so SetUp only checks its result and
// launches. gtest builds a new fixture for each test, so process lists, tools and recorded calls
// don't carry over.
class WardenCommands : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(warden.installed);
        ASSERT_TRUE(warden.launch(HelperLauncher::Mode::ByHand));
    }
    // Sends the bodies over one client run, with a read after each frame, so replies line up with
    // requests by position. Only a leading "connected" is dropped; if the first line is anything
    // else it stays and shows up in the failed comparison.
    std::vector<std::string> ask(const std::vector<std::string>& bodies) const
    {
        std::vector<std::string> steps;
        for (const std::string& body : bodies) {
            steps.push_back("frame:" + body);
            steps.push_back("read");
        }
        std::vector<std::string> lines = warden.talk(steps);
        if (!lines.empty() && lines.front() == "connected") {
            lines.erase(lines.begin());
        }
        return lines;
    }
    // Looks for the part anywhere in a recorded call. Calls add up during a test, so a check that
    // something was not called may need the record emptied first.
    bool called(const std::string& part) const
    {
        for (const std::string& call : warden.root.systemctlCalls()) {
            if (call.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The service as the process list shows it, run by a real child so that
    // what is signalled is ours.
    void listService(pid_t pid) const
    {
        // The two arguments are separated by a NUL, which would end a plain C string, hence the
        // explicit length: 33 bytes of path, 1 NUL and 31 of label make 65.
        ProcFixture(warden.root.path())
            .add({std::to_string(pid), std::string("/usr/libexec/kalmo/KmoHostService\0com.kalmo.remote.KmoHostService", 65),
                  0, 0, "KmoHostService"});
    }
    // The mode is set by chmod, which the umask doesn't affect, so 0775 really leaves the file
    // group-writable.
    std::string tool(const std::string& name, const std::string& script, mode_t mode = 0755) const
    {
        const std::string path = warden.root.at("/var/lib/com.kalmo.remote/tools/" + name);
        writeFile(path, script);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Extra members are spliced in as raw JSON after the task, so a non-empty value must begin
    // with a comma.
    static std::string execute(const std::string& path, const std::string& more = "")
    {
        return "{\"Cmd\":\"ExecuteTask\",\"task\":\"" + path + "\"" + more + "}";
    }

    WardenFixture warden;
};

TEST_F(WardenCommands, StopAndRestartWhileTheServiceIsNotRunning)
{
    // The list holds a process, but one with another label, so the warden has to find no match
    // rather than an empty list.
    ProcFixture(warden.root.path()).add({"77", std::string("/usr/bin/other\0com.kalmo.remote.Other", 37), 0, 0, "other"});
    // Stopping what isn't running counts as success, and an unknown command is also answered with
    // status 0 under its own name.
    EXPECT_EQ(ask({"{\"Cmd\":\"StopService\"}", "{\"Cmd\":\"RestartService\"}", "{\"Cmd\":\"Unknown\"}"}),
              (std::vector<std::string>{completion("StopService", 0), completion("RestartService", 0),
                                        completion("Unknown", 0)}));
    EXPECT_TRUE(called(std::string("enable --now ") + ServiceUnit));
    EXPECT_FALSE(called("disable"));
}

TEST_F(WardenCommands, StopServiceStopsTheListedProcess)
{
    ChildProcess service;
    ASSERT_TRUE(service.start({"sleep", "600"}, false));
    listService(service.pid());
    // Without its unit file, the listed process is ended by its pid.
    EXPECT_EQ(ask({"{\"Cmd\":\"StopService\"}"}), (std::vector<std::string>{completion("StopService", 0)}));
    // 128 plus the signal number, here 128 + 9 = 137, shows that SIGKILL ended the child; SIGTERM
    // would give 143 and a sleep that ran out 0.
    EXPECT_EQ(service.wait(30000), 128 + SIGKILL);
}

TEST_F(WardenCommands, RestartFailsWhenStoppingOrStartingFails)
{
    // A start that fails: the tool's error text is the failure and the details.
    writeFile(warden.root.at("/usr/bin/systemctl.stderr"), "Failed to start unit");
    // No service process is listed yet, so the restart goes straight to the start and reports that
    // failure.
    EXPECT_EQ(ask({"{\"Cmd\":\"RestartService\"}", "{\"Cmd\":\"StartService\"}"}),
              (std::vector<std::string>{completion("RestartService", -1, "Failed to start unit"),
                                        completion("StartService", -1, "Failed to start unit")}));
    EXPECT_TRUE(warden.waitForLog("Failed to restart KmoHostService."));
    EXPECT_TRUE(warden.waitForLog("Failed to start KmoHostService, status: -1, error: Failed to start unit"));

    // A stop that fails: no start is tried.
    ChildProcess service;
    ASSERT_TRUE(service.start({"sleep", "600"}, false));
    listService(service.pid());
    // With the unit file present the warden stops the service through systemctl instead of by pid,
    // which lets the stop itself fail.
    writeFile(warden.root.at("/etc/systemd/system/") + ServiceUnit, "[Service]\n");
    // The restart and start above have already recorded enable calls, which would defeat the check
    // below that none is made.
    writeFile(warden.root.at("/usr/bin/systemctl.calls"), "");
    EXPECT_EQ(ask({"{\"Cmd\":\"RestartService\"}"}),
              (std::vector<std::string>{completion("RestartService", -1, "Failed to start unit")}));
    EXPECT_TRUE(called(std::string("disable --now ") + ServiceUnit));
    EXPECT_FALSE(called("enable"));
}

TEST_F(WardenCommands, ExecuteTaskRunsRootsToolsOnly)
{
    // The second argument holds a space: were it split, $2 would be "b" and the output "out a b".
    // The script also writes to stderr and exits with 3, so the reply must carry both streams and
    // the exit status.
    const std::string talker = tool("talker", "#!/bin/sh\necho \"out $1 $2\"\necho err >&2\nexit 3\n");
    const std::string silent = tool("silent", "#!/bin/sh\nexit 0\n");
    // The second request has no requestId, and its reply carries -1 instead.
    EXPECT_EQ(ask({execute(talker, ",\"args\":[\"a\",\"b c\"],\"requestId\":\"r1\""), execute(silent)}),
              (std::vector<std::string>{taskCompletion(3, "\"r1\"", "out a b c\\nerr\\n"), taskCompletion(0, "-1", "")}));
    EXPECT_TRUE(warden.waitForLog("Launched Task: '" + talker + "' returned: out a b c"));
    // A task that printed nothing leaves no "Launched Task" line.
    EXPECT_EQ(warden.log().find("Launched Task: '" + silent), std::string::npos);

    // Elsewhere, linked out, group-writable, another's, or no file at all.
    const std::string outside = warden.root.at("/outside");
    writeFile(outside, "#!/bin/sh\necho ran\n");
    ::chmod(outside.c_str(), 0755);
    const std::string linked = warden.root.at("/var/lib/com.kalmo.remote/tools/linked");
    ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
    const std::string writable = tool("writable", "#!/bin/sh\necho ran\n", 0775);
    const std::string others = tool("others", "#!/bin/sh\necho ran\n");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    // The first file is root's and has mode 0755, so only its place is wrong; the others lie in
    // the tools folder and fail on one point each. A script that ran would put "ran" in the
    // output, which must be empty.
    for (const std::string& path :
         {outside, linked, writable, others, warden.root.at("/var/lib/com.kalmo.remote/tools/missing")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ask({execute(path, ",\"requestId\":2")}),
                  (std::vector<std::string>{taskCompletion(-1, "2", "", "ExecuteTask refused")}));
    }
    // One refusal for each of the five paths, and none for the two tools that ran earlier.
    EXPECT_EQ(countOf(warden.log(), "ExecuteTask refused:"), 5u);
}

TEST_F(WardenCommands, ALongTaskOutputIsCutToFitAFrame)
{
    const std::string chatty = tool("chatty", "#!/bin/sh\ni=0\nwhile [ $i -lt 2000 ]; do printf 'x'; i=$((i+1)); done\n");
    const std::vector<std::string> lines = ask({execute(chatty)});
    ASSERT_EQ(lines.size(), 1u);
    // Skips the six characters of "reply " that the test client prints before the JSON body.
    const std::string body = lines[0].substr(6);
    EXPECT_LE(body.size(), PHMaxBodyLength);
    const nlohmann::json reply = nlohmann::json::parse(body);
    const std::string output = reply["Response"]["result"]["taskOutput"];
    // These three bytes are the UTF-8 form of the ellipsis that marks a cut.
    EXPECT_EQ(output.substr(output.size() - 3), "\xE2\x80\xA6");
    // The first byte that isn't x must be where the ellipsis starts, so nothing else got into the
    // kept part.
    EXPECT_EQ(output.find_first_not_of('x'), output.size() - 3);
    EXPECT_EQ(reply["status"], 0);
}

// A plain TEST, because the WardenCommands fixture installs the warden for the separate test
// client, not for this program.
TEST(WardenReplies, LongErrorDetailsArriveCutAndReadableByTheClientsHandler)
{
    // This test program as the recorded client, so the client library's own
    // handler does the reading.
    SKIP_UNLESS_ROOT();
    WardenFixture warden("/proc/self/exe");
    ASSERT_TRUE(warden.installed);
    ASSERT_TRUE(warden.launch(HelperLauncher::Mode::ByHand));
    std::string details;
    // The numbers make the pieces differ, so a lost or repeated one would break the prefix
    // comparison below. The two-byte é recurs throughout, giving a cut made by bytes alone the
    // chance to split a character and leave invalid UTF-8.
    for (int i = 0; details.size() < 2000; ++i) {
        details += "line " + std::to_string(i) + " \xC3\xA9 failed; ";
    }
    writeFile(warden.root.at("/usr/bin/systemctl.stderr"), details);
    PHClientProtocolHandler handler(-1, false);
    EXPECT_EQ(handler.connectPrivilegedAgent(WardenLabel), std::optional<std::string>("3.20.62"));
    ASSERT_TRUE(handler.sendMessage(PHMessage{{"Cmd", "StartService"}}));
    const std::optional<PHMessage> reply = handler.readMessage();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["status"], -1);
    const std::string cut = (*reply)["ErrorDetails"];
    EXPECT_LE(reply->dump().size(), PHMaxBodyLength);
    // Must stop the test on failure: with a shorter text, size() - 3 would wrap round and substr
    // would throw.
    ASSERT_GT(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
    // Without its ellipsis, the cut text must be an exact prefix of what systemctl printed.
    EXPECT_EQ(details.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0);
    // The whole text is in the log.
    EXPECT_TRUE(warden.waitForLog(details.substr(0, 1000)));
}

}  // namespace
}  // namespace FSpace::Testing
