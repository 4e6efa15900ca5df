/*
 * Keeps the window list of one X display in step with the server and decides which windows are
 * shared. A refresh reads descriptions from the server under m_queryLock, then updateWindows()
 * merges them into the current elements under _lock, keeping the element of a window that is still
 * there and raising a change counter. Process visibility is tallied from the shared flags of a
 * process's windows and feeds back into new and special windows. The two locks are taken one after
 * the other, not nested, so a slow server reply does not block readers of the list. Markers are
 * closed on the display's event thread.
 */
#include "FOCWindowElements.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "CNSLog.h"
#include "FX11EventThread.h"
#include "FX11MarkerWindow.h"
#include "FX11WindowReader.h"

namespace FSpace {

namespace {

std::mutex g_eventThreadsLock;  // leaf
// Weak entries, so the map does not keep a thread running once the last list that uses it has
// gone.
std::map<std::string, std::weak_ptr<FX11EventThread>>& eventThreads()
{
    static std::map<std::string, std::weak_ptr<FX11EventThread>> threads;
    return threads;
}

// One event thread per display, shared by the lists of that display.
std::shared_ptr<FX11EventThread> eventThreadFor(const std::string& displayName)
{
    // Held across start(), so two lists created at once for the same display end up with one
    // thread instead of two.
    std::lock_guard<std::mutex> guard(g_eventThreadsLock);
    auto& slot = eventThreads()[displayName];
    if (auto thread = slot.lock(); thread && thread->alive()) {
        return thread;
    }
    auto thread = FX11EventThread::start(displayName);
    slot = thread;
    return thread;
}

// A property reply, at most maxItems items of the property's format.
FX11Property readProperty(Display* display, Window window, Atom property, long maxItems32)
{
    FX11Property out;
    if (property == None) {
        return out;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units whatever the format, so a limit of 16 lets through 16
    // format-32 items or 64 bytes of text. What lies beyond the limit is dropped without notice,
    // and AnyPropertyType leaves the type check to the caller.
    if (XGetWindowProperty(display, window, property, 0, maxItems32, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
        return out;
    }
    out.type = type;
    out.format = format;
    if (data) {
        if (format == 8) {
            out.bytes.assign(data, data + count);
        } else if (format == 32) {
            // Xlib hands format-32 items over as longs.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.items32.reserve(count);
            for (unsigned long i = 0; i < count; ++i) {
                out.items32.push_back(static_cast<uint32_t>(items[i]));
            }
        }
        XFree(data);
    }
    return out;
}

std::vector<Window> windowListProperty(Display* display, Window root, Atom property)
{
    std::vector<Window> out;
    const FX11Property p = readProperty(display, root, property, static_cast<long>(kFOCMaxWindows * 4));
    if (p.type == XA_WINDOW && p.format == 32) {
        out.assign(p.items32.begin(), p.items32.end());
    }
    return out;
}

bool hasClientIds(Display* display)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Asking for client ids needs version 1.2 of the X-Resource extension: 1.0 answers false, 1.2
    // and 2.0 true.
    return XResQueryExtension(display, &eventBase, &errorBase) && XResQueryVersion(display, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 2));
}

int32_t serverPidOf(Display* display, Window window, bool hasXRes)
{
    if (!hasXRes) {
        return 0;
    }
    XResClientIdSpec spec;
    spec.client = window;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    int32_t pid = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success && values) {
        for (long i = 0; i < count; ++i) {
            // XResGetClientPid() gives -1 for an entry that is not a process id, so the first
            // positive value is taken and 0 stays as unknown.
            const pid_t value = XResGetClientPid(&values[i]);
            if (value > 0) {
                pid = static_cast<int32_t>(value);
                break;
            }
        }
        XResClientIdsDestroy(count, values);
    }
    return pid;
}

}  // namespace

