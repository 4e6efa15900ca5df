/*
 * Walks the units once, copying those that are not slices and rewriting each slice header against
 * the latest SPS and PPS before it.
 */
#include "H264PocRewriter.h"

#include "H264HeaderRewriter.h"

namespace com::morvane::h264::testkit {

std::vector<Bytes> rewriteSlices(const std::vector<Bytes>& plainUnits,
                                 const std::function<void(int picture, SliceFields&)>& change)
{
    std::vector<Bytes> out;
    Bytes sps;
    Bytes pps;
    int picture = -1;
    for (const Bytes& unit : plainUnits) {
        // An empty unit counts as type 0 and is copied through.
        const int type = unit.empty() ? 0 : unit[0] & 0x1f;
        if (type == 7)
            sps = unit;
        if (type == 8)
            pps = unit;
        if (type != 1 && type != 5) {
            out.push_back(unit);
            continue;
        }
        Bytes rewritten = rewriteSliceHeader(sps, pps, unit, [&](SliceFields& f) {
            if (f.first_mb_in_slice == 0)
                ++picture;
            // Slices ahead of the first picture start are reported as picture 0, not -1.
            change(picture < 0 ? 0 : picture, f);
        });
        if (rewritten.empty())
            return {};
        out.push_back(std::move(rewritten));
    }
    return out;
}

} // namespace com::morvane::h264::testkit
