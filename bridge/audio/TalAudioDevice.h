#pragma once

// The audio devices of this machine as the PulseAudio server reports them:
// outputs are its sinks, inputs its sources except the monitors of sinks (a
// sink's monitor is no microphone). A device's id is its index within its
// kind; its name is the server's description.
//
// Threads: a TalAudioDeviceLists may be used from any thread (m_mutex guards
// the maps); each call talks to the server over a connection of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace FSpace {

class TalAudioDevice {
public:
    TalAudioDevice(uint32_t deviceID, std::string name, std::string serverName, uint64_t inputChannels,
                   uint64_t outputChannels);

    uint32_t deviceID() const { return m_deviceID; }
    const std::string& name() const { return m_name; }
    // The server's own name of the device, by which defaults are set.
    const std::string& serverName() const { return m_serverName; }
    uint64_t inputChannels() const { return m_inputChannels; }
    uint64_t outputChannels() const { return m_outputChannels; }
    bool isInputDevice() const { return m_inputChannels != 0; }
    bool isOutputDevice() const { return m_outputChannels != 0; }
    std::string description() const;

private:
    uint32_t m_deviceID;
    std::string m_name;
    std::string m_serverName;
    uint64_t m_inputChannels;
    uint64_t m_outputChannels;
};

using TalAudioDeviceRef = std::shared_ptr<const TalAudioDevice>;

struct TalAudioConnection {
    // The server address as libpulse takes it; empty: its usual one.
    std::string server;
    // A call that the server has not answered by then fails.
    unsigned callTimeoutMs = 2000;
};

// One entry of the server's sink or source list as libpulse hands it over.
struct TalAudioDeviceEntry {
    uint32_t index = 0;
    const char* description = nullptr;
    const char* serverName = nullptr;
    unsigned channels = 0;
    bool monitor = false;  // a source that is the monitor of a sink
};

class TalAudioDeviceLists {
public:
    enum Scope : int { Input = 1, Output = 2 };

    // The pure steps on the server's answers. The device of an entry of the
    // scope's list, null for a monitor; a device without a description
    // takes a stand-in name.
    static TalAudioDeviceRef deviceOfEntry(const TalAudioDeviceEntry& entry, Scope scope);
    // Name to device of the devices of the scope, a later name replacing an earlier.
    static std::map<std::string, TalAudioDeviceRef> deviceMap(std::vector<TalAudioDeviceRef> devices, Scope scope);
    // The first device of that server name, or null.
    static TalAudioDeviceRef deviceWithServerName(const std::vector<TalAudioDeviceRef>& devices,
                                                  const std::string& serverName);

    explicit TalAudioDeviceLists(TalAudioConnection connection = {});

    // Made from the server on the first call and then kept as they are;
    // empty when the server cannot be asked.
    std::vector<TalAudioDeviceRef> inputDevices();
    std::vector<TalAudioDeviceRef> outputDevices();
    // Name to device for the scope, or nothing (logged) when the server
    // cannot be asked. A later device of the same name replaces an earlier.
    std::optional<std::map<std::string, TalAudioDeviceRef>> createDeviceMapForScope(Scope scope);
    // The server's current default, asked afresh; null (logged) on failure.
    TalAudioDeviceRef copyDefaultInputDevice();
    TalAudioDeviceRef copyDefaultOutputDevice();
    TalAudioDeviceRef createDefaultDeviceOfType(Scope scope);
    bool setDefaultInputDevice(const TalAudioDevice& device);
    bool setDefaultOutputDevice(const TalAudioDevice& device);
    bool setDefaultDevice(const TalAudioDevice& device, Scope scope);
    // Without a name the current default; with one, the entry of a list made
    // before, or null when that list was never made or lacks the name.
    TalAudioDeviceRef getInputDeviceWithName(const std::string* name);
    TalAudioDeviceRef getOutputDeviceWithName(const std::string* name);

    // The lists of the whole process, on libpulse's usual server.
    static TalAudioDeviceLists& shared();

private:
    std::vector<TalAudioDeviceRef> devices(Scope scope);
    TalAudioDeviceRef named(Scope scope, const std::string& name);

    const TalAudioConnection m_connection;
    std::mutex m_mutex;  // guards the maps
    std::optional<std::map<std::string, TalAudioDeviceRef>> m_inputMap;
    std::optional<std::map<std::string, TalAudioDeviceRef>> m_outputMap;
};

}  // namespace FSpace