// When the display cannot be opened there are no atoms, reader or event thread; refreshes then
// find no windows and marker work is dropped. A reader that fails to open is reset, which
// copyWindowDescriptions() answers with no windows.
FOCWindowElements::FOCWindowElements(const std::string& displayName, std::chrono::milliseconds eventTakeInPeriod)
    : _ourProcessId(FOCUserProcessIds::getOwnProcessIdOfProcess())
{
    if (m_query.open(displayName)) {
        Display* display = m_query.display();
        _rootWindowId = static_cast<uint32_t>(DefaultRootWindow(display));
        // False creates a missing atom, so a client that first uses the name later still gets the
        // value stored here.
        const auto intern = [&](const char* name) { return XInternAtom(display, name, False); };
        m_atoms.utf8String = intern("UTF8_STRING");
        m_atoms.string = XA_STRING;
        m_atoms.cardinal = XA_CARDINAL;
        m_atoms.atom = XA_ATOM;
        m_atoms.typeDesktop = intern("_NET_WM_WINDOW_TYPE_DESKTOP");
        m_atoms.typeDock = intern("_NET_WM_WINDOW_TYPE_DOCK");
        m_atoms.typeToolbar = intern("_NET_WM_WINDOW_TYPE_TOOLBAR");
        m_atoms.typeMenu = intern("_NET_WM_WINDOW_TYPE_MENU");
        m_atoms.typeUtility = intern("_NET_WM_WINDOW_TYPE_UTILITY");
        m_atoms.typeSplash = intern("_NET_WM_WINDOW_TYPE_SPLASH");
        m_atoms.typeDialog = intern("_NET_WM_WINDOW_TYPE_DIALOG");
        m_atoms.typeDropdownMenu = intern("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
        m_atoms.typePopupMenu = intern("_NET_WM_WINDOW_TYPE_POPUP_MENU");
        m_atoms.typeTooltip = intern("_NET_WM_WINDOW_TYPE_TOOLTIP");
        m_atoms.typeNotification = intern("_NET_WM_WINDOW_TYPE_NOTIFICATION");
        m_atoms.typeCombo = intern("_NET_WM_WINDOW_TYPE_COMBO");
        m_atoms.typeDnd = intern("_NET_WM_WINDOW_TYPE_DND");
        m_atoms.typeNormal = intern("_NET_WM_WINDOW_TYPE_NORMAL");
        m_atoms.stateHidden = intern("_NET_WM_STATE_HIDDEN");
        m_hasXRes = hasClientIds(display);
        m_reader = std::make_unique<FX11WindowReader>();
        if (!m_reader->open(displayName)) {
            m_reader.reset();
        }
        m_events = eventThreadFor(displayName);
    }
    if (m_events) {
        // The listener may outlive nothing: it is removed before this list goes.
        m_screenListener = m_events->addScreenChangeListener([this] { didChangeScreenParameters(); });
        if (m_reader) {
            // While no refresh runs the reader's events are taken in now and
            // then, so the server holds no backlog of them for this list.
            // A refresh under way takes them in itself; waiting for it would
            // hold up the marker work.
            m_readerTask = m_events->addPeriodicTask(eventTakeInPeriod, [this] {
                std::unique_lock<std::mutex> guard(m_queryLock, std::try_to_lock);
                return !guard.owns_lock() || m_reader->takeEvents();
            });
        }
    }
    // Runs after the listener is in place, so a monitor change during construction is not missed.
    // It also runs without a connection and then stores an empty screen list.
    didChangeScreenParameters();
}

FOCWindowElements::~FOCWindowElements()
{
    if (m_events) {
        // Both callbacks hold a bare this, so they go first. No lock of this list is held while
        // waiting below, because the work takes _lock on the other thread.
        m_events->removeScreenChangeListener(m_screenListener);
        m_events->removePeriodicTask(m_readerTask);
        // Markers are closed where they live; queued marker work that holds
        // this list runs before.
        m_events->runAndWait([this] {
            std::vector<std::shared_ptr<FX11MarkerWindow>> screens;
            FOCWindowList windows;
            {
                std::lock_guard<std::recursive_mutex> guard(_lock);
                screens.swap(_currentScreenMarkers);
                windows = _currentWindows;
                // An element can be in both lists; the second hideSharedMarker() then finds
                // nothing to close.
                windows.insert(windows.end(), _lastRenderedWindows.begin(), _lastRenderedWindows.end());
            }
            for (auto& marker : screens) {
                marker->close();
            }
            for (auto& window : windows) {
                window->hideSharedMarker();
            }
        });
    }
}

void FOCWindowElements::postToEventThread(std::function<void()> work)
{
    if (m_events) {
        m_events->post(std::move(work));
    }
}

// Picks one image from _NET_WM_ICON, which is a run of entries, each a width, a height and width *
// height ARGB items. The smallest image whose longest side reaches side wins, else the largest
// there is. With side 32 and images of 16, 48, 32 and 64 the choice goes 16, 48, 32 and stays;
// with side 128 it ends at 64.
std::optional<FOCWindowIcon> FOCWindowElements::copyWindowIcon(uint32_t windowId, uint32_t side)
{
    FX11Property property;
    {
        std::lock_guard<std::mutex> guard(m_queryLock);
        if (!m_query.alive() || windowId == 0) {
            return std::nullopt;
        }
        // A window gone meanwhile answers BadWindow, which the connection counts.
        property = readProperty(m_query.display(), windowId, m_query.atom("_NET_WM_ICON"), kFOCMaxIconItems);
    }
    if (property.type != XA_CARDINAL || property.format != 32) {
        return std::nullopt;
    }
    const std::vector<uint32_t>& items = property.items32;
    size_t best = 0, bestWidth = 0, bestHeight = 0;
    for (size_t at = 0; at + 2 <= items.size();) {
        const uint32_t width = items[at], height = items[at + 1];
        // The place of the next entry depends on this size, so a bad header ends the walk; images
        // found before it still count.
        if (width == 0 || height == 0 || width > kFOCMaxIconSide || height > kFOCMaxIconSide) {
            break;
        }
        const size_t pixels = size_t{width} * height;
        // The loop condition keeps at + 2 within the list, so the subtraction cannot go below
        // zero. An image cut short by the item limit is left out.
        if (items.size() - at - 2 < pixels) {
            break;
        }
        const size_t longest = std::max(width, height), bestLongest = std::max(bestWidth, bestHeight);
        const bool better = bestWidth == 0 || (longest >= side ? bestLongest < side || longest < bestLongest
                                                               : bestLongest < side && longest > bestLongest);
        if (better) {
            best = at;
            bestWidth = width;
            bestHeight = height;
        }
        // Two header items plus the pixels: a 16 x 16 image moves on by 258.
        at += 2 + pixels;
    }
    if (bestWidth == 0) {
        return std::nullopt;
    }
    FOCWindowIcon icon;
    icon.width = static_cast<uint32_t>(bestWidth);
    icon.height = static_cast<uint32_t>(bestHeight);
    icon.argb.assign(items.begin() + static_cast<std::ptrdiff_t>(best + 2),
                     items.begin() + static_cast<std::ptrdiff_t>(best + 2 + bestWidth * bestHeight));
    return icon;
}

bool FOCWindowElements::queryAlive()
{
    return m_query.alive();
}

std::vector<FOCScreen> FOCWindowElements::readScreens()
{
    std::vector<FOCScreen> screens;
    std::lock_guard<std::mutex> guard(m_queryLock);
    if (!m_query.alive()) {
        return screens;
    }
    Display* display = m_query.display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors && i < count && i < 64; ++i) {
        FOCScreen screen;
        if (char* name = monitors[i].name != None ? XGetAtomName(display, monitors[i].name) : nullptr) {
            screen.name = name;
            XFree(name);
        }
        screen.frame = {static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y),
                        static_cast<double>(monitors[i].width), static_cast<double>(monitors[i].height)};
        // The primary monitor first: it plays the main screen.
        if (monitors[i].primary) {
            // The others keep their order: A, B (primary), C comes out as B, A, C.
            screens.insert(screens.begin(), screen);
        } else {
            screens.push_back(screen);
        }
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    return screens;
}

