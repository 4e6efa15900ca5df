// Settings of the finder and the built-in update-server list.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "FComSessionFinder.h"

#ifndef KMO_UPDATE_HOST_TEMPLATE_DEFAULT_HEX
#define KMO_UPDATE_HOST_TEMPLATE_DEFAULT_HEX ""
#endif

namespace FSpace {

namespace {

// CMake writes the hexadecimal text; it is well formed by construction.
std::string fromHex(const char* hex)
{
    // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. The pair "4B" thus
    // becomes 4 * 16 + 11 = 75. There is no check for characters that are not hexadecimal.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    // Both characters of a pair are tested, so a lone last digit is dropped and the terminator is
    // never passed.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

std::mutex g_templateLock;
// Kept apart from the text, because an empty template that was set on purpose still counts as
// configured.
bool g_templateConfigured = false;
FGStr<wchar_t> g_configuredTemplate;

// Zero means that no limit was set by the program.
std::atomic<unsigned long long> g_configuredMaxLength{0};

}  // namespace

// The first source that applies wins: the value set by the program, then a non-empty environment
// variable, then the build default.
FGStr<wchar_t> FComSessionFinder::updateHostTemplate()
{
    {
        std::lock_guard<std::mutex> guard(g_templateLock);
        if (g_templateConfigured) {
            return g_configuredTemplate;
        }
    }
    const char* environment = std::getenv(UpdateHostTemplateVariable);
    if (environment != nullptr && *environment != 0) {
        return FGStr<wchar_t>(environment);
    }
    static const std::string buildDefault = fromHex(KMO_UPDATE_HOST_TEMPLATE_DEFAULT_HEX);
    return FGStr<wchar_t>(buildDefault.c_str());
}

void FComSessionFinder::setUpdateHostTemplate(const wchar_t* hostTemplate)
{
    std::lock_guard<std::mutex> guard(g_templateLock);
    // A null pointer withdraws the setting, so updateHostTemplate() goes back to the environment
    // or the build default.
    g_templateConfigured = hostTemplate != nullptr;
    g_configuredTemplate = hostTemplate;
}

unsigned long long FComSessionFinder::searchMaxLength()
{
    const unsigned long long configured = g_configuredMaxLength.load();
    if (configured != 0) {
        return configured;
    }
    const char* text = std::getenv(SearchMaxLengthVariable);
    if (text != nullptr && *text != 0) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // The whole text must be a number other than zero: "4096" is taken, while "4096k" stops at
        // the 'k' and falls through to the default.
        if (end != nullptr && *end == 0 && value != 0) {
            return value;
        }
    }
    return DefaultSearchMaxLength;
}

void FComSessionFinder::setSearchMaxLength(unsigned long long bytes)
{
    g_configuredMaxLength.store(bytes);
}

FGStr<wchar_t> FComSessionFinder::getDefaultInitServerList()
{
    const FGStr<wchar_t> hostTemplate = updateHostTemplate();
    FMStr<wchar_t> list;
    for (int n = 1; n <= 3; ++n) {
        FGStr<wchar_t> number;
        number.appendValueOf(n);
        FGStr<wchar_t> host;
        // The 5 is the length of "%num%". A template "a%num%b" gives the hosts a1b, a2b and a3b,
        // and each list entry ends with a semicolon, the last one too.
        host.attach(FGStr<wchar_t>::replace(hostTemplate.c_str(), hostTemplate.length(), L"%num%", 5, number.c_str(),
                                            number.length(), -1));
        list.appendValueOf(L"http://");
        list.appendValueOf(host.c_str());
        list.appendValueOf(L"/serversv3.txt;");
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(list));
}

}  // namespace FSpace
