#include "osx_grabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CNSLog.h"
#include "FOCApplicationFilter.h"
#include "FOCWindowElements.h"
#include "FPixelRows.h"
#include "FX11EventThread.h"
#include "FramePreparation.h"
#include "GrabDiffer.h"
#include "GrabAreaSlices.h"
#include "PlatUserDefaults.h"
#include "FX11GrabberInput.h"

namespace FSpace {

namespace {

using process::grab_back_buffer;
using process::grabbed_argb_image_data;

constexpr uint32_t kKey = kEngineKeyColour;
constexpr uint32_t kKeyStandIn = process::kGrabKeyStandIn;
static_assert(kKey == process::kGrabKeyColour, "frames and grabs reserve one key colour");
// Top-level windows whose bounds are remembered for their next move.
constexpr size_t kMaxTrackedWindows = 4096;

uint32_t load32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The bytes of pixel (x, y) of a picture whose top-left is origin.
const unsigned char* at(const unsigned char* base, uint64_t bytesPerRow, const FOCRect& origin, int64_t x, int64_t y)
{
    return base + static_cast<uint64_t>(y - static_cast<int64_t>(origin.y)) * bytesPerRow +
           static_cast<uint64_t>(x - static_cast<int64_t>(origin.x)) * 4;
}

// Pixels are stored as captured (S, B true) or as delivered; the row loops
// below are made for each pair of forms, on 32-bit values through
// unaliased pointers so the compiler vectorises them. A null output is not
// wanted.
template <bool S>
uint32_t out(uint32_t v)
{
    return process::deliveredPixel(v, S);
}

// The loops for two captured pictures, the common case, take most of a
// frame's time: built for AVX2 too. The difference of the grab s against the
// back buffer b; store: the back buffer takes the grab's pixels.
template <bool store>
inline void capturedDifference(const unsigned char* __restrict s, unsigned char* __restrict b,
                               unsigned char* __restrict d, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = load32(s + i * 4);
        const uint32_t colour = v & 0x00FFFFFFu;
        const uint32_t p = colour == process::kGrabKeyColour ? process::kGrabKeyStandIn : v | 0xFF000000u;
        store32(d + i * 4, colour == (load32(b + i * 4) & 0x00FFFFFFu) ? kKey : p);
        if constexpr (store) {
            store32(b + i * 4, v);
        }
    }
}

KMO_ROW_CLONES void capturedDifferenceRow(const unsigned char* __restrict s, unsigned char* __restrict b,
                                          unsigned char* __restrict d, size_t n)
{
    capturedDifference<false>(s, b, d, n);
}

KMO_ROW_CLONES void capturedDifferenceStoreRow(const unsigned char* __restrict s, unsigned char* __restrict b,
                                               unsigned char* __restrict d, size_t n)
{
    capturedDifference<true>(s, b, d, n);
}

KMO_ROW_CLONES void deliverCapturedRow(const unsigned char* __restrict s, unsigned char* __restrict o, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        store32(o + i * 4, process::deliveredPixel(load32(s + i * 4), true));
    }
}

template <typename F>
decltype(auto) withForms(bool s, bool b, F&& f)
{
    if (s) {
        return b ? f(std::true_type{}, std::true_type{}) : f(std::true_type{}, std::false_type{});
    }
    return b ? f(std::false_type{}, std::true_type{}) : f(std::false_type{}, std::false_type{});
}

template <bool S>
void deliverRow(const unsigned char* __restrict s, unsigned char* __restrict o, size_t n)
{
    if constexpr (!S) {
        // Delivered pixels never hold the key colour: copied as they are.
        std::memcpy(o, s, n * 4);
    } else {
        deliverCapturedRow(s, o, n);
    }
}

// A delivered grab may still hold the key colour (a zero picture never
// does, a test's may): its rows are delivered pixel by pixel.
void deliverGrabRow(const unsigned char* __restrict s, unsigned char* __restrict o, size_t n, bool asCaptured)
{
    if (asCaptured) {
        deliverRow<true>(s, o, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        store32(o + i * 4, out<false>(load32(s + i * 4)));
    }
}

// Pixels with no back buffer to compare: both pictures get them.
void freshRow(const unsigned char* s, unsigned char* f, unsigned char* d, size_t n, bool asCaptured)
{
    if (f) {
        deliverGrabRow(s, f, n, asCaptured);
    }
    if (d) {
        if (f) {
            std::memcpy(d, f, n * 4);
        } else {
            deliverGrabRow(s, d, n, asCaptured);
        }
    }
}

// What the back buffer (form B) stores for a grab pixel v (form S).
template <bool S, bool B>
uint32_t backValue(uint32_t v)
{
    static_assert(S || !B, "a delivered pixel has no captured form");
    return S && B ? v : out<S>(v);
}

// The difference against the back buffer b, which takes the pixels unless
// keep: the key where they deliver equal.
template <bool S, bool B, bool keep>
void differenceRow(const unsigned char* __restrict s, unsigned char* __restrict b, unsigned char* __restrict d,
                   size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = load32(s + i * 4);
        const uint32_t p = out<S>(v);
        store32(d + i * 4, p == out<B>(load32(b + i * 4)) ? kKey : p);
        if constexpr (!keep) {
            store32(b + i * 4, backValue<S, B>(v));
        }
    }
}

