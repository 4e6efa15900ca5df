// The marker frames' look and the rules that need no X server: radius,
// colours before and after settings, the ring's pixels, which windows are
// markable, and the split of a rectangle over the screens.

#include <gtest/gtest.h>
#include <unistd.h>

#include "FOCMarkerView.h"
#include "FOCWindowElements.h"

using namespace FSpace;

namespace {

// Border width and colours are static settings shared by all views. Resetting them on both sides
// of a test keeps a width set in one from changing the radius or ring seen in another.
class MarkerViewTest : public ::testing::Test {
protected:
    void SetUp() override { FOCMarkerView::resetSettings(); }
    void TearDown() override { FOCMarkerView::resetSettings(); }
};

// The ring as a set of pixels.
std::vector<std::vector<bool>> paint(const FOCMarkerView& view, int w, int h)
{
    // Indexed row first, as pixels[y][x]. The indexing is unchecked, so the spans must lie within
    // w × h; a span covers x up to but not including x + width.
    std::vector<std::vector<bool>> pixels(h, std::vector<bool>(w, false));
    for (const FOCSpan& s : view.ringSpans(w, h)) {
        for (int x = s.x; x < s.x + s.width; ++x) {
            EXPECT_FALSE(pixels[s.y][x]) << "overlapping spans";
            pixels[s.y][x] = true;
        }
    }
    return pixels;
}

}  // namespace

TEST_F(MarkerViewTest, DefaultsBeforeAnySetting)
{
    EXPECT_EQ(FOCMarkerView::getBorderWidth(), 4.0);
    // No window colour is set yet, but a rounded view still has one: the half-transparent green
    // below is its fallback.
    EXPECT_FALSE(FOCMarkerView::windowBorderColor());
    const FOCMarkerView rounded({0, 0, 10, 10}, true);
    EXPECT_EQ(rounded.borderColor(), (FOCColor{0, 1, 0, 0.5}));
    EXPECT_EQ(rounded.cornerRadius(), 2.5);
    const FOCMarkerView square({0, 0, 10, 10}, false);
    EXPECT_EQ(square.borderColor(), (FOCColor{1, 0, 0, 0.5}));
    EXPECT_EQ(square.cornerRadius(), 0);
}

TEST_F(MarkerViewTest, RadiusByBorderWidthAndSettingsTakeEffect)
{
    struct Case {
        double width;
        double radius;
    };
    // The cases fit two formulas: width + 1 up to 2, and (width + 1) / 2 from 3 on. So width 2
    // gives 3 while the thicker 3 gives only 2, and the default 4 gives 2.5.
    for (const Case c : {Case{10, 5.5}, Case{2, 3}, Case{1, 2}, Case{3, 2}, Case{0, 1}}) {
        FOCMarkerView::setBorderWidth(c.width);
        EXPECT_EQ(FOCMarkerView({0, 0, 50, 50}, true).cornerRadius(), c.radius) << c.width;
    }
    // A Windows colour keeps red in its lowest byte, so 65280 (0x00FF00) stays green, while 255
    // turns into 0xFF0000 and 0x336699 into 0x996633.
    FOCMarkerView::setWindowBorderColor(FOCColor::colorFromWinColor(65280, 0.5));
    FOCMarkerView::setScreenBorderColor(FOCColor::colorFromWinColor(255, 0.5));
    // The flag picks the setting: rounded views take the window colour, square ones the screen
    // colour.
    EXPECT_EQ(FOCMarkerView({0, 0, 9, 9}, true).borderColor().rgb(), 0x00FF00u);
    EXPECT_EQ(FOCMarkerView({0, 0, 9, 9}, false).borderColor().rgb(), 0xFF0000u);
    EXPECT_EQ(FOCColor::colorFromWinColor(0x336699, 1).rgb(), 0x996633u);
}

