/*
 * Decides which applications and windows of a sharing session are captured and may receive input.
 * An application entry holds window entries; a window's shared state lives in the
 * FOCWindowElements list, which the entries ask by window id. The user-interface path turns that
 * list into entries and merges them into the ones already held, so that existing objects survive a
 * refresh. The grab path turns the switches into a flag mask and a marker mode and passes both to
 * the list, and the click and key checks use the same mask. initWithDefaultSettings has to run
 * first: until it publishes a list, rebuilds do nothing, captures give no result and input is
 * refused.
 */
#include "FOCApplicationFilter.h"

#include <algorithm>

#include "FOCMarkerView.h"
#include "GrabAreaSlices.h"

namespace FSpace {

// ---------------------------------------------------------------------------
// Application list entries

FOCAppWindowData::FOCAppWindowData(std::string windowName, std::string processName, uint32_t windowId,
                                   int32_t processId, std::shared_ptr<FOCWindowElements> windowElements)
    : m_windowElements(std::move(windowElements)), m_processName(std::move(processName)),
      m_windowName(std::move(windowName)), m_windowId(windowId), m_processId(processId)
{
}

// Asked from the list on each call and not cached here, so a change made through another entry for
// the same window id shows up at once.
bool FOCAppWindowData::show() const { return m_windowElements && m_windowElements->isWindowVisible(m_windowId); }

void FOCAppWindowData::setShow(bool shared)
{
    if (m_windowElements) {
        m_windowElements->setWindowVisibility(m_windowId, shared);
    }
}

FOCAppData::FOCAppData(std::string name, int32_t processId, const std::shared_ptr<FOCWindowElements>&)
    : m_processName(std::move(name)), m_processId(processId)
{
}

FOCAppWindowDataRef FOCAppData::objectAtIndex(size_t index) const
{
    return index < m_children.size() ? m_children[index] : nullptr;
}

// Entries match by window id alone, so one from a fresh rebuild finds its older counterpart even
// when the title has changed.
size_t FOCAppData::indexOfObject(const FOCAppWindowData& window) const
{
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (*m_children[i] == window) {
            return i;
        }
    }
    return npos;
}

void FOCAppData::addObject(FOCAppWindowDataRef window)
{
    // Null is dropped here because the loops over m_children dereference their elements unchecked.
    if (window) {
        m_children.push_back(std::move(window));
    }
}

int FOCAppData::show() const
{
    size_t shared = 0;
    for (const FOCAppWindowDataRef& w : m_children) {
        shared += w->show() ? 1 : 0;
    }
    // Tested before the comparison with size(): with no windows both counts are 0, and the line
    // below would report 1. With three windows, two shared gives -1 and three gives 1.
    if (shared == 0) {
        return 0;
    }
    return shared == m_children.size() ? 1 : -1;
}

void FOCAppData::setShow(bool shared)
{
    for (const FOCAppWindowDataRef& w : m_children) {
        w->setShow(shared);
    }
}

bool FOCAppData::synchronizeWith(const FOCAppData& other)
{
    // Windows that have gone leave first, then survivors are renamed and new ones appended.
    // Holding ids 1 and 2 and given 3 and 2, the result is 2, 3: survivors keep their own order,
    // not that of other.
    std::erase_if(m_children, [&](const FOCAppWindowDataRef& w) { return other.indexOfObject(*w) == npos; });
    bool allShared = true;
    for (const FOCAppWindowDataRef& w : other.m_children) {
        allShared = w->show() && allShared;
        const size_t at = indexOfObject(*w);
        if (at != npos) {
            // The existing object stays and only takes the new name, so a pointer obtained from
            // objectAtIndex goes on standing for this window.
            m_children[at]->synchronizeWith(*w);
        } else {
            m_children.push_back(w);
        }
    }
    return allShared;
}

// ---------------------------------------------------------------------------
// The filter

std::shared_ptr<FOCApplicationFilter> FOCApplicationFilter::defaultFilter()
{
    return std::make_shared<FOCApplicationFilter>();
}

FOCApplicationFilter::FOCApplicationFilter() = default;

FOCApplicationFilter::~FOCApplicationFilter() = default;

