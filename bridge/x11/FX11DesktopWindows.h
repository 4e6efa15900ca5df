#pragma once

// What a controlled sharer asks of its own desktop: whether input can be
// injected, and the client's own windows minimised and one of them raised
// again, through the window manager (EWMH). Each call opens a connection of
// its own, so any thread may call; without a display they do nothing.

#include <string>

namespace FSpace {

class FX11DesktopWindows {
public:
    // Whether the server offers XTest.
    static bool inputInjectionAvailable(const std::string& displayName);
    // Iconifies every managed window of this process; the one that was
    // active (else the first), 0 when the process has none.
    static unsigned long iconifyOwnWindows(const std::string& displayName);
    // Asks the window manager to map, raise and focus the window
    // (_NET_ACTIVE_WINDOW).
    static void activateWindow(const std::string& displayName, unsigned long window);
};

}  // namespace FSpace
