// The controller of the product's units and processes: the process list
// from /proc fixtures and the system's /proc beside ps, the accounts of a
// passwd fixture, systemctl's command lines through a recording stand-in on
// a temporary root (systemd is not this machine's first process), logind's
// sessions on dbusmock and its Reboot at a stand-in.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KmoChildProcess.h"
#include "LaunchdController.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "LogindStandIn.h"
#include "ProcFixture.h"
#include "remote_support.h"

using namespace FSpace;
using Testing::ProcFixture;

// POSIX has programs declare environ themselves. Sleepers passes it to posix_spawn, so the
// children get this process's environment.
extern char** environ;

namespace {

// Labels without the .service ending, which the expected command lines add. The first is used as a
// system unit, the other two as user units.
const std::string Daemon = "com.kalmo.remote.KmoHostService";
const std::string Agent = LaunchdController::StatusAgentLabel;
const std::string PreLogin = "com.kalmo.remote.KmoPreLoginAgent";

// Makes an entry comparable and printable for EXPECT_EQ. The order is pid, user, command, as in
// the list's columns.
std::vector<std::string> triple(const LCProcessInfo& info)
{
    return {info.pid(), info.userId(), info.command()};
}

// A file that does not exist gives an empty list, because the first getline fails. Tools::calls
// depends on this to show that no command ran.
std::vector<std::string> fileLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Creates the folders above the file first, so fixtures can name deep paths under an empty root.
// Earlier content is replaced.
bool writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The pid and the uid are each set right-aligned in five columns, followed by the command. NUL
// bytes between arguments become spaces, and control characters become question marks so that an
// entry stays on one line. Without a command line the name from comm stands in brackets.
TEST(ProcessList, LinesFromTheProcessFiles)
{
    // The four numbers are the real, effective, saved and file-system uid. The second one is
    // shown, which is why the su row with 1000 and 0 gives user 0.
    const std::string uids = "Uid:\t501\t501\t501\t501\n";
    // The command lines hold NUL bytes, so each is built with an explicit length; a plain literal
    // would end at the first NUL.
    const struct {
        const char* what;
        std::string cmdline;
        std::string status;
        std::string comm;
        const char* line;  // null: none
    } cases[] = {
        {"arguments", std::string("/usr/bin/a\0-x\0y z\0", 18), "Name:\ta\n" + uids, "a\n", "  812   501 /usr/bin/a -x y z"},
        {"no command line", "", uids, "kworker/0:1\n", "  812   501 [kworker/0:1]"},
        {"ended, not reaped", "", "State:\tZ (zombie)\n" + uids, "sleep\n", "  812   501 [sleep] <defunct>"},
        {"effective uid", std::string("su\0", 3), "Uid:\t1000\t0\t0\t0\n", "su\n", "  812     0 su"},
        {"line break and escape", std::string("a\nb\0\x1b[0m\0", 10), uids, "a\n", "  812   501 a?b ?[0m"},
        {"no NUL at the end", "top", uids, "top\n", "  812   501 top"},
        {"no uid line", std::string("x\0", 2), "Name:\tx\n", "x\n", nullptr},
        {"uid not a number", std::string("x\0", 2), "Uid:\tx\t1\n", "x\n", nullptr},
    };
    for (const auto& each : cases) {
        // A status without a readable uid gives no line at all rather than a line with a made-up
        // user.
        const std::optional<std::string> line = LaunchdController::processLine("812", each.cmdline, each.status, each.comm);
        if (each.line == nullptr) {
            EXPECT_FALSE(line) << each.what;
        } else {
            ASSERT_TRUE(line) << each.what;
            EXPECT_EQ(*line, each.line) << each.what;
        }
    }
}

TEST(ProcessList, LineRules)
{
    Testing::LogCapture log;
    // Two good lines, then three short ones: lonely and 77 are single words and are dropped
    // silently, while 78 has a uid but no command and is logged.
    const std::string text = LaunchdController::processListHeader() +
                             "\n   812   501 /Applications/x --opt a  b\n"
                             "  900     0 com.kalmo.remote.KmoHostService\n"
                             "lonely\n"
                             "  77  \n"
                             "  78   0\n";
    // Any user: the header is a line like the others.
    std::vector<std::vector<std::string>> all;
    // A null pattern and a null user admit each line that has three parts. Only the first two
    // columns are cut off, so the double blank inside the command is kept.
    for (const LCProcessInfo& each : LaunchdController::parseProcessList(text, nullptr, nullptr)) {
        all.push_back(triple(each));
    }
    EXPECT_EQ(all, (std::vector<std::vector<std::string>>{{"PID", "UID", "COMMAND"},
                                                           {"812", "501", "/Applications/x --opt a  b"},
                                                           {"900", "0", "com.kalmo.remote.KmoHostService"}}));
    EXPECT_FALSE(log.contains("Unexpected output line of ps command:   77")) << "one word: skipped";
    EXPECT_TRUE(log.contains("Unexpected output line of ps command:   78   0"));
    // User 0 never takes the header.
    const std::vector<LCProcessInfo> root = LaunchdController::parseProcessList(text, nullptr, "0");
    // The header's second column is the word UID and so does not equal 0. The line of pid 78 does
    // have user 0 but no command, which leaves pid 900 alone.
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].description(), "pid_900, uid=0, cmd=com.kalmo.remote.KmoHostService");
    // The pattern is searched in the whole line, the columns too.
    EXPECT_EQ(LaunchdController::parseProcessList(text, "812", nullptr).size(), 1u);
    EXPECT_EQ(LaunchdController::parseProcessList(text, "kmo", nullptr).size(), 0u) << "case counts";
}

