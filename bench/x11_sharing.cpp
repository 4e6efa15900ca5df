// Desktop sharing end to end on one Xvfb with scripted changes (colour
// flips of a kmo_xwindow, an xlogo moved by xdotool every 20 ms, an xterm
// printing lines): our simple compressor on the X11 grabber, with the
// shipped 150 ms deferral and with 20 ms; our whole path, client A's engine
// through the loopback session server to client B's canvas, with the
// deferral at 150, 20 and 1 ms; beside x11vnc (-xdamage) and TigerVNC's
// polling x0vncserver, both read by an RFB viewer with Raw encoding.
// Per sharer: change-to-frame latency (median and 95th percentile over flips
// made back to back, and the median over flips spaced by random pauses),
// frames per second while the xlogo moves and the xterm scrolls, and the
// sharing process's CPU time over 10 s idle and 10 s of scrolling. Our whole
// path also gives the medians of its stages and the room's idle CPU before
// sharing, since the stand-in server and the viewer share its process.
// KMO_BENCH_FLIPS sets the number of flips per series (default 200).

// The session headers first: Xlib defines None and Bool.
#include "FComSessionTiming.h"
#include "engine_room.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FClipboardSplitter.h"
#include "FEngineSimpleCodec.h"
#include "FOCApplicationFilter.h"
#include "FOCClient.h"
#include "FOCEngineRemoteStream.h"
#include "FOCMarkerView.h"
#include "FreePort.h"
#include "FOCRemoteStreamCanvas.h"
#include "OffscreenRenderer.h"
#include "PlatUserDefaults.h"
#include "RfbReceiver.h"
#include "TestMainLoop.h"
#include "X11SharingDesktop.h"
#include "XvfbSession.h"
#include "bench_ratio.h"
#include "osx_grabber.h"
#include "osx_renderer.h"
#include "process_cpu.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlipX = 1500, kFlipY = 700;  // the flipped window's top-left

int flips()
{
    const char* v = std::getenv("KMO_BENCH_FLIPS");
    const int n = v ? std::atoi(v) : 200;
    return n > 0 ? n : 200;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}


// The desktop and its scripted changes.
struct Scene {
    XvfbSession session;
    ChildProcess flipper, logo, terminal, mover;
    unsigned long flipWindow = 0;
    Display* display = nullptr;
    TempDir defaults{"kmo-bench-defaults"};

    bool start()
    {
        if (!session.start()) {
            std::fprintf(stderr, "no Xvfb: %s\n", session.logs().c_str());
            return false;
        }
        if (!session.spawn(flipper, {KMO_XWINDOW, "--window", "flip", "--geometry", "200x200+1500+700", "--override",
                                     "--color", "000000"},
                           true)) {
            return false;
        }
        std::string line;
        if (!flipper.readLine(line, 60000) || line.rfind("ready", 0) != 0) {
            return false;
        }
        std::istringstream(line.substr(5)) >> flipWindow;
        session.spawn(logo, {"xlogo", "-geometry", "200x200+100+100", "-title", "Logo"});
        // The two that quiet() stops: no job control on this program's group
        // may start them again while the idle figure is taken. Outside that
        // group an interrupt does not reach them: the mover ends with the
        // display, as the xterm does.
        terminal.setOwnProcessGroup(true);
        mover.setOwnProcessGroup(true);
        session.spawn(terminal, {"xterm", "-T", "Scroll", "-geometry", "80x24+700+100", "-e", "sh", "-c",
                                 "i=0; while true; do echo line $i; i=$((i+1)); sleep 0.01; done"});
        const unsigned long logoId = session.waitForClient("Logo");
        if (logoId == 0 || session.waitForClient("Scroll") == 0) {
            return false;
        }
        session.spawn(mover, {"sh", "-c",
                              "i=0; while xdotool windowmove " + std::to_string(logoId) +
                                  " $((100 + i % 400)) $((100 + i % 300)); do i=$((i+7)); sleep 0.02; done"});
        display = XOpenDisplay(session.display().c_str());
        quiet(true);
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        return display != nullptr;
    }
    // Stops or resumes the moving and scrolling.
    void quiet(bool on)
    {
        kill(mover.pid(), on ? SIGSTOP : SIGCONT);
        kill(terminal.pid(), on ? SIGSTOP : SIGCONT);
    }
    // Whether the moving and scrolling are stopped (or running) as quiet()
    // left them: a signal from elsewhere would make the idle figure that of
    // a moving scene.
    bool isQuiet(bool on) const
    {
        const auto as = [on](pid_t pid) {
            const char state = processState(pid);
            return on ? state == 'T' : state == 'S' || state == 'R' || state == 'D';
        };
        return as(mover.pid()) && as(terminal.pid());
    }
    void flip(uint32_t rgb)
    {
        XSetWindowBackground(display, flipWindow, rgb);
        XClearWindow(display, flipWindow);
        XSync(display, False);
    }
    ~Scene()
    {
        quiet(false);
        if (display) {
            XCloseDisplay(display);
        }
        FOCMarkerView::resetSettings();
    }
};

