// The PAC helper's answer line as the proxy settings read it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PacAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Tal::PacProxy proxy;
    if (Tal::readPacAnswer(std::string_view(reinterpret_cast<const char*>(data), size), proxy)) {
        // A found proxy always has a host.
        if (proxy.host.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
