// The sharing decisions of the window list: the windows a grab captures
// with the visible-area map and frame work, and the admission of injected
// clicks and keys.

#include <algorithm>
#include <unordered_map>

#include "FOCApplicationFilter.h"
#include "FOCWindowElements.h"
#include "GrabAreaSlices.h"

namespace FSpace {

namespace {

// Decides what the sharing side captures and which injected input it admits. A grab walks the
// given windows front to back and picks each by stacking level, owner process and shared state. It
// returns the ids, passes the bounds to the area slices and leaves frame work in the pending lists
// for updateMarkerWindowsWithLock. Between grabs, the last captured windows, marker mode and
// shared area are remembered under _lock, so that only differences are reported. Clicks are
// decided by the frontmost listed window at the point that has a rule, keys by the process in
// front.
constexpr int32_t kLevelCursor = 2147483630;
// Grabs and clicks draw the desktop boundary 20 levels apart. A window at -2147483610 is captured
// by the desktop flag, but a click on it is not settled by that flag.
constexpr int32_t kLevelDesktopMax = -2147483603;
constexpr int32_t kLevelDesktopNormalMax = -2147483623;
constexpr int32_t kLevelMenuBar = 24;
constexpr int32_t kLevelStatusItem = 25;
constexpr int32_t kLevelBelowDesktopIcons = -20;
constexpr int32_t kLevelAlwaysAdmitted = 994;

// Tested as a bit, not as a value. The fallback state 0x8000 does not contain it, so such a
// process is decided by each window's own flag.
constexpr uint32_t kStateAllUnshared = 2;

struct RenderEntry {
    FOCRect bounds;
    bool rendered;
};

}  // namespace

std::optional<std::vector<uint32_t>> FOCWindowElements::renderWindowIdsFrom(
    const FOCWindowList& windows, const FOCRect& screenBounds, uint32_t filter, GrabAreaSlices* slices,
    const std::shared_ptr<FOCDesktopSharingObserver>& changeObserver, int32_t markerMode)
{
    // The process scan serves only to find a system-preferences process,
    // which X11 does not have; it would cost a round trip per grab.
    // The root is X11's desktop and in no window list: it shows wherever no
    // window does and is shared as the desktop is, also on a desktop with
    // no window at all (else its picture would be erased to black).
    const bool rootShared = (filter & kFOCFilterDesktop) != 0 && _rootWindowId != 0;
    if (windows.empty()) {
        return rootShared ? std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{_rootWindowId}) : std::nullopt;
    }

