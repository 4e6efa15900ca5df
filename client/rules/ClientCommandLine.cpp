/*
 * Sorts program arguments into a ClientCommandLine in a single pass. An argument without a colon
 * is matched against the bare switches, one with a colon against the options that take a value,
 * and whatever matches neither is collected as unknown. Log lines are gathered in the result
 * instead of being written, so reading has no side effects.
 */
#include "ClientCommandLine.h"

#include <algorithm>
#include <cctype>

namespace FSpace::Client {

namespace {

std::string lowered(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so each char passes through
    // unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string withoutQuotes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

}  // namespace

ClientCommandLine tryReadCmdLineParameters(const std::vector<std::string>& arguments)
{
    ClientCommandLine result;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i > 1)
            result.parameters += ' ';
        result.parameters += argument;
        // The colon alone picks the group: a bare "-sid" and a "-useconfigxml:1" both end up as
        // unknown.
        const size_t colon = argument.find(':');
        if (colon == std::string::npos) {
            const std::string name = lowered(argument);
            if (name == "-useconfigxml")
                result.useConfigXml = true;
            else if (name == "--help" || name == "-h")
                result.help = true;
            else if (name == "-remoteaccess")
                result.remoteAccess = true;
            else
                result.unknownArguments.push_back(argument);
            continue;
        }
        const std::string name = lowered(argument.substr(0, colon));
        const size_t end = argument.find(':', colon + 1);
        // For "-connection:a:b" the colons are at 11 and 13, so the value is 13 - 11 - 1 = 1
        // character, "a"; the rest is dropped.
        const std::string value = argument.substr(
            colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        if (name == "-sid") {
            // "-sid:" stores an empty string, which still counts as present.
            result.sessionId = value;
            result.logLines.push_back("Found Session-ID: " + value);
        } else if (name == "-sessionclientname") {
            result.logLines.push_back("Found Session-Name: " + value);
            // An empty name leaves an earlier one in place, though the log line above is added
            // either way.
            if (!value.empty())
                result.sessionClientName = value;
        } else if (name == "-connection") {
            result.connection = value;
            result.logLines.push_back("Found Connection-Name: " + value);
        } else if (name == "-transferlog") {
            result.logLines.push_back("Found TransferLog: " + value);
            // A value of nothing but quotes gives an empty folder that is still set, so
            // logBookType() returns 1.
            result.transferLogFolder = withoutQuotes(value);
        } else if (name == "-proxyconfig") {
            // This option and "-restartrecord" add no log line of their own; their values show up
            // only in the final parameters line.
            result.proxyConfig = value;
        } else if (name == "-restartrecord") {
            result.restartRecord = value;
        } else {
            result.unknownArguments.push_back(argument);
        }
    }
    // Added after the loop because parameters is complete only then; it appears even when no
    // arguments were given.
    result.logLines.push_back("Cmd-Line Parameters: " + result.parameters);
    return result;
}

std::string commandLineUsage(const std::string& program)
{
    // The option names are written out separately from the parser's comparisons, so renaming one
    // there means changing it here too.
    return "Usage: " + program + " [option]...\n"
           "  -sid:NUMBER               join the session NUMBER at launch\n"
           "  -sessionclientname:NAME   the participant name to join with\n"
           "  -connection:NAME          the connection the bridge uses\n"
           "  -transferlog:FOLDER       a session log file per session in FOLDER\n"
           "  -useconfigxml             read moduleconfig.xml beside the program\n"
           "  -restartrecord:FILE       resume the form an update left in FILE\n"
           "  -remoteaccess             the service's client for a remote start: shares\n"
           "                            unattended, as the session's settings allow\n"
           "  -h, --help                print these options and exit\n"
           "Arguments of other names are ignored. Without a display (DISPLAY) it ends\n"
           "with status 3.\n";
}

}  // namespace FSpace::Client
