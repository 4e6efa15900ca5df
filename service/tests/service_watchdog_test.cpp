// The activity watchdog ends its process; each case runs it in a child.

#include <sys/wait.h>
#include <unistd.h>

#include "ActivityWatchdog.h"
#include "CNSLog.h"
#include "FLogFile.h"
#include "FTransferLog.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

struct ChildRun {
    int status = -1;  // exit status, or 128 + signal
    std::string log;
};

// Runs body in a forked child whose plain log goes to a file; the child
// ends with 99 if body returns.
ChildRun runInChild(const std::function<void()>& body)
{
    TempDir dir("kmowd");
    const std::string path = dir.file("log.txt");
    const pid_t child = ::fork();
    if (child == 0) {
        FTransferLog::useLogBook(FRef<FLogBook>(new FLogBookFile(widenBytes(path).c_str())));
        body();
        ::_exit(99);
    }
    ChildRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.log = readText(path);
    return run;
}

size_t occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ActivityWatchdog, WithoutActivityEndsAtTheSecondCheck)
{
    const ChildRun run = runInChild([] {
        ServiceTestClock clock;
        ActivityWatchdog watchdog(clock);
        clock.blockAfterTimeouts(2);
        watchdog.start(360);
        // The watchdog's thread ends the process; this thread only waits.
        KmoServiceEvent never;
        fCondTimedWait(never, 60000);
    });
    EXPECT_EQ(run.status, 0);
    // Two checks of 181 s each: the log carries the time without activity.
    EXPECT_EQ(occurrences(run.log, "ActivityWatchdog: No activity detected in last 362 seconds. Restarting service"), 1u)
        << run.log;
    EXPECT_EQ(ActivityWatchdog::checkInterval(360), 181000u);
}

TEST(ActivityWatchdog, UpdatesKeepItAliveAndStopEndsItAtOnce)
{
    const ChildRun run = runInChild([] {
        ServiceTestClock clock;
        ActivityWatchdog watchdog(clock);
        clock.blockAfterTimeouts(0);
        // Started, and a second start finds the thread running.
        if (!watchdog.start(360) || !watchdog.start(360)) {
            ::_exit(44);
        }
        // Activity before each check: six checks pass.
        for (size_t checks = 1; checks <= 6; ++checks) {
            watchdog.update();
            clock.allowTimeouts(1);
            clock.waitForSteps(checks);
        }
        watchdog.stop();
        CNSLog("still running after %zu checks", clock.waits().size());
        ::_exit(clock.waits().size() >= 6 ? 42 : 43);
    });
    EXPECT_EQ(run.status, 42);
    EXPECT_EQ(occurrences(run.log, "No activity detected"), 0u) << run.log;
    EXPECT_EQ(occurrences(run.log, "ActivityWatchdog thread terminated."), 1u);
    EXPECT_LT(run.log.find("ActivityWatchdog thread terminated."), run.log.find("still running after"));
}

TEST(ActivityWatchdog, AnUpdate100SecondsAfterEachCheckNeverEndsIt)
{
    const ChildRun run = runInChild([] {
        ServiceTestClock clock;
        ActivityWatchdog watchdog(clock);
        clock.blockAfterTimeouts(0);
        watchdog.start(360);
        // Each check moves the clock on by 181 s; 100 s after it comes an
        // update. The clock only ever moves forward, so a check that reads
        // it while this thread moves it still sees recent activity.
        for (size_t checks = 1; checks <= 8; ++checks) {
            clock.advance(100000);
            watchdog.update();
            clock.allowTimeouts(1);
            clock.waitForSteps(checks);
        }
        watchdog.stop();
        ::_exit(clock.waits().size() >= 8 ? 42 : 43);
    });
    EXPECT_EQ(run.status, 42) << run.log;
    EXPECT_EQ(occurrences(run.log, "No activity detected"), 0u) << run.log;
}

TEST(ActivityWatchdog, AClockSetBackCountsAsExpiredAtTheNextCheck)
{
    const ChildRun run = runInChild([] {
        ServiceTestClock clock(1700000000);
        ActivityWatchdog watchdog(clock);
        clock.blockAfterTimeouts(0);
        watchdog.start(360);
        clock.setUtcSeconds(1700000000 - 1000);
        clock.allowTimeouts(1);
        KmoServiceEvent never;
        fCondTimedWait(never, 60000);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(occurrences(run.log, "ActivityWatchdog: No activity detected in last -819 seconds. Restarting service"), 1u)
        << run.log;
}

}  // namespace
