/*
 * Measures processor load and disk space, with paths resolved through FSysRoot so that both follow
 * its root prefix. A load request reads the stat text with readSystemFile, turns it into
 * per-processor tick totals with parseCpuStat, and compares them with the last sample in
 * loadBetween. That sample is the one piece of state kept between calls; it lives inside
 * getCPUAverageLoad behind a mutex.
 */
#include "FXSysInfo.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "FSysRoot.h"
#include "PlatSystem.h"

namespace FSpace {

double FXSysInfo::getSystemUpTime() { return Platform::uptimeSeconds(); }

bool FXSysInfo::readSystemFile(const char* path, size_t maxBytes, std::string& text)
{
    text.clear();
    FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        return false;
    }
    // One buffer that doubles: pieces appended to an exact-size text would
    // copy a busy machine's table over and over.
    size_t used = 0;
    // The extra byte tells a file that just fits from one that is too long. With maxBytes 20000
    // the buffer grows from 16384 to 20001: a file of 20000 bytes leaves one byte unused, while a
    // longer one fills the buffer and is refused.
    text.resize(std::min<size_t>(16384, maxBytes + 1));
    bool ok = true;
    for (;;) {
        if (used == text.size()) {
            if (text.size() > maxBytes) {
                ok = false;
                break;
            }
            text.resize(std::min(text.size() * 2, maxBytes + 1));
        }
        const size_t n = std::fread(&text[used], 1, text.size() - used, file);
        used += n;
        if (n == 0) {
            // fread returns 0 both at the end of the file and on an error; ferror tells them
            // apart.
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    ok = ok && used <= maxBytes;
    text.resize(ok ? used : 0);
    return ok;
}

bool FXSysInfo::parseCpuStat(const char* text, size_t length, std::vector<CpuTicks>& cpus)
{
    cpus.clear();
    const char* p = text;
    const char* const end = text != nullptr ? text + length : nullptr;
    while (p != nullptr && p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        // The digit after "cpu" leaves out the total line, and the length test comes first so that
        // p[3] stays within the line.
        if (lineEnd - p > 3 && std::memcmp(p, "cpu", 3) == 0 && p[3] >= '0' && p[3] <= '9') {
            const char* q = p + 3;
            CpuTicks cpu;
            // Numbers wrap rather than overflow: a malformed line gives
            // nonsense, never undefined behaviour.
            for (; q < lineEnd && *q >= '0' && *q <= '9'; ++q) {
                cpu.index = cpu.index * 10 + static_cast<unsigned long>(*q - '0');
            }
            uint64_t counters[8] = {};
            for (uint64_t& counter : counters) {
                while (q < lineEnd && (*q == ' ' || *q == '\t')) {
                    ++q;
                }
                // A missing or non-numeric column ends the reading here; it and the later ones
                // stay 0.
                if (q == lineEnd || *q < '0' || *q > '9') {
                    break;
                }
                for (; q < lineEnd && *q >= '0' && *q <= '9'; ++q) {
                    counter = counter * 10 + static_cast<uint64_t>(*q - '0');
                }
            }
            // user nice system idle iowait irq softirq steal
            cpu.busy = counters[0] + counters[1] + counters[2] + counters[5] + counters[6] + counters[7];
            cpu.idle = counters[3] + counters[4];
            cpus.push_back(cpu);
        }
        p = lineEnd + 1;
    }
    return !cpus.empty();
}

// Averages the processors' own shares with equal weight instead of pooling their ticks. Steps of
// 30 busy and 70 idle on one, and 10 busy and 90 idle on another, give 0.3 and 0.1, so about 20
// percent.
double FXSysInfo::loadBetween(const std::vector<CpuTicks>* previous, const std::vector<CpuTicks>& current)
{
    double sum = 0.0;
    size_t counted = 0;
    for (const CpuTicks& now : current) {
        uint64_t busy = now.busy;
        uint64_t idle = now.idle;
        if (previous != nullptr) {
            const auto before = std::find_if(previous->begin(), previous->end(),
                                             [&](const CpuTicks& cpu) { return cpu.index == now.index; });
            if (before == previous->end()) {
                continue;
            }
            // Unsigned differences, read as signed: a counter that wrapped
            // still gives its true step.
            busy -= before->busy;
            idle -= before->idle;
        }
        // A counter that steps back gives a small negative step: idle going from 1000 to 990
        // counts as -10, not as a value near 2^64.
        const auto signedBusy = static_cast<int64_t>(busy);
        const auto signedIdle = static_cast<int64_t>(idle);
        const auto all = static_cast<float>(signedIdle) + static_cast<float>(signedBusy);
        sum += all != 0.0f ? static_cast<double>(static_cast<float>(signedBusy) / all)
                           : std::numeric_limits<double>::quiet_NaN();
        ++counted;
    }
    if (counted == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return sum / static_cast<double>(counted) * 100.0;
}

double FXSysInfo::getCPUAverageLoad()
{
    static std::mutex lock;
    static std::vector<CpuTicks> previous;
    static bool sampled = false;

    // Held from the read to the store, so that concurrent callers compare and replace samples in
    // the order they were taken.
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    std::vector<CpuTicks> current;
    if (!readSystemFile(FSysRoot::path("/proc/stat").c_str(), MaxStatBytes, text) ||
        !parseCpuStat(text.data(), text.size(), current)) {
        return 0.0;
    }
    const double load = loadBetween(sampled ? &previous : nullptr, current);
    previous = std::move(current);
    sampled = true;
    return load;
}

unsigned int FXSysInfo::getSystemDiskSpaceInfo(uint64_t& total, uint64_t& free)
{
    total = 0;
    free = 0;
    const FGStr<char> root = FSysRoot::path("/");
    struct statvfs facts {};
    if (::statvfs(root.c_str(), &facts) != 0) {
        return ErrorNoInfo;
    }
    total = static_cast<uint64_t>(facts.f_blocks) * facts.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users; both counts are in units of
    // f_frsize and are widened before multiplying.
    free = static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize;
    return 0;
}

}  // namespace FSpace
