// The viewer's canvas composing frames of any rectangle and buffer: a size,
// then frames, each a rectangle (whole numbers or raw doubles) and a buffer
// of any length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FOCRemoteStreamCanvas.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::Reader;

namespace {

double coordinate(Reader& in)
{
    const uint8_t kind = in.byte();
    if (kind < 200)
        return static_cast<double>(in.number());
    // Raw bits: NaN, infinities, fractions and huge values too.
    uint64_t bits = static_cast<uint32_t>(in.number());
    bits = bits << 32 | static_cast<uint32_t>(in.number());
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A bound of 256 × 256 keeps a run fast: larger sizes take the refusal.
    static const bool bounded = ::setenv("KMO_PICTURE_MAX_PIXELS", "65536", 1) == 0;
    (void)bounded;
    Reader in(data, size);
    FOCRemoteStreamCanvas canvas;
    const double width = in.byte() < 16 ? coordinate(in) : in.byte() % 97;
    const double height = in.byte() % 97;
    canvas.initializeSize(width, height);
    for (int frames = 0; frames < 8 && in.left() > 0; ++frames) {
        const FPictureRect position{coordinate(in), coordinate(in), coordinate(in), coordinate(in)};
        const size_t length = static_cast<size_t>(static_cast<uint16_t>(in.number()));
        std::vector<unsigned char> bytes(length);
        for (unsigned char& b : bytes)
            b = in.byte();
        TFBinary<unsigned char> buffer(bytes.data(), static_cast<long>(bytes.size()));
        canvas.putFrameData(frames % 3 == 2 ? nullptr : &buffer, position);
        canvas.repaint(position);
    }
    // Every pixel of the picture is opaque, drawn or not.
    const FOCRemoteStreamCanvas::Picture picture = canvas.picture();
    if (picture.pixels.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height))
        __builtin_trap();
    for (uint32_t p : picture.pixels)
        if ((p >> 24) != 0xFF)
            __builtin_trap();
    return 0;
}
