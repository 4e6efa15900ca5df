// The sharing filter: which applications and windows a sharer's viewers
// see and may click. Its user-interface face is the application list with a
// shared switch per window and the four switches; its grabber face answers,
// for every grab, which windows are captured and which areas are blacked
// out, and admits or refuses injected clicks and keys.
//
// Threads: the user interface calls on its own thread; the grabber calls
// windowListForRenderingIn and updateMarkerWindowsWithLock while holding the
// filter's lock (lock()/unlock()), the admission checks come from the input
// threads. The switches, allWindowsShared and markerMode are single atomic
// values; clientIsSharing and the application list are guarded by the
// filter's lock (recursive).
// Lock order: this filter, then the window list. A thread holding the
// filter's lock never waits for the X event thread, whose marker work takes
// this lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FOCDesktopSharingObserver.h"
#include "FOCGeometry.h"
#include "FOCSharingDefaults.h"
#include "FOCWindowDescription.h"
#include "FOCWindowElements.h"

namespace FSpace {

class GrabAreaSlices;

// One window of an application entry.
class FOCAppWindowData {
public:
    FOCAppWindowData(std::string windowName, std::string processName, uint32_t windowId, int32_t processId,
                     std::shared_ptr<FOCWindowElements> windowElements);

    const std::string& processName() const { return m_processName; }
    const std::string& windowName() const { return m_windowName; }
    int32_t processId() const { return m_processId; }
    uint32_t windowId() const { return m_windowId; }
    // The window's shared state in the window list (false when it is gone).
    bool show() const;
    // Sets the shared state; a window the list lacks changes nothing.
    void setShow(bool shared);
    void synchronizeWith(const FOCAppWindowData& other) { m_windowName = other.m_windowName; }

    bool operator==(const FOCAppWindowData& o) const { return m_windowId == o.m_windowId; }
    size_t hash() const { return m_windowId; }

private:
    std::shared_ptr<FOCWindowElements> m_windowElements;
    std::string m_processName;
    std::string m_windowName;
    uint32_t m_windowId;
    int32_t m_processId;
};

using FOCAppWindowDataRef = std::shared_ptr<FOCAppWindowData>;

// One application entry with its windows. The window list given to the
// constructor is not kept.
class FOCAppData {
public:
    FOCAppData(std::string name, int32_t processId, const std::shared_ptr<FOCWindowElements>& windowElements);

    const std::string& processName() const { return m_processName; }
    int32_t processId() const { return m_processId; }
    size_t count() const { return m_children.size(); }
    FOCAppWindowDataRef objectAtIndex(size_t index) const;
    // npos when absent (compared by window number).
    size_t indexOfObject(const FOCAppWindowData& window) const;
    void addObject(FOCAppWindowDataRef window);

    // 1 every window shared, 0 none (or no window), -1 mixed.
    int show() const;
    void setShow(bool shared);
    // Takes over other's windows: drops the ones other lacks, renames the
    // kept ones and appends the new ones. True when every window of other is
    // shared (also when it has none).
    bool synchronizeWith(const FOCAppData& other);

    bool operator==(const FOCAppData& o) const { return m_processId == o.m_processId; }
    size_t hash() const { return static_cast<size_t>(m_processId); }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    std::string m_processName;
    int32_t m_processId;
    std::vector<FOCAppWindowDataRef> m_children;
};

using FOCAppDataRef = std::shared_ptr<FOCAppData>;

class FOCApplicationFilter : public std::enable_shared_from_this<FOCApplicationFilter> {
public:
    // A new filter each time, as made by the constructor: dock, new windows
    // and desktop shared, no window list yet.
    static std::shared_ptr<FOCApplicationFilter> defaultFilter();
    FOCApplicationFilter();
    ~FOCApplicationFilter();
    FOCApplicationFilter(const FOCApplicationFilter&) = delete;
    FOCApplicationFilter& operator=(const FOCApplicationFilter&) = delete;

    // Takes the switches from settings (or, for a remote client, shares dock,
    // new windows and desktop and not the client itself), makes the window
    // list on displayName (empty: $DISPLAY), reads it once and sets the
    // frames' look from settings.
    void initWithDefaultSettings(bool remoteClient, const FOCSharingDefaults& settings,
                                 const std::string& displayName = "");

    // Rebuilds the application list when the window list changed since the
    // last rebuild; true when it did.
    bool updateApplicationFilterItems();