// The entries are added out of order, and the list has to come out by number: sorted as text, 1200
// would stand before 2.
TEST(ProcessList, ScanOfAProcFixture)
{
    remotetest::RemoteRoot root;
    const ProcFixture proc(root.path());
    ASSERT_TRUE(proc.add({"812", std::string("/usr/libexec/kalmo/KmoStatusAgent\0--x\0", 38), 501, 501, "KmoStatusAgent"}));
    ASSERT_TRUE(proc.add({"40", std::string("com.kalmo.remote.KmoHostService\0", 32), 0, 0, "KmoHostService"}));
    // This argument contains a line break followed by text shaped like a process line of user 0.
    // Copied as it is, it would read as a process 9 that does not exist.
    ASSERT_TRUE(proc.add({"1200", std::string("evil\0com.kalmo.remote.KmoStatusAgent\n  9   0 x\0", 47), 1000, 1000, "evil"}));
    ASSERT_TRUE(proc.add({"2", "", 0, 0, "kthreadd"}));
    EXPECT_EQ(LaunchdController::processList(), "  PID   UID COMMAND\n"
                                                "    2     0 [kthreadd]\n"
                                                "   40     0 com.kalmo.remote.KmoHostService\n"
                                                "  812   501 /usr/libexec/kalmo/KmoStatusAgent --x\n"
                                                " 1200  1000 evil com.kalmo.remote.KmoStatusAgent?  9   0 x\n");
    const LaunchdController controller;
    std::vector<std::vector<std::string>> agents;
    for (const LCProcessInfo& each : controller.findRunningProcessesMatching("KmoStatusAgent", nullptr)) {
        agents.push_back(triple(each));
    }
    // The forged line break stays inside its own entry.
    EXPECT_EQ(agents, (std::vector<std::vector<std::string>>{
                          {"812", "501", "/usr/libexec/kalmo/KmoStatusAgent --x"},
                          {"1200", "1000", "evil com.kalmo.remote.KmoStatusAgent?  9   0 x"}}));
    // Both matches belong to the users 501 and 1000, so asking for user 0 leaves none.
    EXPECT_TRUE(controller.findRunningProcessesMatching("KmoStatusAgent", "0").empty());
    // Without a pattern, user 0 matches pids 2 and 40. The header is not among them.
    ASSERT_EQ(controller.findRunningProcessesMatching(nullptr, "0").size(), 2u);
}