TEST_F(MarkerViewTest, RingCoversTheStrokeAndLeavesTheInsideOpen)
{
    FOCMarkerView::setBorderWidth(10);
    const FOCMarkerView view({0, 0, 120, 80}, true);
    const auto pixels = paint(view, 120, 80);
    // Middles of the four edges: the full border width is covered.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(pixels[40][i]);
        EXPECT_TRUE(pixels[40][119 - i]);
        EXPECT_TRUE(pixels[i][60]);
        EXPECT_TRUE(pixels[79 - i][60]);
    }
    // With width 10 the stroke takes columns 0 to 9 and 110 to 119, so 10 and 109 are the first
    // open ones on either side.
    EXPECT_FALSE(pixels[40][10]);
    EXPECT_FALSE(pixels[40][109]);
    EXPECT_FALSE(pixels[10][60]);
    EXPECT_FALSE(pixels[40][60]);
    // Rounded: the outer corner pixel is left out (radius 5.5 + 5).
    EXPECT_FALSE(pixels[0][0]);
    EXPECT_FALSE(pixels[79][119]);
    // An outer radius of 10.5 puts the arc's centre at (10.5, 10.5). The middle of this pixel is
    // about 7.1 away and so inside the stroke, while that of pixel (0, 0) is about 14.1 away.
    EXPECT_TRUE(pixels[5][5]);
    // Not rounded: every pixel of the outer edge belongs to the ring.
    const FOCMarkerView square({0, 0, 120, 80}, false);
    const auto squarePixels = paint(square, 120, 80);
    EXPECT_TRUE(squarePixels[0][0]);
    EXPECT_TRUE(squarePixels[79][119]);
    // The inner corner is square as well: the opening starts right at (10, 10).
    EXPECT_FALSE(squarePixels[10][10]);
    // A frame no wider than twice the border is solid.
    const auto solid = paint(view, 8, 8);
    // The size passed to paint counts here, not the view's own 120 × 80. Only the middle columns
    // are checked, because rounding can take pixels from the corners.
    for (const auto& row : solid) {
        for (int x = 2; x < 6; ++x) {
            EXPECT_TRUE(row[x]);
        }
    }
}

TEST(MarkerRulesTest, MarkableWindows)
{
    FOCWindowElements list(":65000");
    const int32_t own = static_cast<int32_t>(getpid());
    struct Case {
        int32_t level;
        std::optional<std::string> name;
        int32_t pid;
        bool markable;
    };
    // Levels 20 and 25 are excluded singly, as their neighbour 24 passes; from 500 up nothing
    // passes. Level 101 needs a non-empty name, while level 0 does without one. This process's own
    // windows are refused even at level 0, and the very low last level passes although -20 does
    // not.
    const Case cases[] = {
        {0, "w", 10, true},          {0, std::nullopt, 10, true}, {3, "w", 10, true},
        {499, "w", 10, true},        {500, "w", 10, false},       {1010, "w", 10, false},
        {-20, "w", 10, false},       {20, "w", 10, false},        {25, "w", 10, false},
        {24, "w", 10, true},         {101, "w", 10, true},        {101, "", 10, false},
        {101, std::nullopt, 10, false}, {0, "w", own, false},     {-2147483623, "d", 10, true},
    };
    for (const Case& c : cases) {
        const FOCWindowElement e(1, c.name, true, c.pid, "o", c.level, 0, true, {0, 0, 5, 5}, 1);
        EXPECT_EQ(list.isItemMarkable(e), c.markable) << c.level << " " << c.pid;
    }
}

TEST(MarkerRulesTest, SplitOverTheScreens)
{
    FOCWindowElements list(":65000");
    list.setScreensForTesting({{"KMO-L", {0, 0, 1920, 1080}}, {"KMO-R", {1920, 0, 1920, 1080}}});
    struct Case {
        FOCRect rect;
        FOCRect first;
        FOCRect second;
    };
    // In the third case the rectangle spans 1800 to 2100 and the screens meet at 1920, leaving 120
    // columns on the left and 180 on the right. The fourth also loses the 50 rows above the
    // screens. A rectangle on the right screen alone is still returned as the first part.
    const Case cases[] = {
        {{100, 100, 200, 200}, {100, 100, 200, 200}, {}},
        {{2000, 10, 100, 100}, {2000, 10, 100, 100}, {}},
        {{1800, 10, 300, 100}, {1800, 10, 120, 100}, {1920, 10, 180, 100}},
        {{1800, -50, 300, 100}, {1800, 0, 120, 50}, {1920, 0, 180, 50}},
        {{5000, 10, 10, 10}, {}, {}},
    };
    for (const Case& c : cases) {
        // Starts non-empty, so that the cases without a second part show that the call clears it.
        FOCRect second{1, 1, 1, 1};
        EXPECT_EQ(list.checkForSplitWindowWithBounds(c.rect, &second), c.first) << c.rect.text();
        EXPECT_EQ(second, c.second) << c.rect.text();
    }
    // The second part is optional: with null the first is still returned.
    EXPECT_EQ(list.checkForSplitWindowWithBounds({1800, 10, 300, 100}, nullptr), (FOCRect{1800, 10, 120, 100}));
}
