/*
 * Shrinks a changed rectangle by the outer rows and columns in which the grabbed picture and the
 * back buffer deliver the same pixels. trim works on the part both pictures cover and asks
 * equalLines, edge by edge, how many lines match; that compares whole rows or single columns,
 * taking into account whether each picture is in captured form. Coordinates are absolute, and each
 * view's rect places its pixels.
 */
#include "GrabDiffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FPixelRows.h"
#include "GrabbedImageData.h"

namespace FSpace::process {

namespace {

uint32_t readPixel(const unsigned char* p)
{
    // memcpy reads the pixel without requiring p to be aligned for a uint32_t.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bytes of pixel (x, y) of a picture.
const unsigned char* viewAt(const PixelView& v, int64_t x, int64_t y)
{
    // The offsets are cast to unsigned, so (x, y) must not lie left of or above the view's rect;
    // trim ensures it by intersecting with both rects.
    return v.pixels + static_cast<uint64_t>(y - v.rect.y) * v.bytesPerRow + static_cast<uint64_t>(x - v.rect.x) * 4;
}

// Two captured rows, the common case, take most of a trim's time: built for
// AVX2 too. Whether no colour byte of n pixels differs; runs of 64 pixels
// with no early exit inside, so each run vectorises.
KMO_ROW_CLONES bool capturedRowsEqual(const unsigned char* __restrict a, const unsigned char* __restrict b, size_t n)
{
    for (size_t i = 0; i < n;) {
        const size_t end = std::min(n, i + 64);
        uint32_t differ = 0;
        for (; i < end; ++i) {
            // The mask drops the top byte of the value, so captured pixels that differ only there
            // count as equal.
            differ |= (readPixel(a + i * 4) ^ readPixel(b + i * 4)) & 0x00FFFFFFu;
        }
        if (differ != 0) {
            return false;
        }
    }
    return true;
}

// Whether n pixels of a (form S) and b (form B) deliver equal.
template <bool S, bool B>
bool rowsEqual(const unsigned char* a, const unsigned char* b, size_t n)
{
    if constexpr (!S && !B) {
        return std::memcmp(a, b, n * 4) == 0;
    } else if constexpr (S && B) {
        return capturedRowsEqual(a, b, n);
    }
    // Reached when just one side is captured: both pixels pass through deliveredPixel first, so
    // pictures in different forms can still match.
    size_t i = 0;
    while (i < n) {
        const size_t end = std::min(n, i + 64);
        uint32_t differ = 0;
        for (; i < end; ++i) {
            differ |= deliveredPixel(readPixel(a + i * 4), S) ^ deliveredPixel(readPixel(b + i * 4), B);
        }
        if (differ != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

PixelRect PixelRect::intersection(const PixelRect& o) const
{
    const int64_t l = std::max(x, o.x);
    const int64_t t = std::max(y, o.y);
    const int64_t r = std::min(maxX(), o.maxX());
    const int64_t b = std::min(maxY(), o.maxY());
    // Right and bottom edges are exclusive, so rectangles that merely touch have no intersection.
    if (r <= l || b <= t) {
        return {};
    }
    return {l, t, r - l, b - t};
}

// Rounds outwards: x 1.2 and width 3.1 end at 4.3, giving x 1 and width 4. Non-finite edges are
// refused first, as their cast to an integer is undefined.
PixelRect PixelRect::covering(const FOCRect& r)
{
    if (r.isEmpty() || !std::isfinite(r.maxX()) || !std::isfinite(r.maxY())) {
        return {};
    }
    const double l = std::floor(r.x), t = std::floor(r.y);
    return {static_cast<int64_t>(l), static_cast<int64_t>(t), static_cast<int64_t>(std::ceil(r.maxX()) - l),
            static_cast<int64_t>(std::ceil(r.maxY()) - t)};
}

FOCRect PixelRect::toRect() const
{
    return FOCRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                   static_cast<double>(height)};
}

// Takes a corner point, not a pixel, hence the inclusive right and bottom edges: a rectangle
// ending exactly where the back buffer ends is inside.
bool grab_differ::insideBack(int64_t x, int64_t y) const
{
    const PixelRect& b = m_back.rect;
    return x >= b.x && x <= b.maxX() && y >= b.y && y <= b.maxY();
}

bool grab_differ::rowEqual(const PixelRect& area, int64_t y) const
{
    const unsigned char* a = viewAt(m_grab, area.x, y);
    const unsigned char* b = viewAt(m_back, area.x, y);
    const auto n = static_cast<size_t>(area.width);
    // The forms are chosen once a row, which keeps that test out of the pixel loops.
    if (m_grab.asCaptured) {
        return m_back.asCaptured ? rowsEqual<true, true>(a, b, n) : rowsEqual<true, false>(a, b, n);
    }
    return m_back.asCaptured ? rowsEqual<false, true>(a, b, n) : rowsEqual<false, false>(a, b, n);
}

bool grab_differ::columnEqual(const PixelRect& area, int64_t x) const
{
    for (int64_t y = area.y; y < area.maxY(); ++y) {
        if (deliveredPixel(readPixel(viewAt(m_grab, x, y)), m_grab.asCaptured) !=
            deliveredPixel(readPixel(viewAt(m_back, x, y)), m_back.asCaptured)) {
            return false;
        }
    }
    return true;
}

// Counts matching lines inwards from one edge up to the first that differs. If only rows 3 and 6
// of 10 differ, top gives 3 and bottom, asked after that cut, gives 3 more, leaving rows 3 to 6.
int64_t grab_differ::equalLines(const PixelRect& area, Edge edge) const
{
    const bool rows = edge == Edge::top || edge == Edge::bottom;
    const int64_t lines = rows ? area.height : area.width;
    int64_t n = 0;
    while (n < lines) {
        const bool equal = edge == Edge::top      ? rowEqual(area, area.y + n)
                           : edge == Edge::bottom ? rowEqual(area, area.maxY() - 1 - n)
                           : edge == Edge::left   ? columnEqual(area, area.x + n)
                                                  : columnEqual(area, area.maxX() - 1 - n);
        if (!equal) {
            break;
        }
        ++n;
    }
    return n;
}

PixelRect grab_differ::trim(PixelRect C) const
{
    PixelRect I = C.intersection(m_back.rect).intersection(m_grab.rect);
    // Each cut moves one edge of the looked-at part and of changed alike.
    const auto cut = [&](Edge edge) {
        const int64_t n = equalLines(I, edge);
        if (edge == Edge::top) {
            I.y += n;
            C.y += n;
        } else if (edge == Edge::left) {
            I.x += n;
            C.x += n;
        }
        if (edge == Edge::top || edge == Edge::bottom) {
            I.height -= n;
            C.height -= n;
        } else {
            I.width -= n;
            C.width -= n;
        }
    };
    // An edge is cut only when both its corners lie in the back buffer's rectangle, and so the
    // whole edge does; otherwise pixels with nothing to compare against would be cut off too.
    // Emptiness is tested anew each time, since a cut may use up the overlap: with equal pictures,
    // the top cut takes every row.
    if (!I.isEmpty() && insideBack(C.x, C.y) && insideBack(C.maxX(), C.y)) {
        cut(Edge::top);
    }
    if (!I.isEmpty() && insideBack(C.x, C.maxY()) && insideBack(C.maxX(), C.maxY())) {
        cut(Edge::bottom);
    }
    // Columns come after the rows, so they are compared only over the height that is left.
    if (!I.isEmpty() && insideBack(C.x, C.y) && insideBack(C.x, C.maxY())) {
        cut(Edge::left);
    }
    if (!I.isEmpty() && insideBack(C.maxX(), C.y) && insideBack(C.maxX(), C.maxY())) {
        cut(Edge::right);
    }
    return C;
}

}  // namespace FSpace::process
