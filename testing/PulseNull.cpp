/*
 * Runs a pulseaudio daemon as a child and learns its state by running pactl and parsing the text
 * it prints. start() waits until a first query succeeds; after that info(), the two add methods
 * and streams() all go through pactl(), which aims the tool at the private socket. No result is
 * kept between calls, so each query shows the server as it is at that moment.
 */
#include "PulseNull.h"

#include <cstdlib>
#include <map>

namespace FSpace::Testing {

// The env command gives the variables to the server alone, and this process keeps its own. With -n
// the default script is skipped, so the modules named here are the ones loaded at startup. An idle
// time of -1 keeps the server up without clients, and auth-anonymous lets them in without a
// cookie.
bool PulseNull::start()
{
    if (!m_dir.ok())
        return false;
    // The server keeps its state and looks for cookies under these folders:
    // the temporary one, never the user's.
    const bool started = m_server.start(
        {"env", "HOME=" + m_dir.path(), "XDG_RUNTIME_DIR=" + m_dir.path(), "XDG_CONFIG_HOME=" + m_dir.file("config"),
         "PULSE_RUNTIME_PATH=" + m_dir.file("runtime"), "pulseaudio",
         "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
         "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + m_dir.file("native") + " auth-anonymous=1",
         "-L", "module-null-sink sink_name=kmo_null sink_properties=device.description=KmoNullSink", "-L",
         "module-null-source source_name=kmo_mic description=KmoMicrophone"},
        false, m_dir.file("pulse.log"));
    if (!started)
        return false;
    std::vector<std::string> lines;
    // A running process is not enough, as its socket appears a little later; an answer from pactl
    // proves that it accepts clients.
    return waitUntil([&] { return m_server.running() && pactl({"info"}, lines); }, 20000, 20);
}

void PulseNull::stop()
{
    m_server.stop();
}

bool PulseNull::pactl(const std::vector<std::string>& args, std::vector<std::string>& lines)
{
    // Cleared first, so a caller can reuse one vector for several queries. After a failing exit it
    // may still hold what pactl printed.
    lines.clear();
    std::vector<std::string> argv{"env", "PULSE_SERVER=" + server(), "HOME=" + m_dir.path(), "pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool;
    if (!tool.start(argv, true))
        return false;
    std::string line;
    // The output is read before the wait for the exit; a long listing could otherwise fill the
    // pipe and block pactl.
    while (tool.readLine(line, 10000))
        lines.push_back(line);
    return tool.wait(10000) == 0;
}

std::string PulseNull::info(const std::string& key)
{
    std::vector<std::string> lines;
    if (!pactl({"info"}, lines))
        return "";
    // With the key "Default Sink", the line "Default Sink: kmo_null" gives "kmo_null". A missing
    // key and a failed pactl both give an empty string.
    const std::string prefix = key + ": ";
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

bool PulseNull::addNullSink(const std::string& name, const std::string& description, int channels)
{
    std::vector<std::string> lines;
    // The description goes unquoted into the module's arguments, where a space ends a value, so it
    // should be a single word.
    return pactl({"load-module", "module-null-sink", "sink_name=" + name,
                  "sink_properties=device.description=" + description, "channels=" + std::to_string(channels)},
                 lines);
}

bool PulseNull::addNullSource(const std::string& name, const std::string& description)
{
    std::vector<std::string> lines;
    return pactl({"load-module", "module-null-source", "source_name=" + name, "description=" + description}, lines);
}

std::vector<PulseNull::Stream> PulseNull::streams(const std::string& kind)
{
    // Any kind other than "source-outputs" is parsed as playback.
    const bool recording = kind == "source-outputs";
    // Device index to server name, from the short list of the devices.
    std::map<std::string, std::string> devices;
    std::vector<std::string> lines;
    if (!pactl({"list", "short", recording ? "sources" : "sinks"}, lines))
        return {};
    for (const std::string& line : lines) {
        // In "0<tab>kmo_null<tab>..." the tabs are at 1 and 10, so the name is the 8 characters
        // from position 2. Without a second tab the rest of the line is the name.
        const size_t tab = line.find('\t');
        const size_t end = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab != std::string::npos)
            devices[line.substr(0, tab)] = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
    }
    if (!pactl({"list", kind}, lines))
        return {};
    std::vector<Stream> out;
    const std::string head = recording ? "Source Output #" : "Sink Input #";
    const std::string device = recording ? "Source: " : "Sink: ";
    auto quoted = [](const std::string& value) {
        return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
    };
    for (std::string line : lines) {
        line.erase(0, line.find_first_not_of(" \t"));
        auto after = [&line](const std::string& prefix, std::string& value) {
            if (line.rfind(prefix, 0) != 0)
                return false;
            value = line.substr(prefix.size());
            return true;
        };
        std::string value;
        // A heading opens a new stream and the lines after it fill that one, so anything before
        // the first heading is skipped.
        if (after(head, value)) {
            out.emplace_back();
            out.back().index = static_cast<uint32_t>(std::stoul(value));
        } else if (out.empty()) {
            continue;
        } else if (after(device, value)) {
            // The devices come from an earlier pactl run, so an index that is not in that table
            // stays as a number.
            out.back().device = devices.count(value) ? devices[value] : value;
        } else if (after("Mute: ", value)) {
            out.back().muted = value == "yes";
        } else if (after("Volume: ", value)) {
            // In "front-left: 32768 /  50% / -18.06 dB" the text after the first slash is read:
            // atoi skips the blanks and stops at the percent sign, giving 50. Without a slash the
            // volume stays -1.
            const size_t slash = value.find('/');
            if (slash != std::string::npos)
                out.back().volumePercent = std::atoi(value.c_str() + slash + 1);
        } else if (after("media.name = ", value)) {
            out.back().mediaName = quoted(value);
        } else if (after("application.name = ", value)) {
            out.back().application = quoted(value);
        }
    }
    return out;
}

}  // namespace FSpace::Testing
