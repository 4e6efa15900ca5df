/*
 * Computes where a group's tabs go, how large a torn-out tab's panel is and where it lands, and
 * when a live resize has ended. A layout pass walks the tabs from top to bottom with a running y
 * and returns, per tab, its frames and the previouslyHidden value to feed into the next pass. The
 * panel size functions choose between the content's answer and a fallback, and the resulting sizes
 * suit placeHudPanel. LiveResizeTracker alone keeps state between calls; the rest are pure
 * functions.
 */
#include "SideBarLayout.h"

#include <algorithm>
#include <cmath>

namespace FSpace::Client {

namespace {

// The running totals are whole numbers: each addition drops its fraction.
uint64_t addDroppingFraction(uint64_t total, double height)
{
    // 20 + 10.7 gives 30 and another 10.7 gives 40, where summing first would give 41. Sums at or
    // below zero are caught before the cast, as converting a negative double to an unsigned type
    // is undefined.
    double sum = static_cast<double>(total) + height;
    return sum <= 0 ? 0 : static_cast<uint64_t>(std::floor(sum));
}

bool bothPositive(SbSize s) { return s.width > 0 && s.height > 0; }

}  // namespace

uint64_t sideBarTotalHeight(const std::vector<SideBarTabState>& tabs)
{
    uint64_t total = 0;
    for (const auto& tab : tabs) {
        if (tab.headerHidden)
            continue;
        total = addDroppingFraction(total, tab.headerHeight);
        if (!tab.contentCollapsed)
            total = addDroppingFraction(total, tab.contentHeight);
    }
    return total;
}

SideBarPass sideBarLayoutPass(const std::vector<SideBarTabState>& tabs, double width, bool animate)
{
    SideBarPass pass;
    // The height is summed apart from y below: a torn-out tab whose header is not hidden counts
    // here but does not move y. Without such a tab both end at the same value, since they round
    // alike.
    pass.documentSize = {width, static_cast<double>(sideBarTotalHeight(tabs))};
    uint64_t y = 0;
    for (const auto& tab : tabs) {
        SideBarTabPlacement out;
        const double top = static_cast<double>(y);
        // Tested before headerHidden, so a tab with both flags gets no frames. Its
        // previouslyHidden mark lets it grow in when it is next shown by an animated pass.
        if (tab.tornOut) {
            out.place = SideBarTabPlacement::Place::TornOut;
            out.headerVisible = false;
            out.previouslyHiddenAfter = true;
        } else if (tab.headerHidden) {
            // Zero-height frames where the tab will reappear.
            out.place = SideBarTabPlacement::Place::Hidden;
            out.headerVisible = true;
            // Passed through unchanged: in this pass only tearing out sets the mark and only
            // showing the tab clears it.
            out.previouslyHiddenAfter = tab.previouslyHidden;
            out.placesHeader = out.placesContent = true;
            out.headerFrame = {0, top, width, 0};
            out.contentFrame = {0, top, width, 0};
        } else {
            out.place = SideBarTabPlacement::Place::Shown;
            out.headerVisible = true;
            out.buttonOn = !tab.contentCollapsed;
            out.placesHeader = out.placesContent = true;
            if (animate && tab.previouslyHidden) {
                out.hasHeaderStart = true;
                out.headerStart = {0, top, width, 1.0};
            }
            out.headerFrame = {0, top, width, tab.headerHeight};
            y = addDroppingFraction(y, tab.headerHeight);
            const double below = static_cast<double>(y);
            if (tab.contentCollapsed) {
                out.contentFrame = {0, below, width, 0};
            } else {
                if (animate && tab.previouslyHidden) {
                    out.hasContentStart = true;
                    // One point under the header's top, just beneath the header's own one-point
                    // start frame: with top 100 and header height 20, below is 120 and the content
                    // starts at 101.
                    out.contentStart = {0, below - tab.headerHeight + 1.0, width, 1.0};
                }
                out.contentFrame = {0, below, width, tab.contentHeight};
                y = addDroppingFraction(y, tab.contentHeight);
            }
            out.previouslyHiddenAfter = false;
        }
        pass.tabs.push_back(out);
    }
    return pass;
}

SbSize defaultHudContentSize(double contentFrameWidth, double contentHeight)
{
    return {contentFrameWidth, contentHeight};
}

SbSize currentHudContentSize(bool isTabContent, SbSize wish, SbSize fallback)
{
    return isTabContent && bothPositive(wish) ? wish : fallback;
}

InitialHudContent initialHudContent(bool isTabContent, SbSize initialized, double aspectRatio, SbSize fallback)
{
    // The ratio is fixed only together with the content's own size; the fallback size leaves the
    // panel free whatever aspectRatio says.
    if (isTabContent && bothPositive(initialized))
        return {initialized, aspectRatio > 0};
    return {fallback, false};
}

SbSize preferredHudContentSize(bool isTabContent, SbSize preferred, SbSize fallback)
{
    return isTabContent && bothPositive(preferred) ? preferred : fallback;
}

SbPoint tearOutHeaderPoint(double headerWidth, double headerHeight, double contentWidth)
{
    // A header of 300 by 20 and a content width of 200 give k = 30 and the point (70, 30).
    const double k = 3.0 * headerHeight * 0.5;
    return {headerWidth - contentWidth - k, k};
}

SbSize tearOutMinimumSize(SbSize content)
{
    // The limits never exceed the content itself: 100 by 300 gives 100 by 96.
    return {std::min(content.width, 128.0), std::min(content.height, 96.0)};
}

HudPlacement placeHudPanel(SbRect old, SbPoint position, SbSize content, SbSize frameSize, SbRect visible)
{
    SbRect n{position.x, position.y, frameSize.width, frameSize.height - 1.0};
    SbSize c = content;
    auto centreOnOld = [&] { n.x = old.x + old.width * 0.5 - n.width * 0.5; };
    if (n.height > visible.height && n.height > 0) {
        // The frame shrinks by r while the border around the content keeps its size. A frame of
        // 400 by 1000 with content 380 by 960 in a visible height of 500 becomes 200 by 500 with
        // content 180 by 460.
        const double r = visible.height / n.height;
        const double oldWidth = n.width;
        const double oldHeight = n.height;
        n.width *= r;
        n.height *= r;
        c.width = n.width - (oldWidth - c.width);
        c.height = n.height - (oldHeight - c.height);
        if (visible.y > position.y)
            n.y = visible.y;
        if (old.x == position.x)
            centreOnOld();
    } else {
        // An unchanged x with a new width keeps the panel's centre in place instead of its left
        // edge.
        if (old.x == position.x && old.width != n.width)
            centreOnOld();
        // The wanted y is not used here: an old frame at y 100 with height 300 and a new height of
        // 200 gives y 200, so the top stays at 400.
        n.y = old.y + old.height - n.height;
    }
    return {n, c};
}

bool hudPanelNeedsRefit(SbSize frameForContent, SbSize currentFrame)
{
    return frameForContent.width != currentFrame.width || frameForContent.height != currentFrame.height;
}

double hudHeightForAspectRatio(double width, double ratio)
{
    return ratio > 0 ? width / ratio : 0;
}

void LiveResizeTracker::userResized(int64_t nowMs)
{
    // Each user resize restarts the wait: after calls at 1000 and 1150, endDue is false at 1200
    // and true at 1350.
    m_pending = true;
    m_lastUserMs = nowMs;
}

bool LiveResizeTracker::endDue(int64_t nowMs)
{
    if (!m_pending || nowMs - m_lastUserMs < QuietMs)
        return false;
    m_pending = false;
    return true;
}

// A caller that gets true must call leave when done, or every later enter is refused.
bool LiveResizeTracker::enter()
{
    if (m_handling)
        return false;
    m_handling = true;
    return true;
}

void LiveResizeTracker::leave() { m_handling = false; }

}  // namespace FSpace::Client
