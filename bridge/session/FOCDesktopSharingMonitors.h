#pragma once

// What the monitor-selection controller needs of a meeting's
// desktop-sharing facade: the sharer's monitors with this client's access
// word, the shared monitor, its picture, the choice of monitor and the colour
// mode. The facade implements it; the controller holds it weakly.
//
// Threads: called on the main thread; the facade takes its own locks.

#include <cstdint>
#include <vector>

#include "FOCGeometry.h"
#include "FOCMonitor.h"
#include "FTypeRef.h"
#include "FWinDIBSurface.h"

namespace FSpace {

class FOCDesktopSharingMonitors {
public:
    virtual ~FOCDesktopSharingMonitors() = default;

    // The monitors this client may see; access receives the access word
    // (bit 2: this client may choose the sharer's monitor).
    virtual std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* access) = 0;
    // All bits set while nothing is shared.
    virtual uint32_t getSharedDisplayId() = 0;
    virtual void selectSharingDisplay(const FOCMonitor& monitor) = 0;
    // A new picture of the shared monitor in that size, or none.
    virtual FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize& size) = 0;
    virtual void selectColorMode(int32_t mode) = 0;
    virtual int32_t getColorMode() = 0;
};

}  // namespace FSpace
