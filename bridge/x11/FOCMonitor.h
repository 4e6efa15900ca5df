#pragma once

// One display of the sharer as the user interface's monitor selection shows
// it: the engine's monitor id, its bounds (origin at the rectangle's first
// corner) and whether it stands for the whole virtual desktop.
//
// Threads: any; an FOCMonitor is an immutable value.

#include <cstdint>
#include <string>

#include "FEngineTypes.h"
#include "FOCGeometry.h"

namespace FSpace {

class FOCMonitor {
public:
    explicit FOCMonitor(const FEngineMonitor& monitor);
    FOCMonitor(int32_t id, const FWinRect& coordinates, bool isVirtualDesktop);

    uint32_t displayID() const { return m_id; }
    const FOCRect& displayBounds() const { return m_rect; }
    bool virtualDesktop() const { return m_virtualDesktop; }
    // The engine's record of this monitor: what the first constructor took.
    FEngineMonitor engineMonitor() const;
    // "FOCMonitor(id) coords:(x,y) (wxh) virtual desk: flag"
    std::string description() const;

    bool operator==(const FOCMonitor& o) const
    {
        return m_id == o.m_id && m_rect == o.m_rect && m_virtualDesktop == o.m_virtualDesktop;
    }

private:
    uint32_t m_id;
    FOCRect m_rect;
    bool m_virtualDesktop;
};

}  // namespace FSpace
