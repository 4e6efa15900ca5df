/*
 * Runs the user's own camera panel: it fills the camera and quality menus, shows the live preview
 * or a warning in its place, and hands captured pictures to the video facade while sending is on.
 * A camera choice goes through setSelectedVideoDevice, whose completion starts or stops capture;
 * session notifications re-read the video permission and can end sending. Samples come in through
 * the delegate and share just m_video and m_sendVideoOnAir with the GUI side, both under m_lock.
 * Posted work and observers reach the controller through a shared guard, whose pointer is empty
 * once the controller is gone.
 */
#include "VideoCaptureController.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <future>

#include "CNSLog.h"
#include "CapturePreview.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCVideo.h"
#include "OwnCameraLayout.h"
#include "PlatMainLoop.h"
#include "PlatUserDefaults.h"
#include "SideBarCommunicationController.h"
#include "VideoPreviewContentItem.h"

namespace FSpace::Client {

namespace {

// The fallback is used when the lookup gives an empty text; without a fallback the empty text
// itself is returned.
QString cameraText(const char* key, const char* fallback = nullptr)
{
    const std::string& text = FFLocalizedText::shared()->stringForKey(key);
    if (text.empty() && fallback)
        return QString::fromUtf8(fallback);
    return QString::fromStdString(text);
}

// Types 2 and 3 hide the preview and disable the send button in updateCaptureViewState and
// updateUserInterface; other values leave both to the camera's own state.
bool isBadConnection(int32_t connectionType) { return connectionType == 2 || connectionType == 3; }

}  // namespace

// Read on the GUI thread only; posted work holds it to find the controller.
struct VideoCaptureController::Guard {
    // A QPointer clears itself when the controller is destroyed, so work that still holds the
    // guard finds null instead of a dangling pointer.
    QPointer<VideoCaptureController> controller;
};

// The capture controller's delegate. It lives as long as the controller:
// the destructor stops the capture thread before it goes, and the calls
// posted to the GUI thread look the controller up through the guard.
class VideoCaptureController::Delegate : public VideoCaptureDelegate {
public:
    Delegate(VideoCaptureController* owner, std::shared_ptr<Guard> guard) : m_owner(owner), m_guard(std::move(guard)) {}
    void updateDeviceList(const FxCaptureDevices& devices) override
    {
        if (m_guard->controller)
            m_guard->controller->updateDeviceList(devices);
    }
    void videoCapturingAuthorized(bool authorized) override
    {
        if (m_guard->controller)
            m_guard->controller->videoCapturingAuthorized(authorized);
    }
    // Goes straight to the owner without the guard, because the guard may be read on the GUI
    // thread only. This relies on the destructor stopping capture while the owner still exists.
    void capturedVideoSample(const FCameraSample& sample) override { m_owner->capturedVideoSample(sample); }

private:
    VideoCaptureController* m_owner;
    std::shared_ptr<Guard> m_guard;
};

// A null source selects the V4L2 camera source. m_source is initialized before
// m_captureController, which is built from it, so their declaration order in the class matters.
VideoCaptureController::VideoCaptureController(std::shared_ptr<FxCameraSource> source, QObject* parent)
    : QObject(parent)
    , m_source(source ? std::move(source) : makeV4L2CameraSource())
    , m_captureController(std::make_unique<FxVideoCaptureController>(m_source))
    , m_guard(std::make_shared<Guard>())
{
    setObjectName(QStringLiteral("VideoCaptureController"));
    m_guard->controller = this;
    m_delegate = std::make_shared<Delegate>(this, m_guard);
    m_captureController->setDelegate(m_delegate);
}

// The order matters: observers go first so that no new notification work starts, then the delegate
// is detached and capture stopped while the members that samples use are still alive.
VideoCaptureController::~VideoCaptureController()
{
    removeObservers();
    forgetSuspendedObservation();
    m_captureController->setDelegate(nullptr);
    m_captureController->stopCaptureSession();
    // A parented preview is deleted by its parent widget; only one that was created before
    // captureView existed has to be deleted here. It goes before the capture controller whose
    // layer it was built on.
    if (m_previewLayer && !m_previewLayer->parent())
        delete m_previewLayer.data();
    m_captureController.reset();
}

CapturePreview* VideoCaptureController::previewLayer() const { return m_previewLayer; }

// Creates the widgets as children of the item, which therefore owns them. The menus are filled
// before the final layoutControls, since the layout asks the quality menu for a width that depends
// on its entries.
void VideoCaptureController::buildInto(VideoPreviewContentItem* item)
{
    fullVideoArea = item;
    item->resize(253, 220);
    item->setContentHeight(220);

    input_camera = new QComboBox(item);
    input_camera->setObjectName(QStringLiteral("input_camera"));
    quality_settings = new QComboBox(item);
    quality_settings->setObjectName(QStringLiteral("quality_settings"));
    // Its width follows its items' texts.
    quality_settings->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    captureView = new QWidget(item);
    captureView->setObjectName(QStringLiteral("captureView"));
    videoWarningLabel = new QLabel(item);
    videoWarningLabel->setObjectName(QStringLiteral("videoWarningLabel"));
    videoWarningLabel->setTextFormat(Qt::PlainText);
    videoWarningLabel->setWordWrap(true);
    videoWarningLabel->setAlignment(Qt::AlignCenter);

    onAirIndicator = new QLabel(cameraText("WEBCAM_LBL_ONAIR"), item);
    onAirIndicator->setObjectName(QStringLiteral("onAirIndicator"));
    onAirIndicator->hide();
    videoActivateButton = new QPushButton(cameraText("WEBCAM_BTN_SEND"), item);
    videoActivateButton->setObjectName(QStringLiteral("videoActivateButton"));
    videoActivateButton->setCheckable(true);
    // The clicked signal carries no keyboard modifiers, so the filter picks them up from the mouse
    // release that comes just before it.
    videoActivateButton->installEventFilter(this);
    item->setCaptureView(captureView);
    // The side bar gives the tab its width (narrower beside a scroll bar), a
    // torn-out panel its whole size.
    item->installEventFilter(this);

    // The activated signal comes from a user's choice and not from setCurrentIndex, so refilling a
    // menu in code does not change the device or the quality.
    connect(input_camera, &QComboBox::activated, this, [this] { changeInputDevice(); });
    connect(quality_settings, &QComboBox::activated, this, [this] { changeQuality(); });
    connect(videoActivateButton, &QPushButton::clicked, this, [this] {
        toggleSendVideoOnAir(m_clickModifiers);
        // Cleared after use so that Shift and Control from this click do not count for a later one
        // made without the mouse.
        m_clickModifiers = {};
    });
    updateQualitySelectionMenu(QualityNormal);
    updateDevicesPopUpButton();
    updateCaptureViewState();
    layoutControls();
}

// Recomputes every frame from the panel's current size and the size hints of the quality menu and
// send button. Does nothing until buildInto has made the widgets, so it may be called early.
void VideoCaptureController::layoutControls()
{
    if (!fullVideoArea || !quality_settings || !videoActivateButton)
        return;
    const QSize tab = fullVideoArea->size();
    const OwnCameraFrames frames =
        ownCameraFrames({double(tab.width()), double(tab.height())}, quality_settings->sizeHint().width(),
                        videoActivateButton->sizeHint().width(), m_qualitySelectionAllowed);
    const auto place = [](QWidget* widget, const SbRect& r) {
        widget->setGeometry(int(r.x), int(r.y), int(r.width), int(r.height));
    };
    place(input_camera, frames.cameraMenu);
    place(quality_settings, frames.qualityMenu);
    place(captureView, frames.preview);
    // The warning takes the same frame as the preview; updateCaptureViewState shows exactly one of
    // the two.
    place(videoWarningLabel, frames.preview);
    place(onAirIndicator, frames.onAir);
    place(videoActivateButton, frames.sendToggle);
    if (m_previewLayer)
        m_previewLayer->setGeometry(captureView->rect());
}

bool VideoCaptureController::eventFilter(QObject* watched, QEvent* event)
{
    // The keys held with the click that toggles sending.
    if (watched == videoActivateButton && event->type() == QEvent::MouseButtonRelease)
        m_clickModifiers = static_cast<QMouseEvent*>(event)->modifiers();
    if (watched == fullVideoArea && event->type() == QEvent::Resize)
        layoutControls();
    // Events are only observed here: passing them on to the base class lets the button and the
    // panel still handle them.
    return QObject::eventFilter(watched, event);
}

// Moves the notification observer from the old session to the new one. A null session just leaves
// the controller unsubscribed.
void VideoCaptureController::set_session(const std::shared_ptr<FOCSession>& session)
{
    if (session == m_session)
        return;
    removeObservers();
    m_session = session;
    if (!session)
        return;
    // The bare address is used for comparison only, so the observer neither keeps the session
    // alive nor touches it after its end.
    const void* object = session.get();
    std::weak_ptr<Guard> weak = m_guard;
    // The observer may run on another thread while this controller goes: it
    // reaches the controller only through the guard, on the GUI thread.
    m_clientUpdatedToken = FOCNotificationCenter::addObserver(
        ClientUpdatedNotification, [weak, object](const std::string&, const FOCNotificationCenter::Object& posted) {
            if (posted.get() == object)
                updateNotification(weak);
        });
}

void VideoCaptureController::removeObservers()
{
    if (m_clientUpdatedToken != 0)
        FOCNotificationCenter::removeObserver(m_clientUpdatedToken);
    // Zero means no observer, which makes a second call harmless, as when stop is followed by the
    // destructor.
    m_clientUpdatedToken = 0;
}

// Swaps the facade under m_lock, so a sample being sent finishes with the old one first. Capture
// is stopped after the lock is released, because capturedVideoSample takes the same lock.
void VideoCaptureController::set_video(const std::shared_ptr<FOCVideo>& video)
{
    bool none = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_video = video;
        none = !m_video;
    }
    if (none)
        m_captureController->stopCaptureSession();
}