template <bool S, bool B>
void storeRow(const unsigned char* __restrict s, unsigned char* __restrict b, size_t n)
{
    if constexpr (S == B) {
        std::memcpy(b, s, n * 4);
    } else {
        for (size_t i = 0; i < n; ++i) {
            store32(b + i * 4, backValue<S, B>(load32(s + i * 4)));
        }
    }
}

// Pixels compared with the back buffer b, which takes them unless
// backReplaced: the key in the difference where they match.
template <bool S, bool B>
void comparedRow(const unsigned char* s, unsigned char* b, unsigned char* f, unsigned char* d, size_t n,
                 bool backReplaced)
{
    if constexpr (!S && B) {
        return;  // the back buffer is made delivered before such a frame
    } else {
        if (backReplaced) {
            if (d && S && B) {
                capturedDifferenceRow(s, b, d, n);
            } else if (d) {
                differenceRow<S, B, true>(s, b, d, n);
            }
        } else if (d && S && B) {
            capturedDifferenceStoreRow(s, b, d, n);
        } else if (d) {
            differenceRow<S, B, false>(s, b, d, n);
        } else {
            storeRow<S, B>(s, b, n);
        }
        if (f) {
            deliverGrabRow(s, f, n, S);
        }
    }
}

bool covers(const FOCRect& outer, const FOCRect& inner)
{
    return outer.x <= inner.x && outer.y <= inner.y && outer.maxX() >= inner.maxX() && outer.maxY() >= inner.maxY();
}

FOCRect monitorRect(const FRef<FEngineMonitor>& m)
{
    return m ? toRect(m->rect) : FOCRect{0, 0, 0, 0};
}

bool sameRect(const FWinRect& a, const FWinRect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

std::atomic<int64_t> FGrabberPrefs::s_deferGrabAlways{150};
std::atomic<int64_t> FGrabberPrefs::s_deferGrabWhenBtnPressed{1250};

void FGrabberPrefs::deferGrab(int64_t always, int64_t whenMouseButtonDown)
{
    if (always > 0) {
        s_deferGrabAlways.store(always);
    }
    if (whenMouseButtonDown > 0) {
        s_deferGrabWhenBtnPressed.store(whenMouseButtonDown);
    }
}

bool osx_grabber::ThumbnailKey::operator==(const ThumbnailKey& o) const
{
    if (width != o.width || height != o.height || shared != o.shared || damage != o.damage || windows != o.windows ||
        flags != o.flags || monitors.size() != o.monitors.size()) {
        return false;
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].id != o.monitors[i].id || monitors[i].wholeDesktop != o.monitors[i].wholeDesktop ||
            !sameRect(monitors[i].rect, o.monitors[i].rect)) {
            return false;
        }
    }
    return true;
}

namespace {

// The capture connection opens before the display list is built from it.
FX11MonitorSource monitorSource(FX11ScreenCapture& capture, const std::string& displayName)
{
    capture.open(displayName);
    return [&capture] { return capture.monitors(); };
}

}  // namespace

osx_grabber::osx_grabber(std::shared_ptr<FOCApplicationFilter> filter, const std::string& displayName)
    : m_displays(monitorSource(m_capture, displayName), FLastSharedScreen::userDefaults()),
      m_updates(m_displays, filter), m_filter(filter), m_pasteboard(new Tal::system_pasteboard(displayName))
{
    CNSDbgLog("create osx_grabber");
    m_currentMonitor = FRef<FEngineMonitor>(new FEngineMonitor{0, true, toWinRect(m_displays.get_full_display_rect())});
    m_initialClipboardVersion = m_pasteboard->getPasteboardVersion();
    if (filter) {
        if (auto list = filter->windowElements()) {
            m_events = list->eventThread();
        }
    }
    if (!m_events) {
        m_events = FX11EventThread::start(displayName);
    }
    m_input = std::make_unique<FX11GrabberInput>(m_events, displayName);
    startTracking();
}

osx_grabber::~osx_grabber()
{
    stop_screen_refresh();
    m_input.reset();
    m_alive.reset();
    if (m_events) {
        m_events->runAndWait([] {});  // a notification in progress ends first
    }
    CNSDbgLog("delete osx_grabber");
}

