// The grabber's capture path on a private Xvfb against the X calls it is
// built on: XShmGetImage of a damage-sized rectangle and of the whole root
// beside plain XGetImage; a grab plus its frame at 1 %, 10 % and 100 % of the
// screen changed against XShmGetImage of the same area plus one memcpy; the
// desktop thumbnail against XShmGetImage of the root, fresh and cached.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "PlatUserDefaults.h"
#include "XvfbSession.h"
#include "bench_ratio.h"
#include "osx_grabber.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// The changed window's size for each share of the screen, in percent.
struct Share {
    long percent;
    int width;
    int height;
};
constexpr Share kShares[] = {{1, 192, 108}, {10, 607, 342}, {100, 1920, 1080}};

const Share& shareOf(long percent)
{
    for (const Share& s : kShares) {
        if (s.percent == percent) {
            return s;
        }
    }
    return kShares[0];
}

// One Xvfb with a window to repaint and the benchmark's own connection.
struct Screen {
    XvfbSession session;
    ChildProcess client;
    unsigned long window = 0;
    Display* display = nullptr;
    TempDir defaults{"kmo-bench-defaults"};

    bool start(int width, int height)
    {
        if (!session.start()) {
            std::fprintf(stderr, "no Xvfb: %s\n", session.logs().c_str());
            return false;
        }
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
        if (!session.spawn(client, {KMO_XWINDOW, "--window", "changed", "--geometry", geometry, "--override",
                                    "--color", "3366CC"},
                           true)) {
            return false;
        }
        std::string line;
        if (!client.readLine(line, 60000) || line.rfind("ready", 0) != 0) {
            return false;
        }
        std::istringstream(line.substr(5)) >> window;
        display = XOpenDisplay(session.display().c_str());
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        return display != nullptr;
    }
    void flip(unsigned long colour)
    {
        XSetWindowBackground(display, window, colour);
        XClearWindow(display, window);
        XSync(display, False);
    }
    ~Screen()
    {
        if (display) {
            XCloseDisplay(display);
        }
        FOCMarkerView::resetSettings();
    }
};

// A root-sized MIT-SHM image of the benchmark's own.
struct ShmImage {
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    Display* display = nullptr;

    bool make(Display* d, int width, int height)
    {
        display = d;
        if (!XShmQueryExtension(d)) {
            return false;
        }
        const int screen = DefaultScreen(d);
        image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
        shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        XShmAttach(d, &shm);
        XSync(d, False);
        shmctl(shm.shmid, IPC_RMID, nullptr);
        return true;
    }
    ~ShmImage()
    {
        if (image) {
            XShmDetach(display, &shm);
            XDestroyImage(image);
            shmdt(shm.shmaddr);
        }
    }
};

void xshmArea(benchmark::State& state)
{
    const Share& s = state.range(0) == 0 ? Share{0, 200, 200} : shareOf(state.range(0));
    Screen screen;
    ShmImage shm;
    if (!screen.start(16, 16) || !shm.make(screen.display, s.width, s.height)) {
        state.SkipWithError("no Xvfb with MIT-SHM");
        return;
    }
    std::vector<unsigned char> copy(static_cast<size_t>(s.width) * s.height * 4);
    const bool withCopy = state.range(1) != 0;
    for (auto _ : state) {
        XShmGetImage(screen.display, DefaultRootWindow(screen.display), shm.image, 0, 0, AllPlanes);
        if (withCopy) {
            for (int y = 0; y < s.height; ++y) {
                std::memcpy(copy.data() + static_cast<size_t>(y) * s.width * 4,
                            shm.image->data + static_cast<size_t>(y) * shm.image->bytes_per_line,
                            static_cast<size_t>(s.width) * 4);
            }
        }
        benchmark::DoNotOptimize(copy.data());
    }
}

void xgetimageRoot(benchmark::State& state)
{
    Screen screen;
    if (!screen.start(16, 16)) {
        state.SkipWithError("no Xvfb");
        return;
    }
    for (auto _ : state) {
        XImage* image = XGetImage(screen.display, DefaultRootWindow(screen.display), 0, 0, 1920, 1080, AllPlanes,
                                  ZPixmap);
        benchmark::DoNotOptimize(image);
        XDestroyImage(image);
    }
}

struct GrabberOnScreen {
    Screen screen;
    std::shared_ptr<FOCApplicationFilter> filter;
    std::unique_ptr<osx_grabber> grabber;
    std::atomic<int64_t> now{1000000};