// Returns a copy of the pointer, so the facade stays alive for the caller even if set_video
// replaces it meanwhile. Must not be called with m_lock held, as the mutex is not recursive.
std::shared_ptr<FOCVideo> VideoCaptureController::the_video() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_video;
}

bool VideoCaptureController::sendVideoOnAir() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sendVideoOnAir;
}

void VideoCaptureController::stop()
{
    removeObservers();
    m_captureController->stopCaptureSession();
    if (auto video = the_video())
        video->stopOwnVideo();
}

// The flag is kept even before the widgets exist, since layoutControls reads it later. The layout
// runs again because the frames depend on whether the quality menu is offered.
void VideoCaptureController::setQualitySelectionAllowed(bool allowed)
{
    m_qualitySelectionAllowed = allowed;
    if (!input_camera || !quality_settings || !videoActivateButton)
        return;
    layoutControls();
    quality_settings->setVisible(allowed);
}

// Acts only when the default quality is above 2: a default of 3 switches to QualityNormal and
// locks the menu, while 2 or less returns with quality and menu unchanged.
void VideoCaptureController::useReducedVideoQuality(const FRef<FOCSettings>& settings)
{
    if (settings.isNull() || settings->defaultVideoQuality() <= 2)
        return;
    setVideoQuality(QualityNormal);
    if (m_qualitySelectionAllowed && quality_settings)
        quality_settings->setEnabled(false);
}

