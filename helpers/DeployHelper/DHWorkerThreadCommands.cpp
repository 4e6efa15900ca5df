/*
 * Carries out the commands a client sends to the helper, one message at a time. A message passes
 * through processCommandMessage, which picks the user, asks for authorization where the command
 * calls for it, runs the matching branch and answers with a status through notifyCommand. The
 * small readers above it turn loosely typed message fields into plain values and fall back to 0,
 * false or no value instead of failing. Removing the installer agent breaks the usual order: it
 * answers first and works afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "CNSLog.h"
#include "DHWorkerThread.h"
#include "FSysRoot.h"
#include "PHSpawn.h"

namespace FSpace {

namespace {

// The one action name that Install, Update, Uninstall and Reboot are all authorized under.
constexpr const char* InstallAction = "com.kalmo.remote.install";
// Goes back to the client as the command's status when authorizeAction refuses.
constexpr int32_t NotAuthorized = -60006;

// An integer argument, saturated to 32 bits; anything else is 0.
int32_t integerArgument(const PHMessage& message, const char* key)
{
    const auto item = message.find(key);
    if (item == message.end() || !item->is_number()) {
        return 0;
    }
    // Unsigned values are tested first because the is_number_integer test below also accepts them,
    // and reading one above the int64 range as signed would turn it negative. Example: 3000000000
    // becomes 2147483647.
    if (item->is_number_unsigned()) {
        const uint64_t value = item->get<uint64_t>();
        return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(value);
    }
    if (item->is_number_integer()) {
        const int64_t value = item->get<int64_t>();
        return value > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
               : value < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                             : static_cast<int32_t>(value);
    }
    // What is left is a floating point number, whose fraction the cast drops: 1.9 gives 1.
    const double value = item->get<double>();
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (value != value) {
        return 0;
    }
    return value >= std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
           : value <= std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                          : static_cast<int32_t>(value);
}

// A missing key and a value of another type look the same to the caller: no value. An empty string
// is still a value.
std::optional<std::string> textArgument(const PHMessage& message, const char* key)
{
    const auto item = message.find(key);
    return item != message.end() && item->is_string() ? std::optional<std::string>(item->get<std::string>())
                                                       : std::nullopt;
}

// Accepts a boolean or a nonzero number, so true, 1 and 0.5 all set the flag; a string such as
// "true" does not.
bool flagArgument(const PHMessage& message, const char* key)
{
    const auto item = message.find(key);
    if (item == message.end()) {
        return false;
    }
    return item->is_boolean() ? item->get<bool>() : item->is_number() && item->get<double>() != 0;
}

}  // namespace

void DHWorkerThread::notifyProgress(const std::string& info, double percent)
{
    sendClientMessage(PHMessage{{"Event", "Progress"}, {"percentCompleted", percent}, {"info", info}});
}

// Returns false only after UninstallInstallerAgent, true for everything else, even when the
// command failed: failure travels in the status. The message must hold "Cmd", which is read
// without a fallback.
bool DHWorkerThread::processCommandMessage(const PHMessage& message)
{
    CNSLog("Processing command: %s", logText(message).c_str());
    const PHMessage& command = message.at("Cmd");
    const std::string name = command.is_string() ? command.get<std::string>() : std::string();
    // A user's own uid decides who joins the group, never what it claims.
    const int32_t user = peer().uid == 0 ? integerArgument(message, "LoggedInUser") : static_cast<int32_t>(peer().uid);
    int32_t status = 0;
    const bool rootCommand = name == "Install" || name == "Update" || name == "Uninstall" || name == "Reboot";
    // A refusal takes this branch in place of the command's own, so nothing is run but the client
    // still gets its answer at the end.
    if (rootCommand && !authorizeAction(InstallAction)) {
        status = NotAuthorized;
    } else if (name == "Install" || name == "Update") {
        const bool update = name == "Update";
        const std::optional<std::string> package = textArgument(message, "InstallerPackage");
        const auto proxies = message.find("ProxyEnvironment");
        // A missing package path is handed on as an empty string. An update never passes
        // RegisterParentFolder, even if the message has one.
        status = installPackage(package.value_or(""), user,
                                update ? std::nullopt : textArgument(message, "RegisterParentFolder"), update,
                                proxies != message.end() ? *proxies : PHMessage());
        if (status != 0) {
            CNSLog(update ? "Failed to update service package, status: %d" : "Failed to install service package, status: %d",
                   status);
        }
    } else if (name == "Uninstall") {
        if (!uninstallPackageForUser(user, flagArgument(message, "RemoveBackups"))) {
            CNSLog("Failed to uninstall service package.");
            status = -1;
        }
    } else if (name == "UninstallInstallerAgent") {
        // Needed before instBinDir is used below, as this call is what fills it.
        setupCommomPathsForPackage(std::nullopt);
        // Stopping the helper's unit ends this process and its children:
        // the answer goes first, the removal runs outside the unit.
        notifyCommand(command, 0, std::nullopt, std::nullopt);
        const std::string script = instBinDir + "/UninstallDHAgent.sh";
        std::vector<std::string> argv{FSysRoot::path("/usr/bin/systemd-run").c_str(), "--no-block", "--collect", "--"};
        struct stat scriptStatus{};
        // Without an installed script, the units are simply stopped. The socket is named with the
        // service so that a new connection can't start the service again.
        if (::stat(script.c_str(), &scriptStatus) == 0) {
            argv.push_back(script);
            CNSLog("Running uninstall script: %s, args: %s", script.c_str(), "()");
        } else {
            argv.insert(argv.end(), {LaunchdController::systemctlPath(), "--quiet", "stop", "com.kalmo.remote.DeployHelper.socket",
                                     "com.kalmo.remote.DeployHelper.service"});
        }
        pid_t child = -1;
        const int error = PHSpawn(argv.front(), argv, -1, child);
        // With --no-block, systemd-run returns once the job is queued, so this wait does not cover
        // the removal itself. A failure here is only logged, the answer having already gone out.
        if (error != 0 || PHWaitForExit(child) != 0) {
            CNSLog("Couldn't uninstall installer agent: %s, args: %s", error != 0 ? std::strerror(error) : "failed",
                   script.c_str());
        }
        return false;
    } else if (name == "Reboot") {
        if (!m_launchd.rebootSystem()) {
            CNSLog("Failed to reboot system.");
            status = -1;
        }
    }
    notifyCommand(command, status, std::nullopt, std::nullopt);
    return true;
}

}  // namespace FSpace
