// Start-up, the search-and-connect loop, pause, continue and the ways the
// service ends, on the test clock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_support.h"

using namespace ServiceTest;

namespace {

struct Loop : ServiceFixture {
    // Timed-out waits of the main loop, in order.
    std::vector<unsigned int> timedOutWaits()
    {
        std::vector<unsigned int> lengths;
        for (const auto& step : platform.testClock().steps()) {
            // Result 0 marks a wait that ran out; sleeps and waits ended by an event are left out,
            // so what remains is the back-off between attempts.
            if (!step.sleep && step.result == 0) {
                lengths.push_back(step.milliseconds);
            }
        }
        return lengths;
    }
};

// The wait starts at 10 s and doubles after each failure: 10, 20, 40, 80, 160, 320 s. The next
// would be 640 s and is held at 600 s, where it stays. Nine attempts give eight waits, because the
// ninth asks for the shutdown.
TEST_F(Loop, FailedConnectionsBackOffToTheMaximum)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    auto service = make();
    service->find = [] { return std::string("server.example"); };
    int calls = 0;
    service->connect = [&](const std::string& server) {
        EXPECT_EQ(server, "server.example");
        if (++calls == 9) {
            // Requested from inside the loop's own call, so the number of attempts is exact and
            // does not depend on the test thread's timing.
            service->initShutdown();
        }
        return false;
    };
    ASSERT_EQ(service->onServiceStart(), 0);
    // Waiting first keeps shutdown() from cutting the series short.
    ASSERT_TRUE(service->waitForConnections(9));
    service->shutdown();
    EXPECT_EQ(timedOutWaits(),
              (std::vector<unsigned int>{10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Found server", "server.example"}), 9u);
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}), 1u);
    EXPECT_TRUE(service->getLogBook().isNull());
    EXPECT_EQ(host.terminations(), 1);
}

// The first two failures wait 10 and 20 s. The standing connection adds no wait and resets the
// length, so the next failure waits 10 s again and raises it to 20 s. Both empty searches wait 20
// s without doubling it, and so does the last failure.
TEST_F(Loop, StandingConnectionResetsAndNoServerKeepsTheWait)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    auto service = make();
    // Per search: a server that fails, stands, or none at all.
    const std::vector<std::string> script{"fail", "fail", "stand", "fail", "none", "none", "fail", "end"};
    size_t step = 0;
    service->find = [&] {
        // Searches past the script's end also ask for the shutdown, so the index never leaves the
        // vector.
        const std::string what = step < script.size() ? script[step++] : "end";
        if (what == "end") {
            service->initShutdown();
        }
        return what == "none" || what == "end" ? std::string() : what;
    };
    service->connect = [](const std::string& what) { return what == "stand"; };
    ASSERT_EQ(service->onServiceStart(), 0);
    // The script connects five times, but one more search follows the fifth; only the leaving line
    // shows that this search is over too.
    ASSERT_TRUE(service->waitForConnections(5));
    ASSERT_TRUE(eventually(
        [&] { return countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}) == 1; }));
    service->shutdown();
    EXPECT_EQ(timedOutWaits(), (std::vector<unsigned int>{10000, 20000, 10000, 20000, 20000, 20000}));
    // Two "none" entries and the "end" entry, which also returns an empty name.
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "No server found, searching again..."}), 3u);
}

// Doubling zero leaves zero, so the back-off never grows. The loop still makes a timed wait of
// length 0 between attempts: three waits for four connections.
TEST_F(Loop, NoWaitSearchesAgainAtOnce)
{
    settings("<NoConnectionWaitTime>0</NoConnectionWaitTime>");
    auto service = make();
    service->find = [] { return std::string("server.example"); };
    int calls = 0;
    service->connect = [&](const std::string&) {
        if (++calls == 4) {
            service->initShutdown();
        }
        return false;
    };
    ASSERT_EQ(service->onServiceStart(), 0);
    ASSERT_TRUE(service->waitForConnections(4));
    service->shutdown();
    EXPECT_EQ(timedOutWaits(), (std::vector<unsigned int>{0, 0, 0}));
}