void osx_grabber::startTracking()
{
    if (!m_events) {
        return;
    }
    m_events->runAndWait([this] {
        Display* display = m_events->connection().display();
        if (!m_events->alive()) {
            return;
        }
        int errorBase = 0;
        if (XDamageQueryExtension(display, &m_damageEventBase, &errorBase)) {
            m_damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
        } else {
            m_damageEventBase = -1;
            CNSLog("osx_grabber: the X server has no DAMAGE extension; only full grabs");
        }
        // The bounds of the windows already there: the first move of one
        // then repaints where it was too (the damage of its old place alone
        // would be taken for a repaint inside it, and skipped when it is not
        // shared). Events that change them are handled after this.
        Window rootReturn = 0, parentReturn = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parentReturn, &children, &count)) {
            for (unsigned int i = 0; i < count && m_windowBounds.size() < kMaxTrackedWindows; ++i) {
                Window ignored = 0;
                int x = 0, y = 0;
                unsigned int width = 0, height = 0, border = 0, depth = 0;
                if (XGetGeometry(display, children[i], &ignored, &x, &y, &width, &height, &border, &depth)) {
                    m_windowBounds[children[i]] = FOCRect{static_cast<double>(x), static_cast<double>(y),
                                                          static_cast<double>(width + 2 * border),
                                                          static_cast<double>(height + 2 * border)};
                }
            }
            if (children) {
                XFree(children);
            }
        }
        // Raw pointer events on the root reach every client that asks, grabs
        // or not: the grab pacing asks the server for the buttons only after
        // a button event, the pointer position is asked for again at once
        // only after a motion. They stay selected when tracking ends, as
        // another grabber may share this connection.
        int xiEvent = 0, xiError = 0, major = 2, minor = 2;
        if (XQueryExtension(display, "XInputExtension", &m_xiOpcode, &xiEvent, &xiError) &&
            XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1))) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
            XISetMask(bits, XI_RawMotion);
            XIEventMask mask{XIAllDevices, static_cast<int>(sizeof(bits)), bits};
            XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
            m_pointerEventsSelected = true;
        }
        XFlush(display);
    });
    m_eventListener = m_events->addEventListener([this](XEvent& event) { onEvent(event); });
    m_screenListener = m_events->addScreenChangeListener([this] {
        m_capture.rootChanged();
        m_displays.reconfiguration_callback();
        FGrabberReconfiguredArgs args;
        Reconfigured.raise(this, args);
    });
    m_tracking = true;
}

void osx_grabber::stop_screen_refresh()
{
    if (!m_tracking.exchange(false) || !m_events) {
        return;
    }
    m_events->removeEventListener(m_eventListener);
    m_events->removeScreenChangeListener(m_screenListener);
    // Runs after any call of the listeners in progress.
    m_events->runAndWait([this] {
        if (m_damage != 0 && m_events->alive()) {
            XDamageDestroy(m_events->connection().display(), m_damage);
            XFlush(m_events->connection().display());
        }
        m_damage = 0;
        m_windowBounds.clear();
    });
}

bool osx_grabber::syncEvents()
{
    if (!m_events) {
        return false;
    }
    // The round trip makes the server send everything before its reply.
    return m_events->runAndWait([this] {
        if (m_events->alive()) {
            XSync(m_events->connection().display(), False);
            m_events->handlePendingEvents();
        }
    });
}

void osx_grabber::onEvent(XEvent& event)
{
    Display* display = m_events->connection().display();
    if (m_damageEventBase >= 0 && event.type == m_damageEventBase + XDamageNotify) {
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        ++m_damageCount;
        m_updates.add_invalid_rect(FOCRect{static_cast<double>(damage.area.x), static_cast<double>(damage.area.y),
                                           static_cast<double>(damage.area.width),
                                           static_cast<double>(damage.area.height)});
        if (!damage.more && m_damage != 0) {
            XDamageSubtract(display, m_damage, 0, 0);
        }
        return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == m_xiOpcode) {
        if (event.xcookie.evtype == XI_RawButtonPress || event.xcookie.evtype == XI_RawButtonRelease) {
            ++m_buttonEvents;
        } else if (event.xcookie.evtype == XI_RawMotion) {
            ++m_motionEvents;
        }
        return;
    }
    const Window root = DefaultRootWindow(display);
    if (event.type == ConfigureNotify && event.xconfigure.event == root && event.xconfigure.window != root) {
        const XConfigureEvent& c = event.xconfigure;
        const FOCRect now{static_cast<double>(c.x), static_cast<double>(c.y),
                          static_cast<double>(c.width + 2 * c.border_width),
                          static_cast<double>(c.height + 2 * c.border_width)};
        FOCRect area = now;
        auto it = m_windowBounds.find(c.window);
        if (it != m_windowBounds.end()) {
            area = unionRect(it->second, now);
            it->second = now;
        } else {
            if (m_windowBounds.size() >= kMaxTrackedWindows) {
                m_windowBounds.clear();
            }
            m_windowBounds.emplace(c.window, now);
        }
        m_updates.add_invalid_rect(area);
    } else if (event.type == DestroyNotify && event.xdestroywindow.event == root) {
        m_windowBounds.erase(event.xdestroywindow.window);
    }
}

std::shared_ptr<FOCApplicationFilter> osx_grabber::filter() const
{
    std::lock_guard<std::mutex> guard(m_filterLock);
    return m_filter;
}

void osx_grabber::setClockForTests(Clock clock)
{
    std::lock_guard<std::mutex> guard(m_clockLock);
    m_clock = std::move(clock);
}

