// Start parameters come from the module configuration file: any text gives
// a consistent settings record, never a crash.

#include <cstddef>
#include <cstdint>

#include "CNSLog.h"
#include "SessionStartParams.h"
#include "wide_text_fuzz.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Skipped items are logged; keep them off the fuzzer's output.
    CNSInitLog(0, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkWideReadings(data, size, [](const std::wstring& text) {
        FSessionSettings settings;
        settings.iDisabledProtocols = 9;
        updateSettingsWithStartParams(settings, FGStr<wchar_t>(text.c_str()));
        // Untouched, or a bit set of the three protocols.
        const bool protocolsValid = settings.iDisabledProtocols == 9 ||
                                    (settings.iDisabledProtocols >= 0 && settings.iDisabledProtocols <= 7);
        // The fast variants only ever come from a transport list.
        const bool fastFromList = (!settings.bFastHttp && !settings.bFastHttps) || settings.iDisabledProtocols != 9;
        if (!protocolsValid || !fastFromList) {
            __builtin_trap();
        }
    });
    return 0;
}