// Counterpart of useReducedVideoQuality: applies the quality from the settings and unlocks the
// menu.
void VideoCaptureController::useDefaultVideoQuality(const FRef<FOCSettings>& settings)
{
    if (settings.isNull())
        return;
    setVideoQuality(static_cast<int>(settings->defaultVideoQuality()));
    if (m_qualitySelectionAllowed && quality_settings)
        quality_settings->setEnabled(true);
}

void VideoCaptureController::setVideoQuality(int quality)
{
    setVideoQuality_updateMenu(quality, true);
}

// Restores the remembered camera at start; a camera already chosen is left alone. An id that
// matches no present device results in no selection.
void VideoCaptureController::initCaptureDevice()
{
    if (m_selectedVideoDevice)
        return;
    const std::string remembered =
        Platform::PlatUserDefaults::standard().stringForKey(LastDeviceKey).value_or(std::string());
    const FxCaptureDevices devices = m_captureController->availableVideoDevices();
    std::shared_ptr<FxCaptureDevice> match;
    for (const auto& device : devices)
        if (device->uniqueID() == remembered) {
            match = device;
            break;
        }
    // The selection is set before the list is refreshed, so the menu is built with the right entry
    // current.
    setSelectedVideoDevice(match);
    updateDeviceList(devices);
}