std::chrono::steady_clock::time_point osx_grabber::now() const
{
    std::lock_guard<std::mutex> guard(m_clockLock);
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

uint32_t osx_grabber::pressedMouseButtons()
{
    // Without a button event since the last answer the buttons are as it
    // said; the count is taken before asking, so an event during the query
    // makes the next grab ask again.
    const bool tracked = m_pointerEventsSelected.load();
    const uint64_t events = m_buttonEvents.load();
    if (tracked && m_buttons && events == m_buttonEventsAtQuery) {
        return *m_buttons;
    }
    const auto p = m_capture.pointer();
    m_buttonEventsAtQuery = events;
    m_buttons.reset();
    if (tracked && p) {
        m_buttons = p->buttons;
    }
    return p ? p->buttons : 0;
}

FRef<FEngineMonitor> osx_grabber::currentMonitor() const
{
    std::lock_guard<std::mutex> guard(m_monitorLock);
    return m_currentMonitor;
}

// The engine asks on every send pass, 20 times a second while nothing
// changes: a round trip to the display each time was most of an idle
// sharer's work. An owner change still on its way is seen a pass later.
unsigned long long osx_grabber::getClipboardVersion() { return m_pasteboard->getPasteboardVersionSoFar(); }

FRef<TFBinary<unsigned char>> osx_grabber::getClipboardData(unsigned long long version)
{
    if (m_pasteboard->getPasteboardVersion() == m_initialClipboardVersion) {
        return {};
    }
    return m_pasteboard->getPasteboardData(version);
}

void osx_grabber::setClipboardData(FRef<TFBinary<unsigned char>> data)
{
    if (!data) {
        return;
    }
    m_pasteboard->writeDataToPasteboard(data);
}

int osx_grabber::xRes()
{
    const auto m = currentMonitor();
    return m ? m->rect.calcWidth() : 0;
}

int osx_grabber::yRes()
{
    const auto m = currentMonitor();
    return m ? m->rect.calcHeight() : 0;
}

bool osx_grabber::changesWaiting()
{
    // Between grabs the frame calls change nothing: SwitchToActiveDesktop
    // has no monitor to switch to, detectChanges returns before its grab
    // time is due (a due one is recorded even when nothing is invalid, so it
    // is never skipped), GetCursorData has sent its record and GetMousePos
    // answers from its last read. A read under way counts as due.
    const int64_t always = FGrabberPrefs::deferGrab();
    const int64_t pressed = FGrabberPrefs::deferGrabWhenMouseButtonDown();
    if (msSinceLastGrab(now()) >= static_cast<uint64_t>(std::min(always, pressed))) {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        if (m_pendingMonitor) {
            return true;
        }
    }
    if (!m_cursorSent.load()) {
        return true;
    }
    const auto t = std::chrono::steady_clock::now();
    const uint64_t motions = m_motionEvents.load();
    std::unique_lock<std::mutex> pointer(m_pointerLock, std::try_to_lock);
    return !pointer.owns_lock() || !lastPointerReadAnswers(t, motions);
}

uint64_t osx_grabber::msSinceLastGrab(std::chrono::steady_clock::time_point t) const
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - m_lastGrab.load()).count());
}

bool osx_grabber::lastPointerReadAnswers(std::chrono::steady_clock::time_point t, uint64_t motions) const
{
    if (!m_pointer) {
        return false;
    }
    const bool still = m_pointerEventsSelected.load() && motions == m_motionEventsAtRead;
    return t - m_pointerReadAt < kPointerPollPeriod || (still && t - m_pointerReadAt < kPointerRefreshPeriod);
}

bool osx_grabber::detectChanges()
{
    const int64_t always = FGrabberPrefs::deferGrab();
    const int64_t pressed = FGrabberPrefs::deferGrabWhenMouseButtonDown();
    const auto t = now();
    const uint64_t elapsed = msSinceLastGrab(t);
    // The button state (a round trip to the server) matters only between
    // the two thresholds.
    const auto lower = static_cast<uint64_t>(std::min(always, pressed));
    const auto upper = static_cast<uint64_t>(std::max(always, pressed));
    if (elapsed < lower) {
        return false;
    }
    if (elapsed < upper) {
        const int64_t threshold = pressedMouseButtons() != 0 ? pressed : always;
        if (elapsed < static_cast<uint64_t>(threshold)) {
            return false;
        }
    }
    m_lastGrab = t;
    if (!grab_buffer()) {
        return false;
    }
    FReference<grabbed_argb_image_data> image;
    {
        std::lock_guard<std::mutex> guard(m_imageLock);
        image = m_currentImage;
    }
    if (!image) {
        return false;
    }
    const FOCRect M = monitorRect(image->monitor);
    const FRef<grab_back_buffer>& back = image->backBuffer;
    if (!back) {
        image->changed = image->rect.intersection(M);
        return !image->changed.isEmpty();
    }
    FOCRect C = image->changed;
    // Trimming cuts only rows and columns equal to the back buffer's.
    image->unchangedOutsideChanged = covers(C, image->rect);
    if (!C.isEmpty()) {
        const process::PixelView grab{image->data(), image->bytesPerRow, process::PixelRect::covering(image->rect),
                                      image->asCaptured()};
        const process::PixelView old{back->storage->Data(), back->bytesPerRow, process::PixelRect::covering(back->rect),
                                     back->asCaptured};
        C = process::grab_differ(grab, old).trim(process::PixelRect::covering(C)).toRect();
    }
    image->changed = C.intersection(M);
    return !image->changed.isEmpty();
}

