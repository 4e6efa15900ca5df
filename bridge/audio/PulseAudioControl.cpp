/*
 * Keeps one capture and one playback stream in step with what the caller asks for. Each direction
 * has a record in m_side with its wanted flag, device choice and volume; the public calls change
 * it under the loop's lock and then open, close or adjust the stream to match. The loop's thread
 * runs the libpulse callbacks, which finish a stream's setup once it is ready and turn server
 * events into reports for the main thread. A connection that has ended is not made again.
 */
#include "PulseAudioControl.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "CNSLog.h"
#include "PlatMainLoop.h"

namespace FSpace {
namespace {

const char* kindText(int kind)
{
    return kind == 0 ? "input" : "output";
}

// Holds the loop's lock for a scope (not for the loop's own thread, whose
// callbacks already hold it).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

void done(pa_operation* operation)
{
    if (operation)
        pa_operation_unref(operation);
}

// Both channels get the same level, with 1.0 as PA_VOLUME_NORM: 0.5 gives 0.5 * 65536 = 32768. The
// volume must already be clamped, as setVolume does, because a negative one would wrap in the
// unsigned pa_volume_t.
pa_cvolume volumeOf(float volume)
{
    pa_cvolume cv;
    pa_cvolume_set(&cv, PulseAudioControl::Channels,
                   static_cast<pa_volume_t>(std::lround(static_cast<double>(volume) * PA_VOLUME_NORM)));
    return cv;
}

}  // namespace

std::shared_ptr<PulseAudioControl> PulseAudioControl::create(TalAudioConnection connection,
                                                             ExternalMuteSource externalMute)
{
    // A shared_ptr must own the object before connect() starts the loop's thread: report() uses
    // weak_from_this(), which gives an empty pointer without an owner, and the report would be
    // lost.
    std::shared_ptr<PulseAudioControl> control(new PulseAudioControl(std::move(connection), std::move(externalMute)));
    control->connect();
    return control;
}

PulseAudioControl::PulseAudioControl(TalAudioConnection connection, ExternalMuteSource externalMute)
    : m_connection(std::move(connection)), m_externalMute(std::move(externalMute)), m_devices(m_connection)
{
}

// A step that fails returns with m_ready false, so open() makes no stream; what was made so far
// stays for the destructor to free.
void PulseAudioControl::connect()
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) {
        OCNSLog("Audio: no sound loop could be made");
        return;
    }
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), ClientName);
    if (!m_context) {
        OCNSLog("Audio: no sound server context could be made");
        return;
    }
    pa_context_set_state_callback(m_context, onContextState, this);
    const char* server = m_connection.server.empty() ? nullptr : m_connection.server.c_str();
    {
        LoopLock lock(m_loop);
        if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            OCNSLog("Audio: no sound server: %s", pa_strerror(pa_context_errno(m_context)));
            return;
        }
    }
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        OCNSLog("Audio: the sound loop did not start");
        return;
    }
    std::unique_lock<std::mutex> wait(m_connectLock);
    // The predicate covers an answer that came before the wait began and spurious wake-ups. A
    // refusal is an answer too: m_connectDone is then true while m_ready stays false.
    const bool answered = m_connected.wait_for(wait, std::chrono::milliseconds(m_connection.callTimeoutMs),
                                               [this] { return m_connectDone; });
    // onContextState takes m_connectLock while the loop's lock is held. Taking the loop's lock
    // below with m_connectLock still held could deadlock the two threads.
    wait.unlock();
    if (!answered) {
        // Decided now: a server that answers later is not used.
        LoopLock lock(m_loop);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        // The server may have become ready between the timeout and the lock, so the flag is taken
        // back; with the callback cleared nothing sets it again.
        m_ready = false;
        OCNSLog("Audio: the sound server did not answer within %u ms", m_connection.callTimeoutMs);
    }
}

