// The KalmoDesk program started as root before anyone logged in, joined to
// kmo_loopback_server on a temporary root: once a graphical login appears
// in the login records the whole process becomes that user, or logs why
// it cannot.

#include "LoopbackServerProcess.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

using namespace FSpace::Testing;

namespace {

// Every file of the log folder, one after the other.
std::string logsIn(const std::string& folder)
{
    std::string all;
    std::error_code error;
    // Passing error makes a folder that cannot be opened an empty range instead of an exception,
    // so a caller polling for a line just gets "" and tries again.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file())
            all += readFile(entry.path().string());
    return all;
}

// The record line utmpdump reads back: a user process on display :0.
std::string displayLogin(const std::string& user)
{
    char text[256];
    // %-8s pads short names and never cuts long ones: "daemon" gets two spaces, while the 15
    // characters of "kmo-nobody-here" go in whole.
    std::snprintf(text, sizeof text, "[7] [04001] [:0  ] [%-8s] [:0          ] [:0                  ] "
                                     "[0.0.0.0        ] [2026-12-20T05:00:00,000000+00:00]\n", user.c_str());
    return text;
}

// Turns the text form into the binary records at path, replacing what was there. The shell is
// needed for the redirections; both paths go in as $0 and $1, so their characters are not parsed
// as shell code. Empty text gives a records file without a login.
bool writeLoginRecords(const std::string& path, const std::string& text)
{
    if (!writeFile(path + ".txt", text))
        return false;
    ChildProcess dump;
    if (!dump.start({"sh", "-c", "utmpdump -r < \"$0\" > \"$1\"", path + ".txt", path}, false))
        return false;
    return dump.wait(30000) == 0;
}

// The line of /proc/<pid>/status that begins with the field.
std::string statusLine(pid_t pid, const std::string& field)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The newline before the field ties the match to a line's start. The very first line of the
    // file therefore cannot be found this way.
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? std::string() : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST(KalmoDeskPreLogin, TheClientBecomesTheUserWhoLogsInOrSaysWhyNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs only as root: the client switches users only when started as root";
    struct Case {
        const char* user;
        const char* line;
        bool switched;
    };
    // daemon has a usable home folder. The home of nobody does not exist, so the folder change
    // fails with errno 2 but the ids must change all the same. The last name has no passwd entry,
    // so the process has to stay root.
    for (const Case& c :
         {Case{"daemon", "Changed effective userId (1), effective group id (1) and current working dir (/usr/sbin)", true},
          Case{"nobody", "Failed to change current directory to: /nonexistent, errno: 2", true},
          Case{"kmo-nobody-here", "Cannot change effective user id, No passwd entry found for given agent user:"
                                  "kmo-nobody-here",
               false}}) {
        SCOPED_TRACE(c.user);
        TempDir root{"kalmodesk-prelogin-root"};
        TempDir home{"kalmodesk-prelogin-home"};
        TempDir logs{"kalmodesk-prelogin-logs"};
        TempDir bundle{"kalmodesk-prelogin-bundle"};
        ASSERT_FALSE(copyKalmoDesk(bundle));
        std::filesystem::create_directories(root.file("var/run"));
        const std::string records = root.file("var/run/utmp");
        // The records start out empty, so the program joins with nobody logged in and the login
        // written later is a real change.
        ASSERT_TRUE(writeLoginRecords(records, ""));
        LoopbackServerProcess server;
        ASSERT_TRUE(server.start(home.file("server.txt"))) << server.lines();
        ASSERT_TRUE(writeFile(bundle.file("moduleconfig.xml"), server.moduleConfig()));
        ScopedEnv iv("KMO_PACKAGER_IV", server.iv().c_str());
        ScopedEnv prefix("KMO_ROOT_PREFIX", root.path().c_str());
        ScopedEnv homeVariable("HOME", home.path().c_str());
        ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
        ChildProcess program;
        ASSERT_TRUE(program.start({bundle.file("KalmoDesk"), "-transferlog:\"" + logs.path() + "\"", "-useconfigxml",
                                   "-sid:123456789", "-sessionclientname:Ann Lee"},
                                  false, home.file("stderr.txt")));
        ASSERT_TRUE(waitUntil([&] { return logsIn(logs.path()).find("Session window shown: 123456789") !=
                                           std::string::npos; },
                              60000, 20))
            << logsIn(logs.path()) << readFile(home.file("stderr.txt"));
        // The four numbers are the real, effective, saved and filesystem ids; all are still root
        // after the join.
        EXPECT_EQ(statusLine(program.pid(), "Uid"), "Uid:\t0\t0\t0\t0");

        ASSERT_TRUE(writeLoginRecords(records, displayLogin(c.user)));
        // This log line is the cue for the checks below, which read the ids once without waiting
        // further.
        ASSERT_TRUE(waitUntil([&] { return logsIn(logs.path()).find(c.line) != std::string::npos; }, 60000, 20))
            << logsIn(logs.path());
        if (std::string(c.user) == "daemon") {
            // With the saved id changed too, no root id is left to switch back to.
            EXPECT_EQ(statusLine(program.pid(), "Uid"), "Uid:\t1\t1\t1\t1");
            EXPECT_EQ(statusLine(program.pid(), "Gid"), "Gid:\t1\t1\t1\t1");
            EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/cwd"), "/usr/sbin");
        } else if (c.switched) {
            EXPECT_EQ(statusLine(program.pid(), "Uid"), "Uid:\t65534\t65534\t65534\t65534");
        } else {
            EXPECT_EQ(statusLine(program.pid(), "Uid"), "Uid:\t0\t0\t0\t0");
        }
        // The program must still end with 0 on SIGTERM, whether the switch worked or not.
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
    }
}

}  // namespace
