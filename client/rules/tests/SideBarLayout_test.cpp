/*
 * Checks the side bar's rules with literal numbers: stacking tabs, sizing and placing the panels
 * of torn-out tabs, ending a live resize, and the fixed tables of groups and tabs. The cases build
 * plain state structs, call the rule and compare the returned values, so no window is needed. The
 * layout tests mostly use tabs with a header of 22 and contents of 80 and 40, which puts the
 * second tab at 102 and the total at 164. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SideBarGroupTabs.h"
#include "SideBarLayout.h"

namespace FSpace::Client {
namespace {

using Place = SideBarTabPlacement::Place;

// Sets the two heights and leaves the other fields at their defaults; tests then switch on the
// flag they are about.
SideBarTabState tab(double header, double content)
{
    SideBarTabState s;
    s.headerHeight = header;
    s.contentHeight = content;
    return s;
}

TEST(SideBarTotalHeight, Table)
{
    struct Case {
        const char* what;
        std::vector<SideBarTabState> tabs;
        uint64_t total;
    };
    // These take the state by value and return the changed copy, so they can be nested, as in the
    // row that is both hidden and collapsed.
    auto hidden = [](SideBarTabState s) { s.headerHidden = true; return s; };
    auto collapsed = [](SideBarTabState s) { s.contentCollapsed = true; return s; };
    auto tornOut = [](SideBarTabState s) { s.tornOut = true; return s; };
    // The sum is cut to a whole number after each addition: 20.5 becomes 20, then 50.7 becomes 50.
    // In the last row each 0.6 is lost before the next is added, so four of them total 0 rather
    // than 2.
    const Case cases[] = {
        {"empty group", {}, 0},
        {"fractions dropped after each addition", {tab(20.5, 30.7)}, 50},
        {"two tabs", {tab(22, 80), tab(22, 40)}, 164},
        {"all headers hidden", {hidden(tab(22, 80)), hidden(tab(22, 40))}, 0},
        {"collapsed content does not count", {collapsed(tab(22, 80)), tab(22, 40)}, 84},
        {"torn-out tab still counts", {tornOut(tab(22, 80)), tab(22, 40)}, 164},
        {"hidden wins over collapsed", {hidden(collapsed(tab(22, 80)))}, 0},
        {"fractions across tabs", {tab(0.6, 0.6), tab(0.6, 0.6)}, 0},
    };
    // The row's text is added to the failure message, since the line number is the same for all
    // rows.
    for (const Case& c : cases)
        EXPECT_EQ(sideBarTotalHeight(c.tabs), c.total) << c.what;
}

// Cutting affects positions, not sizes: the content starts at 20 while the header above it keeps
// its height of 20.5, and the document ends at 50.
TEST(SideBarLayoutPass, FractionsStackAtWholeNumbers)
{
    const SideBarPass pass = sideBarLayoutPass({tab(20.5, 30.7)}, 200, false);
    EXPECT_EQ(pass.documentSize, (SbSize{200, 50}));
    // An assertion that stops the test, because the lines below index the first tab.
    ASSERT_EQ(pass.tabs.size(), 1u);
    EXPECT_EQ(pass.tabs[0].headerFrame, (SbRect{0, 0, 200, 20.5}));
    EXPECT_EQ(pass.tabs[0].contentFrame, (SbRect{0, 20, 200, 30.7}));
    EXPECT_TRUE(pass.tabs[0].buttonOn);
}

// Hidden tabs get zero height but the full width of 150. Both stay at y 0, since a hidden tab does
// not move the position on, and neither gets a start frame although the pass is animated.
TEST(SideBarLayoutPass, AllHeadersHiddenPlaceNothingInHeight)
{
    std::vector<SideBarTabState> tabs{tab(22, 80), tab(22, 40)};
    for (auto& t : tabs)
        t.headerHidden = true;
    const SideBarPass pass = sideBarLayoutPass(tabs, 150, true);
    EXPECT_EQ(pass.documentSize.height, 0);
    for (const auto& p : pass.tabs) {
        EXPECT_EQ(p.place, Place::Hidden);
        EXPECT_EQ(p.headerFrame, (SbRect{0, 0, 150, 0}));
        EXPECT_EQ(p.contentFrame, (SbRect{0, 0, 150, 0}));
        EXPECT_FALSE(p.hasHeaderStart);
    }
}

// A collapsed tab still moves the position on by its header. The next header therefore starts at
// 22, where the empty content frame also lies.
TEST(SideBarLayoutPass, CollapsedContentSitsAtHeaderBottomWithButtonOff)
{
    std::vector<SideBarTabState> tabs{tab(22, 80), tab(22, 40)};
    tabs[0].contentCollapsed = true;
    const SideBarPass pass = sideBarLayoutPass(tabs, 100, true);
    EXPECT_EQ(pass.tabs[0].headerFrame, (SbRect{0, 0, 100, 22}));
    EXPECT_EQ(pass.tabs[0].contentFrame, (SbRect{0, 22, 100, 0}));
    EXPECT_FALSE(pass.tabs[0].buttonOn);
    EXPECT_EQ(pass.tabs[1].headerFrame, (SbRect{0, 22, 100, 22}));
    EXPECT_TRUE(pass.tabs[1].buttonOn);
}

// The document height and the positions follow different rules here. The torn-out tab's 102 stays
// in the total of 164, yet the next tab starts at 0, so the stack ends at 62.
TEST(SideBarLayoutPass, TornOutTabCountsButNextTabTakesItsPlace)
{
    std::vector<SideBarTabState> tabs{tab(22, 80), tab(22, 40)};
    tabs[0].tornOut = true;
    const SideBarPass pass = sideBarLayoutPass(tabs, 100, true);
    EXPECT_EQ(pass.documentSize.height, 164);
    EXPECT_EQ(pass.tabs[0].place, Place::TornOut);
    EXPECT_FALSE(pass.tabs[0].headerVisible);
    EXPECT_TRUE(pass.tabs[0].previouslyHiddenAfter);
    EXPECT_FALSE(pass.tabs[0].placesHeader);
    EXPECT_EQ(pass.tabs[1].headerFrame, (SbRect{0, 0, 100, 22}));
    EXPECT_EQ(pass.tabs[1].contentFrame, (SbRect{0, 22, 100, 40}));
}

// A tab that was hidden before gets start frames one point high besides its final ones. The first
// tab takes 22 + 80 = 102, so the header grows at 102 and the content ends up at 124. The flag is
// cleared afterwards, or the next pass would animate the tab again.
TEST(SideBarLayoutPass, ReturningTabGrowsFromOnePoint)
{
    std::vector<SideBarTabState> tabs{tab(22, 80), tab(22, 40)};
    tabs[1].previouslyHidden = true;
    const SideBarPass animated = sideBarLayoutPass(tabs, 100, true);
    const SideBarTabPlacement& p = animated.tabs[1];
    ASSERT_TRUE(p.hasHeaderStart);
    EXPECT_EQ(p.headerStart, (SbRect{0, 102, 100, 1.0}));
    EXPECT_EQ(p.headerFrame, (SbRect{0, 102, 100, 22}));
    ASSERT_TRUE(p.hasContentStart);
    // The content starts at y - header height + 1.0 with y below the header.
    EXPECT_EQ(p.contentStart, (SbRect{0, 124 - 22 + 1.0, 100, 1.0}));
    EXPECT_EQ(p.contentFrame, (SbRect{0, 124, 100, 40}));
    EXPECT_FALSE(p.previouslyHiddenAfter);
    // The first tab was not hidden before, so it gets no start frame even in an animated pass.
    EXPECT_FALSE(animated.tabs[0].hasHeaderStart);

    // The same state without animation must end in the same content frame and clear the flag too;
    // only the start frames are missing.
    const SideBarPass direct = sideBarLayoutPass(tabs, 100, false);
    EXPECT_FALSE(direct.tabs[1].hasHeaderStart);
    EXPECT_FALSE(direct.tabs[1].hasContentStart);
    EXPECT_EQ(direct.tabs[1].contentFrame, p.contentFrame);
    EXPECT_FALSE(direct.tabs[1].previouslyHiddenAfter);
}

// The hidden middle tab waits at 102 with no height, and the third tab takes that same place. Its
// previouslyHidden flag must survive the pass, so that it can still grow when it is shown again.
// The total is 102 + 22 + 10 = 134.
TEST(SideBarLayoutPass, HiddenTabKeepsZeroFramesWhereItWillReappear)
{
    std::vector<SideBarTabState> tabs{tab(22, 80), tab(22, 40), tab(22, 10)};
    tabs[1].headerHidden = true;
    tabs[1].previouslyHidden = true;  // left as it was
    const SideBarPass pass = sideBarLayoutPass(tabs, 100, true);
    EXPECT_EQ(pass.tabs[1].headerFrame, (SbRect{0, 102, 100, 0}));
    EXPECT_EQ(pass.tabs[1].contentFrame, (SbRect{0, 102, 100, 0}));
    EXPECT_TRUE(pass.tabs[1].previouslyHiddenAfter);
    EXPECT_EQ(pass.tabs[2].headerFrame, (SbRect{0, 102, 100, 22}));
    EXPECT_EQ(pass.documentSize.height, 102 + 32);
}

// The offered size counts only when the item is a tab content and both sides are above zero;
// otherwise the whole fallback is used, never one side of each. The current, preferred and initial
// sizes are checked against the same rows.
TEST(SideBarHudContent, FourRules)
{
    const SbSize fallback{240, 80};
    struct Case {
        const char* what;
        bool item;
        SbSize offered;
        SbSize current, preferred, initial;
    };
    const Case cases[] = {
        {"no preference", true, {0, 0}, fallback, fallback, fallback},
        {"negative side", true, {-1, 5}, fallback, fallback, fallback},
        {"one side zero", true, {300, 0}, fallback, fallback, fallback},
        {"both positive", true, {320, 200}, {320, 200}, {320, 200}, {320, 200}},
        {"not a tab content", false, {320, 200}, fallback, fallback, fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(currentHudContentSize(c.item, c.offered, fallback), c.current) << c.what;
        EXPECT_EQ(preferredHudContentSize(c.item, c.offered, fallback), c.preferred) << c.what;
        EXPECT_EQ(initialHudContent(c.item, c.offered, 0, fallback).size, c.initial) << c.what;
    }
    EXPECT_EQ(defaultHudContentSize(240, 80), fallback);

    // The aspect ratio is kept only when the content's own size is used.
    EXPECT_TRUE(initialHudContent(true, {320, 200}, 1.6, fallback).fixesAspectRatio);
    // A ratio of 0 fixes nothing, even though the offered size itself is used.
    EXPECT_FALSE(initialHudContent(true, {320, 200}, 0, fallback).fixesAspectRatio);
    EXPECT_FALSE(initialHudContent(true, {0, 0}, 1.6, fallback).fixesAspectRatio);
    // The ratio is width over height: 320 / 1.6 = 200.
    EXPECT_EQ(hudHeightForAspectRatio(320, 1.6), 200);
}

// The minimum is capped for each side on its own, at 128 by 96, and a smaller content keeps its
// own side: 100 by 200 gives 100 by 96.
TEST(SideBarTearOut, MinimumSizeAndPosition)
{
    EXPECT_EQ(tearOutMinimumSize({300, 200}), (SbSize{128, 96}));
    EXPECT_EQ(tearOutMinimumSize({100, 50}), (SbSize{100, 50}));
    EXPECT_EQ(tearOutMinimumSize({100, 200}), (SbSize{100, 96}));

    // h 20 gives k 30: right-aligned with the header less k, k down.
    EXPECT_EQ(tearOutHeaderPoint(253, 20, 200), (SbPoint{253 - 200 - 30, 30}));
    // A header 22 high gives k 33, one and a half times its height. The panel is as wide as the
    // header here, so x falls to -33.
    EXPECT_EQ(tearOutHeaderPoint(253, 22, 253), (SbPoint{-33, 33}));
}

// The frame's 1200 exceeds the visible 1000, so the frame is scaled by 5/6 to about 508.33 by
// 1000. The content is what remains after the unscaled borders of 10 and 20, which gives a height
// of 980.
TEST(SideBarHudPlacement, TallPanelScaledToVisibleFrame)
{
    const SbRect visible{0, 40, 1600, 1000};
    const SbSize content{600, 1180};
    const SbSize frame{610, 1201};  // frame of the content; N is 1 lower: 1200
    const double r = 1000.0 / 1200.0;

    // Old.x equals P.x: centred on the old frame.
    const SbRect old{100, 300, 400, 300};
    HudPlacement p = placeHudPanel(old, {100, 10}, content, frame, visible);
    // Compared with a small tolerance, because 1000/1200 has no exact binary form.
    EXPECT_DOUBLE_EQ(p.frame.height, 1000);
    EXPECT_DOUBLE_EQ(p.frame.width, 610 * r);
    EXPECT_DOUBLE_EQ(p.content.width, 610 * r - 10);
    EXPECT_DOUBLE_EQ(p.content.height, 1000 - 20);
    EXPECT_DOUBLE_EQ(p.frame.y, 40);  // not below the visible bottom
    // The old frame's centre is at 300, and half the new width is subtracted from it.
    EXPECT_DOUBLE_EQ(p.frame.x, 100 + 200 - 610 * r * 0.5);

    // Another x and a position above the visible bottom: kept.
    p = placeHudPanel(old, {500, 60}, content, frame, visible);
    EXPECT_DOUBLE_EQ(p.frame.x, 500);
    EXPECT_DOUBLE_EQ(p.frame.y, 60);
}

// Coordinates run upwards, so keeping the top edge means y = 600 - 120 = 480. The frame height of
// 121 is again lowered by 1 before it is used. The position's y of 10 plays no part in these three
// cases.
TEST(SideBarHudPlacement, FittingPanelKeepsTopEdge)
{
    const SbRect visible{0, 40, 1600, 1000};
    const SbRect old{100, 300, 400, 300};  // top edge at 600
    // Same x, other width: centred, top kept.
    HudPlacement p = placeHudPanel(old, {100, 10}, {200, 100}, {200, 121}, visible);
    EXPECT_EQ(p.frame, (SbRect{100 + 200 - 100, 600 - 120, 200, 120}));
    EXPECT_EQ(p.content, (SbSize{200, 100}));
    // Same x, same width: x stays.
    p = placeHudPanel(old, {100, 10}, {400, 100}, {400, 121}, visible);
    EXPECT_EQ(p.frame, (SbRect{100, 480, 400, 120}));
    // Other x: x from the position, top still kept.
    p = placeHudPanel(old, {700, 10}, {200, 100}, {200, 121}, visible);
    EXPECT_EQ(p.frame, (SbRect{700, 480, 200, 120}));
}

// A difference on one side is enough, whether the panel is larger or smaller than wanted.
TEST(SideBarHudPlacement, RefitOnlyOnSizeDifference)
{
    EXPECT_FALSE(hudPanelNeedsRefit({200, 120}, {200, 120}));
    EXPECT_TRUE(hudPanelNeedsRefit({201, 120}, {200, 120}));
    EXPECT_TRUE(hudPanelNeedsRefit({200, 119}, {200, 120}));
}

// The quiet period is 200: a resize at 1000 is not yet over at 1199, and the one at 1150 moves the
// end to 1350. A due end is reported once, so asking has an effect and the order of these calls
// matters.
TEST(SideBarLiveResize, QuietPeriodAndGuard)
{
    LiveResizeTracker t;
    EXPECT_FALSE(t.endDue(1000)) << "no user resize yet";
    t.userResized(1000);
    EXPECT_FALSE(t.endDue(1199));
    t.userResized(1150);  // a further drag restarts the quiet period
    EXPECT_FALSE(t.endDue(1349));
    EXPECT_TRUE(t.endDue(1350));
    EXPECT_FALSE(t.endDue(2000)) << "one end per resize";

    // enter() and leave() must be paired; until leave() is called, a second enter() is refused.
    EXPECT_TRUE(t.enter());
    EXPECT_FALSE(t.enter()) << "an end arriving while one is handled is ignored";
    t.leave();
    EXPECT_TRUE(t.enter());
}

// The expected tables are written out in full, so a reordered, renamed or added tab fails here.
// Header and content labels are separate columns, and an empty string means that the tab has no
// label in that place.
TEST(SideBarGroups, OrdersLabelsAndWhiteboard)
{
    struct Expect {
        SideBarGroupId id;
        const char* className;
        std::vector<std::string> outlets;
        std::vector<std::string> headerLabels;
        std::vector<std::string> contentLabels;
    };
    const Expect expected[] = {
        {SideBarGroupId::Communication,
         "SideBarCommunicationController",
         {"chatTabData", "filesTabData", "myVideoTabData", "audioTabData", "videoTabData"},
         {"", "", "", "", ""},
         {"", "", "MyVideo", "", "Video"}},
        {SideBarGroupId::Information,
         "SideBarInfoController",
         {"sessionTabData", "logTabData", "infoTabData", "telephoneTabData", "telcoTabData"},
         {"Session", "Log", "Info", "Phone", "Telco"},
         {"", "", "", "", ""}},
        {SideBarGroupId::Management, "SideBarManagementController", {"userTabData"}, {""}, {""}},
        {SideBarGroupId::Sharing,
         "SideBarSharingController",
         {"applicationTabData", "monitorTabData"},
         {"", ""},
         {"", ""}},
    };
    // Four groups are expected, so a new group must also be added to the table above.
    ASSERT_EQ(sideBarGroupSpecs().size(), 4u);
    for (const Expect& e : expected) {
        const SideBarGroupSpec& g = sideBarGroupSpec(e.id);
        EXPECT_EQ(g.className, e.className);
        // Stops the test on a different tab count, since the loop indexes the expected lists by
        // the group's own tabs.
        ASSERT_EQ(g.tabs.size(), e.outlets.size()) << e.className;
        for (size_t i = 0; i < g.tabs.size(); ++i) {
            EXPECT_EQ(g.tabs[i].outlet, e.outlets[i]);
            EXPECT_EQ(g.tabs[i].headerLabel, e.headerLabels[i]);
            EXPECT_EQ(g.tabs[i].contentLabel, e.contentLabels[i]);
            EXPECT_NE(g.tabs[i].outlet, sideBarWhiteboardTab().outlet) << "whiteboard never laid out";
        }
    }
    EXPECT_EQ(sideBarWhiteboardTab().outlet, "whiteboardTabData");
}

// All four combinations are covered: a tab is hidden only when the first argument is true and the
// second, torn out, is false.
TEST(SideBarGroups, OwnCameraHiddenOnlyInPlace)
{
    EXPECT_TRUE(sideBarTabHiddenInPlace(true, false));
    EXPECT_FALSE(sideBarTabHiddenInPlace(true, true)) << "torn out counts as visible";
    EXPECT_FALSE(sideBarTabHiddenInPlace(false, false));
    EXPECT_FALSE(sideBarTabHiddenInPlace(false, true));
}

}  // namespace
}  // namespace FSpace::Client
