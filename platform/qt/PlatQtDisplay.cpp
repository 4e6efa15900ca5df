/*
 * Tries the X display ahead of Qt by opening a connection and closing it at once, and returns the
 * reason as text when that fails.
 */
#include "PlatQtDisplay.h"

#include <cstdlib>

#include <X11/Xlib.h>

namespace FSpace::Platform {

std::string missingQtDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A list that includes xcb, such as "wayland;xcb", still goes through the X check.
    if (platform != nullptr && *platform != '\0' && std::string(platform).find("xcb") == std::string::npos) {
        return {};
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "DISPLAY is not set";
    }
    Display* opened = XOpenDisplay(display);
    if (opened == nullptr) {
        return std::string("the X display ") + display + " cannot be opened";
    }
    XCloseDisplay(opened);
    return {};
}

}  // namespace FSpace::Platform
