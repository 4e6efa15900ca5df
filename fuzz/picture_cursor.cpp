// The cursor record: flags, hot spot and up to two BMP forms.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FWinDIBSurface.h"
#include "FWinTypes.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFBinary<unsigned char> in;
    in.setData(const_cast<uint8_t*>(data), static_cast<long>(size), false);
    FWinCursor cursor;
    if (cursor.deserialize(in) && cursor.isValid()) {
        FRef<FWinDIBSurface> image = cursor.Image();
        // Widened to 64 bits before multiplying, so large dimensions cannot overflow int. The
        // buffer needs one element per pixel: 1024 by 1024 is exactly the limit and is read, 1025
        // by 1024 is skipped, as is an empty picture.
        const int64_t n = static_cast<int64_t>(image->Width()) * image->Height();
        if (n > 0 && n <= (1 << 20)) {
            std::vector<unsigned int> pixels(static_cast<size_t>(n));
            unsigned int w = 0, h = 0;
            image->getPixels(pixels.data(), &w, &h);
        }
    }
    return 0;
}
