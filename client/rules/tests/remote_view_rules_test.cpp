/*
 * Runs tables of cases through the free functions that place the arrow window, fit the remote
 * picture into its view, turn a view point back into a picture pixel, encode input and choose
 * participant colours. The tests share no state and can run in any order. Painting and pointing
 * belong together: the rectangle from remotePictureRect is what remotePicturePixel inverts, and
 * one test feeds the first into the second. Sizes or points that cannot be used must come out as
 * an empty rectangle or an empty optional, not as a number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "RemoteViewRules.h"

namespace FSpace::Client {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Trigger 1 has no offset, every other value in the table the bubble's 12 and 36. A later showing
// sits one unit further left and up, so 100, 200 gives 88, 164 at first and 87, 163 afterwards.
// Nothing is clamped at the screen's edge.
TEST(ArrowPlacement, ShowingsOfBothShapes)
{
    struct Case {
        RvPoint point;
        int trigger;
        bool first;
        RvPoint topLeft;
    };
    const Case cases[] = {
        {{100, 200}, 2, false, {87, 163}},  // the bubble on a later showing
        {{100, 200}, 1, false, {99, 199}},  // the arrow on a later showing
        {{100, 200}, 2, true, {88, 164}},   // the bubble's first showing
        {{100, 200}, 1, true, {100, 200}},  // the arrow's tip is the corner
        {{100, 200}, 0, true, {88, 164}},   // no button: the bubble's offset
        {{100, 200}, 7, false, {87, 163}},  // any other trigger: the bubble
        {{0, 0}, 2, false, {-13, -37}},     // near the screen's corner
    };
    for (const Case& c : cases)
        EXPECT_EQ(arrowWindowTopLeft(c.point, c.trigger, c.first), c.topLeft)
            << c.point.x << "," << c.point.y << " trigger " << c.trigger << " first " << c.first;
}

// The y part is negative although the window goes up by 36: the placement subtracts x but adds y.
TEST(ArrowPlacement, CursorOffsets)
{
    EXPECT_EQ(arrowCursorOffset(1), (RvPoint{0, 0}));
    for (int trigger : {0, 2, 3, -1})
        EXPECT_EQ(arrowCursorOffset(trigger), (RvPoint{12, -36})) << trigger;
}

// The width is the label rounded up plus 59: 40.3 becomes 41 and gives 100, 41.0001 becomes 42 and
// gives 101. Negative, infinite and NaN labels count as 0.
TEST(ArrowWindowWidth, LabelPlusArrowAndMarginRoundedUp)
{
    struct Case {
        double label;
        double width;
    };
    const Case cases[] = {{40.3, 100}, {41, 100}, {41.0001, 101}, {0, 59}, {-3, 59}, {kNaN, 59}, {kInf, 59}};
    for (const Case& c : cases)
        EXPECT_EQ(arrowWindowContentWidth(c.label), c.width) << c.label;
}

// Alpha is 255 minus the grey value, so 128 gives 127.
TEST(ArrowMask, DarkPaintsWhiteStaysClear)
{
    EXPECT_EQ(arrowMaskAlpha(0), 255);
    EXPECT_EQ(arrowMaskAlpha(255), 0);
    EXPECT_EQ(arrowMaskAlpha(128), 127);
}

// Zoom takes the smaller of the two ratios and centres the result. For 1920 by 1080 in 960 by 1080
// that is 0.5, so 960 by 540 is painted and (1080 - 540) / 2 = 270 is left above it. Without zoom
// the view's size does not change the rectangle.
TEST(RemotePictureRect, OriginalAndZoom)
{
    struct Case {
        RvSize picture;
        RvSize view;
        bool zoom;
        RvRect rect;
    };
    const Case cases[] = {
        {{1920, 1080}, {800, 600}, false, {0, 0, 1920, 1080}},   // 1:1, the view scrolls
        {{1920, 1080}, {960, 1080}, true, {0, 270, 960, 540}},   // wide picture: bands above and below
        {{1080, 1920}, {1000, 960}, true, {230, 0, 540, 960}},   // tall picture: bands left and right
        {{640, 480}, {1280, 960}, true, {0, 0, 1280, 960}},      // zoom also enlarges
        {{640, 480}, {0, 960}, true, {}},                        // no room
        {{0, 480}, {800, 600}, false, {}},                       // no picture
        {{kNaN, 480}, {800, 600}, true, {}},
        {{640, 480}, {kInf, 600}, true, {}},
        {{-640, 480}, {800, 600}, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remotePictureRect(c.picture, c.view, c.zoom), c.rect)
            << c.picture.width << "x" << c.picture.height << " in " << c.view.width << "x" << c.view.height;
}

TEST(RemotePicturePixel, InverseOfThePaintTransformTruncated)
{
    const RvSize picture{1920, 1080};
    const RvRect zoomed = remotePictureRect(picture, {960, 1080}, true);  // scale 0.5, 270 down
    struct Case {
        RvRect painted;
        RvPoint point;
        std::optional<RvPixel> pixel;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {10.9, 20.2}, RvPixel{10, 20}},
        {zoomed, {0, 270}, RvPixel{0, 0}},
        {zoomed, {100.7, 370.7}, RvPixel{201, 201}},
        {zoomed, {959.9, 809.9}, RvPixel{1919, 1079}},
        {zoomed, {0.2, 269.8}, RvPixel{0, 0}},  // towards zero, not down
        {zoomed, {-1, 10}, RvPixel{-2, -520}},  // outside stays outside
        {{}, {1, 1}, std::nullopt},
        {zoomed, {kNaN, 1}, std::nullopt},
        {{0, 0, 1e-300, 1e-300}, {1e300, 1}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remotePicturePixel(c.painted, picture, c.point), c.pixel) << c.point.x << "," << c.point.y;
}

// A release is the number after its press: 1 and 2, 3 and 4, 25 and 26. The modifiers are separate
// bits that are combined.
TEST(RemoteInput, MouseTypesAndModifierBits)
{
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Left, true), 1u);
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Left, false), 2u);
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Right, true), 3u);
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Right, false), 4u);
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Other, true), 25u);
    EXPECT_EQ(remoteMouseEventType(RemoteButton::Other, false), 26u);
    EXPECT_EQ(remoteKeyModifiers(false, false, false, false), 0u);
    EXPECT_EQ(remoteKeyModifiers(true, true, false, false), 0x60000u);
    EXPECT_EQ(remoteKeyModifiers(false, false, true, true), 0x180000u);
}

// The checksum depends on each byte and on their order, so any edit to the table needs a new
// constant here. The multiplication wraps at 64 bits, which FNV relies on.
TEST(ParticipantColors, TableChecksumAndSlots)
{
    // FNV-1a over the table's bytes, slot 1 first, red, green, blue.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const Rgb8& color : participantColors())
        for (uint8_t byte : {color.red, color.green, color.blue}) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        }
    EXPECT_EQ(hash, 0x26f00d62e88af273ull);

    EXPECT_EQ(participantColor(1), (Rgb8{224, 0, 21}));
    EXPECT_EQ(participantColor(8), participantColor(1));
    EXPECT_EQ(participantColor(7), (Rgb8{245, 0, 127}));
    EXPECT_EQ(participantColor(0), participantColor(7));
    // Ids wrap over seven slots, also below 1. The subtraction is done in 64 bits because
    // INT32_MIN - 1 overflows 32, and the added 7 lifts the negative remainder: here -3 becomes
    // index 4.
    EXPECT_EQ(participantColor(INT32_MIN), participantColors()[static_cast<size_t>(((int64_t(INT32_MIN) - 1) % 7 + 7) % 7)]);
}

}  // namespace
}  // namespace FSpace::Client
