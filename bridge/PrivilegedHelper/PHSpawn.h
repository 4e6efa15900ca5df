// Starting the programs a helper runs as root: pkcheck, a service tool, the
// unregister task. Standard input is the null device; the helper's own
// environment is passed on.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace FSpace {

// Starts path with argv (argv[0] included); output, when not -1, becomes
// standard output and standard error. 0 with child set, or the error number.
int PHSpawn(const std::string& path, std::vector<std::string> argv, int output, pid_t& child);
// Waits for the child: its exit status, -1 when a signal ended it.
int PHWaitForExit(pid_t child);

}  // namespace FSpace
