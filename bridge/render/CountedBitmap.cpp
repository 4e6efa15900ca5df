/*
 * Checks a caller's buffer against the claimed picture sizes once, in the bitmap constructor, so
 * that row can later hand out pointers by checking only y. A refused buffer leaves the members at
 * their zero defaults.
 */
#include "CountedBitmap.h"

#include <utility>

#include "CNSLog.h"

namespace FSpace::memory {

reference_counter_ex::~reference_counter_ex()
{
    if (get_reference_count() != 0)
        OCNSLog("check failed: get_reference_count() == 0");
}

}  // namespace FSpace::memory

namespace FSpace::quartz {

bitmap::bitmap(unsigned long width, unsigned long height, unsigned long bitsPerComponent, unsigned long bitsPerPixel,
               FRef<TFBinary<unsigned char>> data, unsigned long bytesPerRow)
{
    if (bitsPerComponent != 8 || bitsPerPixel != 32 || width == 0 || height == 0 || !data)
        return;
    // Sizes from a caller are checked in 128 bits of room before they are trusted.
    const unsigned __int128 rowNeed = static_cast<unsigned __int128>(width) * 4;
    const unsigned __int128 bytesNeed = static_cast<unsigned __int128>(bytesPerRow) * height;
    // The last row must have its padding too: 10 × 2 pixels at 48 bytes a row need 96 bytes, not
    // 88.
    if (bytesPerRow < rowNeed || bytesNeed > static_cast<unsigned __int128>(data->Size()))
        return;
    m_data = std::move(data);
    m_width = width;
    m_height = height;
    m_bytesPerRow = bytesPerRow;
}

const unsigned char* bitmap::row(unsigned long y) const
{
    if (!m_data || y >= m_height)
        return nullptr;
    return m_data->Data() + y * m_bytesPerRow;
}

FPictureRect flip_rect_for_bitmap_context(double contextHeight, const FPictureRect& r)
{
    // In a context 100 high, y 10 with height 20 becomes 70; flipping again gives 10.
    FPictureRect out = r;
    out.y = contextHeight - (r.y + r.height);
    return out;
}

}  // namespace FSpace::quartz