bool osx_grabber::grab_buffer()
{
    FRef<FEngineMonitor> monitor;
    FRef<grab_back_buffer> back;
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        monitor = m_currentMonitor;
        back = m_backBuffer;
    }
    if (!back) {
        m_displays.invalidate();
        m_updates.invalidate_all();
    }
    if (!m_updates.is_inside_max_bounds_invalid()) {
        return false;
    }
    const FOCRect M = monitorRect(monitor);
    const FOCRect V = m_updates.get_invalid_rect_and_reset().intersection(M);
    const bool fullArea = m_fullArea.exchange(false);
    const FOCRect G = grab_rectangle(M, V, bool(back), fullArea && back ? m_updates.get_full_invalid_rect_and_reset()
                                                                          : FOCRect::null());
    if (G.isEmpty()) {
        return false;
    }
    const auto shared = filter();
    FReference<grabbed_argb_image_data> image;
    bool captured = true;
    if (shared) {
        shared->lock();
    }
    {
        GrabAreaSlices slices(M.width, M.height);
        std::shared_ptr<FOCWindowElements> windows = shared ? shared->windowElements() : nullptr;
        if (windows) {
            // The window list's round trip travels beside the capture's: the
            // list read after the capture still knows every window the
            // server moved before this grab began.
            windows->prepareWindowsUpdate();
            captured = m_capture.captureHeld(G, [&](const _XImage* x, const std::shared_ptr<const void>& held) {
                // The pixels stay as captured, in the capture's segment when
                // it can be held: trimming, frames and the back buffer make
                // them opaque and turn real pixels of the key colour into
                // the stand-in as they read them.
                std::vector<unsigned char> spare;
                if (!held) {
                    std::lock_guard<std::mutex> guard(m_imageLock);
                    spare.swap(m_sparePixels);
                }
                image = FReference<grabbed_argb_image_data>(new grabbed_argb_image_data(
                    x, G, V, !back, monitor, back, kKeyStandIn, kKey, std::move(spare), held));
            });
        }
        std::optional<std::vector<uint32_t>> list;
        if (shared) {
            list = shared->windowListForRenderingIn(M, &slices, true, windows != nullptr);
        }
        if (!list) {
            // Nothing shared: whatever was captured stays here.
            if (image && !image->held()) {
                std::lock_guard<std::mutex> guard(m_imageLock);
                image->pixels.swap(m_sparePixels);
            }
            image = FReference<grabbed_argb_image_data>(new grabbed_argb_image_data(nullptr, G, V, !back, monitor, back));
            captured = true;
        }
        if (shared) {
            shared->updateMarkerWindowsWithLock(shared);
        }
        if (image && list) {
            // Threshold 0: unshared windows go black at any size.
            slices.eraseInvisibleAreas(image->data(), G, M, image->bytesPerRow, FOCAffineTransform{}, 0);
        }
    }
    if (shared) {
        shared->unlock();
    }
    if (!captured || !image) {
        // A zero picture would reach viewers as a black screen that is not
        // there: capture nothing, and make the next grab a full one.
        if (m_logGrabFailure) {
            CNSLog("osx_grabber: capture of (%d, %d, %d, %d) failed; the next grab is a full one", static_cast<int>(G.x),
                   static_cast<int>(G.y), static_cast<int>(G.width), static_cast<int>(G.height));
            m_logGrabFailure = false;
        }
        {
            std::lock_guard<std::mutex> guard(m_monitorLock);
            m_backBuffer = FRef<grab_back_buffer>();
        }
        m_displays.invalidate();
        return false;
    }
    m_logGrabFailure = true;
    std::lock_guard<std::mutex> guard(m_imageLock);
    m_currentImage = image;
    return true;
}

FOCRect osx_grabber::grab_rectangle(const FOCRect& M, const FOCRect& V, bool backBuffer, const FOCRect& fullInvalid)
{
    FOCRect G;
    if (!backBuffer) {
        G = M;
    } else if (!fullInvalid.isNull()) {
        G = unionRect(fullInvalid, V);
    } else {
        G = V;
    }
    if (G.isEmpty() || !std::isfinite(G.maxX()) || !std::isfinite(G.maxY())) {
        return FOCRect::null();
    }
    // Pixels are whole: the grab covers every pixel the rectangle touches.
    const double l = std::floor(G.x), t = std::floor(G.y);
    return FOCRect{l, t, std::ceil(G.maxX()) - l, std::ceil(G.maxY()) - t};
}

FWinRect osx_grabber::getChangedRectangleBounds()
{
    FReference<grabbed_argb_image_data> image;
    {
        std::lock_guard<std::mutex> guard(m_imageLock);
        image = m_currentImage;
    }
    if (!image) {
        return FWinRect(0, 0, 0, 0);
    }
    const FOCRect M = monitorRect(image->monitor);
    const FOCRect& c = image->changed;
    if (c.isNull()) {
        return FWinRect(0, 0, -1, -1);
    }
    const int x = static_cast<int>(c.x - M.x);
    const int y = static_cast<int>(c.y - M.y);
    return FWinRect(x, y, x + static_cast<int>(c.width) - 1, y + static_cast<int>(c.height) - 1);
}

