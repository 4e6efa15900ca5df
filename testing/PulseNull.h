#pragma once

// A private PulseAudio server for the audio tests: `pulseaudio -n` on its own
// socket in a temporary folder, with one null sink and one null source,
// ended by its process id. pactl, run against the same socket, is the
// independent reader of what the server holds.

#include <cstdint>
#include <string>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

class PulseNull {
public:
    PulseNull() = default;
    ~PulseNull() { stop(); }
    PulseNull(const PulseNull&) = delete;
    PulseNull& operator=(const PulseNull&) = delete;

    // Starts the server with the sink "kmo_null" (description "KmoNullSink")
    // and the source "kmo_mic" (description "KmoMicrophone"); true once
    // pactl reaches it.
    bool start();
    void stop();

    // The address for libpulse and pactl.
    std::string server() const { return "unix:" + m_dir.file("native"); }
    // pactl's standard output lines; false when it cannot run or fails.
    bool pactl(const std::vector<std::string>& args, std::vector<std::string>& lines);
    // The value after "<key>: " in `pactl info` (e.g. "Default Sink").
    std::string info(const std::string& key);
    // Loads a null sink; false when pactl refuses.
    bool addNullSink(const std::string& name, const std::string& description, int channels);
    // Loads a null source (a microphone); false when pactl refuses.
    bool addNullSource(const std::string& name, const std::string& description);

    // One stream of a client as pactl lists it, with its device's server name.
    struct Stream {
        uint32_t index = 0;
        std::string device;
        bool muted = false;
        int volumePercent = -1;  // of the first channel
        std::string mediaName;
        std::string application;
    };
    // kind "source-outputs" (recording) or "sink-inputs" (playing); empty
    // when pactl fails.
    std::vector<Stream> streams(const std::string& kind);
    std::string log() const { return readFile(m_dir.file("pulse.log")); }

private:
    TempDir m_dir{"kmo-pulse"};
    ChildProcess m_server;
};

}  // namespace FSpace::Testing
