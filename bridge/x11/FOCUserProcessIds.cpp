/*
 * Sorts the owners of the listed windows into dock, file manager, this process and other
 * applications, and keeps those the flags ask for. A first pass over the windows collects each
 * process once and notes its roles; a second decides on each process, in the order they were first
 * seen.
 */
#include "FOCUserProcessIds.h"

#include <unistd.h>

#include <algorithm>

#include "FOCWindowDescription.h"

namespace FSpace {

FOCUserProcessIds::FOCUserProcessIds(uint32_t flags, const FOCWindowList& windows, int32_t selfPid, int32_t frontPid)
    : _self_pid(selfPid), m_frontPid(frontPid)
{
    _currentProcs.reserve(32);
    // The owner of a dock window is the dock, of a desktop window the file
    // manager; a process owning both is the dock.
    std::vector<int32_t> seen, docks, finders;
    for (const auto& window : windows) {
        const int32_t pid = window->processId();
        // describeWindow leaves the pid at 0 when no owner is known.
        if (pid <= 0) {
            continue;
        }
        const int32_t level = window->windowLevel();
        if (level == kFOCLevelDock && std::find(docks.begin(), docks.end(), pid) == docks.end()) {
            docks.push_back(pid);
        }
        if (level == kFOCLevelDesktop && std::find(finders.begin(), finders.end(), pid) == finders.end()) {
            finders.push_back(pid);
        }
        if (std::find(seen.begin(), seen.end(), pid) == seen.end()) {
            seen.push_back(pid);
        }
    }
    // Needs its own pass: a process may list an ordinary window before its dock window, and its
    // role is settled only after all windows were seen.
    for (const int32_t pid : seen) {
        const bool own = pid == _self_pid;
        if (own && !(flags & kFOCFilterOwnApplication)) {
            continue;
        }
        bool taken;
        if (std::find(docks.begin(), docks.end(), pid) != docks.end()) {
            // Recorded even when the flags leave the dock out of the list.
            _dock_pid = pid;
            taken = (flags & kFOCFilterDock) != 0;
        } else if (std::find(finders.begin(), finders.end(), pid) != finders.end()) {
            taken = (flags & kFOCFilterFinder) != 0;
        } else {
            taken = (flags & kFOCFilterApplications) || (own && (flags & kFOCFilterOwnApplication));
        }
        if (taken) {
            _currentProcs.push_back(pid);
        }
    }
}

int32_t FOCUserProcessIds::getOwnProcessIdOfProcess()
{
    return static_cast<int32_t>(getpid());
}

bool FOCUserProcessIds::containsProcess(int32_t pid) const
{
    return std::find(_currentProcs.begin(), _currentProcs.end(), pid) != _currentProcs.end();
}

}  // namespace FSpace