struct Figures {
    double medianMs = 0;
    double p95Ms = 0;
    double spacedMedianMs = 0;
    double fps = 0;
    double idleCpu = 0;
    double scrollCpu = 0;
    // The RFB viewer's own CPU over the same idle 10 s (0 for ours).
    double idleViewerCpu = 0;
    bool ok = false;
    const char* error = "the sharer did not deliver the changes";
};

// A sharer as the measurement drives it.
class DeskSharer {
public:
    virtual ~DeskSharer() = default;
    // Arms the watch of the flipped pixel for the colour.
    virtual void watch(uint32_t rgb) = 0;
    virtual bool waitForWatch(Clock::time_point& when) = 0;
    virtual uint64_t frames() = 0;
    // Told before each series of flips.
    virtual void seriesBegins(bool /*spaced*/) {}
    virtual double cpu() = 0;
    // CPU of a viewer that cpu() leaves out: the RFB viewer in this process.
    virtual double viewerCpu() { return 0; }
};

// A sharer whose pictures are seen in this process: the watch of the
// flipped pixel under one lock, which subclasses share for their own notes.
class WatchedSharer : public DeskSharer {
public:
    void watch(uint32_t rgb) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watchRgb = rgb;
        m_seen = false;
        armed();
    }
    bool waitForWatch(Clock::time_point& when) override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_seen; })) {
            return false;
        }
        when = m_seenAt;
        return true;
    }

protected:
    // Called with m_lock held when a watch begins.
    virtual void armed() {}
    // With m_lock held: true when rgb is the first sighting of the watched
    // colour, which then counts as seen at `when`.
    bool sighted(uint32_t rgb, Clock::time_point when)
    {
        if (m_seen || rgb != m_watchRgb) {
            return false;
        }
        m_seen = true;
        m_seenAt = when;
        m_changed.notify_all();
        return true;
    }

    std::mutex m_lock;  // leaf: the watch and what subclasses note beside it
    bool m_seen = false;

private:
    std::condition_variable m_changed;
    uint32_t m_watchRgb = 0;
    Clock::time_point m_seenAt;
};