    size_t count() const;
    FOCAppDataRef objectAtIndex(size_t index) const;
    size_t indexOfObject(const FOCAppData& app) const;  // FOCAppData::npos when absent
    void addObject(FOCAppDataRef app);
    // The new list's entries merged into the current one; true unless a kept
    // entry's windows were not all shared.
    bool synchronizeWithApplicationArray(const std::vector<FOCAppDataRef>& apps);
    std::vector<FOCAppDataRef> createListOfFilterApplicationsFromWindows(const FOCWindowList& windows);

    bool showDock() const { return m_showDock.load(); }
    void setShowDock(bool on) { m_showDock.store(on); }
    bool showNewWindows() const { return m_showNewWindows.load(); }
    void setShowNewWindows(bool on);
    bool showDesktop() const { return m_showDesktop.load(); }
    void setShowDesktop(bool on) { m_showDesktop.store(on); }
    bool showSelfApplication() const { return m_showSelfApplication.load(); }
    void setShowSelfApplication(bool on);
    bool allWindowsShared() const { return m_allWindowsShared.load(); }
    int32_t markerMode() const { return m_markerMode.load(); }
    bool clientIsSharing() const;

    void activateAllWindows();
    void deactivateAllWindows();

    void setDesktopSharing(const std::weak_ptr<FOCDesktopSharingObserver>& desktopSharing);
    std::shared_ptr<FOCDesktopSharingObserver> desktopSharing() const;

    void sessionWillTerminate();

    // 1 | 4, plus 8 with the dock, 16 with the desktop, 2 with the client's own windows.
    uint32_t getCurrentFlagsForActiveWindowsProcessing() const;

    // The windows to capture in rect (root coordinates), front to back, and
    // the visible-area map of rect filled into slices (when given; window
    // bounds from rect's origin). mark false leaves the frames as they are.
    // Nothing without a window list or a captured window. prepared: the
    // list's refresh may count on the round trip its prepareWindowsUpdate sent.
    std::optional<std::vector<uint32_t>> windowListForRenderingIn(const FOCRect& rect, GrabAreaSlices* slices,
                                                                  bool mark, bool prepared = false);
    // Hands the last request's frame work to the X event thread, which runs
    // it holding lockObject.
    template <class Lock>
    void updateMarkerWindowsWithLock(const std::shared_ptr<Lock>& lockObject)
    {
        if (auto list = windowElements()) {
            list->updateMarkerWindowsWithLock(lockObject);
        }
    }
    // -2 no window has exactly rect, 1 all that have it are shared, 0 none, -1 mixed.
    int8_t includeWindowRectForDisplayInvalidation(const FOCRect& rect) const;
    bool mouseClickAllowedAtPosition(const FOCPoint& point, uint32_t buttons, bool* ownAppClicked);
    bool keyboardClickAllowedAtFrontWindow();
    void localClientWillStartSharing();
    void localClientWillStopSharing();

    // The filter's lock, taken by the grabber around its window work.
    void lock() { m_lock.lock(); }
    void unlock() { m_lock.unlock(); }

    std::shared_ptr<FOCWindowElements> windowElements() const;
    uint64_t windowElementsChangedTag() const;

private:
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<FOCWindowElements> m_windowElements;  // set once by initWithDefaultSettings
    uint64_t m_windowElementsChangedTag = 0;               // m_lock
    std::vector<FOCAppDataRef> m_children;                 // m_lock
    std::atomic<bool> m_showDock{true};
    std::atomic<bool> m_showNewWindows{true};
    std::atomic<bool> m_showDesktop{true};
    std::atomic<bool> m_showSelfApplication{false};
    std::atomic<bool> m_allWindowsShared{false};
    bool m_clientIsSharing = false;  // m_lock
    std::atomic<int32_t> m_markerMode{0};
    std::weak_ptr<FOCDesktopSharingObserver> m_desktopSharing;  // m_lock
};

// The click decision over the on-screen windows, front to back: the first
// window whose frame holds the point and that decides (see the table in
// FOCWindowElementsFilter.cpp). isShared answers a window's shared state.
bool mouseClickAllowedOver(const std::vector<FOCWindowDescription>& onScreen, const FOCPoint& point, uint32_t filter,
                           int32_t ownProcessId, const std::function<bool(uint32_t)>& isShared, bool* ownAppClicked);

// The key decision for the front process and its visibility state.
bool keyboardAllowedFor(int32_t frontProcessId, int32_t ownProcessId, uint32_t frontProcessState, uint32_t filter);

}  // namespace FSpace
