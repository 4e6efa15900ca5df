#pragma once

// The sharing side's window list with each window's shared state, read from
// the X server, and the marker windows drawn around shared windows and
// screens.
//
// Threads: the refresh and every query may run on any thread. The list's
// lock (_lock, recursive) guards the list, the pending marker work, the
// remembered marker mode and shared area and the change counter. The X
// server is asked through the list's own connection under its own leaf
// mutex, outside _lock. Marker windows are made, moved and closed only on
// the X event thread (the "main queue" of the sharing rules).
// Lock order: application filter, then this list; display tracker, then
// this list. Nothing here waits for the event thread while holding _lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FOCDesktopSharingObserver.h"
#include "FOCGeometry.h"
#include "FOCUserProcessIds.h"
#include "FOCWindowDescription.h"
#include "FOCWindowElement.h"
#include "FX11Connection.h"

namespace FSpace {

class FX11EventThread;
class FX11MarkerWindow;
class GrabAreaSlices;
class FX11WindowReader;

// Marker modes of a capture.
enum : int32_t {
    kFOCMarkerNone = 0,
    kFOCMarkerScreens = 1,
    kFOCMarkerWindows = 2,
    kFOCMarkerUnchanged = 3,
};

// A window's picture from _NET_WM_ICON: ARGB pixels, rows top-down.
struct FOCWindowIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> argb;
};

// Side and size bounds of what a window's owner may have written as its
// pictures.
constexpr uint32_t kFOCMaxIconSide = 1024;
constexpr long kFOCMaxIconItems = 1L << 20;

class FOCWindowElements {
public:
    // Opens the list's connection to displayName (empty: $DISPLAY) and starts
    // (or shares) the X event thread of that display; reads the screens.
    // Without a server the list stays empty and every X query answers empty.
    // Between refreshes the event thread takes in the X events the list
    // listens to every eventTakeInPeriod (tests shorten it).
    explicit FOCWindowElements(const std::string& displayName = "",
                               std::chrono::milliseconds eventTakeInPeriod = std::chrono::seconds(1));
    // Closes every marker window on the event thread first.
    ~FOCWindowElements();
    FOCWindowElements(const FOCWindowElements&) = delete;
    FOCWindowElements& operator=(const FOCWindowElements&) = delete;

    // Re-reads the RandR monitors; a screen-marker update becomes due.
    void didChangeScreenParameters();
    std::vector<FOCScreen> currentScreens() const;

    // Refreshes from the X server: on-screen windows front to back, then the
    // others. Stores the change counter through tag when given. prepared:
    // the refresh may count on the round trip prepareWindowsUpdate sent.
    FOCWindowList updateWindowsAndLastChangedTag(uint64_t* tag, bool prepared = false);
    // Sends the next refresh's round trip to the server without waiting, so
    // that a refresh right after another round trip of the caller's finds
    // its answer there; the refresh then sees every change the server made
    // before this call.
    void prepareWindowsUpdate();
    // The refresh from given descriptions.
    FOCWindowList updateWindows(const std::vector<FOCWindowDescription>& descriptions, uint64_t* tag);
    // The server's window descriptions, front to back (on-screen only, or
    // followed by the others); at most kFOCMaxWindows. Empty without a server.
    std::vector<FOCWindowDescription> copyWindowDescriptions(bool onScreenOnly, bool prepared = false);

    FOCWindowList currentWindows() const;
    uint64_t lastChangeTag() const;
    FOCWindowElementRef findWindow(uint32_t windowId) const;
    bool containsWindow(uint32_t windowId) const { return findWindow(windowId) != nullptr; }
    bool isWindowVisible(uint32_t windowId) const;
    void setWindowVisibility(uint32_t windowId, bool visible);
    uint32_t getProcessVisibility(int32_t processId) const;
    // The state of every process with a window in the list, in one walk.
    std::unordered_map<int32_t, uint32_t> processVisibilities() const;
    uint32_t updateVisibilityForProcess(int32_t processId);
    void resetSpecialWindowsVisibilityForProcess(int32_t processId, bool visible);
    void setOwnWindowsVisible(bool visible) { _ourWindowsVisible.store(visible); }
    void setNewWindowsVisibility(bool visible) { _newWindowsAreVisible.store(visible); }
    bool areNewWindowsVisible() const { return _newWindowsAreVisible.load(); }
    bool ownWindowsVisible() const { return _ourWindowsVisible.load(); }
    FOCWindowList filterWindows(const FOCWindowList& windows, const FOCUserProcessIds& processes) const;
    static FOCRect windowFrameFromDescription(const FOCWindowDescription& description, int32_t* level);
    // -2 no element has exactly these bounds, 1 / 0 all that have them are
    // shared / unshared, -1 they differ.
    int8_t includeRectForScreenInvalidation(const FOCRect& rect) const;
    bool hasWindowOnScreen() const;

