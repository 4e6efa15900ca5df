#pragma once

// One display as the facade and the monitor selection hand it to the user
// interface: the engine's monitor id, its bounds (origin and size) and
// whether it stands for the whole desktop. Immutable; any thread.

#include <cstdint>
#include <string>

#include "FEngineTypes.h"
#include "FOCGeometry.h"

namespace FSpace {

class FOCMonitor {
public:
    explicit FOCMonitor(const FEngineMonitor& monitor);
    FOCMonitor(uint32_t id, const FWinRect& coordinates, bool virtualDesktop);

    uint32_t displayID() const { return m_id; }
    const FOCRect& displayBounds() const { return m_rect; }
    bool virtualDesktop() const { return m_virtualDesktop; }
    // "FOCMonitor(%d) coords:(%d,%d) (%dx%d) virtual desk: %d".
    std::string description() const;

private:
    uint32_t m_id;
    FOCRect m_rect;
    bool m_virtualDesktop;
};

}  // namespace FSpace
