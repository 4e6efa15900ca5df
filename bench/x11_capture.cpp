// The grabber's capture path on a private Xvfb against the X calls it is
// built on: XShmGetImage of a damage-sized rectangle and of the whole root
// beside plain XGetImage; a grab plus its frame at 1 %, 10 % and 100 % of the
// screen changed against XShmGetImage of the same area plus one memcpy; the
// desktop thumbnail against XShmGetImage of the root, fresh and cached. Two
// floors beside them: the frame's pass over a whole screen in memory (it reads
// the grab and the back buffer and writes the difference) against a memcpy of
// the same pictures, and XShmGetImage of the root followed by one read of its
// pixels, which a thumbnail cannot do without.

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
#include "GrabbedImageData.h"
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
// The sides grow with the square root of the share, so that the area gives the percentage of a
// 1920 x 1080 root: 192 x 108 is 20736 of 2073600 pixels, 1 %, and 607 x 342 is 207594, just over
// 10 %.
constexpr Share kShares[] = {{1, 192, 108}, {10, 607, 342}, {100, 1920, 1080}};

// Returns a reference into the constant table, so it stays valid for the whole run. A percentage
// that is not in the table gets the first entry, the 1 % window.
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
    // Declared first so that it is destroyed last: the client and the connection both need the
    // server while they shut down.
    XvfbSession session;
    ChildProcess client;
    unsigned long window = 0;
    Display* display = nullptr;
    TempDir defaults{"kmo-bench-defaults"};

    // Brings up the server, then the window, then the connection. A failure part way needs no
    // cleanup here, because the destructor closes the display only if it was opened and the
    // members end by themselves.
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
        // Skips the five letters of "ready" and reads the window id behind them as a decimal
        // number: "ready 4194305" gives 4194305. Without a number the stream writes 0.
        std::istringstream(line.substr(5)) >> window;
        display = XOpenDisplay(session.display().c_str());
        // Done before GrabberOnScreen makes its filter and grabber, so that settings looked up
        // from then on go to the temporary folder and not to the user's own.
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        return display != nullptr;
    }
    // Setting the background changes no pixels; the clear paints them. XSync then waits until the
    // server has carried out both requests, so a grab made after this returns finds the new
    // colour.
    void flip(unsigned long colour)
    {
        XSetWindowBackground(display, window, colour);
        XClearWindow(display, window);
        XSync(display, False);
    }
    ~Screen()
    {
        // This body runs before the members are destroyed, so the server still answers. Xlib ends
        // the whole process when it finds its connection broken.
        if (display) {
            XCloseDisplay(display);
        }
        FOCMarkerView::resetSettings();
    }
};

// A root-sized MIT-SHM image of the benchmark's own.
struct ShmImage {
    // The XImage keeps a pointer to this record and XShmGetImage reads the segment through it, so
    // a ShmImage must stay at its address once made.
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    Display* display = nullptr;

    // The image header comes first because its bytes_per_line decides the size of the segment; at
    // 32 bits a pixel, 1920 x 1080 needs 7680 * 1080 = 8294400 bytes. Returns false, with image
    // still null, if the server lacks MIT-SHM.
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
        // Waits until the server has handled the attach, so that it holds the segment before the
        // id is marked for removal.
        XSync(d, False);
        // A marked segment lives on until its last user detaches, so the kernel frees it even if
        // the benchmark is killed.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        return true;
    }
    // The server lets go first, then the header is freed, then this process unmaps the memory.
    // XDestroyImage leaves the pixels of a shared-memory image alone, hence the separate shmdt.
    // The display must still be open here.
    ~ShmImage()
    {
        if (image) {
            XShmDetach(display, &shm);
            XDestroyImage(image);
            shmdt(shm.shmaddr);
        }
    }
};

