// Starts the installed installer in removal mode and ends at once: the
// removal runs in the installer and its helper.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"
#include "KmoChildProcess.h"
#include "PHAgent.h"
#include "PlatProcess.h"
#include "PlatProgramSwitches.h"
#include "stringconversion.h"

namespace {

void openLog()
{
    if (::geteuid() == 0) {
        // Root's log folder is made 0755 (never world-writable) before logging opens.
        FSpace::PHOpenHelperLog(0x102, 0, "KmoRSUninstaller");
        return;
    }
    // A user may not write root's log folder, and a file of hers there
    // would be hers to change.
    static const std::string folder = NSStringFromFWString(FSpace::FSysInfoPaths::getUserLogDirW()).value_or("");
    CNSInitLog(0x102, 0, "KmoRSUninstaller", folder.c_str());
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

constexpr const char* Usage =
    "Usage: KmoRemovalTool\n"
    "Starts the installed installer (/usr/libexec/kalmo/KmoSetupApp -uninstall YES) in a\n"
    "session of its own, which removes the system, and ends at once; it takes no options.\n"
    "  -h, --help   print this text and exit\n"
    "An unknown switch ends it with status 2.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            FSpace::Platform::answerProgramSwitches(argc, argv, "KmoRemovalTool", Usage)) {
        return *answered;
    }
    openLog();
    const std::string path = FSpace::FSysRoot::path("/usr/libexec/kalmo/KmoSetupApp").c_str();
    const std::vector<std::string> arguments{"-uninstall", "YES"};
    CNSLog("Running uninstall script: %s, args: %s", path.c_str(), listText(arguments).c_str());
    // Not awaited: the removal outlives the tool. Its own session keeps it
    // running when the terminal the tool was started from closes.
    FSpace::KmoChildProcess installer;
    const int error = installer.start(path, arguments, FSpace::KmoChildProcess::Output::Discard, true);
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
