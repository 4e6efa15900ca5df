/*
 * Runs a session's audio controls: an on/off pair, a microphone menu with mute and volume, and an
 * output menu with volume. User actions go from the widgets' signals to m_audio; device reports
 * come back through the delegate calls and move the menus. Session notifications end in
 * updateNotification, which decides whether the mute button is offered. That button's hidden state
 * doubles as the record of whether the microphone may be used, and other methods read it.
 * set_audio has to come before the update queued by initUserInterface runs, as a null m_audio
 * counts as unsupported.
 */
#include "AudioOutputController.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"

// Lets a QVariant carry a device reference, which the menus keep as item data; the macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(FSpace::TalAudioDeviceRef)

namespace FSpace::Client {

namespace {

const char kNotSupportedFallback[] = "Audio is not supported with this OSX Version";
const char kPermissionDeniedFallback[] = "No Microphone found or access denied in Privacy Settings";
constexpr int TagRole = Qt::UserRole + 1;

QString localized(const char* key, const char* fallback)
{
    const std::string& text = FFLocalizedText::shared()->stringForKey(key);
    return QString::fromStdString(text.empty() ? std::string(fallback) : text);
}

// The microphone picture of the menu's items, drawn here.
QIcon microphoneIcon()
{
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(60, 60, 60), 1.5));
    painter.setBrush(QColor(60, 60, 60));
    painter.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: start 180 and
    // span 180 give the lower half. Its lowest point, 4.5 + 8 = 12.5, is where the stem begins.
    painter.drawArc(QRectF(3.5, 4.5, 9, 8), 180 * 16, 180 * 16);
    painter.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
    painter.drawLine(QPointF(5.5, 14.5), QPointF(10.5, 14.5));
    painter.end();
    return QIcon(picture);
}

QSlider* volumeSlider(QWidget* parent, const char* name)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(name));
    slider->setRange(0, AudioOutputController::SliderSteps);
    slider->setValue(AudioOutputController::SliderSteps);
    return slider;
}

}  // namespace

// The widgets are children of area, not of the controller, so area must live as long as the
// controller's methods are called.
AudioOutputController::AudioOutputController(QWidget* area, QObject* parent)
    : QObject(parent), m_audioInputIcon(microphoneIcon()), m_devices(&TalAudioDeviceLists::shared())
{
    setObjectName(QStringLiteral("the_audio_controller"));
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(6, 4, 6, 4);
    column->setSpacing(4);

    onOffButton = new QWidget(area);
    onOffButton->setObjectName(QStringLiteral("onOffButton"));
    auto* segments = new QHBoxLayout(onOffButton);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    onOffSegments = new QButtonGroup(onOffButton);
    onOffSegments->setExclusive(true);
    const QStyle* style = QApplication::style();
    for (int tag : {OnTag, OffTag}) {
        auto* segment = new QToolButton(onOffButton);
        segment->setObjectName(tag == OnTag ? QStringLiteral("onOffSegmentOn") : QStringLiteral("onOffSegmentOff"));
        segment->setCheckable(true);
        segment->setIcon(style->standardIcon(tag == OnTag ? QStyle::SP_MediaVolume : QStyle::SP_MediaVolumeMuted));
        segments->addWidget(segment);
        onOffSegments->addButton(segment, tag);
    }
    segments->addStretch(1);
    column->addWidget(onOffButton);

    auto* microphone = new QHBoxLayout;
    audioInputButton = new QComboBox(area);
    audioInputButton->setObjectName(QStringLiteral("audioInputButton"));
    muteButton = new QPushButton(area);
    muteButton->setObjectName(QStringLiteral("muteButton"));
    muteButton->setCheckable(true);
    microphone->addWidget(audioInputButton, 1);
    microphone->addWidget(muteButton);
    column->addLayout(microphone);
    micVolumeSlider = volumeSlider(area, "micVolumeSlider");
    column->addWidget(micVolumeSlider);

    audioOutputButton = new QComboBox(area);
    audioOutputButton->setObjectName(QStringLiteral("audioOutputButton"));
    column->addWidget(audioOutputButton);
    outputVolumeSlider = volumeSlider(area, "outputVolumeSlider");
    column->addWidget(outputVolumeSlider);

    userAudioWarningText = new QLabel(area);
    userAudioWarningText->setObjectName(QStringLiteral("userAudioWarningText"));
    userAudioWarningText->setTextFormat(Qt::PlainText);
    userAudioWarningText->setWordWrap(true);
    userAudioWarningText->hide();
    column->addWidget(userAudioWarningText);

    // Before any session: audio off, the microphone's mute not offered.
    onOffSegments->button(OffTag)->setChecked(true);
    muteButton->hide();
    // Measured after the warning and the mute button are hidden, since a layout leaves hidden
    // widgets out of its size hint. An area of another type gets no height.
    if (auto* content = qobject_cast<ExpandableContentItem*>(area))
        content->setContentHeight(column->sizeHint().height());

    // activated, idClicked and clicked fire for user actions, not for setCurrentIndex or
    // setChecked, so the methods below can move menus and buttons without calling themselves back.
    // valueChanged also fires for setValue, which is why the sliders get their starting value
    // before this.
    connect(audioInputButton, &QComboBox::activated, this, [this] { audioInputChanged(); });
    connect(audioOutputButton, &QComboBox::activated, this, [this] { audioOutputChanged(); });
    connect(onOffSegments, &QButtonGroup::idClicked, this, [this] { toggleAudioOnOff(); });
    connect(muteButton, &QPushButton::clicked, this, [this] { toggleMuteOnOff(); });
    connect(micVolumeSlider, &QSlider::valueChanged, this, [this] { setInputVolume(); });
    connect(outputVolumeSlider, &QSlider::valueChanged, this, [this] { setOutputVolume(); });
}