void FOCApplicationFilter::initWithDefaultSettings(bool remoteClient, const FOCSharingDefaults& settings,
                                                   const std::string& displayName)
{
    // A remote client ignores the four transmit settings, but the frame colours and width below
    // come from settings in both cases.
    if (remoteClient) {
        m_showDock.store(true);
        m_showNewWindows.store(true);
        m_showDesktop.store(true);
        m_showSelfApplication.store(false);
    } else {
        m_showDock.store(settings.transmitTaskBar);
        m_showNewWindows.store(settings.transmitNewApps);
        m_showDesktop.store(settings.transmitDesktop);
        m_showSelfApplication.store(settings.transmitSideBar);
    }
    auto list = std::make_shared<FOCWindowElements>(displayName);
    list->setOwnWindowsVisible(m_showSelfApplication.load());
    // Read before the new-windows switch is set: the windows open now are
    // shared, and the switch holds for the ones opened later.
    list->updateWindowsAndLastChangedTag(nullptr);
    list->setNewWindowsVisibility(m_showNewWindows.load());
    {
        // The list is published only after it has been configured and read once, so another thread
        // sees either the previous pointer or a list ready for use.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_windowElements = std::move(list);
    }
    FOCMarkerView::setWindowBorderColor(
        FOCColor::colorFromWinColor(settings.windowFrameColor, settings.windowFrameTransparency));
    FOCMarkerView::setScreenBorderColor(
        FOCColor::colorFromWinColor(settings.monitorFrameColor, settings.windowFrameTransparency));
    FOCMarkerView::setBorderWidth(static_cast<double>(settings.windowFrameSize));
}

std::shared_ptr<FOCWindowElements> FOCApplicationFilter::windowElements() const
{
    // Returns a counted copy, so callers can use the list after the lock is released. The lock
    // being recursive, this also works for a grabber that already holds it.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_windowElements;
}

uint64_t FOCApplicationFilter::windowElementsChangedTag() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_windowElementsChangedTag;
}

bool FOCApplicationFilter::updateApplicationFilterItems()
{
    const auto list = windowElements();
    if (!list) {
        return false;
    }
    uint64_t tag = 0;
    const FOCWindowList windows = list->updateWindowsAndLastChangedTag(&tag);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The stored tag starts at 0 and records the last state taken for a rebuild. An equal tag
        // ends the call before the costlier process scan and merge.
        if (tag == m_windowElementsChangedTag) {
            return false;
        }
        // Stored before the rebuild, which runs outside this lock, so a second caller arriving
        // with the same tag returns false and does not repeat the work.
        m_windowElementsChangedTag = tag;
    }
    const std::vector<FOCAppDataRef> apps = createListOfFilterApplicationsFromWindows(windows);
    m_allWindowsShared.store(synchronizeWithApplicationArray(apps));
    return true;
}

std::vector<FOCAppDataRef> FOCApplicationFilter::createListOfFilterApplicationsFromWindows(const FOCWindowList& windows)
{
    std::vector<FOCAppDataRef> apps;
    const auto list = windowElements();
    if (!list) {
        return apps;
    }
    // The switches play no part here: dock and desktop processes are asked for even while their
    // sharing is off. The client's own application is not among the flags.
    const FOCUserProcessIds processes = list->scanProcesses(kFOCFilterApplications | kFOCFilterFinder |
                                                            kFOCFilterDock | kFOCFilterDesktop);
    for (const FOCWindowElementRef& window : list->filterWindows(windows, processes)) {
        if (!window->isOnScreen()) {
            continue;
        }
        const int32_t pid = window->processId();
        // Windows are grouped by process id, and applications appear in the order of their first
        // listed window.
        auto app = std::find_if(apps.begin(), apps.end(), [&](const FOCAppDataRef& a) { return a->processId() == pid; });
        const std::optional<std::string> name = window->name();
        // A nameless window met first creates the application and is listed under its owner's
        // name; a named one of the same process is then added beside it. In the opposite order the
        // nameless window is skipped.
        const bool nameless = !name || name->empty();
        if (nameless && app != apps.end()) {
            continue;  // a nameless window only stands for an application not listed yet
        }
        if (app == apps.end()) {
            apps.push_back(std::make_shared<FOCAppData>(window->windowOwner(), pid, list));
            // push_back may reallocate the vector and invalidate app, so the iterator is taken
            // again from the end.
            app = apps.end() - 1;
        }
        (*app)->addObject(std::make_shared<FOCAppWindowData>(nameless ? window->windowOwner() : *name,
                                                             window->windowOwner(), window->windowId(), pid, list));
    }
    return apps;
}

