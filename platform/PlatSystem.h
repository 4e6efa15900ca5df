// Hardware and operating-system facts for the version line and the uptime.
#pragma once
#include <string>

namespace FSpace::Platform {

struct SystemFacts {
  std::string productName;  // the machine's product name, at most 46 bytes; empty when unknown
  int cores = 1;            // physical processor cores
  long long clockMHz = 0;   // processor clock; 0 when unknown
  long long ramMB = 0;      // physical memory; 0 when unknown
  int major = 0, minor = 0, patch = 0;  // kernel release numbers
};

SystemFacts readSystemFacts();

// The numbers at the start of a kernel release text such as "6.1.0-18-amd64".
void parseKernelRelease(const std::string& release, int& major, int& minor, int& patch);

// Physical cores counted from the text of /proc/cpuinfo (distinct physical id and core id
// pairs); 0 when the text names none.
int physicalCoresFromCpuInfo(const std::string& cpuinfo);

// Seconds since boot (the boot clock, which counts suspended time too); -1.0 when unknown.
double uptimeSeconds();

}  // namespace FSpace::Platform