void FOCWindowElements::didChangeScreenParameters()
{
    std::vector<FOCScreen> screens = readScreens();
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _currentScreens = std::move(screens);
    // X11 has no per-monitor workspaces.
    _screensHaveSeparateSpaces = false;
    _mustUpdateScreenMarker = true;
}

void FOCWindowElements::setScreensForTesting(const std::vector<FOCScreen>& screens)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _currentScreens = screens;
    _mustUpdateScreenMarker = true;
}

std::vector<FOCScreen> FOCWindowElements::currentScreens() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _currentScreens;
}

FOCWindowList FOCWindowElements::updateWindowsAndLastChangedTag(uint64_t* tag, bool prepared)
{
    // The server is asked outside the list's lock.
    const std::vector<FOCWindowDescription> descriptions = copyWindowDescriptions(false, prepared);
    return updateWindows(descriptions, tag);
}

// Optional first step of a refresh, whose second is updateWindowsAndLastChangedTag() with prepared
// set. The query lock is released in between, so other requests can come in the gap.
void FOCWindowElements::prepareWindowsUpdate()
{
    std::lock_guard<std::mutex> guard(m_queryLock);
    if (m_reader && m_query.alive()) {
        m_reader->prepareRead();
    }
}

FOCRect FOCWindowElements::windowFrameFromDescription(const FOCWindowDescription& description, int32_t* level)
{
    // An X11 dock reports its own geometry: the frame is taken as read.
    if (level) {
        *level = description.layer;
    }
    return description.bounds;
}