bool FOCApplicationFilter::synchronizeWithApplicationArray(const std::vector<FOCAppDataRef>& apps)
{
    // Held across the whole merge, so readers see the list before or after it, not halfway.
    // Applications match by process id; kept ones stay in their present order and new ones follow.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    bool allShared = true;
    std::vector<FOCAppDataRef> kept;
    kept.reserve(m_children.size());
    for (const FOCAppDataRef& entry : m_children) {
        const auto found = std::find_if(apps.begin(), apps.end(), [&](const FOCAppDataRef& a) { return *a == *entry; });
        if (found == apps.end()) {
            continue;
        }
        // The call stands left of && on purpose: the other way round, the first entry with an
        // unshared window would stop later entries from being merged.
        allShared = entry->synchronizeWith(**found) && allShared;
        kept.push_back(entry);
    }
    for (const FOCAppDataRef& app : apps) {
        // Searches kept, which grows in this loop, so a process id occurring twice in apps is
        // added once.
        if (std::none_of(kept.begin(), kept.end(), [&](const FOCAppDataRef& k) { return *k == *app; })) {
            kept.push_back(app);
        }
    }
    m_children = std::move(kept);
    return allShared;
}

size_t FOCApplicationFilter::count() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_children.size();
}

FOCAppDataRef FOCApplicationFilter::objectAtIndex(size_t index) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // count() and this call lock separately, so the list may shrink between them; a loop over the
    // indexes has to expect null.
    return index < m_children.size() ? m_children[index] : nullptr;
}

size_t FOCApplicationFilter::indexOfObject(const FOCAppData& app) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (*m_children[i] == app) {
            return i;
        }
    }
    return FOCAppData::npos;
}

void FOCApplicationFilter::addObject(FOCAppDataRef app)
{
    if (app) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_children.push_back(std::move(app));
    }
}

void FOCApplicationFilter::setShowNewWindows(bool on)
{
    // Without a list only the switch changes, and a later initWithDefaultSettings overwrites it.
    m_showNewWindows.store(on);
    if (const auto list = windowElements()) {
        list->setNewWindowsVisibility(on);
    }
}

void FOCApplicationFilter::setShowSelfApplication(bool on)
{
    m_showSelfApplication.store(on);
    if (const auto list = windowElements()) {
        list->setOwnWindowsVisible(on);
    }
}

bool FOCApplicationFilter::clientIsSharing() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_clientIsSharing;
}

void FOCApplicationFilter::activateAllWindows()
{
    // Reaches only the windows listed now. The next rebuild works the flag out again from the
    // windows' states.
    m_allWindowsShared.store(true);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const FOCAppDataRef& app : m_children) {
        app->setShow(true);
    }
}

void FOCApplicationFilter::deactivateAllWindows()
{
    m_allWindowsShared.store(false);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const FOCAppDataRef& app : m_children) {
        app->setShow(false);
    }
}

void FOCApplicationFilter::setDesktopSharing(const std::weak_ptr<FOCDesktopSharingObserver>& desktopSharing)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_desktopSharing = desktopSharing;
}

std::shared_ptr<FOCDesktopSharingObserver> FOCApplicationFilter::desktopSharing() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Null once the observer is gone; otherwise the result keeps it alive while the caller uses
    // it.
    return m_desktopSharing.lock();
}

void FOCApplicationFilter::sessionWillTerminate()
{
    if (const auto list = windowElements()) {
        list->hideSharedWindowMarkers();
    }
}

