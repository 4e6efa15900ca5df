#pragma once

// Geometry, colour and cursor types of the desktop-sharing engine.

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace {

class FWinDIBSurface;

// A rectangle whose right and bottom edges are inclusive. Nothing keeps
// right >= left: width and height are plain differences.
class FWinRect {
public:
    FWinRect() = default;
    FWinRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    FWinRect(const FWinRect&) = default;
    FWinRect& operator=(const FWinRect&) = default;

    int calcWidth() const { return static_cast<int>(static_cast<int64_t>(right) - left + 1); }
    int calcHeight() const { return static_cast<int>(static_cast<int64_t>(bottom) - top + 1); }
    void setNull()
    {
        left = 0;
        top = 0;
        right = -1;
        bottom = -1;
    }

    int32_t left = 0;
    int32_t top = 0;
    int32_t right = -1;
    int32_t bottom = -1;
};

// A position (or a size where one is meant), passed by value.
struct FWinCoords {
    int32_t x = 0;
    int32_t y = 0;
};

// Four bytes in the order the four-value constructor takes them; the packed
// value reads them as a little-endian word, so a colour compares with a
// 32-bit pixel of the same byte order as one value.
class FWinColor {
public:
    FWinColor() = default;
    FWinColor(const FWinColor&) = default;
    FWinColor& operator=(const FWinColor&) = default;
    FWinColor(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) : m_bytes{b0, b1, b2, b3} {}
    FWinColor(const unsigned int& packed)
        : m_bytes{static_cast<unsigned char>(packed), static_cast<unsigned char>(packed >> 8),
                  static_cast<unsigned char>(packed >> 16), static_cast<unsigned char>(packed >> 24)}
    {
    }

    operator unsigned int() const
    {
        return static_cast<unsigned int>(m_bytes[0]) | static_cast<unsigned int>(m_bytes[1]) << 8 |
               static_cast<unsigned int>(m_bytes[2]) << 16 | static_cast<unsigned int>(m_bytes[3]) << 24;
    }

    // Byte i (0 to 3) in memory order.
    unsigned char byte(int i) const { return m_bytes[i & 3]; }

private:
    unsigned char m_bytes[4] = {0, 0, 0, 0};
};

// A mouse-cursor shape: a mask image (every valid cursor has one), an
// optional colour image, the hot spot and the identity of the system cursor
// it was taken from (null where there is none).
class FWinCursor {
public:
    explicit FWinCursor(void* handle = nullptr);
    FWinCursor(const FWinCursor&);
    FWinCursor& operator=(const FWinCursor&);
    virtual ~FWinCursor();

    void clear();
    bool isValid() const;
    int HotspotX() const { return m_hotspotX; }
    int HotspotY() const { return m_hotspotY; }
    // The colour image if there is one, else the mask image, else empty.
    FRef<FWinDIBSurface> Image() const;

    // Each keeps a copy of the surfaces given; both return true.
    bool create(int hotspotX, int hotspotY, FWinDIBSurface& mask);
    bool create(int hotspotX, int hotspotY, FWinDIBSurface& mask, FWinDIBSurface& colour);

    // Appends the one-byte record 0xFF: viewers of this system expect no shape.
    bool serialize(TFBinary<unsigned char>& out) const;
    // Reads a cursor record (flags, hot spot, then the images it announces)
    // from the start of in, which is not consumed. A failed read leaves the
    // cursor as it was.
    bool deserialize(const TFBinary<unsigned char>& in);

    // Cursors differ unless both carry the same non-null handle.
    bool operator!=(const FWinCursor& other) const;

private:
    FRef<FWinDIBSurface> m_colour;
    FRef<FWinDIBSurface> m_mask;
    int32_t m_hotspotX = 0;
    int32_t m_hotspotY = 0;
    void* m_handle = nullptr;
};

}  // namespace FSpace
