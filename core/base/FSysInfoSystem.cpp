/*
 * Answers questions about the Linux host: kernel release, host, domain and user name, memory, CPU
 * load and disk space. Release numbers and names are read on first demand into m_data under
 * g_cacheLock and copied out from there, while memory figures are read anew on each call. The lock
 * is not recursive, so code that already holds it must call hostNameLocked and not
 * getComputerFQDN. Load and disk figures come straight from FXSysInfo.
 */
#include "FSysInfoSystem.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "FSysRoot.h"
#include "FXSysInfo.h"
#include "PlatSystem.h"

namespace FSpace {

// For the cached release and names, a major number of 0 or an empty string means "not read yet"
// and triggers another read.
FSysInfoSystemData FSysInfoSystem::m_data;

namespace {

// Two threads making a first call at once must not both fill the caches.
std::mutex g_cacheLock;

// Longest host name read from the kernel's file.
constexpr size_t MaxHostName = 1023;

// The cast through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xC3
// becomes unit 0xC3 and not a negative value.
FGStr<wchar_t> widenedName(const std::string& text)
{
    FGStr<wchar_t> out;
    for (char c : text) {
        const wchar_t unit[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
        out.append(unit);
    }
    return out;
}

// Takes one line of at most MaxHostName characters. A file that is missing or empty gives an empty
// string, on which hostNameLocked turns to getHostname.
std::string kernelHostName()
{
    std::string name;
    if (FILE* file = std::fopen(FSysRoot::path("/proc/sys/kernel/hostname").c_str(), "r")) {
        char buffer[MaxHostName + 1] = {};
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            name = buffer;
        }
        std::fclose(file);
        const size_t end = name.find_first_of("\r\n");
        // fgets keeps the line end, which would otherwise become part of the cached name.
        if (end != std::string::npos) {
            name.erase(end);
        }
    }
    return name;
}

// The cached host name, filled when empty; under g_cacheLock.
const FGStr<wchar_t>& hostNameLocked()
{
    FSysInfoSystemData& data = FSysInfoSystem::m_data;
    if (data.strHostName.isEmpty()) {
        const std::string name = kernelHostName();
        // The fallback text "unknownHostname" is cached like a real name and is then not asked for
        // again.
        data.strHostName = name.empty() ? getHostname() : widenedName(name);
    }
    // The reference points into the cache, so callers copy the string before they release the
    // lock.
    return data.strHostName;
}

// "6.1.0".
void appendRelease(FGStr<wchar_t>& text, uint32_t major, uint32_t minor, uint32_t patch)
{
    text.appendValueOf(major);
    text.append(L".");
    text.appendValueOf(minor);
    text.append(L".");
    text.appendValueOf(patch);
}

// Gives the index of the first ".", or -1 when there is none: 3 for "web.example.org", 0 for
// ".example".
long firstDot(const FGStr<wchar_t>& fqdn)
{
    const wchar_t* text = fqdn.c_str();
    for (long i = 0; text != nullptr && text[i] != 0; ++i) {
        if (text[i] == L'.') {
            return i;
        }
    }
    return -1;
}

}  // namespace

void getOSVersionNumbers(int& major, int& minor, int& patch)
{
    // Zeroed first, so a failed uname leaves a major number of 0 and getOSInfo asks again next
    // time.
    major = minor = patch = 0;
    struct utsname names {};
    if (::uname(&names) == 0) {
        Platform::parseKernelRelease(names.release, major, minor, patch);
    }
}

FGStr<wchar_t> getHostname()
{
    char buffer[256] = {};
    // Offering one byte less than the buffer holds keeps the last byte 0, even if a long name is
    // cut without a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return FGStr<wchar_t>(L"unknownHostname");
    }
    return widenedName(buffer);
}

int FSysInfoSystem::getTempPath(FGStr<wchar_t>& path)
{
    path = m_data.strTempPath;
    return 0;
}

int FSysInfoSystem::getOSInfo(FGStr<wchar_t>& name, FGStr<wchar_t>& fullName, FGStr<wchar_t>& version)
{
    uint32_t numbers[3] = {};
    {
        std::lock_guard<std::mutex> guard(g_cacheLock);
        if (m_data.uMajorVersion == 0) {
            int major = 0;
            int minor = 0;
            int patch = 0;
            getOSVersionNumbers(major, minor, patch);
            m_data.uMajorVersion = static_cast<uint32_t>(major);
            m_data.uMinorVersion = static_cast<uint32_t>(minor);
            m_data.uPatchNumber = static_cast<uint32_t>(patch);
        }
        // The numbers are copied under the lock so that the strings can be built after it is
        // released.
        numbers[0] = m_data.uMajorVersion;
        numbers[1] = m_data.uMinorVersion;
        numbers[2] = m_data.uPatchNumber;
    }
    name = FGStr<wchar_t>(L"Linux ");
    // Text already in version is kept and also lands in fullName below. With both empty on entry,
    // release 6.1.0 gives "6.1.0" and "Linux 6.1.0", which is why getOSFullName passes fresh
    // strings.
    appendRelease(version, numbers[0], numbers[1], numbers[2]);
    fullName.append(name);
    fullName.append(version);
    return 0;
}

