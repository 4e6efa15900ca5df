/*
 * Converts a monitor between the engine's rectangle, whose right and bottom edges are inclusive,
 * and an origin with a size, and formats it as text. The id is kept unsigned and cast back on the
 * way out, so a negative id survives the round trip.
 */
#include "FOCMonitor.h"

#include <cstdio>

namespace FSpace {

FOCMonitor::FOCMonitor(const FEngineMonitor& monitor) : FOCMonitor(monitor.id, monitor.rect, monitor.wholeDesktop) {}

// Inclusive edges need the + 1: left 0 and right 1919 give a width of 1920.
FOCMonitor::FOCMonitor(int32_t id, const FWinRect& coordinates, bool isVirtualDesktop)
    : m_id(static_cast<uint32_t>(id)),
      m_rect{static_cast<double>(coordinates.left), static_cast<double>(coordinates.top),
             // A peer's rectangle may span more than an int.
             static_cast<double>(int64_t{coordinates.right} - coordinates.left + 1),
             static_cast<double>(int64_t{coordinates.bottom} - coordinates.top + 1)},
      m_virtualDesktop(isVirtualDesktop)
{
}

FEngineMonitor FOCMonitor::engineMonitor() const
{
    FEngineMonitor monitor;
    monitor.id = static_cast<int32_t>(m_id);
    monitor.wholeDesktop = m_virtualDesktop;
    // Undoes the constructor's + 1. The sum goes through 64 bits because an edge at the largest
    // int makes x + width one more than an int holds.
    monitor.rect = FWinRect{static_cast<int32_t>(m_rect.x), static_cast<int32_t>(m_rect.y),
                            static_cast<int32_t>(static_cast<int64_t>(m_rect.x + m_rect.width) - 1),
                            static_cast<int32_t>(static_cast<int64_t>(m_rect.y + m_rect.height) - 1)};
    return monitor;
}

std::string FOCMonitor::description() const
{
    char text[160];
    std::snprintf(text, sizeof text, "FOCMonitor(%d) coords:(%d,%d) (%dx%d) virtual desk: %d", static_cast<int>(m_id),
                  static_cast<int>(m_rect.x), static_cast<int>(m_rect.y), static_cast<int>(m_rect.width),
                  static_cast<int>(m_rect.height), m_virtualDesktop ? 1 : 0);
    return text;
}

}  // namespace FSpace