void osx_grabber::getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference,
                               FRef<TFBinary<unsigned char>>& full, unsigned int& width, bool wantDifference,
                               bool wantFull, bool)
{
    FReference<grabbed_argb_image_data> image;
    {
        std::lock_guard<std::mutex> guard(m_imageLock);
        image = m_currentImage;
    }
    if (!image) {
        return;
    }
    bool backReplaced = false;
    if (!prepare_frame(*image, rect, difference, full, width, wantDifference, wantFull, &backReplaced)) {
        CNSLog("FBinary for osx_grabber::getFrameData is empty!");
        return;
    }
    if (backReplaced) {
        // The grab's pixels are the back buffer now; the old one is spent.
        image->backBuffer = FRef<grab_back_buffer>();
        install_back_buffer(FRef<grab_back_buffer>(new grab_back_buffer(image)));
    } else {
        update_back_buffer(image);
    }
    std::lock_guard<std::mutex> guard(m_imageLock);
    if (m_currentImage.get() == image.get()) {
        m_currentImage = FReference<grabbed_argb_image_data>();
        // Nobody else holds the spent grab: the next one reuses its memory
        // instead of mapping and clearing a new block (a held capture goes
        // back to its pool by itself).
        if (image.getRefCount() == 1 && !image->held()) {
            m_sparePixels.swap(image->pixels);
        }
    }
}

bool osx_grabber::prepare_frame(grabbed_argb_image_data& image, const FWinRect& rect,
                                FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                                unsigned int& width, bool wantDifference, bool wantFull, bool* backReplaced)
{
    if (backReplaced) {
        *backReplaced = false;
    }
    const FOCRect M = monitorRect(image.monitor);
    const int64_t aw = std::max<int64_t>(0, rect.calcWidth());
    const int64_t ah = std::max<int64_t>(0, rect.calcHeight());
    const FOCRect A{static_cast<double>(rect.left) + M.x, static_cast<double>(rect.top) + M.y, static_cast<double>(aw),
                    static_cast<double>(ah)};
    const uint64_t rowBytes = static_cast<uint64_t>(aw) * 4;
    const uint64_t size = rowBytes * static_cast<uint64_t>(ah);
    if (size == 0 || aw > process::kMaxPictureSide || ah > process::kMaxPictureSide) {
        return false;
    }
    width = static_cast<unsigned int>(aw);
    const FRef<grab_back_buffer>& back = image.backBuffer;
    // A back buffer whose storage does not cover its rectangle is not used.
    const bool backUsable = back && back->storage && back->bytesPerRow >= static_cast<uint64_t>(std::max(0.0, back->rect.width)) * 4 &&
                            static_cast<uint64_t>(back->storage->Size()) >=
                                back->bytesPerRow * static_cast<uint64_t>(std::max(0.0, back->rect.height));
    const FOCRect RB = backUsable ? back->rect : FOCRect::null();
    // Likewise pixels that do not cover the grab rectangle.
    const bool imageUsable = !image.rect.isNull() &&
                             image.bytesPerRow >= static_cast<uint64_t>(std::max(0.0, image.rect.width)) * 4 &&
                             image.size() >= image.bytesPerRow * static_cast<uint64_t>(std::max(0.0, image.rect.height));
    const FOCRect G = imageUsable ? image.rect : FOCRect::null();
    const FOCRect& C = image.changed;
    // When the request covers the whole grab, the grab the whole back buffer
    // and its pixels are known equal to the back buffer's outside C, the
    // back buffer afterwards holds exactly the grab's pixels: the caller
    // takes those instead of having them written over the old ones.
    const bool replaceBack = backReplaced && backUsable && imageUsable && image.unchangedOutsideChanged &&
                             G == RB && covers(A, G) && image.asCaptured();
    // Only the pictures asked for are filled.
    auto* fullBytes = wantFull ? new unsigned char[size] : nullptr;
    auto* diffBytes = wantDifference ? new unsigned char[size] : nullptr;
    const auto outAt = [&](unsigned char* base, int64_t x, int64_t y) {
        const uint64_t column = static_cast<uint64_t>(x - static_cast<int64_t>(A.x)) * 4;
        if (base == nullptr) {
            return static_cast<unsigned char*>(nullptr);
        }
        return base + static_cast<uint64_t>(y - static_cast<int64_t>(A.y)) * rowBytes + column;
    };
    const process::get_frame_preparation parts(A, RB, G, C);
    const auto rows = [](const FOCRect& r, auto&& fill) {
        const int64_t x0 = static_cast<int64_t>(r.x);
        const int64_t n = static_cast<int64_t>(r.width);
        for (int64_t y = static_cast<int64_t>(r.y); y < static_cast<int64_t>(r.maxY()); ++y) {
            fill(x0, y, n);
        }
    };
    for (const FOCRect& r : parts.blank_rects) {
        rows(r, [&](int64_t x, int64_t y, int64_t n) {
            for (unsigned char* out : {outAt(fullBytes, x, y), outAt(diffBytes, x, y)}) {
                if (out) {
                    std::memset(out, 0, static_cast<size_t>(n) * 4);
                }
            }
        });
    }
    unsigned char* backPixels = backUsable ? back->storage->Data() : nullptr;
    const bool grabForm = image.asCaptured();
    // A thumbnail may read the back buffer meanwhile.
    std::unique_lock<std::mutex> backGuard;
    if (backUsable && !replaceBack) {
        backGuard = std::unique_lock<std::mutex>(back->pixelLock);
        if (back->asCaptured && !grabForm && !parts.compared_rects.empty()) {
            // A delivered grab's pixels have no captured form: the back
            // buffer turns delivered first (a zero picture after shared ones).
            const uint64_t columns = static_cast<uint64_t>(std::max(0.0, RB.width));
            for (uint64_t row = 0; row < static_cast<uint64_t>(std::max(0.0, RB.height)); ++row) {
                unsigned char* p = backPixels + row * back->bytesPerRow;
                for (uint64_t i = 0; i < columns; ++i) {
                    store32(p + i * 4, out<true>(load32(p + i * 4)));
                }
            }
            back->asCaptured = false;
        }
    }
    const bool backForm = backUsable && back->asCaptured;
    for (const FOCRect& r : parts.kept_rects) {
        rows(r, [&](int64_t x, int64_t y, int64_t n) {
            if (unsigned char* f = outAt(fullBytes, x, y)) {
                const unsigned char* b = at(backPixels, back->bytesPerRow, RB, x, y);
                if (backForm) {
                    deliverRow<true>(b, f, static_cast<size_t>(n));
                } else {
                    deliverRow<false>(b, f, static_cast<size_t>(n));
                }
            }
            if (unsigned char* d = outAt(diffBytes, x, y)) {
                for (int64_t i = 0; i < n; ++i) {
                    store32(d + i * 4, kKey);
                }
            }
        });
    }
    const unsigned char* pixels = image.data();
    for (const FOCRect& r : parts.fresh_rects) {
        rows(r, [&](int64_t x, int64_t y, int64_t n) {
            freshRow(at(pixels, image.bytesPerRow, G, x, y), outAt(fullBytes, x, y), outAt(diffBytes, x, y),
                     static_cast<size_t>(n), grabForm);
        });
    }
    withForms(grabForm, backForm, [&](auto S, auto B) {
        for (const FOCRect& r : parts.compared_rects) {
            rows(r, [&](int64_t x, int64_t y, int64_t n) {
                comparedRow<S(), B()>(at(pixels, image.bytesPerRow, G, x, y),
                                      const_cast<unsigned char*>(at(backPixels, back->bytesPerRow, RB, x, y)),
                                      outAt(fullBytes, x, y), outAt(diffBytes, x, y), static_cast<size_t>(n),
                                      replaceBack);
            });
        }
    });
    if (backReplaced) {
        *backReplaced = replaceBack;
    }
    if (wantFull) {
        full = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
        full->setData(fullBytes, static_cast<long>(size), true);
    }
    if (wantDifference) {
        difference = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
        difference->setData(diffBytes, static_cast<long>(size), true);
    }
    return true;
}

