#include "ApplicationFilterLayout.h"
#include "ClientText.h"

#include <gtest/gtest.h>

#include <vector>

using namespace FSpace::Client;

namespace {

TEST(FilterRowCount, ApplicationsPlusTheWindowsOfExpandedOnes)
{
    struct Case {
        std::vector<FilterAppRow> apps;
        size_t rows;
    };
    const Case cases[] = {
        {{}, 0},
        {{{3, false}}, 1},
        {{{3, true}}, 4},
        // An expanded application without windows adds nothing.
        {{{0, true}, {2, false}}, 2},
        {{{2, true}, {5, false}, {1, true}}, 3 + 2 + 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filterRowCount(c.apps), c.rows) << c.apps.size();
}

TEST(FilterTableMargin, TheFirstRowsOffsetCountsOnlyAboveOne)
{
    struct Case {
        double y, spacing, margin;
    };
    const Case cases[] = {
        {0, 0, 1}, {1, 0, 1}, {1, 2, 1}, {-3, 0, 1},
        // (y - spacing / 2) * 2
        {1.5, 0, 3}, {2, 2, 2}, {3, 2, 4},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(filterTableMargin(c.y, c.spacing), c.margin) << c.y << " " << c.spacing;
}

TEST(FilterAreaFrames, TheCheckBoxBoxSitsOnTheTableAndTheContentHoldsBoth)
{
    struct Case {
        size_t rows;
        double rowHeight, spacing, firstRowY, width;
        FilterAreaFrames frames;
    };
    const Case cases[] = {
        // No application: the margin alone.
        {0, 20, 0, 0, 253, {{0, 1, 253, 89}, {0, 0, 253, 1}, 90}},
        // Three applications, 20-point rows without spacing: 3 * 20 + 1.
        {3, 20, 0, 0, 253, {{0, 61, 253, 89}, {0, 0, 253, 61}, 150}},
        // The spacing joins the pitch: 3 * 22 + 1.
        {3, 20, 2, 0, 240, {{0, 67, 240, 89}, {0, 0, 240, 67}, 156}},
        // A first row at y 3 with spacing 2 gives a margin of 4.
        {2, 17, 2, 3, 100, {{0, 42, 100, 89}, {0, 0, 100, 42}, 131}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filterAreaFrames(c.rows, c.rowHeight, c.spacing, c.firstRowY, c.width), c.frames) << c.rows;
}

TEST(FilterAreaFrames, AnExpansionAddsItsWindowsTimesThePitchAndMovesTheBoxUp)
{
    // Three applications; the second, with four windows, is expanded.
    std::vector<FilterAppRow> apps{{2, false}, {4, false}, {1, false}};
    const FilterAreaFrames before = filterAreaFrames(filterRowCount(apps), 18, 2, 0, 253);
    apps[1].expanded = true;
    const FilterAreaFrames after = filterAreaFrames(filterRowCount(apps), 18, 2, 0, 253);
    EXPECT_DOUBLE_EQ(after.appTableBox.height - before.appTableBox.height, 4 * 20);
    EXPECT_DOUBLE_EQ(after.mainAppBox.y - before.mainAppBox.y, 4 * 20);
    EXPECT_DOUBLE_EQ(after.contentHeight, after.appTableBox.height + 89);
    // Top-down the box stays at the content's top and the table below it.
    EXPECT_EQ(flipRectYAxis(after.contentHeight, after.mainAppBox), (SbRect{0, 0, 253, 89}));
    EXPECT_EQ(flipRectYAxis(after.contentHeight, after.appTableBox), (SbRect{0, 89, 253, 7 * 20 + 1}));
}

}  // namespace
