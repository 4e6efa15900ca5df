#pragma once

// The status agent's waits and periods in milliseconds, one profile per
// process: the shipped values below, which tests shorten through
// KMO_AGENT_TIMING ("name=ms,name=ms", the names of the members).

#include <cstddef>
#include <string>

namespace FSpace {

struct KmoAgentTiming {
    // The controller: the status poll, the age of a registration attempt
    // after which an unregistered agent rebuilds its connector, and the
    // delay of the rebuild after a connector failure.
    unsigned int poll = 5000;
    unsigned int registrationAge = 3000;
    unsigned int rebuild = 5000;
    // The shell: the start-up span in which offline reads as initial, and
    // the delay of the check for other instances.
    unsigned int startup = 15000;
    unsigned int instanceCheck = 500;
    // The permission window: its re-check, the pre-login answer awaited
    // before a check runs again, and the spacing below which it does not.
    unsigned int permissionRecheck = 10000;
    unsigned int preLoginAnswer = 6000;
    unsigned int preLoginSpacing = 3000;

    // The largest value a name may take, and the longest text read.
    static constexpr unsigned int MaxValue = 86400000u;
    static constexpr size_t MaxText = 1024;

    // Known names within the bound replace their value; unknown names, bad
    // numbers and a text longer than MaxText change nothing.
    static KmoAgentTiming parse(const std::string& text);
    // KMO_AGENT_TIMING of the environment, read once per process.
    static const KmoAgentTiming& fromEnvironment();
};

}  // namespace FSpace
