// The marker windows of the window list: frames around shared windows and
// screens, made, moved and closed on the X event thread.

#include <algorithm>

#include "CNSLog.h"
#include "FOCWindowElements.h"
#include "FX11EventThread.h"
#include "FX11MarkerWindow.h"

namespace FSpace {

// Draws the frames that show what is being shared. A window's frame, and a second one where it
// spans two screens, is kept on its element; screen frames are kept in _currentScreenMarkers.
// Callers on other threads only store or post work, and the X event thread creates, moves and
// closes the frames. _lock is held just long enough to copy or swap lists, so X calls and observer
// calls run after it is released. Without an event thread no frame is made and creation returns
// null.
std::shared_ptr<FX11MarkerWindow> FOCWindowElements::createMarkerWindowWithBounds(const FOCRect& bounds, int32_t level,
                                                                                   bool rounded)
{
    if (!m_events) {
        return nullptr;
    }
    return FX11MarkerWindow::create(m_events->connection(), bounds, level, rounded);
}

// Cuts bounds into at most two parts, in the order of the screen list. With screens 0 to 1920 and
// 1920 to 3840, a window at x 1800, 300 wide, gives a first part 120 wide and a second 180 wide.
// If it touches no screen, both parts are empty.
FOCRect FOCWindowElements::checkForSplitWindowWithBounds(const FOCRect& bounds, FOCRect* secondPart) const
{
    std::vector<FOCScreen> screens = currentScreens();
    FOCRect first{};
    FOCRect second{};
    bool haveFirst = false;
    for (const FOCScreen& screen : screens) {
        if (screen.frame.containsRect(bounds)) {
            // Containment in a later screen discards a part found on an earlier one, so
            // overlapping screens do not split a window that fits whole on one of them.
            first = bounds;
            second = {};
            haveFirst = true;
            break;
        }
        const FOCRect part = screen.frame.intersection(bounds);
        if (part.isNull() || part.width <= 0 || part.height <= 0) {
            continue;
        }
        if (!haveFirst) {
            first = part;
            haveFirst = true;
        } else {
            second = part;
            // A part on a third screen gets no frame.
            break;
        }
    }
    if (secondPart) {
        *secondPart = second;
    }
    return first;
}

void FOCWindowElements::markSharedWindow(const FOCWindowElementRef& element)
{
    FOCRect rect = element->bounds();
    if (rect.isNull()) {
        return;
    }
    const double w = FOCMarkerView::getBorderWidth();
    FOCRect second{};
    bool separateSpaces;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        separateSpaces = _screensHaveSeparateSpaces;
    }
    if (separateSpaces) {
        rect = checkForSplitWindowWithBounds(rect, &second);
        // A negative inset grows the rectangle, by half the border width on each side. Parts no
        // wider than the border keep their size.
        if (second.width > w) {
            second = second.insetBy(-w / 2, -w / 2);
        }
    }
    if (rect.width > w) {
        rect = rect.insetBy(-w / 2, -w / 2);
    }
    const int32_t level = element->windowLevel();
    const uint32_t sibling = element->frameWindow();
    auto marker = element->sharedMarkerWindow();
    // A closed marker cannot be moved, so it is replaced like a missing one.
    if (!marker || marker->closed()) {
        marker = createMarkerWindowWithBounds(rect, level, true);
        if (marker) {
            marker->orderAbove(sibling);
        }
        // Stored even when creation failed: the null makes the next marking try again.
        element->setSharedMarkerWindow(marker);
        if (second.width > 0) {
            auto ext = createMarkerWindowWithBounds(second, level, true);
            if (ext) {
                ext->orderAbove(sibling);
            }
            element->setSharedMarkerWindowExt(ext);
        }
        return;
    }
    marker->setFrame(rect);
    // Restacked on every call, because the shared window may have changed its place in the stack
    // since the last one.
    marker->orderAbove(sibling);
    auto ext = element->sharedMarkerWindowExt();
    // The window is back on one screen, or the screens no longer have separate spaces, so the
    // second frame has to go.
    if (!(second.width > 0)) {
        if (ext) {
            ext->close();
            element->setSharedMarkerWindowExt(nullptr);
        }
    } else if (ext && !ext->closed()) {
        ext->setFrame(second);
        ext->orderAbove(sibling);
    } else {
        ext = createMarkerWindowWithBounds(second, level, true);
        if (ext) {
            ext->orderAbove(sibling);
        }
        element->setSharedMarkerWindowExt(ext);
    }
}

// Closes and removes at most one window, the first that overlaps bounds; an exact match is not
// needed. The result tells the caller whether there was one.
bool FOCWindowElements::removeWindowWithBounds(const FOCRect& bounds,
                                               std::vector<std::shared_ptr<FX11MarkerWindow>>& windows)
{
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if ((*it)->frame().intersects(bounds)) {
            (*it)->close();
            windows.erase(it);
            return true;
        }
    }
    return false;
}

