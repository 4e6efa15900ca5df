// The administrator's "settings.xml" as the remote service scans it: any
// text, whatever comes before its root element. Besides staying within the
// input: a pausable service never has the access interval on, and the flags
// read the same after a declaration and a comment put in front.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "RemoteServiceSettings.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<RemoteServiceSettings::AdminFlags> flags = RemoteServiceSettings::scanSettingsFile(text);
    if (flags) {
        check(!(flags->canPauseService && flags->canChangeAccessInterval));
    }
    const std::optional<RemoteServiceSettings::AdminFlags> again =
        RemoteServiceSettings::scanSettingsFile("<?xml version=\"1.0\"?>\n<!-- written by hand -->\n" + text);
    check(flags.has_value() == again.has_value());
    if (flags && again) {
        check(flags->canChangeTransferLog == again->canChangeTransferLog &&
              flags->canChangeSessionLog == again->canChangeSessionLog &&
              flags->canChangeAccessInterval == again->canChangeAccessInterval &&
              flags->canPauseService == again->canPauseService);
    }
    return 0;
}