class OurSharer : public WatchedSharer {
public:
    bool start(Scene& scene)
    {
        m_filter = FOCApplicationFilter::defaultFilter();
        m_filter->initWithDefaultSettings(true, FOCSharingDefaults{}, scene.session.display());
        m_grabber = FRef<osx_grabber>(new osx_grabber(m_filter, scene.session.display()));
        if (!m_grabber->connected()) {
            return false;
        }
        m_compressor = std::make_unique<FEngineSimpleCompressor>(
            FRef<FEngineImageGrabber>(m_grabber), FRef<FClipboardSplitterManager>(new FClipboardSplitterManager(50000)));
        m_viewer = std::make_unique<FEngineSimpleDecompressor>(FRef<FEngineImageRenderer>(m_renderer));
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~OurSharer() override
    {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    uint64_t frames() override { return m_frames.load(); }
    // The process's CPU time without the viewer's decoding.
    double cpu() override { return FBench::processCpuSeconds(0) - m_decodeCpu.load(); }

private:
    void run()
    {
        while (m_running) {
            const FRef<TFBinary<unsigned char>> bytes = m_compressor->GetNextFrame();
            const auto now = Clock::now();
            if (bytes && bytes->Size() >= FEngineDataHeader::kSize) {
                const double before = threadCpuSeconds();
                FEngineDataHeader header;
                header.read(bytes->Data());
                if (header.kind == 0) {
                    ++m_frames;
                }
                m_viewer->PutFrame(bytes);
                const FWinRect& r = header.rect;
                if (header.kind == 0 && r.left <= kFlipX + 100 && r.right >= kFlipX + 100 && r.top <= kFlipY + 100 &&
                    r.bottom >= kFlipY + 100) {
                    const auto picture = m_renderer->picture();
                    const size_t at = static_cast<size_t>(kFlipY + 100) * 1920 + kFlipX + 100;
                    std::lock_guard<std::mutex> guard(m_lock);
                    if (at < picture.size()) {
                        sighted(picture[at] & 0xFFFFFF, now);
                    }
                }
                m_decodeCpu = m_decodeCpu.load() + (threadCpuSeconds() - before);
            }
            // The engine's send thread polls at this pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<FOCApplicationFilter> m_filter;
    FRef<osx_grabber> m_grabber;
    FRef<OffscreenRenderer> m_renderer{new OffscreenRenderer};
    std::unique_ptr<FEngineSimpleCompressor> m_compressor;
    std::unique_ptr<FEngineSimpleDecompressor> m_viewer;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<double> m_decodeCpu{0};
};

class VncSharer : public DeskSharer {
public:
    bool start(Scene& scene, bool tiger)
    {
        const int port = freeTcpPort();
        std::vector<std::string> argv;
        if (tiger) {
            // The program behind Debian's x0vncserver wrapper script, so that
            // its own CPU time is read.
            argv = {"X0tigervnc", "-display", scene.session.display(), "-SecurityTypes", "None", "-localhost",
                    "-rfbport", std::to_string(port)};
        } else {
            argv = {"x11vnc", "-display", scene.session.display(), "-xdamage", "-nopw", "-localhost", "-rfbport",
                    std::to_string(port), "-forever", "-shared", "-quiet"};
        }
        if (!m_server.start(argv, false)) {
            return false;
        }
        // The server listens once it has read the screen.
        return waitUntil([&] { return m_receiver.start(port); }, 20000, 200);
    }
    void watch(uint32_t rgb) override { m_receiver.watch(kFlipX + 100, kFlipY + 100, rgb); }
    bool waitForWatch(Clock::time_point& when) override
    {
        return m_receiver.waitForWatch(when, std::chrono::seconds(10));
    }
    uint64_t frames() override { return m_receiver.updates(); }
    double cpu() override { return FBench::processCpuSeconds(m_server.pid()); }
    double viewerCpu() override { return m_receiver.cpuSeconds(); }
    ~VncSharer() override
    {
        m_receiver.stop();
        m_server.stop();
    }

private:
    ChildProcess m_server;
    FBench::RfbReceiver m_receiver;
};

// Our whole path: client A's engine shares the display through the loopback
// session server to client B, whose stream object draws into the viewer's
// canvas. Shipped timing: the session's 50 ms ready-to-send tick, the
// engine's waits and the grabber's deferral as set by the benchmark. A change counts as seen when
// the canvas's repaint, run on the main loop as a user interface gets it,
// reads the watched pixel in the new colour.
class SessionSharer : public WatchedSharer {
public:
    bool start(Scene& scene)
    {
        m_desktop = std::make_unique<X11SharingDesktop>(scene.session.display());
        m_room = std::make_unique<EngineRoom>();
        m_room->room.timing.readyToSendMs = FComSessionTiming{}.readyToSendMs;
        m_room->engineTiming = FComSessionEngine::Timing{};
        Testing::Sharer& a = m_room->add();
        Testing::Sharer& b = m_room->add();
        m_viewer = b.engine;
        m_sharerId = a.id;
        m_viewer->setRendererFactory([this] { return FRef<FEngineImageRenderer>(new TimedRenderer(*this)); });
        m_groupWatch = std::thread([this] { watchGroups(); });
        m_viewer->RemoteStreamAdded.add(new Added(this, &SessionSharer::added));
        m_canvas->setRepaintHandler([this](const FPictureRect&) { repainted(); });
        // The room's own idle CPU (the stand-in server and its polling, both
        // clients' session and engine ticks) before anything is shared.
        const double roomStart = FBench::processCpuSeconds(0);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        m_roomIdle = FBench::processCpuSeconds(0) - roomStart;
        a.engine->setGrabberFactory([this, filter = m_desktop->filter(), display = scene.session.display()] {
            FRef<TimedGrabber> grabber(new TimedGrabber(*this, filter, display));
            return grabber->connected() ? FRef<FEngineImageGrabber>(grabber) : FRef<FEngineImageGrabber>();
        });
        if (!share(a, FComSessionEngineStreamConference) || !a.engine->lastGrabber()) {
            return false;
        }
        // The first whole picture is no change: it is awaited before timing.
        watch(0x4080C0);
        scene.flip(0x4080C0);
        Clock::time_point seen;
        return waitUntil([&] { return m_canvas->width() > 0; }, 60000, 20) && waitForWatch(seen);
    }
    ~SessionSharer() override
    {
        {
            std::lock_guard<std::mutex> guard(m_watchWakeLock);
            m_stop = true;
        }
        m_watchWake.notify_all();
        if (m_groupWatch.joinable()) {
            m_groupWatch.join();
        }
        m_canvas->setRepaintHandler({});
        if (m_viewer) {
            m_viewer->RemoteStreamAdded.remove(new Added(this, &SessionSharer::added));
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_streams.clear();
        }
        m_room.reset();
        m_desktop.reset();
    }
    uint64_t frames() override { return m_repaints.load(); }
    // The whole process: sharer, server and viewer.
    double cpu() override { return FBench::processCpuSeconds(0); }
    // The stages are those of the last series.
    void seriesBegins(bool) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto* stage : {&m_toGrab, &m_grabbing, &m_toServer, &m_toRenderer, &m_toCanvas}) {
            stage->clear();
        }
    }
    // The process's CPU time over 10 s idle before the sharing began.
    double roomIdle() const { return m_roomIdle; }

    // Medians in ms of the stages of the timed changes: until the grab that
    // found them began, the grab itself, on until the server had the
    // sharer's update group (compression and sending),
    // on to the viewer's renderer, and on to the canvas's repaint on the
    // main loop.
    struct Stages {
        double toGrab = 0;
        double grabbing = 0;
        double toServer = 0;
        double toRenderer = 0;
        double toCanvas = 0;
    };
    Stages stages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        return {median(m_toGrab), median(m_grabbing), median(m_toServer), median(m_toRenderer), median(m_toCanvas)};
    }

private:
    using Ms = std::chrono::duration<double, std::milli>;

    void armed() override
    {
        // The groups so far came before the change: the watch below starts
        // after them (copied here, before the change and its clock).
        m_groupsSeen = m_room->slots.groups().size();
        m_watching = true;
        m_watchAt = Clock::now();
        m_grabAt.reset();
        m_groupEndAt.reset();
        m_renderedAt.reset();
        {
            std::lock_guard<std::mutex> wake(m_watchWakeLock);
        }
        m_watchWake.notify_all();
    }

    // The viewer's renderer, noting when a frame covering the watched pixel
    // first arrives after a change.
    class TimedRenderer : public osx_renderer {
    public:
        explicit TimedRenderer(SessionSharer& owner) : m_owner(owner) {}
        void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect* clip) override
        {
            if (rect.left <= kFlipX + 100 && rect.right >= kFlipX + 100 && rect.top <= kFlipY + 100 &&
                rect.bottom >= kFlipY + 100) {
                m_owner.noteRendered();
            }
            osx_renderer::PutFrameData(data, rect, clip);
        }

    private:
        SessionSharer& m_owner;
    };

