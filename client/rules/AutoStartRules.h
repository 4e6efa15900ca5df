// What the client reads at launch besides its options: an invitation in the
// program's name, and the command line handed to the service for the client
// it starts after a reboot.
#pragma once
#include "ClientCommandLine.h"

#include <optional>
#include <string>

namespace FSpace::Client {

// The invitation text in a program path: in the last path part without its
// extension, the text after the first "_i_", cut before its first "-", else
// before its first blank. Empty without "_i_" or when nothing follows it.
std::string joinV2TextFromProgramPath(const std::string& programPath);

// The "CommandLine" of a reboot request: the session number, the name, the
// proxy configuration and the transfer-log folder as the service's options
// ("/sessionid:", "/remoteuser:", "/proxyconfig:", "/transferlog:"), each
// value in double quotes so that blanks stay inside it; quote characters in
// a value are dropped (the reader takes none). Absent values are left out.
std::string rebootCommandLine(const ClientCommandLine& commandLine);

// The session-log folder the service's settings choose for this user: none
// unless the user may change the session log and it is enabled. An empty
// path gives defaultFolder; "/..." is taken as it is; "~/..." lies in home;
// any other path lies in defaultFolder.
std::optional<std::string> sessionLogFolder(bool changeAllowed, bool enabled, const std::string& path,
                                            const std::string& home, const std::string& defaultFolder);

}  // namespace FSpace::Client