void VideoCaptureController::changeInputDevice()
{
    if (!input_camera)
        return;
    const int at = input_camera->currentData().toInt();
    // The entry's data is an index into m_videoDevices; a value outside the list, as for the
    // "none" entry, deselects the camera. With two devices, 0 and 1 pick a camera and 2 would give
    // null.
    setSelectedVideoDevice(at >= 0 && at < int(m_videoDevices.size()) ? m_videoDevices[size_t(at)] : nullptr);
}

void VideoCaptureController::changeQuality()
{
    // The menu already shows the user's choice, so it is not rebuilt.
    if (quality_settings)
        setVideoQuality_updateMenu(quality_settings->currentData().toInt(), false);
}

// Flips sending; it does not set the button's checked state, which a click has already changed and
// other callers must set themselves. Holding both Shift and Control also switches stream tracing
// along with sending.
void VideoCaptureController::toggleSendVideoOnAir(Qt::KeyboardModifiers modifiers)
{
    const bool tracing = (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) == (Qt::ShiftModifier | Qt::ControlModifier);
    if (tracing)
        if (auto video = the_video())
            video->traceStreams(!sendVideoOnAir());
    std::lock_guard<std::mutex> guard(m_lock);
    // Passes the facade's current preferred size to the capture controller before sending changes
    // state.
    updateVideoSizeFromFFVideo();
    const bool wasOn = m_sendVideoOnAir;
    m_sendVideoOnAir = !wasOn;
    if (wasOn && m_video)
        m_video->stopOwnVideo();
    setShowOnAirStatus(m_sendVideoOnAir);
    m_captureController->sendingOwnVideo(m_sendVideoOnAir);
}

// Takes over the new list and drops the selection if its camera has disappeared. Devices are
// compared by unique id, so a new object for the same camera still counts as present.
void VideoCaptureController::updateDeviceList(const FxCaptureDevices& devices)
{
    m_videoDevices = devices;
    if (m_selectedVideoDevice) {
        bool present = false;
        for (const auto& device : devices)
            present = present || device->uniqueID() == m_selectedVideoDevice->uniqueID();
        if (!present)
            setSelectedVideoDevice(nullptr);
    }
    // Needed even after a deselection, because the menu entries carry indexes into the list that
    // was just replaced.
    updateDevicesPopUpButton();
}

void VideoCaptureController::videoCapturingAuthorized(bool authorized)
{
    m_capturingAuthorized = authorized;
    updateUserInterface();
}

// Runs for each captured sample. Holding m_lock while sending means that once stopSending or
// set_video has had the lock, no later sample reaches the facade they gave up.
void VideoCaptureController::capturedVideoSample(const FCameraSample& sample)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_video && m_sendVideoOnAir)
        m_video->sendPicture(sample);
}

