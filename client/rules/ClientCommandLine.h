// What the client takes from its command line. Reading is pure: the caller
// applies the result (log folder, log book type, configuration folder).
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace FSpace::Client {

struct ClientCommandLine {
    std::optional<std::string> sessionId;        // "-sid", kept as text until the join reads it
    std::optional<std::string> sessionClientName; // "-sessionclientname", never empty
    std::optional<std::string> connection;        // "-connection"
    std::optional<std::string> transferLogFolder; // "-transferlog", quotes removed
    bool useConfigXml = false;                    // "-useconfigxml" (bare)
    std::optional<std::string> proxyConfig;       // "-proxyconfig", unused but handed on at a reboot
    std::optional<std::string> restartRecord;     // "-restartrecord": an update's record to resume from
    bool help = false;                            // "--help" or "-h" (bare)
    bool remoteAccess = false;                    // "-remoteaccess" (bare): started by the service for a remote start
    // Arguments of no known name, in order ("-proxyconfig" is known).
    std::vector<std::string> unknownArguments;
    // Every argument after the program, joined by single blanks.
    std::string parameters;
    // The debug lines reading them gives, in order: "Found Session-ID: ",
    // "Found Session-Name: ", "Found Connection-Name: " and "Found
    // TransferLog: " with the raw value of each such argument, last
    // "Cmd-Line Parameters: " with the parameters.
    std::vector<std::string> logLines;

    // Log book type the "-transferlog" argument asks for, 0 when absent.
    int logBookType() const { return transferLogFolder ? 1 : 0; }
};

// Reads `arguments` as QCoreApplication::arguments() gives them: the first is
// the program and is skipped. Each argument splits at ":" into a name and a
// value that ends at the next ":"; names compare without letter case. A later
// argument of the same name wins. Unknown arguments change nothing but are
// listed, for the caller to name.
ClientCommandLine tryReadCmdLineParameters(const std::vector<std::string>& arguments);

// The options text "--help" prints.
std::string commandLineUsage(const std::string& program);

}  // namespace FSpace::Client