// Builds the new list in the order of the descriptions, reusing the element of a known window so
// that its shared flag and markers survive the refresh. _lock is held throughout and has to be
// recursive, since updateVisibilityForProcess() takes it again.
FOCWindowList FOCWindowElements::updateWindows(const std::vector<FOCWindowDescription>& descriptions, uint64_t* tag)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    const bool ownVisible = _ourWindowsVisible.load();
    const bool newVisible = _newWindowsAreVisible.load();
    bool changed = false;
    FOCWindowList next;
    std::set<uint32_t> seen;
    std::map<uint32_t, FOCWindowElementRef> known;
    for (const auto& element : _currentWindows) {
        known.emplace(element->windowId(), element);
    }
    for (const FOCWindowDescription& d : descriptions) {
        if (d.name && *d.name == kFOCMarkerWindowName) {
            continue;
        }
        // The first description of a window number wins. Once the list is full the number does not
        // enter seen either, so a window listed before and now left out is treated as gone.
        if (next.size() >= kFOCMaxWindows || !seen.insert(d.windowNumber).second) {
            continue;
        }
        int32_t level = 0;
        const FOCRect frame = windowFrameFromDescription(d, &level);
        const bool own = d.ownerPid == _ourProcessId;
        const auto found = known.find(d.windowNumber);
        FOCWindowElementRef element = found == known.end() ? nullptr : found->second;
        if (element) {
            if (element->updateName(d.name, level, 0, d.isOnScreen, frame, d.alpha, d.frameWindow)) {
                changed = true;
            }
            // Own windows follow the setting on each refresh; the flag of other windows is left as
            // it was here. The own overlay level is shared even when own windows are not.
            if (own) {
                const bool shared = ownVisible || level == kFOCLevelOwnOverlay;
                if (element->isVisible() != shared) {
                    element->setVisibility(shared);
                    changed = true;
                }
            }
        } else {
            // The process is judged by the old list, as _currentWindows is not replaced until the
            // end; two windows that appear together do not influence each other. The call can also
            // realign the process's special windows.
            const uint32_t state = updateVisibilityForProcess(d.ownerPid);
            bool shared;
            if (own) {
                shared = ownVisible || level == kFOCLevelOwnOverlay;
            } else {
                // Bit 2 means the process has normal windows and none is shared, so a new one
                // starts unshared too. States 1, 4 and 0x8000 (shared, mixed, no normal window)
                // fall back to the general setting.
                shared = (state & 2) ? false : newVisible;
            }
            element = std::make_shared<FOCWindowElement>(d.windowNumber, d.name, shared, d.ownerPid, d.ownerName, level,
                                                         0, d.isOnScreen, frame, d.alpha, d.frameWindow);
            changed = true;
        }
        next.push_back(element);
    }
    FOCWindowList gone;
    for (const auto& old : _currentWindows) {
        if (!seen.count(old->windowId())) {
            gone.push_back(old);
        }
    }
    if (!gone.empty()) {
        changed = true;
        // Closed whether or not a frame is set now: marker work queued before
        // this refresh may still set one (and marker work queued after it
        // skips elements no longer listed).
        postToEventThread([gone] {
            for (const auto& old : gone) {
                old->hideSharedMarker();
            }
        });
    }
    _currentWindows = std::move(next);
    if (changed) {
        ++_lastUpdateCounter;
    }
    if (tag) {
        *tag = _lastUpdateCounter;
    }
    return _currentWindows;
}

