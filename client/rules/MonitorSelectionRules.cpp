/*
 * Arithmetic and list scans behind the monitor selection view, with nothing kept between calls.
 * The preferred height and the frames share one vertical budget: popup row, thumbnail and three
 * insets, so a view given its preferred size gets back the computed thumbnail height. Titles and
 * unit numbers both count places past the virtual desktop, the first from 1 and the second from 0.
 */
#include "MonitorSelectionRules.h"

#include <algorithm>
#include <cmath>

namespace FSpace::Client {

SbSize monitorPreferredSize(SbSize area, double viewWidth, double inset, double popupHeight,
                            std::optional<SbSize>* thumb)
{
    const double w = viewWidth - 2 * inset;
    // The comparisons are negated so that NaN fails them too.
    if (!(area.width > 0) || !(area.height > 0) || !std::isfinite(area.width) || !std::isfinite(area.height) ||
        !(w >= 50) || !std::isfinite(w))
        return {viewWidth, 1};
    const double r = area.height / area.width;
    const double th = std::min(1.5 * w, r * w);
    // Capped height narrows the width to keep the aspect: 1000 x 2000 with w = 100 gives r = 2, th
    // = 150, tw = 75.
    const double tw = 1.5 * w < r * w ? 1.5 * w / r : w;
    if (thumb)
        *thumb = SbSize{tw, th};
    return {viewWidth, popupHeight + th + 3 * inset};
}

MonitorSelectionFrames monitorSelectionFrames(double width, double height, double inset, double popupHeight)
{
    // With the inset kept, half would be zero or negative here: width 80 and inset 10 give 40 -
    // 40.
    const double i = width <= 8 * inset ? 0 : inset;
    const double half = width / 2 - 4 * i;
    return {{i, i, half, popupHeight},
            {width / 2 + i, i, half, popupHeight},
            {i, popupHeight + 2 * i, width - 2 * i, height - popupHeight - 3 * i}};
}

std::vector<std::string> monitorItemTitles(const std::vector<MonitorEntry>& monitors, bool remote,
                                           const std::string& monitorText, const std::string& virtualText)
{
    std::vector<std::string> titles;
    titles.reserve(monitors.size());
    long place = 0;
    for (const MonitorEntry& monitor : monitors) {
        if (monitor.virtualDesktop) {
            titles.push_back(virtualText);
            continue;
        }
        ++place;
        const long number = remote ? long(monitor.displayId) : place;
        titles.push_back(monitorText + " " + std::to_string(number));
    }
    return titles;
}

std::optional<int> monitorUnitNumber(const std::vector<MonitorEntry>& monitors, uint32_t displayId)
{
    int place = 0;
    for (const MonitorEntry& monitor : monitors) {
        if (monitor.virtualDesktop)
            continue;
        if (monitor.displayId == displayId)
            return place;
        ++place;
    }
    return std::nullopt;
}

bool monitorPopupEnabled(bool allowed, const std::vector<MonitorEntry>& monitors, uint32_t sharedId)
{
    // A single listed monitor still enables the pop-up while something else is shared; an empty
    // list does too.
    const bool sharedListed = std::any_of(monitors.begin(), monitors.end(),
                                          [sharedId](const MonitorEntry& m) { return m.displayId == sharedId; });
    return allowed && (monitors.size() > 1 || !sharedListed);
}

int qualityTagForQuality(int quality)
{
    if (quality == 4 || quality == 8)
        return 8;
    return quality == 32 ? 32 : 16;
}

int qualityForTag(int tag) { return tag == 32 ? 32 : tag == 8 ? 8 : 16; }

}  // namespace FSpace::Client
