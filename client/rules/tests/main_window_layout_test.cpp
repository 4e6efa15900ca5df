/*
 * Checks where the start page's buttons, the session view's parts and the page windows are placed,
 * and which title a session window gets, by passing plain sizes and flags and comparing the
 * numbers that come back. The start page cases go through start(), which fixes the join button's
 * height, and an empty position in a result means that the part stays where the design has it. Y
 * grows downwards throughout.
 */
#include "MainWindowLayout.h"

#include <gtest/gtest.h>

namespace {

using namespace FSpace::Client;

constexpr double Join = 32;

StartPageLayout start(bool c, bool s, bool p, double sessionHeight = 40)
{
    return layoutStartView(c, s, p, {Join, sessionHeight, sessionHeight});
}

TEST(StartPageLayout, AllButtonsKeepTheDesign)
{
    const StartPageLayout layout = start(true, true, true);
    EXPECT_TRUE(layout.conferenceShown && layout.supportShown && layout.plannedShown && layout.separatorShown);
    // The optionals are tested for presence, not value: with nothing hidden, no part may be given
    // a new position.
    EXPECT_FALSE(layout.joinY || layout.conferenceY || layout.supportY || layout.plannedY || layout.separatorCentreY);
}

TEST(StartPageLayout, ConferenceAndPlanningShareTheBandInFiveGaps)
{
    const StartPageLayout layout = start(true, false, true);
    EXPECT_FALSE(layout.supportShown);
    EXPECT_TRUE(layout.plannedShown);
    // Each gap is 42.4: 87.4 + 32 + 42.4 = 161.8 for join, 161.8 + 32 + 42.4 = 236.2 for the
    // separator and 236.2 + 42.4 = 278.6 for the conference button. Such fractions have no exact
    // binary form, hence the tolerance.
    EXPECT_NEAR(*layout.plannedY, 87.4, 1e-9);
    EXPECT_NEAR(*layout.joinY, 161.8, 1e-9);
    EXPECT_NEAR(*layout.separatorCentreY, 236.2, 1e-9);
    EXPECT_NEAR(*layout.conferenceY, 278.6, 1e-9);
    EXPECT_FALSE(layout.supportY);
}

TEST(StartPageLayout, BothSessionTypesMoveOnlyTheJoinButton)
{
    const StartPageLayout layout = start(true, true, false);
    EXPECT_FALSE(layout.plannedShown);
    EXPECT_TRUE(layout.conferenceShown && layout.supportShown);
    EXPECT_DOUBLE_EQ(*layout.joinY, 106);
    EXPECT_FALSE(layout.conferenceY || layout.supportY || layout.separatorCentreY);
}

TEST(StartPageLayout, OneSessionButtonIsCentredAboveTheSeparator)
{
    struct Case {
        bool conference, support, planning;
    };
    // In the last case planning is asked for without conference and must stay hidden. The button
    // is 40 high, so its centre is 256 + 20 = 276, the middle of 199 and 353.
    for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.conference << c.support << c.planning);
        const StartPageLayout layout = start(c.conference, c.support, c.planning, 40);
        EXPECT_FALSE(layout.plannedShown);
        EXPECT_EQ(layout.conferenceShown, c.conference);
        EXPECT_EQ(layout.supportShown, c.support);
        const std::optional<double> moved = c.conference ? layout.conferenceY : layout.supportY;
        ASSERT_TRUE(moved);
        // Centred in 199..353.
        EXPECT_DOUBLE_EQ(*moved, 256);
        EXPECT_GE(*moved, 199);
        EXPECT_LE(*moved + 40, 353);
        EXPECT_DOUBLE_EQ(*layout.separatorCentreY, 199);
        EXPECT_DOUBLE_EQ(*layout.joinY, 106);
    }
}

TEST(StartPageLayout, NoSessionTypeCentresJoinInTheWholeBand)
{
    const StartPageLayout layout = start(false, false, true);
    EXPECT_FALSE(layout.conferenceShown || layout.supportShown || layout.plannedShown || layout.separatorShown);
    // 183 + 32 / 2 = 199, the height the separator has when one session button stands alone.
    EXPECT_DOUBLE_EQ(*layout.joinY, 183);
}

