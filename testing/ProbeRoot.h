#pragma once

// The system facts of a temporary root, written from tables in the kernel's
// own text forms: <root>/proc/{meminfo,stat,net/tcp,net/tcp6,
// sys/kernel/hostname}, and the login records at <root>/var/run/utmp
// (made by `utmpdump -r`).

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

class ProbeRoot {
public:
    explicit ProbeRoot(std::string root) : m_root(std::move(root)) {}

    const std::string& root() const { return m_root; }
    std::string path(const std::string& relative) const { return m_root + relative; }

    // "<name>:   <kB> kB" per entry, in order.
    using MemInfo = std::vector<std::pair<std::string, uint64_t>>;
    bool writeMeminfo(const MemInfo& entries) const
    {
        std::string text;
        for (const auto& entry : entries) {
            char line[128];
            std::snprintf(line, sizeof(line), "%-16s%8llu kB\n", (entry.first + ":").c_str(),
                          static_cast<unsigned long long>(entry.second));
            text += line;
        }
        return write("/proc/meminfo", text);
    }
    // The four values the memory probe reads, in kB.
    static MemInfo memInfo(uint64_t memTotal, uint64_t memFree, uint64_t swapTotal, uint64_t swapFree)
    {
        return {{"MemTotal", memTotal}, {"MemFree", memFree},     {"MemAvailable", memFree},
                {"Buffers", 1024},      {"SwapTotal", swapTotal}, {"SwapFree", swapFree}};
    }

    // One processor's counters, in the order of a "cpuN" line.
    struct CpuTimes {
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    };
    // The "cpu" total, then "cpu<index>" for every processor given (an
    // index of -1 leaves that processor out, as an offline one is), then
    // the lines after them.
    bool writeStat(const std::vector<CpuTimes>& cpus, const std::vector<int>& indexes = {}) const
    {
        CpuTimes sum;
        std::string lines;
        for (size_t i = 0; i < cpus.size(); ++i) {
            const int index = i < indexes.size() ? indexes[i] : static_cast<int>(i);
            if (index < 0) {
                continue;
            }
            const CpuTimes& c = cpus[i];
            sum.user += c.user, sum.nice += c.nice, sum.system += c.system, sum.idle += c.idle;
            sum.iowait += c.iowait, sum.irq += c.irq, sum.softirq += c.softirq, sum.steal += c.steal;
            lines += statLine("cpu" + std::to_string(index), c);
        }
        std::string text = statLine("cpu ", sum);
        text += lines;
        text += "intr 1234 0 0\nctxt 98765\nbtime 1700000000\nprocesses 4321\nprocs_running 2\nprocs_blocked 0\n";
        return write("/proc/stat", text);
    }

    enum TcpState : int { Established = 1, Listen = 10 };
    struct TcpEntry {
        std::string local;   // the kernel's "ADDR:PORT" hex form
        std::string remote;  // likewise; "00000000:0000" for a listener
        int state = Listen;
    };
    // 127.0.0.1 and 3389 as "0100007F:0D3D".
    static std::string tcp4(const std::string& dotted, uint16_t port)
    {
        in_addr address{};
        ::inet_pton(AF_INET, dotted.c_str(), &address);
        char text[32];
        std::snprintf(text, sizeof(text), "%08X:%04X", address.s_addr, port);
        return text;
    }
    // "::" and 3389 as 32 zeros, ":0D3D": the address's four 32-bit words
    // as the machine holds them.
    static std::string tcp6(const std::string& address, uint16_t port)
    {
        in6_addr bytes{};
        ::inet_pton(AF_INET6, address.c_str(), &bytes);
        std::string text;
        for (int word = 0; word < 4; ++word) {
            uint32_t value = 0;
            std::memcpy(&value, bytes.s6_addr + 4 * word, 4);
            char piece[16];
            std::snprintf(piece, sizeof(piece), "%08X", value);
            text += piece;
        }
        char tail[16];
        std::snprintf(tail, sizeof(tail), ":%04X", port);
        return text + tail;
    }
    bool writeTcp(const std::vector<TcpEntry>& entries) const
    {
        return write("/proc/net/tcp", tcpText(entries, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                                                       "retrnsmt   uid  timeout inode\n"));
    }
    bool writeTcp6(const std::vector<TcpEntry>& entries) const
    {
        return write("/proc/net/tcp6", tcpText(entries, "  sl  local_address                         remote_address      "
                                                        "                  st tx_queue rx_queue tr tm->when retrnsmt   "
                                                        "uid  timeout inode\n"));
    }

