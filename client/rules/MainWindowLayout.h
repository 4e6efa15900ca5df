// The main window's geometry: the start page's buttons, the display area the
// window sizes itself to, the session layout's split and the page frames.
// Rectangles are top-down (Qt) unless a function says otherwise.
#pragma once
#include "SideBarLayout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FSpace::Client {

struct MainWindowLayout {
    static constexpr double ContentWidth = 480;
    static constexpr double ContentHeight = 504;
    static constexpr double SideBarWidth = 253;
    static constexpr double SessionMinWidth = 253;
    static constexpr double SessionMinHeight = 430;
    // Narrower than this, the remote viewer gets no room at all.
    static constexpr double MinViewerWidth = 80;
    // The start page's band of buttons, measured from the page's bottom.
    static constexpr double BandBottom = 45;
    static constexpr double BandHeight = 308;
    static constexpr double BandMiddle = 199;  // the separator's line with two rows
};

// Which start-page buttons show and where, as bottom-up origins inside the
// page (y from the page's bottom edge); the caller converts at the page edge.
struct StartPageLayout {
    bool conferenceShown = true;
    bool supportShown = true;
    bool plannedShown = true;
    bool separatorShown = true;
    // Empty: the button keeps its designed origin.
    std::optional<double> conferenceY;
    std::optional<double> supportY;
    std::optional<double> plannedY;
    std::optional<double> joinY;
    std::optional<double> separatorCentreY;
};

// The designed heights of the start page's buttons; joinHeight 0 without a
// join button.
struct StartPageHeights {
    double joinHeight = 0;
    double conferenceHeight = 0;
    double supportHeight = 0;
};

StartPageLayout layoutStartView(bool conference, bool support, bool planning, const StartPageHeights& heights);

// y of a box of `height` centred in the bottom-up interval from..to.
double centredIn(double from, double to, double height);

// The area the window sizes itself to: the window's screen's, else the
// primary screen's, else the tallest screen's (the first on a tie), else
// the zero rectangle.
SbRect chooseDisplayArea(const std::optional<SbRect>& windowScreen, const std::optional<SbRect>& primaryScreen,
                         const std::vector<SbRect>& screens);

// The remote viewer's width beside the side bar in a superview of `width`.
double remoteViewerWidth(double width);

// The finish page's frame: 480 x 504 centred on the area; the zero rectangle
// on an empty area (the window stays where it is).
SbRect finishFrame(const SbRect& area);

// The planner's frame from the current one: 60 wider, 100 taller, the top
// edge kept unless the bottom would leave the area, then moved up to fit
// (never above the area's top).
SbRect plannerFrame(const SbRect& frame, const SbRect& area);

// The side bar alone at the area's right edge, the area's height.
SbRect sideBarOnlyFrame(const SbRect& area);

// The main window's title: only a moderator's session has one, "<session
// text> <number>", with the remote viewer shown "<application> - <session
// text> <number>"; otherwise empty (the window system then shows the
// application's name).
std::string documentWindowTitle(bool session, bool localIsModerator, int viewingMode, const std::string& appTitle,
                                const std::string& sessionText, int32_t sessionNumber);

}  // namespace FSpace::Client
