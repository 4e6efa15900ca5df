// Other instances of a program as /proc shows them: the entry names that
// are pids, and children of this test that run its own program file or
// another one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "AgentInstances.h"

using namespace FSpace;

namespace {

TEST(AgentInstances, ProcEntryNames)
{
    const std::pair<const char*, pid_t> rows[] = {
        {"1", 1},         {"4242", 4242},     {"2147483647", 2147483647}, {"2147483648", 0}, {"0", 0},
        {"012", 0},       {"12a", 0},         {"self", 0},                {"", 0},           {"-5", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(agentProcEntryPid(row.first), row.second) << row.first;
    }
    EXPECT_EQ(agentProcEntryPid(nullptr), 0);
}

// A child that waits in this test's own program, or one that runs another;
// returns once the other program runs (the exec closes the child's end of
// a close-on-exec pipe).
pid_t startChild(bool sameProgram)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!sameProgram) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        }
        ::close(ends[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ends[1]);
    char byte = 0;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    return pid;
}

TEST(AgentInstances, ChildrenRunningTheSameProgramAreFoundAndOthersNot)
{
    AgentProcess own;
    ASSERT_TRUE(agentOwnProcess("/proc", own));
    EXPECT_EQ(own.pid, ::getpid());
    const pid_t same = startChild(true);
    const pid_t other = startChild(false);
    ASSERT_GT(same, 0);
    ASSERT_GT(other, 0);
    const std::vector<AgentProcess> found = agentSameProgramProcesses("/proc", own);
    std::vector<pid_t> pids;
    for (const AgentProcess& process : found) {
        pids.push_back(process.pid);
    }
    EXPECT_NE(std::find(pids.begin(), pids.end(), same), pids.end());
    EXPECT_EQ(std::find(pids.begin(), pids.end(), other), pids.end());
    EXPECT_EQ(std::find(pids.begin(), pids.end(), ::getpid()), pids.end()) << "never itself";

    EXPECT_TRUE(agentSameProgramProcesses("/nonexistent", own).empty());
    for (pid_t child : {same, other}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// A found process is held while its pid runs the found program as the
// found user, under the root that showed it; not once it has ended.
TEST(AgentInstances, AProcessIsHeldOnlyWhileItRunsWhatWasFound)
{
    AgentProcess own;
    ASSERT_TRUE(agentOwnProcess("/proc", own));
    const pid_t same = startChild(true);
    const pid_t other = startChild(false);
    ASSERT_GT(same, 0);
    ASSERT_GT(other, 0);
    AgentProcess found = own;
    found.pid = same;
    AgentProcess anotherUser = found;
    anotherUser.uid = own.uid + 1;
    AgentProcess anotherProgram = own;
    anotherProgram.pid = other;
    const struct {
        const char* what;
        const char* procRoot;
        AgentProcess process;
        bool held;
    } rows[] = {
        {"as found", "/proc", found, true},
        {"another user", "/proc", anotherUser, false},
        {"its pid runs another program", "/proc", anotherProgram, false},
        {"a root that shows no processes", "/nonexistent", found, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<bool>(agentHoldProcess(row.procRoot, row.process)), row.held) << row.what;
    }

    const FUniqueFd held = agentHoldProcess("/proc", found);
    ASSERT_TRUE(held);
    ::kill(same, SIGKILL);
    ::waitpid(same, nullptr, 0);
    EXPECT_FALSE(agentHoldProcess("/proc", found)) << "ended";
    // The descriptor taken before still names the ended process.
    pollfd ended{held.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
