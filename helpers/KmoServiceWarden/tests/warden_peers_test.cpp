// Who the warden serves: each peer a process of its own. Only the recorded
// client is served, run by root or by seat0's active user, and what a user
// asks of root passes polkit (the pkcheck stand-in) first.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "LogindMock.h"
#include "warden_test_kit.h"
#include "FUniqueFd.h"

namespace FSpace::Testing {
namespace {

constexpr int Nobody = 65534;
// Part of the systemctl call that a start leaves in the record; started() searches for it.
constexpr const char* Started = "enable --now com.kalmo.remote.KmoHostService.service";

// Each test gets its own warden, started by hand, and a mocked logind with two sessions. logind is
// declared first, so it is destroyed after the warden.
class WardenPeers : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(warden.installed);
        ASSERT_TRUE(logind.ok());
        // seat0's active user is 1000 unless a case makes it nobody.
        ASSERT_TRUE(logind.addSession({"c1", 1000, "alice", "user", "x11", ":0", 1500, true}));
        // Nobody has a session but not the active one, so a refusal turns on being active and not
        // on having a session at all.
        ASSERT_TRUE(logind.addSession({"c2", Nobody, "nobody", "user", "x11", ":1", 1600, false}));
        ASSERT_TRUE(warden.launch(HelperLauncher::Mode::ByHand));
    }
    bool started() const
    {
        for (const std::string& call : warden.root.systemctlCalls()) {
            if (call.find(Started) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Replies are compared as whole text, so this fits completions without error details and
    // without a Response, such as those of StartService.
    static std::string completion(const std::string& command, int status)
    {
        return "reply {\"Cmd\":\"" + command + "\",\"ErrorDetails\":\"\",\"Event\":\"CommandCompleted\",\"status\":" +
               std::to_string(status) + "}";
    }

    LogindMock logind;
    WardenFixture warden;
};

TEST_F(WardenPeers, AnotherProgramIsClosedUnread)
{
    // This test program is not the recorded client.
    FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", warden.socketPath().c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Despite the variable's name the frame asks for StartService: had it been served, started()
    // would see the call.
    const std::string ping = helperTestFrame("{\"Cmd\":\"StartService\"}");
    ASSERT_EQ(::send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    char byte = 0;
    // The helper may close with the frame still unread, so either an end of file (0) or a reset
    // (-1) is accepted; a reply byte is not.
    EXPECT_LE(::read(fd.get(), &byte, 1), 0);
    fd.reset();
    EXPECT_TRUE(warden.waitForLog("Refused peer: pid " + std::to_string(::getpid()) +
                                  " uid 0: not the authorized client"));
    EXPECT_FALSE(started());
    // The peer was turned away before any command could reach the polkit check.
    EXPECT_TRUE(warden.root.pkcheckCalls().empty());
}

TEST_F(WardenPeers, AUserWhoIsNotSeatZerosActiveUserIsClosedUnread)
{
    // The client runs as Nobody. It sees "closed" and not a completion with -60006, which tells a
    // refused peer from a refused command.
    EXPECT_EQ(warden.talk({"frame:{\"Cmd\":\"StartService\"}", "read"}, Nobody),
              (std::vector<std::string>{"connected", "closed"}));
    EXPECT_TRUE(warden.waitForLog("uid 65534: not seat0's active user"));
    EXPECT_FALSE(started());
}

// The same two commands are sent by the same user twice, so the pkcheck status alone makes the
// difference. The refused round has to come first, because started() and the marker file must
// still show nothing done.
TEST_F(WardenPeers, TheActiveUserIsServedWhenPolkitSaysSoAndRefusedOtherwise)
{
    ASSERT_TRUE(logind.setActiveSession("c2"));
    const std::string marker = warden.root.at("/task-ran");
    const std::string task = warden.root.at("/var/lib/com.kalmo.remote/tools/mark");
    ASSERT_TRUE(writeFile(task, "#!/bin/sh\ntouch " + marker + "\n"));
    ASSERT_EQ(::chmod(task.c_str(), 0755), 0);
    // There is no "args" here, which the warden accepts as an empty list; requestId 7 must come
    // back in both replies.
    const std::string execute = "frame:{\"Cmd\":\"ExecuteTask\",\"task\":\"" + task + "\",\"requestId\":7}";

    // Refused: -60006 and nothing done.
    warden.root.setPkcheckStatus(1);
    auto refused = warden.client({"frame:{\"Cmd\":\"StartService\"}", "read", execute, "read"}, Nobody);
    EXPECT_EQ(refused->line(), "connected");
    EXPECT_EQ(refused->line(), completion("StartService", -60006));
    EXPECT_EQ(refused->line(), "reply {\"Cmd\":\"ExecuteTask\",\"ErrorDetails\":\"\",\"Event\":\"CommandCompleted\","
                               "\"Response\":{\"requestId\":7,\"result\":{\"taskOutput\":\"\"}},\"status\":-60006}");
    const pid_t refusedPid = refused->pid();
    refused->rest();
    EXPECT_FALSE(started());
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::vector<std::string> calls = warden.root.pkcheckCalls();
    // One call for each command: an answer for one action is not reused for the other on the same
    // connection.
    ASSERT_EQ(calls.size(), 2u);
    // A result of 0 means the line begins with this text. The comma closes the pid, so 123 cannot
    // pass for 1234.
    EXPECT_EQ(calls[0].find("--action-id com.kalmo.remote.service-control --process " + std::to_string(refusedPid) +
                            ","),
              0u)
        << calls[0];
    // The process start time stands between pid and uid and differs from run to run, so the uid is
    // looked for separately.
    EXPECT_NE(calls[0].find(",65534 --allow-user-interaction"), std::string::npos) << calls[0];
    EXPECT_EQ(calls[1].find("--action-id com.kalmo.remote.execute-task "), 0u) << calls[1];

    // Allowed: served as root would be.
    warden.root.setPkcheckStatus(0);
    EXPECT_EQ(warden.talk({"frame:{\"Cmd\":\"StartService\"}", "read", execute, "read"}, Nobody),
              (std::vector<std::string>{"connected", completion("StartService", 0),
                                        "reply {\"Cmd\":\"ExecuteTask\",\"ErrorDetails\":\"\",\"Event\":"
                                        "\"CommandCompleted\",\"Response\":{\"requestId\":7,\"result\":{"
                                        "\"taskOutput\":\"\"}},\"status\":0}"}));
    EXPECT_TRUE(started());
    // The warden waits for the task to exit before it replies, so the marker is already there once
    // talk returns.
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The record is cumulative: two calls from the refused round and two from this one.
    EXPECT_EQ(warden.root.pkcheckCalls().size(), 4u);
}

TEST_F(WardenPeers, RootIsServedWithoutAskingPolkit)
{
    // Polkit would refuse if asked, so status 0 below shows that root's command went through
    // without it.
    warden.root.setPkcheckStatus(1);
    EXPECT_EQ(warden.talk({"frame:{\"Cmd\":\"StartService\"}", "read"}),
              (std::vector<std::string>{"connected", completion("StartService", 0)}));
    EXPECT_TRUE(started());
    EXPECT_TRUE(warden.root.pkcheckCalls().empty());
}

}  // namespace
}  // namespace FSpace::Testing
