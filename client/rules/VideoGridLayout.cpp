/*
 * Works out column counts, cell sizes and frames for a grid of video pictures, as pure functions
 * with no shared state. The column count comes first, the row count follows from it, and the cell
 * size from both; the panel sizes and the frames are built on those steps. Pictures and rooms are
 * tested before they serve as divisors, and results that could overflow are tested again, so
 * callers get zeros or an empty list instead of infinities.
 */
#include "VideoGridLayout.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace FSpace::Client {

namespace {

constexpr double p = kVideoViewPadding;

// Zero and negative sides are refused because the callers divide by them. NaN fails the finite
// test.
bool usable(VgSize s)
{
    return std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0;
}

bool finite(VgSize s) { return std::isfinite(s.width) && std::isfinite(s.height); }

// Rounds up so a partly filled last row counts: 5 streams in 2 columns take 3 rows.
double rows(std::size_t streams, int columns)
{
    return std::ceil(static_cast<double>(streams) / columns);
}

// Converting a double beyond int's range is undefined behaviour, so large counts stop at INT_MAX.
// NaN is not caught here; callers must exclude it first.
int clampedCount(double count)
{
    return count >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

}  // namespace

int videoColumnsInSideBar(std::size_t streams, std::optional<double> screenHeight)
{
    if (streams <= 2)
        return 1;
    if (streams >= 4)
        return 2;
    return !screenHeight || *screenHeight < kTallScreenHeight ? 2 : 1;
}

// Finds the fewest rows k for which floor(k · ratio) columns hold all n pictures. With 5 pictures
// of 400 by 300 in a room of 800 by 600 the ratio is 1: two rows hold 4, three hold 9, so the
// answer is 3 columns.
int videoColumnsInPanel(std::size_t streams, VgSize picture, VgSize room)
{
    if (streams < 2 || !usable(picture) || !usable(room))
        return 1;
    const double n = static_cast<double>(streams);
    const double ratio = picture.height / picture.width * room.width / room.height;
    // Extreme sizes can still multiply zero by infinity, and a NaN would make the comparisons
    // below meaningless.
    if (std::isnan(ratio))
        return 1;
    // One row already holds them all. This also catches an infinite ratio and lets the search
    // start at two rows.
    if (std::floor(ratio) >= n)
        return clampedCount(n);
    // (whole part of k · ratio) · k never falls as k grows, so the first row
    // count that holds n is found by halving; a ratio near 0 ends at k = n.
    // Whole numbers for the bounds: past 2^53 a double's k + 1 is k again.
    auto holds = [&](std::size_t k) {
        const double kd = static_cast<double>(k);
        return std::floor(kd * ratio) * kd >= n;
    };
    std::size_t low = 2;
    std::size_t high = streams;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (holds(mid))
            high = mid;
        else
            low = mid + 1;
    }
    const double columns = std::min(n, std::floor(static_cast<double>(low) * ratio));
    // A very small ratio floors to 0 columns even at k = n, so the result is raised to 1.
    return std::max(1, clampedCount(columns));
}

VgSize videoCellSize(int columns, int rows, VgSize picture, VgSize room, VideoGridRounding rounding)
{
    if (columns < 1 || rows < 1 || !usable(picture))
        return {};
    const double cw = (room.width - (columns - 1) * p) / columns;
    // Written as a negated comparison so that NaN is refused as well as widths below 2.
    if (!(cw >= 2) || !std::isfinite(cw))
        return {};
    const double ch = (room.height - (rows - 1) * p) / rows;
    if (!(ch >= 2) || !std::isfinite(ch))
        return {};
    const double aspect = picture.width / picture.height;
    // The tighter side decides. A 4:3 picture in a 200 by 200 share is bound by the width and
    // gives 200 by 150; in a 400 by 150 share the height binds and gives the same cell.
    VgSize cell = cw / ch > aspect ? VgSize{aspect * ch, ch} : VgSize{cw, cw / aspect};
    if (rounding.wholeCells) {
        cell.width = std::floor(cell.width + 0.49);
        cell.height = std::floor(cell.height + 0.49);
    }
    return finite(cell) ? cell : VgSize{};
}

