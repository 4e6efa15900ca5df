// The daemon's entry under a supervisor on a temporary root: the exit
// statuses of its ends, the termination and restart signals and the crash
// dump of every thread, for the real program and for the entry over a
// scripted service.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "LogindMock.h"
#include "NetNamespace.h"
#include "ProcFixture.h"
#include "SysLogSink.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

// Counts matches that don't overlap, since each search resumes behind the previous match: "aa" is
// found twice in "aaaa". Two patterns that share a newline therefore count once. The part must not
// be empty, because the search would then stay at the same position for ever.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// One entry under /proc/<pid>/task stands for one thread. The result is 0 when the folder can't be
// opened, as for a process that has already gone, so callers must ask while the process lives.
size_t taskCount(pid_t pid)
{
    size_t count = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            // Thread folders are named by number; this leaves out "." and "..".
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

// The threads of the process that can take SIGUSR2 (its bit clear in
// SigBlk): the library threads of the desktop settings block every signal.
size_t threadsTakingDumpSignal(pid_t pid)
{
    size_t count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::istringstream status(readText(folder + "/" + entry->d_name + "/status"));
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("SigBlk:", 0) == 0) {
                    // The mask is hexadecimal text after the seven characters of "SigBlk:"; stoull
                    // skips the blank space in front of it.
                    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                    // Signal n sits at bit n - 1 of the mask. Where SIGUSR2 is 12 that is bit 11,
                    // so a thread with the mask 0000000000000800 is not counted and one with 0 is.
                    count += (blocked & (1ull << (SIGUSR2 - 1))) == 0 ? 1 : 0;
                }
            }
        }
        ::closedir(tasks);
    }
    return count;
}

