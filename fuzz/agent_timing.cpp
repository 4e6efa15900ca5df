// The agent's timing profile from any text: every value is its default or
// within the bound, a text past the limit changes nothing, and reading the
// same text twice gives the same profile.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KmoAgentTiming.h"

using namespace FSpace;

namespace {

bool sameTiming(const KmoAgentTiming& a, const KmoAgentTiming& b)
{
    return a.poll == b.poll && a.registrationAge == b.registrationAge && a.rebuild == b.rebuild &&
           a.startup == b.startup && a.instanceCheck == b.instanceCheck && a.permissionRecheck == b.permissionRecheck &&
           a.preLoginAnswer == b.preLoginAnswer && a.preLoginSpacing == b.preLoginSpacing;
}

bool withinBound(const KmoAgentTiming& t)
{
    for (unsigned int value : {t.poll, t.registrationAge, t.rebuild, t.startup, t.instanceCheck, t.permissionRecheck,
                               t.preLoginAnswer, t.preLoginSpacing}) {
        if (value > KmoAgentTiming::MaxValue) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const KmoAgentTiming timing = KmoAgentTiming::parse(text);
    if (!withinBound(timing) || !sameTiming(timing, KmoAgentTiming::parse(text))) {
        __builtin_trap();
    }
    if (text.size() > KmoAgentTiming::MaxText && !sameTiming(timing, KmoAgentTiming())) {
        __builtin_trap();
    }
    return 0;
}
