/*
 * Asks the sound server for devices and defaults over short connections: each request builds a
 * PulseCall, drives it on the calling thread and tears it down. Server entries become shared
 * TalAudioDevice objects through deviceOfEntry and, for the lists, a map keyed by device name.
 * devices() keeps one such map per scope under m_mutex and named() reads only these, while
 * createDeviceMapForScope and the default-device calls ask the server afresh.
 */
#include "TalAudioDevice.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "CNSLog.h"

namespace FSpace {
namespace {

const char kNoName[] = "No-Name device";

// One connection to the server for the length of one call, driven on the
// calling thread until the answer, a failure or the deadline.
class PulseCall {
public:
    // An early return leaves m_ready false, and the destructor frees what exists. The deadline is
    // shared with the operations that follow: with a timeout of 2000 ms and 300 ms spent
    // connecting, 1700 ms are left for them together.
    explicit PulseCall(const TalAudioConnection& connection)
        : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(connection.callTimeoutMs))
    {
        m_loop = pa_mainloop_new();
        if (!m_loop)
            return;
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "kmo-audio-devices");
        if (!m_context)
            return;
        const char* server = connection.server.empty() ? nullptr : connection.server.c_str();
        if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        while (true) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                m_ready = true;
                return;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || !step())
                return;
        }
    }

    ~PulseCall()
    {
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }

    PulseCall(const PulseCall&) = delete;
    PulseCall& operator=(const PulseCall&) = delete;

    bool ready() const { return m_ready; }
    pa_context* context() const { return m_context; }

    // Drives the operation to its end; false when the connection failed or
    // the deadline passed first (the operation is then cancelled).
    bool finish(pa_operation* operation)
    {
        // Null means the request could not be sent. Otherwise the caller's reference is taken over
        // and released at the end, so the operation must not be used after this call.
        if (!operation)
            return false;
        bool done = true;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || !step()) {
                // The callbacks write to a local variable of the caller; cancelling keeps a late
                // answer from reaching it after the caller has returned.
                pa_operation_cancel(operation);
                done = false;
                break;
            }
        }
        // An operation can also be cancelled by libpulse when the connection goes, which ends the
        // loop above with done still true.
        if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED)
            done = false;
        pa_operation_unref(operation);
        return done;
    }

    int error() const
    {
        if (!m_context)
            return PA_ERR_INTERNAL;
        // A code of 0 means libpulse recorded no error, as when the deadline ran out, so it
        // becomes PA_ERR_TIMEOUT. A healthy connection gives that too, so the value means
        // something only after a failure.
        const int code = pa_context_errno(m_context);
        return code != 0 ? code : PA_ERR_TIMEOUT;
    }

private:
    // One wait of the loop, never past the deadline.
    bool step()
    {
        const auto left = m_deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // The timeout is an int of microseconds, so one wait is capped at 0x7FFFFFFF, about 2147
        // seconds; callers repeat step(), so a longer deadline is only split. Prepare, poll and
        // dispatch must run in this order, and a dispatch result of 0 just means no event was
        // handled.
        if (pa_mainloop_prepare(m_loop, static_cast<int>(us > 0x7FFFFFFF ? 0x7FFFFFFF : us)) < 0)
            return false;
        if (pa_mainloop_poll(m_loop) < 0)
            return false;
        return pa_mainloop_dispatch(m_loop) >= 0;
    }

    std::chrono::steady_clock::time_point m_deadline;
    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_ready = false;
};

struct DeviceListing {
    TalAudioDeviceLists::Scope scope;
    std::vector<TalAudioDeviceRef> devices;
    bool failed = false;
};

// eol is 0 for an entry, positive at the end of the list and negative on failure. The strings in
// info last only for this callback, so deviceOfEntry has to copy them.
void onSink(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    auto* listing = static_cast<DeviceListing*>(user);
    if (eol < 0)
        listing->failed = true;
    if (eol != 0 || !info)
        return;
    const TalAudioDeviceEntry entry{info->index, info->description, info->name, info->sample_spec.channels, false};
    if (TalAudioDeviceRef device = TalAudioDeviceLists::deviceOfEntry(entry, listing->scope))
        listing->devices.push_back(std::move(device));
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* user)
{
    auto* listing = static_cast<DeviceListing*>(user);
    if (eol < 0)
        listing->failed = true;
    if (eol != 0 || !info)
        return;
    // A source with a valid monitor_of_sink records what that sink plays. It is flagged here and
    // deviceOfEntry drops it, so it is not offered as a microphone.
    const TalAudioDeviceEntry entry{info->index, info->description, info->name, info->sample_spec.channels,
                                    info->monitor_of_sink != PA_INVALID_INDEX};
    if (TalAudioDeviceRef device = TalAudioDeviceLists::deviceOfEntry(entry, listing->scope))
        listing->devices.push_back(std::move(device));
}