FOCWindowList FOCWindowElements::currentWindows() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _currentWindows;
}

uint64_t FOCWindowElements::lastChangeTag() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _lastUpdateCounter;
}

FOCWindowElementRef FOCWindowElements::findWindow(uint32_t windowId) const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    for (const auto& element : _currentWindows) {
        if (element->windowId() == windowId) {
            return element;
        }
    }
    return nullptr;
}

bool FOCWindowElements::isWindowVisible(uint32_t windowId) const
{
    const FOCWindowElementRef element = findWindow(windowId);
    return element && element->isVisible();
}

void FOCWindowElements::setWindowVisibility(uint32_t windowId, bool visible)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    const FOCWindowElementRef element = findWindow(windowId);
    if (!element) {
        return;
    }
    element->setVisibility(visible);
    ++_lastUpdateCounter;
    // Brings the special windows of the process in line: if its one normal window is unshared
    // while a popup is shared, the state is 10, and the popup is unshared as well. Process id 0
    // means the owner is unknown, so such windows are not treated as one process.
    if (element->processId() != 0) {
        updateVisibilityForProcess(element->processId());
    }
}

namespace {

// What the windows of one process are: the process visibility state.
struct VisibilityTally {
    bool normalShared = false, normalUnshared = false, specialShared = false, specialUnshared = false;

    void add(const FOCWindowElement& element)
    {
        const bool shared = element.isVisible();
        // Special here means whatever is not plainly normal, so a window that passes both tests,
        // such as an unnamed one at level 0, counts as special.
        if (element.isNormalWindow() && !element.isSpecialWindow()) {
            (shared ? normalShared : normalUnshared) = true;
        } else {
            (shared ? specialShared : specialUnshared) = true;
        }
    }

    // Bits: 1 for normal windows all shared, 2 for none shared, 4 for some of each, and 8 on top
    // of 1 or 2 when a special window disagrees with them. One shared normal window with an
    // unshared tooltip gives 9. 0x8000 stands for a process without normal windows, whatever its
    // special ones are.
    uint32_t state() const
    {
        if (normalShared && normalUnshared) {
            return 4;
        }
        if (normalShared) {
            return specialUnshared ? 9 : 1;
        }
        if (normalUnshared) {
            return specialShared ? 10 : 2;
        }
        return 0x8000;
    }
};

}  // namespace

uint32_t FOCWindowElements::getProcessVisibility(int32_t processId) const
{
    FOCWindowList windows;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        for (const auto& element : _currentWindows) {
            if (element->processId() == processId) {
                windows.push_back(element);
            }
        }
    }
    VisibilityTally tally;
    for (const auto& element : windows) {
        tally.add(*element);
    }
    return tally.state();
}

// Tallies all processes in one pass over a snapshot. A process without listed windows has no entry
// here, where getProcessVisibility() would give 0x8000.
std::unordered_map<int32_t, uint32_t> FOCWindowElements::processVisibilities() const
{
    const FOCWindowList windows = currentWindows();
    std::unordered_map<int32_t, VisibilityTally> tallies;
    for (const auto& element : windows) {
        tallies[element->processId()].add(*element);
    }
    std::unordered_map<int32_t, uint32_t> states;
    states.reserve(tallies.size());
    for (const auto& [pid, tally] : tallies) {
        states.emplace(pid, tally.state());
    }
    return states;
}

uint32_t FOCWindowElements::updateVisibilityForProcess(int32_t processId)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    const uint32_t state = getProcessVisibility(processId);
    // Bit 8 comes only together with 1 or 2, so bit 1 says which way the special windows have to
    // follow: 9 shares them and returns 1, 10 unshares them and returns 2.
    if (state & 8) {
        resetSpecialWindowsVisibilityForProcess(processId, (state & 1) != 0);
        return state & ~8u;
    }
    return state;
}