// Removes the observer from the device it was registered on, which m_observedDevice remembers
// separately because m_selectedVideoDevice may have moved on.
void VideoCaptureController::forgetSuspendedObservation()
{
    if (m_observedDevice && m_suspendedToken != 0)
        m_observedDevice->removeSuspendedObserver(m_suspendedToken);
    m_observedDevice.reset();
    m_suspendedToken = 0;
}

// The one way to change the camera. It stores the choice and asks the capture controller to
// switch; the rest happens in the completion, which starts capture for a camera, or stops capture
// and sending for none.
void VideoCaptureController::setSelectedVideoDevice(const std::shared_ptr<FxCaptureDevice>& device)
{
    forgetSuspendedObservation();
    m_selectedVideoDevice = device;
    // Choosing no camera overwrites the stored id with an empty one, so the former camera is not
    // restored by the next initCaptureDevice.
    Platform::PlatUserDefaults::standard().setString(device ? device->uniqueID() : std::string(), LastDeviceKey);
    std::shared_ptr<Guard> guard = m_guard;
    m_captureController->useCaptureDevice(device, [guard, device] {
        VideoCaptureController* self = guard->controller;
        // A later choice has its own completion.
        if (!self || self->m_selectedVideoDevice != device)
            return;
        if (device) {
            // Without a permitted preview the camera is selected but not started;
            // setPreviewAllowed starts it later.
            if (self->m_previewAllowed) {
                if (device->answersSuspended()) {
                    // The observer is stored in the device, so it holds the guard weakly and a
                    // long-lived device does not keep it alive.
                    std::weak_ptr<Guard> weak = guard;
                    self->m_observedDevice = device;
                    self->m_suspendedToken = device->addSuspendedObserver([weak, device](bool suspended) {
                        // Posted because the controller and its widgets may be touched on the GUI
                        // thread only.
                        Platform::PlatMainLoop::post([weak, device, suspended] {
                            auto g = weak.lock();
                            VideoCaptureController* c = g ? g->controller.data() : nullptr;
                            // Only the chosen camera's state counts.
                            if (!c || c->m_selectedVideoDevice != device)
                                return;
                            c->m_capturingDeviceSuspended = suspended;
                            c->updateUserInterface();
                        });
                    });
                    // The observer reports later changes; the state at this moment has to be read
                    // once.
                    self->m_capturingDeviceSuspended = device->suspended();
                }
                self->startCaptureSession();
            }
        } else {
            self->m_captureController->stopCaptureSession();
            self->stopSending();
        }
        self->updateUserInterface();
    });
}

// Ends sending if it is on, and otherwise changes nothing, so it can be called on any loss of
// camera or permission. Takes m_lock, so callers must not hold it.
void VideoCaptureController::stopSending()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_sendVideoOnAir)
        return;
    m_sendVideoOnAir = false;
    if (m_video)
        m_video->stopOwnVideo();
    // setChecked does not emit clicked, so this does not run toggleSendVideoOnAir, which would
    // wait on the lock held here.
    if (videoActivateButton)
        videoActivateButton->setChecked(false);
    setShowOnAirStatus(false);
    m_captureController->sendingOwnVideo(false);
}

bool VideoCaptureController::selectedVideoDeviceProvidesAudio() const
{
    return m_selectedVideoDevice && m_selectedVideoDevice->providesAudio();
}

void VideoCaptureController::setShowOnAirStatus(bool show)
{
    if (onAirIndicator)
        onAirIndicator->setVisible(show);
}

// Capture serves both the preview and sending. Turning the preview off therefore stops capture
// only when nothing is being sent; turning it on starts capture only with a camera chosen.
void VideoCaptureController::setPreviewAllowed(bool allowed)
{
    if (allowed == m_previewAllowed)
        return;
    m_previewAllowed = allowed;
    if (allowed && m_selectedVideoDevice)
        startCaptureSession();
    else if (!sendVideoOnAir())
        m_captureController->stopCaptureSession();
}