// The devices of the scope in the server's order; nothing on failure, with
// the error code in error.
std::optional<std::vector<TalAudioDeviceRef>> listDevices(PulseCall& call, TalAudioDeviceLists::Scope scope,
                                                          int& error)
{
    DeviceListing listing{scope, {}, false};
    pa_operation* operation = scope == TalAudioDeviceLists::Input
                                  ? pa_context_get_source_info_list(call.context(), onSource, &listing)
                                  : pa_context_get_sink_info_list(call.context(), onSink, &listing);
    // Entries may have arrived before a failure; they are discarded so that a partial list is not
    // taken for the full one.
    if (!call.finish(operation) || listing.failed) {
        error = call.error();
        return std::nullopt;
    }
    return std::move(listing.devices);
}

// answered tells a real reply from an operation that ended without server info, since both names
// may be empty even in a reply.
struct ServerDefaults {
    std::string sink;
    std::string source;
    bool answered = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* user)
{
    auto* defaults = static_cast<ServerDefaults*>(user);
    if (!info)
        return;
    defaults->sink = info->default_sink_name ? info->default_sink_name : "";
    defaults->source = info->default_source_name ? info->default_source_name : "";
    defaults->answered = true;
}

// Starts as false, so an operation that ends without the server's consent counts as refused.
struct Outcome {
    bool success = false;
};

void onSuccess(pa_context*, int success, void* user)
{
    static_cast<Outcome*>(user)->success = success != 0;
}

}  // namespace

TalAudioDevice::TalAudioDevice(uint32_t deviceID, std::string name, std::string serverName, uint64_t inputChannels,
                               uint64_t outputChannels)
    : m_deviceID(deviceID),
      m_name(std::move(name)),
      m_serverName(std::move(serverName)),
      m_inputChannels(inputChannels),
      m_outputChannels(outputChannels)
{
}

std::string TalAudioDevice::description() const
{
    char head[64];
    std::snprintf(head, sizeof head, "<TalAudioDevice: %p>", static_cast<const void*>(this));
    char text[160];
    std::snprintf(text, sizeof text, " { id=%d, channels in=%ld, out=%ld, ", static_cast<int>(m_deviceID),
                  static_cast<long>(m_inputChannels), static_cast<long>(m_outputChannels));
    // The name is appended outside the fixed buffers, so a long one is not cut. Device 3 with two
    // input channels gives id=3, channels in=2, out=0.
    return std::string(head) + text + m_name + " }";
}

TalAudioDeviceLists::TalAudioDeviceLists(TalAudioConnection connection) : m_connection(std::move(connection)) {}

// Gives null for a monitor. The channel count goes only to the side of the scope: a stereo source
// gets in=2, out=0. A null or empty description is replaced by kNoName.
TalAudioDeviceRef TalAudioDeviceLists::deviceOfEntry(const TalAudioDeviceEntry& entry, Scope scope)
{
    if (entry.monitor)
        return nullptr;
    std::string name;
    if (entry.description && *entry.description) {
        name = entry.description;
    } else {
        OCNSLog("Failed to get name of device with id: %lx", static_cast<unsigned long>(entry.index));
        name = kNoName;
    }
    const uint64_t in = scope == Input ? entry.channels : 0;
    const uint64_t out = scope == Output ? entry.channels : 0;
    OCNSDbgLog("Audio device(%x): %s input channels %d, output channels: %d", entry.index, name.c_str(),
               static_cast<int>(in), static_cast<int>(out));
    return std::make_shared<TalAudioDevice>(entry.index, std::move(name), entry.serverName ? entry.serverName : "",
                                            in, out);
}

// Names are the keys, so of two devices with the same name the later one in the list stays; two
// without a description share kNoName and leave one entry. The result is ordered by name, not as
// the server listed it.
std::map<std::string, TalAudioDeviceRef> TalAudioDeviceLists::deviceMap(std::vector<TalAudioDeviceRef> devices,
                                                                        Scope scope)
{
    std::map<std::string, TalAudioDeviceRef> map;
    for (TalAudioDeviceRef& device : devices) {
        const bool wanted = scope == Input ? device->isInputDevice() : device->isOutputDevice();
        if (wanted)
            map[device->name()] = std::move(device);
    }
    return map;
}

TalAudioDeviceRef TalAudioDeviceLists::deviceWithServerName(const std::vector<TalAudioDeviceRef>& devices,
                                                            const std::string& serverName)
{
    for (const TalAudioDeviceRef& device : devices)
        if (device->serverName() == serverName)
            return device;
    return nullptr;
}

TalAudioDeviceLists& TalAudioDeviceLists::shared()
{
    static TalAudioDeviceLists lists;
    return lists;
}

