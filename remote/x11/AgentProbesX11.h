#pragma once

// The agent's permission probes on X11. Every client may read the root
// window and send synthetic input where the server has XTest, so capture
// is a 1 x 1 read of the root and accessibility the XTest extension; there
// is no prompt, so a request runs the same check. In a Wayland login
// session X11 reaches nothing of the user's desktop: every probe answers
// false.
//
// Threads: any; each probe opens a display connection of its own.

#include <mutex>
#include <optional>
#include <string>

#include "AgentController.h"

namespace FSpace {

class AgentProbesX11 : public AgentPermissionProbes {
public:
    // display: the X display name; empty for $DISPLAY.
    explicit AgentProbesX11(std::string display = std::string());

    bool haveCaptureScreenPermission() override;
    bool requestCaptureScreenPermission() override;
    bool haveAccessibilityPermission() override;
    bool requestAccessibilityPermission() override;

    // Whether a connection to the display can be made at all.
    static bool displayOpens(const std::string& display);

    // The process's login session is a Wayland one (logind's Type), read
    // once; the first true answer logs that X11 alone is supported.
    bool waylandSession();

private:
    bool rootReadable(bool logWindows);
    bool xtestPresent();

    const std::string m_display;
    std::mutex m_lock;  // guards m_wayland
    std::optional<bool> m_wayland;
};

}  // namespace FSpace