void osx_grabber::update_back_buffer(const FReference<grabbed_argb_image_data>& image)
{
    if (!image->full || image->rect.isEmpty()) {
        return;
    }
    // The first grab has no back buffer to refer to: it becomes one as it is.
    install_back_buffer(FRef<grab_back_buffer>(new grab_back_buffer(image)));
}

void osx_grabber::install_back_buffer(FRef<grab_back_buffer> fresh)
{
    FRef<grab_back_buffer> replaced;
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        if (m_currentMonitor && fresh->monitor && sameRect(m_currentMonitor->rect, fresh->monitor->rect)) {
            replaced.swap(m_backBuffer);
            m_backBuffer = fresh;
        }
    }
    fresh = FRef<grab_back_buffer>();
    // A spent back buffer that nobody else holds (a thumbnail may) gives its
    // grab's memory to the next grab.
    if (!replaced || replaced.getRefCount() != 1 || !replaced->source) {
        return;
    }
    FReference<grabbed_argb_image_data> grab = replaced->source;
    replaced = FRef<grab_back_buffer>();
    if (grab.getRefCount() == 1 && !grab->held()) {
        std::lock_guard<std::mutex> guard(m_imageLock);
        m_sparePixels.swap(grab->pixels);
    }
}

void osx_grabber::Invalidate()
{
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        m_backBuffer = FRef<grab_back_buffer>();
    }
    if (m_events) {
        m_events->post([this, alive = std::weak_ptr<int>(m_alive)] {
            if (alive.expired()) {
                return;
            }
            FGrabberInvalidatedArgs args;
            Invalidated.raise(this, args);
        });
    }
}

void osx_grabber::SwitchToActiveSession() { CNSDbgLog("SwitchToActiveSession"); }

void osx_grabber::SwitchToActiveDesktop()
{
    FRef<FEngineMonitor> monitor;
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        if (!m_pendingMonitor) {
            return;
        }
        monitor = m_pendingMonitor;
        m_currentMonitor = monitor;
        m_pendingMonitor = FRef<FEngineMonitor>();
        m_backBuffer = FRef<grab_back_buffer>();
    }
    m_displays.set_shared_monitor(monitor->id);
    const FOCRect r = toRect(monitor->rect);
    CNSDbgLog("do monitor switch: (%d, %d) (%d, %d)", monitor->rect.left, monitor->rect.top, monitor->rect.calcWidth(),
              monitor->rect.calcHeight());
    m_updates.set_max_bounds_rect(r);
}