void FOCWindowElements::resetSpecialWindowsVisibilityForProcess(int32_t processId, bool visible)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    for (const auto& element : _currentWindows) {
        // The exact opposite of the tally's test for a normal window; if the two differed, bit 8
        // could stay set after the reset.
        if (element->processId() == processId && (element->isSpecialWindow() || !element->isNormalWindow())) {
            element->setVisibility(visible);
            ++_lastUpdateCounter;
        }
    }
}

FOCWindowList FOCWindowElements::filterWindows(const FOCWindowList& windows, const FOCUserProcessIds& processes) const
{
    FOCWindowList out;
    for (const auto& element : windows) {
        // Asks only isNormalWindow(), so an unnamed window at level 0 passes here although the
        // tally files it as special.
        if (element->isNormalWindow() && processes.containsProcess(element->processId())) {
            out.push_back(element);
        }
    }
    return out;
}

// Tells how the windows with exactly this rectangle are shared: 1 when all are, 0 when none is, -1
// when they differ, -2 when no window has it.
int8_t FOCWindowElements::includeRectForScreenInvalidation(const FOCRect& rect) const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    bool anyShared = false, anyUnshared = false;
    for (const auto& element : _currentWindows) {
        if (element->bounds() == rect) {
            (element->isVisible() ? anyShared : anyUnshared) = true;
        }
    }
    if (!anyShared && !anyUnshared) {
        return -2;
    }
    if (anyShared && anyUnshared) {
        return -1;
    }
    return anyShared ? 1 : 0;
}

bool FOCWindowElements::hasWindowOnScreen() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return std::any_of(_currentWindows.begin(), _currentWindows.end(), [](const auto& e) { return e->isOnScreen(); });
}

int32_t FOCWindowElements::frontProcessId()
{
    // Kept outside the locked block so that findWindow() takes _lock after m_queryLock is
    // released.
    Window active = 0;
    {
        std::lock_guard<std::mutex> guard(m_queryLock);
        if (!m_query.alive()) {
            return 0;
        }
        Display* display = m_query.display();
        const std::vector<Window> list =
            windowListProperty(display, DefaultRootWindow(display), m_query.atom("_NET_ACTIVE_WINDOW"));
        if (list.empty() || list[0] == 0) {
            return 0;
        }
        active = list[0];
    }
    if (const auto element = findWindow(static_cast<uint32_t>(active))) {
        return element->processId();
    }
    std::lock_guard<std::mutex> guard(m_queryLock);
    // Checked anew, as the connection may have been lost while the lock was free.
    if (!m_query.alive()) {
        return 0;
    }
    // Not listed yet: the server's record, as the refresh would read it.
    Display* display = m_query.display();
    const int32_t pid = serverPidOf(display, active, m_hasXRes);
    return pid;
}

FOCUserProcessIds FOCWindowElements::scanProcesses(uint32_t flags)
{
    const int32_t front = frontProcessId();
    return FOCUserProcessIds(flags, currentWindows(), _ourProcessId, front);
}

}  // namespace FSpace

namespace FSpace {

std::vector<FOCWindowDescription> FOCWindowElements::copyWindowDescriptions(bool onScreenOnly, bool prepared)
{
    std::lock_guard<std::mutex> guard(m_queryLock);
    // updateWindows() takes an empty answer to mean that every window has gone and has their
    // markers closed.
    if (!m_reader || !m_query.alive()) {
        return {};
    }
    bool tooMany = false;
    std::vector<FOCWindowDescription> descriptions = m_reader->read(onScreenOnly, _ourProcessId, tooMany, prepared);
    // The exchange lets the message through once for the life of this list, not on each refresh.
    if (tooMany && !m_loggedTooMany.exchange(true)) {
        CNSLog("FOCWindowElements: more than %zu windows, the rest is not listed", kFOCMaxWindows);
    }
    return descriptions;
}

}  // namespace FSpace
