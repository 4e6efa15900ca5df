/*
 * Picks the display and its authority file as a pair from one source: a non-empty environment
 * display wins with the environment's authority, and otherwise the session's display goes with the
 * .Xauthority in home.
 */
#include "AgentDisplay.h"

namespace FSpace {

AgentDisplay agentDisplayFor(const char* environmentDisplay, const char* environmentXauthority,
                             const std::string& sessionDisplay, const char* home)
{
    AgentDisplay chosen;
    if (environmentDisplay != nullptr && *environmentDisplay != '\0') {
        chosen.display = environmentDisplay;
        if (environmentXauthority != nullptr) {
            chosen.xauthority = environmentXauthority;
        }
        return chosen;
    }
    if (sessionDisplay.empty()) {
        return chosen;
    }
    chosen.display = sessionDisplay;
    if (home != nullptr && *home != '\0') {
        chosen.xauthority = std::string(home) + "/.Xauthority";
    }
    return chosen;
}

}  // namespace FSpace
