// The service's launch parameters, any bytes: the split gives no empty
// argument and none with a blank at either end, and the rewrite never
// leaves a service option behind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "RemoteLaunchArguments.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string parameters(reinterpret_cast<const char*>(data), size);
    for (const std::string& argument : RemoteLaunchArguments::split(parameters)) {
        const char first = argument.empty() ? ' ' : argument.front();
        const char last = argument.empty() ? ' ' : argument.back();
        if (first == ' ' || first == '\t' || last == ' ' || last == '\t') {
            __builtin_trap();
        }
        const std::string rewritten = RemoteLaunchArguments::rewrite(argument);
        if (rewritten.find("/sessionid:") != std::string::npos || rewritten.find("/remoteuser:") != std::string::npos) {
            __builtin_trap();
        }
    }
    (void)RemoteLaunchArguments::executablePath(parameters);
    return 0;
}
