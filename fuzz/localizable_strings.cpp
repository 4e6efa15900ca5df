// The system texts ("Localizable.strings") are read from the resources
// folder: any bytes give the pairs before the first malformed entry, never a
// crash or a read past the end.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CNSLog.h"
#include "FFLocalizedText.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CNSInitLog(0, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<char> bytes(data, data + size);
    const auto pairs = FFLocalizedText::readStringsData(bytes.data(), bytes.size());
    size_t total = 0;
    for (const auto& [key, value] : pairs) {
        total += key.size() + value.size();
    }
    if (total > size) {
        __builtin_trap();
    }
    return 0;
}
