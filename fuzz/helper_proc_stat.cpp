// A process's stat line comes from the kernel, but its command name is the
// process's own choice: the start time is found after the last ")" only.

#include <cstddef>
#include <cstdint>
#include <string>

#include "PHPeerCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<uint64_t> start = FSpace::PHStartTimeFromStat(text);
    // The same fields after a name that holds the whole input.
    const std::string named = "1 (" + text + ") S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19";
    const std::optional<uint64_t> after = FSpace::PHStartTimeFromStat(named);
    if (after != std::optional<uint64_t>(4242)) {
        __builtin_trap();
    }
    (void)start;
    return 0;
}
