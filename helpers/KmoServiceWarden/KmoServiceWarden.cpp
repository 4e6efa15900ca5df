/*
 * Turns each command message on a worker's connection into a service start, stop or restart, or
 * into the run of one program from the tools folder. A command passes through
 * processCommandMessage, which asks authorizeAction first, then acts through LaunchdController or
 * through runnableTask and runTask, and answers with notifyCommand. runnableTask yields a resolved
 * path, and that path, not the client's text, is what runTask launches. A launch failure leaves by
 * exception, so that command gets no completion reply.
 */
#include "KmoServiceWarden.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FType.h"
#include "FUniqueFd.h"
#include "PHSpawn.h"

namespace FSpace {

namespace {

constexpr const char* ServiceControlAction = "com.kalmo.remote.service-control";
constexpr const char* ExecuteTaskAction = "com.kalmo.remote.execute-task";
constexpr int32_t NotAuthorized = -60006;

// With no prefix the owner must be uid 0. Under a prefix it is the effective user, so a test tree
// passes with the ownership its creator gave it.
uid_t expectedOwner()
{
    return FSysRoot::prefix().isEmpty() ? 0 : ::geteuid();
}

// Mode 0755 passes; 0775 fails on the group write bit and 0757 on the one for others.
bool ownedAlone(const struct stat& status)
{
    return status.st_uid == expectedOwner() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Symbolic links and ".." are resolved here. A path that does not exist or cannot be resolved
// gives an empty string, which callers must test for.
std::string realPathOf(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

std::unique_ptr<PHWorkerThread> KmoServiceWarden::createWorkerThreadForSocket(int fd)
{
    return std::make_unique<SCWorkerThread>(fd, version());
}

std::string SCWorkerThread::toolsFolder()
{
    return FSysRoot::path("/var/lib/com.kalmo.remote/tools").c_str();
}

// Both paths are resolved before they are compared, so a link inside the folder is judged by its
// target. The order matters: each stat fills the structure that the following ownedAlone reads.
// The execute bit is not tested, so a 0644 file passes here and fails at launch. On success reason
// keeps its old text.
std::optional<std::string> SCWorkerThread::runnableTask(const std::string& task, std::string& reason)
{
    const std::string folder = realPathOf(toolsFolder());
    const std::string real = realPathOf(task);
    struct stat folderStatus{};
    struct stat status{};
    if (folder.empty() || ::stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
        !ownedAlone(folderStatus)) {
        reason = "no tools folder of root's";
    } else if (real.empty() || real.rfind('/') != folder.size() || real.compare(0, folder.size(), folder) != 0) {
        reason = "not a program of the tools folder";
    } else if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = "not a regular file";
    } else if (!ownedAlone(status)) {
        reason = "not root's alone";
    } else {
        return real;
    }
    return std::nullopt;
}

int32_t SCWorkerThread::runTask(const std::string& path, const std::vector<std::string>& arguments,
                                std::string& output) const
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw FException("Failed to create task pipe");
    }
    const FUniqueFd readEnd(pipeFds[0]);
    FUniqueFd writeEnd(pipeFds[1]);
    // The path itself goes first, as argv[0]; the client's arguments follow.
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = -1;
    const int error = PHSpawn(path, words, pipeFds[1], child);
    // The parent's copy of the write end has to go before the loop, or read would never report the
    // end of the output.
    writeEnd.reset();
    if (error != 0) {
        throw FException("Failed to launch task", path.c_str(), std::strerror(error));
    }
    output.reserve(8192);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Read to the end so the task never blocks on a full pipe; keep the bound.
        const size_t room = MaxTaskOutput - std::min(output.size(), MaxTaskOutput);
        output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    return PHWaitForExit(child);
}

int32_t SCWorkerThread::startService(std::string& errorText) const
{
    return m_launchd.startDaemon(KmoServiceWarden::ServiceLabel, &errorText);
}

// The search by "com.kalmo.remote" can match other processes too, so the command line decides. The
// first match is stopped and its status returned; finding none counts as success, which lets a
// restart go on to the start.
int32_t SCWorkerThread::stopService(std::string& errorText) const
{
    const std::vector<LCProcessInfo> processes = m_launchd.findRunningProcessesMatching("com.kalmo.remote", nullptr);
    for (const LCProcessInfo& process : processes) {
        if (process.command().find("KmoHostService") != std::string::npos) {
            return m_launchd.stopSystemService(KmoServiceWarden::ServiceLabel, process.pid().c_str(),
                                               process.userId().c_str(), &errorText);
        }
    }
    return 0;
}

// A command with another name, or a "Cmd" that is not a string, falls through both branches and is
// completed with status 0 and no error text.
bool SCWorkerThread::processCommandMessage(const PHMessage& message)
{
    CNSDbgLog("Processing command: %s", logText(message).c_str());
    const PHMessage& command = message.at("Cmd");
    const std::string name = command.is_string() ? command.get<std::string>() : std::string();
    std::string errorText;
    errorText.reserve(512);
    int32_t status = 0;
    std::optional<PHMessage> response;
    if (name == "StartService" || name == "StopService" || name == "RestartService") {
        if (!authorizeAction(ServiceControlAction)) {
            status = NotAuthorized;
        } else if (name == "StartService") {
            status = startService(errorText);
            if (status != 0) {
                CNSLog("Failed to start KmoHostService, status: %d, error: %s", status, errorText.c_str());
            }
        } else if (name == "StopService") {
            status = stopService(errorText);
            if (status != 0) {
                CNSLog("Failed to stop KmoHostService, status: %d, error: %s", status, errorText.c_str());
            }
        } else {
            // A failed stop skips the start. The two statuses are folded into 0 or -1, while
            // errorText keeps the details for the reply.
            status = stopService(errorText) == 0 && startService(errorText) == 0 ? 0 : -1;
            if (status != 0) {
                CNSLog("Failed to restart KmoHostService.");
            }
        }
    } else if (name == "ExecuteTask") {
        const auto requestId = message.find("requestId");
        const PHMessage request = requestId != message.end() ? *requestId : PHMessage(-1);
        std::string output;
        const auto task = message.find("task");
        const auto args = message.find("args");
        std::vector<std::string> arguments;
        // "args" may be left out, but if present it must be an array of strings. One bad element
        // makes the whole request malformed, and the arguments gathered before it go unused.
        bool wellFormed = task != message.end() && task->is_string();
        if (args != message.end()) {
            wellFormed = wellFormed && args->is_array();
            for (const PHMessage& argument : wellFormed ? *args : PHMessage::array()) {
                wellFormed = wellFormed && argument.is_string();
                if (wellFormed) {
                    arguments.push_back(argument.get<std::string>());
                }
            }
        }
        std::string reason = "malformed request";
        const std::optional<std::string> path =
            wellFormed ? runnableTask(task->get<std::string>(), reason) : std::nullopt;
        // Authorization is tested ahead of the path result, so a refused caller gets NotAuthorized
        // even for a malformed request. For an authorized one the detailed reason goes to the log
        // and the reply says just "ExecuteTask refused".
        if (!authorizeAction(ExecuteTaskAction)) {
            status = NotAuthorized;
        } else if (!path) {
            CNSLog("ExecuteTask refused: %s: %s", wellFormed ? task->get<std::string>().c_str() : "", reason.c_str());
            status = -1;
            errorText = "ExecuteTask refused";
        } else {
            status = runTask(*path, arguments, output);
            if (!output.empty()) {
                CNSLog("Launched Task: '%s' returned: %s", path->c_str(), output.c_str());
            }
        }
        // Refusals carry this response as well, with empty output, so the client can match them by
        // requestId; -1 stands in when it sent none.
        response = PHMessage{{"requestId", request}, {"result", {{"taskOutput", output}}}};
    }
    notifyCommand(command, status, PHMessage(errorText), response);
    return true;
}

}  // namespace FSpace
