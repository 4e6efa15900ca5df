// The process list the login monitor and the installer wait on: our scan of
// /proc against running ps -e -o pid,uid,command and parsing its output by
// the same line rules, with 200 extra children of this program running.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LaunchdController.h"
#include "bench_ratio.h"

extern char** environ;

namespace {

// 200 sleeping children for the whole run.
class Children {
public:
    // Keeps only the pids that were really started, so a failed spawn lowers count() and leaves
    // nothing false to kill later.
    Children()
    {
        const char* argv[] = {"sleep", "100000", nullptr};
        for (int i = 0; i < 200; ++i) {
            pid_t pid = -1;
            if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
                m_pids.push_back(pid);
            }
        }
    }
    // Each child is waited for after its kill, so none is left as a zombie.
    ~Children()
    {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    size_t count() const { return m_pids.size(); }

private:
    std::vector<pid_t> m_pids;
};

// The children start at the first call and are shared by both benchmarks; being a static, they are
// stopped when the program exits normally.
Children& children()
{
    static Children running;
    return running;
}

void BM_Scan_FindRunningProcesses(benchmark::State& state)
{
    // Called before the loop so that starting the children is not timed.
    children();
    const FSpace::LaunchdController controller;
    size_t found = 0;
    for (auto _ : state) {
        found = controller.findRunningProcessesMatching("sleep 100000", nullptr).size();
        benchmark::DoNotOptimize(found);
    }
    // Reported by both benchmarks, so a difference in what the two ways find shows beside their
    // times.
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Scan_FindRunningProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ps_RunAndParse(benchmark::State& state)
{
    children();
    size_t found = 0;
    for (auto _ : state) {
        FILE* ps = ::popen("ps -e -o pid,uid,command", "r");
        std::string text;
        char buffer[16384];
        // Reads until end of file. If popen failed, the loop is not entered and the parser gets an
        // empty text.
        for (size_t n; ps != nullptr && (n = std::fread(buffer, 1, sizeof buffer, ps)) > 0;) {
            text.append(buffer, n);
        }
        if (ps != nullptr) {
            ::pclose(ps);
        }
        found = FSpace::LaunchdController::parseProcessList(text, "sleep 100000", nullptr).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
// Wall time is needed here because ps works in a process of its own, whose CPU time this thread's
// clock would not show. The scan uses the same clock so that the two can be divided.
BENCHMARK(BM_Ps_RunAndParse)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    if (const auto r = times.ratio("BM_Scan_FindRunningProcesses", "BM_Ps_RunAndParse")) {
        std::printf("scan of /proc / ps and parse: %.2fx (goal <= 0.5x)\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
