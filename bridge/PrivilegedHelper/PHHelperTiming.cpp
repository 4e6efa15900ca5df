/*
 * Turns a text of named waits into a timing record: parsing starts from the defaults and
 * overwrites a field per accepted entry, and the record taken from the environment is built at
 * first use and then stays fixed.
 */
#include "PHHelperTiming.h"

#include "FTimingSetting.h"

#include <cstdlib>

namespace FSpace {

namespace {

// An unknown name passes through every branch and leaves the record as it was.
void setHelperTimingValue(PHHelperTiming& timing, const std::string& name, unsigned int value)
{
    if (name == "idle") {
        timing.idle = value;
    } else if (name == "unregisterPoll") {
        timing.unregisterPoll = value;
    } else if (name == "unregisterTimeout") {
        timing.unregisterTimeout = value;
    } else if (name == "unregisterGrace") {
        timing.unregisterGrace = value;
    } else if (name == "killAfter") {
        timing.killAfter = value;
    } else if (name == "afterStop") {
        timing.afterStop = value;
    }
}

}  // namespace

PHHelperTiming PHHelperTiming::parse(const std::string& text)
{
    PHHelperTiming timing;
    forEachTimingEntry(text, MaxText, MaxValue, [&](const std::string& name, unsigned int value) {
        // A zero wait would spin.
        if (value >= 1) {
            setHelperTimingValue(timing, name, value);
        }
    });
    return timing;
}

const PHHelperTiming& PHHelperTiming::fromEnvironment()
{
    static const PHHelperTiming timing = [] {
        // getenv gives null for an unset variable, which a std::string must not be built from.
        const char* text = std::getenv("KMO_HELPER_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

}  // namespace FSpace
