/*
 * Turns a list of named millisecond values into a timing profile, starting from the defaults and
 * overwriting the members whose names it knows.
 */
#include "KmoAgentTiming.h"

#include "FTimingSetting.h"

#include <cstdlib>
#include <cstring>

namespace FSpace {

namespace {

struct TimingName {
    const char* name;
    unsigned int KmoAgentTiming::*member;
};

// Maps each name to its member. A new timing needs a row here, or the text cannot set it.
constexpr TimingName TimingNames[] = {
    {"poll", &KmoAgentTiming::poll},
    {"registrationAge", &KmoAgentTiming::registrationAge},
    {"rebuild", &KmoAgentTiming::rebuild},
    {"startup", &KmoAgentTiming::startup},
    {"instanceCheck", &KmoAgentTiming::instanceCheck},
    {"permissionRecheck", &KmoAgentTiming::permissionRecheck},
    {"preLoginAnswer", &KmoAgentTiming::preLoginAnswer},
    {"preLoginSpacing", &KmoAgentTiming::preLoginSpacing},
};

}  // namespace

KmoAgentTiming KmoAgentTiming::parse(const std::string& text)
{
    KmoAgentTiming timing;
    forEachTimingEntry(text, MaxText, MaxValue, [&](const std::string& name, unsigned int value) {
        // A name without a row falls through and changes nothing.
        for (const TimingName& known : TimingNames) {
            if (name == known.name) {
                timing.*known.member = value;
            }
        }
    });
    return timing;
}

const KmoAgentTiming& KmoAgentTiming::fromEnvironment()
{
    // Initialized once, on the first call and thread-safely; later changes to the environment have
    // no effect.
    static const KmoAgentTiming timing = [] {
        const char* text = std::getenv("KMO_AGENT_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

}  // namespace FSpace
