/*
 * Turns an engine monitor, or an id with a rectangle given by its edges, into a value of origin
 * and size in doubles, and prints it as one line.
 */
#include "FOCMonitor.h"

#include <cstdio>

namespace FSpace {

FOCMonitor::FOCMonitor(const FEngineMonitor& monitor)
    : FOCMonitor(static_cast<uint32_t>(monitor.id), monitor.rect, monitor.wholeDesktop)
{
}

FOCMonitor::FOCMonitor(uint32_t id, const FWinRect& r, bool virtualDesktop)
    : m_id(id), m_rect{static_cast<double>(r.left), static_cast<double>(r.top), static_cast<double>(r.calcWidth()),
                       static_cast<double>(r.calcHeight())},
      m_virtualDesktop(virtualDesktop)
{
}

std::string FOCMonitor::description() const
{
    // The fixed text, five numbers of at most 11 characters and the flag stay below 100.
    char text[160];
    std::snprintf(text, sizeof text, "FOCMonitor(%d) coords:(%d,%d) (%dx%d) virtual desk: %d", static_cast<int>(m_id),
                  static_cast<int>(m_rect.x), static_cast<int>(m_rect.y), static_cast<int>(m_rect.width),
                  static_cast<int>(m_rect.height), m_virtualDesktop ? 1 : 0);
    return text;
}

}  // namespace FSpace
