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

    static FSysInfoSystemData m_data;
};

}  // namespace FSpace