uint32_t FOCApplicationFilter::getCurrentFlagsForActiveWindowsProcessing() const
{
    // Applications and finder are in the mask whatever the switches say. With dock and desktop on
    // it is 1 + 4 + 8 + 16 = 29. The new-windows switch has no bit, as the list is told of it
    // directly.
    uint32_t flags = kFOCFilterApplications | kFOCFilterFinder;
    if (m_showDock.load()) {
        flags |= kFOCFilterDock;
    }
    if (m_showDesktop.load()) {
        flags |= kFOCFilterDesktop;
    }
    if (m_showSelfApplication.load()) {
        flags |= kFOCFilterOwnApplication;
    }
    return flags;
}

std::optional<std::vector<uint32_t>> FOCApplicationFilter::windowListForRenderingIn(const FOCRect& rect,
                                                                                    GrabAreaSlices* slices, bool mark,
                                                                                    bool prepared)
{
    const uint32_t flags = getCurrentFlagsForActiveWindowsProcessing();
    if (slices) {
        slices->setBackgroundVisible(m_showDesktop.load());
    }
    const bool sharing = clientIsSharing();
    const std::shared_ptr<FOCDesktopSharingObserver> sharingFacade = desktopSharing();
    int32_t mode = kFOCMarkerNone;
    if (sharing && sharingFacade && sharingFacade->sharedWindowFramesEnabled()) {
        // Whole screens are framed only when all windows and the desktop are shared; if either is
        // missing, the windows are framed singly.
        mode = m_allWindowsShared.load() && m_showDesktop.load() ? kFOCMarkerScreens : kFOCMarkerWindows;
    }
    // Stored even when mark is false: mark only decides whether the list gets this mode or
    // kFOCMarkerUnchanged.
    m_markerMode.store(mode);
    std::shared_ptr<FOCDesktopSharingObserver> observer;
    if (sharingFacade && sharingFacade->sharedWindowLogEnabled()) {
        observer = sharingFacade;
    }
    const auto list = windowElements();
    if (!list) {
        return std::nullopt;
    }
    // The null tag leaves m_windowElementsChangedTag alone, so a refresh made for a grab does not
    // hide the change from updateApplicationFilterItems.
    const FOCWindowList windows = list->updateWindowsAndLastChangedTag(nullptr, prepared);
    return list->renderWindowIdsFrom(windows, rect, flags, slices, observer, mark ? mode : kFOCMarkerUnchanged);
}

int8_t FOCApplicationFilter::includeWindowRectForDisplayInvalidation(const FOCRect& rect) const
{
    const auto list = windowElements();
    // Without a list the answer is -2, the same as for a rectangle that no window has.
    return list ? list->includeRectForScreenInvalidation(rect) : -2;
}

bool FOCApplicationFilter::mouseClickAllowedAtPosition(const FOCPoint& point, uint32_t buttons, bool* ownAppClicked)
{
    const auto list = windowElements();
    if (!list) {
        if (ownAppClicked) {
            *ownAppClicked = false;
        }
        return false;
    }
    bool own = false;
    const bool allowed = list->mouseClickAllowedAt(point, getCurrentFlagsForActiveWindowsProcessing(), buttons, &own);
    if (ownAppClicked) {
        *ownAppClicked = own;
    }
    // For the client's own window the switch replaces the list's verdict: with own true and the
    // switch off the click is refused even if allowed is true.
    return own ? m_showSelfApplication.load() : allowed;
}

bool FOCApplicationFilter::keyboardClickAllowedAtFrontWindow()
{
    const auto list = windowElements();
    return list && list->keyboardAllowedAtUsingProcessFilter(getCurrentFlagsForActiveWindowsProcessing());
}

void FOCApplicationFilter::localClientWillStartSharing()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Sets only the flag; the marker mode follows at the next windowListForRenderingIn.
    m_clientIsSharing = true;
}

void FOCApplicationFilter::localClientWillStopSharing()
{
    {
        // A grabber holds this lock around windowListForRenderingIn, so the flag and the mode
        // change together between two grabs, and a running grab cannot put the old mode back
        // afterwards.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_clientIsSharing = false;
        m_markerMode.store(kFOCMarkerNone);
    }
    // The frames are closed on the X event thread; nothing here waits for it.
    if (const auto list = windowElements()) {
        list->hideSharedWindowMarkers();
    }
}

}  // namespace FSpace
