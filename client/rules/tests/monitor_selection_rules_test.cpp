/*
 * Checks the rules of the monitor chooser: its preferred size, the frames of its two pop-ups and
 * thumbnail, the monitor titles, and the mapping between quality values and menu tags. The calls
 * are independent of each other and work on plain values; 6 is the inset and 25 the pop-up height
 * in the size and frame cases.
 */
#include "MonitorSelectionRules.h"

#include <gtest/gtest.h>

#include <limits>

using namespace FSpace::Client;

namespace {

TEST(MonitorPreferredSize, NarrowOrEmptyGivesHeightOneElseThumbPlusPopUpAndInsets)
{
    std::optional<SbSize> thumb;
    // 61 - 2 * 6 = 49 is too narrow for a thumbnail, while 62, tested below, leaves 50 and gets
    // one.
    EXPECT_EQ(monitorPreferredSize({1600, 1200}, 61, 6, 25, &thumb), (SbSize{61, 1}));
    EXPECT_EQ(monitorPreferredSize({0, 1200}, 300, 6, 25, &thumb), (SbSize{300, 1}));
    EXPECT_EQ(monitorPreferredSize({std::numeric_limits<double>::quiet_NaN(), 1}, 300, 6, 25, &thumb),
              (SbSize{300, 1}));
    EXPECT_FALSE(thumb);

    // The thumbnail is 212 - 12 = 200 wide and 200 * 1200 / 1600 = 150 high; the 18 is three
    // insets.
    EXPECT_EQ(monitorPreferredSize({1600, 1200}, 212, 6, 25, &thumb), (SbSize{212, 25 + 150 + 18}));
    EXPECT_EQ(thumb, (SbSize{200, 150}));
    // At full width this picture would be 2000 high, so the height stops at 300 and the width
    // shrinks to 30 to keep the shape.
    EXPECT_EQ(monitorPreferredSize({100, 1000}, 212, 6, 25, &thumb), (SbSize{212, 25 + 300 + 18}));
    EXPECT_EQ(thumb, (SbSize{30, 300}));
    EXPECT_EQ(monitorPreferredSize({1600, 1200}, 62, 6, 25, nullptr), (SbSize{62, 25 + 37.5 + 18}));
}

TEST(MonitorSelectionLayout, TwoPopUpsAboveTheThumbnail)
{
    const MonitorSelectionFrames f = monitorSelectionFrames(253, 200, 6, 25);
    EXPECT_EQ(f.monitorPopup, (SbRect{6, 6, 102.5, 25}));
    EXPECT_EQ(f.qualityPopup, (SbRect{132.5, 6, 102.5, 25}));
    EXPECT_EQ(f.thumbnail, (SbRect{6, 37, 241, 200 - 43}));
    // When this narrow, the insets are dropped and each pop-up gets half the width.
    const MonitorSelectionFrames narrow = monitorSelectionFrames(48, 100, 6, 25);
    EXPECT_EQ(narrow.monitorPopup, (SbRect{0, 0, 24, 25}));
    EXPECT_EQ(narrow.thumbnail, (SbRect{0, 25, 48, 75}));
}

TEST(MonitorTitles, LocalByPlaceRemoteByIdVirtualByText)
{
    const std::vector<MonitorEntry> monitors{{77, false}, {5, false}, {0, true}, {91, false}};
    EXPECT_EQ(monitorItemTitles(monitors, false, "Monitor", "All"),
              (std::vector<std::string>{"Monitor 1", "Monitor 2", "All", "Monitor 3"}));
    EXPECT_EQ(monitorItemTitles(monitors, true, "Monitor", "All"),
              (std::vector<std::string>{"Monitor 77", "Monitor 5", "All", "Monitor 91"}));
    // The number is zero-based and skips the virtual entry: 91 is fourth in the list but gives 2.
    // As 0 is a real result, "not found" needs the empty optional, which the virtual entry's id 0
    // gives too.
    EXPECT_EQ(monitorUnitNumber(monitors, 91), 2);
    EXPECT_EQ(monitorUnitNumber(monitors, 77), 0);
    EXPECT_EQ(monitorUnitNumber(monitors, 0), std::nullopt);
    EXPECT_EQ(monitorUnitNumber(monitors, 4), std::nullopt);
}

TEST(MonitorPopUp, ASingleSharedMonitorLeavesItDisabled)
{
    // One listed monitor disables the pop-up only while it is the selected one; with another value
    // selected there is still something to choose.
    EXPECT_FALSE(monitorPopupEnabled(true, {{3, false}}, 3));
    EXPECT_TRUE(monitorPopupEnabled(true, {{3, false}}, 0xFFFFFFFFu));
    EXPECT_TRUE(monitorPopupEnabled(true, {{3, false}, {4, false}}, 3));
    EXPECT_FALSE(monitorPopupEnabled(false, {{3, false}, {4, false}}, 3));
    // Nothing listed: allowed alone decides.
    EXPECT_TRUE(monitorPopupEnabled(true, {}, 3));
}

TEST(MonitorQuality, ControllerValuesSelectItemsAndTagsPassOn)
{
    const std::pair<int, int> selects[] = {{4, 8}, {8, 8}, {16, 16}, {20, 16}, {32, 32}, {0, 16}, {-1, 16}};
    for (const auto& [quality, tag] : selects)
        EXPECT_EQ(qualityTagForQuality(quality), tag) << quality;
    EXPECT_EQ(qualityForTag(32), 32);
    EXPECT_EQ(qualityForTag(8), 8);
    EXPECT_EQ(qualityForTag(16), 16);
    EXPECT_EQ(qualityForTag(99), 16);
}

}  // namespace