// With the guard cleared first, an observer running on another thread has either finished posting
// by then or finds null and returns. Then the observers go, and m_audio loses its pointer to this
// object.
AudioOutputController::~AudioOutputController()
{
    {
        std::lock_guard<std::mutex> lock(m_guard->lock);
        m_guard->controller = nullptr;
    }
    m_clientUpdated.reset();
    m_permissionsChanged.reset();
    if (m_audio)
        m_audio->setDelegate(nullptr);
}

// The observer may hear of other sessions, so it compares the object's address with key. It
// captures the address, not the session, and so does not keep the session alive. It reaches the
// controller through its own copy of m_guard, as a call may arrive while the controller is being
// destroyed.
void AudioOutputController::observe(const std::shared_ptr<FOCSession>& session)
{
    {
        std::lock_guard<std::mutex> lock(m_guard->lock);
        m_guard->controller = this;
    }
    const void* key = session.get();
    auto observer = [guard = m_guard, key](const std::string&, const FOCNotificationCenter::Object& object) {
        if (object.get() != key)
            return;
        std::unique_lock<std::mutex> lock(guard->lock);
        AudioOutputController* controller = guard->controller;
        if (!controller)
            return;
        // On the controller's own thread the update runs directly. The lock is released first
        // because std::mutex is not recursive: a notification posted during updateNotification
        // would come back here and block on it.
        if (QThread::currentThread() == controller->thread()) {
            lock.unlock();
            controller->updateNotification();
            return;
        }
        // Queued while the guard holds the controller alive; Qt drops the
        // call if the controller goes before it runs.
        QMetaObject::invokeMethod(controller, [controller] { controller->updateNotification(); },
                                  Qt::QueuedConnection);
    };
    m_clientUpdated = std::make_unique<FOCScopedObserver>(ClientUpdatedNotification, observer);
    m_permissionsChanged = std::make_unique<FOCScopedObserver>(FOCSession::PermissionsChangedNotification, observer);
}

// Puts the controls back to audio off with no mute button. The order counts:
// setAudioControlsActive(false) writes m_micWasOn from the mute button, so true is stored after
// it. The old observers go before the new session is stored, and a null session gets none.
void AudioOutputController::set_session(const std::shared_ptr<FOCSession>& session)
{
    if (session == m_session)
        return;
    setAudioControlsActive(false);
    muteButton->hide();
    m_micWasOn = true;
    m_clientUpdated.reset();
    m_permissionsChanged.reset();
    m_session = session;
    if (session)
        observe(session);
}

// The previous object must not go on calling this controller, so it loses its delegate when
// another object or null takes its place.
void AudioOutputController::set_audio(const std::shared_ptr<TalAudioControl>& audio)
{
    if (m_audio && m_audio != audio)
        m_audio->setDelegate(nullptr);
    m_audio = audio;
    if (m_audio)
        m_audio->setDelegate(this);
}

void AudioOutputController::initUserInterface()
{
    checkDeviceAuthorizationStatus();
}

