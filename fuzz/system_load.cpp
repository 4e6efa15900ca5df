// Arbitrary bytes as "/proc/meminfo" and "/proc/stat": the memory figures
// are whole KiB, and a sample of distinct processors against itself moved
// no counter, so it gives no figure.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "FSysInfoSystem.h"
#include "FXSysInfo.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    uint64_t values[4] = {1, 1, 1, 1};
    FSysInfoSystem::parseMemInfo(text, size, values[0], values[1], values[2], values[3]);
    for (const uint64_t value : values) {
        if (value % 1024 != 0) {
            std::abort();
        }
    }
    std::vector<FXSysInfo::CpuTicks> cpus;
    const bool found = FXSysInfo::parseCpuStat(text, size, cpus);
    if (found == cpus.empty()) {
        std::abort();
    }
    FXSysInfo::loadBetween(nullptr, cpus);
    std::set<unsigned long> indices;
    for (const FXSysInfo::CpuTicks& cpu : cpus) {
        indices.insert(cpu.index);
    }
    if (indices.size() == cpus.size() && !std::isnan(FXSysInfo::loadBetween(&cpus, cpus))) {
        std::abort();
    }
    return 0;
}
