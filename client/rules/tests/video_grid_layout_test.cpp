/*
 * Checks the arithmetic that arranges video pictures in a grid. A column count is found from the
 * number of streams and the available room, cells are sized from columns and rows, and pictures
 * are then placed in those cells. Neighbouring cells are 5 apart, which many expected values
 * depend on. The rounding is passed in, so the same input can have two right answers. Degenerate
 * input must end in a defined result: one column, a zero size or rectangle, or an empty list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "VideoGridLayout.h"

namespace FSpace::Client {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VideoColumnsInSideBar, Table)
{
    struct Case {
        std::size_t n;
        std::optional<double> screen;
        int columns;
    };
    // Up to two streams use one column and four or more use two. Only three streams depend on the
    // screen, with 1200 as the first value that gives one column; an unknown screen gives two.
    const Case cases[] = {
        {0, 900, 1},  {1, 900, 1},   {2, 900, 1},          {2, 1600, 1},          {3, 900, 2},
        {3, 1199.9, 2}, {3, 1200, 1}, {3, 1600, 1},        {3, std::nullopt, 2},  {4, 900, 2},
        {4, 1600, 2}, {5, std::nullopt, 2}, {100, 1600, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(videoColumnsInSideBar(c.n, c.screen), c.columns) << c.n << " streams";
}

TEST(VideoColumnsInPanel, PicturesOf320x240In800x600)
{
    // Picture and room have the same aspect, so k rows hold k columns. Five streams need k = 3,
    // because 2 * 2 = 4 is too few. No streams still give one column.
    const int expected[] = {1, 1, 2, 2, 2, 3, 3, 3};  // index = n
    for (std::size_t n = 0; n < std::size(expected); ++n)
        EXPECT_EQ(videoColumnsInPanel(n, {320, 240}, {800, 600}), expected[n]) << n << " streams";
}

TEST(VideoColumnsInPanel, WideRoomsAndDegenerateInputGiveABoundedCount)
{
    struct Case {
        const char* what;
        std::size_t n;
        VgSize picture;
        VgSize room;
        int columns;
    };
    // The ratio is picture height / width times room width / height. The first case has 0.75 *
    // 4000 / 600 = 5 columns in one row, limited to the 4 streams. An infinite ratio likewise ends
    // at the stream count, while input that is not positive and finite gives 1.
    const Case cases[] = {
        {"a row holds them all", 4, {320, 240}, {4000, 600}, 4},
        {"ratio 0.5: k=3 gives floor(1.5)=1, k=4 holds 2x4", 6, {320, 240}, {400, 600}, 2},
        {"picture height 0", 5, {320, 0}, {800, 600}, 1},
        {"picture width 0", 5, {0, 240}, {800, 600}, 1},
        {"room width 0", 5, {320, 240}, {0, 600}, 1},
        {"room height 0", 5, {320, 240}, {800, 0}, 1},
        {"negative picture", 5, {-320, 240}, {800, 600}, 1},
        {"NaN picture", 5, {kNaN, 240}, {800, 600}, 1},
        {"infinite room", 5, {320, 240}, {kInf, 600}, 1},
        {"ratio near 0 ends at n rows", 7, {1e9, 1e-9}, {800, 600}, 1},
        {"ratio overflowing to infinity", 7, {1e-300, 1e300}, {800, 600}, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(videoColumnsInPanel(c.n, c.picture, c.room), c.columns) << c.what;
}

TEST(VideoColumnsInPanel, MillionsOfStreamsEndQuickly)
{
    // A linear row search would take a billion steps here.
    const std::size_t n = 1'000'000'000;
    // The result is 31623, since 31622 squared is still below a billion.
    const int columns = videoColumnsInPanel(n, {320, 240}, {800, 600});
    EXPECT_GE(columns, 1);
    // ratio 1: the first k with k · k ≥ n.
    EXPECT_EQ(columns, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
    EXPECT_EQ(videoColumnsInPanel(n, {1e9, 1e-9}, {800, 600}), 1);
    // Counts beyond a double's whole numbers still end.
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    // ratio 4/3 · 1e-18: at most floor(most · ratio) = 24 columns.
    const int tiny = videoColumnsInPanel(most, {1e9, 1e-9}, {800, 600});
    EXPECT_GE(tiny, 1);
    EXPECT_LE(tiny, 24);
    // The square root of the largest 64-bit count is about 4.3 billion, more than a 32-bit int
    // holds, so this checks that the result does not wrap below 1.
    EXPECT_GE(videoColumnsInPanel(most, {320, 240}, {800, 600}), 1);
}

TEST(VideoCellSize, BothRoundings)
{
    // Two columns share 800 - 5, so each is 397.5 wide and 397.5 * 0.75 = 298.125 high. The list
    // view's rounding gives whole points.
    EXPECT_EQ(videoCellSize(2, 1, {320, 240}, {800, 600}, kVideoViewRounding), (VgSize{397.5, 298.125}));
    EXPECT_EQ(videoCellSize(2, 1, {320, 240}, {800, 600}, kVideoListViewRounding), (VgSize{397, 298}));
    // Height-bound: the width follows the aspect.
    const VgSize exact = videoCellSize(1, 2, {320, 240}, {800, 600}, kVideoViewRounding);
    // 320 / 240 has no exact binary value, hence the comparison with tolerance.
    EXPECT_DOUBLE_EQ(exact.width, 320.0 / 240.0 * 297.5);
    EXPECT_EQ(exact.height, 297.5);
    // Here 396.67 becomes 397 while 297.5 becomes 297, so cutting off both fractions would not
    // pass.
    EXPECT_EQ(videoCellSize(1, 2, {320, 240}, {800, 600}, kVideoListViewRounding), (VgSize{397, 297}));
}

TEST(VideoCellSize, NarrowOrDegenerateCellsAreZero)
{
    struct Case {
        const char* what;
        int columns;
        int rows;
        VgSize picture;
        VgSize room;
    };
    // In the first two cases a cell's share is (8.9 - 5) / 2 = 1.95, just under the limit of 2.
    const Case cases[] = {
        {"width below 2", 2, 1, {320, 240}, {8.9, 600}},
        {"height below 2", 1, 2, {320, 240}, {800, 8.9}},
        {"no columns", 0, 1, {320, 240}, {800, 600}},
        {"negative rows", 1, -1, {320, 240}, {800, 600}},
        {"NaN room", 1, 1, {320, 240}, {kNaN, 600}},
        {"infinite room", 1, 1, {320, 240}, {kInf, kInf}},
        {"picture 0", 1, 1, {0, 0}, {800, 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(videoCellSize(c.columns, c.rows, c.picture, c.room, kVideoListViewRounding), VgSize{}) << c.what;
        EXPECT_EQ(videoCellSize(c.columns, c.rows, c.picture, c.room, kVideoViewRounding), VgSize{}) << c.what;
    }
    // The share is exactly (9 - 5) / 2 = 2 and passes. The limit applies to the share of the room,
    // as the resulting height of 1.5 is accepted.
    EXPECT_EQ(videoCellSize(2, 1, {320, 240}, {9, 600}, kVideoViewRounding), (VgSize{2, 1.5}));
}

TEST(VideoPictureRect, BothAddends)
{
    EXPECT_EQ(videoPictureRect({640, 480}, 200, kVideoViewRounding), (VgRect{0, 0, 200, 150}));
    EXPECT_EQ(videoPictureRect({640, 480}, 200, kVideoListViewRounding), (VgRect{0, 0, 200, 150}));
    // Portrait: capped at 9/11 of the width, 163.6.
    EXPECT_EQ(videoPictureRect({480, 640}, 200, kVideoViewRounding), (VgRect{38.5, 0, 123, 164}));
    // The width is 163.6 * 0.75 = 122.7, rounded to 123 and centred at (200 - 123) / 2 = 38.5.
    // Only the height differs between the roundings.
    EXPECT_EQ(videoPictureRect({480, 640}, 200, kVideoListViewRounding), (VgRect{38.5, 0, 123, 163}));
    for (double width : {0.0, -5.0, kNaN, kInf})
        EXPECT_EQ(videoPictureRect({640, 480}, width, kVideoListViewRounding), VgRect{}) << width;
    EXPECT_EQ(videoPictureRect({0, 480}, 200, kVideoListViewRounding), VgRect{});
    // The aspect overflows a double here, and the answer must be an empty rectangle, not an
    // infinite one.
    EXPECT_EQ(videoPictureRect({1e-300, 1e300}, 1e300, kVideoListViewRounding), VgRect{});
}

TEST(VideoSizeAnswers, PanelAndSideBar)
{
    // No screen: H = -44, three columns at most.
    EXPECT_EQ(videoInitialPanelSize(0, {320, 240}, 1000), VgSize{});
    EXPECT_EQ(videoInitialPanelSize(1, {320, 240}, 1000), (VgSize{320, 240}));
    // H = 956 > 2 · 245: one column, then the panel rule for a 320 × 485 room gives 1.
    EXPECT_EQ(videoInitialPanelSize(2, {320, 240}, 1000), (VgSize{320, 485}));
    // Without a screen: 3 columns of 320 × 240, panel rule for 970 × 240 gives 3.
    EXPECT_EQ(videoInitialPanelSize(3, {320, 240}, std::nullopt), (VgSize{970, 240}));

    EXPECT_EQ(videoPreferredPanelSize(0, {320, 240}, {800, 600}, kVideoListViewRounding), VgSize{});
    // Two columns fill the width again: 2 * 397.5 + 5 = 800. With whole points it is 2 * 397 + 5 =
    // 799.
    EXPECT_EQ(videoPreferredPanelSize(2, {320, 240}, {800, 600}, kVideoViewRounding), (VgSize{800, 298.125}));
    EXPECT_EQ(videoPreferredPanelSize(2, {320, 240}, {800, 600}, kVideoListViewRounding), (VgSize{799, 298}));
    // A cell narrower than 2 points: no answer.
    EXPECT_EQ(videoPreferredPanelSize(2, {320, 240}, {1.5, 600}, kVideoListViewRounding), VgSize{});

    EXPECT_EQ(videoPreferredHeightForWidth(0, {640, 480}, 200, 1, kVideoListViewRounding), 0);
    EXPECT_EQ(videoPreferredHeightForWidth(1, {640, 480}, 200, 1, kVideoListViewRounding), 150);
    // Two columns of (200 - 5) / 2 = 97.5: pictures floor(73.125 + 0.33) = 73 high, two rows.
    EXPECT_EQ(videoPreferredHeightForWidth(3, {640, 480}, 200, 2, kVideoListViewRounding), 5 + 2 * 73);
    EXPECT_EQ(videoPreferredHeightForWidth(3, {640, 480}, 200, 2, kVideoViewRounding), 5 + 2 * 73);
}

// Results keep the order of the input, while places are handed out from the newest picture back.
// So the last index gets the first cell, and the oldest is left for the incomplete row.
TEST(VideoCellFrames, NewestTwoOfThreeAtTheBottomInTheListViewAndOnTopInQuartz)
{
    const std::vector<VgSize> pictures(3, VgSize{640, 480});  // made in the order 0, 1, 2
    const VgSize view{405, 400};
    // 2 columns, 2 rows: cells of 200 × 150, pictures 200 × 150.
    const auto list = videoCellFrames(pictures, view, 2, kVideoListViewRounding, false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], (VgRect{0, 0, 200, 150}));    // newest: bottom left
    EXPECT_EQ(list[1], (VgRect{205, 0, 200, 150}));  // bottom right
    EXPECT_EQ(list[0], (VgRect{0, 155, 200, 150}));  // oldest alone above, left

    const auto quartz = videoCellFrames(pictures, view, 2, kVideoViewRounding, true);
    ASSERT_EQ(quartz.size(), 3u);
    // Rows go downwards from the top edge: 400 - 150 = 250, then 250 - 5 - 150 = 95.
    EXPECT_EQ(quartz[2], (VgRect{0, 250, 200, 150}));  // newest: top left
    EXPECT_EQ(quartz[1], (VgRect{205, 250, 200, 150}));
    EXPECT_EQ(quartz[0], (VgRect{0, 95, 200, 150}));
}

TEST(VideoCellFrames, EachCellTakesItsOwnPictureHeightAndNarrowViewsLayNothingOut)
{
    const std::vector<VgSize> pictures{{640, 480}, {480, 640}};
    const auto frames = videoCellFrames(pictures, {200, 1000}, 1, kVideoListViewRounding, false);
    ASSERT_EQ(frames.size(), 2u);
    // The oldest picture sets the cell: 200 × 150; the portrait one is capped
    // at 9/11 of the width.
    EXPECT_EQ(frames[0], (VgRect{0, 155, 200, 150}));
    // The step to the next row is 150 + 5 = 155, taken from the oldest picture's cell and not from
    // this height of 163.
    EXPECT_EQ(frames[1], (VgRect{0, 0, 200, 163}));
    // A view under 2 wide, no pictures or no columns give an empty list, so callers cannot index
    // the result by picture without checking its size.
    EXPECT_TRUE(videoCellFrames(pictures, {1, 1000}, 1, kVideoListViewRounding, false).empty());
    EXPECT_TRUE(videoCellFrames({}, {200, 1000}, 1, kVideoListViewRounding, false).empty());
    EXPECT_TRUE(videoCellFrames(pictures, {200, 1000}, 0, kVideoListViewRounding, false).empty());
}

}  // namespace
}  // namespace FSpace::Client