    // The sharer's grabber, noting when the grab that finds a change began.
    class TimedGrabber : public osx_grabber {
    public:
        TimedGrabber(SessionSharer& owner, std::shared_ptr<FOCApplicationFilter> filter, const std::string& display)
            : osx_grabber(std::move(filter), display), m_owner(owner)
        {
        }
        bool detectChanges() override
        {
            const auto begun = std::chrono::steady_clock::now();
            const bool changed = osx_grabber::detectChanges();
            if (changed) {
                m_owner.noteGrab(begun, std::chrono::steady_clock::now());
            }
            return changed;
        }

    private:
        SessionSharer& m_owner;
    };

    void noteGrab(Clock::time_point begun, Clock::time_point ended)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_seen && !m_grabAt && begun >= m_watchAt) {
            m_grabAt = begun;
            m_grabbedAt = ended;
        }
    }

    void noteRendered()
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_seen && !m_renderedAt) {
            m_renderedAt = now;
        }
    }

    // The first update group the sharer ends on the server after a change.
    // The server's groups are copied only while a change is timed: copied
    // every 20 ms, the record of every group of the run was most of the
    // process's CPU while nothing changed, which no sharer spends.
    // Between changes it sleeps until one is armed: the server's wait looks
    // every 10 ms, wakes this process's idle figure would count as ours.
    void watchGroups()
    {
        while (!m_stop) {
            {
                std::unique_lock<std::mutex> wake(m_watchWakeLock);
                m_watchWake.wait(wake, [&] { return m_stop.load() || m_watching.load(); });
            }
            std::vector<LoopbackSessionSlots::Group> groups;
            size_t seen = 0;
            m_room->slots.waitFor(
                [&] {
                    if (m_stop.load() || !m_watching.load()) {
                        return m_stop.load();
                    }
                    seen = m_groupsSeen.load();
                    groups = m_room->slots.groups();
                    return groups.size() > seen;
                },
                200);
            const auto now = Clock::now();
            std::lock_guard<std::mutex> guard(m_lock);
            // A change armed meanwhile starts after the groups before it.
            seen = std::max(seen, m_groupsSeen.load());
            if (m_seen) {
                m_watching = false;
            }
            for (; seen < groups.size(); ++seen) {
                if (groups[seen].clientId == m_sharerId && !groups[seen].begin && !m_seen && !m_groupEndAt) {
                    m_groupEndAt = now;
                    m_watching = false;
                }
            }
            if (m_watching.load() && seen > m_groupsSeen.load()) {
                m_groupsSeen = seen;
            }
        }
    }

    using Added = FEventDelegate<SessionSharer, FComSessionEngine, FComSessionEngineEventArgs>;

    void added(FComSessionEngine*, FComSessionEngineEventArgs& args)
    {
        std::shared_ptr<FOCEngineRemoteStream> stream = FOCFactory::createRemoteStreamWith(&args.stream);
        stream->setRenderingDelegate(m_canvas);
        stream->attachToRenderer();
        std::lock_guard<std::mutex> guard(m_lock);
        m_streams.push_back(stream);
    }

    void repainted()
    {
        const auto now = Clock::now();
        ++m_repaints;
        uint32_t rgb = 0;
        m_canvas->withSurface([&](FWinDIBSurface* surface) {
            TFEncColorRgba<unsigned char> c{};
            surface->getPixel(kFlipX + 100, kFlipY + 100, c);
            rgb = static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
        });
        std::lock_guard<std::mutex> guard(m_lock);
        if (sighted(rgb, now)) {
            if (m_grabAt && m_groupEndAt && m_renderedAt && m_grabbedAt <= *m_groupEndAt &&
                *m_groupEndAt <= *m_renderedAt) {
                m_toGrab.push_back(Ms(*m_grabAt - m_watchAt).count());
                m_grabbing.push_back(Ms(m_grabbedAt - *m_grabAt).count());
                m_toServer.push_back(Ms(*m_groupEndAt - m_grabbedAt).count());
                m_toRenderer.push_back(Ms(*m_renderedAt - *m_groupEndAt).count());
                m_toCanvas.push_back(Ms(now - *m_renderedAt).count());
            }
        }
    }

    ScopedTestMainLoop m_mainLoop;
    std::unique_ptr<X11SharingDesktop> m_desktop;
    std::unique_ptr<EngineRoom> m_room;
    FReference<TestSessionEngine> m_viewer;
    const std::shared_ptr<FOCRemoteStreamCanvas> m_canvas = std::make_shared<FOCRemoteStreamCanvas>();
    std::atomic<uint64_t> m_repaints{0};
    std::vector<std::shared_ptr<FOCEngineRemoteStream>> m_streams;
    Clock::time_point m_watchAt;
    std::optional<Clock::time_point> m_grabAt;
    Clock::time_point m_grabbedAt;
    std::optional<Clock::time_point> m_groupEndAt;
    // While a change is timed and its group not yet seen; the groups before it.
    std::atomic<bool> m_watching{false};
    std::atomic<size_t> m_groupsSeen{0};
    std::optional<Clock::time_point> m_renderedAt;
    std::vector<double> m_toGrab, m_grabbing, m_toServer, m_toRenderer, m_toCanvas;
    int m_sharerId = 0;
    double m_roomIdle = 0;
    std::atomic<bool> m_stop{false};
    // After m_lock: wakes the group watch when a change is armed or at the end.
    std::mutex m_watchWakeLock;
    std::condition_variable m_watchWake;
    std::thread m_groupWatch;
};

