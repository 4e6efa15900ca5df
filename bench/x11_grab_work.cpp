// The window work of one screen grab on X11 (window-list refresh, capture
// selection, visible-area map, erasure at threshold 0) against what the grab
// itself costs: XShmGetImage of the whole 1920 x 1080 root. Both run on a
// private Xvfb with openbox and kmo_xwindow windows, half of them unshared.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "GrabAreaSlices.h"
#include "XvfbSession.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// A private screen with the given number of windows and a filter that follows it. ready stays
// false until both client processes have come up, and the benchmarks check it before using
// anything else.
struct Desktop {
    XvfbSession session;
    ChildProcess unshared, shared;
    std::shared_ptr<FOCApplicationFilter> filter;
    bool ready = false;

    // Half the windows in a process that appeared while new windows were not
    // shared, half in one that appeared after they were.
    explicit Desktop(int windows)
    {
        if (!session.start()) {
            std::fprintf(stderr, "no Xvfb: %s\n", session.logs().c_str());
            return;
        }
        filter = FOCApplicationFilter::defaultFilter();
        filter->initWithDefaultSettings(false, FOCSharingDefaults{}, session.display());  // new windows not shared
        filter->localClientWillStartSharing();
        if (!start(unshared, {"--many", std::to_string(windows / 2)})) {
            return;
        }
        // start() above returned after waiting for the first client's windows to enter the list,
        // so they were met under the old setting. Switching earlier could let them count as
        // shared.
        filter->setShowNewWindows(true);
        // The named window "big" is one of the second half, hence the 1 taken off: for 20 windows
        // the first process opens 10 and this one opens 1 + 9.
        if (!start(shared, {"--window", "big", "--geometry", "900x700+200+150", "--many",
                            std::to_string(windows - windows / 2 - 1)})) {
            return;
        }
        ready = true;
    }
    ~Desktop() { FOCMarkerView::resetSettings(); }

    // Starts a kmo_xwindow and waits until the list holds its windows.
    bool start(ChildProcess& client, std::vector<std::string> args)
    {
        args.insert(args.begin(), KMO_XWINDOW);
        std::string line;
        if (!session.spawn(client, args, true) || !client.readLine(line, 120000) || line.rfind("ready", 0) != 0) {
            std::fprintf(stderr, "kmo_xwindow did not start\n");
            return false;
        }
        std::vector<uint32_t> ids;
        std::istringstream in(line.substr(5));
        // Collects the decimal ids behind "ready" until the text runs out: "ready 11 12" gives 11
        // and 12. With no ids the wait below ends at once.
        for (uint32_t id = 0; in >> id;) {
            ids.push_back(id);
        }
        const auto list = filter->windowElements();
        size_t listed = 0;
        // Refreshes the list from the server and counts afresh on each try, up to 300 times with
        // 10 ms between, which makes about 3 s of pauses at most. It leaves as soon as all ids are
        // found.
        for (int tries = 0; tries < 300 && listed < ids.size(); ++tries) {
            list->updateWindowsAndLastChangedTag(nullptr);
            listed = 0;
            for (const uint32_t id : ids) {
                listed += list->findWindow(id) ? 1 : 0;
            }
            if (listed < ids.size()) {
                usleep(10000);
            }
        }
        if (listed < ids.size()) {
            std::fprintf(stderr, "only %zu of %zu windows listed\n", listed, ids.size());
        }
        return true;
    }
};

// Times the window work in the order of a grab: choose the windows to capture while filling the
// map of visible areas, update the marker windows, then erase what the map does not show.
void grabWork(benchmark::State& state)
{
    Desktop desktop(static_cast<int>(state.range(0)));
    if (!desktop.ready) {
        state.SkipWithError("no desktop");
        return;
    }
    const FOCRect screen{0, 0, 1920, 1080};
    // A grey picture of 8294400 bytes in place of a real grab, so that the erasure has pixels to
    // write to without the capture being timed here.
    std::vector<unsigned char> picture(1920 * 4 * 1080, 0x40);
    size_t captured = 0;
    for (auto _ : state) {
        // Made anew for each iteration, because the selection fills it and a map left from the
        // last round would carry over.
        GrabAreaSlices slices(screen.width, screen.height);
        // The lock spans the selection and the marker update, so both see the same state of the
        // filter. The erasure comes after the unlock, as it needs just the local map and picture.
        desktop.filter->lock();
        const auto ids = desktop.filter->windowListForRenderingIn(screen, &slices, true);
        desktop.filter->updateMarkerWindowsWithLock(desktop.filter);
        desktop.filter->unlock();
        slices.eraseInvisibleAreas(picture.data(), screen, screen, 1920 * 4, FOCAffineTransform{}, 0);
        // The list may be null, which counts as no captured windows. The counter shows the figure
        // of the last iteration, a check that the selection really found something.
        captured = ids ? ids->size() : 0;
        benchmark::DoNotOptimize(picture.data());
    }
    state.counters["captured"] = static_cast<double>(captured);
}

