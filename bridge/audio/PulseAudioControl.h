#pragma once

// The session audio on a PulseAudio server, driven by libpulse's threaded
// main loop: the microphone is a record stream on the chosen source and the
// loudspeaker a playback stream on the chosen sink, both 48 kHz, signed
// 16-bit, stereo. Captured sound is read and dropped and silence is played:
// the sound of the session travels elsewhere. Until a device is chosen the
// streams use the server's defaults.
//
// Threads: see TalAudioControl. The loop's thread runs libpulse's callbacks
// under the loop's lock, which also guards every member below marked so;
// the reports to the delegate are posted to PlatMainLoop. Destruction, on
// the main thread, stops the loop's thread before anything goes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TalAudioControl.h"
#include "TalAudioDevice.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace FSpace {

class PulseAudioControl : public TalAudioControl, public std::enable_shared_from_this<PulseAudioControl> {
public:
    // Whether the participant is muted from outside; asked on any thread.
    using ExternalMuteSource = std::function<bool()>;
    static constexpr int SampleRate = 48000;
    static constexpr int Channels = 2;

    // Connects to the server, waiting at most connection.callTimeoutMs;
    // without an answer the control supports no audio and does nothing.
    static std::shared_ptr<PulseAudioControl> create(TalAudioConnection connection = {},
                                                     ExternalMuteSource externalMute = {});
    ~PulseAudioControl() override;
    PulseAudioControl(const PulseAudioControl&) = delete;
    PulseAudioControl& operator=(const PulseAudioControl&) = delete;

    bool systemSupportsAudio() const override;
    bool isExternalMuted() const override;
    void startInputAudio() override;
    void stopInputAudio() override;
    void startOutputAudio() override;
    void stopOutputAudio() override;
    void setInputVolume(float volume) override;
    void setOutputVolume(float volume) override;
    void setManualMuted(bool muted) override;
    void setInputDeviceWithName_inputActive(const std::string& name, bool active) override;
    void setOutputDeviceWithName_outputActive(const std::string& name, bool active) override;
    void setInputDeviceWithName(const std::string& name) override;
    void setOutputDeviceWithName(const std::string& name) override;
    void setDelegate(TalAudioControlDelegate* delegate) override;

    // The name the streams carry on the server ("application.name").
    static constexpr const char* ClientName = "KalmoDesk";

private:
    enum Kind { Input = 0, Output = 1 };
    // The device a stream opens on: the server's default until one is chosen;
    // `none` (the microphone's empty name) opens nothing.
    struct Choice {
        bool none = false;
        std::string serverName;
    };
    struct Side {
        pa_stream* stream = nullptr;  // under the loop's lock
        bool wanted = false;          // started and not stopped; under the loop's lock
        Choice choice;                // under the loop's lock
        float volume = 1.0f;          // under the loop's lock
    };

    PulseAudioControl(TalAudioConnection connection, ExternalMuteSource externalMute);
    void connect();
    bool live() const;
    // All four under the loop's lock.
    void open(Kind kind);
    void close(Kind kind);
    void applyVolume(Kind kind);
    void applyMute();
    void start(Kind kind);
    void stop(Kind kind);
    void setVolume(Kind kind, float volume);
    void switchDevice(Kind kind, const std::string& name, bool keepState, bool active);
    // Loop thread: a report for the delegate, posted to the main loop.
    void report(Kind kind, const std::string& name, int channels, bool state);
    void reportDevice(Kind kind, uint32_t deviceIndex);

    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onStreamMoved(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onWrite(pa_stream* stream, size_t bytes, void* self);

    const TalAudioConnection m_connection;
    const ExternalMuteSource m_externalMute;
    TalAudioDeviceLists m_devices;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    Side m_side[2];
    bool m_manualMuted = false;  // under the loop's lock
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_ended{false};
    std::atomic<TalAudioControlDelegate*> m_delegate{nullptr};
    // The connection's outcome for create(), set by the loop's thread.
    std::mutex m_connectLock;
    std::condition_variable m_connected;
    bool m_connectDone = false;  // under m_connectLock
};

}  // namespace FSpace