Figures measure(Scene& scene, DeskSharer& sharer)
{
    Figures f;
    const int n = flips();
    uint32_t colour = 0x000000;
    // Each flip as soon as the last was seen, then each after a pause drawn
    // from [0, 200) ms: back to back, a sharer that works on a period sees
    // every change at the same point of it.
    std::mt19937 random(17);
    const auto series = [&](bool spaced) {
        std::vector<double> latencies;
        sharer.seriesBegins(spaced);
        for (int i = 0; i < n; ++i) {
            if (spaced) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
            }
            colour = (colour == 0xFF2040) ? 0x20FF40 : 0xFF2040;
            sharer.watch(colour);
            const auto start = Clock::now();
            scene.flip(colour);
            Clock::time_point seen;
            if (!sharer.waitForWatch(seen)) {
                return std::vector<double>();
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
        }
        std::sort(latencies.begin(), latencies.end());
        return latencies;
    };
    const std::vector<double> latencies = series(false);
    if (latencies.empty()) {
        return f;
    }
    f.medianMs = latencies[latencies.size() / 2];
    f.p95Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    const std::vector<double> spaced = series(true);
    if (spaced.empty()) {
        return f;
    }
    f.spacedMedianMs = spaced[spaced.size() / 2];

    // Each window counts only if the scene stayed as it was set for all of it.
    const auto still = [&](bool quiet) {
        if (!scene.isQuiet(quiet)) {
            f.error = quiet ? "the scene did not keep still while idle" : "the scene stopped while scrolling";
            return false;
        }
        return true;
    };
    if (!still(true)) {
        return f;
    }
    const double idleStart = sharer.cpu();
    const double idleViewerStart = sharer.viewerCpu();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    f.idleCpu = sharer.cpu() - idleStart;
    f.idleViewerCpu = sharer.viewerCpu() - idleViewerStart;
    if (!still(true)) {
        return f;
    }

    scene.quiet(false);
    const uint64_t framesStart = sharer.frames();
    const double scrollStart = sharer.cpu();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    f.scrollCpu = sharer.cpu() - scrollStart;
    f.fps = static_cast<double>(sharer.frames() - framesStart) / 10.0;
    const bool scrolled = still(false);
    scene.quiet(true);
    f.ok = scrolled;
    return f;
}