// Serves four of the registered names. range(0) is a percentage from kShares, or 0 for a 200 x 200
// area; range(1) picks what follows the capture inside the timed loop.
void xshmArea(benchmark::State& state)
{
    // The two branches differ in kind, so the result is a copy of the Share, and the reference
    // keeps that copy alive to the end of the function.
    const Share& s = state.range(0) == 0 ? Share{0, 200, 200} : shareOf(state.range(0));
    // The order of these two matters: shm is destroyed first and detaches over the connection that
    // screen closes afterwards. The window can be tiny, since nothing is repainted in this
    // benchmark.
    Screen screen;
    ShmImage shm;
    if (!screen.start(16, 16) || !shm.make(screen.display, s.width, s.height)) {
        state.SkipWithError("no Xvfb with MIT-SHM");
        return;
    }
    // Allocated and zeroed ahead of the loop, so that the first touch of its pages is not timed as
    // part of the copy.
    std::vector<unsigned char> copy(static_cast<size_t>(s.width) * s.height * 4);
    // range(1): 0 the capture alone, 1 with a copy of its rows, 2 with one
    // read of its pixels.
    const bool withCopy = state.range(1) == 1;
    const bool withRead = state.range(1) == 2;
    for (auto _ : state) {
        // The call takes its size from the image, so a 200 x 200 image fetches the top-left 200 x
        // 200 pixels of the root. It returns after the server's reply, when the pixels are in the
        // segment.
        XShmGetImage(screen.display, DefaultRootWindow(screen.display), shm.image, 0, 0, AllPlanes);
        if (withRead) {
            uint64_t sum = 0;
            for (int y = 0; y < s.height; ++y) {
                const auto* row = reinterpret_cast<const unsigned char*>(shm.image->data) +
                                  static_cast<size_t>(y) * shm.image->bytes_per_line;
                // Reads whole groups of eight bytes: a row of 1920 pixels is 7680 bytes, or 960
                // reads. With an odd width the last pixel would be left out, as for 607, where 303
                // reads cover 2424 of 2428 bytes.
                for (size_t i = 0; i + 8 <= static_cast<size_t>(s.width) * 4; i += 8) {
                    uint64_t v;
                    std::memcpy(&v, row + i, 8);
                    sum += v;
                }
            }
            benchmark::DoNotOptimize(sum);
        }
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

// The baseline without shared memory: the pixels come through the connection into an image
// allocated for the call, so allocating and freeing it are part of the measured cost.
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

// Pictures of the whole screen in memory, more of them than the caches hold.
constexpr int kMemoryPictures = 4;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// 8294400 bytes a picture, so four pictures take about 33 MB. The cast comes first so that the
// product is computed as size_t.
constexpr size_t kScreenBytes = static_cast<size_t>(kScreenWidth) * kScreenHeight * 4;

// The frame of a whole-screen grab against a back buffer that differs in
// every other pixel: the pass the grabber makes for a screen that changed
// all over, without the X server.
void framePassInMemory(benchmark::State& state)
{
    const FOCRect area{0, 0, kScreenWidth, kScreenHeight};
    // FWinRect takes its right and bottom edges as inclusive, 1919 and 1079, where FOCRect above
    // takes a width and a height.
    const FRef<FEngineMonitor> monitor(new FEngineMonitor{0, true, FWinRect(0, 0, kScreenWidth - 1, kScreenHeight - 1)});
    std::vector<FReference<process::grabbed_argb_image_data>> grabs;
    for (int i = 0; i < kMemoryPictures; ++i) {
        std::vector<uint32_t> old(kScreenBytes / 4);
        for (size_t p = 0; p < old.size(); ++p) {
            // Multiplying by a large odd number scatters the colours, so that neighbouring pixels
            // differ; the mask clears the top byte. Pixel 1 becomes 0x9E3779B1 & 0x00FFFFFF =
            // 0x003779B1.
            old[p] = static_cast<uint32_t>(p * 2654435761u) & 0x00FFFFFFu;
        }
        const FRef<process::grab_back_buffer> back(new process::grab_back_buffer(
            area, reinterpret_cast<const unsigned char*>(old.data()), kScreenBytes, kScreenWidth * 4, monitor));
        back->asCaptured = true;
        FReference<process::grabbed_argb_image_data> grab(
            new process::grabbed_argb_image_data(nullptr, area, area, false, monitor, back));
        grab->keyStandIn = process::kGrabKeyStandIn;
        grab->keyColour = process::kGrabKeyColour;
        grab->unchangedOutsideChanged = true;
        for (size_t p = 0; p < old.size(); ++p) {
            // Even pixels get some bits flipped and so are certain to differ from the back buffer,
            // while odd ones stay equal. Pixel 0 goes from 0 to 0x00102030 and pixel 1 keeps
            // 0x003779B1.
            const uint32_t v = p % 2 ? old[p] : old[p] ^ 0x00102030u;
            std::memcpy(grab->pixels.data() + p * 4, &v, 4);
        }
        grabs.push_back(grab);
    }
    const FWinRect request(0, 0, kScreenWidth - 1, kScreenHeight - 1);
    int next = 0;
    for (auto _ : state) {
        FRef<TFBinary<unsigned char>> difference, full;
        unsigned int width = 0;
        bool replaced = false;
        osx_grabber::prepare_frame(*grabs[static_cast<size_t>(next)], request, difference, full, width, true, false,
                                   &replaced);
        // Stops with an error if the call took another path or gave no difference, since its time
        // would then not be that of a whole-screen pass.
        if (!replaced || difference.isNull()) {
            state.SkipWithError("not the whole-screen pass");
            break;
        }
        benchmark::DoNotOptimize(difference->Data());
        // Goes round the pictures 0, 1, 2, 3, 0, so that three others have passed through the
        // caches before one is used again.
        next = (next + 1) % kMemoryPictures;
    }
}

// A copy of each row of a whole-screen picture into another: reads one
// picture and writes one.
void memcpyInMemory(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> from, to;
    for (int i = 0; i < kMemoryPictures; ++i) {
        from.emplace_back(kScreenBytes, static_cast<unsigned char>(i + 1));
        // The targets are written here already, which keeps the page faults of fresh memory out of
        // the timed copies.
        to.emplace_back(kScreenBytes, 0);
    }
    int next = 0;
    const size_t rowBytes = static_cast<size_t>(kScreenWidth) * 4;
    for (auto _ : state) {
        const auto& f = from[static_cast<size_t>(next)];
        auto& t = to[static_cast<size_t>(next)];
        for (size_t y = 0; y < kScreenHeight; ++y) {
            std::memcpy(t.data() + y * rowBytes, f.data() + y * rowBytes, rowBytes);
        }
        benchmark::DoNotOptimize(t.data());
        next = (next + 1) % kMemoryPictures;
    }
}

// A real grabber watching the private screen, driven by a clock that the benchmark moves. The
// clock callback holds this object's address, so it must not be moved after start.
struct GrabberOnScreen {
    Screen screen;
    std::shared_ptr<FOCApplicationFilter> filter;
    std::unique_ptr<osx_grabber> grabber;
    // Milliseconds of the made-up clock. Atomic, so that a thread of the grabber may read it while
    // frame() advances it.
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
        // Takes one frame before any timing, so that the first picture after start-up is not among
        // the measured ones.
        return grabber->connected() && frame();
    }
    // sync: wait for the event thread to take in the damage first (the
    // timed loop does that before the clock runs: the send thread never waits).
    bool frame(bool sync = true)
    {
        // A whole second passes on the made-up clock for each frame, well beyond the shipped
        // deferral of 150 ms, so a grab is due without any real waiting.
        now += 1000;
        if (sync) {
            grabber->syncEvents();
        }
        if (!grabber->detectChanges()) {
            return false;
        }
        // Asked for after detectChanges has found something, and then handed to getFrameData as
        // the area wanted.
        FWinRect r = grabber->getChangedRectangleBounds();
        FRef<TFBinary<unsigned char>> diff, full;
        unsigned int width = 0;
        grabber->getFrameData(r, diff, full, width, true, false, false);
        return !diff.isNull();
    }
    ~GrabberOnScreen()
    {
        // The grabber goes before the filter it was built with, and both go before screen, whose
        // destructor resets the settings and ends the server they are connected to.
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
        // Alternates between 0x102030 and 0x10DF30, so every repaint changes all pixels of the
        // window.
        colour ^= 0x00FF00;
        g.screen.flip(colour);
        // The repaint and the arrival of its damage stay outside the clock; what is timed is
        // finding the change and making the frame.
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
        // A fresh run repaints the window before each call, so that the last thumbnail is out of
        // date. A cached run leaves the screen alone between calls.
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
    // Has to come before any other Xlib call, because the grabber uses Xlib from a thread of its
    // own.
    XInitThreads();
    const auto setup = [] {
        // The library appends the arguments to the name, so this run is called
        // capture/XShmGetImage_200x200/0/0. The report below looks runs up by these full names, so
        // the two must be changed together.
        benchmark::RegisterBenchmark("capture/XShmGetImage_200x200", xshmArea)->Args({0, 0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("capture/XShmGetImage_root", xshmArea)->Args({100, 0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("capture/XGetImage_root", xgetimageRoot)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("capture/XShmGetImage_root_and_read", xshmArea)
            ->Args({100, 2})
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("memory/ours_frame_pass", framePassInMemory)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("memory/memcpy", memcpyInMemory)->Unit(benchmark::kMicrosecond);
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
            // A line is printed only when the ratio has a value.
            if (const auto r = times.ratio("capture/XShmGetImage_root/100/0", "capture/XGetImage_root")) {
                std::printf("  XShmGetImage / XGetImage              %8.3f\n", *r);
            }
            if (const auto r = times.ratio("capture/XShmGetImage_200x200/0/0", "capture/XShmGetImage_root/100/0")) {
                std::printf("  200 x 200 / whole root (XShmGetImage) %8.3f\n", *r);
            }
            std::printf("\nGrab + frame / (XShmGetImage of the area + memcpy) (goal <= 1.5)\n");
            for (const Share& s : kShares) {
                // For 10 % this divides frame/ours_grab_and_frame/10 by
                // frame/XShmGetImage_and_memcpy/10/1, where the last 1 is the mode with the row
                // copy.
                if (const auto r = times.ratio(FBench::runName("frame/ours_grab_and_frame", s.percent),
                                               "frame/XShmGetImage_and_memcpy/" + std::to_string(s.percent) + "/1")) {
                    std::printf("  %3ld %% changed                       %8.3f\n", s.percent, *r);
                }
            }
            std::printf("\nThe floors: whole-screen pictures in memory, and the root's pixels read once\n");
            if (const auto r = times.ratio("memory/ours_frame_pass", "memory/memcpy")) {
                std::printf("  frame pass (reads 2, writes 1) / memcpy (reads 1, writes 1) %8.3f\n", *r);
            }
            if (const auto r = times.ratio("capture/XShmGetImage_root_and_read/100/2", "capture/XShmGetImage_root/100/0")) {
                std::printf("  XShmGetImage of the root + one read / XShmGetImage  %8.3f\n", *r);
            }
            if (const auto r = times.ratio("thumbnail/ours_160x120/0", "capture/XShmGetImage_root_and_read/100/2")) {
                std::printf("  thumbnail fresh / (XShmGetImage + one read)           %8.3f\n", *r);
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