// Children running a copy of sleep under a name of this test's own, reaped
// by threads of their own as soon as they end.
class Sleepers {
public:
    Sleepers() : m_dir("kmo-sleep")
    {
        // Ended by a search for the name: the end mark keeps the name of
        // pid 12 from matching the sleepers of pid 123, another run's.
        m_name = "kmoquit" + std::to_string(::getpid()) + "-";
        // The name is part of the program's path and so appears in the child's command line, where
        // the searches look for it.
        m_program = m_dir.path() + "/" + m_name;
        std::filesystem::copy_file("/bin/sleep", m_program);
    }
    // The children are killed first and the threads joined afterwards. In the other order each
    // join would wait for its child's sleep of 1000 seconds to end. The threads have to be joined,
    // since destroying a joinable one ends the program.
    ~Sleepers()
    {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
        }
        for (std::thread& each : m_reapers) {
            each.join();
        }
    }
    // ignoreTerm: started with SIGTERM ignored, which exec keeps.
    pid_t start(bool ignoreTerm)
    {
        // A child inherits the caller's signal mask, so it is given an empty one. If SIGTERM were
        // blocked in this thread, even a child meant to end politely would not react to it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Without this flag posix_spawn ignores the mask set above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        // posix_spawn has no ignore action: a shell sets it, then execs.
        const std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "exec \"" + m_program + "\" 1000";
        // The script ends in exec, so the copy of sleep replaces the shell and keeps its pid: the
        // pid returned here is the one to look for and to signal.
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        // posix_spawn returns its error number and does not report through errno. A failed start
        // is never entered in m_pids, because kill with a pid of -1 signals every process the user
        // may reach.
        if (error != 0) {
            return -1;
        }
        m_pids.push_back(pid);
        // An ended child keeps its entry in /proc until it is waited for. Reaping it at once lets
        // the code under test, and cases that watch /proc, see it disappear.
        m_reapers.emplace_back([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        });
        return pid;
    }
    const std::string& name() const { return m_name; }
    // Waits until the child runs the copy (after the shell's exec).
    bool running(pid_t pid) const
    {
        return Testing::waitUntil(
            [&] {
                std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
                std::string line;
                std::getline(in, line);
                return line.find(m_name) != std::string::npos;
            },
            30000, 5);
    }

private:
    Testing::TempDir m_dir;
    std::string m_name;
    std::string m_program;
    std::vector<pid_t> m_pids;
    std::vector<std::thread> m_reapers;
};

// Two children with a unique name are looked up once through the controller's own scan and once
// through ps. Both results are turned into the same triples, so pid, user, command and order have
// to agree.
TEST(ProcessList, TheSystemsProcessesAsPsListsThem)
{
    Sleepers sleepers;
    const pid_t first = sleepers.start(false);
    const pid_t second = sleepers.start(false);
    ASSERT_TRUE(sleepers.running(first));
    ASSERT_TRUE(sleepers.running(second));
    const LaunchdController controller;
    std::vector<std::vector<std::string>> scanned;
    for (const LCProcessInfo& each : controller.findRunningProcessesMatching(sleepers.name().c_str(), nullptr)) {
        scanned.push_back(triple(each));
    }
    // The name is in the command lines of this shell and of grep as well, so ps may list them too;
    // the loop below removes both.
    const std::string command = "/bin/sh -c 'ps -e -o pid,uid,command | grep " + sleepers.name() + "'";
    FILE* ps = ::popen(command.c_str(), "r");
    ASSERT_NE(ps, nullptr);
    std::string text;
    char buffer[4096];
    // A pipe may deliver the output in pieces, so reading goes on until nothing comes. The length
    // is passed on, as the buffer is not terminated.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, ps)) > 0;) {
        text.append(buffer, n);
    }
    ::pclose(ps);
    std::vector<std::vector<std::string>> listed;
    for (const LCProcessInfo& each : LaunchdController::parseProcessList(text, sleepers.name().c_str(), nullptr)) {
        if (each.command().find("grep") == std::string::npos && each.command().find("/bin/sh") == std::string::npos) {
            listed.push_back(triple(each));
        }
    }
    // An ASSERT, because the first entry is read below and must exist.
    ASSERT_EQ(scanned.size(), 2u);
    EXPECT_EQ(scanned, listed);
    EXPECT_EQ(scanned[0][0], std::to_string(first));
    EXPECT_EQ(scanned[0][1], std::to_string(::geteuid()));
}

