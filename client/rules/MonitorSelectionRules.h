// The monitor selection view's decisions without Qt: its preferred size and
// thumbnail size, its layout, the monitor items' titles, when the pop-ups
// are enabled, and the quality items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SideBarLayout.h"

namespace FSpace::Client {

// (W, 1) when the area has no size or the usable width W − 2I is under 50;
// else the thumbnail (tw, th) fits 1.5 usable widths high, written to thumb,
// and the answer is (W, ph + th + 3I).
SbSize monitorPreferredSize(SbSize area, double viewWidth, double inset, double popupHeight,
                            std::optional<SbSize>* thumb);

struct MonitorSelectionFrames {
    SbRect monitorPopup;
    SbRect qualityPopup;
    SbRect thumbnail;
};
// The inset counts 0 when W ≤ 8I.
MonitorSelectionFrames monitorSelectionFrames(double width, double height, double inset, double popupHeight);

struct MonitorEntry {
    uint32_t displayId = 0;
    bool virtualDesktop = false;
};
// One title per monitor in order: the virtual desktop's text, or the
// monitor text, a blank and a number (the display id when the monitors are
// remote, else the place among the listed monitors that are not the virtual
// desktop, from 1).
std::vector<std::string> monitorItemTitles(const std::vector<MonitorEntry>& monitors, bool remote,
                                           const std::string& monitorText, const std::string& virtualText);
// The 0-based place of the display among the listed monitors that are not
// the virtual desktop, which "LastSharedScreen" keeps as the monitor's unit
// number (X gives monitors none); none when it is not listed or is the
// virtual desktop.
std::optional<int> monitorUnitNumber(const std::vector<MonitorEntry>& monitors, uint32_t displayId);

// Allowed and either more than one monitor listed or none of them shared.
bool monitorPopupEnabled(bool allowed, const std::vector<MonitorEntry>& monitors, uint32_t sharedId);

// The quality items' tags, in order: normal, high, lossless.
inline constexpr int QualityTags[3] = {8, 16, 32};
// The item a controller quality selects: 4 or 8 normal, 32 lossless, else high.
int qualityTagForQuality(int quality);
// What a chosen item's tag passes on: 32, 8, else 16.
int qualityForTag(int tag);

}  // namespace FSpace::Client
