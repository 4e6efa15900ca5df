// The window list's rules over given window descriptions: order, shared
// state of new and own windows, the change counter, process states, levels,
// and the geometric questions. No X server: the list is made for a display
// that does not exist, so every X query answers empty.

#include <gtest/gtest.h>
#include <unistd.h>

#include "FOCUserProcessIds.h"
#include "FOCWindowElements.h"
#include "window_fixtures.h"

using namespace FSpace;

namespace {


// Reduces a list to its window numbers in list order, so a single comparison checks which windows
// are kept, their order and that none appears twice.
std::vector<uint32_t> ids(const FOCWindowList& list)
{
    std::vector<uint32_t> out;
    for (const auto& e : list) {
        out.push_back(e->windowId());
    }
    return out;
}

// gtest builds a new fixture for each test, so change counters and shared states don't carry over
// from one test to the next. Descriptions carrying the process id in own are treated by the list
// as windows of its own application.
class WindowListTest : public ::testing::Test {
protected:
    FOCWindowElements list{kNoDisplay};
    const int32_t own = static_cast<int32_t>(getpid());
};

}  // namespace

// Normal and special are not opposites: a nameless window at level 0 or 994 is both. The named
// rows pin the edges: level 8 is normal and 9 is not, and an empty name passes at level 0 but not
// at level 8.
TEST(WindowElementTest, NormalAndSpecialByNameAndLevel)
{
    struct Case {
        int32_t level;
        std::optional<std::string> name;
        bool normal;
        bool special;
    };
    const Case cases[] = {
        {0, "w", true, false},          {0, std::nullopt, true, true},   {0, "", true, false},
        {994, "w", true, false},        {994, std::nullopt, true, true}, {9, "w", false, true},
        {8, "w", true, false},          {8, "", false, true},            {8, std::nullopt, false, true},
        {20, "w", false, true},         {24, "w", false, true},          {101, "w", false, true},
        {-20, "w", false, true},        {-2147483603, "w", false, true}, {-2147483623, "w", true, false},
        {-2147483623, std::nullopt, false, true}, {3, "w", true, false}, {1010, "w", false, true},
    };
    for (const Case& c : cases) {
        FOCWindowElement e(1, c.name, true, 5, "o", c.level, 0, true, {0, 0, 1, 1}, 1);
        EXPECT_EQ(FOCWindowElement::isNormalWindow(c.name, c.level), c.normal) << c.level;
        EXPECT_EQ(e.isNormalWindow(), c.normal) << c.level;
        EXPECT_EQ(e.isSpecialWindow(), c.special) << c.level << " named " << c.name.has_value();
    }
}

// Each call differs in one argument from the values the call before it left behind, so a true
// result can be put down to that one field. The order of the calls therefore matters: a line added
// in the middle has to carry on from the values above it.
TEST(WindowElementTest, UpdateReportsEachDifferingField)
{
    FOCWindowElement e(7, "a", true, 5, "o", 0, 0, true, {1, 2, 3, 4}, 1);
    EXPECT_FALSE(e.updateName("a", 0, 0, true, {1, 2, 3, 4}, 1));
    EXPECT_TRUE(e.updateName("b", 0, 0, true, {1, 2, 3, 4}, 1));
    EXPECT_EQ(e.name(), "b");
    EXPECT_TRUE(e.updateName(std::nullopt, 0, 0, true, {1, 2, 3, 4}, 1));
    EXPECT_FALSE(e.name().has_value());
    EXPECT_TRUE(e.updateName(std::nullopt, 101, 0, true, {1, 2, 3, 4}, 1));
    EXPECT_TRUE(e.updateName(std::nullopt, 101, 0, false, {1, 2, 3, 4}, 1));
    EXPECT_TRUE(e.updateName(std::nullopt, 101, 0, false, {1, 2, 3, 5}, 1));
    EXPECT_TRUE(e.updateName(std::nullopt, 101, 0, false, {1, 2, 3, 5}, 0.5));
    EXPECT_TRUE(e.updateName(std::nullopt, 101, 3, false, {1, 2, 3, 5}, 0.5));
    EXPECT_EQ(e.bounds(), (FOCRect{1, 2, 3, 5}));
    EXPECT_EQ(e.backgroundAlpha(), 0.5);
    EXPECT_EQ(e.description(), "FOCWindowElement: (null) id: 7 owner: o(5) level:101, bounds:(1, 2, 3, 5)\n");
}