// The polite child ends on request, while the other ignores SIGTERM and leaves only SIGKILL. The
// whole call still succeeds, since what counts is that no process of that name remains.
TEST(ProcessList, QuittingEndsTheStubbornOneByKill)
{
    Testing::LogCapture log;
    Sleepers sleepers;
    const pid_t polite = sleepers.start(false);
    const pid_t stubborn = sleepers.start(true);
    ASSERT_TRUE(sleepers.running(polite));
    ASSERT_TRUE(sleepers.running(stubborn));
    SystemctlTiming timing;
    // A short interval keeps the case fast.
    timing.quitPoll = std::chrono::milliseconds(20);
    timing.afterKill = std::chrono::seconds(30);  // a bound: the kill's end is awaited
    const LaunchdController controller(timing);
    EXPECT_TRUE(controller.stopAllInstancesOfApp(sleepers.name()));
    EXPECT_TRUE(log.contains("Failed to quit app '" + sleepers.name() + "' gracefully. Trying killall..."));
    EXPECT_TRUE(log.contains("Killall task returned: 0"));
    EXPECT_FALSE(log.contains("Giving up"));
    // Nothing left: a second call needs no kill.
    Testing::LogCapture again;
    EXPECT_TRUE(controller.stopAllInstancesOfApp(sleepers.name()));
    // Asked of the second capture, because the first already holds this line from the first call.
    EXPECT_FALSE(again.contains("Trying killall"));
}

// With the default range of 1000 to 60000 only alice remains: sys with 999 and bob with 501 are
// below it and nobody with 65534 is above it. The uid 1500 of _x lies within the range, so it is
// the leading underscore that keeps it out. The broken line is skipped.
TEST(LocalUsers, LoginRangeOfPasswdAndLoginDefs)
{
    remotetest::RemoteRoot root;
    ASSERT_TRUE(writeText(root.file("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                                    "_x:x:1500:1500::/home/_x:/bin/sh\n"
                                                    "sys:x:999:999::/:/usr/sbin/nologin\n"
                                                    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                                                    "bob:x:501:501::/home/bob:/bin/sh\n"
                                                    "broken line\n"
                                                    "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"));
    const LaunchdController controller;
    EXPECT_EQ(controller.getLocalUsers(), (std::map<std::string, long>{{"alice", 1000}}));
    // Blanks and tabs may separate name and value. With a minimum of 500, bob and sys come in. The
    // shell plays no part, as sys has nologin.
    ASSERT_TRUE(writeText(root.file("/etc/login.defs"), "# login\nUID_MIN\t\t  500\nUID_MAX 60000\n"));
    // 500 admits the system's own accounts.
    EXPECT_EQ(controller.getLocalUsers(), (std::map<std::string, long>{{"alice", 1000}, {"bob", 501}, {"sys", 999}}));

    // Refused lines leave the limits as they were: a negative number, digits followed by a letter,
    // a longer name that merely begins with UID_MIN, a comment, and a name without a value.
    const struct {
        const char* text;
        long min, max;
    } defs[] = {
        {"", 1000, 60000},
        {"UID_MIN 2000\n", 2000, 60000},
        {"  UID_MAX   70000  \n#UID_MIN 1\n", 1000, 70000},
        {"UID_MIN -5\nUID_MAX 12x\nUID_MINX 3\n", 1000, 60000},
        {"UID_MIN", 1000, 60000},
    };
    for (const auto& each : defs) {
        // The caller supplies the defaults, and readLoginDefs only overwrites what the text sets
        // properly.
        long min = 1000, max = 60000;
        LaunchdController::readLoginDefs(each.text, min, max);
        EXPECT_EQ(min, each.min) << each.text;
        EXPECT_EQ(max, each.max) << each.text;
    }
}

// A temporary root with systemctl's stand-in and the job files.
class Tools : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string stand = std::string(KMO_SOURCE_DIR) + "/testing/systemctl_stand_in.sh";
        std::filesystem::create_directories(root.file("/usr/bin"));
        std::filesystem::copy_file(stand, tool());
        ASSERT_EQ(::chmod(tool().c_str(), 0755), 0);
        // Only the presence of these files matters to the cases; a label without one is reported
        // as having no job file.
        ASSERT_TRUE(writeText(LaunchdController::jobFile(false, Daemon), "[Service]\n"));
        ASSERT_TRUE(writeText(LaunchdController::jobFile(true, Agent), "[Service]\n"));
        ASSERT_TRUE(writeText(LaunchdController::jobFile(true, PreLogin), "[Service]\n"));
        // Under a root prefix the root's accounts name the users.
        ASSERT_TRUE(writeText(root.file("/etc/passwd"), "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"));
        nobodyUid = "65534";
        // Cuts the pause of a restart from its default of 3 seconds.
        timing.restartWait = std::chrono::milliseconds(1);
    }
    std::string tool() const { return root.file("/usr/bin/systemctl"); }
    // Returns the recorded commands and deletes the record, so each check sees only what ran since
    // the previous call.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines = fileLines(tool() + ".calls");
        ::unlink((tool() + ".calls").c_str());
        return lines;
    }
    void script(const char* stderrText, const char* status)
    {
        ::unlink((tool() + ".stderr").c_str());
        if (stderrText != nullptr) {
            ASSERT_TRUE(writeText(tool() + ".stderr", stderrText));
        }
        ASSERT_TRUE(writeText(tool() + ".status", status));
    }
    void running(const std::string& manager, const std::string& unit)
    {
        std::ofstream(tool() + ".active", std::ios::app) << manager << ' ' << unit << '\n';
    }

    remotetest::RemoteRoot root;
    Testing::LogCapture log;
    SystemctlTiming timing;
    std::string nobodyUid;
};