// Starts both streams with the microphone muted. setAudioControlsActive(true) may switch the
// microphone on again from m_micWasOn, so the mute has to follow it, and it comes before
// startInputAudio so that input starts muted. False changes nothing, not even a running stream.
void AudioOutputController::startWithSpeakerOn(bool speakerOn)
{
    if (!speakerOn)
        return;
    setAudioControlsActive(true);
    setMicrophoneControlsOn(false);
    if (m_audio) {
        m_audio->startInputAudio();
        m_audio->startOutputAudio();
    }
}

void AudioOutputController::stop()
{
    if (!m_audio)
        return;
    m_audio->stopInputAudio();
    m_audio->stopOutputAudio();
}

// Null for an index out of range, such as -1 on an empty menu, and for an item without a device,
// such as "none" or the denied text.
TalAudioDeviceRef AudioOutputController::representedDevice(const QComboBox* menu, int index)
{
    if (index < 0 || index >= menu->count())
        return nullptr;
    return menu->itemData(index).value<TalAudioDeviceRef>();
}

// usingLine is a format string with one %s for the name. An item without a device passes an empty
// name on.
void AudioOutputController::deviceChosen(QComboBox* menu, const char* usingLine, bool input)
{
    const TalAudioDeviceRef device = representedDevice(menu, menu->currentIndex());
    const std::string name = device ? device->name() : std::string();
    OCNSDbgLog(usingLine, name.c_str());
    if (!m_audio)
        return;
    if (input)
        m_audio->setInputDeviceWithName_inputActive(name, isAudioActive());
    else
        m_audio->setOutputDeviceWithName_outputActive(name, isAudioActive());
}

void AudioOutputController::audioInputChanged()
{
    deviceChosen(audioInputButton, "Using audio input device: %s", true);
}

void AudioOutputController::audioOutputChanged()
{
    deviceChosen(audioOutputButton, "Using audio output device: %s", false);
}

// idClicked comes after the group has moved its check, so checkedId is already the new choice. The
// mute state is settled before the streams start.
void AudioOutputController::toggleAudioOnOff()
{
    if (onOffSegments->checkedId() != OnTag) {
        setAudioControlsActive(false);
        if (m_audio) {
            m_audio->stopInputAudio();
            m_audio->stopOutputAudio();
        }
    } else {
        setAudioControlsActive(true);
        if (m_audio) {
            m_audio->startInputAudio();
            m_audio->startOutputAudio();
        }
    }
}

void AudioOutputController::toggleMuteOnOff()
{
    setMicrophoneControlsOn(!muteButton->isChecked());
}

float AudioOutputController::sliderValue(const QSlider* slider) const
{
    return static_cast<float>(slider->value()) / static_cast<float>(SliderSteps);
}

void AudioOutputController::setInputVolume()
{
    if (m_audio)
        m_audio->setInputVolume(sliderValue(micVolumeSlider));
}

void AudioOutputController::setOutputVolume()
{
    if (m_audio)
        m_audio->setOutputVolume(sliderValue(outputVolumeSlider));
}

bool AudioOutputController::isAudioActive() const
{
    return onOffSegments->checkedId() == OnTag;
}

void AudioOutputController::selectSegment(int segment)
{
    // Segment 0 carries the on tag, segment 1 the off tag.
    onOffSegments->button(segment == 0 ? OnTag : OffTag)->setChecked(true);
}

// Switching off stores the microphone's state in m_micWasOn, and switching on brings it back if
// the mute button is offered. With the microphone on, off stores true and then checks the mute
// button; on then calls setMicrophoneControlsOn(true). The button has to be read before it is
// checked, or it would read as muted. Starting and stopping the streams is left to the caller.
void AudioOutputController::setAudioControlsActive(bool active)
{
    if (active) {
        selectSegment(0);
        if (muteButton->isHidden()) {
            micVolumeSlider->setEnabled(false);
        } else {
            muteButton->setEnabled(true);
            setMicrophoneControlsOn(m_micWasOn);
        }
        outputVolumeSlider->setEnabled(true);
    } else {
        selectSegment(1);
        m_micWasOn = !muteButton->isChecked();
        muteButton->setEnabled(false);
        setMicrophoneControlsOn(false);
        outputVolumeSlider->setEnabled(false);
    }
}

