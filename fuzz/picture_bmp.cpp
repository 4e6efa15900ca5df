// The bitmap surface's BMP reader; what it accepts must serialize again.

#include <cstddef>
#include <cstdint>

#include "FWinDIBSurface.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFBinary<unsigned char> in;
    in.setData(const_cast<uint8_t*>(data), static_cast<long>(size), false);
    // The surface already holds a 2 by 2 picture, so the reader runs on an object in use.
    FWinDIBSurface surface(2, 2, 32, true, nullptr);
    if (surface.deserialize(in)) {
        TFBinary<unsigned char> out;
        surface.serialize(out);
        // Conversion and pixel reading work on the copy, so the copy constructor is exercised as
        // well.
        FWinDIBSurface copy(surface);
        TFBinary<unsigned char> ayuv;
        copy.convert2AYUV(ayuv);
        TFEncColorRgba<unsigned char> pixel;
        copy.getPixel(0, 0, pixel);
    }
    return 0;
}
