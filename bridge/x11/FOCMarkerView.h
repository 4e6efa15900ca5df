#pragma once

// The look of the marker frames: class-wide colours and border width, and the
// ring each marker window draws (its SHAPE region).

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "FOCGeometry.h"

namespace FSpace {

struct FOCColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const FOCColor& o) const
    {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    // Lowest byte red, then green, then blue; each byte / 255.
    static FOCColor colorFromWinColor(uint32_t value, double alpha);
    // 0xRRGGBB of the opaque colour.
    uint32_t rgb() const;
};

// One horizontal run of a ring row, in the window's own coordinates.
struct FOCSpan {
    int32_t y = 0;
    int32_t x = 0;
    int32_t width = 0;
};

class FOCMarkerView {
public:
    // Any thread; the settings are read when a marker window is made.
    static void setWindowBorderColor(const FOCColor& color);
    static void setScreenBorderColor(const FOCColor& color);
    static void setBorderWidth(double width);
    static double getBorderWidth();
    static std::optional<FOCColor> windowBorderColor();
    static std::optional<FOCColor> screenBorderColor();
    // Forgets every setting (tests start from the unset state).
    static void resetSettings();

    // Window colour and radius 1 + w (w <= 2) or (1 + w) / 2 when rounded;
    // screen colour and radius 0 when not. Unset colours become green and
    // red at alpha 0.5.
    FOCMarkerView(const FOCRect& frame, bool rounded);

    double cornerRadius() const { return _cornerRadius; }
    FOCColor borderColor() const { return _borderColor; }
    bool rounded() const { return m_rounded; }

    // The pixels a stroke of the view's bounds inset by w / 2 covers, as a
    // rounded rectangle of the view's radius with line width w: the pixels
    // whose centres lie in the ring, row by row.
    std::vector<FOCSpan> ringSpans(int32_t width, int32_t height) const;

private:
    double _cornerRadius = 0;
    FOCColor _borderColor;
    bool m_rounded = false;
    double m_borderWidth = 4;
};

}  // namespace FSpace