TEST(DisplayArea, WindowScreenThenPrimaryThenTallestThenZero)
{
    // b and c are equally tall but differ in width, so the two list orders below show that a tie
    // goes to the first entry, not to the wider one.
    const SbRect a{0, 0, 1280, 800}, b{1280, 0, 1920, 1080}, c{0, 0, 1024, 1080};
    EXPECT_EQ(chooseDisplayArea(a, b, {c}), a);
    EXPECT_EQ(chooseDisplayArea(std::nullopt, b, {c}), b);
    EXPECT_EQ(chooseDisplayArea(std::nullopt, std::nullopt, {a, b, c}), b);  // first of the tallest
    EXPECT_EQ(chooseDisplayArea(std::nullopt, std::nullopt, {c, b}), c);
    EXPECT_EQ(chooseDisplayArea(std::nullopt, std::nullopt, {}), SbRect{});
}

TEST(SessionLayout, ViewerNeedsEightyPointsBesideTheSideBar)
{
    struct Case {
        double superview, viewer;
    };
    // 332 - 253 = 79 is one short and gives 0; 333 leaves exactly 80 and is the first width that
    // counts.
    for (const Case& c : {Case{0, 0}, Case{253, 0}, Case{332, 0}, Case{333, 80}, Case{1280, 1027}})
        EXPECT_DOUBLE_EQ(remoteViewerWidth(c.superview), c.viewer) << c.superview;
}

TEST(PageFrames, FinishIsCentredOnTheArea)
{
    EXPECT_EQ(finishFrame({0, 0, 1280, 800}), (SbRect{400, 148, 480, 504}));
    // The area's own origin is added: 1280 + (1920 - 480) / 2 = 2000 and 24 + (1056 - 504) / 2 =
    // 300.
    EXPECT_EQ(finishFrame({1280, 24, 1920, 1056}), (SbRect{2000, 300, 480, 504}));
    EXPECT_EQ(finishFrame(SbRect{}), SbRect{});
}

TEST(PageFrames, PlannerGrowsDownwardsUnlessItWouldLeaveTheArea)
{
    const SbRect area{0, 0, 1280, 800};
    // The planner is 60 wider and 100 taller than the frame it starts from. From y 100 it ends at
    // 704 and stays; from y 250 it would end at 854, past 800, so it moves up to 800 - 604 = 196.
    EXPECT_EQ(plannerFrame({100, 100, 480, 504}, area), (SbRect{100, 100, 540, 604}));
    EXPECT_EQ(plannerFrame({100, 250, 480, 504}, area), (SbRect{100, 196, 540, 604}));
    // Taller than the area: its top edge at the area's top.
    EXPECT_EQ(plannerFrame({0, 10, 480, 900}, area), (SbRect{0, 0, 540, 1000}));
}

TEST(WindowTitle, OnlyAModeratorsSessionHasOne)
{
    struct Case {
        bool session;
        bool moderator;
        int viewingMode;
        const char* title;
    };
    // Only viewing mode 1 puts the application's name in front; modes 0 and 2 give the bare
    // session title.
    for (const Case& c : {Case{true, true, 1, "KalmoDesk - Session 123"}, Case{true, true, 2, "Session 123"},
                          Case{true, true, 0, "Session 123"}, Case{true, false, 1, ""}, Case{true, false, 2, ""},
                          Case{false, true, 1, ""}, Case{false, false, 0, ""}})
        EXPECT_EQ(documentWindowTitle(c.session, c.moderator, c.viewingMode, "KalmoDesk", "Session", 123), c.title)
            << c.session << c.moderator << c.viewingMode;
}

TEST(PageFrames, SideBarOnlyAtTheRightEdge)
{
    EXPECT_EQ(sideBarOnlyFrame({0, 24, 1280, 776}), (SbRect{1027, 24, 253, 776}));
}

}  // namespace
