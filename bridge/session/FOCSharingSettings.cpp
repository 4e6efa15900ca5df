/*
 * Copies the sharing switches and the frame look out of the settings into a plain value, which
 * stays as it is when other settings are published later. Without settings the struct's own
 * initial values are returned.
 */
#include "FOCSharingSettings.h"

#include <algorithm>
#include <cmath>

namespace FSpace {

FOCSharingDefaults FOCSharingDefaultsFromSettings(const FRef<FOCSettings>& settings)
{
    FOCSharingDefaults out;
    if (settings.isNull()) {
        return out;
    }
    out.transmitTaskBar = settings->transmitTaskBarDefault();
    out.transmitNewApps = settings->transmitNewAppsDefault();
    out.transmitDesktop = settings->transmitDesktopDefault();
    out.transmitSideBar = settings->transmitSideBarDefault();
    out.windowFrameColor = settings->desktopSharingWindowFrameColor();
    out.monitorFrameColor = settings->desktopSharingMonitorFrameColor();
    out.windowFrameSize = settings->desktopSharingWindowFrameSize();
    // 150 percent arrives as 1.5 and becomes 1.0, and -20 percent becomes 0.0. The finite test
    // comes first because std::clamp would let a NaN through.
    const double alpha = settings->desktopSharingWindowFrameTransparency();
    // A percentage outside 0 .. 100 in the file is no colour's alpha.
    out.windowFrameTransparency = std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 0.5;
    return out;
}

}  // namespace FSpace
