// The instance check's reading of /proc entry names, any bytes: a pid is
// positive, and printed again it gives the same name (up to a NUL).

#include <cstddef>
#include <cstdint>
#include <string>

#include "AgentInstances.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const pid_t pid = FSpace::agentProcEntryPid(name.c_str());
    if (pid < 0 || (pid > 0 && std::to_string(pid) != std::string(name.c_str()))) {
        __builtin_trap();
    }
    return 0;
}
