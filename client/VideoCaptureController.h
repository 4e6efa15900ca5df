#pragma once

// The own-camera tab: the camera choice (remembered across launches), the
// live preview or a warning in its place, the sending quality and the send
// toggle. Captured pictures go to the session's video facade while sending
// is on; the participant's "VideoAllowed" right and the camera's access and
// suspended state decide what the tab offers.
//
// Threads: everything on the GUI thread, except capturedVideoSample (the
// capture thread) and the "KCCSessionClientUpdated" observer (any thread; it
// waits for the GUI thread). m_lock guards the video facade and the sending
// flag, so a picture never reaches a facade being replaced or after sending
// stopped; the facade's sendPicture runs under it and calls nothing back.

#include <QObject>
#include <QPointer>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FOCNotificationCenter.h"
#include "FOCSettings.h"
#include "FxVideoCaptureController.h"

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace FSpace {
class FOCSession;
class FOCVideo;
}  // namespace FSpace

namespace FSpace::Client {

class CapturePreview;
class SideBarCommunicationController;
class VideoPreviewContentItem;

class VideoCaptureController : public QObject {
    Q_OBJECT
public:
    static constexpr int QualityNormal = 2;
    static constexpr int QualityHigh = 3;
    static constexpr int NoneTag = -1;
    static constexpr const char* LastDeviceKey = "com.kalmo.lastSelectedVideoDeviceID";
    static constexpr const char* ClientUpdatedNotification = "KCCSessionClientUpdated";
    // source: where cameras come from; null for this machine's V4L2 nodes.
    explicit VideoCaptureController(std::shared_ptr<FxCameraSource> source = nullptr, QObject* parent = nullptr);
    ~VideoCaptureController() override;

    // Builds the tab's controls into item and makes it fullVideoArea.
    void buildInto(VideoPreviewContentItem* item);

    // Set-up by the main window.
    void set_session(const std::shared_ptr<FOCSession>& session);
    void set_video(const std::shared_ptr<FOCVideo>& video);
    void stop();
    void setQualitySelectionAllowed(bool allowed);
    void useReducedVideoQuality(const FRef<FOCSettings>& settings);
    void useDefaultVideoQuality(const FRef<FOCSettings>& settings);
    void setVideoQuality(int quality);
    void initCaptureDevice();

    // The controls' actions.
    void changeInputDevice();
    void changeQuality();
    // modifiers: the keys held with the click.
    void toggleSendVideoOnAir(Qt::KeyboardModifiers modifiers);

    // The capture controller's delegate calls.
    void updateDeviceList(const FxCaptureDevices& devices);
    void videoCapturingAuthorized(bool authorized);
    void capturedVideoSample(const FCameraSample& sample);

    void setSelectedVideoDevice(const std::shared_ptr<FxCaptureDevice>& device);
    bool selectedVideoDeviceProvidesAudio() const;
    void setShowOnAirStatus(bool show);
    void setPreviewAllowed(bool allowed);
    void setVideoQuality_updateMenu(int quality, bool updateMenu);
    void updateQualitySelectionMenu(int quality);
    void updateVideoSizeFromFFVideo();
    void startCaptureSession();
    void initPreviewLayer();
    // Places the tab's controls for the tab's size.
    void layoutControls();
    // Any thread: runs updateMyVideoAreaSize on the GUI thread and waits.
    void updateNotification();
    void updateMyVideoAreaSize();
    void updateUserInterface();
    bool updateCaptureViewState();
    void updateDevicesPopUpButton();

    FxVideoCaptureController& captureController() { return *m_captureController; }
    const std::shared_ptr<FxCaptureDevice>& selectedVideoDevice() const { return m_selectedVideoDevice; }
    const FxCaptureDevices& videoDevices() const { return m_videoDevices; }
    std::shared_ptr<FOCSession> the_session() const { return m_session; }
    std::shared_ptr<FOCVideo> the_video() const;
    bool qualitySelectionAllowed() const { return m_qualitySelectionAllowed; }
    bool videoAllowed() const { return m_videoAllowed; }
    bool sendVideoOnAir() const;
    bool previewAllowed() const { return m_previewAllowed; }
    bool capturingAuthorized() const { return m_capturingAuthorized; }
    bool capturingDeviceSuspended() const { return m_capturingDeviceSuspended; }
    CapturePreview* previewLayer() const;

    // Outlets, set by buildInto.
    QWidget* captureView = nullptr;
    QComboBox* quality_settings = nullptr;
    QComboBox* input_camera = nullptr;
    QPushButton* videoActivateButton = nullptr;
    QLabel* onAirIndicator = nullptr;
    QLabel* videoWarningLabel = nullptr;
    VideoPreviewContentItem* fullVideoArea = nullptr;
    QPointer<SideBarCommunicationController> comunicationController;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Delegate;
    struct Guard;

    static void updateNotification(const std::weak_ptr<Guard>& guard);
    // Turns sending off (under m_lock) when it is on.
    void stopSending();
    void forgetSuspendedObservation();
    void removeObservers();

    std::shared_ptr<FxCameraSource> m_source;
    std::unique_ptr<FxVideoCaptureController> m_captureController;
    std::shared_ptr<Delegate> m_delegate;
    std::shared_ptr<Guard> m_guard;  // lets posted work find this controller while it lives
    std::shared_ptr<FOCSession> m_session;
    FOCNotificationCenter::Token m_clientUpdatedToken = 0;
    std::shared_ptr<FxCaptureDevice> m_selectedVideoDevice;
    FxCaptureDevices m_videoDevices;
    std::shared_ptr<FxCaptureDevice> m_observedDevice;
    uint64_t m_suspendedToken = 0;
    // Parented to the tab's capture view; made before the tab was built it
    // has no parent, and the controller deletes it.
    QPointer<CapturePreview> m_previewLayer;
    Qt::KeyboardModifiers m_clickModifiers;

    mutable std::mutex m_lock;  // guards the two below
    std::shared_ptr<FOCVideo> m_video;
    bool m_sendVideoOnAir = false;

    bool m_qualitySelectionAllowed = false;
    bool m_videoAllowed = false;
    bool m_previewAllowed = false;
    bool m_capturingAuthorized = false;
    bool m_capturingDeviceSuspended = false;
};

}  // namespace FSpace::Client