// Any text on the error stream makes the result -1, even with exit status 0. A status of 1 without
// text counts as success.
TEST_F(Tools, ErrorTextNotExitStatusDecides)
{
    const LaunchdController controller(timing);
    const struct {
        const char* stderrText;
        const char* status;
        int result;
    } cases[] = {{nullptr, "0", 0}, {"Failed to stop x\n", "0", -1}, {nullptr, "1", 0}, {"x", "1", -1}};
    for (const auto& each : cases) {
        script(each.stderrText, each.status);
        // Starts filled, so an empty string afterwards proves that executeTask clears it when
        // there is no error text.
        std::string error = "before";
        EXPECT_EQ(controller.executeTask({tool(), "--quiet", "stop", "x.service"}, &error), each.result);
        EXPECT_EQ(error, each.stderrText != nullptr ? each.stderrText : "");
    }
    EXPECT_TRUE(log.contains("Task " + tool() + " returned error: x"));
    std::string error;
    // A program that cannot be started gives -1 as well, together with a text for the caller.
    EXPECT_EQ(controller.executeTask({root.file("/usr/bin/none")}, &error), -1);
    EXPECT_FALSE(error.empty());
}

TEST_F(Tools, DaemonAndAgentCommandLines)
{
    const LaunchdController controller(timing);
    std::string error;
    EXPECT_EQ(controller.startDaemon(Daemon, &error), 0);
    // The unit is first asked for and is not active, so nothing is stopped. The reload comes
    // before enable, so that systemd knows the current job file when it starts the unit.
    EXPECT_EQ(calls(), (std::vector<std::string>{"is-active " + Daemon + ".service", "--quiet daemon-reload",
                                                 "--quiet enable --now " + Daemon + ".service"}));
    EXPECT_TRUE(log.contains("Loading service: " + root.file("/etc/systemd/system/") + Daemon +
                             ".service, cmd = " + tool() + ", args: --quiet enable --now " + Daemon + ".service"));

    // No user or user 0: the plain form, whatever the session's pid.
    for (const char* user : {static_cast<const char*>(nullptr), "0"}) {
        // Without a particular user there is no single manager to talk to, so the unit is enabled
        // for all users and not started.
        EXPECT_EQ(controller.startAgent(Agent, user, "4242", &error), 0);
        EXPECT_EQ(calls(), (std::vector<std::string>{"--quiet --global enable " + Agent + ".service"}));
    }
    // As a user: the pre-login agent needs no graphical session.
    EXPECT_EQ(controller.startAgent(PreLogin, nobodyUid.c_str(), "4242", &error), 0) << error;
    // The name nobody comes from looking up uid 65534 in the root's passwd file; this form
    // addresses that user's own service manager.
    const std::string manager = "--user -M nobody@ ";
    EXPECT_EQ(calls(), (std::vector<std::string>{manager + "is-active " + PreLogin + ".service",
                                                 "--quiet " + manager + "daemon-reload",
                                                 "--quiet " + manager + "start " + PreLogin + ".service"}));
    // Started already: -201, no start.
    EXPECT_EQ(controller.startAgent(PreLogin, nobodyUid.c_str(), "4242", &error), -201);
    EXPECT_EQ(error, PreLogin + ".service already loaded");
    EXPECT_EQ(calls(), (std::vector<std::string>{manager + "is-active " + PreLogin + ".service"}));

    // An unknown uid has no manager.
    EXPECT_EQ(controller.startAgent(PreLogin, "3999999", "4242", &error), -1);
    EXPECT_EQ(error, "No user for uid 3999999");
    // The uid has no account, so the call ends before any command, even the question whether the
    // unit is active.
    EXPECT_TRUE(calls().empty());

    EXPECT_EQ(controller.removeService(Daemon), 0);
    // Both units are stopped in one command. A socket left active could start the service again at
    // the next connection.
    EXPECT_EQ(calls(), (std::vector<std::string>{"--quiet stop " + Daemon + ".socket " + Daemon + ".service"}));
    script("Failed to stop\n", "5");
    // The caller gets -1, not the exit status of 5, because the error text decides.
    EXPECT_EQ(controller.removeService(Daemon), -1);
    EXPECT_TRUE(log.contains("Failed to stop service: " + Daemon + ", error: -1"));
}

