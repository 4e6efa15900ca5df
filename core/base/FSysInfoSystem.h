#pragma once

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

class FSysInfoSystem {
public:
    // Copies the cached folder for temporary files (empty when none is
    // cached) into path; always 0.
    static int getTempPath(FGStr<wchar_t>& path);

    // "Linux " and the kernel's release numbers, "Linux 6.1.0".
    static FGStr<wchar_t> getOSFullName();
    // The same for a kernel release text ("6.1.0-18-amd64").
    static FGStr<wchar_t> osFullNameOf(const char* release);

    // Appends the host name: "<root>/proc/sys/kernel/hostname" (its first
    // line), else gethostname. Taken once per process.
    static void getComputerFQDN(FGStr<wchar_t>& out);
    // name: the host name up to its first ".", all of it when it has none
    // or begins with one. The other two are left alone.
    static void getComputerInfo(FGStr<wchar_t>& name, FGStr<wchar_t>& second, FGStr<wchar_t>& third);
    // The name part of a host name, as getComputerInfo cuts it.
    static FGStr<wchar_t> computerNameOf(const FGStr<wchar_t>& fqdn);

    static FSysInfoSystemData m_data;
};

}  // namespace FSpace