// Each test gets its own root, and the supervised program, its captured output and its logs all
// live there. The tests send a signal to the running program, wait for its end or its next start,
// stop the supervisor, and then judge the recorded runs and texts.
struct HostDaemon : ::testing::Test {
    // The supervisor of a program with its output in the root.
    std::unique_ptr<DaemonSupervisor> supervise(const std::string& program, const std::string& timing,
                                                std::vector<std::string> arguments = {})
    {
        auto supervisor = std::make_unique<DaemonSupervisor>(program, root.path(), timing, std::move(arguments));
        supervisor->setOutputFolder(root.path());
        supervisor->setArgv0("com.kalmo.remote.KmoHostService");
        supervisor->setEnvironment({DaemonSupervisor::crashSignalsToDaemon()});
        return supervisor;
    }
    // Runs count from 1 here but from 0 in runs(): output(supervisor, 1) belongs to runs()[0].
    std::string output(const DaemonSupervisor& supervisor, size_t run) const
    {
        return readText(supervisor.outputOf(run));
    }
    // The real daemon logs into its user log book, one a run.
    std::string userLogOf(pid_t pid) const
    {
        for (const std::string& path : logFiles(root, "KmoRSUserLog_")) {
            // The underscore and the extension enclose the pid, so that 123 does not pick the log
            // of 4123.
            if (path.size() > 4 && path.find("_" + std::to_string(pid) + ".txt") != std::string::npos) {
                return readText(path);
            }
        }
        // An empty text stands for a log that was not found. A check that something is absent
        // would pass on it, so pair such a check with one for a line that must be there.
        return {};
    }
    // The real daemon, probing a name that never resolves, without end.
    std::unique_ptr<DaemonSupervisor> daemonInNetworkWait()
    {
        // The settings have to be in the root before the daemon starts. The checks in this helper
        // are EXPECT because gtest's ASSERT returns without a value and can't be used in a
        // function that returns one; a test therefore goes on after a failure here.
        EXPECT_TRUE(root.writeSettings(ServiceRoot::settingsText(
            "<DirectConnectionServer>nohost.invalid</DirectConnectionServer><KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
        // A dump waits this long for each thread: enough for a thread of a loaded
        // machine to run its handler; only a thread that blocks the signal costs it.
        auto supervisor = supervise(KMO_HOST_SERVICE, "network=86400000,network_spacing=200,thread_dump=5000");
        EXPECT_TRUE(supervisor->start());
        // The logged line proves that the daemon has reached its network wait. A signal sent
        // earlier would test the start-up instead.
        EXPECT_TRUE(eventually([&] {
            const auto user = logFiles(root, "KmoRSUserLog_");
            return !user.empty() && countLinesStarting(user.back(), "Network not yet available: ") > 0;
        }, std::chrono::seconds(60)));
        return supervisor;
    }

    // As a fixture member the root outlives the supervisors, which are locals of the test bodies
    // and use its folder.
    ServiceRoot root;
};

TEST_F(HostDaemon, TerminationDuringTheNetworkWaitStopsTheServiceAndEndsWithZero)
{
    auto supervisor = daemonInNetworkWait();
    ASSERT_TRUE(supervisor->signal(SIGTERM));
    // On a timeout the supervisor's view of the threads goes into the message, to show where the
    // shutdown hangs.
    ASSERT_TRUE(supervisor->waitForEnded(1)) << supervisor->threads();
    supervisor->stop();
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    const std::string text = userLogOf(supervisor->runs()[0].pid);
    EXPECT_EQ(occurrences(text, "\tKmoHostService: Shutdown signal received\n"), 1u) << text;
    const size_t stopping = text.find("\tRemoteService\tStopping service...\n");
    EXPECT_NE(stopping, std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "\tRemoteService\tStopping service...\n"), 1u) << text;
    // Both lines were counted as single, so comparing their first positions gives their order. A
    // missing shutdown line would yield npos, the largest value, and fail here too.
    EXPECT_LT(text.find("\tKmoHostService: Shutdown signal received\n"), stopping) << text;
}

TEST_F(HostDaemon, RestartRequestEndsWithZeroWithoutDumpAndStartsAfresh)
{
    auto supervisor = daemonInNetworkWait();
    // Taken before the signal, because afterwards currentPid() may already name the second run.
    const pid_t first = supervisor->currentPid();
    ASSERT_TRUE(supervisor->signal(SIGQUIT));
    // Waiting for the second start, not just the first end, shows that the status 0 of a restart
    // request brings a new process.
    ASSERT_TRUE(supervisor->waitForStarted(2));
    supervisor->stop();
    const auto runs = supervisor->runs();
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_NE(runs[1].pid, first);
    const std::string text = userLogOf(first);
    // The newline directly after "received" tells this line from that of a crash signal, which
    // continues with the signal number in brackets. It also proves that the log was found, which
    // gives the zero count below its meaning.
    EXPECT_EQ(occurrences(text, "\tKmoHostService: Restart request received\n"), 1u) << text;
    EXPECT_EQ(occurrences(text, "OCNSThreadDump"), 0u) << text;
}

TEST_F(HostDaemon, CrashSignalDumpsEveryThreadThenEndsWithZero)
{
    auto supervisor = daemonInNetworkWait();
    const pid_t pid = supervisor->currentPid();
    // The threads are counted before the signal is sent, since the process and its /proc entries
    // are gone once the dump is written.
    ASSERT_GE(taskCount(pid), 3u) << "main, the termination thread and the watchdog";
    // The thread that takes the signal dumps itself; of the others those
    // that block SIGUSR2 are passed over.
    const size_t tasks = threadsTakingDumpSignal(pid);
    ::kill(pid, SIGSEGV);
    ASSERT_TRUE(supervisor->waitForEnded(1));
    supervisor->stop();
    // Zero although SIGSEGV was sent: the signal's default action would have killed the process
    // and left no ordinary exit status.
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    const std::string text = userLogOf(pid);
    // 11 is the number of SIGSEGV. The following searches each start at the previous find, so the
    // three markers must come in this order; a search from npos yields npos again and is caught by
    // the assertions.
    const size_t begin = text.find("KmoHostService: Restart request received (11)\n");
    ASSERT_NE(begin, std::string::npos) << text;
    const size_t dump = text.find("---- OCNSThreadDump begin ----\n", begin);
    const size_t complete = text.find("---- OCNSThreadDump complete ----\n", dump);
    ASSERT_NE(dump, std::string::npos) << text;
    ASSERT_NE(complete, std::string::npos) << text;
    // The newline that ends the begin marker also serves as the one in front of the first header,
    // so the first thread's block is counted as well.
    EXPECT_EQ(occurrences(text.substr(dump, complete - dump), "\n---- Thread["), tasks) << text;
    // A block ends with its closing line.
    EXPECT_EQ(occurrences(text.substr(dump, complete - dump), "\n----\n"), tasks) << text;
}

TEST_F(HostDaemon, AThreadThatBlocksTheDumpSignalCostsOneWaitAndIsPassedOver)
{
    auto supervisor = supervise(KMO_HOST_TEST_DAEMON, "thread_dump=5000", {"idle", "3"});
    ASSERT_TRUE(supervisor->start());
    ASSERT_TRUE(eventually([&] { return occurrences(output(*supervisor, 1), "3 idle threads started") == 1; }));
    const pid_t pid = supervisor->currentPid();
    // The host's network monitor starts after the service and, without a system
    // bus, ends at once: wait until it has come and gone.
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed: a count of 5 alone could also be seen before the monitor's
        // thread has started, and the logged line alone while that thread still runs.
        return occurrences(output(*supervisor, 1), "SystemConfigMonitor: EventThread running") == 1 &&
               taskCount(pid) == 5u;
    })) << output(*supervisor, 1);
    const size_t tasks = taskCount(pid);
    ASSERT_EQ(tasks, 5u) << "main, the termination thread and three idle ones";
    const size_t taking = threadsTakingDumpSignal(pid);
    // Without a thread that blocks the signal the test would show nothing about passing one over.
    // If one of the five blocks it, four blocks are expected in the dump.
    ASSERT_LT(taking, tasks) << "the last idle thread blocks the dump signal";
    ::kill(pid, SIGBUS);
    ASSERT_TRUE(supervisor->waitForEnded(1));
    supervisor->stop();
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    const std::string text = output(*supervisor, 1);
    // 7 is the number of SIGBUS on the common Linux architectures.
    EXPECT_EQ(occurrences(text, "KmoHostService: Restart request received (7)\n"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\n---- Thread["), taking) << text;
    // The closing marker shows that the dump went on to its end in spite of the thread that gave
    // no answer.
    EXPECT_EQ(occurrences(text, "---- OCNSThreadDump complete ----\n"), 1u) << text;
}

TEST_F(HostDaemon, OneThreadGivesTextBeginOneTraceAndComplete)
{
    auto supervisor = supervise(KMO_HOST_TEST_DAEMON, "", {"one-thread"});
    // A single run keeps the supervisor from starting the program again after its status 0.
    supervisor->setMaxRuns(1);
    ASSERT_TRUE(supervisor->start());
    ASSERT_TRUE(supervisor->waitForEnded(1));
    supervisor->stop();
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    const std::string text = output(*supervisor, 1);
    const size_t line = text.find("KmoHostService: Restart request received (11)\n");
    const size_t begin = text.find("---- OCNSThreadDump begin ----\n");
    const size_t complete = text.find("---- OCNSThreadDump complete ----\n");
    ASSERT_NE(line, std::string::npos) << text;
    ASSERT_NE(begin, std::string::npos) << text;
    ASSERT_NE(complete, std::string::npos) << text;
    // The three searches above all start at the top of the text, so the order has to be checked
    // separately.
    EXPECT_LT(line, begin);
    EXPECT_LT(begin, complete);
    EXPECT_EQ(occurrences(text, "\n---- Thread["), 1u) << text;
    // The trace begins with the handler's own frame.
    const size_t trace = text.find("\n---- Thread[", begin);
    // The match starts at the newline before the header, so the search for the header's end starts
    // one further on. In "\n---- Thread[1]\n#0 f\n" the match is at 0, the header ends at 15 and
    // the first frame begins at 16.
    const size_t firstFrame = text.find('\n', trace + 1) + 1;
    EXPECT_NE(text.substr(firstFrame, text.find('\n', firstFrame) - firstFrame).find("restartSignalHandler"),
              std::string::npos)
        << text;
}

TEST_F(HostDaemon, ACrashSignalAfterTheRestartRequestIsNotActedOn)
{
    auto supervisor = supervise(KMO_HOST_TEST_DAEMON, "", {"quit-then-segv"});
    supervisor->setMaxRuns(1);
    ASSERT_TRUE(supervisor->start());
    ASSERT_TRUE(supervisor->waitForEnded(1));
    supervisor->stop();
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    // The whole output is compared, so a second line with a signal number or the start of a dump
    // would fail the test.
    EXPECT_EQ(output(*supervisor, 1), "KmoHostService: Restart request received\n");
}

TEST_F(HostDaemon, ExceptionsWhileTheServiceIsBuiltEndWith100Or101AtTheSystemLog)
{
    // The sink has to listen before the first daemon starts, or the message about its end would
    // have no receiver.
    SysLogSink sink(root.path());
    ASSERT_TRUE(sink.ok());
    const struct {
        const char* mode;
        int status;
        std::string text;
    } cases[] = {
        {"throw-fexception", 100, "FOSXRemoteServiceApp terminated abnormally: Exception"},
        {"throw-runtime", 101, std::string("FOSXRemoteServiceApp terminated abnormally: Exception in ") +
                                   std::filesystem::canonical(KMO_HOST_TEST_DAEMON).string()},
    };
    // The sink serves both cases and keeps its datagrams, so the count to wait for grows: 1 for
    // the first case, 2 for the second.
    size_t expected = 0;
    for (const auto& each : cases) {
        auto supervisor = supervise(KMO_HOST_TEST_DAEMON, "", {each.mode});
        ASSERT_TRUE(supervisor->start());
        ASSERT_TRUE(supervisor->waitForEnded(1));
        ASSERT_TRUE(sink.waitFor(++expected));
        supervisor->stop();
        // Unlike the status 0 of a restart request, these statuses must leave the supervisor with
        // the one run.
        EXPECT_EQ(supervisor->runs().size(), 1u) << "no restart after " << each.status;
        EXPECT_EQ(supervisor->runs()[0].status, each.status) << each.mode;
        const std::string datagram = sink.datagrams().back();
        // A syslog priority is facility times 8 plus severity: 27 is 3 * 8 + 3, a daemon's error.
        EXPECT_EQ(datagram.rfind("<27>", 0), 0u) << datagram;
        const std::string tail = "KmoHostService[" + std::to_string(supervisor->runs()[0].pid) + "]: " + each.text;
        // Guards the subtraction below, which would wrap round for a datagram shorter than the
        // tail. Only the priority and the tail are compared, so what stands between them may vary.
        ASSERT_GE(datagram.size(), tail.size());
        EXPECT_EQ(datagram.substr(datagram.size() - tail.size()), tail) << datagram;
    }
}

}  // namespace

namespace {

// ip in the namespace of a process.
int ipIn(pid_t pid, const std::string& arguments)
{
    // Only the network namespace is entered, so the ip program and the files it sees are those of
    // the test.
    const std::string command = "nsenter -t " + std::to_string(pid) + " -n ip " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The exit status of the command, or -1 when the shell could not be run or was ended by a
    // signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(HostDaemon, AnIPv4ChangeRestartsTheDaemonOnceAfterTenSeconds)
{
    if (!NetNamespace::available()) {
        GTEST_SKIP() << "no network namespace here; the monitor's scripted netlink cases stand in";
    }
    LogindMock logind;  // the console user's source; without a bus no monitor runs
    ASSERT_TRUE(logind.ok());
    auto supervisor = supervise(KMO_HOST_TEST_DAEMON, "", {"idle", "0"});
    supervisor->setNetNamespace(true);
    ASSERT_TRUE(supervisor->start());
    // Monitoring has begun once the console user has been read.
    ASSERT_TRUE(eventually([&] { return output(*supervisor, 1).find("LoginSessionMonitor: current console user") != std::string::npos; }));
    const pid_t first = supervisor->currentPid();
    // Two changes in quick succession: the first schedules the restart, and the second has to
    // arrive within its ten seconds to find it already requested.
    ASSERT_EQ(ipIn(first, "addr add 10.11.12.13/24 dev lo"), 0);
    ASSERT_EQ(ipIn(first, "addr add 10.11.12.14/24 dev lo"), 0);
    // The limit must leave room for the ten seconds of delay before the restart.
    ASSERT_TRUE(supervisor->waitForStarted(2, std::chrono::seconds(60)));
    supervisor->stop();
    const auto runs = supervisor->runs();
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_NE(runs[1].pid, first);
    const std::string text = output(*supervisor, 1);
    // The key names the interface and not the address, so both changes are logged under the same
    // one.
    const std::string key = "State:/Network/Service/lo/IPv4";
    EXPECT_EQ(occurrences(text, "Network configuration changed: " + key + ", restarting in 10 seconds"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Network configuration changed: " + key + ", restart already requested"), 1u) << text;
    // No newline ends the pattern, so a restart line with a signal number would be counted too.
    EXPECT_EQ(occurrences(text, "KmoHostService: Restart request received"), 1u) << text;
}

TEST_F(HostDaemon, ConsoleUsersGetTheirStatusAgentsFromTheRunningDaemon)
{
    LogindMock logind;
    ASSERT_TRUE(logind.ok());
    // systemctl's recording stand-in, the root's accounts and an empty process table.
    const std::string tool = root.path() + "/usr/bin/systemctl";
    // copy_file does not create missing folders, so this comes first.
    std::filesystem::create_directories(root.path() + "/usr/bin");
    std::filesystem::copy_file(std::string(KMO_TESTING_DIR) + "/systemctl_stand_in.sh", tool);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    std::filesystem::create_directories(root.path() + "/etc");
    // The user ids have to agree with those of the sessions added below: 1000 for alice, 1001 for
    // bob.
    ASSERT_TRUE(writeFile(root.path() + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n"
                                                       "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                                       "bob:x:1001:1001::/home/bob:/bin/sh\n"));
    std::filesystem::create_directories(root.path() + "/proc");
    ProcFixture proc{root.path()};
    ASSERT_TRUE(logind.addSession({"c1", 120, "gdm", "greeter", "wayland", "", 900, false}));
    // Of the two sessions only alice's is active; the greeter's must not lead to an agent.
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":0", 1500, true}));
    // A server that refuses at once, so the daemon's loop stays out of the way.
    ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText(
        "<DirectConnectionServer>127.0.0.1:1</DirectConnectionServer><KalmoClient>/usr/bin/KalmoDesk</KalmoClient>")));
    const auto starts = [&] {
        std::vector<std::string> lines;
        std::istringstream calls(readText(tool + ".calls"));
        for (std::string line; std::getline(calls, line);) {
            if (line.find(" start ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    const std::string unit = "com.kalmo.remote.KmoStatusAgent.service";
    auto supervisor = supervise(KMO_HOST_SERVICE, "login_check=200");
    ASSERT_TRUE(supervisor->start());
    // alice at the console when the daemon starts: her agent, once, after the delay.
    ASSERT_TRUE(eventually([&] { return !starts().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(starts(), std::vector<std::string>{"--quiet --user -M alice@ start " + unit});

    // bob beside alice's running agent: only bob's starts.
    ASSERT_TRUE(proc.add({"1600", std::string("com.kalmo.remote.KmoStatusAgent\0", 32), 1000, 1000, "KmoStatusAgent"}));
    ASSERT_TRUE(logind.addSession({"c3", 1001, "bob", "user", "x11", ":1", 2500, false}));
    // The session was added inactive; this switch is what makes bob the console user.
    ASSERT_TRUE(logind.setActiveSession("c3"));
    // Waits for at least two, so that a surplus start shows up in the exact comparison that
    // follows instead of as a timeout.
    ASSERT_TRUE(eventually([&] { return starts().size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(starts(), (std::vector<std::string>{"--quiet --user -M alice@ start " + unit,
                                                  "--quiet --user -M bob@ start " + unit}));

    ASSERT_TRUE(supervisor->signal(SIGTERM));
    ASSERT_TRUE(supervisor->waitForEnded(1)) << supervisor->threads();
    supervisor->stop();
    EXPECT_EQ(supervisor->runs()[0].status, 0);
    // The captured output and the user log are searched together, so the line may stand in either.
    const std::string text = output(*supervisor, 1) + userLogOf(supervisor->runs()[0].pid);
    EXPECT_NE(text.find("LoginSessionMonitor: current console user: alice(1000)"), std::string::npos) << text;
}