TEST_F(Tools, StatusAgentNeedsAGraphicalSessionOfTheUser)
{
    Testing::LogindMock logind;
    ASSERT_TRUE(logind.ok());
    const LaunchdController controller(timing);
    std::string error;
    // The only difference from the pre-login agent is the label: for this one the user needs a
    // graphical session first.
    EXPECT_EQ(controller.startAgent(Agent, nobodyUid.c_str(), "1", &error), -1);
    EXPECT_EQ(error, "No graphical session for uid " + nobodyUid);
    // Stopping without a session gives 3 where starting gives -1. Neither of them runs a command.
    EXPECT_EQ(controller.stopSystemService(Agent, "0", nobodyUid.c_str(), &error), 3);
    EXPECT_TRUE(calls().empty());
    const uint32_t uid = static_cast<uint32_t>(std::stoul(nobodyUid));
    ASSERT_TRUE(logind.addSession({"c3", uid, "nobody", "user", "tty", "", 4100, false}));
    EXPECT_EQ(controller.startAgent(Agent, nobodyUid.c_str(), "1", &error), -1) << "a tty is no graphical session";
    ASSERT_TRUE(logind.addSession({"c4", uid, "nobody", "user", "x11", ":0", 4200, true}));
    EXPECT_EQ(controller.startAgent(Agent, nobodyUid.c_str(), "1", &error), 0) << error;
    // Only the last command is compared, but calls also empties the record, so the check after the
    // stop finds the stop alone.
    EXPECT_EQ(calls().back(), "--quiet --user -M nobody@ start " + Agent + ".service");
    EXPECT_EQ(controller.stopSystemService(Agent, "0", nobodyUid.c_str(), &error), 0) << error;
    EXPECT_EQ(calls(), (std::vector<std::string>{"--quiet --user -M nobody@ stop " + Agent + ".service"}));
}