    bool writeHostname(const std::string& name) const { return write("/proc/sys/kernel/hostname", name + "\n"); }

    // One login record in utmpdump's text form; type 7 is a user process.
    static std::string loginRecord(int type, int pid, const std::string& line, const std::string& user,
                                   const std::string& host, const std::string& time = "2026-01-01T08:00:00,000000+00:00")
    {
        char text[512];
        std::snprintf(text, sizeof(text), "[%d] [%05d] [%-4.4s] [%-8s] [%-12s] [%-20s] [0.0.0.0        ] [%s]\n", type,
                      pid, line.size() > 4 ? line.substr(line.size() - 4).c_str() : line.c_str(), user.c_str(),
                      line.c_str(), host.c_str(), time.c_str());
        return text;
    }
    // The records (loginRecord's lines) as <root>/var/run/utmp.
    bool writeLoginRecords(const std::string& records) const
    {
        const std::string target = path("/var/run/utmp");
        if (!write("/var/run/utmp.txt", records)) {
            return false;
        }
        ChildProcess dump;
        if (!dump.start({"sh", "-c", "utmpdump -r < \"$0\" > \"$1\"", target + ".txt", target}, false)) {
            return false;
        }
        return dump.wait(30000) == 0;
    }

    // A machine at rest: 16 GiB with half free, no swap in use, two idle
    // processors, one SSH listener, the host "probe-host.example" and no logins.
    bool writeDefaults() const
    {
        return writeMeminfo(memInfo(16777216, 8388608, 2097152, 2097152)) &&
               writeStat({CpuTimes{100, 0, 50, 1000}, CpuTimes{120, 0, 40, 1000}}) &&
               writeTcp({TcpEntry{tcp4("0.0.0.0", 22), tcp4("0.0.0.0", 0), Listen}}) && writeTcp6({}) &&
               writeHostname("probe-host.example") && writeLoginRecords("");
    }

private:
    static std::string statLine(const std::string& name, const CpuTimes& c)
    {
        char text[256];
        std::snprintf(text, sizeof(text), "%s %llu %llu %llu %llu %llu %llu %llu %llu 0 0\n", name.c_str(),
                      static_cast<unsigned long long>(c.user), static_cast<unsigned long long>(c.nice),
                      static_cast<unsigned long long>(c.system), static_cast<unsigned long long>(c.idle),
                      static_cast<unsigned long long>(c.iowait), static_cast<unsigned long long>(c.irq),
                      static_cast<unsigned long long>(c.softirq), static_cast<unsigned long long>(c.steal));
        return text;
    }
    static std::string tcpText(const std::vector<TcpEntry>& entries, const char* title)
    {
        std::string text = title;
        for (size_t i = 0; i < entries.size(); ++i) {
            char line[512];
            std::snprintf(line, sizeof(line),
                          "%4zu: %s %s %02X 00000000:00000000 00:00000000 00000000  1000        0 %zu 1 "
                          "0000000000000000 100 0 0 10 0\n",
                          i, entries[i].local.c_str(), entries[i].remote.c_str(), entries[i].state, 40000 + i);
            text += line;
        }
        return text;
    }
    bool write(const std::string& relative, const std::string& text) const
    {
        const std::string file = path(relative);
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
        return !error && writeFile(file, text);
    }

    std::string m_root;
};

}  // namespace FSpace::Testing
