#pragma once

// The side bar's arithmetic: stacking the tabs of one group in its flipped
// document view, the content sizes of a torn-out tab's panel, and where that
// panel goes on the screen. Plain values in, plain values out, so every rule
// is checked without a window system.
//
// Coordinates: the document view runs top-down (y grows down the side bar);
// panel frames and screen frames run bottom-up, with the origin at the
// bottom-left of the primary screen. The widget layer converts at its edge.

#include <cstdint>
#include <vector>

namespace FSpace::Client {

struct SbSize {
    double width = 0;
    double height = 0;
    bool operator==(const SbSize&) const = default;
};

struct SbPoint {
    double x = 0;
    double y = 0;
    bool operator==(const SbPoint&) const = default;
};

struct SbRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const SbRect&) const = default;
    SbSize size() const { return {width, height}; }
};

// One tab as a layout pass reads it.
struct SideBarTabState {
    bool headerHidden = false;      // the whole tab is out of the side bar
    bool contentCollapsed = false;  // only the header shows
    bool tornOut = false;           // the content lives in its panel
    bool previouslyHidden = false;  // not laid out at the previous pass
    double headerHeight = 0;
    double contentHeight = 0;
};

// What one pass does to one tab.
struct SideBarTabPlacement {
    enum class Place { TornOut, Hidden, Shown };
    Place place = Place::Shown;
    bool headerVisible = true;
    bool previouslyHiddenAfter = false;
    bool buttonOn = false;  // expand button state; only for Shown
    // Set directly before the animation starts (a returning tab grows from
    // one point); only when hasHeaderStart / hasContentStart.
    bool hasHeaderStart = false;
    SbRect headerStart;
    SbRect headerFrame;
    bool hasContentStart = false;
    SbRect contentStart;
    SbRect contentFrame;
    bool placesHeader = false;   // header and content get frames this pass
    bool placesContent = false;
};

struct SideBarPass {
    SbSize documentSize;
    std::vector<SideBarTabPlacement> tabs;
};

// The document height: every tab whose header is not hidden adds its header
// and, unless collapsed, its content; torn-out tabs still count. Fractions
// are dropped after each addition.
uint64_t sideBarTotalHeight(const std::vector<SideBarTabState>& tabs);

// One layout pass over a group of the given width.
SideBarPass sideBarLayoutPass(const std::vector<SideBarTabState>& tabs, double width, bool animate);

// --- A torn-out tab's content size --------------------------------------
// The content view's current frame width and its side-bar height.
SbSize defaultHudContentSize(double contentFrameWidth, double contentHeight);
// The content's own wish (hudContentSize) when it is a tab content with both
// sides above 0, else the default.
SbSize currentHudContentSize(bool isTabContent, SbSize wish, SbSize fallback);
// The size the content reports when torn out for the first time.
struct InitialHudContent {
    SbSize size;
    bool fixesAspectRatio = false;  // the panel then keeps size's ratio
};
InitialHudContent initialHudContent(bool isTabContent, SbSize initialized, double aspectRatio, SbSize fallback);
// The content's answer for a panel of a given size, else the default.
SbSize preferredHudContentSize(bool isTabContent, SbSize preferred, SbSize fallback);

// --- Tear-out ------------------------------------------------------------
// The header-local point (top-down) at which a torn-out panel's top-left
// corner goes: right-aligned with the header less 1.5 header heights.
SbPoint tearOutHeaderPoint(double headerWidth, double headerHeight, double contentWidth);
// The smallest content size a user may shrink the panel to.
SbSize tearOutMinimumSize(SbSize content);

// --- Panel placement (bottom-up screen coordinates) ---------------------
struct HudPlacement {
    SbRect frame;
    SbSize content;
};
// old: the panel's current frame; position: the wanted origin; content: the
// content size; frameSize: the panel frame around that content; visible: the
// screen's visible frame. A panel taller than the visible frame is scaled
// down keeping its ratio; otherwise the panel keeps its top edge.
HudPlacement placeHudPanel(SbRect old, SbPoint position, SbSize content, SbSize frameSize, SbRect visible);
// A panel is placed again only when its content needs another frame size.
bool hudPanelNeedsRefit(SbSize frameForContent, SbSize currentFrame);
// The height a panel with a fixed aspect ratio (width / height) takes.
double hudHeightForAspectRatio(double width, double ratio);

// --- Live resize -----------------------------------------------------------
// A panel's live resize ends when the user has not resized it for QuietMs.
// The panel's own resizes do not count, and an end that arrives while the
// previous one is handled is ignored.
class LiveResizeTracker {
public:
    static constexpr int64_t QuietMs = 200;

    void userResized(int64_t nowMs);
    // True once per resize, when QuietMs passed since the last user resize.
    bool endDue(int64_t nowMs);
    // The handling guard: false when an end is already being handled.
    bool enter();
    void leave();
    bool handling() const { return m_handling; }

private:
    bool m_pending = false;
    int64_t m_lastUserMs = 0;
    bool m_handling = false;
};

}  // namespace FSpace::Client