TEST_F(Tools, StoppingFallsBackToTheProcess)
{
    const LaunchdController controller(timing);
    std::string error;
    // No job file and no pid to kill.
    EXPECT_EQ(controller.stopSystemService("com.kalmo.remote.None", "1", "0", &error), 3);
    // The pid given was 1, which counts as no pid: the first process is never signalled, and the
    // result is 3.
    EXPECT_TRUE(log.contains("No plist file found for: com.kalmo.remote.None"));
    EXPECT_TRUE(log.contains("Can't stop service:com.kalmo.remote.None, plist file not found and no PID available"));
    EXPECT_TRUE(calls().empty());
    // User 0: a system unit is disabled and stopped, a user unit disabled
    // for every user.
    EXPECT_EQ(controller.stopSystemService(Daemon, "1", "0", &error), 0);
    EXPECT_EQ(controller.stopSystemService(PreLogin, "1", "0", &error), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"--quiet disable --now " + Daemon + ".service",
                                                 "--quiet --global disable " + PreLogin + ".service"}));
    EXPECT_TRUE(log.contains("Stopping service: " + Daemon + ", args:--quiet disable --now " + Daemon + ".service"));

    // A failed stop followed by a kill that works is still -1.
    Sleepers sleepers;
    const pid_t child = sleepers.start(false);
    ASSERT_TRUE(sleepers.running(child));
    // Error text with exit status 0 is enough to make the stop fail, which leads on to ending the
    // process by its pid.
    script("Access denied\n", "0");
    // The child does end, but the result and the error text stay those of the failed command, so a
    // caller still learns that the unit was not stopped.
    EXPECT_EQ(controller.stopSystemService(Daemon, std::to_string(child).c_str(), "0", &error), -1);
    EXPECT_EQ(error, "Access denied\n");
    EXPECT_TRUE(log.contains("Terminating process: " + std::to_string(child)));
    const std::string stat = "/proc/" + std::to_string(child);
    // The entry disappears only when the child has ended and its thread in Sleepers has reaped it.
    EXPECT_TRUE(Testing::waitUntil([&] { return !std::filesystem::exists(stat); }, 30000, 5));
    // A kill that fails gives its error number.
    EXPECT_EQ(controller.stopSystemService("com.kalmo.remote.None", "4194304", "0", &error), ESRCH);
    // The pid asked for, 4194304, is two to the power of 22. Linux gives out only smaller numbers,
    // so no process can have it and kill answers ESRCH.
    EXPECT_TRUE(log.contains("Failed to kill process, error: " + std::to_string(ESRCH)));
}

TEST_F(Tools, StartingARunningDaemonRestartsIt)
{
    // The listed processes are children of ours, the agent's started first:
    // a stop that went on to end one by its pid ends nobody else's.
    Sleepers sleepers;
    const pid_t agent = sleepers.start(false);
    const pid_t service = sleepers.start(false);
    ASSERT_TRUE(sleepers.running(agent));
    ASSERT_TRUE(sleepers.running(service));
    // The fixture lists the two children under the product's names and with users of its own
    // choosing, so the controller finds them as agent and service while the pids are real.
    const ProcFixture proc(root.path());
    ASSERT_TRUE(proc.add({std::to_string(agent), std::string("com.kalmo.remote.KmoStatusAgent\0", 32), 1000, 1000,
                          "KmoStatusAgent"}));
    ASSERT_TRUE(
        proc.add({std::to_string(service), std::string("com.kalmo.remote.KmoHostService\0", 32), 0, 0, "KmoHostService"}));
    // Makes the first question about the unit come back active, which turns the start into a
    // restart.
    running("system", Daemon + ".service");
    const LaunchdController controller(timing);
    std::string error;
    EXPECT_EQ(controller.startDaemon(Daemon, &error), 0) << error;
    // The active unit is disabled and stopped, asked for once more, and then goes through the same
    // reload and enable as a first start.
    EXPECT_EQ(calls(), (std::vector<std::string>{"is-active " + Daemon + ".service",
                                                 "--quiet disable --now " + Daemon + ".service",
                                                 "is-active " + Daemon + ".service", "--quiet daemon-reload",
                                                 "--quiet enable --now " + Daemon + ".service"}));
    EXPECT_TRUE(log.contains("Restarting service: " + Daemon));
    // The stop by systemctl succeeded, so the listed pids must not be signalled.
    EXPECT_FALSE(log.contains("Terminating process"));
    // The fixture shortens this pause, so the default is checked on a fresh object.
    EXPECT_EQ(SystemctlTiming{}.restartWait, std::chrono::seconds(3));
}

