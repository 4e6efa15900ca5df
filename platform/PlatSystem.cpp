/*
 * Collects facts about the machine from sysfs, procfs and system calls, with fallbacks where a
 * source gives nothing. readSystemFacts reads the cpuinfo text once and uses it for the core count
 * and, if need be, the clock rate. Uptime is read separately, on each call.
 */
#include "PlatSystem.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace FSpace::Platform {

namespace {

// A file that cannot be opened reads as empty text, which the callers treat as a missing value.
std::string readFile(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string cpuInfoValue(const std::string& line) {
  auto colon = line.find(':');
  return colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
}

}  // namespace

void parseKernelRelease(const std::string& release, int& major, int& minor, int& patch) {
  int* parts[3] = {&major, &minor, &patch};
  // Parts that are not reached stay 0: "6.8.0-45-generic" gives 6, 8, 0, and "6.8-rc1" gives 6, 8,
  // 0 as well, since parsing stops at the "-".
  for (int* p : parts) *p = 0;
  const char* s = release.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || v < 0) return;
    *parts[i] = static_cast<int>(v);
    if (*end != '.') return;
    s = end + 1;
  }
}

int physicalCoresFromCpuInfo(const std::string& cpuinfo) {
  // Hardware threads of one core share the same pair and count once: 8 processor blocks naming 4
  // pairs give 4.
  std::set<std::pair<std::string, std::string>> cores;
  std::istringstream in(cpuinfo);
  std::string line, physical, core;
  auto flush = [&] {
    if (!core.empty()) cores.emplace(physical, core);
    physical.clear();
    core.clear();
  };
  while (std::getline(in, line)) {
    if (trimmed(line).empty()) flush();
    else if (line.rfind("physical id", 0) == 0) physical = cpuInfoValue(line);
    else if (line.rfind("core id", 0) == 0) core = cpuInfoValue(line);
  }
  // The last block may end without a blank line; after one, this adds nothing.
  flush();
  return static_cast<int>(cores.size());
}

SystemFacts readSystemFacts() {
  SystemFacts f;
  f.productName = trimmed(readFile("/sys/class/dmi/id/product_name"));
  if (f.productName.size() > 46) f.productName.resize(46);

  std::string cpuinfo = readFile("/proc/cpuinfo");
  int cores = physicalCoresFromCpuInfo(cpuinfo);
  // Without "core id" lines the count is 0, and the online logical processors stand in, with 1 as
  // the floor.
  if (cores <= 0) cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  f.cores = cores > 0 ? cores : 1;

  std::string maxKHz = trimmed(readFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
  if (!maxKHz.empty()) {
    // The file gives kHz: 3600000 becomes 3600 MHz.
    f.clockMHz = std::strtoll(maxKHz.c_str(), nullptr, 10) / 1000;
  } else {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu MHz", 0) == 0) {
        f.clockMHz = static_cast<long long>(std::strtod(cpuInfoValue(line).c_str(), nullptr));
        break;
      }
    }
  }

  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    // totalram counts units of mem_unit bytes, so it is widened before the product.
    f.ramMB = static_cast<long long>(static_cast<unsigned long long>(si.totalram) * si.mem_unit /
                                     (1024ull * 1024ull));
  }

  struct utsname u;
  if (uname(&u) == 0) parseKernelRelease(u.release, f.major, f.minor, f.patch);
  return f;
}

double uptimeSeconds() {
  timespec ts;
  // This clock also counts time spent suspended; a failed read gives -1.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

}  // namespace FSpace::Platform
