// Received headers are scrubbed of secrets before they are logged, whatever
// a peer sends. Besides not crashing: the result only leaves bytes out,
// never adds or reorders any, and scrubbing it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComHeaderScrub.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::string scrub(const std::string& text)
{
    const FMStr<char> out = FComScrubHeader(text.data(), static_cast<long>(text.size()));
    return std::string(out.c_str(), static_cast<size_t>(out.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string once = scrub(text);
    check(once.size() <= text.size());
    size_t next = 0;
    for (const char c : once) {
        next = text.find(c, next);
        check(next != std::string::npos);
        ++next;
    }
    check(scrub(once) == once);
    return 0;
}
