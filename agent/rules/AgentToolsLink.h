#pragma once

// The link to the installed tools folder in the user's Applications
// folder: ~/Applications/KmoRemotedTools -> <root>/var/lib/com.kalmo.remote/tools.
// A link already there stays, wherever it points; a real folder is
// replaced by the link; a file is left alone.

#include <string>

namespace FSpace {

// home: the user's home folder; the target comes from the root prefix.
void agentVerifyToolsLink(const std::string& home);

}  // namespace FSpace
