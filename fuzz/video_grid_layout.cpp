// The video grid's rules with any stream count, picture sizes, rooms and
// screens, as other participants' pictures and a resizing window give them:
// every rule ends, and every answer is finite, with 1 to n columns.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "VideoGridLayout.h"
#include "input_reader.h"

using namespace FSpace::Client;
using FSpace::Testing::Reader;

namespace {

double anyDouble(Reader& in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | in.byte();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void mustBeFinite(double v)
{
    if (!std::isfinite(v))
        std::abort();
}
void mustBeFinite(VgSize s)
{
    mustBeFinite(s.width);
    mustBeFinite(s.height);
}
void mustBeFinite(const VgRect& r)
{
    mustBeFinite(r.x);
    mustBeFinite(r.y);
    mustBeFinite(r.width);
    mustBeFinite(r.height);
}

void columnsInRange(int columns, std::size_t n)
{
    if (columns < 1 || (n >= 1 && static_cast<std::size_t>(columns) > n))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    // Large counts go through the counting rules; the cell frames get a
    // list no longer than a meeting's.
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n = n << 8 | in.byte();
    const VgSize picture{anyDouble(in), anyDouble(in)};
    const VgSize room{anyDouble(in), anyDouble(in)};
    const std::optional<double> screen =
        in.byte() % 2 ? std::optional<double>(anyDouble(in)) : std::nullopt;
    const int columns = in.number();
    const int rows = in.number();
    const double width = anyDouble(in);

    for (VideoGridRounding rounding : {kVideoListViewRounding, kVideoViewRounding}) {
        columnsInRange(videoColumnsInSideBar(n, screen), n);
        columnsInRange(videoColumnsInPanel(n, picture, room), n);
        mustBeFinite(videoCellSize(columns, rows, picture, room, rounding));
        mustBeFinite(videoPictureRect(picture, width, rounding));
        mustBeFinite(videoInitialPanelSize(n, picture, screen));
        mustBeFinite(videoPreferredPanelSize(n, picture, room, rounding));
        mustBeFinite(videoPreferredHeightForWidth(n, picture, width, columns, rounding));

        std::vector<VgSize> pictures;
        const std::size_t cells = n % 40;
        for (std::size_t i = 0; i < cells; ++i)
            pictures.push_back(i % 2 ? picture : VgSize{anyDouble(in), anyDouble(in)});
        const int c = videoColumnsInPanel(cells, picture, room);
        for (const VgRect& r : videoCellFrames(pictures, room, c, rounding, rounding.wholeCells))
            mustBeFinite(r);
    }
    return 0;
}
