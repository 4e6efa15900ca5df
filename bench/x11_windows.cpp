// The window list's refresh from the X server with 100 managed kmo_xwindow
// windows under Xvfb and openbox, against one "wmctrl -lpG" run listing the
// same windows (its start-up included, as every refresh of the tool pays it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "FOCWindowElements.h"
#include "XvfbSession.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int kWindows = 100;

// One server with the windows for every benchmark of the run.
struct Desktop {
    Desktop()
    {
        unsetProxyEnvironment();
        if (!session.start()) {
            return;
        }
        if (!session.spawn(client, {KMO_XWINDOW, "--many-managed", std::to_string(kWindows)}, true)) {
            return;
        }
        std::string line;
        // The prefix test accepts a line such as "ready 100" but not one that holds "ready"
        // further in.
        ready = client.readLine(line, 120000) && line.rfind("ready", 0) == 0;
    }
    // Members are destroyed in reverse order, so the client goes before the session it was spawned
    // in.
    XvfbSession session;
    ChildProcess client;
    bool ready = false;
};

Desktop& desktop()
{
    // Built on the first call, so a run that executes neither benchmark starts no server. A failed
    // start is not tried again: ready stays false and both benchmarks skip.
    static Desktop instance;
    return instance;
}

void BM_X11_WindowListRefresh(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb desktop");
        return;
    }
    // Constructed before the timed loop, so only the refreshes are measured, not the set-up of the
    // list.
    FOCWindowElements list(d.session.display());
    size_t listed = 0;
    for (auto _ : state) {
        listed = list.updateWindowsAndLastChangedTag(nullptr).size();
        benchmark::DoNotOptimize(listed);
    }
    // A lower bound, since the desktop may list windows of its own: 101 passes, 99 is reported as
    // an error.
    if (listed < static_cast<size_t>(kWindows)) {
        state.SkipWithError("the list misses windows");
    }
    state.counters["windows"] = static_cast<double>(listed);
}

void BM_Wmctrl_List(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb desktop");
        return;
    }
    size_t lines = 0;
    for (auto _ : state) {
        const std::string out = d.session.run({"wmctrl", "-lpG"});
        // Counts one window for each newline of the output.
        lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
        benchmark::DoNotOptimize(lines);
    }
    if (lines < static_cast<size_t>(kWindows)) {
        state.SkipWithError("wmctrl misses windows");
    }
    state.counters["windows"] = static_cast<double>(lines);
}

// Wall-clock time is used because wmctrl works in a child process, whose CPU time would not show
// in this process's own.
BENCHMARK(BM_X11_WindowListRefresh)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wmctrl_List)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times, window-list refresh / wmctrl -lpG, %d windows (above 1 means ours is slower)\n",
                kWindows);
    if (const auto r = times.ratio("BM_X11_WindowListRefresh", "BM_Wmctrl_List")) {
        std::printf("  refresh vs wmctrl %10.5f\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