    bool start(int width, int height)
    {
        if (!screen.start(width, height)) {
            return false;
        }
        FOCMarkerView::resetSettings();
        filter = FOCApplicationFilter::defaultFilter();
        filter->initWithDefaultSettings(true, FOCSharingDefaults{}, screen.session.display());
        grabber = std::make_unique<osx_grabber>(filter, screen.session.display());
        grabber->setClockForTests(
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now.load())); });
        return grabber->connected() && frame();
    }
    // sync: wait for the event thread to take in the damage first (the
    // timed loop does that before the clock runs: the send thread never waits).
    bool frame(bool sync = true)
    {
        now += 1000;
        if (sync) {
            grabber->syncEvents();
        }
        if (!grabber->detectChanges()) {
            return false;
        }
        FWinRect r = grabber->getChangedRectangleBounds();
        FRef<TFBinary<unsigned char>> diff, full;
        unsigned int width = 0;
        grabber->getFrameData(r, diff, full, width, true, false, false);
        return !diff.isNull();
    }
    ~GrabberOnScreen()
    {
        grabber.reset();
        filter.reset();
    }
};

void grabAndFrame(benchmark::State& state)
{
    const Share& s = shareOf(state.range(0));
    GrabberOnScreen g;
    if (!g.start(s.width, s.height)) {
        state.SkipWithError("no grabber");
        return;
    }
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        state.PauseTiming();
        colour ^= 0x00FF00;
        g.screen.flip(colour);
        g.grabber->syncEvents();
        state.ResumeTiming();
        if (!g.frame(false)) {
            state.SkipWithError("no change found");
            break;
        }
    }
}

void thumbnail(benchmark::State& state)
{
    const bool cached = state.range(0) != 0;
    GrabberOnScreen g;
    if (!g.start(400, 300)) {
        state.SkipWithError("no grabber");
        return;
    }
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            colour ^= 0x00FF00;
            g.screen.flip(colour);
            g.grabber->syncEvents();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(g.grabber->GetMonitorThumbnail(160, 120));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    XInitThreads();
    const auto setup = [] {
        benchmark::RegisterBenchmark("capture/XShmGetImage_200x200", xshmArea)->Args({0, 0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("capture/XShmGetImage_root", xshmArea)->Args({100, 0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("capture/XGetImage_root", xgetimageRoot)->Unit(benchmark::kMicrosecond);
        for (const Share& s : kShares) {
            benchmark::RegisterBenchmark("frame/ours_grab_and_frame", grabAndFrame)->Arg(s.percent)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("frame/XShmGetImage_and_memcpy", xshmArea)
                ->Args({s.percent, 1})
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark("thumbnail/ours_160x120", thumbnail)->Arg(0)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("thumbnail/ours_160x120_cached", thumbnail)->Arg(1)->Unit(benchmark::kMicrosecond);
    };
    return FBench::runBenchmarks(
        argc, argv,
        [](const FBench::RatioReporter& times) {
            std::printf("\nCapture, XShmGetImage against plain XGetImage of the 1920 x 1080 root\n");
            if (const auto r = times.ratio("capture/XShmGetImage_root/100/0", "capture/XGetImage_root")) {
                std::printf("  XShmGetImage / XGetImage              %8.3f\n", *r);
            }
            if (const auto r = times.ratio("capture/XShmGetImage_200x200/0/0", "capture/XShmGetImage_root/100/0")) {
                std::printf("  200 x 200 / whole root (XShmGetImage) %8.3f\n", *r);
            }
            std::printf("\nGrab + frame / (XShmGetImage of the area + memcpy) (goal <= 1.5)\n");
            for (const Share& s : kShares) {
                if (const auto r = times.ratio(FBench::runName("frame/ours_grab_and_frame", s.percent),
                                               "frame/XShmGetImage_and_memcpy/" + std::to_string(s.percent) + "/1")) {
                    std::printf("  %3ld %% changed                       %8.3f\n", s.percent, *r);
                }
            }
            std::printf("\nThumbnail 160 x 120 / XShmGetImage of the root (goal <= 3, cached <= 0.05)\n");
            if (const auto r = times.ratio("thumbnail/ours_160x120/0", "capture/XShmGetImage_root/100/0")) {
                std::printf("  fresh                                 %8.3f\n", *r);
            }
            if (const auto r = times.ratio("thumbnail/ours_160x120_cached/1", "capture/XShmGetImage_root/100/0")) {
                std::printf("  cached                                %8.3f\n", *r);
            }
        },
        setup);
}
