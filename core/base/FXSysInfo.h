#pragma once

// The platform's processor-load and disk-space sources, and the bounded
// read of the kernel's text files that the probes share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FSpace {

class FXSysInfo {
public:
    static constexpr unsigned int ErrorNoInfo = 0x80000000u;
    // The longest "<root>/proc/stat" read.
    static constexpr size_t MaxStatBytes = size_t{4} << 20;

    // Seconds since the machine was booted, with microsecond precision;
    // -1.0 when the boot clock cannot be read.
    static double getSystemUpTime();

    // The busy share of all processors, in percent, since the previous call
    // of the process (since boot for the first one), from the cpuN lines of
    // "<root>/proc/stat". Only processors present in both samples count, so
    // one taken offline does not spoil the rest. 0.0 when the file cannot be
    // read (the previous sample stays); not a number when no counted
    // processor's counters moved.
    static double getCPUAverageLoad();
    // The size and the space free to users of the file system of the root
    // prefix's "/", in bytes: 0, or ErrorNoInfo with both 0.
    static unsigned int getSystemDiskSpaceInfo(uint64_t& total, uint64_t& free);

    // One cpuN line: busy = user + nice + system + irq + softirq + steal,
    // idle = idle + iowait; missing counters read 0.
    struct CpuTicks {
        unsigned long index = 0;
        uint64_t busy = 0;
        uint64_t idle = 0;
    };
    // The cpuN lines of a stat text, in text order (the "cpu" total line
    // left out); false when there is none.
    static bool parseCpuStat(const char* text, size_t length, std::vector<CpuTicks>& cpus);
    // The load over two samples as getCPUAverageLoad computes it; without a
    // previous sample each counter counts from 0.
    static double loadBetween(const std::vector<CpuTicks>* previous, const std::vector<CpuTicks>& current);

    // The whole file, at most maxBytes of it (the kernel's files report no
    // size, so it is read to its end); false when it cannot be opened or
    // read, or is longer.
    static bool readSystemFile(const char* path, size_t maxBytes, std::string& text);
};

}  // namespace FSpace
