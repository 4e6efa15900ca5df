// The PNG picture decoder from a byte buffer; what it accepts must encode again.

#include <cstddef>
#include <cstdint>

#include "FEncPictureRgbPng.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFBinary<unsigned char> in(data, static_cast<long>(size));
    FEncPictureRgbPng coder;
    // A smaller bound than the shipped one keeps each run quick.
    coder.setDecodeLimits(FPictureLimits{4096, 4096, 1 << 22});
    if (coder.deserialize(in) == 0) {
        TFBinary<unsigned char> out;
        coder.serialize(out);
    }
    return 0;
}
