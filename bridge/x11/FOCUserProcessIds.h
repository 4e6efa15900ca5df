#pragma once

// One scan of the user's processes: on X11, the owners of the listed windows.
// The owner of a desktop window stands for the file manager, the owner of a
// dock window for the dock; there is no system-preferences process.

#include <cstdint>
#include <vector>

#include "FOCWindowElement.h"

namespace FSpace {

// Filter flags read by the scan, the capture selection and the input checks.
enum : uint32_t {
    kFOCFilterApplications = 1,
    kFOCFilterOwnApplication = 2,
    kFOCFilterFinder = 4,
    kFOCFilterDock = 8,
    kFOCFilterDesktop = 16,
};

class FOCUserProcessIds {
public:
    // The scan over the owners of the given windows with the given flags;
    // selfPid is the client's process, frontPid the owner of the active window.
    FOCUserProcessIds(uint32_t flags, const FOCWindowList& windows, int32_t selfPid, int32_t frontPid);

    static int32_t getOwnProcessIdOfProcess();
    int32_t getOwnProcessId() const { return _self_pid; }
    int32_t getFrontProcessId() const { return m_frontPid; }
    int32_t getSystemPrefsProcessId() const { return _sys_prefs_pid; }
    int32_t getDockProcessId() const { return _dock_pid; }
    std::vector<int32_t> currentProcesses() const { return _currentProcs; }
    bool containsProcess(int32_t pid) const;

private:
    int32_t _self_pid = 0;
    int32_t _sys_prefs_pid = 0;
    int32_t _dock_pid = 0;
    std::vector<int32_t> _currentProcs;
    int32_t m_frontPid = 0;
};

}  // namespace FSpace
