#include "AgentFolderOpener.h"

#include <cstring>

#include "CNSLog.h"
#include "KmoChildProcess.h"

namespace FSpace {

void agentLogOpenFolderFailure(const std::string& folder, const std::string& error)
{
    CNSLog("Failed to open folder '%s' via Finder, error: %s", folder.c_str(), error.c_str());
}

bool agentOpenFolder(const std::string& opener, const std::string& folder)
{
    KmoChildProcess child;
    if (const int error = child.start(opener, {folder}); error != 0) {
        agentLogOpenFolderFailure(folder, std::strerror(error));
        return false;
    }
    // xdg-open's status says whether a viewer took the folder; a status
    // that cannot be told counts as none.
    const int status = child.waitForEnd();
    if (status > 0) {
        agentLogOpenFolderFailure(folder, "exit status " + std::to_string(status));
        return false;
    }
    return true;
}

}  // namespace FSpace
