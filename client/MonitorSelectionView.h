// The monitor tab's view: the monitor and quality pop-ups above a thumbnail
// of the shared monitor, and a busy bar while a new thumbnail is awaited.
// The monitor controller drives it and takes the user's choices back.
//
// Threads: GUI thread only (the controller calls it from its timer there).
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "FOCMonitor.h"
#include "FxMonitorController.h"

class QComboBox;
class QLabel;
class QProgressBar;

namespace FSpace::Client {

class MonitorSelectionView : public QWidget, public FxMonitorSelectionView {
    Q_OBJECT
public:
    explicit MonitorSelectionView(QWidget* parent = nullptr);

    // Registers the view with the monitor controller's creator: every monitor
    // tab made from now on holds one, as wide as its host.
    static void registerWithMonitorController();

    // FxMonitorSelectionView.
    void setMonitorController(const std::weak_ptr<FxMonitorController>& controller) override;
    void setMonitors(const std::vector<FOCMonitor>& monitors, uint32_t shared, int32_t access) override;
    FOCSize preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize& thumbSize) override;
    void updateMonitorThumb(const FRef<FWinDIBSurface>& picture) override;
    void waitForThumbUpdate() override;
    void showQualitySelectionControl() override;
    void setFrame(const FOCRect& frame) override;

    void enableMonitorSelection(bool enabled);
    void enableQualitySelection(bool enabled);

    // The user's choices, by item.
    void selectMonitor(int index);
    void selectImageQuality(int index);

    bool waitingForThumb() const { return m_waitingForThumb; }
    double viewInset() const { return m_viewInset; }

    // Outlets.
    QLabel* thumbView() const { return m_thumbView; }
    QComboBox* monitorPopUp() const { return m_monitorPopUp; }
    QComboBox* qualityPopUp() const { return m_qualityPopUp; }
    QProgressBar* waitingIndicator() const { return m_waitingIndicator; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Follows its host's width, as the side bar or a torn-out panel sets it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateDisplayControls();
    void updateDisplaySelector();
    void updateImageQualitySelector();
    void layoutSubviews();
    double popupHeight() const;
    void endWait();
    // The last picture, scaled to the thumbnail's frame.
    void showThumb();

    QLabel* m_thumbView = nullptr;
    QComboBox* m_monitorPopUp = nullptr;
    QComboBox* m_qualityPopUp = nullptr;
    QProgressBar* m_waitingIndicator = nullptr;
    QImage m_thumb;
    bool m_waitingForThumb = false;
    bool m_qualitySelectionAllowed = false;
    bool m_monitorSelectionAllowed = false;
    bool m_monitorsAreRemote = false;
    std::weak_ptr<FxMonitorController> m_controller;
    std::vector<FOCMonitor> m_monitors;
    uint32_t m_sharedDisplayId = FxMonitorController::kNoMonitor;
    double m_viewInset = 6.0;
};

}  // namespace FSpace::Client
