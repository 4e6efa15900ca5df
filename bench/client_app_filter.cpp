// The application filter pane's 1.5 s refresh with 100 managed kmo_xwindow
// windows (10 processes of 10) under Xvfb and openbox, against one
// "wmctrl -lpG" run listing the same windows (its start-up included, as every
// refresh through the tool pays it). The tick re-reads the window list from
// the server and reloads the pane's lists only when it changed.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeView>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "ApplicationFilterController.h"
#include "ExpandableContentItem.h"
#include "XvfbSession.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Client;
using namespace FSpace::Testing;

namespace {

constexpr int kProcesses = 10;
constexpr int kWindowsEach = 10;

// One server with the windows for every benchmark of the run.
struct Desktop {
    Desktop()
    {
        unsetProxyEnvironment();
        if (!session.start())
            return;
        clients.resize(kProcesses);
        for (auto& client : clients) {
            client = std::make_unique<ChildProcess>();
            std::string line;
            if (!session.spawn(*client, {KMO_XWINDOW, "--many-managed", std::to_string(kWindowsEach)}, true) ||
                !client->readLine(line, 120000) || line.rfind("ready", 0) != 0)
                return;
            std::istringstream in(line.substr(5));
            unsigned long id = 0;
            while (in >> id)
                windows.push_back(id);
        }
        ready = true;
    }
    XvfbSession session;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    std::vector<unsigned long> windows;
    bool ready = false;
};

Desktop& desktop()
{
    static Desktop instance;
    return instance;
}

struct Pane {
    Pane()
    {
        area.resize(253, 300);
        pane.awakeInSideBar(&area, nullptr);
        pane.initWithDefaultSettings(true, {}, desktop().session.display());
        pane.initUpdateWindowsTimer();
    }
    ExpandableContentItem area;
    ApplicationFilterController pane;
};

// The desktop, or none after the state was told why.
Desktop* readyDesktop(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready)
        state.SkipWithError("no Xvfb desktop");
    return d.ready ? &d : nullptr;
}

void BM_AppFilterPane_Tick(benchmark::State& state)
{
    if (!readyDesktop(state))
        return;
    Pane p;
    p.pane.updateWindows();
    for (auto _ : state)
        p.pane.updateWindows();
    const int listed = p.pane.outline_view->model()->rowCount({});
    if (listed < kProcesses)
        state.SkipWithError("the pane misses applications");
    state.counters["applications"] = listed;
}

void BM_Wmctrl_List(benchmark::State& state)
{
    Desktop* d = readyDesktop(state);
    if (!d)
        return;
    size_t lines = 0;
    for (auto _ : state) {
        const std::string out = d->session.run({"wmctrl", "-lpG"});
        lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
        benchmark::DoNotOptimize(lines);
    }
    if (lines < static_cast<size_t>(kProcesses * kWindowsEach))
        state.SkipWithError("wmctrl misses windows");
    state.counters["windows"] = static_cast<double>(lines);
}

BENCHMARK(BM_AppFilterPane_Tick)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wmctrl_List)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times, pane refresh / wmctrl -lpG, %d windows (above 1 means ours is slower)\n",
                kProcesses * kWindowsEach);
    if (const auto r = times.ratio("BM_AppFilterPane_Tick", "BM_Wmctrl_List"))
        std::printf("  tick, unchanged list   %10.5f\n", *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return FBench::runBenchmarks(argc, argv, printRatios);
}
