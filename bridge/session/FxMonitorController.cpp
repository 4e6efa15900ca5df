/*
 * Keeps the selection view in step with the desktop-sharing facade by polling. Timer ticks and
 * posted requests both end in updateControls, which reads the facade, adopts a changed monitor,
 * asks the view for its sizes and only then fetches and hands over a picture. A running timer is a
 * shared flag and a chain of delayed posts, each posting the next, so stopping clears the flag and
 * cancels no post. m_lock guards the facade pointer and timer state and is released before the
 * facade or view is called.
 */
#include "FxMonitorController.h"

#include <utility>

#include "PlatMainLoop.h"

namespace FSpace {

using Platform::PlatMainLoop;

std::shared_ptr<FxMonitorController> FxMonitorController::create()
{
    return std::shared_ptr<FxMonitorController>(new FxMonitorController());
}

FxMonitorController::~FxMonitorController()
{
    // A tick already posted finds the controller gone; this only keeps a
    // timer from outliving it in the loop's queue.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_updateTimer) {
        m_updateTimer->valid = false;
    }
}

std::shared_ptr<FOCDesktopSharingMonitors> FxMonitorController::deskSharing() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_deskSharing.lock();
}

void FxMonitorController::setMonitorSelectionView(const std::shared_ptr<FxMonitorSelectionView>& view)
{
    m_selectionView = view;
    // Forgets the old view's size, so the next update sets the new view's frame and the sheet even
    // if both views prefer the same size.
    m_preferredSelectionViewSize = FOCSize{};
    if (view) {
        view->setMonitorController(weak_from_this());
    }
}

void FxMonitorController::setSharingViewController(const std::shared_ptr<FOCDesktopSharingViewController>& controller)
{
    m_sharingViewCtrl = controller;
}

void FxMonitorController::setDesktopSharing(const std::shared_ptr<FOCDesktopSharingMonitors>& facade)
{
    setDesktopSharing(facade, true);
}

void FxMonitorController::setDesktopSharing(const std::shared_ptr<FOCDesktopSharingMonitors>& facade,
                                            bool useUpdateTimer)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_deskSharing.lock() == facade) {
            return;
        }
    }
    // Outside the lock, because startTimer and stopTimer take m_lock themselves and it is not
    // recursive.
    if (!facade) {
        stopTimer();
    } else if (useUpdateTimer) {
        startTimer();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_deskSharing = facade;
    m_timerDisabled = !useUpdateTimer;
}

void FxMonitorController::schedule(const std::weak_ptr<FxMonitorController>& controller,
                                   const std::shared_ptr<Timer>& timer)
{
    // Each start has a Timer of its own, so a tick left from a stopped one ends its chain even
    // when a newer timer runs. The wait begins after the update: one that takes 200 ms puts about
    // 3200 ms between tick starts.
    PlatMainLoop::postAfter(kUpdateInterval, [controller, timer] {
        if (!timer->valid) {
            return;
        }
        if (auto self = controller.lock()) {
            self->updateControls();
            // Repeats: the next tick is posted once this one has run.
            if (timer->valid) {
                schedule(controller, timer);
            }
        }
    });
}

void FxMonitorController::startTimer()
{
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_updateTimer) {
            return;
        }
        timer = std::make_shared<Timer>();
        m_updateTimer = timer;
    }
    // The timer always runs on the main loop.
    const std::weak_ptr<FxMonitorController> self = weak_from_this();
    if (PlatMainLoop::isMainThread()) {
        schedule(self, timer);
    } else {
        PlatMainLoop::post([self, timer] { schedule(self, timer); });
    }
}

void FxMonitorController::stopTimer()
{
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Emptying the member at once makes timerValid fail in timer mode and lets startTimer make
        // a new timer, even while the clearing of the old flag still waits in the main loop.
        timer.swap(m_updateTimer);
    }
    if (!timer || !timer->valid) {
        return;
    }
    if (PlatMainLoop::isMainThread()) {
        timer->valid = false;
    } else {
        PlatMainLoop::post([timer] { timer->valid = false; });
    }
}

void FxMonitorController::startUpdateTimer()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timerDisabled = false;
    }
    startTimer();
}

bool FxMonitorController::timerValid() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Updates on request must pass when the timer is disabled, so that counts as valid; in timer
    // mode a stopped or missing timer blocks updateControls, requested or not.
    return m_timerDisabled || (m_updateTimer && m_updateTimer->valid);
}

