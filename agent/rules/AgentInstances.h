#pragma once

// Other running instances of the agent: processes that run the same
// executable file (device and inode, as /proc/<pid>/exe names it) under
// the same effective user. Whether one shares our login session is the
// caller's test.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace {

struct AgentProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Process folders beyond this many are not looked at.
constexpr size_t AgentMaxProcesses = 65536;

// The pid a /proc entry names: decimal digits without a leading zero,
// within pid_t; 0 for any other name.
pid_t agentProcEntryPid(const char* name);
// This process under procRoot (the root's "/proc"); false when its
// executable cannot be read there.
bool agentOwnProcess(const std::string& procRoot, AgentProcess& own);
// The processes other than own that run own's executable as own's user,
// in the order the folder lists them.
std::vector<AgentProcess> agentSameProgramProcesses(const std::string& procRoot, const AgentProcess& own);
// A process descriptor (pidfd) of found while procRoot still shows its pid
// running that executable as that user: signalled through it, the signal
// cannot reach a process that took the pid over since. Empty once it has
// ended or its pid runs something else.
FUniqueFd agentHoldProcess(const std::string& procRoot, const AgentProcess& found);

}  // namespace FSpace