// Sets the quality on the facade, if there is one, and then reads back the preferred size, which
// may depend on it. The order must stay, or the old size would be used.
void VideoCaptureController::setVideoQuality_updateMenu(int quality, bool updateMenu)
{
    if (auto video = the_video())
        video->setVideoQuality(quality);
    updateVideoSizeFromFFVideo();
    if (updateMenu) {
        std::shared_ptr<Guard> guard = m_guard;
        // The menu is refreshed from the main loop, so it still shows the former quality when this
        // method returns.
        Platform::PlatMainLoop::post([guard, quality] {
            if (guard->controller)
                guard->controller->updateQualitySelectionMenu(quality);
        });
    }
}

void VideoCaptureController::updateQualitySelectionMenu(int quality)
{
    if (!quality_settings)
        return;
    quality_settings->clear();
    quality_settings->addItem(cameraText("WEBCAM_QUALITY_NORMAL"), QualityNormal);
    quality_settings->addItem(cameraText("WEBCAM_QUALITY_HIGH"), QualityHigh);
    const int at = quality_settings->findData(quality);
    // A quality that has no entry is shown as QualityNormal; the value given to the facade is not
    // changed by this.
    quality_settings->setCurrentIndex(at >= 0 ? at : quality_settings->findData(QualityNormal));
}

// Gives the preferred size to the capture controller and to the panel, so both work with the same
// frame size. Without a facade a default FVideoSize is passed.
void VideoCaptureController::updateVideoSizeFromFFVideo()
{
    // Called with and without m_lock held: the facade is read directly.
    std::shared_ptr<FOCVideo> video = m_video;
    const FVideoSize size = video ? video->getPreferedVideoSize() : FVideoSize{};
    m_captureController->setPreferredVideoSize(size.width, size.height);
    if (fullVideoArea)
        fullVideoArea->setVideoFrameSize(QSizeF(size.width, size.height));
}

// The preview is created on first start and reused afterwards, so repeated starts do not add
// widgets.
void VideoCaptureController::startCaptureSession()
{
    if (!m_previewLayer)
        initPreviewLayer();
    m_captureController->startCaptureSessionWithOrientation(4);
}

void VideoCaptureController::initPreviewLayer()
{
    m_previewLayer = new CapturePreview(m_captureController->previewLayer(), captureView);
    m_previewLayer->setObjectName(QStringLiteral("previewLayer"));
    // A child added to a widget that is already visible stays hidden until it is shown explicitly.
    if (captureView) {
        m_previewLayer->setGeometry(captureView->rect());
        m_previewLayer->show();
    }
}

void VideoCaptureController::updateNotification()
{
    updateNotification(m_guard);
}

// Runs the update on the GUI thread and returns when it is done. From another thread it blocks, so
// the caller must not hold m_lock or anything else the GUI thread may wait for.
void VideoCaptureController::updateNotification(const std::weak_ptr<Guard>& weak)
{
    auto update = [weak] {
        auto guard = weak.lock();
        if (guard && guard->controller)
            guard->controller->updateMyVideoAreaSize();
    };
    // On the GUI thread the update must run directly: posting it and then waiting would block the
    // very loop that has to run it.
    if (Platform::PlatMainLoop::isMainThread()) {
        update();
        return;
    }
    // Shared between the waiting thread and the posted work; a promise cannot be copied, but the
    // pointer to it can.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // If the loop does not accept the work, nothing would ever fulfil the promise, so waiting is
    // skipped.
    if (!Platform::PlatMainLoop::post([update, done] {
            update();
            done->set_value();
        }))
        return;
    finished.wait();
}

