// The visible-area map over arbitrary window rectangles, visibilities and
// spans, its erasure under arbitrary frames and transforms, and the frame
// preparation's cutting. The map must keep its shape (runs adding up to the
// width, heights to the height, no empty runs), and the erasure must stay
// inside the picture.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "FramePreparation.h"
#include "GrabAreaSlices.h"

using namespace FSpace;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // Mostly small whole numbers; sometimes any double (NaN, infinities, huge).
    double number()
    {
        const uint8_t kind = byte();
        if (kind < 0xF0) {
            return static_cast<int16_t>(u16()) / ((kind & 1) ? 2.0 : 1.0);
        }
        double v = 0;
        uint8_t raw[8];
        for (uint8_t& b : raw) {
            b = byte();
        }
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    FOCRect rect()
    {
        const double x = number();
        const double y = number();
        const double w = number();
        const double h = number();
        return FOCRect{x, y, w, h};
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

void checkShape(const GrabAreaSlices& map)
{
    uint64_t height = 0;
    for (const GrabAreaSlice& s : map.slices()) {
        int64_t width = 0;
        for (int64_t run : s.getAreas()) {
            if (run == 0) {
                std::abort();
            }
            width += run < 0 ? -run : run;
        }
        if (width != static_cast<int64_t>(map.width())) {
            std::abort();
        }
        height += s.height();
    }
    if (!map.slices().empty() && height != static_cast<uint64_t>(map.height())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const double width = in.u16() % 2048;
    const double height = in.u16() % 2048;
    GrabAreaSlices map(width, height);
    map.setBackgroundVisible(in.byte() & 1);
    for (int i = 0; i < 48 && !in.empty(); ++i) {
        const uint8_t op = in.byte();
        if (op < 0xE0) {
            map.addWindowBounds(in.rect(), op & 1);
        } else {
            // A span straight on one slice, which may lie past the width.
            GrabAreaSlice slice(static_cast<uint32_t>(width), 3, op & 1);
            const uint32_t x = in.u16();
            const uint32_t w = in.u16();
            slice.addAreaAt(x, w, op & 2);
            int64_t total = 0;
            for (int64_t run : slice.getAreas()) {
                total += run < 0 ? -run : run;
            }
            if (total != static_cast<int64_t>(slice.width())) {
                std::abort();
            }
        }
        checkShape(map);
    }

    // The picture is at most 256 x 256 pixels; frame origin and transform are free.
    const uint32_t pw = in.byte() + 1u;
    const uint32_t ph = in.byte() + 1u;
    const uint64_t bytesPerRow = static_cast<uint64_t>(pw) * 4 + (in.byte() & 7);
    std::vector<unsigned char> picture(bytesPerRow * ph, 0x77);
    const FOCRect frame{in.number(), in.number(), static_cast<double>(pw), static_cast<double>(ph)};
    FOCAffineTransform t;
    if (in.byte() & 1) {
        t.a = in.number();
        t.b = in.number();
        t.c = in.number() / 64.0;
        t.d = in.number() / 64.0;
    }
    const double threshold = in.byte() & 1 ? 0 : 18;
    const FOCRect screen{in.number(), in.number(), width, height};
    map.eraseInvisibleAreas(picture.data(), frame, screen, bytesPerRow, t, threshold);
    (void)map.description();

    // Cutting: for ordinary rectangles the four lists cover exactly A's area.
    const FOCRect rects[4] = {in.rect(), in.rect(), in.rect(), in.rect()};
    const process::get_frame_preparation prep(rects[0], rects[1], rects[2], rects[3]);
    bool ordinary = rects[0].width > 0 && rects[0].height > 0;
    for (const FOCRect& r : rects) {
        for (double v : {r.x, r.y, r.width, r.height}) {
            ordinary = ordinary && std::isfinite(v) && std::fabs(v) < 1e6;
        }
    }
    if (ordinary) {
        double area = 0;
        for (const auto* list : {&prep.blank_rects, &prep.kept_rects, &prep.fresh_rects, &prep.compared_rects}) {
            for (const FOCRect& r : *list) {
                if (r.width < 0 || r.height < 0) {
                    std::abort();
                }
                area += r.width * r.height;
            }
        }
        const double want = rects[0].width * rects[0].height;
        if (std::fabs(area - want) > 1e-6 * want + 1e-9) {
            std::abort();
        }
    }
    return 0;
}
