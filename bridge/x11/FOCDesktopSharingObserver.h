#pragma once

// What the desktop-sharing facade offers the application filter and the
// marker windows: the frame and log switches, and the sharing log's receiver.
// The filter holds it by a weak reference. The calls come from the grabbing
// thread (windows) and from the X event thread (screens).

#include "FOCGeometry.h"
#include "FOCWindowElement.h"

namespace FSpace {

class FOCDesktopSharingObserver {
public:
    virtual ~FOCDesktopSharingObserver() = default;
    virtual bool sharedWindowFramesEnabled() = 0;
    virtual bool sharedWindowLogEnabled() = 0;
    virtual void startedSharingWindow(const FOCWindowElementRef& window) = 0;
    virtual void stoppedSharingWindow(const FOCWindowElementRef& window) = 0;
    virtual void startedSharingScreen(const FOCScreen& screen) = 0;
    virtual void stoppedSharingScreen(const FOCScreen& screen) = 0;
};

}  // namespace FSpace
