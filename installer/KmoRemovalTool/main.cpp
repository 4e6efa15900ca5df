// Starts the installed installer in removal mode and ends at once: the
// removal runs in the installer and its helper.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"
#include "PHAgent.h"
#include "PlatProcess.h"
#include "stringconversion.h"

extern char** environ;

namespace {

void openLog()
{
    if (::geteuid() == 0) {
        // Root's log folder is made 0755 (never world-writable) before logging opens.
        FSpace::PHOpenHelperLog(0x102, 0, "KmoRSUninstaller");
        return;
    }
    static const std::string folder = NSStringFromFWString(FSpace::FSysInfoPaths::getUserLogDirW()).value_or("");
    CNSInitLog(0x102, 0, "KmoRSUninstaller", folder.c_str());
}

// The child runs in a session of its own, so that closing the terminal the
// tool was started from does not end a removal; its outputs go nowhere.
int spawnDetached(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The installer sets its own signal dispositions at start.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

std::string listText(const std::vector<std::string>& arguments)
{
    std::string out = "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += arguments[i];
    }
    return out + ")";
}

}  // namespace

int main()
{
    openLog();
    const std::string path = FSpace::FSysRoot::path("/usr/libexec/kalmo/KmoSetupApp").c_str();
    const std::vector<std::string> arguments{"-uninstall", "YES"};
    CNSLog("Running uninstall script: %s, args: %s", path.c_str(), listText(arguments).c_str());
    const int error = spawnDetached(path, arguments);
    if (error != 0) {
        CNSLog("KmoRemovalTool: Failed to launch uninstaller task:%s, exception:posix_spawn reason:%s "
               "userinfo:{errno = %d}",
               path.c_str(), std::strerror(error), error);
        std::string stack;
        for (const std::string& symbol : FSpace::Platform::callStackSymbols()) {
            stack += "\n" + symbol;
        }
        OCNSLog("stack:%s", stack.c_str());
    }
    return 0;
}