void AudioOutputController::setMicrophoneControlsOn(bool on)
{
    muteButton->setChecked(!on);
    micVolumeSlider->setEnabled(on);
    if (!m_audio)
        return;
    // The slider's volume is handed over before the mute is lifted, so the microphone does not
    // open at an older level. Muting leaves the volume as it was.
    if (on)
        m_audio->setInputVolume(sliderValue(micVolumeSlider));
    m_audio->setManualMuted(!on);
}

// Reads m_session as it is now, since a queued call can run after set_session has changed it. With
// no session both flags stay false and the last branch takes the microphone away.
void AudioOutputController::updateNotification()
{
    if (!m_audio || !m_audio->systemSupportsAudio())
        return;
    bool allowed = false;
    bool moderator = false;
    if (m_session) {
        const auto localId = static_cast<int32_t>(m_session->getLocalClientId());
        allowed = m_session->getPermissionWithKey_forClient("AudioAllowed", localId);
        const std::shared_ptr<FOCClient> local = m_session->getLocalClient();
        moderator = local && local->isMaster();
    }
    const bool externalMuted = m_audio->isExternalMuted();
    const bool active = isAudioActive();
    CNSLog("Audio allowed: %d, was active: %d, external muted: %d, moderator: %d", allowed ? 1 : 0, active ? 1 : 0,
           externalMuted ? 1 : 0, moderator ? 1 : 0);
    onOffButton->setEnabled(true);

    // A moderator may speak in each case; others need the permission and no mute from outside.
    // Allowed but muted from outside gives true for a moderator and false for anyone else.
    const bool maySpeak = (allowed && !(externalMuted && !moderator)) || (!allowed && moderator);
    if (maySpeak) {
        if (!allowed && moderator && active)
            m_audio->stopInputAudio();
        // isHidden tells whether the button itself was hidden, whatever its parents show, so a
        // collapsed area does not count. Acting on a hidden button alone keeps a later
        // notification from muting a user who has unmuted since. The button appears checked, so
        // the user has to open the microphone.
        if (muteButton->isHidden() && m_capturingAuthorized) {
            muteButton->show();
            muteButton->setEnabled(true);
            setMicrophoneControlsOn(false);
            if (active)
                m_audio->startInputAudio();
        }
    } else if (allowed) {
        // Muted from outside, and not the moderator.
        if (!muteButton->isHidden()) {
            muteButton->hide();
            setMicrophoneControlsOn(false);
            m_audio->stopInputAudio();
        }
    } else {
        // Neither permission nor moderator role: input stops at each such notification while audio
        // is on, but the controls change just once, while the button is still there.
        if (active)
            m_audio->stopInputAudio();
        if (!muteButton->isHidden()) {
            muteButton->hide();
            micVolumeSlider->setEnabled(false);
            m_audio->stopInputAudio();
            setMicrophoneControlsOn(false);
        }
    }
}

// Follows a device change reported by the audio object. A report of the item already selected ends
// early, so handing the name back to m_audio cannot go round in a loop through a second report.
void AudioOutputController::deviceReported(QComboBox* menu, const std::string& name, const char* usingLine,
                                           bool input)
{
    const int previous = menu->currentIndex();
    const int found = menu->findText(QString::fromStdString(name), Qt::MatchExactly);
    // No item of that title: the previous selection stays.
    if (found < 0 || found == previous)
        return;
    menu->setCurrentIndex(found);
    OCNSDbgLog(usingLine, name.c_str());
    const TalAudioDeviceRef device = representedDevice(menu, found);
    const std::string deviceName = device ? device->name() : std::string();
    if (!m_audio)
        return;
    if (input)
        m_audio->setInputDeviceWithName(deviceName);
    else
        m_audio->setOutputDeviceWithName(deviceName);
}

void AudioOutputController::audioObject_notificationForInputDevice_channels_state(TalAudioControl&,
                                                                                  const std::string& name,
                                                                                  int channels, bool state)
{
    OCNSLog("notificationForInputDevice %s channels: %i state: %s", name.c_str(), channels, state ? "YES" : "NO");
    deviceReported(audioInputButton, name, "Using audio input device: %s", true);
}

void AudioOutputController::audioObject_notificationForOutputDevice_channels_state(TalAudioControl&,
                                                                                   const std::string& name,
                                                                                   int channels, bool state)
{
    OCNSLog("notificationForOutputDevice %s channels: %i state: %s", name.c_str(), channels, state ? "YES" : "NO");
    deviceReported(audioOutputButton, name, "Using audio output device: %s", false);
}

