#pragma once

// kmo_loopback_server run as a process of its own, as scripts/run starts
// it, for the suites that run the KalmoDesk program against it.

#include "PeerProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace FSpace::Testing {

// kmo_loopback_server holding session 123456789 with the every-tab
// profile, and the lines it printed so far.
class LoopbackServerProcess {
public:
    static constexpr int Session = 123456789;

    bool start(const std::string& errorLog, const std::vector<std::string>& options = {})
    {
        m_ready.clear();
        m_signer.clear();
        m_iv.clear();
        m_lines.clear();
        std::vector<std::string> argv{KMO_LOOPBACK_SERVER, "--session=" + std::to_string(Session),
                                      "--slots=" KMO_SOURCE_DIR "/client/tests/fixtures/every_tab_profile.txt"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!m_process.start(argv, true, errorLog))
            return false;
        std::string line;
        while (waitForLine([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, line)) {
            std::istringstream fields(line.substr(6));
            for (std::string field; fields >> field;) {
                const size_t equals = field.find('=');
                if (equals != std::string::npos)
                    m_ready[field.substr(0, equals)] = field.substr(equals + 1);
            }
            return m_ready["session"] == std::to_string(Session) && !m_ready["address"].empty();
        }
        return false;
    }

    // Reads lines (up to timeoutMs) until one matches; it is returned in line.
    template <class Match>
    bool waitForLine(Match match, std::string& line, int timeoutMs = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (!m_process.readLine(line, 1000))
                continue;
            m_lines += line + "\n";
            if (line.rfind("signer ", 0) == 0)
                m_signer = line.substr(7);
            if (line.rfind("iv ", 0) == 0)
                m_iv = line.substr(3);
            if (match(line))
                return true;
        }
        return false;
    }

    // Whether a line printed so far, or one printed within timeoutMs,
    // holds text.
    bool printed(const std::string& text, int timeoutMs = 60000)
    {
        if (m_lines.find(text) != std::string::npos)
            return true;
        std::string line;
        return waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, line, timeoutMs);
    }

    // The fixture configuration with this server's port and signer key.
    std::string moduleConfig() const
    {
        std::string text = readFile(KMO_SOURCE_DIR "/client/tests/fixtures/moduleconfig.xml");
        text.replace(text.find("@ADDRESS@"), 9, m_ready.at("address"));
        text.replace(text.find("@SIGNER@"), 8, m_signer);
        return text;
    }

    const std::string& iv() const { return m_iv; }
    unsigned short port() const
    {
        return m_ready.count("port") ? static_cast<unsigned short>(std::stoi(m_ready.at("port"))) : 0;
    }
    // Its signing key (DER), as a scripted participant checks it.
    std::vector<uint8_t> signer() const
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < m_signer.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(m_signer.substr(i, 2), nullptr, 16)));
        return bytes;
    }
    // The loopback address it listens at, for a restart at the same place.
    std::string address() const { return m_ready.count("address") ? m_ready.at("address") : std::string(); }
    const std::string& lines() const { return m_lines; }
    ChildProcess& process() { return m_process; }

private:
    ChildProcess m_process;
    std::map<std::string, std::string> m_ready;
    std::string m_signer;
    std::string m_iv;
    std::string m_lines;
};

#ifdef KALMODESK_PATH
// Copies the program and its language file into a folder of its own, so
// that the "moduleconfig.xml" put beside them names one server only; the
// error of the copy that failed.
inline std::error_code copyKalmoDesk(const TempDir& bundle)
{
    std::error_code error;
    std::filesystem::copy_file(KALMODESK_PATH, bundle.file("KalmoDesk"), error);
    if (!error)
        std::filesystem::copy_file(std::filesystem::path(KALMODESK_PATH).parent_path() / "language.xml",
                                   bundle.file("language.xml"), error);
    return error;
}
#endif

}  // namespace FSpace::Testing
