/*
 * Holds the process-wide look of the marker frames and works out which pixels a frame covers. The
 * static setters and getters share three settings under one lock, and the constructor copies them
 * into the new object, so a later change reaches only markers made after it. ringSpans then works
 * from that copy without the lock: for each pixel row it intersects an outer and an inner rounded
 * rectangle with the row's centre line and emits what lies between the two.
 */
#include "FOCMarkerView.h"

#include <cmath>

namespace FSpace {

namespace {

std::mutex g_settingsLock;  // leaf
// Empty means no colour was set; the first marker constructed fills in the default, so the getters
// return a value from then on.
std::optional<FOCColor> g_windowColor;
std::optional<FOCColor> g_screenColor;
double g_borderWidth = 4.0;

// The run [x0, x1) of a rounded rectangle at height cy, or false.
bool roundedRun(double left, double top, double right, double bottom, double radius, double cy, double& x0, double& x1)
{
    if (right <= left || bottom <= top || cy < top || cy >= bottom) {
        return false;
    }
    // Capped at half the shorter side so that opposite corners cannot overlap.
    radius = std::max(0.0, std::min(radius, std::min(right - left, bottom - top) / 2));
    double dy = 0;
    if (cy < top + radius) {
        dy = top + radius - cy;
    } else if (cy > bottom - radius) {
        dy = cy - (bottom - radius);
    }
    // At dy from the corner's centre line the arc is sqrt(r² - dy²) wide. With r = 8 on the top
    // row, cy = 0.5 gives dy = 7.5, a half-width of about 2.78 and an inset of about 5.22.
    const double dx = dy > 0 ? radius - std::sqrt(std::max(0.0, radius * radius - dy * dy)) : 0;
    x0 = left + dx;
    x1 = right - dx;
    return x1 > x0;
}

// Pixels whose centres lie in [x0, x1).
void pixelRange(double x0, double x1, int32_t& first, int32_t& end)
{
    // Pixel p has its centre at p + 0.5, so x0 = 4 starts at pixel 4 but x0 = 4.6 starts at pixel
    // 5. Both ends use the same rounding, so adjoining runs neither overlap nor leave a gap.
    first = static_cast<int32_t>(std::ceil(x0 - 0.5));
    end = static_cast<int32_t>(std::ceil(x1 - 0.5));
}

}  // namespace

FOCColor FOCColor::colorFromWinColor(uint32_t value, double alpha)
{
    return {(value & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, ((value >> 16) & 0xFF) / 255.0, alpha};
}

uint32_t FOCColor::rgb() const
{
    // Clamped before scaling, so an out-of-range component cannot spill into the neighbouring
    // byte.
    const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::max(0.0, std::min(1.0, v)) * 255)); };
    return byte(red) << 16 | byte(green) << 8 | byte(blue);
}

void FOCMarkerView::setWindowBorderColor(const FOCColor& color)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_windowColor = color;
}

void FOCMarkerView::setScreenBorderColor(const FOCColor& color)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_screenColor = color;
}

void FOCMarkerView::setBorderWidth(double width)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_borderWidth = width;
}

double FOCMarkerView::getBorderWidth()
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_borderWidth;
}

std::optional<FOCColor> FOCMarkerView::windowBorderColor()
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_windowColor;
}

std::optional<FOCColor> FOCMarkerView::screenBorderColor()
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_screenColor;
}

void FOCMarkerView::resetSettings()
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_windowColor.reset();
    g_screenColor.reset();
    g_borderWidth = 4.0;
}

FOCMarkerView::FOCMarkerView(const FOCRect&, bool rounded) : m_rounded(rounded)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (!g_windowColor) {
        g_windowColor = FOCColor{0, 1, 0, 0.5};
    }
    if (!g_screenColor) {
        g_screenColor = FOCColor{1, 0, 0, 0.5};
    }
    m_borderWidth = g_borderWidth;
    if (rounded) {
        _borderColor = *g_windowColor;
        // Width 2 gives radius 3, width 4 gives 2.5.
        _cornerRadius = m_borderWidth <= 2 ? 1 + m_borderWidth : (1 + m_borderWidth) / 2;
    } else {
        _borderColor = *g_screenColor;
        _cornerRadius = 0;
    }
}

std::vector<FOCSpan> FOCMarkerView::ringSpans(int32_t width, int32_t height) const
{
    std::vector<FOCSpan> spans;
    const double w = std::max(0.0, m_borderWidth);
    // The stroke of the path inset by w / 2: its outer edge is the bounds
    // with radius r + w / 2 (square corners, mitred, when r is 0), its inner
    // edge the bounds inset by w with radius r - w / 2.
    const double outerRadius = _cornerRadius > 0 ? _cornerRadius + w / 2 : 0;
    // With width 4 and radius 2.5 the outer radius is 4.5 and the inner one 0.5.
    const double innerRadius = std::max(0.0, _cornerRadius - w / 2);
    for (int32_t row = 0; row < height; ++row) {
        const double cy = row + 0.5;
        double ox0 = 0, ox1 = 0;
        if (!roundedRun(0, 0, width, height, outerRadius, cy, ox0, ox1)) {
            continue;
        }
        int32_t outerFirst = 0, outerEnd = 0;
        pixelRange(ox0, ox1, outerFirst, outerEnd);
        double ix0 = 0, ix1 = 0;
        int32_t innerFirst = 0, innerEnd = 0;
        if (roundedRun(w, w, width - w, height - w, innerRadius, cy, ix0, ix1)) {
            pixelRange(ix0, ix1, innerFirst, innerEnd);
        }
        // No hole in this row: it crosses the top or bottom border, or the frame is too small to
        // have an inside, so the whole outer run is drawn.
        if (innerEnd <= innerFirst) {
            if (outerEnd > outerFirst) {
                spans.push_back({row, outerFirst, outerEnd - outerFirst});
            }
            continue;
        }
        // Left and right sides of the ring. In a 100 × 100 window with width 4, row 50 has the
        // outer run 0 to 100 and the inner run 4 to 96, giving spans of 4 pixels at x = 0 and x =
        // 96.
        if (innerFirst > outerFirst) {
            spans.push_back({row, outerFirst, innerFirst - outerFirst});
        }
        if (outerEnd > innerEnd) {
            spans.push_back({row, innerEnd, outerEnd - innerEnd});
        }
    }
    return spans;
}

}  // namespace FSpace
