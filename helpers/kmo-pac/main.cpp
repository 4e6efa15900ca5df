// kmo-pac: reads a URL line and then, up to the end of its input, a proxy
// auto-configuration script (Latin-1); prints the script's answer for the URL
// on one line. Exit status 0 with an answer, 1 for bad input, 2 for a switch
// it does not know, 3 when the script gives no answer, 4 when it does not
// parse. The caller kills the helper when it takes too long, so a looping
// script costs one process.

#include <pacparser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "PlatProgramSwitches.h"

namespace {

constexpr int NoAnswer = 3;
constexpr int ScriptUnparsed = 4;

constexpr const char* Usage =
    "Usage: kmo-pac < INPUT\n"
    "Runs a proxy auto-configuration script for the proxy settings: INPUT is a URL line and\n"
    "then the script (Latin-1); the script's answer for the URL is printed on one line.\n"
    "  -h, --help   print this text and exit\n"
    "Exit status: 0 with an answer; 1 bad input; 2 an unknown switch; 3 no answer; 4 a\n"
    "script that does not parse.\n";

// The caller sends at most 1 MiB of script; anything much larger is not ours.
constexpr size_t MaxInput = 2 * 1024 * 1024 + 4096;

bool readAll(std::string& input)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof(buffer));
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (input.size() + static_cast<size_t>(got) > MaxInput) {
            return false;
        }
        input.append(buffer, static_cast<size_t>(got));
    }
}

// The host of "scheme://[user@]host[:port][/...]"; brackets of an IPv6
// address removed, as the script's functions expect a bare address.
std::string hostOf(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

int errorsToStderr(const char* format, va_list arguments)
{
    return std::vfprintf(stderr, format, arguments);
}

}  // namespace

// The library loses a few bytes of its own per lookup; in a sanitizer build
// that would turn every answer into a failed exit. Unused without one.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpacparser.so\n";
}

int main(int argc, char** argv)
{
    if (const std::optional<int> answered = FSpace::Platform::answerProgramSwitches(argc, argv, "kmo-pac", Usage)) {
        return *answered;
    }
    std::string input;
    if (!readAll(input)) {
        std::fputs("kmo-pac: input unreadable or too large\n", stderr);
        return 1;
    }
    const size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos) {
        std::fputs("kmo-pac: no URL line\n", stderr);
        return 1;
    }
    std::string url = input.substr(0, lineEnd);
    if (!url.empty() && url.back() == '\r') {
        url.pop_back();
    }
    const std::string script = input.substr(lineEnd + 1);
    const std::string host = hostOf(url);
    // The interpreter reads C strings: an embedded NUL would silently cut
    // the script or the URL.
    if (url.empty() || host.empty() || script.find('\0') != std::string::npos ||
        url.find('\0') != std::string::npos) {
        std::fputs("kmo-pac: bad URL or script\n", stderr);
        return 1;
    }
    pacparser_set_error_printer(errorsToStderr);
    if (!pacparser_init()) {
        return ScriptUnparsed;
    }
    if (!pacparser_parse_pac_string(script.c_str())) {
        pacparser_cleanup();
        return ScriptUnparsed;
    }
    // The interpreter owns the answer; it is freed by the cleanup.
    const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
    if (!answer) {
        pacparser_cleanup();
        return NoAnswer;
    }
    std::printf("%s\n", answer);
    std::fflush(stdout);
    pacparser_cleanup();
    return 0;
}