TEST_F(WindowListTest, OnScreenWindowsFirstAndMarkersNeverListed)
{
    // The X reader hands on-screen windows first; the list keeps that order,
    // skips markers and keeps one element per window number.
    const auto result = list.updateWindows({window(1, 10, "a"), window(2, 10, kFOCMarkerWindowName),
                                            window(3, 11, "c"), window(1, 10, "dup"),
                                            window(4, 11, "d", 0, {10, 10, 100, 100}, false)},
                                           nullptr);
    // Window 2 is dropped for its marker name, and the second description numbered 1 is dropped
    // although its name differs. Window 4 is off screen but stays listed, behind the others.
    EXPECT_EQ(ids(result), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_FALSE(list.containsWindow(2));
    EXPECT_TRUE(list.hasWindowOnScreen());
}

TEST_F(WindowListTest, NewWindowsTakeTheSwitchUnlessTheirApplicationIsWhollyUnshared)
{
    list.updateWindows({window(1, 10, "a"), window(2, 11, "b")}, nullptr);
    // Window 1 is the only window of application 10 at this point, so unsharing it makes the
    // application wholly unshared before its window 3 appears.
    list.setWindowVisibility(1, false);
    list.setNewWindowsVisibility(true);
    list.updateWindows({window(1, 10, "a"), window(2, 11, "b"), window(3, 10, "a2"), window(4, 11, "b2")}, nullptr);
    EXPECT_FALSE(list.isWindowVisible(3));  // application 10 is wholly unshared
    EXPECT_TRUE(list.isWindowVisible(4));
    // With the switch off, a new window starts unshared even in an application that has shared
    // ones: window 5 joins application 11, whose window 4 was shared a step before. Window 6 shows
    // the same for an application not seen earlier.
    list.setNewWindowsVisibility(false);
    list.updateWindows({window(1, 10, "a"), window(2, 11, "b"), window(3, 10, "a2"), window(4, 11, "b2"),
                        window(5, 11, "b3"), window(6, 12, "c")},
                       nullptr);
    EXPECT_FALSE(list.isWindowVisible(5));
    EXPECT_FALSE(list.isWindowVisible(6));
    EXPECT_FALSE(list.areNewWindowsVisible());
}

TEST_F(WindowListTest, OwnWindowsFollowTheSwitchAtTheNextRefreshAndLevel1010StaysShared)
{
    uint64_t tag = 0;
    list.setOwnWindowsVisible(false);
    list.updateWindows({window(1, own, "mine"), window(2, own, "arrows", kFOCLevelOwnOverlay)}, &tag);
    EXPECT_FALSE(list.isWindowVisible(1));
    EXPECT_TRUE(list.isWindowVisible(2));
    const uint64_t before = tag;
    list.setOwnWindowsVisible(true);
    EXPECT_FALSE(list.isWindowVisible(1));  // only at the next refresh
    EXPECT_EQ(list.lastChangeTag(), before);
    list.updateWindows({window(1, own, "mine"), window(2, own, "arrows", kFOCLevelOwnOverlay)}, &tag);
    EXPECT_TRUE(list.isWindowVisible(1));
    // The refresh moves the counter by one because just window 1 changes; window 2 was shared
    // throughout.
    EXPECT_EQ(tag, before + 1);
    // Set by hand, an own window is put back by the refresh.
    list.setWindowVisibility(1, false);
    list.updateWindows({window(1, own, "mine"), window(2, own, "arrows", kFOCLevelOwnOverlay)}, nullptr);
    EXPECT_TRUE(list.isWindowVisible(1));
}

TEST_F(WindowListTest, ChangeCounterMovesOnlyOnDifferences)
{
    uint64_t tag = 0;
    const std::vector<FOCWindowDescription> first{window(1, 10, "a"), window(2, 11, "b")};
    list.updateWindows(first, &tag);
    EXPECT_EQ(tag, 1u);
    list.updateWindows(first, &tag);
    EXPECT_EQ(tag, 1u);
    struct Step {
        const char* what;
        std::vector<FOCWindowDescription> descriptions;
    };
    // The steps are cumulative: each list of descriptions differs from the one before in a single
    // respect, so the counter has to move by exactly one. A new step must start from the
    // descriptions of the step above it, or it will mix two changes.
    const Step steps[] = {
        {"moved", {window(1, 10, "a", 0, {11, 10, 100, 100}, true), window(2, 11, "b")}},
        {"renamed", {window(1, 10, "a2", 0, {11, 10, 100, 100}, true), window(2, 11, "b")}},
        {"minimised", {window(1, 10, "a2", 0, {11, 10, 100, 100}, false), window(2, 11, "b")}},
        {"closed", {window(1, 10, "a2", 0, {11, 10, 100, 100}, false)}},
        {"opened", {window(1, 10, "a2", 0, {11, 10, 100, 100}, false), window(3, 11, "c")}},
    };
    for (const Step& step : steps) {
        const uint64_t before = tag;
        list.updateWindows(step.descriptions, &tag);
        EXPECT_EQ(tag, before + 1) << step.what;
        // The same descriptions again must leave the counter alone, which holds only if the first
        // call stored the new values and didn't merely notice them.
        list.updateWindows(step.descriptions, &tag);
        EXPECT_EQ(tag, before + 1) << step.what << " again";
    }
    const uint64_t before = tag;
    list.setWindowVisibility(3, false);
    EXPECT_EQ(list.lastChangeTag(), before + 1);
    list.setWindowVisibility(99, false);  // not listed: nothing changes
    EXPECT_EQ(list.lastChangeTag(), before + 1);
}

TEST_F(WindowListTest, ProcessVisibilityStates)
{
    struct Case {
        const char* what;
        std::vector<FOCWindowDescription> windows;
        std::vector<uint32_t> unshared;
        uint32_t state;
    };
    // The states are sums of bits: 1 for normal windows shared, 2 for normal windows unshared, 4
    // for a mixture, plus 8 when a special window differs from the normal ones. So 9 is 1 + 8 and
    // 10 is 2 + 8. A process without a window that decides the state answers 0x8000.
    const Case cases[] = {
        {"all shared", {window(1, 10, "a"), window(2, 10, "b")}, {}, 1},
        {"all unshared", {window(1, 10, "a"), window(2, 10, "b")}, {1, 2}, 2},
        {"mixed", {window(1, 10, "a"), window(2, 10, "b")}, {1}, 4},
        {"shared, special unshared", {window(1, 10, "a"), window(2, 10, "menu", 101)}, {2}, 9},
        {"unshared, special shared", {window(1, 10, "a"), window(2, 10, "menu", 101)}, {1}, 10},
        {"nameless only", {window(1, 10, std::nullopt, 3), window(2, 10, std::nullopt, 101)}, {}, 0x8000},
        {"special only", {window(1, 10, "dock", 20)}, {}, 0x8000},
        {"no window", {window(1, 11, "a")}, {}, 0x8000},
    };
    for (const Case& c : cases) {
        FOCWindowElements fresh{kNoDisplay};
        fresh.updateWindows(c.windows, nullptr);
        for (const uint32_t id : c.unshared) {
            // The element is set directly because the list's setWindowVisibility also brings the
            // process's special windows into line. Through it, unsharing window 1 in the fifth
            // case would unshare the menu too, and state 10 could not be built.
            fresh.findWindow(id)->setVisibility(false);
        }
        EXPECT_EQ(fresh.getProcessVisibility(10), c.state) << c.what;
    }
}

TEST_F(WindowListTest, UpdateVisibilitySharesTheSpecialWindowsAndAnswersOne)
{
    list.updateWindows({window(1, 10, "a"), window(2, 10, "menu", 101), window(3, 10, std::nullopt, 0)}, nullptr);
    // Unsharing both special windows behind the list's back gives state 9; window 3 counts as
    // special because it has no name. The counter is read after this, so the two steps expected
    // below come from the update alone.
    list.findWindow(2)->setVisibility(false);
    list.findWindow(3)->setVisibility(false);
    const uint64_t before = list.lastChangeTag();
    EXPECT_EQ(list.updateVisibilityForProcess(10), 1u);
    EXPECT_TRUE(list.isWindowVisible(2));
    EXPECT_TRUE(list.isWindowVisible(3));
    EXPECT_EQ(list.lastChangeTag(), before + 2);  // once per special window
    EXPECT_EQ(list.getProcessVisibility(10), 1u);
    // As 10: the special windows become unshared.
    list.findWindow(1)->setVisibility(false);
    EXPECT_EQ(list.updateVisibilityForProcess(10), 2u);
    EXPECT_FALSE(list.isWindowVisible(2));
}

TEST_F(WindowListTest, SettingOneWindowUpdatesItsProcessSpecialWindows)
{
    list.updateWindows({window(1, 10, "a"), window(2, 10, "menu", 101)}, nullptr);
    list.setWindowVisibility(1, false);  // state 10 -> special ones unshared
    EXPECT_FALSE(list.isWindowVisible(2));
    // Sharing window 1 again passes through state 9, normal shared and special unshared, which the
    // same call resolves by sharing the menu.
    list.setWindowVisibility(1, true);
    EXPECT_TRUE(list.isWindowVisible(2));
}

TEST_F(WindowListTest, IncludeRectForScreenInvalidation)
{
    const FOCRect r{0, 0, 50, 50};
    list.updateWindows({window(1, 10, "a", 0, r, true), window(2, 11, "b", 0, r, true),
                        window(3, 12, "c", 0, {5, 5, 5, 5}, true)},
                       nullptr);
    // The rectangle lies inside windows 1 and 2 but equals neither, and the answer is -2: being
    // covered by a window is not a match. For a rectangle that does match, the answers below are 1
    // with both windows shared, -1 with one of them unshared and 0 with both unshared. Window 3
    // stays shared throughout without affecting them.
    EXPECT_EQ(list.includeRectForScreenInvalidation({1, 1, 1, 1}), -2);
    EXPECT_EQ(list.includeRectForScreenInvalidation(r), 1);
    list.findWindow(1)->setVisibility(false);
    EXPECT_EQ(list.includeRectForScreenInvalidation(r), -1);
    list.findWindow(2)->setVisibility(false);
    EXPECT_EQ(list.includeRectForScreenInvalidation(r), 0);
}

TEST_F(WindowListTest, FilterKeepsNormalWindowsOfScannedProcesses)
{
    const auto all = list.updateWindows({window(1, 10, "a"), window(2, 10, "menu", 101), window(3, 11, "b"),
                                         window(4, own, "mine"), window(5, 12, "desk", kFOCLevelDesktop),
                                         window(6, 13, "dock", kFOCLevelDock)},
                                        nullptr);
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> kept;
    };
    // The flags are bits: 1 ordinary, 2 own application, 4 finder, 8 dock, 16 desktop; 29 is 1 + 4
    // + 8 + 16, and 31 adds the own application. Scanning a process is not enough to keep its
    // windows: the menu of process 10 is dropped in each case because it is not normal.
    const Case cases[] = {
        {29, {1, 3, 5}},     // ordinary, finder, dock, desktop; the dock window is not normal
        {1, {1, 3}},         // ordinary only
        {5, {1, 3, 5}},      // with the finder (owner of the desktop window)
        {31, {1, 3, 4, 5}},  // with the own application
        {2, {4}},
    };
    for (const Case& c : cases) {
        const FOCUserProcessIds scan(c.flags, all, own, 0);
        EXPECT_EQ(ids(list.filterWindows(all, scan)), c.kept) << c.flags;
    }
    // Flag 8 alone scans the dock's process, 13. The front process handed in as 11 is still
    // reported although it is not among the scanned ones, and the system preferences, which no
    // window here belongs to, answer 0.
    const FOCUserProcessIds scan(8, all, own, 11);
    EXPECT_EQ(scan.getDockProcessId(), 13);
    EXPECT_EQ(scan.currentProcesses(), std::vector<int32_t>{13});
    EXPECT_EQ(scan.getSystemPrefsProcessId(), 0);
    EXPECT_EQ(scan.getFrontProcessId(), 11);
    EXPECT_EQ(scan.getOwnProcessId(), own);
}

TEST_F(WindowListTest, WindowCountIsBounded)
{
    std::vector<FOCWindowDescription> many;
    for (uint32_t i = 1; i <= 10000; ++i) {
        // The numbers are all different, so the shorter result comes from the limit and not from
        // dropped duplicates. The windows are spread over 50 processes, 100 to 149.
        many.push_back(window(i, static_cast<int32_t>(100 + i % 50), "w"));
    }
    EXPECT_EQ(list.updateWindows(many, nullptr).size(), kFOCMaxWindows);
}

TEST(WindowFrameTest, DockFrameIsItsOwnGeometry)
{
    FOCWindowDescription dock = window(1, 10, "dock", kFOCLevelDock, {0, 1040, 1920, 40}, true);
    int32_t level = 0;
    EXPECT_EQ(FOCWindowElements::windowFrameFromDescription(dock, &level), (FOCRect{0, 1040, 1920, 40}));
    EXPECT_EQ(level, kFOCLevelDock);
    // The level is an optional output: a null pointer is accepted and the frame is the same.
    EXPECT_EQ(FOCWindowElements::windowFrameFromDescription(dock, nullptr), (FOCRect{0, 1040, 1920, 40}));
}
