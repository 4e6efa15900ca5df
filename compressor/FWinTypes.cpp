/*
 * Holds a mouse-cursor shape as images, a hot spot and a handle, and reads one from a byte record.
 * Reading fills local surfaces first and passes them to a create overload only once they have all
 * parsed, so a record refused halfway changes no member. The handle plays no part in the picture
 * and serves comparison alone. Writing does not mirror reading: the one byte written is shorter
 * than the nine that reading requires.
 */
#include "FWinTypes.h"

#include "FWinDIBSurface.h"

namespace FSpace {

FWinCursor::FWinCursor(void* handle) : m_handle(handle) {}

FWinCursor::FWinCursor(const FWinCursor&) = default;

FWinCursor& FWinCursor::operator=(const FWinCursor&) = default;

FWinCursor::~FWinCursor() { clear(); }

void FWinCursor::clear()
{
    m_colour = nullptr;
    m_mask = nullptr;
    m_hotspotX = 0;
    m_hotspotY = 0;
    m_handle = nullptr;
}

bool FWinCursor::isValid() const
{
    return m_mask.get() != nullptr && m_mask->Width() > 0 && m_mask->Height() > 0;
}

FRef<FWinDIBSurface> FWinCursor::Image() const
{
    if (m_colour.get() != nullptr)
        return m_colour;
    return m_mask;
}

bool FWinCursor::create(int hotspotX, int hotspotY, FWinDIBSurface& mask)
{
    m_mask = FRef<FWinDIBSurface>(new FWinDIBSurface(mask));
    m_hotspotX = hotspotX;
    m_hotspotY = hotspotY;
    return true;
}

bool FWinCursor::create(int hotspotX, int hotspotY, FWinDIBSurface& mask, FWinDIBSurface& colour)
{
    m_colour = FRef<FWinDIBSurface>(new FWinDIBSurface(colour));
    m_mask = FRef<FWinDIBSurface>(new FWinDIBSurface(mask));
    m_hotspotX = hotspotX;
    m_hotspotY = hotspotY;
    return true;
}

bool FWinCursor::serialize(TFBinary<unsigned char>& out) const
{
    const unsigned char record = 0xFF;
    out.append(&record, 1);
    return true;
}

bool FWinCursor::deserialize(const TFBinary<unsigned char>& in)
{
    // With flags 2 alone this zero-filled 32×32 picture becomes the mask, so the resulting cursor
    // still has one.
    FWinDIBSurface mask(32, 32, 24, true, nullptr);
    FWinDIBSurface colour(32, 32, 24, true, nullptr);
    if (in.Size() < 9)
        return false;
    const unsigned char* p = in.Data();
    const unsigned char flags = p[0];
    // Little-endian; the shifts are done unsigned so that a high top byte is not shifted into a
    // sign bit. FF FF FF FF gives -1.
    auto read32 = [p](int at) {
        return static_cast<int32_t>(static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
                                    static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24);
    };
    const int32_t hotspotX = read32(1);
    const int32_t hotspotY = read32(5);
    // A view of the caller's bytes: the surfaces consume from it, not from in.
    TFBinary<unsigned char> rest;
    rest.setData(in.Data() + 9, in.Size() - 9, false);
    if ((flags & 1) != 0 && !mask.deserialize(rest))
        return false;
    if ((flags & 2) != 0 && !colour.deserialize(rest))
        return false;
    // Tested before the mask bit: flags 3 sets both, and the other order would drop the colour
    // image.
    if ((flags & 2) != 0)
        return create(hotspotX, hotspotY, mask, colour);
    if ((flags & 1) != 0)
        return create(hotspotX, hotspotY, mask);
    return false;
}

bool FWinCursor::operator!=(const FWinCursor& other) const
{
    return m_handle == nullptr || other.m_handle == nullptr || m_handle != other.m_handle;
}

}  // namespace FSpace
