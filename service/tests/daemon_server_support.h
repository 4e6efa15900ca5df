#pragma once

// kmo_loopback_server --service-admin as the daemon tests run it: commands
// written to its standard input, its printed lines kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FUniqueFd.h"
#include "service_support.h"

namespace ServiceTest {

inline const char* const Guid = "{01234567-89ab-cdef-0123-456789abcdef}";

// One request the server printed: its link and header.
struct Printed {
    int link = -1;
    std::string root;
    std::string header;
};

// kmo_loopback_server --service-admin=Guid, its commands on a FIFO and its
// printed lines kept.
class ServerProgram {
public:
    // More options after --service-admin, such as a command script.
    bool start(const std::vector<std::string>& options = {})
    {
        if (!m_dir.ok() || ::mkfifo(m_dir.file("commands").c_str(), 0600) != 0) {
            return false;
        }
        std::vector<std::string> command{"sh", "-c",
                                         "p=$0 g=$1 f=$2; shift 2; exec \"$p\" \"--service-admin=$g\" \"$@\" <\"$f\"",
                                         KMO_LOOPBACK_SERVER, Guid, m_dir.file("commands")};
        command.insert(command.end(), options.begin(), options.end());
        if (!m_process.start(command, true, m_dir.file("stderr.txt"))) {
            return false;
        }
        m_input.reset(::open(m_dir.file("commands").c_str(), O_WRONLY | O_CLOEXEC));
        if (!m_input || !waitFor([](const std::vector<std::string>& lines) {
                return !lines.empty() && lines.back().rfind("ready ", 0) == 0;
            })) {
            return false;
        }
        for (const std::string& line : m_lines) {
            if (line.rfind("signer ", 0) == 0) {
                signer = line.substr(7);
            } else if (line.rfind("iv ", 0) == 0) {
                iv = line.substr(3);
            } else if (line.rfind("ready ", 0) == 0) {
                address = line.substr(line.find("address=") + 8);
            }
        }
        return !signer.empty() && !iv.empty() && !address.empty();
    }
    // The line's answer: "done ..." or "error ...".
    std::string command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(m_input.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return "write failed";
        }
        size_t from = m_lines.size();
        std::string answer;
        waitFor([&](const std::vector<std::string>& lines) {
            for (; from < lines.size(); ++from) {
                if (lines[from].rfind("done ", 0) == 0 || lines[from].rfind("error ", 0) == 0) {
                    answer = lines[from];
                    return true;
                }
            }
            return false;
        });
        return answer;
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred(m_lines)) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::string line;
            if (m_process.readLine(line, 200)) {
                m_lines.push_back(line);
            }
        }
        return true;
    }
    std::vector<Printed> requests() const
    {
        std::vector<Printed> out;
        for (const std::string& line : m_lines) {
            if (line.rfind("service link=", 0) != 0) {
                continue;
            }
            Printed printed;
            const size_t space = line.find(' ', 13);
            printed.link = std::stoi(line.substr(13, space - 13));
            printed.header = line.substr(space + 1);
            printed.root = printed.header.substr(1, printed.header.find_first_of("> /", 1) - 1);
            out.push_back(printed);
        }
        return out;
    }
    // Waits for a request of that root on that link (-1: any).
    bool waitForRequest(const std::string& root, int link = -1, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        return waitFor([&](const std::vector<std::string>&) { return count(root, link) > 0; }, timeout);
    }
    size_t count(const std::string& root, int link = -1) const
    {
        size_t n = 0;
        for (const Printed& printed : requests()) {
            n += printed.root == root && (link < 0 || printed.link == link) ? 1 : 0;
        }
        return n;
    }
    // The server's last update error of the one service; "-" before any.
    std::string updateError()
    {
        const size_t from = m_lines.size();
        if (command("states") != "done states") {
            return "-";
        }
        const std::string prefix = std::string("update-error ") + Guid;
        for (size_t i = from; i < m_lines.size(); ++i) {
            const std::string& line = m_lines[i];
            if (line.rfind(prefix, 0) == 0) {
                return line.size() > prefix.size() ? line.substr(prefix.size() + 1) : "";
            }
        }
        return "-";
    }
    const std::vector<std::string>& lines() const { return m_lines; }
    std::string seen() const
    {
        std::string out;
        for (const std::string& line : m_lines) {
            out += line + "\n";
        }
        return out + readFile(m_dir.file("stderr.txt"));
    }

    // The key and IV the server printed, in the environment the daemons
    // started afterwards inherit, for the server's lifetime.
    void exportKeys()
    {
        m_signerKey = std::make_unique<ScopedEnv>("KMO_SIGNER_KEY", signer.c_str());
        m_packagerIv = std::make_unique<ScopedEnv>("KMO_PACKAGER_IV", iv.c_str());
    }

    std::string signer;
    std::string iv;
    std::string address;

private:
    std::unique_ptr<ScopedEnv> m_signerKey;
    std::unique_ptr<ScopedEnv> m_packagerIv;
    TempDir m_dir{"kmo-service-server"};
    ChildProcess m_process;
    FSpace::FUniqueFd m_input;
    std::vector<std::string> m_lines;
};

// The daemon's settings file: the server as its direct connection, the
// client path, then more children.
inline std::string serverSettings(const ServerProgram& server, const std::string& more = "")
{
    return ServiceRoot::settingsText("<DirectConnectionServer>" + server.address +
                                     ":5000</DirectConnectionServer><KalmoClient>/usr/bin/KalmoDesk</KalmoClient>" +
                                     more);
}

// Waits up to a minute for a line of those items in one of the root's log
// files whose names begin with prefix ("" for any).
inline bool logShows(const ServiceRoot& root, const std::string& prefix, const std::vector<std::string>& items)
{
    return eventually(
        [&] {
            for (const std::string& path : logFiles(root, prefix)) {
                if (countLines(path, items) > 0) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
}

}  // namespace ServiceTest