void FxMonitorController::updateControls()
{
    if (!timerValid()) {
        return;
    }
    // Without a facade the view is told that there are no monitors.
    const std::shared_ptr<FOCDesktopSharingMonitors> facade = deskSharing();
    int32_t access = 0;
    const std::vector<FOCMonitor> monitors =
        facade ? facade->getDisplayListAndAccess(&access) : std::vector<FOCMonitor>();
    const uint32_t shared = facade ? facade->getSharedDisplayId() : kNoMonitor;
    std::shared_ptr<FxMonitorSelectionView> view = m_selectionView.lock();

    // Follows a shared monitor chosen elsewhere, or picks the first one when
    // the monitor this client chose is gone; only a client that may choose
    // the monitor does so (access bit 2; 4 is the colour mode's).
    if (shared != m_lastSelectedMonitor && (access & kAccessMonitor) != 0) {
        const FOCMonitor* taken = nullptr;
        // m_lastSelectedMonitor starts as kNoMonitor, so the first monitor is picked here only
        // after an earlier selection. A shared id missing from the list takes nothing, and the
        // next update tries again.
        if (shared == kNoMonitor) {
            if (!monitors.empty()) {
                taken = &monitors.front();
            }
        } else {
            for (const FOCMonitor& m : monitors) {
                if (m.displayID() == shared) {
                    taken = &m;  // the last match wins
                }
            }
        }
        if (taken) {
            if (view) {
                view->waitForThumbUpdate();
            }
            // Records the id, so after following monitor 7 the next update finds shared and last
            // equal and does not select again.
            selectMonitor(*taken);
        }
    }

    const FOCSize area = getMonitorAreaSize(monitors);
    FOCSize thumbSize = kThumbSize;
    FOCSize viewSize;
    if (view) {
        // Asked before the thumbnail is made, because the view may change thumbSize from 240 by
        // 150.
        viewSize = view->preferredSizeForMonitorSize(area, thumbSize);
    }
    FRef<FWinDIBSurface> picture = facade ? facade->createMonitorThumbnailWithSize(thumbSize) : FRef<FWinDIBSurface>();

    if (!view) {
        // Kept for the first view that is set.
        m_lastReceivedThumb = picture;
        return;
    }
    view->setMonitors(monitors, shared, access);
    // A width of 0 sets nothing. An unchanged size is not set again: 300 by 200 twice in a row
    // sets the frame once.
    if (viewSize.width > 0 && !(viewSize == m_preferredSelectionViewSize)) {
        m_preferredSelectionViewSize = viewSize;
        view->setFrame(FOCRect{0, 0, viewSize.width, viewSize.height});
        if (auto sheet = m_sharingViewCtrl.lock()) {
            sheet->setMonitorSheetContentSize(viewSize);
        }
    }
    if (picture) {
        view->updateMonitorThumb(picture);
    } else if (m_lastReceivedThumb) {
        view->updateMonitorThumb(m_lastReceivedThumb);
        m_lastReceivedThumb = FRef<FWinDIBSurface>();
    }
}

void FxMonitorController::updateMonitorAreaSize()
{
    const std::weak_ptr<FxMonitorController> self = weak_from_this();
    PlatMainLoop::post([self] {
        if (auto controller = self.lock()) {
            controller->updateControls();
        }
    });
}

FOCSize FxMonitorController::getMonitorAreaSize(const std::vector<FOCMonitor>& monitors)
{
    const std::shared_ptr<FOCDesktopSharingMonitors> facade = deskSharing();
    const uint32_t shared = facade ? facade->getSharedDisplayId() : kNoMonitor;
    for (const FOCMonitor& m : monitors) {
        // A shared monitor of width 0 is passed over: with monitor 1 first at 1920 by 1080 and
        // shared monitor 7 at width 0, the result is 1920 by 1080.
        if (m.displayID() == shared && m.displayBounds().width != 0) {
            return FOCSize{m.displayBounds().width, m.displayBounds().height};
        }
    }
    if (monitors.empty()) {
        return FOCSize{};
    }
    return FOCSize{monitors.front().displayBounds().width, monitors.front().displayBounds().height};
}

void FxMonitorController::selectMonitor(const FOCMonitor& monitor)
{
    // Without this the next update would take the client's own choice for one made elsewhere.
    m_lastSelectedMonitor = monitor.displayID();
    if (auto facade = deskSharing()) {
        facade->selectSharingDisplay(monitor);
    }
}

void FxMonitorController::setImageQuality(int32_t quality)
{
    // Without a facade the setting is dropped, not kept for a later one.
    if (auto facade = deskSharing()) {
        facade->selectColorMode(quality);
    }
}

int32_t FxMonitorController::getImageQuality()
{
    const auto facade = deskSharing();
    return facade ? facade->getColorMode() : 0;
}

}  // namespace FSpace