PulseAudioControl::~PulseAudioControl()
{
    if (!m_loop)
        return;
    {
        // The lock must be released before pa_threaded_mainloop_stop, which waits for the loop's
        // thread, and that thread needs the lock to finish. The context is released before the
        // loop it was built on.
        LoopLock lock(m_loop);
        close(Input);
        close(Output);
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
    }
    pa_threaded_mainloop_stop(m_loop);
    if (m_context)
        pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
}

// Steps between connecting and ready return early and do not wake connect(). The exchange tells
// two failures apart: true means a working connection was lost, so open streams are closed and
// reported; false means it was never ready, and only the log tells.
void PulseAudioControl::onContextState(pa_context* context, void* user)
{
    auto* self = static_cast<PulseAudioControl*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->m_ready = true;
    } else if (PA_CONTEXT_IS_GOOD(state)) {
        return;
    } else if (self->m_ready.exchange(false)) {
        // The server went away: the streams are dead with it and every later
        // call does nothing.
        self->m_ended = true;
        OCNSLog("Audio: the sound server connection ended: %s", pa_strerror(pa_context_errno(context)));
        for (Kind kind : {Input, Output})
            if (self->m_side[kind].stream) {
                self->close(kind);
                self->report(kind, "", 0, false);
            }
    } else {
        OCNSLog("Audio: no sound server: %s", pa_strerror(pa_context_errno(context)));
    }
    std::lock_guard<std::mutex> lock(self->m_connectLock);
    self->m_connectDone = true;
    self->m_connected.notify_all();
}

bool PulseAudioControl::live() const
{
    return m_ready && !m_ended;
}

bool PulseAudioControl::systemSupportsAudio() const
{
    return live();
}

bool PulseAudioControl::isExternalMuted() const
{
    return m_externalMute ? m_externalMute() : false;
}

void PulseAudioControl::setDelegate(TalAudioControlDelegate* delegate)
{
    m_delegate = delegate;
}

// Makes a stream only if the record asks for one and none exists, so it can follow any change to
// the record. A failure leaves wanted set, and a later start() tries again.
void PulseAudioControl::open(Kind kind)
{
    Side& side = m_side[kind];
    if (!live() || side.stream || !side.wanted || side.choice.none)
        return;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, SampleRate, Channels};
    pa_stream* stream =
        pa_stream_new(m_context, kind == Input ? "KalmoDesk microphone" : "KalmoDesk loudspeaker", &spec, nullptr);
    if (!stream) {
        OCNSLog("Audio: no %s stream: %s", kindText(kind), pa_strerror(pa_context_errno(m_context)));
        return;
    }
    pa_stream_set_state_callback(stream, onStreamState, this);
    pa_stream_set_moved_callback(stream, onStreamMoved, this);
    const char* device = side.choice.serverName.empty() ? nullptr : side.choice.serverName.c_str();
    int result;
    if (kind == Input) {
        pa_stream_set_read_callback(stream, onRead, this);
        result = pa_stream_connect_record(stream, device, nullptr, PA_STREAM_NOFLAGS);
    } else {
        pa_stream_set_write_callback(stream, onWrite, this);
        const pa_cvolume volume = volumeOf(side.volume);
        result = pa_stream_connect_playback(stream, device, nullptr, PA_STREAM_NOFLAGS, &volume, nullptr);
    }
    if (result < 0) {
        OCNSLog("Audio: the %s stream did not connect: %s", kindText(kind), pa_strerror(pa_context_errno(m_context)));
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    // Callbacks tell the direction by comparing with m_side[Input].stream; the lock held by the
    // caller keeps the loop's thread from delivering events until the pointer is stored.
    side.stream = stream;
}