void report(benchmark::State& state, const Figures& f)
{
    if (!f.ok) {
        state.SkipWithError(f.error);
        return;
    }
    state.counters["latency_median_ms"] = f.medianMs;
    state.counters["latency_p95_ms"] = f.p95Ms;
    state.counters["latency_spaced_ms"] = f.spacedMedianMs;
    state.counters["fps"] = f.fps;
    state.counters["cpu_idle_s"] = f.idleCpu;
    state.counters["cpu_scroll_s"] = f.scrollCpu;
    state.counters["cpu_idle_viewer_s"] = f.idleViewerCpu;
}

// One measured run of a sharer of type S on a fresh scene; start brings the
// sharer up, extra adds counters of its own.
template <class S>
void onScene(benchmark::State& state, const char* failure, const std::function<bool(S&, Scene&)>& start,
             const std::function<void(S&)>& extra = {})
{
    for (auto _ : state) {
        Scene scene;
        if (!scene.start()) {
            state.SkipWithError("no scene");
            break;
        }
        S sharer;
        if (!start(sharer, scene)) {
            state.SkipWithError(failure);
            break;
        }
        report(state, measure(scene, sharer));
        if (extra) {
            extra(sharer);
        }
    }
}

// The grabber's deferral at the benchmark's argument for one run.
class DeferralScope {
public:
    explicit DeferralScope(int64_t deferral) : m_previous(FGrabberPrefs::deferGrab())
    {
        FGrabberPrefs::deferGrab(deferral, 0);
    }
    ~DeferralScope() { FGrabberPrefs::deferGrab(m_previous, 0); }

private:
    const int64_t m_previous;
};

