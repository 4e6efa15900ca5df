#pragma once

// The user interface's monitor sheet controller as the monitor-selection
// controller uses it: it is told the size the monitor sheet's content needs.
//
// Threads: called on the main thread.

#include "FOCGeometry.h"

namespace FSpace {

class FOCDesktopSharingViewController {
public:
    virtual ~FOCDesktopSharingViewController() = default;
    virtual void setMonitorSheetContentSize(const FOCSize& size) = 0;
};

}  // namespace FSpace