// The refresh from the server alone, the largest part of the window work.
void refreshOnly(benchmark::State& state)
{
    Desktop desktop(static_cast<int>(state.range(0)));
    if (!desktop.ready) {
        state.SkipWithError("no desktop");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(desktop.filter->windowElements()->updateWindowsAndLastChangedTag(nullptr));
    }
}

// The selection and the map from the list as it stands, without the server.
void selectionOnly(benchmark::State& state)
{
    Desktop desktop(static_cast<int>(state.range(0)));
    if (!desktop.ready) {
        state.SkipWithError("no desktop");
        return;
    }
    const FOCRect screen{0, 0, 1920, 1080};
    const auto list = desktop.filter->windowElements();
    // Taken once before the loop, so that every iteration works on the same windows and no refresh
    // is timed.
    const FOCWindowList windows = list->currentWindows();
    std::vector<unsigned char> picture(1920 * 4 * 1080, 0x40);
    for (auto _ : state) {
        GrabAreaSlices slices(screen.width, screen.height);
        slices.setBackgroundVisible(true);
        benchmark::DoNotOptimize(list->renderWindowIdsFrom(windows, screen, 29, &slices, nullptr, 0));
        slices.eraseInvisibleAreas(picture.data(), screen, screen, 1920 * 4, FOCAffineTransform{}, 0);
    }
}

// The yardstick for the other three. It builds the same desktop with the same number of windows,
// so that the server copies its root under the same conditions as those the window work ran in.
void shmGetImage(benchmark::State& state)
{
    Desktop desktop(static_cast<int>(state.range(0)));
    // Left null if the desktop did not start, so the one test below covers both failures; it stops
    // at the null before asking about the extension.
    Display* display = desktop.ready ? XOpenDisplay(desktop.session.display().c_str()) : nullptr;
    if (!display || !XShmQueryExtension(display)) {
        state.SkipWithError("no MIT-SHM");
        if (display) {
            XCloseDisplay(display);
        }
        return;
    }
    const int screenNumber = DefaultScreen(display);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screenNumber), DefaultDepth(display, screenNumber),
                                    ZPixmap, nullptr, &shm, 1920, 1080);
    // Sized from the header's own row length, which may include padding: at 32 bits a pixel 7680 *
    // 1080 bytes.
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    for (auto _ : state) {
        // A failed capture ends the run with an error, since its time would make the window work
        // look dearer or cheaper than it is.
        if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) {
            state.SkipWithError("XShmGetImage failed");
            break;
        }
        benchmark::DoNotOptimize(image->data);
    }
    // The server detaches first, then the header is freed and the memory unmapped. The connection
    // closes last, but still before desktop takes the server down on return.
    XShmDetach(display, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
}

}  // namespace

int main(int argc, char** argv)
{
    // Must precede every other Xlib call in a process that uses Xlib from several threads.
    XInitThreads();
    const auto setup = [] {
        for (const long windows : {20L, 100L}) {
            // The argument becomes part of the run's name, as in grab_window_work/ours/20, and the
            // report rebuilds the same name with runName.
            benchmark::RegisterBenchmark("grab_window_work/ours", grabWork)->Arg(windows)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("grab_window_parts/refresh", refreshOnly)->Arg(windows)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("grab_window_parts/selection_and_erase", selectionOnly)
                ->Arg(windows)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("grab_window_work/XShmGetImage", shmGetImage)
                ->Arg(windows)
                ->Unit(benchmark::kMicrosecond);
        }
    };
    return FBench::runBenchmarks(
        argc, argv,
        [](const FBench::RatioReporter& times) {
            std::printf("\nTime ratio, per-grab window work / XShmGetImage of the 1920 x 1080 root (goal <= 0.5)\n");
            for (const long windows : {20L, 100L}) {
                if (const auto r = times.ratio(FBench::runName("grab_window_work/ours", windows),
                                               FBench::runName("grab_window_work/XShmGetImage", windows))) {
                    std::printf("  %3ld windows, whole work            %8.3f\n", windows, *r);
                }
                // The parts are divided by the same capture time as the whole work above, so the
                // three figures for one window count can be compared directly.
                if (const auto r = times.ratio(FBench::runName("grab_window_parts/refresh", windows),
                                               FBench::runName("grab_window_work/XShmGetImage", windows))) {
                    std::printf("  %3ld windows, list refresh          %8.3f\n", windows, *r);
                }
                if (const auto r = times.ratio(FBench::runName("grab_window_parts/selection_and_erase", windows),
                                               FBench::runName("grab_window_work/XShmGetImage", windows))) {
                    std::printf("  %3ld windows, selection, map, erase %8.3f\n", windows, *r);
                }
            }
        },
        setup);
}
