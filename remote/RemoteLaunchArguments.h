#pragma once

// How the service's "ExecuteProcess" command becomes the client's command
// line: the executable path without quote characters, the parameters split
// at blanks outside double quotes, the service's options renamed to the
// client's, and the delay before the start.

#include <chrono>
#include <string>
#include <vector>

namespace FSpace {

class RemoteLaunchArguments {
public:
    // Every double quote removed.
    static std::string executablePath(const std::string& executable);
    // Trimmed of blanks and tabs, then split at the first blank or tab
    // outside double quotes, repeatedly; quote characters stay, runs of
    // blanks give no empty argument.
    static std::vector<std::string> split(const std::string& parameters);
    // "/sessionid:" to "-sid:", "/remoteuser:" to "-sessionclientname:",
    // "/proxyconfig:" to "-proxyconfig:", "/transferlog:" to
    // "-transferlog:", each occurrence, in that order. An option's value in
    // double quotes loses them, as the client takes each argument whole.
    static std::string rewrite(const std::string& argument);
    static std::vector<std::string> rewrite(const std::vector<std::string>& arguments);
    // 12 s while the system has been up for less than 90 s (or the uptime
    // is unknown: negative), else 1 s.
    static std::chrono::milliseconds launchDelay(double uptimeSeconds);
};

}  // namespace FSpace