// Re-reads the local participant's "VideoAllowed" permission; without a session it counts as
// denied. The button follows each time, but capture and sending react only when the permission has
// changed.
void VideoCaptureController::updateMyVideoAreaSize()
{
    const bool allowed = m_session && m_session->getPermissionWithKey_forClient(
                                          "VideoAllowed", static_cast<int32_t>(m_session->getLocalClientId()));
    if (videoActivateButton)
        videoActivateButton->setVisible(allowed);
    if (comunicationController)
        comunicationController->updateView();
    if (allowed != m_videoAllowed) {
        m_videoAllowed = allowed;
        if (allowed) {
            if (m_previewAllowed && m_selectedVideoDevice)
                startCaptureSession();
        } else {
            if (videoActivateButton)
                videoActivateButton->setChecked(false);
            // Losing the permission ends sending at once. The preview is not stopped here.
            stopSending();
        }
    }
    updateUserInterface();
}

// Enables the controls to match the current state, then starts sending by itself if the facade
// asks for it. The camera menu stays enabled even when nothing else is, so another camera can
// still be chosen.
void VideoCaptureController::updateUserInterface()
{
    const bool ok = updateCaptureViewState();
    if (videoActivateButton)
        videoActivateButton->setEnabled(ok && m_selectedVideoDevice);
    if (quality_settings)
        quality_settings->setEnabled(ok);
    if (input_camera)
        input_camera->setEnabled(true);
    // Sending must be off here, because toggleSendVideoOnAir only flips the state and would
    // otherwise switch it off.
    if (ok && m_videoAllowed && !sendVideoOnAir()) {
        auto video = the_video();
        if (video && video->autoShareVideo()) {
            toggleSendVideoOnAir({});
            setPreviewAllowed(true);
            // The toggle was made in code, so the button has to be brought in line by hand.
            if (videoActivateButton)
                videoActivateButton->setChecked(true);
        }
    }
}

// Shows either the preview or the warning that explains its absence, and returns whether
// connection and authorization permit video. A suspended camera, authorized and on a good
// connection, hides the preview but still returns true.
bool VideoCaptureController::updateCaptureViewState()
{
    std::shared_ptr<FOCClient> local = m_session ? m_session->getLocalClient() : nullptr;
    const bool badConnection = local && isBadConnection(local->connectionType());
    const bool chosen = m_selectedVideoDevice != nullptr;
    const bool preview = !badConnection && chosen && m_capturingAuthorized && !m_capturingDeviceSuspended;
    if (videoWarningLabel && captureView) {
        videoWarningLabel->setVisible(!preview);
        captureView->setVisible(preview);
        QString text;
        // The first matching reason wins: a bad connection hides a missing authorization, and that
        // hides a suspended camera. The last text asks about the source and is also set, unseen,
        // while the preview shows.
        if (badConnection)
            text = cameraText("VIDEO_BADCONN_MSG");
        else if (chosen && !m_capturingAuthorized)
            text = cameraText("MAC_CAMERA_PERMISSION_DENIED",
                             "To allow Camera access change the Security settings in System Preferences");
        else if (chosen && m_capturingDeviceSuspended)
            text = cameraText("MAC_CAMERA_SUSPENDED", "Selected Camera is suspended");
        else
            text = cameraText("WEBCAM_QUICK_SOURCE");
        videoWarningLabel->setText(text);
    }
    return badConnection ? false : m_capturingAuthorized;
}

// Rebuilds the menu from m_videoDevices and selects the current camera again by unique id. If it
// is not in the list, "none" stays selected.
void VideoCaptureController::updateDevicesPopUpButton()
{
    if (!input_camera)
        return;
    const QSignalBlocker quiet(input_camera);
    input_camera->clear();
    input_camera->addItem(QStringLiteral("none"), NoneTag);
    int selected = 0;
    for (size_t at = 0; at < m_videoDevices.size(); ++at) {
        input_camera->addItem(QString::fromStdString(m_videoDevices[at]->localizedName()), int(at));
        if (m_selectedVideoDevice && m_videoDevices[at]->uniqueID() == m_selectedVideoDevice->uniqueID())
            selected = int(at) + 1;
    }
    input_camera->setCurrentIndex(selected);
}

}  // namespace FSpace::Client