void ours(benchmark::State& state)
{
    DeferralScope deferral(state.range(0));
    onScene<OurSharer>(state, "no grabber", [](OurSharer& sharer, Scene& scene) { return sharer.start(scene); });
}

void session(benchmark::State& state)
{
    DeferralScope deferral(state.range(0));
    onScene<SessionSharer>(
        state, "no picture through the session",
        [](SessionSharer& sharer, Scene& scene) { return sharer.start(scene); },
        [&](SessionSharer& sharer) {
            const SessionSharer::Stages stages = sharer.stages();
            state.counters["to_grab_ms"] = stages.toGrab;
            state.counters["grabbing_ms"] = stages.grabbing;
            state.counters["to_server_ms"] = stages.toServer;
            state.counters["to_renderer_ms"] = stages.toRenderer;
            state.counters["to_canvas_ms"] = stages.toCanvas;
            state.counters["cpu_idle_room_s"] = sharer.roomIdle();
        });
}

void vnc(benchmark::State& state)
{
    const bool tiger = state.range(0) != 0;
    onScene<VncSharer>(state, "no VNC server",
                       [tiger](VncSharer& sharer, Scene& scene) { return sharer.start(scene, tiger); });
}

double counter(const FBench::RatioReporter& times, const std::string& name, const char* key)
{
    const auto* run = times.find(name);
    if (!run) {
        return 0;
    }
    const auto it = run->counters.find(key);
    return it == run->counters.end() ? 0 : static_cast<double>(it->second);
}

}  // namespace

