// The preference file's reader, any bytes: it never crashes, and whatever it
// accepts writes out to a file that reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "PrefsPlist.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PrefsValue root;
    std::string error;
    if (!PrefsPlist::parse(reinterpret_cast<const char*>(data), size, root, error)) {
        return 0;
    }
    for (const auto& entry : root.dict) {
        (void)PrefsPlist::number(entry.value);
        (void)PrefsPlist::text(entry.value);
    }
    const std::string written = PrefsPlist::write(root);
    PrefsValue again;
    if (!PrefsPlist::parse(written.data(), written.size(), again, error) || PrefsPlist::write(again) != written) {
        __builtin_trap();
    }
    return 0;
}
