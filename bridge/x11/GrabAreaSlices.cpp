/*
 * Builds a map of the visible and invisible parts of an area and paints the invisible ones black
 * in a picture. A background slice starts the map; a window's rectangle then cuts slices at its
 * top and bottom edges and rewrites the runs of the slices between them. Neither slices nor runs
 * store where they lie, so positions are found by adding up heights and widths from the start.
 * Every change must therefore keep those sums, or all that follows would shift.
 */
#include "GrabAreaSlices.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "CNSLog.h"

namespace FSpace {

namespace {

// The limits are tested before the cast because converting a double outside the range of uint32_t
// is undefined. 1920.7 becomes 1920.
uint32_t toSide(double v)
{
    if (!(v > 0)) {
        return 0;  // negative, zero or NaN
    }
    if (v >= GrabAreaSlices::kMaxSide) {
        return GrabAreaSlices::kMaxSide;
    }
    return static_cast<uint32_t>(v);
}

// A width of 0 has no sign to carry the visibility, so callers pass only positive widths.
int64_t runOf(uint32_t width, bool visible)
{
    return visible ? static_cast<int64_t>(width) : -static_cast<int64_t>(width);
}

bool isVisibleRun(int64_t run) { return run > 0; }

int64_t runWidth(int64_t run) { return run < 0 ? -run : run; }

}  // namespace

GrabAreaSlice::GrabAreaSlice(uint32_t width, uint32_t height, bool visible) : m_height(height), m_width(width)
{
    m_runs.reserve(16);
    if (width > 0) {
        m_runs.push_back(runOf(width, visible));
    }
}

// Finds the runs that hold the span's two ends and replaces them, with those between, by at most
// three runs of the same total width. In {-100} a visible span at 20 of width 30 gives {-20, 30,
// -50}; another at 40 of width 30 then gives {-20, 50, -30}.
void GrabAreaSlice::addAreaAt(uint32_t x, uint32_t width, bool visible)
{
    if (width == 0) {
        return;
    }
    // 64 bits keep x + width from wrapping, as it could in uint32_t.
    const int64_t spanStart = x;
    const int64_t spanEnd = spanStart + width;
    // An index equal to the number of runs means not found.
    size_t startRun = m_runs.size();
    size_t endRun = m_runs.size();
    int64_t left = 0;
    int64_t right = 0;
    int64_t startLeft = 0;
    int64_t endRight = 0;
    for (size_t i = 0; i < m_runs.size(); ++i) {
        left = right;
        right = left + runWidth(m_runs[i]);
        if (startRun == m_runs.size() && left <= spanStart && spanStart < right) {
            startRun = i;
            startLeft = left;
        }
        // The span's end is exclusive, so a run that stops exactly at spanEnd is the last one
        // touched.
        if (startRun != m_runs.size() && right >= spanEnd) {
            endRun = i;
            endRight = right;
            break;
        }
    }
    if (startRun == m_runs.size() || endRun == m_runs.size()) {
        CNSLog("GrabAreaSlice: Invalid area size, current item left: %d, right: %d, size: (%d, %d)",
               static_cast<int>(left), static_cast<int>(right), static_cast<int>(m_width), static_cast<int>(m_height));
        return;
    }

    std::vector<int64_t> middle;
    middle.reserve(3);
    const int64_t startRunValue = m_runs[startRun];
    const int64_t endRunValue = m_runs[endRun];
    if (startRun == endRun) {
        if (isVisibleRun(startRunValue) == visible) {
            return;
        }
        const bool old = isVisibleRun(startRunValue);
        if (spanStart > startLeft) {
            middle.push_back(runOf(static_cast<uint32_t>(spanStart - startLeft), old));
        }
        middle.push_back(runOf(width, visible));
        if (endRight > spanEnd) {
            middle.push_back(runOf(static_cast<uint32_t>(endRight - spanEnd), old));
        }
    } else {
        const bool startMatches = isVisibleRun(startRunValue) == visible;
        const bool endMatches = isVisibleRun(endRunValue) == visible;
        // An end run that already has the wanted visibility is merged into the new run instead of
        // being split. Runs outside the touched ones are not looked at, so neighbours of the same
        // sign can occur: in {-20, 30, -50} a visible span at 50 of width 10 gives {-20, 30, 10,
        // -40}.
        if (startMatches && endMatches) {
            middle.push_back(runOf(static_cast<uint32_t>(endRight - startLeft), visible));
        } else if (startMatches) {
            middle.push_back(runOf(static_cast<uint32_t>(spanEnd - startLeft), visible));
            if (endRight > spanEnd) {
                middle.push_back(runOf(static_cast<uint32_t>(endRight - spanEnd), !visible));
            }
        } else if (endMatches) {
            if (spanStart > startLeft) {
                middle.push_back(runOf(static_cast<uint32_t>(spanStart - startLeft), !visible));
            }
            middle.push_back(runOf(static_cast<uint32_t>(endRight - spanStart), visible));
        } else {
            if (spanStart > startLeft) {
                middle.push_back(runOf(static_cast<uint32_t>(spanStart - startLeft), !visible));
            }
            middle.push_back(runOf(width, visible));
            if (endRight > spanEnd) {
                middle.push_back(runOf(static_cast<uint32_t>(endRight - spanEnd), !visible));
            }
        }
    }
    const auto first = m_runs.begin() + static_cast<std::ptrdiff_t>(startRun);
    const auto last = m_runs.begin() + static_cast<std::ptrdiff_t>(endRun) + 1;
    // erase returns the position behind the removed runs, which is where their replacement
    // belongs.
    m_runs.insert(m_runs.erase(first, last), middle.begin(), middle.end());
}

std::string GrabAreaSlice::description() const
{
    std::string text = "{ ";
    int64_t total = 0;
    for (size_t i = 0; i < m_runs.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(m_runs[i]);
        total += runWidth(m_runs[i]);
    }
    text += " } size: (" + std::to_string(total) + ", " + std::to_string(m_height) + ")";
    return text;
}

GrabAreaSlices::GrabAreaSlices(double width, double height) : m_width(toSide(width)), m_height(toSide(height))
{
    m_slices.reserve(64);
}

// Until this has run there is no slice, and addWindowBounds returns without effect. A second call
// would stack another full-height slice below the first.
void GrabAreaSlices::setBackgroundVisible(bool visible) { m_slices.emplace_back(m_width, m_height, visible); }

void GrabAreaSlices::addWindowBounds(const FOCRect& window, bool visible)
{
    if (window.isNull() || !std::isfinite(window.width) || !std::isfinite(window.height) ||
        !std::isfinite(window.x) || !std::isfinite(window.y)) {
        return;
    }
    const FOCRect clipped = window.intersection(FOCRect{0, 0, static_cast<double>(m_width), static_cast<double>(m_height)});
    if (clipped.isNull()) {
        return;
    }
    // Position and size are truncated separately: x 10.6 and width 20.6 become 10 and 20. A part
    // less than one point wide or high becomes 0 and is dropped below.
    const uint64_t x = static_cast<uint64_t>(clipped.x);
    const uint64_t y = static_cast<uint64_t>(clipped.y);
    const uint64_t w = std::min<uint64_t>(static_cast<uint64_t>(clipped.width), m_width - x);
    const uint64_t h = std::min<uint64_t>(static_cast<uint64_t>(clipped.height), m_height - y);
    if (w == 0 || h == 0) {
        return;
    }
    const uint64_t bottom = y + h;

    size_t startSlice = m_slices.size();
    uint64_t top = 0;
    // The height is added before i moves on, so top is the upper edge of slice i whenever the
    // condition is tested.
    for (size_t i = 0; i < m_slices.size(); top += m_slices[i].height(), ++i) {
        if (top <= y && y < top + m_slices[i].height()) {
            startSlice = i;
            break;
        }
    }
    if (startSlice == m_slices.size()) {
        return;
    }
    // Cuts the slice so that one begins exactly at y. With one slice 100 high and a window at y 30
    // of height 20, this makes slices of 30 and 70, and the cut at the bottom edge then makes 30,
    // 20 and 50; only the middle one gets the window's span.
    const uint64_t offset = y - top;
    if (offset > 0) {
        GrabAreaSlice lower = m_slices[startSlice].deepCopy();
        lower.setHeight(static_cast<uint32_t>(m_slices[startSlice].height() - offset));
        m_slices[startSlice].setHeight(static_cast<uint32_t>(offset));
        m_slices.insert(m_slices.begin() + static_cast<std::ptrdiff_t>(startSlice) + 1, std::move(lower));
        top += offset;
        ++startSlice;
    }

    size_t endSlice = m_slices.size();
    for (size_t i = startSlice; i < m_slices.size(); top += m_slices[i].height(), ++i) {
        // bottom is exclusive: when it falls on a border between slices, the upper slice is the
        // last one and needs no cut. The search goes on from the top already reached, not from 0.
        if (top < bottom && bottom <= top + m_slices[i].height()) {
            endSlice = i;
            break;
        }
    }
    if (endSlice == m_slices.size()) {
        return;  // the slices do not cover the area's height
    }
    const uint64_t below = top + m_slices[endSlice].height() - bottom;
    if (below > 0) {
        GrabAreaSlice lower = m_slices[endSlice].deepCopy();
        lower.setHeight(static_cast<uint32_t>(below));
        m_slices[endSlice].setHeight(static_cast<uint32_t>(m_slices[endSlice].height() - below));
        m_slices.insert(m_slices.begin() + static_cast<std::ptrdiff_t>(endSlice) + 1, std::move(lower));
    }
    // Both edges are slice borders by now, so the span can be applied to whole slices.
    for (size_t i = startSlice; i <= endSlice; ++i) {
        m_slices[i].addAreaAt(static_cast<uint32_t>(x), static_cast<uint32_t>(w), visible);
    }
}

void GrabAreaSlices::eraseInvisibleAreas(unsigned char* data, const FOCRect& frame, const FOCRect& screen,
                                         uint64_t bytesPerRow, const FOCAffineTransform& transform,
                                         double threshold) const
{
    if (data == nullptr || !std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
        !std::isfinite(frame.height)) {
        return;
    }
    // The map's points are the screen rectangle's: a run at x lies at screen.x + x.
    const double screenX = std::isfinite(screen.x) ? screen.x : 0;
    const double screenY = std::isfinite(screen.y) ? screen.y : 0;
    const uint64_t pixelsWide = toSide(frame.width);
    const uint64_t pixelsHigh = toSide(frame.height);
    if (pixelsWide == 0 || pixelsHigh == 0 || bytesPerRow < pixelsWide * 4) {
        return;
    }
    const bool scaled = transform.d != 1;
    static const unsigned char kOpaqueBlack[4] = {0, 0, 0, 0xFF};

    uint64_t top = m_origin.y;
    for (const GrabAreaSlice& slice : m_slices) {
        uint64_t left = m_origin.x;
        for (const int64_t run : slice.getAreas()) {
            const uint64_t width = static_cast<uint64_t>(runWidth(run));
            if (!isVisibleRun(run)) {
                FOCRect a{screenX + static_cast<double>(left), screenY + static_cast<double>(top),
                          static_cast<double>(width), static_cast<double>(slice.height())};
                if (scaled) {
                    // The translation comes before the scaling: with a = -100 and c = 2, a run at
                    // 200 of width 50 moves to 200 with width 100.
                    a = FOCRect{(a.x + transform.a) * transform.c, (a.y + transform.b) * transform.d,
                                a.width * transform.c, a.height * transform.d};
                }
                const FOCRect c = a.intersection(frame);
                // The threshold is applied to each run of each slice alone, after scaling and
                // clipping. At the default 18, a run 40 wide of which 10 lie in the frame stays
                // unpainted, and so does one exactly 18 wide.
                if (!c.isNull() && c.width > threshold && c.height > threshold) {
                    // Pixel i (from the frame's left) is filled when its centre i + 0.5 lies in the area.
                    const auto firstCovered = [](double from, uint64_t limit) {
                        // Used for both the first and the end index, so areas that share an edge
                        // neither overlap nor leave a gap: an edge at 5.5 ends one area before
                        // pixel 5 and starts the next at it. Clamping while still a double keeps
                        // the cast in range.
                        return static_cast<uint64_t>(std::clamp(std::ceil(from - 0.5), 0.0, static_cast<double>(limit)));
                    };
                    const double fx0 = c.x - frame.x;
                    const double fy0 = c.y - frame.y;
                    const uint64_t col0 = firstCovered(fx0, pixelsWide);
                    const uint64_t col1 = firstCovered(fx0 + c.width, pixelsWide);
                    const uint64_t row0 = firstCovered(fy0, pixelsHigh);
                    const uint64_t row1 = firstCovered(fy0 + c.height, pixelsHigh);
                    for (uint64_t row = row0; row < row1; ++row) {
                        unsigned char* p = data + row * bytesPerRow + col0 * 4;
                        for (uint64_t col = col0; col < col1; ++col, p += 4) {
                            std::memcpy(p, kOpaqueBlack, 4);
                        }
                    }
                }
            }
            // Visible runs advance the position too, though nothing is painted for them.
            left += width;
        }
        top += slice.height();
    }
}

std::string GrabAreaSlices::description() const
{
    std::string text;
    // Positions in the text count from 0, whatever m_origin holds.
    uint64_t top = 0;
    for (size_t i = 0; i < m_slices.size(); ++i) {
        text += "Slice " + std::to_string(i) + " pos: " + std::to_string(top) + "  " + m_slices[i].description() + "\n";
        top += m_slices[i].height();
    }
    return text;
}

}  // namespace FSpace
