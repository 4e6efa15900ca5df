// The main of every test program. A failure outside any test (a suite's
// set-up or tear-down, such as a fixture server that did not start) ends the
// program at once with a non-zero status: left to itself, the framework would
// report the suite's tests as skipped, which ctest counts as a pass.
//
// A ctest entry runs a whole suite, so its time-out is the sum of its cases';
// a hung case is caught sooner here: each case, and each stretch between cases
// (suite set-up and tear-down, the program's start and end), gets
// KMO_CASE_TIMEOUT seconds (the environment variable of that name overrides the
// build's value, 0 turns the limit off), then the program aborts naming it,
// after killing the children it has running (testing/ChildRegistry.h). A
// program that a sanitizer ends (a report, a crash) kills them too.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void killChildren();

// The framework holds its own lock while it reports a result, so whether a test
// runs is tracked here rather than asked of it.
class FailOutsideTests : public ::testing::EmptyTestEventListener {
    std::atomic<bool> inTest_{false}; // results may come from a test's own threads

    void OnTestStart(const ::testing::TestInfo&) override { inTest_ = true; }
    void OnTestEnd(const ::testing::TestInfo&) override { inTest_ = false; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed() || inTest_) {
            return;
        }
        std::fprintf(stderr, "%s:%d: failure outside any test:\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
        std::fflush(nullptr);
        killChildren();
        _exit(1);
    }
};

#ifndef KMO_CASE_TIMEOUT
#define KMO_CASE_TIMEOUT 300
#endif

// The running children: a process id, negative for a process group. Slots
// are lock-free so that the alarm handler may read them.
constexpr int MaxChildren = 256;
std::atomic<pid_t> g_children[MaxChildren];

void signalChildren(int signal)
{
    for (std::atomic<pid_t>& slot : g_children) {
        const pid_t id = slot.load();
        if (id != 0) {
            kill(id, signal);
        }
    }
}

void killChildren() { signalChildren(SIGKILL); }

// What the alarm handler writes: only async-signal-safe calls may read it.
char g_running[512] = "the program's start";

// An alarm, not a thread: death tests fork, and a fork is only safe while the
// program runs one thread of its own.
class CaseTimeLimit : public ::testing::EmptyTestEventListener {
public:
    explicit CaseTimeLimit(unsigned seconds) : seconds_(seconds)
    {
        std::signal(SIGALRM, &CaseTimeLimit::expired);
        alarm(seconds_);
    }

private:
    unsigned seconds_;

    static void expired(int)
    {
        const char head[] = "\n*** no progress within the case time limit (KMO_CASE_TIMEOUT) in ";
        (void)!write(2, head, sizeof head - 1);
        (void)!write(2, g_running, std::strlen(g_running));
        (void)!write(2, "\n", 1);
        killChildren();
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    }

    void rearm(const char* what, const char* suite, const char* name)
    {
        alarm(0);
        std::snprintf(g_running, sizeof g_running, "%s%s%s%s", what, suite, name ? "." : "", name ? name : "");
        alarm(seconds_);
    }

    void OnTestSuiteStart(const ::testing::TestSuite& suite) override { rearm("the set-up of ", suite.name(), nullptr); }
    void OnTestStart(const ::testing::TestInfo& test) override { rearm("", test.test_suite_name(), test.name()); }
    void OnTestEnd(const ::testing::TestInfo& test) override { rearm("after ", test.test_suite_name(), test.name()); }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { rearm("the tear-down of ", suite.name(), nullptr); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { rearm("the program's end", "", nullptr); }
};

unsigned caseTimeLimit()
{
    const char* text = std::getenv("KMO_CASE_TIMEOUT");
    if (text == nullptr || *text == '\0') {
        return KMO_CASE_TIMEOUT;
    }
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(text, &end, 10);
    return *end == '\0' ? static_cast<unsigned>(seconds) : KMO_CASE_TIMEOUT;
}

} // namespace

// Present in sanitizer builds only.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

extern "C" void kmoTestChildStarted(pid_t pid, int group)
{
    const pid_t id = group ? -pid : pid;
    for (std::atomic<pid_t>& slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, id)) {
            return;
        }
    }
}

extern "C" void kmoTestChildEnded(pid_t pid)
{
    for (std::atomic<pid_t>& slot : g_children) {
        pid_t id = pid;
        if (!slot.compare_exchange_strong(id, 0)) {
            id = -pid;
            slot.compare_exchange_strong(id, 0);
        }
    }
}

// GLib and GIO are not built for ThreadSanitizer: their own worker thread
// (the settings backend's file monitor, started by every reading of the
// desktop's proxy settings) syncs by means the tool cannot see. Only races
// with a frame inside those libraries are passed over. Xlib, handling a lost
// server, unlocks its display lock once more than it locked it; only that
// misuse inside Xlib is passed over.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nmutex:libX11.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(&killChildren);
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailOutsideTests);
    if (const unsigned seconds = caseTimeLimit(); seconds > 0) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit(seconds));
    }
    const int result = RUN_ALL_TESTS();
    // A suite that keeps one X server for the whole program never ends it, so
    // that the Qt application on it need not end either: it ends here, asked
    // to (an X server then frees its display), not left to outlive the program.
    signalChildren(SIGTERM);
    return result;
}
