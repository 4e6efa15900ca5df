// The waits of a helper, in milliseconds. Shipped as below; a test run sets
// KMO_HELPER_TIMING ("idle=2000,unregisterPoll=50,...").
#pragma once
#include <cstddef>
#include <string>

namespace FSpace {

struct PHHelperTiming {
    // Without a connection and without a running worker, the helper ends.
    unsigned int idle = 90000;
    // The unregister task: how often the store is read, how long it may
    // take, the grace before it is ended, and SIGTERM to SIGKILL.
    unsigned int unregisterPoll = 500;
    unsigned int unregisterTimeout = 15000;
    unsigned int unregisterGrace = 1500;
    unsigned int killAfter = 5000;
    // A removal's pause once the services were stopped.
    unsigned int afterStop = 1000;

    static constexpr unsigned int MaxValue = 86400000u;
    static constexpr size_t MaxText = 1024;

    // "name=ms,name=ms": known names within the bound replace their value;
    // unknown names, bad numbers and a text longer than MaxText change nothing.
    static PHHelperTiming parse(const std::string& text);
    // KMO_HELPER_TIMING of the environment, read once per process.
    static const PHHelperTiming& fromEnvironment();
};

}  // namespace FSpace