FList<FEngineMonitor> osx_grabber::GetMonitors()
{
    FList<FEngineMonitor> out;
    for (const FEngineMonitor& m : m_displays.get_displays()) {
        out.add(m);
    }
    return out;
}

bool osx_grabber::Monitor(FEngineMonitor monitor)
{
    const FEngineMonitor found = m_displays.get_monitor_by_id(monitor.id);
    if (found.id == -1) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_monitorLock);
    m_pendingMonitor = FRef<FEngineMonitor>(new FEngineMonitor(found));
    return true;
}

bool osx_grabber::SetMonitorByExternalId(int id)
{
    const FEngineMonitor found = m_displays.get_monitor_by_external_id(id);
    if (found.id == -1) {
        return false;
    }
    const int unit = m_displays.unit_number(found.id);
    if (unit >= 0) {
        Platform::PlatUserDefaults::standard().setInteger(unit, "LastSharedScreen");
    }
    std::lock_guard<std::mutex> guard(m_monitorLock);
    m_pendingMonitor = FRef<FEngineMonitor>(new FEngineMonitor(found));
    return true;
}

int osx_grabber::GetSharedMonitorId()
{
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        if (m_pendingMonitor) {
            return m_pendingMonitor->id;
        }
    }
    return m_displays.get_shared_monitor();
}

void osx_grabber::MouseInput(FEngineMouseData data)
{
    const FWinCoords p = TransformCoords(FWinCoords{data.x, data.y});
    m_input->mouse(data, FOCPoint{static_cast<double>(p.x), static_cast<double>(p.y)}, filter());
}

FWinCoords osx_grabber::TransformCoords(const FWinCoords& coords)
{
    const auto m = currentMonitor();
    if (!m) {
        return coords;
    }
    // A viewer sends any 32-bit values: they are clamped to the shared area
    // before the shift onto the desktop, which then cannot overflow.
    const int64_t right = std::max<int64_t>(0, int64_t{m->rect.right} - m->rect.left);
    const int64_t bottom = std::max<int64_t>(0, int64_t{m->rect.bottom} - m->rect.top);
    const int64_t x = std::clamp<int64_t>(coords.x, 0, right) + m->rect.left;
    const int64_t y = std::clamp<int64_t>(coords.y, 0, bottom) + m->rect.top;
    return FWinCoords{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

void osx_grabber::KeyboardInput(FEngineKeybData data) { m_input->keyboard(data, filter()); }

void osx_grabber::sendSAS() { m_input->sas(); }

void osx_grabber::sendSpecialKeys(const FGStr<char>& keys) { m_input->specialKeys(keys.c_str(), filter()); }

FWinCoords osx_grabber::GetMousePos()
{
    // The send thread asks on every poll; a round trip each time would cost
    // an idle sharer more than the rest of its poll. A position read less
    // than kPointerPollPeriod ago answers instead, and so does one read less
    // than kPointerRefreshPeriod ago when no motion arrived since (a warp
    // by a program moves the pointer without one). The real clock: the grab
    // pacing's clock may stand still in tests.
    std::optional<FX11ScreenCapture::Pointer> p;
    {
        const auto t = std::chrono::steady_clock::now();
        const uint64_t motions = m_motionEvents.load();
        std::lock_guard<std::mutex> guard(m_pointerLock);
        if (lastPointerReadAnswers(t, motions)) {
            p = m_pointer;
        } else {
            p = m_pointer = m_capture.pointer();
            m_pointerReadAt = t;
            m_motionEventsAtRead = motions;
        }
    }
    const auto m = currentMonitor();
    if (!p || !m) {
        return FWinCoords{0, 0};
    }
    const int64_t x = std::min<int64_t>(int64_t{m->rect.right} + 1, std::max<int64_t>(m->rect.left, p->x));
    const int64_t y = std::min<int64_t>(int64_t{m->rect.bottom} + 1, std::max<int64_t>(m->rect.top, p->y));
    return FWinCoords{static_cast<int32_t>(x - m->rect.left), static_cast<int32_t>(y - m->rect.top)};
}

FRef<TFBinary<unsigned char>> osx_grabber::GetCursorData(bool& changed)
{
    // The one-byte record on every call: the simple codec sends the pointer
    // position only with a cursor record, so an empty later answer would
    // freeze the viewer's pointer.
    static const FWinCursor cursor(nullptr);
    changed = !m_cursorSent.exchange(true);
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    if (!cursor.serialize(*out)) {
        return {};
    }
    return out;
}

void osx_grabber::ApplicationFilter(FRef<FEngineApplicationFilter> engineFilter)
{
    if (!engineFilter) {
        return;
    }
    if (const auto shared = filter()) {
        shared->localClientWillStartSharing();
    }
}

void osx_grabber::streamClosed()
{
    std::shared_ptr<FOCApplicationFilter> old;
    {
        std::lock_guard<std::mutex> guard(m_filterLock);
        old.swap(m_filter);
    }
    if (old) {
        old->localClientWillStopSharing();
    }
    m_input->inputStopped();
}

}  // namespace FSpace
