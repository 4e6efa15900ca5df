#pragma once

#include <cstddef>
#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

// System facts cached for the process; empty until a query fills them.
struct FSysInfoSystemData {
    uint32_t uMajorVersion = 0;
    uint32_t uMinorVersion = 0;
    uint32_t uPatchNumber = 0;
    FGStr<wchar_t> strComputerName;
    FGStr<wchar_t> strHostName;
    FGStr<wchar_t> strDomain;
    FGStr<wchar_t> strUserName;
    FGStr<wchar_t> strReserved;
    FGStr<wchar_t> strTempPath;
};

// The kernel's release numbers (uname), 0 where they cannot be read.
void getOSVersionNumbers(int& major, int& minor, int& patch);
// gethostname, "unknownHostname" when it fails.
FGStr<wchar_t> getHostname();

class FSysInfoSystem {
public:
    // Copies the cached folder for temporary files (empty when none is
    // cached) into path; always 0.
    static int getTempPath(FGStr<wchar_t>& path);

    // name becomes "Linux "; the release ("6.1.0") is appended to version,
    // and name and version to fullName. The numbers are cached once known
    // (a major number of 0 is asked again). Always 0.
    static int getOSInfo(FGStr<wchar_t>& name, FGStr<wchar_t>& fullName, FGStr<wchar_t>& version);
    // "Linux " and the kernel's release numbers, "Linux 6.1.0".
    static FGStr<wchar_t> getOSFullName();
    // The same for a kernel release text ("6.1.0-18-amd64").
    static FGStr<wchar_t> osFullNameOf(const char* release);

    // out becomes the host name: "<root>/proc/sys/kernel/hostname" (its
    // first line), else getHostname. Cached once not empty. Always 0.
    static int getComputerFQDN(FGStr<wchar_t>& out);
    // name: the host name before its first "." (all of it when it has none
    // or begins with one); domain: the rest after that ".", "local" when
    // the name was all of it; user: getlogin(), empty in a daemon. Cached
    // once the name is not empty: a later change of the host name is seen
    // after a restart. Always 0.
    static int getComputerInfo(FGStr<wchar_t>& name, FGStr<wchar_t>& domain, FGStr<wchar_t>& user);
    // The name part of a host name, as getComputerInfo cuts it.
    static FGStr<wchar_t> computerNameOf(const FGStr<wchar_t>& fqdn);
    // The domain part of a host name, as getComputerInfo cuts it.
    static FGStr<wchar_t> domainOf(const FGStr<wchar_t>& fqdn);

    // SwapTotal, SwapFree, MemTotal and MemFree of "<root>/proc/meminfo"
    // in bytes, each 0 when missing. Always 0.
    static int getMemoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                             uint64_t& physicalFree);
    // The longest meminfo text read.
    static constexpr size_t MaxMemInfoBytes = size_t{1} << 20;
    // The four values of a meminfo text ("Name:   <n> kB" lines, n × 1024).
    static void parseMemInfo(const char* text, size_t length, uint64_t& swapTotal, uint64_t& swapFree,
                             uint64_t& physicalTotal, uint64_t& physicalFree);

    // FXSysInfo::getCPUAverageLoad.
    static double getCPUAverageLoad();
    // FXSysInfo::getSystemDiskSpaceInfo.
    static unsigned int getSystemDiskSpace(uint64_t& total, uint64_t& free);

    // The same for callers holding the figures as unsigned long long.
    static int getMemoryInfo(unsigned long long& swapTotal, unsigned long long& swapFree,
                             unsigned long long& physicalTotal, unsigned long long& physicalFree)
    {
        uint64_t values[4] = {};
        getMemoryInfo(values[0], values[1], values[2], values[3]);
        swapTotal = values[0];
        swapFree = values[1];
        physicalTotal = values[2];
        physicalFree = values[3];
        return 0;
    }
    static unsigned int getSystemDiskSpace(unsigned long long& total, unsigned long long& free)
    {
        uint64_t values[2] = {};
        const unsigned int result = getSystemDiskSpace(values[0], values[1]);
        total = values[0];
        free = values[1];
        return result;
    }

    static FSysInfoSystemData m_data;
};

}  // namespace FSpace
