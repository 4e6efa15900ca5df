#pragma once

// The audio tab: session audio on and off, the microphone and loudspeaker
// choice, their volumes and the microphone's own mute, passed to the
// session's audio object. It follows the participant's audio permission,
// the moderator role and outside muting through the session's notices.
//
// Threads: the GUI thread, except the notices' observers, which may run on
// the posting thread and hand the work to the GUI thread.

#include <QIcon>
#include <QObject>

#include <memory>
#include <mutex>
#include <string>

#include "FOCNotificationCenter.h"
#include "TalAudioControl.h"
#include "TalAudioDevice.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QWidget;

namespace FSpace {
class FOCSession;
}

namespace FSpace::Client {

class AudioOutputController : public QObject, public TalAudioControlDelegate {
    Q_OBJECT
public:
    // The on/off control's segment tags: 0 is on, any other off.
    static constexpr int OnTag = 0;
    static constexpr int OffTag = 1;
    // Sliders run in steps of 1/SliderSteps over the audio object's [0, 1].
    static constexpr int SliderSteps = 100;
    static constexpr int NoneTag = -1;
    static constexpr int DeviceTag = 0;
    static constexpr const char* ClientUpdatedNotification = "KCCSessionClientUpdated";

    // Builds the tab's controls into area, each named after its outlet.
    explicit AudioOutputController(QWidget* area, QObject* parent = nullptr);
    ~AudioOutputController() override;

    // Set-up and teardown by the main window.
    void set_session(const std::shared_ptr<FOCSession>& session);
    void set_audio(const std::shared_ptr<TalAudioControl>& audio);
    const std::shared_ptr<FOCSession>& the_session() const { return m_session; }
    const std::shared_ptr<TalAudioControl>& the_audio() const { return m_audio; }
    void initUserInterface();
    void startWithSpeakerOn(bool speakerOn);
    void stop();
    // Where the microphone menu's devices come from (the process's lists
    // unless a test points elsewhere).
    void useDeviceLists(TalAudioDeviceLists& lists) { m_devices = &lists; }

    // Actions of the controls.
    void audioInputChanged();
    void audioOutputChanged();
    void toggleAudioOnOff();
    void toggleMuteOnOff();
    void setInputVolume();
    void setOutputVolume();

    // TalAudioControlDelegate, on the GUI thread.
    void audioObject_notificationForInputDevice_channels_state(TalAudioControl& audio, const std::string& name,
                                                              int channels, bool state) override;
    void audioObject_notificationForOutputDevice_channels_state(TalAudioControl& audio, const std::string& name,
                                                               int channels, bool state) override;

    bool isAudioActive() const;
    void setAudioControlsActive(bool active);
    void setMicrophoneControlsOn(bool on);
    // A notice of the session: the rights may have changed.
    void updateNotification();
    void checkDeviceAuthorizationStatus();
    void captureAuthorizationRequestCompleted(bool granted);
    void updateUserInterface();
    void updateInputDevicePopupMenu();

    bool micWasOn() const { return m_micWasOn; }
    bool capturingAuthorized() const { return m_capturingAuthorized; }
    // The loudspeaker menu's items come from whoever wires the session:
    // one per device, then the default selected.
    void setOutputDevices(const std::vector<TalAudioDeviceRef>& devices, const TalAudioDeviceRef& selected);
    // The device an item of either menu represents; null for none.
    static TalAudioDeviceRef representedDevice(const QComboBox* menu, int index);

    // Outlets.
    QComboBox* audioInputButton = nullptr;
    QComboBox* audioOutputButton = nullptr;
    QWidget* onOffButton = nullptr;  // holds the two segments
    QButtonGroup* onOffSegments = nullptr;
    QLabel* userAudioWarningText = nullptr;
    QPushButton* muteButton = nullptr;  // checked: muted
    QSlider* micVolumeSlider = nullptr;
    QSlider* outputVolumeSlider = nullptr;

private:
    // The observers' way to the GUI thread; cleared when the controller goes.
    struct Guard {
        std::mutex lock;
        AudioOutputController* controller = nullptr;  // under lock
    };

    void observe(const std::shared_ptr<FOCSession>& session);
    void selectSegment(int segment);
    void addMenuItem(QComboBox* menu, const QString& title, int tag, const TalAudioDeviceRef& device);
    // Algorithm of a device report for one menu.
    void deviceReported(QComboBox* menu, const std::string& name, const char* usingLine, bool input);
    void deviceChosen(QComboBox* menu, const char* usingLine, bool input);
    float sliderValue(const QSlider* slider) const;

    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<TalAudioControl> m_audio;
    bool m_micWasOn = true;
    bool m_capturingAuthorized = false;
    QIcon m_audioInputIcon;
    TalAudioDeviceLists* m_devices = nullptr;
    std::shared_ptr<Guard> m_guard = std::make_shared<Guard>();
    std::unique_ptr<FOCScopedObserver> m_clientUpdated;
    std::unique_ptr<FOCScopedObserver> m_permissionsChanged;
};

}  // namespace FSpace::Client
