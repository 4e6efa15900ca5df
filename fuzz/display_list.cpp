// The display list over arbitrary monitor lists (0 to 64 monitors, any
// geometry, repeated names), its lookups, then arbitrary rectangles through
// the invalid-region tracker and the grab's rectangle steps. The lists keep
// their shape and the rectangles stay inside what bounds them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "active_displays.h"
#include "osx_grabber.h"

using namespace FSpace;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int32_t i32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return static_cast<int32_t>(v);
    }
    // Mostly small whole numbers, sometimes anything an int holds.
    double number()
    {
        const uint8_t kind = byte();
        if (kind < 200) {
            return static_cast<double>(static_cast<int16_t>(byte() | byte() << 8));
        }
        return static_cast<double>(i32());
    }
    FOCRect rect()
    {
        if (byte() == 255) {
            return FOCRect::null();
        }
        return FOCRect{number(), number(), number(), number()};
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

bool inside(const FOCRect& inner, const FOCRect& outer)
{
    return inner.isNull() || inner.isEmpty() || outer.containsRect(inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    std::vector<FX11Monitor> monitors(in.byte() % 65);
    for (FX11Monitor& m : monitors) {
        m.id = 1 + in.byte() % 8;  // repeated names
        m.bounds = FOCRect{in.number(), in.number(), std::fabs(in.number()), std::fabs(in.number())};
    }
    std::optional<int64_t> remembered;
    if (in.byte() & 1) {
        remembered = static_cast<int64_t>(in.i32());
    }
    active_displays displays([&]() -> std::optional<std::vector<FX11Monitor>> { return monitors; },
                             FLastSharedScreen{[&] { return remembered; }, [](int64_t) {}});
    const auto list = displays.get_displays();
    if (list.size() != monitors.size() + (monitors.size() >= 2 ? 1 : 0)) {
        abort();
    }
    for (int probe = -2; probe < 12; ++probe) {
        const FEngineMonitor m = displays.get_monitor_by_external_id(probe);
        if (m.id != -1 && probe > 0 && displays.get_external_monitor_id(m.id) > probe) {
            abort();  // the first entry with an id has the smallest position
        }
        displays.get_monitor_by_id(probe);
        displays.get_display_rect(probe);
        displays.unit_number(probe);
    }
    display_update_info updates(displays, nullptr);
    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0:
            updates.add_invalid_rect(in.rect());
            break;
        case 1:
            updates.set_max_bounds_rect(in.rect());
            break;
        case 2:
            updates.invalidate_all();
            break;
        case 3:
            displays.set_shared_monitor(1 + in.byte() % 9);
            break;
        case 4:
            displays.reconfiguration_callback();
            if (!monitors.empty() && (in.byte() & 1)) {
                monitors.pop_back();
            }
            break;
        default: {
            const FOCRect M = in.rect();
            updates.is_inside_max_bounds_invalid();
            const FOCRect V = updates.get_invalid_rect_and_reset().intersection(M);
            const FOCRect full = (in.byte() & 1) ? updates.get_full_invalid_rect_and_reset() : FOCRect::null();
            const bool back = in.byte() & 1;
            const FOCRect G = osx_grabber::grab_rectangle(M, V, back, full);
            if (!G.isNull() && (G.isEmpty() || G.x != std::floor(G.x) || G.width != std::floor(G.width))) {
                abort();
            }
            if (!back && !G.isNull() && !M.isEmpty() && !inside(M, G)) {
                abort();
            }
            break;
        }
        }
        // What the next grab takes never reaches past the maximum bounds.
        if (!updates.max_bounds().isNull() && !inside(updates.invalid_rect(), updates.max_bounds())) {
            abort();
        }
    }
    return 0;
}
