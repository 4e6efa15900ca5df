#include "FSysInfoSystem.h"

#include <sys/utsname.h>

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

}  // namespace FSpace