// With every probe failing, the loop sleeps 3 s after each of 40 probes, 120 s of test-clock time
// in all, and then searches anyway. The search is what ends the test here.
TEST_F(Loop, NetworkWaitGivesUpAfterItsBudget)
{
    settings("<EnableTransferLog>1</EnableTransferLog><DirectConnectionServer>http://probe.example:8080/x</DirectConnectionServer>");
    auto service = make();
    platform.failProbes(-1);
    service->find = [&] {
        service->initShutdown();
        return std::string();
    };
    ASSERT_EQ(service->onServiceStart(), 0);
    ASSERT_TRUE(eventually([&] { return countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}) == 1; }));
    service->shutdown();
    EXPECT_EQ(platform.probes(), 40);
    // Only the host is probed; scheme, port and path of the configured address are cut off.
    EXPECT_EQ(platform.probedHosts().front(), "probe.example");
    EXPECT_EQ(platform.testClock().sleeps(), std::vector<unsigned int>(40, 3000));
    EXPECT_EQ(countLinesStarting(userLog(), "Network not yet available: "), 40u);
    EXPECT_EQ(countLines(transferLog(), {"Entering RemoteService Procedure"}), 1u);
}

TEST_F(Loop, NetworkReadyAtTheThirdAttempt)
{
    settings("");
    auto service = make();
    // Two failures, then success: three probes with a 3 s sleep after each failed one.
    platform.failProbes(2);
    std::atomic<bool> searched{false};
    service->find = [&] {
        service->initShutdown();
        // Set after initShutdown(), so once the test thread sees it the request has already been
        // made.
        searched = true;
        return std::string();
    };
    ASSERT_EQ(service->onServiceStart(), 0);
    ASSERT_TRUE(eventually([&] { return searched.load(); }));
    service->shutdown();
    EXPECT_EQ(platform.probes(), 3);
    EXPECT_EQ(platform.testClock().sleeps(), (std::vector<unsigned int>{3000, 3000}));
    const auto lines = logLines(userLog());
    size_t records = 0;
    for (const auto& line : lines) {
        if (!line.empty() && line[0] == "Network not yet available: ") {
            ++records;
            // Has to be an ASSERT, since line[2] is read next.
            ASSERT_EQ(line.size(), 4u);
            EXPECT_EQ(line[2], "errno: ");
        }
    }
    EXPECT_EQ(records, 2u);
    EXPECT_GE(platform.proxyReads(), 2) << "at start-up and at the loop's start";
}

TEST_F(Loop, UnregisterModeIsTheExactWord)
{
    settings("");
    for (const auto& [word, mode] : std::vector<std::pair<std::string, bool>>{{"unregistermode", true},
                                                                             {"UnregisterMode", false},
                                                                             {"--foreground", false}}) {
        SCOPED_TRACE(word);
        // Each word gets its own container and service, so no mode carries over from the round
        // before.
        ServiceTestContainer withArgument(root, {"--foreground", word});
        ScriptedService service(withArgument, platform);
        std::atomic<int> searches{0};
        service.find = [&] {
            ++searches;
            service.initShutdown();
            return std::string();
        };
        ASSERT_EQ(service.onServiceStart(), 0);
        // The search itself requests the shutdown, so a second search would show as a count other
        // than 1 below.
        ASSERT_TRUE(eventually([&] { return searches.load() == 1; }));
        service.shutdown();
        EXPECT_EQ(service.isUnregisterMode(), mode);
        EXPECT_EQ(searches.load(), 1) << "the loop runs in either mode";
    }
}

// When the messenger does not start, onServiceStart() still returns 0, but the search loop is
// never entered.
TEST_F(Loop, NoPipeNoLoop)
{
    settings("");
    auto service = make();
    service->messengerStarts = false;
    std::atomic<int> searches{0};
    service->find = [&] {
        ++searches;
        return std::string();
    };
    EXPECT_EQ(service->onServiceStart(), 0);
    service->shutdown();
    EXPECT_EQ(searches.load(), 0);
}

struct ActiveSession : ServiceFixture {};