void AudioOutputController::checkDeviceAuthorizationStatus()
{
    // No per-application microphone permission here: access is granted when
    // the sound server answers.
    const bool granted = m_devices->createDeviceMapForScope(TalAudioDeviceLists::Input).has_value();
    captureAuthorizationRequestCompleted(granted);
}

// The flag is set at once, but the widgets are updated from the event loop, so the menus are still
// unchanged when initUserInterface returns.
void AudioOutputController::captureAuthorizationRequestCompleted(bool granted)
{
    m_capturingAuthorized = granted;
    QMetaObject::invokeMethod(this, [this] { updateUserInterface(); }, Qt::QueuedConnection);
}

// Shows either the controls or the warning text. The mute button is hidden here but not shown
// again: updateNotification does that, as it depends on the session's permission.
void AudioOutputController::updateUserInterface()
{
    const bool supported = m_audio && m_audio->systemSupportsAudio();
    if (!supported)
        userAudioWarningText->setText(localized("AUDIO_NOT_SUPPORTED_MSG", kNotSupportedFallback));
    updateInputDevicePopupMenu();
    userAudioWarningText->setHidden(supported);
    for (QWidget* control : {static_cast<QWidget*>(audioInputButton), static_cast<QWidget*>(audioOutputButton),
                             onOffButton, static_cast<QWidget*>(micVolumeSlider),
                             static_cast<QWidget*>(outputVolumeSlider)})
        control->setHidden(!supported);
    if (!supported && !muteButton->isHidden())
        muteButton->hide();
}

// Titles are unique: an item of the same title is removed and the new one goes to the end, so of
// two devices with one name the later stays. Adding a whole list again keeps its order: none, A, B
// becomes A, B, none, then B, none, A, then none, A, B. The removal can move the current index, so
// a selection belongs after the last addition.
void AudioOutputController::addMenuItem(QComboBox* menu, const QString& title, int tag, const TalAudioDeviceRef& device)
{
    const int existing = menu->findText(title, Qt::MatchExactly);
    if (existing >= 0)
        menu->removeItem(existing);
    const QVariant represented = device ? QVariant::fromValue(device) : QVariant();
    if (menu == audioInputButton)
        menu->addItem(m_audioInputIcon, title, represented);
    else
        menu->addItem(title, represented);
    menu->setItemData(menu->count() - 1, tag, TagRole);
}

void AudioOutputController::updateInputDevicePopupMenu()
{
    const QString denied = localized("MAC_MICROPHONE_PERMISSION_DENIED", kPermissionDeniedFallback);
    if (!m_capturingAuthorized) {
        addMenuItem(audioInputButton, denied, NoneTag, nullptr);
        return;
    }
    const int deniedItem = audioInputButton->findText(denied, Qt::MatchExactly);
    if (deniedItem >= 0)
        audioInputButton->removeItem(deniedItem);
    addMenuItem(audioInputButton, QStringLiteral("none"), NoneTag, nullptr);
    for (const TalAudioDeviceRef& device : m_devices->inputDevices())
        addMenuItem(audioInputButton, QString::fromStdString(device->name()), DeviceTag, device);
    const TalAudioDeviceRef fallback = m_devices->copyDefaultInputDevice();
    const int selected =
        fallback ? audioInputButton->findText(QString::fromStdString(fallback->name()), Qt::MatchExactly) : -1;
    // Selects the default input device, or "none" when there is no default or its title is not
    // listed. This moves the menu alone; no device is set on m_audio here.
    audioInputButton->setCurrentIndex(selected >= 0 ? selected : audioInputButton->findData(NoneTag, TagRole));
}

// The selected device is looked up by title after the additions, since addMenuItem shifts indexes.
// A null or unlisted one leaves the index where the additions left it.
void AudioOutputController::setOutputDevices(const std::vector<TalAudioDeviceRef>& devices,
                                             const TalAudioDeviceRef& selected)
{
    for (const TalAudioDeviceRef& device : devices)
        addMenuItem(audioOutputButton, QString::fromStdString(device->name()), DeviceTag, device);
    if (selected) {
        const int at = audioOutputButton->findText(QString::fromStdString(selected->name()), Qt::MatchExactly);
        if (at >= 0)
            audioOutputButton->setCurrentIndex(at);
    }
}

}  // namespace FSpace::Client
