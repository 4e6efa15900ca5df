#include "PHHelperTiming.h"

#include <cstdlib>

namespace FSpace {

namespace {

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
    }
}

}  // namespace

PHHelperTiming PHHelperTiming::parse(const std::string& text)
{
    PHHelperTiming timing;
    if (text.size() > MaxText) {
        return timing;
    }
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(at, end - at);
        const size_t equals = item.find('=');
        if (equals != std::string::npos && equals + 1 < item.size()) {
            const std::string digits = item.substr(equals + 1);
            unsigned long long value = 0;
            bool valid = digits.size() <= 10;
            for (char c : digits) {
                valid = valid && c >= '0' && c <= '9';
                value = value * 10 + static_cast<unsigned long long>(c - '0');
            }
            // A zero wait would spin.
            if (valid && value >= 1 && value <= MaxValue) {
                setHelperTimingValue(timing, item.substr(0, equals), static_cast<unsigned int>(value));
            }
        }
        at = end + 1;
    }
    return timing;
}

const PHHelperTiming& PHHelperTiming::fromEnvironment()
{
    static const PHHelperTiming timing = [] {
        const char* text = std::getenv("KMO_HELPER_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

}  // namespace FSpace
