/*
 * Works on strings around a launch: it cuts an invitation out of a program path, rebuilds options
 * from a parsed command line, and resolves a folder setting to a path. The functions share no
 * state and read no file, so each result depends on the arguments alone.
 */
#include "AutoStartRules.h"

#include <algorithm>

namespace FSpace::Client {

std::string joinV2TextFromProgramPath(const std::string& programPath)
{
    const size_t slash = programPath.find_last_of('/');
    std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A dot at position 0 stays, or a name that merely starts with one would be emptied.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    const size_t marker = name.find("_i_");
    if (marker == std::string::npos)
        return {};
    // "app_i_ab-c.bin" has lost ".bin" by now; this step gives "ab-c", and the cut at the dash
    // leaves "ab".
    std::string text = name.substr(marker + 3);
    size_t end = text.find('-');
    if (end == std::string::npos)
        end = text.find(' ');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

std::string rebootCommandLine(const ClientCommandLine& commandLine)
{
    std::string line;
    const auto add = [&line](const char* option, const std::optional<std::string>& value) {
        if (!value)
            return;
        std::string bare = *value;
        // A quote left inside would end the quoted value early.
        bare.erase(std::remove(bare.begin(), bare.end(), '"'), bare.end());
        if (!line.empty())
            line += ' ';
        line += option;
        line += '"';
        line += bare;
        line += '"';
    };
    add("/sessionid:", commandLine.sessionId);
    add("/remoteuser:", commandLine.sessionClientName);
    add("/proxyconfig:", commandLine.proxyConfig);
    add("/transferlog:", commandLine.transferLogFolder);
    return line;
}

std::optional<std::string> sessionLogFolder(bool changeAllowed, bool enabled, const std::string& path,
                                            const std::string& home, const std::string& defaultFolder)
{
    if (!changeAllowed || !enabled)
        return std::nullopt;
    if (path.empty())
        return defaultFolder;
    if (path[0] == '/')
        return path;
    if (path.rfind("~/", 0) == 0)
        return home + "/" + path.substr(2);
    return defaultFolder + "/" + path;
}

}  // namespace FSpace::Client