    const bool collectMarkers = markerMode == kFOCMarkerWindows;
    std::shared_ptr<FOCDesktopSharingObserver> observer =
        markerMode == kFOCMarkerUnchanged ? nullptr : changeObserver;
    // With kFOCMarkerUnchanged both halves are false, so that capture neither reports to the
    // observer nor replaces _lastRenderedWindows. The next ordinary grab still compares against
    // the last one that kept books.
    const bool bookkeeping = collectMarkers || observer != nullptr;
    std::vector<FOCWindowElementRef> toMark;
    std::vector<FOCWindowElementRef> toUnmark;
    if (markerMode != kFOCMarkerUnchanged) {
        bool updateScreens = false;
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            updateScreens = _mustUpdateScreenMarker;
            if (markerMode != _currentMarkerMode) {
                _currentMarkerMode = markerMode;
                updateScreens = true;
                if (markerMode != kFOCMarkerWindows) {
                    // Leaving window mode queues the whole list for hiding, because the comparison
                    // further down fills toUnmark only in window mode.
                    toUnmark = windows;
                }
            }
            if (markerMode == kFOCMarkerScreens && !(screenBounds == _lastSharedArea)) {
                _lastSharedArea = screenBounds;
                updateScreens = true;
            }
        }
        if (updateScreens) {
            updateScreenMarker(markerMode, screenBounds, observer);
        }
    }

    FOCWindowList lastCaptured;
    if (bookkeeping) {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // A working copy: windows captured again are struck from it, so what remains after the
        // loop is no longer captured.
        lastCaptured = _lastRenderedWindows;
    }
    FOCWindowList captured;
    std::vector<uint32_t> ids;
    std::vector<RenderEntry> entries;
    // Every process's visibility state in one walk of the list per grab.
    const std::unordered_map<int32_t, uint32_t> states = processVisibilities();
    for (const FOCWindowElementRef& window : windows) {
        const FOCRect bounds = window->bounds();
        // A window moved out of the grabbed area stays in lastCaptured and therefore counts as no
        // longer shared.
        if (!bounds.intersects(screenBounds)) {
            continue;
        }
        const int32_t pid = window->processId();
        const auto known = states.find(pid);
        // A process without a window in the list has no normal window there.
        const uint32_t state = known != states.end() ? known->second : 0x8000u;
        const int32_t level = window->windowLevel();
        if (level == kLevelCursor || !window->isOnScreen()) {
            continue;
        }

        bool capture = false;
        std::optional<bool> rendered;  // absent: no render entry
        // The first matching branch wins, so the order matters. An own window at the dock level
        // follows the own-application flag, not the dock flag, because the process test comes
        // first.
        if (level <= kLevelDesktopMax) {
            capture = (filter & kFOCFilterDesktop) != 0;
        } else if (level == kFOCLevelDragged) {
            capture = true;
        } else if (pid == _ourProcessId) {
            capture = (filter & kFOCFilterOwnApplication) != 0 || level == kFOCLevelOwnOverlay;
            if (level != kFOCLevelOwnOverlay) {
                rendered = capture;
            }
        } else if (level == kLevelMenuBar || level == kLevelStatusItem || level == kLevelBelowDesktopIcons) {
            capture = true;
            rendered = true;
        } else if (level == kFOCLevelDock) {
            capture = (filter & kFOCFilterDock) != 0;
            rendered = capture;
        } else if (state & kStateAllUnshared) {
            // The process state overrides the window's own flag, which is not even read here.
            capture = false;
            rendered = false;
        } else {
            capture = window->isVisible();
            if (level != kFOCLevelOwnOverlay) {
                rendered = capture;
            }
        }
        if (rendered) {
            entries.push_back({bounds, *rendered});
        }
        if (!capture) {
            continue;
        }
        ids.push_back(window->windowId());
        if (bookkeeping) {
            // Compares the refs themselves, not window ids. If the last grab had A, B, C and this
            // one has B, D, then D is new and A, C remain as stopped.
            const auto last = std::find(lastCaptured.begin(), lastCaptured.end(), window);
            const bool newlyCaptured = last == lastCaptured.end();
            if (!newlyCaptured) {
                lastCaptured.erase(last);
            }
            if (isItemMarkable(*window)) {
                if (newlyCaptured && observer) {
                    observer->startedSharingWindow(window);
                }
                if (collectMarkers) {
                    // Windows that already have a frame are queued again on each grab, since
                    // marking also moves the frame to the current bounds.
                    toMark.push_back(window);
                }
            }
            captured.push_back(window);
        }
    }

    if (slices) {
        // The entries were collected front to back. The reverse walk hands over the rearmost
        // window first and the frontmost last.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            const FOCRect& b = entry->bounds;
            // Shifted to the grab's origin but not clipped: with the screen at x 1920, a window at
            // 2100 becomes 180 and one at 1900 becomes -20.
            slices->addWindowBounds(FOCRect{b.x - screenBounds.x, b.y - screenBounds.y, b.width, b.height},
                                    entry->rendered);
        }
    }

    if (bookkeeping) {
        if (collectMarkers) {
            toUnmark.clear();
            for (const FOCWindowElementRef& window : lastCaptured) {
                if (window->sharedMarkerWindow()) {
                    toUnmark.push_back(window);
                }
            }
        }
        if (observer) {
            for (const FOCWindowElementRef& window : lastCaptured) {
                // The same test as for the start notice, so windows that are not markable are left
                // out of both.
                if (isItemMarkable(*window)) {
                    observer->stoppedSharingWindow(window);
                }
            }
        }
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _lastRenderedWindows = std::move(captured);
    }
    if (markerMode != kFOCMarkerUnchanged) {
        // A capture that must not touch the frames leaves a grab's pending work alone.
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // Replaces instead of appending, so lists from an earlier grab that nobody has taken yet
        // give way to this one.
        _windowsToMark = std::move(toMark);
        _windowsToUnmark = std::move(toUnmark);
    }
    if (rootShared) {
        ids.push_back(_rootWindowId);  // behind every window
    }
    if (ids.empty()) {
        // No picture to take, yet the bookkeeping is done by now: windows that dropped out have
        // already been reported as stopped.
        return std::nullopt;
    }
    return ids;
}

