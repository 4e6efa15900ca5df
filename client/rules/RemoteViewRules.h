#pragma once

// The arithmetic of the remote desktop view and of the pointing arrows:
// where a shared picture is painted in the view and which picture pixel a
// view point hits, the remote mouse event types, the arrow's offset and its
// window's place and width, and the participant colours.
//
// Coordinates run top-down: the sharer reports show-cursor points from the
// top left of its screen, and the arrow window is placed by its top-left
// corner.
//
// Picture sizes come from the sharer: every rule answers finite values
// whatever sizes it is given; a picture or view that is not a positive
// finite size paints nothing and hits no pixel.

#include <array>
#include <cstdint>
#include <optional>

namespace FSpace::Client {

struct RvSize {
    double width = 0;
    double height = 0;
    bool operator==(const RvSize&) const = default;
};

struct RvRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const RvRect&) const = default;
};

struct RvPoint {
    double x = 0;
    double y = 0;
    bool operator==(const RvPoint&) const = default;
};

struct RvPixel {
    int64_t x = 0;
    int64_t y = 0;
    bool operator==(const RvPixel&) const = default;
};

// Original size: the picture 1:1 at the view's origin (the view scrolls).
// Zoom: the whole picture fitted into the view with its aspect kept, centred
// on the axis it does not fill. Empty (all 0) for a degenerate size.
RvRect remotePictureRect(RvSize picture, RvSize view, bool zoom);

// The picture pixel under a view point painted into `painted`: the inverse
// of the paint transform, truncated towards zero. None when nothing is
// painted or the point is not finite.
std::optional<RvPixel> remotePicturePixel(RvRect painted, RvSize picture, RvPoint viewPoint);

// The remote input's mouse event types.
enum class RemoteButton { Left, Right, Other };
uint64_t remoteMouseEventType(RemoteButton button, bool down);

// The remote input's modifier bits.
uint64_t remoteKeyModifiers(bool shift, bool control, bool alt, bool super);

// The arrow view's width beside the name and the margin after the name.
inline constexpr double kArrowViewWidth = 55.0;
inline constexpr double kArrowNameMargin = 4.0;

// What the caller subtracts from the point for a trigger: the arrow's tip is
// the window's top-left corner (trigger 1); the bubble's window lies 12 left
// of and 36 above the point (every other trigger, 0 included).
RvPoint arrowCursorOffset(int trigger);

// The arrow window's top-left corner for a showing at (x, y): the first
// showing of an arrow at (x − ox, y + oy), later ones one point left and up
// of that, at (x − ox − 1, y + oy − 1).
RvPoint arrowWindowTopLeft(RvPoint point, int trigger, bool firstShowing);

// The window's content width for a name label of that width: label + 55 + 4,
// rounded up to a whole number; the arrow alone for a width that is not a
// finite non-negative one.
double arrowWindowContentWidth(double labelWidth);

// How much of the colour an 8-bit grey mask pixel lets through: dark pixels
// paint, white ones stay transparent.
inline constexpr uint8_t arrowMaskAlpha(uint8_t grey) { return static_cast<uint8_t>(255 - grey); }

// The seven participant colours, slot 1 first.
struct Rgb8 {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Rgb8&) const = default;
};
const std::array<Rgb8, 7>& participantColors();
// Slot ((id − 1) mod 7) + 1, the remainder taken non-negative.
Rgb8 participantColor(int32_t clientId);

}  // namespace FSpace::Client
