// Where a new grab differs from the back buffer of what the viewers have:
// the grabber's changed rectangle with the equal rows and columns at its
// edges cut off, on whole pixels. Pixels are compared as frames deliver them
// (see deliveredPixel), so a grab kept as captured and a back buffer kept as
// delivered compare as the viewers would see them.
//
// Threads: a differ reads the two pictures it is given and nothing else; the
// caller keeps them alive and unwritten while it runs.
#pragma once

#include <cstdint>

#include "FOCGeometry.h"

namespace FSpace::process {

// A rectangle of whole pixels in root coordinates; empty when either side is
// 0 or less.
struct PixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    int64_t maxX() const { return x + width; }
    int64_t maxY() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The common part; empty (at 0, 0) when they do not meet.
    PixelRect intersection(const PixelRect& o) const;
    // The pixels r touches; empty for a null or unbounded r.
    static PixelRect covering(const FOCRect& r);
    FOCRect toRect() const;
    bool operator==(const PixelRect& o) const = default;
};

// The pixels of a picture: rows of bytesPerRow bytes, 4 bytes a pixel, the
// first one at rect's top-left; asCaptured: stored as captured rather than as
// delivered.
struct PixelView {
    const unsigned char* pixels = nullptr;
    uint64_t bytesPerRow = 0;
    PixelRect rect;
    bool asCaptured = false;
};

class grab_differ {
public:
    grab_differ(const PixelView& grab, const PixelView& back) : m_grab(grab), m_back(back) {}

    // changed with its edges trimmed where grab and back deliver equal
    // pixels. Only where both pictures exist is looked at, and an edge is cut
    // only when changed's two corners on it lie inside the back buffer (edges
    // included): a trimmed rectangle never drops pixels the viewers do not
    // have. The top rows go first, then the bottom rows, the left and the
    // right columns, each over what the earlier cuts left.
    PixelRect trim(PixelRect changed) const;

private:
    enum class Edge { top, bottom, left, right };
    // How many lines of area, from edge inwards, deliver equal (at most all
    // of them).
    int64_t equalLines(const PixelRect& area, Edge edge) const;
    bool rowEqual(const PixelRect& area, int64_t y) const;
    bool columnEqual(const PixelRect& area, int64_t x) const;
    bool insideBack(int64_t x, int64_t y) const;

    PixelView m_grab;
    PixelView m_back;
};

}  // namespace FSpace::process