// The stored text is process id, session and name, split by '|' into exactly three parts.
// "123|5|alice" is adopted if process 123 lives, and so is "123x|5|alice", as the leading digits
// are enough. Two or four parts, an id of 0, an empty id, one too large for the type, or a process
// that has ended leave the list empty.
TEST_F(ActiveSession, LiveClientOfTheLastStartIsAdopted)
{
    settings("");
    const pid_t child = ::fork();
    // The child must never return into the test runner, so it sleeps until it is killed and
    // otherwise leaves through _exit, which skips the parent's exit handlers and buffered output.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    // The ended child has to be reaped first; until then its id still names a zombie process.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string live = std::to_string(child);
    struct Case {
        std::string info;
        bool adopted;
    } cases[] = {
        {live + "|5|alice", true},  {live + "x|5|alice", true}, {std::to_string(ended) + "|5|alice", false},
        {live + "|5", false},       {"0|5|x", false},           {"|5|alice", false},
        {live + "|5|alice|more", false}, {"99999999999999999999|5|x", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        // Written before the service is made, so each case's service starts from its own text.
        platform.preferences().setData(L"LastClientProcessInfo", widenBytes(c.info));
        auto service = make();
        service->checkForActiveSession();
        const auto processes = service->subProcesses();
        // Must stop the test on a mismatch, because processes[0] is read below.
        ASSERT_EQ(processes.getCount(), c.adopted ? 1 : 0);
        if (c.adopted) {
            EXPECT_EQ(processes[0]->m_info.processId(), static_cast<uint32_t>(child));
            EXPECT_EQ(processes[0]->m_type, SubProcess::ClientInSession);
            EXPECT_EQ(processes[0]->m_session, 5);
            EXPECT_EQ(narrowBytes(processes[0]->m_name), "alice");
            EXPECT_EQ(narrowBytes(processes[0]->m_name2), "");
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

struct Ending : ServiceFixture {};

// The delay is one 2000 ms sleep on the test clock, made by a detached thread; the termination is
// reported after it, and then the thread count falls to 0.
TEST_F(Ending, ThreadedShutdownReportsAfterTwoSeconds)
{
    settings("");
    auto service = make();
    // Keeps the loop in its first wait until an event arrives, so it does not run on through
    // timeouts on the test clock.
    platform.testClock().blockAfterTimeouts(0);
    ASSERT_EQ(service->onServiceStart(), 0);
    service->initThreadedShutdown();
    ASSERT_TRUE(host.waitForTermination());
    EXPECT_EQ(host.terminations(), 1);
    EXPECT_EQ(platform.testClock().sleeps(), (std::vector<unsigned int>{2000}));
    ASSERT_TRUE(eventually([&] { return service->detachedThreads() == 0; }));
}

TEST_F(Ending, StopWhilePausedReportsNoTermination)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    auto service = make();
    platform.testClock().blockAfterTimeouts(0);
    ASSERT_EQ(service->onServiceStart(), 0);
    service->pauseService();
    // The stop must find the loop already gone; otherwise it would be a stop while running, which
    // reports a termination.
    ASSERT_TRUE(eventually([&] { return countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}) == 1; }));
    EXPECT_EQ(service->onServiceStop(), 0);
    EXPECT_EQ(service->stateReports(), (std::vector<std::string>{"offline"}));
    EXPECT_EQ(service->messengerStops(), 1);
    EXPECT_EQ(host.terminations(), 0);
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Stopping service..."}), 0u)
        << "the paused loop's log book is detached";
}

TEST_F(Ending, StopWhileRunningReportsTermination)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    auto service = make();
    platform.testClock().blockAfterTimeouts(0);
    ASSERT_EQ(service->onServiceStart(), 0);
    // Shows that the loop is running and has its log book, which the "Stopping service..." line
    // checked below needs.
    ASSERT_TRUE(eventually([&] { return countLines(transferLog(), {"RemoteService", "No server found, searching again..."}) >= 1; }));
    EXPECT_EQ(service->onServiceStop(), 0);
    EXPECT_EQ(host.terminations(), 1);
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Stopping service..."}), 1u);
    EXPECT_EQ(service->messengerStops(), 1);
}

// The delayed shutdown is held inside its 2 s sleep while another thread destroys the service. The
// destructor's own shutdown reports the first termination, but destruction must not finish until
// the held thread is let go and reports the second.
TEST_F(Ending, DestructorWaitsForADetachedThreadStillWaiting)
{
    settings("");
    auto service = make();
    platform.testClock().blockAfterTimeouts(0);
    platform.testClock().holdSleeps(2000);
    ASSERT_EQ(service->onServiceStart(), 0);
    service->initThreadedShutdown();
    ASSERT_TRUE(platform.testClock().waitForHeldSleep());
    std::atomic<bool> destroyed{false};
    // Needs its own thread because reset() blocks until the sleeps are released below.
    std::thread destroyer([&] {
        service.reset();
        destroyed = true;
    });
    ASSERT_TRUE(eventually([&] { return countLines(userLog(), {"Service shutdown"}) == 1; }));
    // The destructor logs its line before its own shutdown reports the termination.
    EXPECT_TRUE(eventually([&] { return host.terminations() == 1; })) << "the destructor's own shutdown";
    // Checked before the release: the destructor has done its own shutdown and can only be waiting
    // for the detached thread.
    EXPECT_FALSE(destroyed.load());
    EXPECT_EQ(host.terminations(), 1);
    platform.testClock().releaseSleeps();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(host.terminations(), 2) << "the delayed shutdown ran to its end first";
}

}  // namespace
