// The module configuration is read from a file at start-up: any bytes give
// either a settings object or none, never a crash, and an object read is a
// whole record that copies.

#include <cstddef>
#include <cstdint>

#include "CNSLog.h"
#include "FOCSettings.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Parse failures are logged; keep them off the fuzzer's output.
    CNSInitLog(0, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FRef<FOCSettings> settings = FOCSettings::fromData(data, size);
    if (settings.isNull()) {
        return 0;
    }
    const Customization copy(settings->getSettingsClass());
    if (copy.MemberCount() != 606 || copy.telcoEntries.ArrayItemCount() !=
                                         settings->getSettingsClass().telcoEntries.ArrayItemCount()) {
        __builtin_trap();
    }
    return 0;
}
