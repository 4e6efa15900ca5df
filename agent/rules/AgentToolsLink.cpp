/*
 * Makes sure the user's Applications folder holds a link to the installed tools, creating that
 * folder when it is missing.
 */
#include "AgentToolsLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "CNSLog.h"
#include "FSysRoot.h"

namespace FSpace {

void agentVerifyToolsLink(const std::string& home)
{
    const std::string applications = home + "/Applications";
    const std::string link = applications + "/KmoRemotedTools";
    struct stat found {};
    // lstat looks at the entry itself, so a link counts as present even when its target is gone.
    if (::lstat(link.c_str(), &found) == 0) {
        if (S_ISLNK(found.st_mode)) {
            return;
        }
        if (S_ISDIR(found.st_mode)) {
            // Links inside are removed, never followed.
            std::error_code error;
            std::filesystem::remove_all(link, error);
        }
    }
    struct stat folder {};
    // stat follows links, so an Applications that is itself a link to a folder is accepted. mkdir
    // makes one level only, so the home folder must exist.
    if (::stat(applications.c_str(), &folder) != 0 && ::mkdir(applications.c_str(), 0755) != 0) {
        CNSLog("Failed to create user specific Applications folder: %s, error: %s", applications.c_str(),
               std::strerror(errno));
    }
    // A file in the way keeps its place: the failure says nothing.
    (void)::symlink(FSysRoot::path("/var/lib/com.kalmo.remote/tools").c_str(), link.c_str());
}

}  // namespace FSpace