// The callbacks are cleared first, so that the disconnect does not come back through onStreamState
// and get reported as a stream that ended on its own. The rest of the record is kept, so open()
// can follow.
void PulseAudioControl::close(Kind kind)
{
    pa_stream*& stream = m_side[kind].stream;
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// A stream has a usable index only when ready. Until then the volume waits in m_side and
// onStreamState applies it, so a change made while the stream connects is not lost.
void PulseAudioControl::applyVolume(Kind kind)
{
    pa_stream* stream = m_side[kind].stream;
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    const pa_cvolume volume = volumeOf(m_side[kind].volume);
    const uint32_t index = pa_stream_get_index(stream);
    done(kind == Input ? pa_context_set_source_output_volume(m_context, index, &volume, nullptr, nullptr)
                       : pa_context_set_sink_input_volume(m_context, index, &volume, nullptr, nullptr));
}

void PulseAudioControl::applyMute()
{
    pa_stream* stream = m_side[Input].stream;
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    done(pa_context_set_source_output_mute(m_context, pa_stream_get_index(stream), m_manualMuted ? 1 : 0, nullptr,
                                           nullptr));
}

void PulseAudioControl::onStreamState(pa_stream* stream, void* user)
{
    auto* self = static_cast<PulseAudioControl*>(user);
    const Kind kind = stream == self->m_side[Input].stream ? Input : Output;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        // A record stream takes its volume and mute once it has an index.
        self->applyVolume(kind);
        if (kind == Input)
            self->applyMute();
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (!self->live())
            return;  // the context's end reports it
        OCNSLog("Audio: the %s stream ended: %s", kindText(kind), pa_strerror(pa_context_errno(self->m_context)));
        // wanted stays true, but nothing here reopens the stream: that takes another start() or a
        // device switch that keeps it wanted.
        self->close(kind);
        self->report(kind, "", 0, false);
    }
}

void PulseAudioControl::onStreamMoved(pa_stream* stream, void* user)
{
    auto* self = static_cast<PulseAudioControl*>(user);
    const Kind kind = stream == self->m_side[Input].stream ? Input : Output;
    self->reportDevice(kind, pa_stream_get_device_index(stream));
}

// The answer comes later on the loop's thread: the entry with eol 0, then a nonzero eol that is
// skipped. The plain this holds because the destructor disconnects the context and stops that
// thread before the object goes.
void PulseAudioControl::reportDevice(Kind kind, uint32_t deviceIndex)
{
    // The device's name is its description, as the device lists give it.
    if (kind == Input) {
        done(pa_context_get_source_info_by_index(
            m_context, deviceIndex,
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                if (eol == 0 && info)
                    static_cast<PulseAudioControl*>(user)->report(
                        Input, info->description ? info->description : "", info->sample_spec.channels, true);
            },
            this));
    } else {
        done(pa_context_get_sink_info_by_index(
            m_context, deviceIndex,
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                if (eol == 0 && info)
                    static_cast<PulseAudioControl*>(user)->report(
                        Output, info->description ? info->description : "", info->sample_spec.channels, true);
            },
            this));
    }
}

// The task holds copies and a weak pointer, so a queued report does not keep the control alive
// while it waits. The delegate is read when the task runs, so setDelegate(nullptr) also silences
// reports already queued.
void PulseAudioControl::report(Kind kind, const std::string& name, int channels, bool state)
{
    std::weak_ptr<PulseAudioControl> weak = weak_from_this();
    Platform::PlatMainLoop::post([weak, kind, name, channels, state] {
        std::shared_ptr<PulseAudioControl> self = weak.lock();
        if (!self)
            return;
        TalAudioControlDelegate* delegate = self->m_delegate;
        if (!delegate)
            return;
        if (kind == Input)
            delegate->audioObject_notificationForInputDevice_channels_state(*self, name, channels, state);
        else
            delegate->audioObject_notificationForOutputDevice_channels_state(*self, name, channels, state);
    });
}

void PulseAudioControl::onRead(pa_stream* stream, size_t, void*)
{
    // The session's sound goes elsewhere: what is captured is dropped.
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // A size of 0 means the buffer is empty and there is nothing to drop. Null data with a
        // nonzero size is a hole in the recording, which must still be dropped for the loop to
        // move on.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        pa_stream_drop(stream);
    }
}

