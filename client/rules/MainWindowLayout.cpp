/*
 * Computes window frames, start page positions and the window title from plain numbers and flags,
 * without touching a window. The start page is laid out in a vertical band whose y grows from
 * BandBottom, and its parts are centred in the whole band or in one of its halves.
 */
#include "MainWindowLayout.h"

#include <algorithm>

namespace FSpace::Client {

// A height larger than the span gives a start before `from`, overlapping both ends equally.
double centredIn(double from, double to, double height)
{
    return from + (to - from - height) / 2;
}

StartPageLayout layoutStartView(bool conference, bool support, bool planning, const StartPageHeights& heights)
{
    using L = MainWindowLayout;
    StartPageLayout layout;
    // With all three on, the layout keeps its default values.
    if (conference && support && planning)
        return layout;
    layout.supportShown = support;
    layout.conferenceShown = conference;
    layout.plannedShown = conference && planning;
    const double h = heights.joinHeight;
    const double top = L::BandBottom + L::BandHeight;
    if (conference && planning && !support) {
        // Three blocks and a separator of no height leave five equal gaps. Were the band 400 and h
        // 100, the gap would be 20: planned at 20, join at 140, separator at 260, conference at
        // 280, and 20 left above it.
        const double gap = (L::BandHeight - 3 * h) / 5;
        layout.plannedY = L::BandBottom + gap;
        layout.joinY = L::BandBottom + 2 * gap + h;
        layout.separatorCentreY = L::BandBottom + 3 * gap + 2 * h;
        layout.conferenceY = L::BandBottom + 4 * gap + 2 * h;
    } else if (conference && support) {
        // Planning is off here, as the case with all three has already returned. Just the join
        // block gets a position.
        layout.joinY = centredIn(L::BandBottom, L::BandMiddle, h);
    } else if (conference || support) {
        layout.separatorCentreY = L::BandMiddle;
        if (conference)
            layout.conferenceY = centredIn(L::BandMiddle, top, heights.conferenceHeight);
        else
            layout.supportY = centredIn(L::BandMiddle, top, heights.supportHeight);
        layout.joinY = centredIn(L::BandBottom, L::BandMiddle, h);
    } else {
        layout.separatorShown = false;
        layout.joinY = centredIn(L::BandBottom, top, h);
    }
    return layout;
}

SbRect chooseDisplayArea(const std::optional<SbRect>& windowScreen, const std::optional<SbRect>& primaryScreen,
                         const std::vector<SbRect>& screens)
{
    if (windowScreen)
        return *windowScreen;
    if (primaryScreen)
        return *primaryScreen;
    const SbRect* tallest = nullptr;
    // The strict comparison keeps the first of several equally tall screens.
    for (const SbRect& screen : screens)
        if (!tallest || screen.height > tallest->height)
            tallest = &screen;
    return tallest ? *tallest : SbRect{};
}

double remoteViewerWidth(double width)
{
    const double viewer = width - MainWindowLayout::SideBarWidth;
    // Too narrow a rest gives no viewer at all; exactly the minimum width is kept.
    return viewer < MainWindowLayout::MinViewerWidth ? 0 : viewer;
}

SbRect finishFrame(const SbRect& area)
{
    using L = MainWindowLayout;
    if (area.width <= 0 || area.height <= 0)
        return {};
    return {area.x + area.width / 2 - L::ContentWidth / 2, area.y + area.height / 2 - L::ContentHeight / 2,
            L::ContentWidth, L::ContentHeight};
}

SbRect plannerFrame(const SbRect& frame, const SbRect& area)
{
    SbRect grown{frame.x, frame.y, frame.width + 60, frame.height + 100};
    // Shifts the grown frame back inside the area: at y 250 and 500 high it ends at 850, so in an
    // area from 0 to 800 it moves to 200. max() stops the shift at the area's start when the frame
    // is taller than the area.
    if (area.height > 0 && grown.y + grown.height > area.y + area.height)
        grown.y = std::max(area.y, area.y + area.height - grown.height);
    return grown;
}

SbRect sideBarOnlyFrame(const SbRect& area)
{
    const double width = MainWindowLayout::SideBarWidth;
    // Sits against the area's right edge at full height.
    return {area.x + area.width - width, area.y, width, area.height};
}

std::string documentWindowTitle(bool session, bool localIsModerator, int viewingMode, const std::string& appTitle,
                                const std::string& sessionText, int32_t sessionNumber)
{
    if (!session || !localIsModerator)
        return {};
    std::string title;
    // Mode 1 gives "App - Session 123", other modes "Session 123", for an appTitle "App" and a
    // sessionText "Session".
    if (viewingMode == 1) {
        title = appTitle;
        title += " - ";
    }
    title += sessionText;
    title += ' ';
    title += std::to_string(sessionNumber);
    return title;
}

}  // namespace FSpace::Client
