// The test main's case time limit: a hung case ends its program, and the
// children the case started end with it rather than holding ctest's pipe; so
// do those of a program that a sanitizer ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "TransportTestKit.h"

namespace FSpace::Testing {
namespace {

constexpr const char* PidsVariable = "KMO_TIME_LIMIT_PIDS";
constexpr const char* EndVariable = "KMO_TIME_LIMIT_END";

// Gone, or dead and waiting for a parent that will not reap it.
bool ended(pid_t pid)
{
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

TEST(CaseTimeLimit, AProgramEndedInACaseEndsItsChildren)
{
    if (const char* pids = std::getenv(PidsVariable)) {
        // The program under test: two children of either kind, then its end.
        ChildProcess own;
        ASSERT_TRUE(own.start({"sleep", "300"}, false));
        FTest::FTestProcess group({"sleep", "300"});
        ASSERT_TRUE(group.started());
        std::ofstream(pids) << own.pid() << ' ' << group.pid() << '\n';
        if (std::string(std::getenv(EndVariable)) == "crash") {
            raise(SIGSEGV);
        }
        for (;;) {
            pause();
        }
    }

    struct Case {
        const char* end;
        bool run;
    };
    // A crash is caught only where a sanitizer reports it.
    for (const Case& c : {Case{"hang", true}, Case{"crash", Sanitized}}) {
        if (!c.run) {
            continue;
        }
        SCOPED_TRACE(c.end);
        const std::string pids = (std::filesystem::temp_directory_path() /
                                  ("kmo-time-limit-" + std::to_string(getpid()))).string();
        std::filesystem::remove(pids);
        ChildProcess program;
        setenv(PidsVariable, pids.c_str(), 1);
        setenv(EndVariable, c.end, 1);
        setenv("KMO_CASE_TIMEOUT", "2", 1);
        const bool started =
            program.start({"/proc/self/exe", "--gtest_filter=CaseTimeLimit.AProgramEndedInACaseEndsItsChildren"}, false);
        unsetenv(PidsVariable);
        unsetenv(EndVariable);
        unsetenv("KMO_CASE_TIMEOUT");
        ASSERT_TRUE(started);
        const int status = program.wait(120000);
        if (std::string(c.end) == "hang") {
            EXPECT_EQ(status, 128 + SIGABRT);
        } else {
            EXPECT_NE(status, 0);
        }

        std::ifstream in(pids);
        pid_t own = 0;
        pid_t group = 0;
        ASSERT_TRUE(in >> own >> group);
        std::filesystem::remove(pids);
        for (const pid_t child : {own, group}) {
            EXPECT_TRUE(waitUntil([&] { return ended(child); }, 20000)) << child;
        }
    }
}

}  // namespace
}  // namespace FSpace::Testing
