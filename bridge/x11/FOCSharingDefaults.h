#pragma once

// Free of X11 headers: the session bridge fills it from its settings.

#include <cstdint>

namespace FSpace {

// What the filter takes from the session settings: the four switches and
// the look of the frames. The defaults are the settings' own.
struct FOCSharingDefaults {
    bool transmitTaskBar = true;   // share the dock
    bool transmitNewApps = false;  // share windows opened later
    bool transmitDesktop = true;   // share the desktop
    bool transmitSideBar = false;  // share the client's own windows
    uint32_t windowFrameColor = 65280;  // 0x00BBGGRR
    uint32_t monitorFrameColor = 255;
    uint32_t windowFrameSize = 10;      // border width in pixels
    double windowFrameTransparency = 0.5;  // the frames' alpha
};

}  // namespace FSpace