VgRect videoPictureRect(VgSize picture, double cellWidth, VideoGridRounding rounding)
{
    if (!usable(picture) || !std::isfinite(cellWidth) || cellWidth <= 0)
        return {};
    const double e = rounding.pictureAddend;
    const double scale = cellWidth / picture.width;
    double fw = std::floor(picture.width * scale + e);
    double fh = std::floor(picture.height * scale + e);
    const double limit = kMaxVideoAspectRatio * cellWidth;
    // Tall pictures are scaled a second time. A 300 by 400 picture in a cell 220 wide first
    // becomes 220 by 293; the limit is 180, so it shrinks to 135 by 180 and x becomes 42.5.
    if (fh > limit) {
        const double again = limit / fh;
        fw = std::floor(fw * again + e);
        fh = std::floor(fh * again + e);
    }
    // Rounding can make the picture slightly wider than a fractional cell; x then stays 0 instead
    // of going negative.
    const VgRect r{fw < cellWidth ? (cellWidth - fw) / 2 : 0, 0, fw, fh};
    if (!std::isfinite(r.x) || !finite({fw, fh}))
        return {};
    return r;
}

VgSize videoInitialPanelSize(std::size_t streams, VgSize first, std::optional<double> visibleHeight)
{
    if (streams == 0 || !usable(first))
        return {};
    const double n = static_cast<double>(streams);
    // Without a screen the height is negative, so both comparisons below fail and three columns
    // are tried.
    const double height = visibleHeight ? *visibleHeight - 44 : -44;
    const double column = (p + first.height) * n;
    // Four pictures 300 high need 1220 in one column. A usable height of 1000 is less than that
    // but more than 610, so two columns are chosen.
    int c = height > column ? 1 : height > 0.5 * column ? 2 : 3;
    c = static_cast<int>(std::min<double>(c, n));
    const double r = rows(streams, c);
    const VgSize room{(c - 1) * p + c * first.width, (r - 1) * p + r * first.height};
    // The first guess only shapes a room; the panel's own rule then decides the columns, so the
    // size agrees with what that rule picks for such a room.
    const int columns = videoColumnsInPanel(streams, first, room);
    if (columns <= 0)
        return {};
    const double rr = rows(streams, columns);
    const VgSize size{(columns - 1) * p + columns * first.width, (rr - 1) * p + rr * first.height};
    return finite(size) ? size : VgSize{};
}

VgSize videoPreferredPanelSize(std::size_t streams, VgSize first, VgSize maxSize, VideoGridRounding rounding)
{
    if (streams == 0)
        return {};
    const int columns = videoColumnsInPanel(streams, first, maxSize);
    if (columns <= 0)
        return {};
    const double r = rows(streams, columns);
    const VgSize cell = videoCellSize(columns, clampedCount(r), first, maxSize, rounding);
    if (!(cell.width > 0))
        return {};
    // Built from the fitted cells, not from maxSize, so no spare room is left around the grid.
    const VgSize size{(columns - 1) * p + columns * cell.width, (r - 1) * p + r * cell.height};
    return finite(size) ? size : VgSize{};
}

// Three 400 by 300 pictures in two columns at width 405 get cells 200 wide and pictures 150 high,
// so two rows and one gap give 305.
double videoPreferredHeightForWidth(std::size_t streams, VgSize first, double width, int columns,
                                    VideoGridRounding rounding)
{
    if (streams == 0 || columns < 1)
        return 0;
    const double cellWidth = (width - (columns - 1) * p) / columns;
    const double pictureHeight = videoPictureRect(first, cellWidth, rounding).height;
    const double r = rows(streams, columns);
    const double height = (r - 1) * p + r * pictureHeight;
    return std::isfinite(height) ? height : 0;
}

std::vector<VgRect> videoCellFrames(const std::vector<VgSize>& pictures, VgSize view, int columns,
                                    VideoGridRounding rounding, bool newestRowOnTop)
{
    if (pictures.empty() || columns < 1)
        return {};
    // The oldest picture alone sets the cell size; the others are fitted to its width below.
    const VgSize cell =
        videoCellSize(columns, clampedCount(rows(pictures.size(), columns)), pictures.front(), view, rounding);
    if (cell.width == 0)
        return {};
    std::vector<VgRect> frames(pictures.size());
    for (std::size_t j = 0; j < pictures.size(); ++j) {
        // Places are counted from the newest while frames keep the input order. With three
        // pictures in two columns, index 2 takes the first place, 1 the second and 0 starts the
        // next row.
        const std::size_t i = pictures.size() - 1 - j;
        const double row = static_cast<double>(j / static_cast<std::size_t>(columns));
        const double column = static_cast<double>(j % static_cast<std::size_t>(columns));
        const double y = newestRowOnTop ? view.height - cell.height - row * (p + cell.height)
                                        : row * (p + cell.height);
        frames[i] = {column * (p + cell.width), y, cell.width, videoPictureRect(pictures[i], cell.width, rounding).height};
        // A room too large to place the cells in lays nothing out.
        if (!std::isfinite(frames[i].x) || !std::isfinite(frames[i].y))
            return {};
    }
    return frames;
}

}  // namespace FSpace::Client
