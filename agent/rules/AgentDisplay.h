#pragma once

// Which X display the agent opens. A user unit gets the user manager's
// environment, into which desktops import DISPLAY and XAUTHORITY; where
// none did, the login session's display with the user's own authority
// file.

#include <string>

namespace FSpace {

struct AgentDisplay {
    std::string display;     // empty: no display to open
    std::string xauthority;  // empty: Xlib's own choice
};

// environmentDisplay, environmentXauthority, home: the variables' values
// or null; sessionDisplay: the agent's logind session's Display.
AgentDisplay agentDisplayFor(const char* environmentDisplay, const char* environmentXauthority,
                             const std::string& sessionDisplay, const char* home);

}  // namespace FSpace
