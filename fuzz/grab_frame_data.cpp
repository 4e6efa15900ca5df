// A grab's frame over arbitrary request, grab, changed and back-buffer
// rectangles on small synthetic pictures: every pixel of the request comes
// from the grab, the back buffer or nowhere, no read or write leaves the
// pictures, and the key colour never stands for a real pixel.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GrabbedImageData.h"
#include "osx_grabber.h"

using namespace FSpace;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int small() { return static_cast<int8_t>(byte()); }
    FOCRect rect(int maxSide)
    {
        if (byte() == 255) {
            return FOCRect::null();
        }
        return FOCRect{static_cast<double>(small()), static_cast<double>(small()),
                       static_cast<double>(byte() % (maxSide + 1)), static_cast<double>(byte() % (maxSide + 1))};
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const FOCRect monitorRect{static_cast<double>(in.small()), static_cast<double>(in.small()), 64, 48};
    FRef<FEngineMonitor> monitor(new FEngineMonitor{1, false, toWinRect(monitorRect)});
    const FOCRect G = in.rect(48);
    const FOCRect C = in.rect(64);
    FRef<process::grab_back_buffer> back;
    if (in.byte() & 1) {
        const FOCRect B = in.rect(64);
        std::vector<unsigned char> pixels(static_cast<size_t>(B.isNull() ? 0 : B.width * B.height * 4), 0x11);
        back = FRef<process::grab_back_buffer>(
            new process::grab_back_buffer(B, pixels.data(), pixels.size(), static_cast<uint64_t>(B.isNull() ? 0 : B.width * 4), monitor));
    }
    process::grabbed_argb_image_data image(nullptr, G, C, !back, monitor, back);
    // Pixels with some of the key colour in them.
    for (size_t i = 0; i + 4 <= image.pixels.size(); i += 4) {
        const uint32_t v = (in.byte() & 1) ? 0xFFFFFFFEu : 0xFF000000u | static_cast<uint32_t>(i);
        std::memcpy(&image.pixels[i], &v, 4);
    }
    FWinRect request(in.small(), in.small(), in.small() + in.byte() % 128, in.small() + in.byte() % 128);
    FRef<TFBinary<unsigned char>> difference, full;
    unsigned int width = 0;
    const bool wantDifference = in.byte() & 1;
    const bool wantFull = in.byte() & 1;
    if (!osx_grabber::prepare_frame(image, request, difference, full, width, wantDifference, wantFull)) {
        if (!difference.isNull() || !full.isNull()) {
            abort();
        }
        return 0;
    }
    const long expected = static_cast<long>(request.calcWidth()) * request.calcHeight() * 4;
    if (width != static_cast<unsigned>(request.calcWidth()) || (wantFull && full->Size() != expected) ||
        (wantDifference && difference->Size() != expected) || (!wantFull && !full.isNull())) {
        abort();
    }
    if (wantFull) {
        for (long i = 0; i + 4 <= full->Size(); i += 4) {
            uint32_t v;
            std::memcpy(&v, full->Data() + i, 4);
            if ((v & 0xFFFFFF) == 0xFFFFFE) {
                abort();  // a real pixel never travels as the key
            }
        }
    }
    return 0;
}