void PulseAudioControl::onWrite(pa_stream* stream, size_t bytes, void*)
{
    void* data = nullptr;
    size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data || size == 0)
        return;
    // Zero bytes are silence in signed 16-bit samples. The fill and the write go by size, which
    // begin_write may have changed from the bytes requested. A frame is 4 bytes, so a second takes
    // 48000 * 4 = 192000.
    std::memset(data, 0, size);
    pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
}

// wanted is set even if open() can make no stream: after a start with the microphone set to none,
// choosing a real device through setInputDeviceWithName opens it.
void PulseAudioControl::start(Kind kind)
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    m_side[kind].wanted = true;
    open(kind);
}

void PulseAudioControl::stop(Kind kind)
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    m_side[kind].wanted = false;
    close(kind);
}

void PulseAudioControl::startInputAudio()
{
    start(Input);
}

void PulseAudioControl::stopInputAudio()
{
    stop(Input);
}

void PulseAudioControl::startOutputAudio()
{
    start(Output);
}

void PulseAudioControl::stopOutputAudio()
{
    stop(Output);
}

void PulseAudioControl::setVolume(Kind kind, float volume)
{
    // NaN fails both comparisons of the clamp below and would pass through it, while 1.5 becomes
    // 1.0 and -0.2 becomes 0.0.
    if (std::isnan(volume)) {
        OCNSLog("Audio: %s volume is not a number, ignored", kindText(kind));
        return;
    }
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    m_side[kind].volume = volume < 0.0f ? 0.0f : volume > 1.0f ? 1.0f : volume;
    applyVolume(kind);
}

void PulseAudioControl::setInputVolume(float volume)
{
    setVolume(Input, volume);
}

void PulseAudioControl::setOutputVolume(float volume)
{
    setVolume(Output, volume);
}

void PulseAudioControl::setManualMuted(bool muted)
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    m_manualMuted = muted;
    applyMute();
}

// A stopped direction stays stopped even when active is true, as wanted is false and open()
// returns. Only the microphone can be set to none: an empty loudspeaker name matches no device,
// since deviceOfEntry gives none an empty name.
void PulseAudioControl::switchDevice(Kind kind, const std::string& name, bool keepState, bool active)
{
    if (!m_loop || !live())
        return;
    Choice choice;
    if (kind == Input && name.empty()) {
        choice.none = true;
    } else {
        // Asked afresh: devices come and go while a session runs.
        const auto devices =
            m_devices.createDeviceMapForScope(kind == Input ? TalAudioDeviceLists::Input : TalAudioDeviceLists::Output);
        if (!devices) {
            OCNSLog("Audio: the %s devices cannot be read; the device stays", kindText(kind));
            return;
        }
        const auto found = devices->find(name);
        if (found == devices->end()) {
            OCNSLog("Audio: no %s device named \"%s\"; the device stays", kindText(kind), name.c_str());
            return;
        }
        choice.serverName = found->second->serverName();
    }
    // Taken only after the device query, which may last up to its timeout; holding the lock
    // meanwhile would keep the loop's thread from serving the streams.
    LoopLock lock(m_loop);
    Side& side = m_side[kind];
    side.choice = choice;
    const bool running = side.stream != nullptr || side.wanted;
    close(kind);
    if (running && !keepState && !active)
        side.wanted = false;
    open(kind);
}

void PulseAudioControl::setInputDeviceWithName_inputActive(const std::string& name, bool active)
{
    switchDevice(Input, name, false, active);
}

void PulseAudioControl::setOutputDeviceWithName_outputActive(const std::string& name, bool active)
{
    switchDevice(Output, name, false, active);
}

void PulseAudioControl::setInputDeviceWithName(const std::string& name)
{
    switchDevice(Input, name, true, false);
}

void PulseAudioControl::setOutputDeviceWithName(const std::string& name)
{
    switchDevice(Output, name, true, false);
}

}  // namespace FSpace
