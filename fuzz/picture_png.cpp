// The PNG picture decoder from a byte buffer, in both forms (red, green,
// blue pixels and the screen's 32-bit form), which must agree on whether the
// file is accepted and on every pixel; what it accepts must encode again.

#include <cstddef>
#include <cstdint>

#include "FEncPictureRgbPng.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFBinary<unsigned char> in(data, static_cast<long>(size));
    FEncPictureRgbPng coder;
    // A smaller bound than the shipped one keeps each run quick.
    coder.setDecodeLimits(FPictureLimits{4096, 4096, 1 << 22});
    const int result = coder.deserialize(in);
    FEncPictureRgbPng coder32;
    coder32.setDecodeLimits(FPictureLimits{4096, 4096, 1 << 22});
    TFBinary<unsigned char> again(data, static_cast<long>(size));
    TFBinary<unsigned char> pixels32;
    const int result32 = coder32.deserialize32(again, pixels32);
    if ((result == 0) != (result32 == 0))
        __builtin_trap();
    if (result == 0) {
        if (coder32.Width() != coder.Width() || coder32.Height() != coder.Height() ||
            pixels32.Size() != static_cast<long>(coder.Width()) * coder.Height() * 4)
            __builtin_trap();
        TFEncColorRgb<unsigned char>* rgb = nullptr;
        coder.getData(&rgb);
        const unsigned char* p = pixels32.Data();
        for (long i = 0; i < static_cast<long>(coder.Width()) * coder.Height(); ++i)
            if (p[4 * i] != rgb[i].b || p[4 * i + 1] != rgb[i].g || p[4 * i + 2] != rgb[i].r || p[4 * i + 3] != 0)
                __builtin_trap();
        TFBinary<unsigned char> out;
        coder.serialize(out);
    }
    return 0;
}