void FOCWindowElements::updateScreenMarker(int32_t mode, const FOCRect& sharedArea,
                                           const std::shared_ptr<FOCDesktopSharingObserver>& changeTracker)
{
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // Cleared here and not in the posted work, so a screen change that comes in between makes
        // a new update due instead of being lost.
        _mustUpdateScreenMarker = false;
    }
    postToEventThread([this, mode, sharedArea, changeTracker] {
        std::vector<std::shared_ptr<FX11MarkerWindow>> old;
        std::vector<FOCScreen> screens;
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            // Taking the old frames out leaves the shared list empty until the new ones are
            // inserted below.
            old.swap(_currentScreenMarkers);
            _currentScreenMarkers.reserve(2);
            screens = _currentScreens;
        }
        std::vector<std::shared_ptr<FX11MarkerWindow>> made;
        std::vector<FOCScreen> started, stopped;
        if (mode == kFOCMarkerScreens) {
            for (const FOCScreen& screen : screens) {
                if (!screen.frame.intersects(sharedArea)) {
                    continue;
                }
                // The new frame is up before the old one is closed, so a screen that stays shared
                // is not left without one in between.
                if (auto marker = createMarkerWindowWithBounds(screen.frame, kFOCLevelScreenMarker, false)) {
                    marker->orderFrontRegardless();
                    made.push_back(marker);
                }
                // Only a screen without an old frame counts as started. With frames on A before
                // and A, B now shared, B alone is reported and nothing has stopped.
                if (!removeWindowWithBounds(screen.frame, old)) {
                    started.push_back(screen);
                }
            }
        }
        // What is left belongs to screens no longer shared; in any mode but kFOCMarkerScreens that
        // is every old frame.
        for (auto& marker : old) {
            const FOCRect covered = marker->frame();
            marker->close();
            for (const FOCScreen& screen : screens) {
                // A marker knows only its frame, so its screen is found by overlap. If that screen
                // has gone, no stop is reported.
                if (screen.frame.intersects(covered)) {
                    stopped.push_back(screen);
                    break;
                }
            }
        }
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            _currentScreenMarkers.insert(_currentScreenMarkers.end(), made.begin(), made.end());
        }
        if (changeTracker) {
            for (const FOCScreen& screen : started) {
                changeTracker->startedSharingScreen(screen);
            }
            for (const FOCScreen& screen : stopped) {
                changeTracker->stoppedSharingScreen(screen);
            }
        }
    });
}

void FOCWindowElements::scheduleMarkerWork(std::vector<FOCWindowElementRef> toUnmark,
                                           std::vector<FOCWindowElementRef> toMark, std::function<void()> lock,
                                           std::function<void()> unlock)
{
    postToEventThread([this, toUnmark = std::move(toUnmark), toMark = std::move(toMark), lock, unlock] {
        // The filter's lock is taken before _lock, as the lock order demands. It is released by
        // hand at the end, so an early return in between would leave it held.
        lock();
        // Hiding comes first, so an element in both lists ends up with a frame.
        for (const auto& element : toUnmark) {
            element->hideSharedMarker();
        }
        // An element the list dropped after the capture chose it gets no
        // frame: the refresh that dropped it posted its close before this
        // ran, or posts it once this is done.
        std::vector<FOCWindowElementRef> listed;
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            for (const auto& element : toMark) {
                if (std::find(_currentWindows.begin(), _currentWindows.end(), element) != _currentWindows.end()) {
                    listed.push_back(element);
                }
            }
        }
        for (const auto& element : listed) {
            markSharedWindow(element);
        }
        unlock();
    });
}

void FOCWindowElements::storeMarkerWork(std::vector<FOCWindowElementRef> toMark,
                                        std::vector<FOCWindowElementRef> toUnmark)
{
    // Both lists change under one lock, so the taker, which swaps them under the same lock, gets a
    // matching pair.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _windowsToMark = std::move(toMark);
    _windowsToUnmark = std::move(toUnmark);
}

void FOCWindowElements::hideSharedWindowMarkers()
{
    std::vector<std::shared_ptr<FX11MarkerWindow>> screens;
    FOCWindowList windows;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // Forgetting the area makes the next grab in screen mode see a difference and draw the
        // screen frames again.
        _lastSharedArea = {};
        screens = _currentScreenMarkers;
        windows = _currentWindows;
    }
    // Closed screen frames stay in the list until the next screen update.
    auto work = [screens, windows] {
        for (const auto& marker : screens) {
            marker->close();
        }
        for (const auto& element : windows) {
            element->hideSharedMarker();
        }
    };
    // On the event thread the frames are gone when this returns; from another thread they close
    // later. The work holds copies, so a refresh in the meantime does not disturb it.
    if (m_events && m_events->isCurrentThread()) {
        work();
    } else {
        postToEventThread(work);
    }
}

bool FOCWindowElements::isItemMarkable(const FOCWindowElement& element) const
{
    const int32_t level = element.windowLevel();
    // These levels get no frame in any mode. Levels -20 and 25 are also ones a grab captures
    // without asking for the shared state.
    if (level > 499 || level == -20 || level == 20 || level == 25) {
        return false;
    }
    // At this level only a window with a non-empty name is marked.
    if (level == 101) {
        const auto name = element.name();
        if (!name || name->empty()) {
            return false;
        }
    }
    // Our own windows get neither a frame nor a sharing notice, even when they are captured.
    return element.processId() != _ourProcessId;
}

std::vector<std::shared_ptr<FX11MarkerWindow>> FOCWindowElements::screenMarkers() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _currentScreenMarkers;
}

}  // namespace FSpace