TEST(ChildProcess, StartsInItsWorkingFolderOrNotAtAll)
{
    Testing::TempDir dir("kmo-child");
    ASSERT_TRUE(dir.ok());
    // pwd prints the path with links resolved, so the temporary folder is resolved before the
    // comparison.
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    KmoChildProcess child;
    ASSERT_EQ(child.start("/bin/pwd", {}, KmoChildProcess::Output::Joined, false, folder), 0);
    // The output is read before waiting for the end, the order in which a child cannot get stuck
    // on a full pipe.
    EXPECT_EQ(child.readOutput(), folder + "\n");
    child.waitForEnd();
    KmoChildProcess unstarted;
    // The missing folder is reported by start itself as ENOENT, and the pid of -1 shows that no
    // child is left to wait for.
    EXPECT_EQ(unstarted.start("/bin/pwd", {}, KmoChildProcess::Output::Joined, false, folder + "/none"), ENOENT);
    EXPECT_EQ(unstarted.pid(), -1);
}

TEST(LoginSessions, GraphicalSessionsOfLogind)
{
    Testing::LogindMock logind;
    ASSERT_TRUE(logind.ok());
    Testing::LogCapture log;
    const LaunchdController controller;
    // Without any session the result is empty as an optional, not a list without entries.
    EXPECT_FALSE(controller.getLoginSessionInfo());
    // The greeter's session has uid 120 but is expected with user 0 below, while alice keeps her
    // 1000. The pid is the session's leader, and bob's tty session is left out.
    ASSERT_TRUE(logind.addSession({"c1", 120, "gdm", "greeter", "wayland", "", 900, false}));
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":0", 1500, true}));
    ASSERT_TRUE(logind.addSession({"c3", 1001, "bob", "user", "tty", "", 1600, false}));
    const std::optional<std::vector<LCProcessInfo>> sessions = controller.getLoginSessionInfo();
    ASSERT_TRUE(sessions);
    std::vector<std::vector<std::string>> seen;
    for (const LCProcessInfo& each : *sessions) {
        std::vector<std::string> row = triple(each);
        // Only the part from the session's name on is compared. If that part were missing, substr
        // would throw and the case would fail.
        row[2] = row[2].substr(row[2].find(" session "));
        seen.push_back(row);
    }
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"900", "0", " session c1"}, {"1500", "1000", " session c2"}}));
    EXPECT_TRUE(log.contains("Login sessions: pid_900, uid=0, cmd="));
}

TEST(Reboot, LogindIsAskedWithoutInteraction)
{
    Testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    Testing::LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    SystemctlTiming timing;
    // Cuts the pause before the request from its default, which is checked at the end of the case.
    timing.beforeReboot = std::chrono::milliseconds(1);
    const LaunchdController controller(timing);
    EXPECT_TRUE(controller.rebootSystem());
    // Exactly one request, with false for interactive, so logind will not ask anybody for
    // permission.
    EXPECT_EQ(logind.rebootCalls(), std::vector<bool>{false});

    Testing::LogCapture log;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The address now names a socket that does not exist, so no request can be sent; the call
    // returns false and logs the reason.
    EXPECT_FALSE(controller.rebootSystem());
    EXPECT_TRUE(log.contains("Reboot command failed: "));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(SystemctlTiming{}.beforeReboot, std::chrono::milliseconds(1500));
}

}  // namespace