    // The process scan over the current list with the given flags.
    FOCUserProcessIds scanProcesses(uint32_t flags);
    // The picture of _NET_WM_ICON on the window closest in size to side
    // (the smallest larger one, else the largest); none when the window has
    // no well-formed one or there is no server. A truncated or oversized
    // entry ends the search.
    std::optional<FOCWindowIcon> copyWindowIcon(uint32_t windowId, uint32_t side);
    // Owner of _NET_ACTIVE_WINDOW, 0 without one.
    int32_t frontProcessId();
    int32_t ourProcessId() const { return _ourProcessId; }

    // The sharing decisions of the application filter (defined with it).
    std::optional<std::vector<uint32_t>> renderWindowIdsFrom(const FOCWindowList& windows, const FOCRect& screenBounds,
                                                             uint32_t filter, GrabAreaSlices* slices,
                                                             const std::shared_ptr<FOCDesktopSharingObserver>& observer,
                                                             int32_t markerMode);
    bool mouseClickAllowedAt(const FOCPoint& point, uint32_t filter, uint32_t buttons, bool* ownAppClicked);
    bool keyboardAllowedAtUsingProcessFilter(uint32_t filter);

    // Markers.
    // Event thread only.
    std::shared_ptr<FX11MarkerWindow> createMarkerWindowWithBounds(const FOCRect& bounds, int32_t level, bool rounded);
    void markSharedWindow(const FOCWindowElementRef& element);
    FOCRect checkForSplitWindowWithBounds(const FOCRect& bounds, FOCRect* secondPart) const;
    // Clears the due flag at once; the frames change on the event thread.
    void updateScreenMarker(int32_t mode, const FOCRect& sharedArea,
                            const std::shared_ptr<FOCDesktopSharingObserver>& changeTracker);
    // Event thread only.
    bool removeWindowWithBounds(const FOCRect& bounds, std::vector<std::shared_ptr<FX11MarkerWindow>>& windows);
    // Takes the pending lists; when either holds anything, the event thread
    // unmarks and marks holding lockObject (the filter's lock).
    template <class Lock>
    void updateMarkerWindowsWithLock(const std::shared_ptr<Lock>& lockObject);
    // Stores the pending marker work of a capture under the list's lock (an
    // empty list is none); updateMarkerWindowsWithLock takes it.
    void storeMarkerWork(std::vector<FOCWindowElementRef> toMark, std::vector<FOCWindowElementRef> toUnmark);
    void hideSharedWindowMarkers();
    bool isItemMarkable(const FOCWindowElement& element) const;

    // The event thread (null without a server).
    const std::shared_ptr<FX11EventThread>& eventThread() const { return m_events; }
    // The screen marker windows (event thread only).
    std::vector<std::shared_ptr<FX11MarkerWindow>> screenMarkers() const;
    // Tests: replace the screens as a RandR change would.
    void setScreensForTesting(const std::vector<FOCScreen>& screens);

protected:
    // Posts work to the event thread; runs nothing without one.
    void postToEventThread(std::function<void()> work);
    void scheduleMarkerWork(std::vector<FOCWindowElementRef> toUnmark, std::vector<FOCWindowElementRef> toMark,
                            std::function<void()> lock, std::function<void()> unlock);

    mutable std::recursive_mutex _lock;
    std::atomic<bool> _newWindowsAreVisible{true};
    FOCWindowList _currentWindows;
    FOCWindowList _lastRenderedWindows;
    std::vector<FOCWindowElementRef> _windowsToMark, _windowsToUnmark;
    std::vector<FOCScreen> _currentScreens;
    std::vector<std::shared_ptr<FX11MarkerWindow>> _currentScreenMarkers;  // event thread
    int32_t _currentMarkerMode = 0;
    bool _mustUpdateScreenMarker = false;
    FOCRect _lastSharedArea{};
    bool _screensHaveSeparateSpaces = false;
    uint64_t _lastUpdateCounter = 0;
    const int32_t _ourProcessId;
    std::atomic<bool> _ourWindowsVisible{true};
    // The display's root window (0 without a display): X11's desktop, which
    // no window list holds; set on construction only.
    uint32_t _rootWindowId = 0;

private:
    bool queryAlive();
    std::vector<FOCScreen> readScreens();

    std::mutex m_queryLock;  // leaf: the list's own connection
    FX11Connection m_query;
    FOCKnownAtoms m_atoms;
    std::unique_ptr<FX11WindowReader> m_reader;  // guarded by m_queryLock
    bool m_hasXRes = false;
    std::shared_ptr<FX11EventThread> m_events;
    uint64_t m_screenListener = 0;
    uint64_t m_readerTask = 0;
    std::atomic<bool> m_loggedTooMany{false};
};

template <class Lock>
void FOCWindowElements::updateMarkerWindowsWithLock(const std::shared_ptr<Lock>& lockObject)
{
    std::vector<FOCWindowElementRef> toMark, toUnmark;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        toMark.swap(_windowsToMark);
        toUnmark.swap(_windowsToUnmark);
    }
    if (toMark.empty() && toUnmark.empty()) {
        return;
    }
    scheduleMarkerWork(
        std::move(toUnmark), std::move(toMark), [lockObject] { lockObject->lock(); },
        [lockObject] { lockObject->unlock(); });
}

}  // namespace FSpace