int main(int argc, char** argv)
{
    XInitThreads();
    const auto setup = [] {
        benchmark::RegisterBenchmark("sharing/ours_deferral", ours)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("sharing/ours_deferral", ours)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);
        // The shipped deferral, the shorter one above, and almost none: what
        // the rest of the path costs.
        for (const int deferral : {150, 20, 1}) {
            benchmark::RegisterBenchmark("sharing/ours_session", session)
                ->Arg(deferral)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
        benchmark::RegisterBenchmark("sharing/x11vnc", vnc)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("sharing/x0vncserver", vnc)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
    };
    return FBench::runBenchmarks(
        argc, argv,
        [](const FBench::RatioReporter& times) {
            const std::string ours150 = "sharing/ours_deferral/150/iterations:1";
            const std::string ours20 = "sharing/ours_deferral/20/iterations:1";
            const std::string sessionPath = "sharing/ours_session/150/iterations:1";
            const std::string session20 = "sharing/ours_session/20/iterations:1";
            const std::string session1 = "sharing/ours_session/1/iterations:1";
            const std::string x11vnc = "sharing/x11vnc/0/iterations:1";
            const std::string tiger = "sharing/x0vncserver/1/iterations:1";
            std::printf("\n%-28s %10s %10s %11s %8s %10s %12s\n", "sharer", "lat. med", "lat. p95", "lat. spaced",
                        "fps", "idle CPU", "scroll CPU");
            for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
                     {"ours, deferral 150 ms", ours150}, {"ours, deferral 20 ms", ours20},
                     {"ours, session, deferral 150", sessionPath}, {"ours, session, deferral 20", session20},
                     {"ours, session, deferral 1", session1}, {"x11vnc -xdamage", x11vnc},
                     {"x0vncserver (polling)", tiger}}) {
                std::printf("%-28s %8.1f ms %7.1f ms %8.1f ms %8.1f %8.3f s %10.3f s\n", label.c_str(),
                            counter(times, name, "latency_median_ms"), counter(times, name, "latency_p95_ms"),
                            counter(times, name, "latency_spaced_ms"), counter(times, name, "fps"),
                            counter(times, name, "cpu_idle_s"),
                            counter(times, name, "cpu_scroll_s"));
            }
            const auto ratio = [&](const std::string& a, const std::string& b, const char* key) {
                const double d = counter(times, b, key);
                return d > 0 ? counter(times, a, key) / d : 0.0;
            };
            std::printf("\nRatios, ours / x11vnc (goals: latency at 20 ms <= 1.2, idle CPU <= 1.0, scrolling CPU <= 1.5)\n");
            std::printf("  latency median, deferral 20 ms   %8.3f   (x0vncserver: %8.3f)\n",
                        ratio(ours20, x11vnc, "latency_median_ms"), ratio(ours20, tiger, "latency_median_ms"));
            std::printf("  latency median, deferral 150 ms  %8.3f   (x0vncserver: %8.3f)\n",
                        ratio(ours150, x11vnc, "latency_median_ms"), ratio(ours150, tiger, "latency_median_ms"));
            std::printf("  idle CPU, deferral 150 ms        %8.3f   (x0vncserver: %8.3f)\n",
                        ratio(ours150, x11vnc, "cpu_idle_s"), ratio(ours150, tiger, "cpu_idle_s"));
            std::printf("  scrolling CPU, deferral 150 ms   %8.3f   (x0vncserver: %8.3f)\n",
                        ratio(ours150, x11vnc, "cpu_scroll_s"), ratio(ours150, tiger, "cpu_scroll_s"));
            std::printf("  scrolling CPU, deferral 20 ms    %8.3f   (x0vncserver: %8.3f)\n",
                        ratio(ours20, x11vnc, "cpu_scroll_s"), ratio(ours20, tiger, "cpu_scroll_s"));
            // Through the session server to the viewer's canvas, against the
            // better of the two RFB servers.
            const auto lower = [&](const char* key) {
                const double a = counter(times, x11vnc, key), b = counter(times, tiger, key);
                return a > 0 && b > 0 ? std::min(a, b) : std::max(a, b);
            };
            const auto toLower = [&](const char* key) {
                const double d = lower(key);
                return d > 0 ? counter(times, sessionPath, key) / d : 0.0;
            };
            std::printf("\nRatios, ours through the session to the canvas / the lower RFB server (goal <= 1.5)\n");
            std::printf("  change-to-canvas latency median, back to back  %8.3f\n", toLower("latency_median_ms"));
            std::printf("  change-to-canvas latency median, spaced        %8.3f\n", toLower("latency_spaced_ms"));
            std::printf("  idle CPU, whole process                        %8.3f\n", toLower("cpu_idle_s"));
            // Our process holds our viewer: its peer is the RFB server with
            // its viewer, each server against its own pair.
            const auto withViewer = [&](const std::string& name) {
                return counter(times, name, "cpu_idle_s") + counter(times, name, "cpu_idle_viewer_s");
            };
            const double ourIdle = counter(times, sessionPath, "cpu_idle_s");
            for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
                     {"x11vnc -xdamage", x11vnc}, {"x0vncserver", tiger}}) {
                const double peer = withViewer(name);
                std::printf("  idle CPU, whole process / (%s + RFB viewer, %.3f + %.3f s)  %8.3f\n", label.c_str(),
                            counter(times, name, "cpu_idle_s"), counter(times, name, "cpu_idle_viewer_s"),
                            peer > 0 ? ourIdle / peer : 0.0);
            }
            // What sharing adds to the room's idle cost: the stand-in server
            // and the viewer are no part of a sharer's process.
            const double lowerIdle = lower("cpu_idle_s");
            const double added =
                counter(times, sessionPath, "cpu_idle_s") - counter(times, sessionPath, "cpu_idle_room_s");
            std::printf("  idle CPU, sharing's share (%.3f s of %.3f s)  %8.3f\n", added,
                        counter(times, sessionPath, "cpu_idle_s"), lowerIdle > 0 ? added / lowerIdle : 0.0);
            std::printf("\nOur path by stage, medians over the spaced flips (ms): change to the grab that finds "
                        "it, the grab, on to the server's group end, on to the viewer's renderer, on to the "
                        "canvas's repaint\n");
            for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
                     {"deferral 150 ms", sessionPath}, {"deferral 20 ms", session20}, {"deferral 1 ms", session1}}) {
                std::printf("  %-16s %8.1f %8.1f %8.1f %8.1f %8.1f\n", label.c_str(),
                            counter(times, name, "to_grab_ms"), counter(times, name, "grabbing_ms"),
                            counter(times, name, "to_server_ms"),
                            counter(times, name, "to_renderer_ms"), counter(times, name, "to_canvas_ms"));
            }
        },
        setup);
}
