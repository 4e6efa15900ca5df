#pragma once

// The decode limit of a picture decoder: pictures from other participants
// larger than it are refused before any raster is allocated.

#include <cstdint>

#include "FEncSettings.h"
#include "FTypeBinary.h"

namespace FSpace {

struct FPictureLimits {
    int32_t maxWidth = 0x7FFFFFFF;
    int32_t maxHeight = 0x7FFFFFFF;
    // Negative: the picture bound setting ("KMO_PICTURE_MAX_PIXELS").
    int64_t maxPixels = -1;

    bool admits(int64_t width, int64_t height) const
    {
        const uint64_t bound = maxPixels < 0 ? FEncSettings::pictureMaxPixels() : static_cast<uint64_t>(maxPixels);
        return width > 0 && height > 0 && width <= maxWidth && height <= maxHeight &&
               static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= bound;
    }
};

}  // namespace FSpace

namespace FSpace {

// Drops count bytes from the front of in: what a decoder read leaves it.
inline void fDropFront(TFBinary<unsigned char>& in, long count)
{
    if (count <= 0)
        return;
    if (count >= in.Size()) {
        in.clear();
    } else if (in.OwnsData()) {
        TFBinary<unsigned char> rest(in.Data() + count, in.Size() - count);
        in.swap(rest);
    } else {
        in.setData(in.Data() + count, in.Size() - count, false);
    }
}

}  // namespace FSpace
