/*
 * Turns the text of a launch command into an argument list by plain string work, with no shared
 * state. The parameters go through split first and rewrite second: split needs the double quotes
 * to know which blanks belong to a value, and rewrite may then strip them.
 */
#include "RemoteLaunchArguments.h"

#include <cstring>

namespace FSpace {

namespace {

bool isArgumentBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isArgumentBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isArgumentBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

struct Rename {
    const char* from;
    const char* to;
};

constexpr Rename Renames[] = {
    {"/sessionid:", "-sid:"},
    {"/remoteuser:", "-sessionclientname:"},
    {"/proxyconfig:", "-proxyconfig:"},
    {"/transferlog:", "-transferlog:"},
};

}  // namespace

std::string RemoteLaunchArguments::executablePath(const std::string& executable)
{
    std::string out;
    for (char c : executable) {
        if (c != '"') {
            out.push_back(c);
        }
    }
    return out;
}

// For example, /a "b c"  d gives three arguments: /a, "b c" with its quotes, and d. A quote that
// is never closed makes the rest of the text one argument.
std::vector<std::string> RemoteLaunchArguments::split(const std::string& parameters)
{
    std::vector<std::string> arguments;
    std::string rest = trim(parameters);
    while (!rest.empty()) {
        bool quoted = false;
        size_t at = 0;
        for (; at < rest.size(); ++at) {
            if (rest[at] == '"') {
                quoted = !quoted;
            } else if (!quoted && isArgumentBlank(rest[at])) {
                break;
            }
        }
        arguments.push_back(rest.substr(0, at));
        // Trimming after each cut means rest never starts with a blank, so the next argument has
        // at least one character.
        rest = at < rest.size() ? trim(rest.substr(at + 1)) : std::string();
    }
    return arguments;
}

std::string RemoteLaunchArguments::rewrite(const std::string& argument)
{
    std::string out = argument;
    bool renamed = false;
    for (const Rename& rename : Renames) {
        const size_t fromLength = std::strlen(rename.from);
        const size_t toLength = std::strlen(rename.to);
        // The search goes on behind the inserted text, so a replacement is not itself searched
        // again.
        for (size_t at = out.find(rename.from); at != std::string::npos; at = out.find(rename.from, at + toLength)) {
            out.replace(at, fromLength, rename.to);
            renamed = true;
        }
    }
    if (renamed) {
        // -option:"value" reaches the client as -option:value.
        const size_t colon = out.find(':');
        // Needs two separate quote characters after the colon, hence the length of colon + 3. In
        // -sid:"42" the colon is at 4 and the size is 9, so two characters are kept and -sid:42
        // results; -sid:"" becomes -sid:.
        if (colon != std::string::npos && out.size() >= colon + 3 && out[colon + 1] == '"' && out.back() == '"') {
            out = out.substr(0, colon + 1) + out.substr(colon + 2, out.size() - colon - 3);
        }
    }
    return out;
}

std::vector<std::string> RemoteLaunchArguments::rewrite(const std::vector<std::string>& arguments)
{
    std::vector<std::string> out;
    out.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        out.push_back(rewrite(argument));
    }
    return out;
}

std::chrono::milliseconds RemoteLaunchArguments::launchDelay(double uptimeSeconds)
{
    // An uptime of exactly 90 already gets the short delay; 89.9 and -1 get the long one.
    return uptimeSeconds >= 0 && uptimeSeconds >= 90.0 ? std::chrono::milliseconds(1000)
                                                        : std::chrono::milliseconds(12000);
}

}  // namespace FSpace
