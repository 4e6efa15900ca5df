// A run-length map of which parts of a screen area belong to shared
// windows, and the blacking-out of the other parts in a grabbed picture.
// One map serves one grab or one thumbnail, on one thread (the grabber holds
// the application filter's lock meanwhile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FOCGeometry.h"

namespace FSpace {

// The transform handed to the erasure: a and b translate, c and d scale
// (see eraseInvisibleAreas); tx and ty are carried but not used.
struct FOCAffineTransform {
    double a = 0;
    double b = 0;
    double c = 1;
    double d = 1;
    double tx = 0;
    double ty = 0;
};

// One horizontal band of the area: runs from left to right, a positive value
// v a visible run of v points, a negative -v an invisible one. The runs'
// absolute values add up to the width.
class GrabAreaSlice {
public:
    GrabAreaSlice(uint32_t width, uint32_t height, bool visible);

    // Gives [x, x + width) the visibility. A span that does not lie within
    // the runs is logged and changes nothing; so does a span of width 0.
    void addAreaAt(uint32_t x, uint32_t width, bool visible);

    const std::vector<int64_t>& getAreas() const { return m_runs; }
    GrabAreaSlice deepCopy() const { return *this; }

    uint32_t height() const { return m_height; }
    void setHeight(uint32_t height) { m_height = height; }
    uint32_t width() const { return m_width; }
    void setWidth(uint32_t width) { m_width = width; }

    // "{ r1, r2, ... } size: (total width, height)".
    std::string description() const;

private:
    uint32_t m_height;
    uint32_t m_width;
    std::vector<int64_t> m_runs;
};

// The slices of one area, top to bottom; their heights add up to the
// area's height once the background slice is set.
class GrabAreaSlices {
public:
    // Sizes are truncated to whole points and kept within 0 .. kMaxSide.
    GrabAreaSlices(double width, double height);

    static constexpr uint32_t kMaxSide = 1u << 24;
    static constexpr double kDefaultEraseThreshold = 18;

    // Appends one slice over the whole area; sent first.
    void setBackgroundVisible(bool visible);

    // Gives a window's rectangle (origin at the area's origin) the
    // visibility; later calls override earlier ones, so windows come back to
    // front. The rectangle is clipped to the area and its edges truncated to
    // whole points.
    void addWindowBounds(const FOCRect& window, bool visible);

    // Paints the invisible runs opaque black in a picture of frame.size
    // pixels, top row first, bytesPerRow bytes a row, that shows the frame
    // rectangle. The map covers screen (its origin is the map's origin), so
    // a run's area is (screen.x + x, screen.y + y, width, height); when
    // transform.d is not 1 that becomes ((X + a) * c, (Y + b) * d, width * c,
    // height * d): a and b translate, c and d scale; tx and ty are not used.
    // The area is clipped to frame and filled only when both its sides
    // exceed threshold; the pixels whose centres it covers are filled.
    // Nothing is painted when bytesPerRow cannot hold a row.
    void eraseInvisibleAreas(unsigned char* data, const FOCRect& frame, const FOCRect& screen,
                             uint64_t bytesPerRow, const FOCAffineTransform& transform,
                             double threshold = kDefaultEraseThreshold) const;

    const std::vector<GrabAreaSlice>& slices() const { return m_slices; }
    FOCPoint origin() const { return m_origin; }
    double width() const { return m_width; }
    double height() const { return m_height; }

    // "Slice %d pos: %d  <slice>\n" per slice.
    std::string description() const;

private:
    FOCPoint m_origin;
    uint32_t m_width;
    uint32_t m_height;
    std::vector<GrabAreaSlice> m_slices;
};

}  // namespace FSpace
