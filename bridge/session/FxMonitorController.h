#pragma once

// The monitor selection of the user interface: every 3.0 seconds, or when
// asked, it reads the sharer's monitors, this client's access word and the
// shared monitor from the desktop-sharing facade, follows a shared monitor
// that changed elsewhere (when this client may choose it), sizes the
// selection view and the monitor sheet, and hands the view a fresh picture of
// the shared monitor.
//
// Threads: startTimer, stopTimer, startUpdateTimer, updateMonitorAreaSize and
// setDesktopSharing may be called on any thread (timer work moves to the main
// loop); every other member on the main loop only. The timer runs on the
// main loop (PlatMainLoop) and holds the controller weakly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FOCDesktopSharingMonitors.h"
#include "FOCDesktopSharingViewController.h"
#include "FOCGeometry.h"
#include "FOCMonitor.h"
#include "FTypeRef.h"
#include "FWinDIBSurface.h"

namespace FSpace {

class FxMonitorController;

// The selection view the user interface implements. Called on the main loop.
class FxMonitorSelectionView {
public:
    virtual ~FxMonitorSelectionView() = default;
    // The view may keep the controller; it is handed weakly so that neither
    // keeps the other alive.
    virtual void setMonitorController(const std::weak_ptr<FxMonitorController>& controller) = 0;
    // shared: all bits set for none; access: the facade's access word.
    virtual void setMonitors(const std::vector<FOCMonitor>& monitors, uint32_t shared, int32_t access) = 0;
    // The view's preferred size for a monitor area of that size; it may
    // change the picture size (in and out).
    virtual FOCSize preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize& thumbSize) = 0;
    // The view keeps the picture if it wants it.
    virtual void updateMonitorThumb(const FRef<FWinDIBSurface>& picture) = 0;
    virtual void waitForThumbUpdate() = 0;
    virtual void showQualitySelectionControl() {}
    // Places the view in its superview.
    virtual void setFrame(const FOCRect& frame) = 0;
};

class FxMonitorController : public std::enable_shared_from_this<FxMonitorController> {
public:
    static constexpr std::chrono::milliseconds kUpdateInterval{3000};
    // The picture size offered to the view.
    static constexpr FOCSize kThumbSize{240, 150};
    static constexpr uint32_t kNoMonitor = 0xFFFFFFFFu;
    // The access word's bit: this client may choose the sharer's monitor.
    static constexpr int32_t kAccessMonitor = 2;

    static std::shared_ptr<FxMonitorController> create();
    virtual ~FxMonitorController();

    void setMonitorSelectionView(const std::shared_ptr<FxMonitorSelectionView>& view);
    std::shared_ptr<FxMonitorSelectionView> getMonitorSelectionView() const { return m_selectionView.lock(); }
    void setSharingViewController(const std::shared_ptr<FOCDesktopSharingViewController>& controller);
    // setDesktopSharing(facade, true).
    void setDesktopSharing(const std::shared_ptr<FOCDesktopSharingMonitors>& facade);
    // Only a facade other than the one held changes anything: none stops the
    // timer, a facade with useUpdateTimer starts it; without the timer the
    // controller updates on request only.
    void setDesktopSharing(const std::shared_ptr<FOCDesktopSharingMonitors>& facade, bool useUpdateTimer);

    void startTimer();
    void stopTimer();
    // Back to timer-driven updates, and the timer started.
    void startUpdateTimer();

    // The timer's work; a user interface that lays out more around the view
    // extends it.
    virtual void updateControls();
    // updateControls, posted to the main loop.
    void updateMonitorAreaSize();
    // The shared monitor's size when it is listed with a width, else the
    // first monitor's, else zero.
    FOCSize getMonitorAreaSize(const std::vector<FOCMonitor>& monitors);
    void selectMonitor(const FOCMonitor& monitor);
    void setImageQuality(int32_t quality);
    int32_t getImageQuality();

    uint32_t lastSelectedMonitor() const { return m_lastSelectedMonitor; }

protected:
    // A subclass is made through a create() of its own, into a shared_ptr:
    // the timer and the view hold the controller weakly.
    FxMonitorController() = default;

private:

    // One started timer; cleared when it is stopped, so a tick already
    // posted does nothing.
    struct Timer {
        std::atomic<bool> valid{true};
    };
    static void schedule(const std::weak_ptr<FxMonitorController>& controller, const std::shared_ptr<Timer>& timer);
    bool timerValid() const;

    std::shared_ptr<FOCDesktopSharingMonitors> deskSharing() const;

    std::weak_ptr<FxMonitorSelectionView> m_selectionView;
    std::weak_ptr<FOCDesktopSharingViewController> m_sharingViewCtrl;
    FRef<FWinDIBSurface> m_lastReceivedThumb;
    FOCSize m_preferredSelectionViewSize;
    mutable std::mutex m_lock;  // guards the three below
    std::weak_ptr<FOCDesktopSharingMonitors> m_deskSharing;
    std::shared_ptr<Timer> m_updateTimer;
    bool m_timerDisabled = false;
    uint32_t m_lastSelectedMonitor = kNoMonitor;
};

}  // namespace FSpace
