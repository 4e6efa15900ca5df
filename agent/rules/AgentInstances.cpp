/*
 * Finds processes by comparing what the proc folder shows of them: the folder's owner and the
 * device and inode behind the exe link. The caller's own record is taken first and serves as the
 * pattern for the scan. A match is only a snapshot, so it has to be turned into a held descriptor,
 * which repeats the comparison, before it is acted on.
 */
#include "AgentInstances.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace FSpace {

namespace {

// Who runs what: the folder's owner is the process's effective user, and
// stat of its "exe" link is the file the process runs.
bool agentProcessOf(const std::string& procRoot, const std::string& entry, pid_t pid, AgentProcess& found)
{
    struct stat folder {};
    struct stat program {};
    const std::string path = procRoot + "/" + entry;
    // A process can end between the listing and these calls, so a failed stat means no match;
    // found is written only after both succeed.
    if (::stat(path.c_str(), &folder) != 0 || ::stat((path + "/exe").c_str(), &program) != 0) {
        return false;
    }
    found.pid = pid;
    found.uid = folder.st_uid;
    found.device = program.st_dev;
    found.inode = program.st_ino;
    return true;
}

}  // namespace

pid_t agentProcEntryPid(const char* name)
{
    // The empty name fails here too, as its terminator sorts below '1'.
    if (name == nullptr || name[0] < '1' || name[0] > '9') {
        return 0;
    }
    long long value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return 0;
        }
        value = value * 10 + (*c - '0');
        // Tested after each digit, so value cannot overflow however long the name is: 2147483647
        // passes and 2147483648 gives 0.
        if (value > INT_MAX) {
            return 0;
        }
    }
    return static_cast<pid_t>(value);
}

bool agentOwnProcess(const std::string& procRoot, AgentProcess& own)
{
    const pid_t pid = ::getpid();
    if (!agentProcessOf(procRoot, std::to_string(pid), pid, own)) {
        return false;
    }
    // Linux may show root as the owner of a process folder, so the own user is asked of the kernel
    // directly.
    own.uid = ::geteuid();
    return true;
}

std::vector<AgentProcess> agentSameProgramProcesses(const std::string& procRoot, const AgentProcess& own)
{
    std::vector<AgentProcess> found;
    DIR* folder = ::opendir(procRoot.c_str());
    if (folder == nullptr) {
        return found;
    }
    size_t seen = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Counts every entry read, including names that are no pid, so the limit bounds the scan
        // and not the matches.
        if (++seen > AgentMaxProcesses) {
            break;
        }
        const pid_t pid = agentProcEntryPid(entry->d_name);
        AgentProcess process;
        if (pid == 0 || pid == own.pid || !agentProcessOf(procRoot, entry->d_name, pid, process)) {
            continue;
        }
        if (process.uid == own.uid && process.device == own.device && process.inode == own.inode) {
            found.push_back(process);
        }
    }
    ::closedir(folder);
    return found;
}

FUniqueFd agentHoldProcess(const std::string& procRoot, const AgentProcess& found)
{
    FUniqueFd held(static_cast<int>(::syscall(SYS_pidfd_open, found.pid, 0)));
    AgentProcess now;
    // Checked after the open: what the descriptor holds is what runs there now.
    if (!held || !agentProcessOf(procRoot, std::to_string(found.pid), found.pid, now) || now.uid != found.uid ||
        now.device != found.device || now.inode != found.inode) {
        return FUniqueFd();
    }
    return held;
}

}  // namespace FSpace
