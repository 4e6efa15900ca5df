// The language file is read at start-up from the configuration folder: any
// bytes give a table (possibly empty), never a crash, and every lookup of
// what was loaded answers.

#include <cstddef>
#include <cstdint>

#include "CNSLog.h"
#include "FFLocalizedText.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Parse failures are logged; keep them off the fuzzer's output.
    CNSInitLog(0, -1, "fuzz", nullptr);
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"de-AT", "fr"}; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::unique_ptr<FFLocalizedText> text = FFLocalizedText::fromData(data, size);
    for (const auto& [key, value] : text->theTextMap()) {
        if (text->stringForKey(key) != value) {
            __builtin_trap();
        }
        text->stringForKey_withReplacements(key, {{"x", "%1"}});
    }
    text->allStringsForKey("BAR_TAB_TELCO_INFO");
    return 0;
}