// Takes the window list and the shared-state lookup as arguments, so the decision itself needs
// neither the server nor the list's lock. onScreen must be ordered front to back.
bool mouseClickAllowedOver(const std::vector<FOCWindowDescription>& onScreen, const FOCPoint& point, uint32_t filter,
                           int32_t ownProcessId, const std::function<bool(uint32_t)>& isShared, bool* ownAppClicked)
{
    if (ownAppClicked) {
        *ownAppClicked = false;
    }
    for (const FOCWindowDescription& description : onScreen) {
        // Our own frames lie over shared windows and would otherwise take the decision from the
        // window beneath.
        if (description.name && *description.name == kFOCMarkerWindowName) {
            continue;
        }
        int32_t level = 0;
        const FOCRect frame = FOCWindowElements::windowFrameFromDescription(description, &level);
        if (!frame.containsPoint(point)) {
            continue;
        }
        if (description.ownerPid == ownProcessId) {
            if (ownAppClicked) {
                *ownAppClicked = true;
            }
            // The own-application flag is already set here, so the caller learns of the hit even
            // when the click is refused.
            return isShared(description.windowNumber);
        }
        if (FOCWindowElement::isNormalWindow(description.name, level)) {
            if (level <= kLevelDesktopNormalMax) {
                return (filter & kFOCFilterDesktop) != 0;
            }
            if (level == kLevelAlwaysAdmitted) {
                return true;
            }
            return isShared(description.windowNumber);
        }
        if (level == kFOCLevelPopUp) {
            return isShared(description.windowNumber);
        }
        if (level == kFOCLevelDock) {
            return (filter & kFOCFilterDock) != 0;
        }
        // Any other special window: the window behind decides.
    }
    // Refused by default, also where the point lies over no listed window at all.
    return false;
}

bool FOCWindowElements::mouseClickAllowedAt(const FOCPoint& point, uint32_t filter, uint32_t, bool* ownAppClicked)
{
    // The stacking comes fresh from the server, while the shared state comes from the list by
    // window id. Without a server there are no descriptions and the click is refused.
    return mouseClickAllowedOver(
        copyWindowDescriptions(true), point, filter, _ourProcessId,
        [this](uint32_t windowId) { return isWindowVisible(windowId); }, ownAppClicked);
}

bool keyboardAllowedFor(int32_t frontProcessId, int32_t ownProcessId, uint32_t frontProcessState, uint32_t filter)
{
    // For our own process only the filter flag counts; its visibility state is ignored.
    if (frontProcessId == ownProcessId) {
        return (filter & kFOCFilterOwnApplication) != 0;
    }
    return (frontProcessState & kStateAllUnshared) == 0;
}

bool FOCWindowElements::keyboardAllowedAtUsingProcessFilter(uint32_t filter)
{
    const int32_t front = frontProcessId();
    return keyboardAllowedFor(front, _ourProcessId, getProcessVisibility(front), filter);
}

}  // namespace FSpace
