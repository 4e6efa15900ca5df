#include "PulseNull.h"

namespace FSpace::Testing {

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
    return waitUntil([&] { return m_server.running() && pactl({"info"}, lines); }, 20000, 20);
}

void PulseNull::stop()
{
    m_server.stop();
}

bool PulseNull::pactl(const std::vector<std::string>& args, std::vector<std::string>& lines)
{
    lines.clear();
    std::vector<std::string> argv{"env", "PULSE_SERVER=" + server(), "HOME=" + m_dir.path(), "pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool;
    if (!tool.start(argv, true))
        return false;
    std::string line;
    while (tool.readLine(line, 10000))
        lines.push_back(line);
    return tool.wait(10000) == 0;
}

std::string PulseNull::info(const std::string& key)
{
    std::vector<std::string> lines;
    if (!pactl({"info"}, lines))
        return "";
    const std::string prefix = key + ": ";
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

bool PulseNull::addNullSink(const std::string& name, const std::string& description, int channels)
{
    std::vector<std::string> lines;
    return pactl({"load-module", "module-null-sink", "sink_name=" + name,
                  "sink_properties=device.description=" + description, "channels=" + std::to_string(channels)},
                 lines);
}

}  // namespace FSpace::Testing