// An empty map means the server answered but had no matching device; an empty optional means the
// request failed. The cached maps are not touched.
std::optional<std::map<std::string, TalAudioDeviceRef>> TalAudioDeviceLists::createDeviceMapForScope(Scope scope)
{
    PulseCall call(m_connection);
    int error = 0;
    std::optional<std::vector<TalAudioDeviceRef>> devices;
    if (call.ready())
        devices = listDevices(call, scope, error);
    else
        error = call.error();
    if (!devices) {
        OCNSDbgLog("Failed to get audio device list for scope: %d, error %d", static_cast<int>(scope), error);
        return std::nullopt;
    }
    return deviceMap(std::move(*devices), scope);
}

// The first successful answer is kept and reused, even an empty one; a failure leaves the map
// unset, so the next call asks again. The lock is held during the server call, so a second caller
// waits and then finds the map filled.
std::vector<TalAudioDeviceRef> TalAudioDeviceLists::devices(Scope scope)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& map = scope == Input ? m_inputMap : m_outputMap;
    if (!map)
        map = createDeviceMapForScope(scope);
    std::vector<TalAudioDeviceRef> out;
    if (map)
        for (const auto& entry : *map)
            out.push_back(entry.second);
    return out;
}

std::vector<TalAudioDeviceRef> TalAudioDeviceLists::inputDevices()
{
    return devices(Input);
}

std::vector<TalAudioDeviceRef> TalAudioDeviceLists::outputDevices()
{
    return devices(Output);
}

// The server gives its default only by server name, so a second request on the same connection
// lists the devices to find it. A default source that is a monitor is missing from that list and
// ends as PA_ERR_NOENTITY.
TalAudioDeviceRef TalAudioDeviceLists::createDefaultDeviceOfType(Scope scope)
{
    PulseCall call(m_connection);
    int error = call.error();
    if (call.ready()) {
        ServerDefaults defaults;
        if (call.finish(pa_context_get_server_info(call.context(), onServerInfo, &defaults)) && defaults.answered) {
            const std::string& wanted = scope == Input ? defaults.source : defaults.sink;
            if (auto devices = listDevices(call, scope, error)) {
                if (TalAudioDeviceRef device = deviceWithServerName(*devices, wanted))
                    return device;
                error = PA_ERR_NOENTITY;
            }
        } else {
            error = call.error();
        }
    }
    OCNSLog("Failed to get id default device of type: %d, error %d", static_cast<int>(scope), error);
    return nullptr;
}

TalAudioDeviceRef TalAudioDeviceLists::copyDefaultInputDevice()
{
    return createDefaultDeviceOfType(Input);
}

TalAudioDeviceRef TalAudioDeviceLists::copyDefaultOutputDevice()
{
    return createDefaultDeviceOfType(Output);
}

// Success needs both a finished operation and the server's consent. The cached maps are left
// alone.
bool TalAudioDeviceLists::setDefaultDevice(const TalAudioDevice& device, Scope scope)
{
    PulseCall call(m_connection);
    int error = call.error();
    if (call.ready()) {
        Outcome outcome;
        const char* name = device.serverName().c_str();
        pa_operation* operation = scope == Input
                                      ? pa_context_set_default_source(call.context(), name, onSuccess, &outcome)
                                      : pa_context_set_default_sink(call.context(), name, onSuccess, &outcome);
        if (call.finish(operation) && outcome.success)
            return true;
        error = call.error();
    }
    OCNSLog("Failed to set default device of type: %d, error %d", static_cast<int>(scope), error);
    return false;
}

bool TalAudioDeviceLists::setDefaultInputDevice(const TalAudioDevice& device)
{
    return setDefaultDevice(device, Input);
}

bool TalAudioDeviceLists::setDefaultOutputDevice(const TalAudioDevice& device)
{
    return setDefaultDevice(device, Output);
}

// Looks only in the cached map: the result is null until devices() has filled it for the scope,
// and a device that appeared afterwards is not found.
TalAudioDeviceRef TalAudioDeviceLists::named(Scope scope, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& map = scope == Input ? m_inputMap : m_outputMap;
    if (!map)
        return nullptr;
    auto found = map->find(name);
    return found == map->end() ? nullptr : found->second;
}

// A null pointer asks the server for the default device; an empty string is a name like any other
// and is looked up in the cache.
TalAudioDeviceRef TalAudioDeviceLists::getInputDeviceWithName(const std::string* name)
{
    return name ? named(Input, *name) : copyDefaultInputDevice();
}

TalAudioDeviceRef TalAudioDeviceLists::getOutputDeviceWithName(const std::string* name)
{
    return name ? named(Output, *name) : copyDefaultOutputDevice();
}

}  // namespace FSpace