FGStr<wchar_t> FSysInfoSystem::osFullNameOf(const char* release)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    Platform::parseKernelRelease(release != nullptr ? release : "", major, minor, patch);
    FGStr<wchar_t> name(L"Linux ");
    appendRelease(name, static_cast<uint32_t>(major), static_cast<uint32_t>(minor), static_cast<uint32_t>(patch));
    return name;
}

FGStr<wchar_t> FSysInfoSystem::getOSFullName()
{
    FGStr<wchar_t> name;
    FGStr<wchar_t> fullName;
    FGStr<wchar_t> version;
    getOSInfo(name, fullName, version);
    return fullName;
}

int FSysInfoSystem::getComputerFQDN(FGStr<wchar_t>& out)
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    out = hostNameLocked();
    return 0;
}

FGStr<wchar_t> FSysInfoSystem::computerNameOf(const FGStr<wchar_t>& fqdn)
{
    const long dot = firstDot(fqdn);
    // "web.example.org" has its dot at 3 and gives "web". A dot at 0 would leave an empty name, so
    // the whole text is used instead.
    return dot <= 0 ? fqdn : FGStr<wchar_t>(FStrToken<wchar_t>(fqdn.c_str(), dot));
}

FGStr<wchar_t> FSysInfoSystem::domainOf(const FGStr<wchar_t>& fqdn)
{
    const long dot = firstDot(fqdn);
    if (dot <= 0) {
        return FGStr<wchar_t>(L"local");
    }
    // For "web.example.org" this starts at 4 and takes 15 - 3 - 1 = 11 units, "example.org". For
    // "web." the length is 0.
    return FGStr<wchar_t>(FStrToken<wchar_t>(fqdn.c_str() + dot + 1, fqdn.length() - dot - 1));
}

int FSysInfoSystem::getComputerInfo(FGStr<wchar_t>& name, FGStr<wchar_t>& domain, FGStr<wchar_t>& user)
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    // The computer name stands for all three fields, which are filled together. A host name that
    // is not empty never yields an empty computer name, so one successful pass is enough.
    if (m_data.strComputerName.isEmpty()) {
        const FGStr<wchar_t> fqdn = hostNameLocked();
        m_data.strComputerName = computerNameOf(fqdn);
        m_data.strDomain = domainOf(fqdn);
        // getlogin's buffer is shared; the lock covers it too.
        const char* login = ::getlogin();
        // A null pointer must not reach the std::string parameter, so a missing login becomes an
        // empty text.
        m_data.strUserName = widenedName(login != nullptr ? login : "");
    }
    name = m_data.strComputerName;
    domain = m_data.strDomain;
    user = m_data.strUserName;
    return 0;
}

// Works line by line within length, so the text needs no terminating zero. Keys are matched at the
// start of a line, and the colon belongs to the key, so a longer name with the same beginning does
// not match. If a key occurs twice, the later line wins; a null text leaves four zeros.
void FSysInfoSystem::parseMemInfo(const char* text, size_t length, uint64_t& swapTotal, uint64_t& swapFree,
                                  uint64_t& physicalTotal, uint64_t& physicalFree)
{
    swapTotal = swapFree = physicalTotal = physicalFree = 0;
    struct Key {
        const char* name;
        uint64_t* value;
    } const keys[] = {{"SwapTotal:", &swapTotal},
                      {"SwapFree:", &swapFree},
                      {"MemTotal:", &physicalTotal},
                      {"MemFree:", &physicalFree}};
    const char* p = text;
    const char* const end = text != nullptr ? text + length : nullptr;
    while (p != nullptr && p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        for (const Key& key : keys) {
            const size_t n = std::strlen(key.name);
            // The length test comes first and keeps memcmp inside the line.
            if (static_cast<size_t>(lineEnd - p) < n || std::memcmp(p, key.name, n) != 0) {
                continue;
            }
            const char* q = p + n;
            while (q < lineEnd && (*q == ' ' || *q == '\t')) {
                ++q;
            }
            // Wraps rather than overflows on a malformed number.
            uint64_t kib = 0;
            // Reading stops at the first character that is not a digit, so the unit is skipped:
            // "MemTotal:   2048 kB" gives 2048 × 1024 = 2097152. Without digits the value is 0.
            for (; q < lineEnd && *q >= '0' && *q <= '9'; ++q) {
                kib = kib * 10 + static_cast<uint64_t>(*q - '0');
            }
            *key.value = kib * 1024;
            break;
        }
        p = lineEnd + 1;
    }
}

int FSysInfoSystem::getMemoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                                  uint64_t& physicalFree)
{
    std::string text;
    // The result of the read is not examined; an empty text simply parses to four zeros.
    FXSysInfo::readSystemFile(FSysRoot::path("/proc/meminfo").c_str(), MaxMemInfoBytes, text);
    parseMemInfo(text.data(), text.size(), swapTotal, swapFree, physicalTotal, physicalFree);
    return 0;
}

double FSysInfoSystem::getCPUAverageLoad() { return FXSysInfo::getCPUAverageLoad(); }

unsigned int FSysInfoSystem::getSystemDiskSpace(uint64_t& total, uint64_t& free)
{
    // The result code of FXSysInfo is handed on unchanged, unlike the methods above that return 0
    // in every case.
    return FXSysInfo::getSystemDiskSpaceInfo(total, free);
}

}  // namespace FSpace
