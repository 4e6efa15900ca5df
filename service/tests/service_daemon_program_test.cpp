// The KmoHostService program under a supervisor, on a temporary root.

#include <signal.h>
#include <sys/stat.h>

#include "service_support.h"

using namespace ServiceTest;

namespace {

// Starts the real daemon under a supervisor and follows it to its end in three ways: a termination
// signal, settings it rejects, and idleness that its watchdog cuts short. The tests and the daemon
// share only the temporary root, so results are read from exit statuses, the list of runs and the
// log files. Settings must be written before the supervisor starts.
struct Daemon : ::testing::Test {
    void settings(const std::string& children)
    {
        // A numeric host answers the network probe at once.
        ASSERT_TRUE(root.writeSettings(
            ServiceRoot::settingsText("<DirectConnectionServer>127.0.0.1</DirectConnectionServer>" + children)));
    }
    bool logShows(const std::string& prefix, const std::vector<std::string>& items, size_t files = 1)
    {
        // The files are listed anew on each poll because the daemon creates them while the test
        // waits. At least the given number must exist, but a match in one of them is enough.
        return eventually([&] {
            const auto paths = logFiles(root, prefix);
            if (paths.size() < files) {
                return false;
            }
            for (const std::string& path : paths) {
                if (countLines(path, items) > 0) {
                    return true;
                }
            }
            return false;
        }, std::chrono::seconds(60));
    }

    ServiceRoot root;
};

TEST_F(Daemon, RunsItsLoopAndStopsOnTermination)
{
    settings("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient><EnableTransferLog>1</EnableTransferLog>");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    // Waiting for this record makes the signal reach the running loop and not the start-up.
    ASSERT_TRUE(logShows("KmoRSTransferLog_", {"Entering RemoteService Procedure"}));
    ASSERT_TRUE(supervisor.signal(SIGTERM));
    ASSERT_TRUE(supervisor.waitForEnded(1)) << supervisor.threads();
    EXPECT_EQ(supervisor.runs()[0].status, 0);
    const auto transfer = logFiles(root, "KmoRSTransferLog_");
    ASSERT_EQ(transfer.size(), 1u);
    EXPECT_EQ(countLines(transfer[0], {"RemoteService", "Stopping service..."}), 1u);
    EXPECT_EQ(countLines(transfer[0], {"KmoHostService: Shutdown signal received"}), 1u);
    supervisor.stop();
    struct stat st {};
    ASSERT_EQ(::stat(root.logFolder().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
    // also checks that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Daemon, InvalidSettingsEndWithStatus100)
{
    // The KalmoClient element, which the other two tests supply, is left out here; that is what
    // makes the settings invalid.
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(supervisor.waitForEnded(1));
    EXPECT_EQ(supervisor.runs()[0].status, 100);
    EXPECT_EQ(supervisor.runs().size(), 1u) << "only a self-end with 0 is restarted";
    const auto user = logFiles(root, "KmoRSUserLog_");
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(countLines(user[0], {"Invalid configuration file", "settings.xml"}), 1u);
}

TEST_F(Daemon, WatchdogEndsAnIdleDaemonWhichStartsAfresh)
{
    settings("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "watchdog=2000");
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(supervisor.waitForEnded(1));
    ASSERT_TRUE(supervisor.waitForStarted(2));
    const auto runs = supervisor.runs();
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_NE(runs[1].pid, runs[0].pid);
    // Asking for two files makes this wait until the second run has opened its own log.
    ASSERT_TRUE(logShows("KmoRSUserLog_", {"RemoteService Version", "3.20.62.2913"}, 2));
    const auto user = logFiles(root, "KmoRSUserLog_");
    ASSERT_GE(user.size(), 2u);
    // The line carries the whole seconds without activity, at least the limit.
    size_t watchdogLines = 0;
    for (const std::string& path : user) {
        for (const auto& line : logLines(path)) {
            long seconds = 0;
            char rest[64] = {};
            // The width 63 leaves room for the terminator in the 64-byte buffer. A result of 2
            // needs both the number and the text after it, so other lines drop out; "last 2
            // seconds. Restarting service" gives 2 and ". Restarting service".
            if (line.size() == 1 && std::sscanf(line[0].c_str(), "ActivityWatchdog: No activity detected in last %ld seconds%63[^\n]",
                                                &seconds, rest) == 2) {
                EXPECT_GE(seconds, 2) << line[0];
                EXPECT_STREQ(rest, ". Restarting service");
                ++watchdogLines;
            }
        }
    }
    // The second run may idle into its own watchdog before the logs are read, so more than one
    // line is allowed.
    EXPECT_GE(watchdogLines, 1u);
    EXPECT_NE(user[0].find("_" + std::to_string(runs[0].pid) + ".txt"), std::string::npos);
    supervisor.stop();
}

}  // namespace
