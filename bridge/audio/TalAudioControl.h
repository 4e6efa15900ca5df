#pragma once

// What the audio tab drives: session sound capture and playback on a chosen
// microphone and loudspeaker, their volumes and the participant's own mute.
// Devices are named by their TalAudioDevice name; the empty name is "no
// microphone".
//
// Threads: every member is called on the main thread (PlatMainLoop), except
// systemSupportsAudio and isExternalMuted, which any thread may ask. None
// blocks longer than one bounded server call.

#include <string>

namespace FSpace {

class TalAudioControl;

// Called on the main thread; the control does not own its delegate.
class TalAudioControlDelegate {
public:
    virtual ~TalAudioControlDelegate() = default;
    // The device a running stream uses changed (moved by the server or by
    // another program: state YES) or the stream ended on its own (state NO).
    virtual void audioObject_notificationForInputDevice_channels_state(TalAudioControl& audio, const std::string& name,
                                                                      int channels, bool state) = 0;
    virtual void audioObject_notificationForOutputDevice_channels_state(TalAudioControl& audio,
                                                                       const std::string& name, int channels,
                                                                       bool state) = 0;
};

class TalAudioControl {
public:
    virtual ~TalAudioControl() = default;

    // Session audio works here; when false the tab hides its controls.
    virtual bool systemSupportsAudio() const = 0;
    // The participant's microphone is muted from outside the tab.
    virtual bool isExternalMuted() const = 0;
    // Start or stop capture (and sending) and playback; stopping what is
    // stopped is harmless.
    virtual void startInputAudio() = 0;
    virtual void stopInputAudio() = 0;
    virtual void startOutputAudio() = 0;
    virtual void stopOutputAudio() = 0;
    // Volumes in [0, 1]; other values are clamped, a non-number is ignored.
    virtual void setInputVolume(float volume) = 0;
    virtual void setOutputVolume(float volume) = 0;
    // The participant's own mute: true silences the microphone.
    virtual void setManualMuted(bool muted) = 0;
    // Switch the device; a running stream goes on on the new device only when
    // active is true, else it stops. A name no device has changes nothing.
    virtual void setInputDeviceWithName_inputActive(const std::string& name, bool active) = 0;
    virtual void setOutputDeviceWithName_outputActive(const std::string& name, bool active) = 0;
    // Switch the device and keep the on/off state as it is.
    virtual void setInputDeviceWithName(const std::string& name) = 0;
    virtual void setOutputDeviceWithName(const std::string& name) = 0;
    // Null stops the reports.
    virtual void setDelegate(TalAudioControlDelegate* delegate) = 0;
};

}  // namespace FSpace
