#include "FSysInfoSystem.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FSysRoot.h"
#include "PlatSystem.h"

namespace FSpace {

FSysInfoSystemData FSysInfoSystem::m_data;

int FSysInfoSystem::getTempPath(FGStr<wchar_t>& path)
{
    path = m_data.strTempPath;
    return 0;
}

FGStr<wchar_t> FSysInfoSystem::osFullNameOf(const char* release)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    Platform::parseKernelRelease(release != nullptr ? release : "", major, minor, patch);
    FGStr<wchar_t> name(L"Linux ");
    name.appendValueOf(major);
    name.append(L".");
    name.appendValueOf(minor);
    name.append(L".");
    name.appendValueOf(patch);
    return name;
}

FGStr<wchar_t> FSysInfoSystem::getOSFullName()
{
    struct utsname names {};
    return osFullNameOf(::uname(&names) == 0 ? names.release : "");
}

namespace {

// Longest host name read; the kernel holds 64 bytes.
constexpr size_t MaxHostName = 255;

FGStr<wchar_t> widenedName(const std::string& text)
{
    FGStr<wchar_t> out;
    for (char c : text) {
        const wchar_t unit[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
        out.append(unit);
    }
    return out;
}

std::string readHostName()
{
    std::string name;
    if (FILE* file = std::fopen(FSysRoot::path("/proc/sys/kernel/hostname").c_str(), "r")) {
        char buffer[MaxHostName + 1] = {};
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            name = buffer;
        }
        std::fclose(file);
        const size_t end = name.find_first_of("\r\n");
        if (end != std::string::npos) {
            name.erase(end);
        }
    }
    if (name.empty()) {
        char buffer[MaxHostName + 1] = {};
        if (::gethostname(buffer, MaxHostName) == 0) {
            name = buffer;
        }
    }
    return name;
}

}  // namespace

void FSysInfoSystem::getComputerFQDN(FGStr<wchar_t>& out)
{
    static const FGStr<wchar_t> name = widenedName(readHostName());
    out.append(name);
}

FGStr<wchar_t> FSysInfoSystem::computerNameOf(const FGStr<wchar_t>& fqdn)
{
    const wchar_t* text = fqdn.c_str();
    long dot = -1;
    for (long i = 0; text != nullptr && text[i] != 0; ++i) {
        if (text[i] == L'.') {
            dot = i;
            break;
        }
    }
    if (dot <= 0) {
        return fqdn;
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(text, dot));
}

void FSysInfoSystem::getComputerInfo(FGStr<wchar_t>& name, FGStr<wchar_t>&, FGStr<wchar_t>&)
{
    FGStr<wchar_t> fqdn;
    getComputerFQDN(fqdn);
    name = computerNameOf(fqdn);
}

}  // namespace FSpace
