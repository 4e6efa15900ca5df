/*
 * Keeps the latest monitor list and desktop picture received from a sharer and cuts the active
 * monitor's scaled image out of it. loadRemoteThumb decodes a message into a fresh Data and swaps
 * it in whole, which also drops the cached image. waitForActiveMonitorId puts the object into a
 * waiting state in which getImageWithSize gives nothing, until loadRemoteThumb accepts new data.
 * Scaling is an exact area average: taps computes integer weights per axis, rows are summed first,
 * then columns, and one division finishes each channel.
 */
#include "FOCThumbnail.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "FPixelRows.h"

namespace FSpace {

namespace {

// The source pixels one destination pixel covers when `from` pixels map onto
// `to`, with integer weights: a destination pixel spans `from` units and a
// source pixel `to` units, so the weights of one destination add up to
// `from` and the means are exact.
struct Taps {
    std::vector<int> first;       // per destination pixel
    std::vector<size_t> at;       // its first weight in weights; to + 1 entries
    std::vector<uint32_t> weights;
};

// Both axes are measured in units of 1 / to of a source pixel, so no fractions arise. For 5 pixels
// onto 2, the first destination covers units 0 to 5 and takes pixels 0, 1, 2 with weights 2, 2, 1;
// the second covers 5 to 10 and takes pixels 2, 3, 4 with weights 1, 2, 2.
Taps taps(int from, int to)
{
    Taps t;
    t.first.resize(static_cast<size_t>(to));
    t.at.resize(static_cast<size_t>(to) + 1);
    for (int d = 0; d < to; ++d) {
        const int64_t a = int64_t{d} * from;
        const int64_t b = a + from;
        // b is exclusive; b - 1 keeps a span that ends exactly on a pixel boundary from taking in
        // the next source pixel with weight 0, which could lie past the end.
        const int64_t last = (b - 1) / to;
        t.first[static_cast<size_t>(d)] = static_cast<int>(a / to);
        t.at[static_cast<size_t>(d)] = t.weights.size();
        for (int64_t j = a / to; j <= last; ++j) {
            t.weights.push_back(static_cast<uint32_t>(std::min(b, (j + 1) * to) - std::max(a, j * to)));
        }
    }
    // The closing entry lets at[d + 1] mark the end of the last destination's weights too.
    t.at[static_cast<size_t>(to)] = t.weights.size();
    return t;
}

// The vertical pass is most of a large picture's time: whole rows, so the
// compiler vectorises it.
KMO_ROW_CLONES void addWeightedRow(uint32_t* __restrict line, const unsigned char* __restrict row, uint32_t weight,
                                   size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The row weights of one output row add up to the source height, so a cell reaches at most
        // 255 times that height and fits 32 bits for heights up to about 16.8 million.
        line[i] += row[i] * weight;
    }
}

// sum / denominator rounded to the nearest, halves up: (2 sum + d) / 2d, with
// the division done in floating point and corrected to the exact quotient.
struct RoundedDivider {
    explicit RoundedDivider(uint64_t denominator) : d2(2 * denominator), half(denominator), inverse(1.0 / static_cast<double>(d2)) {}
    unsigned char operator()(uint64_t sum) const
    {
        // For denominator 4 and sum 6, n is 16 and d2 is 8, so 1.5 becomes 2.
        const uint64_t n = 2 * sum + half;
        uint64_t q = static_cast<uint64_t>(static_cast<double>(n) * inverse);
        // The floating-point estimate can miss by a little; the two loops move q until q * d2 <= n
        // < (q + 1) * d2, which makes the result independent of rounding in the product.
        while (q > 0 && q * d2 > n) {
            --q;
        }
        while ((q + 1) * d2 <= n) {
            ++q;
        }
        return static_cast<unsigned char>(std::min<uint64_t>(q, 255));
    }
    uint64_t d2;
    uint64_t half;
    double inverse;
};

}  // namespace

// The clock is passed in, so the switch timeout can be driven without real waiting.
FOCThumbnail::FOCThumbnail(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

FOCThumbnail::Data FOCThumbnail::decode(const FRef<TFBinary<unsigned char>>& message)
{
    Data data;
    const FRef<TFBinary<unsigned char>> surfaceBytes = data.header.GetData(message);
    if (!message || message->Size() < FEngineMonitorHeader::kSize) {
        if (message && message->Size() > 0) {
            CNSDbgLog("Received invalid monitor thumb message of %ld bytes", static_cast<long>(message->Size()));
        }
        return data;
    }
    if (surfaceBytes.isNull()) {
        if (data.header.totalSize > message->Size()) {
            CNSDbgLog("Received monitor thumb message of %ld bytes for %d", static_cast<long>(message->Size()),
                      data.header.totalSize);
        }
        return data;
    }
    // Deserialize refuses pictures beyond the picture bound before
    // allocating them.
    FWinDIBSurface picture(32, 32, 24, true, nullptr);
    if (!picture.deserialize(*surfaceBytes)) {
        CNSDbgLog("Received invalid monitor thumb picture of %ld bytes", static_cast<long>(surfaceBytes->Size()));
        return data;
    }
    // Thumbnails are 32-bit pictures; anything else would be read as one.
    if (picture.Depth() != 32 || picture.Width() < 2 || picture.Height() < 2) {
        CNSDbgLog("Received invalid monitor thumb of size: %d x %d", picture.Width(), picture.Height());
        return data;
    }
    const int w = picture.Width();
    const int h = picture.Height();
    std::vector<TFEncColorRgba<unsigned char>> records(static_cast<size_t>(w) * static_cast<size_t>(h));
    picture.getRange(0, 0, w - 1, h - 1, records.data());  // picture lines, the top one first
    data.pixels.resize(records.size() * 4);
    unsigned char* out = data.pixels.data();
    // Reordered to blue, green, red. The fourth byte is a filler: scaleByArea does not read it and
    // writes 0xFF itself.
    for (const TFEncColorRgba<unsigned char>& p : records) {
        *out++ = p.b;
        *out++ = p.g;
        *out++ = p.r;
        *out++ = 0;
    }
    data.width = w;
    data.height = h;
    return data;
}

void FOCThumbnail::loadRemoteThumb(const FRef<TFBinary<unsigned char>>& message, int64_t versionTag)
{
    Data data = decode(message);
    // The message has to be decoded first, since only its header tells which monitor it shows.
    // Once kSwitchWait has passed, data for any monitor is accepted and the switch is given up.
    if (m_waitingForMonitor != -1 && data.header.sharedMonitor != m_waitingForMonitor &&
        m_now() - m_waitingSince < kSwitchWait) {
        // Still the old monitor: the tag stays, so the data is offered again.
        return;
    }
    m_data = std::move(data);
    m_versionTag = versionTag;
    // The cache is keyed by monitor and size only, so new pixels must clear it or the old image
    // would be returned.
    m_scaled = FRef<FWinDIBSurface>();
    m_scaledMonitor = -1;
    m_waitingForMonitor = -1;
}

int FOCThumbnail::listed() const
{
    return std::clamp(m_data.header.count, 0, FEngineMonitorHeader::kMaxMonitors);
}

const FEngineMonitorHeader::Entry* FOCThumbnail::entry(int32_t id) const
{
    // Should an id be listed twice, the first entry wins.
    for (int i = 0; i < listed(); ++i) {
        if (m_data.header.monitors[i].externalId == id) {
            return &m_data.header.monitors[i];
        }
    }
    return nullptr;
}

void FOCThumbnail::waitForActiveMonitorId(uint32_t id)
{
    // An unlisted id becomes -1, the same value that means no switch is pending, so storing it
    // below ends the wait.
    const int32_t target = entry(static_cast<int32_t>(id)) ? static_cast<int32_t>(id) : -1;
    if (target == m_data.header.sharedMonitor) {
        return;
    }
    // Asking again for the monitor already awaited restarts the waiting time.
    m_waitingSince = m_now();
    m_waitingForMonitor = target;
}

int32_t FOCThumbnail::getActiveMonitorId() const
{
    const int32_t id = m_waitingForMonitor != -1 ? m_waitingForMonitor : m_data.header.sharedMonitor;
    return entry(id) ? id : -1;
}

FRef<FWinDIBSurface> FOCThumbnail::getImageWithSize(const FOCSize& size)
{
    if (m_data.pixels.empty() || m_waitingForMonitor != -1) {
        return {};
    }
    const int32_t id = getActiveMonitorId();
    const FEngineMonitorHeader::Entry* monitor = entry(id);
    // Compared before the conversion: a size beyond int is no size.
    if (!monitor || !(size.width >= 1 && size.height >= 1 && size.width < 2147483648.0 && size.height < 2147483648.0) ||
        !FPictureLimits().admits(static_cast<int64_t>(size.width), static_cast<int64_t>(size.height))) {
        return {};
    }
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    if (m_scaled && m_scaledMonitor == id && m_scaled->Width() == w && m_scaled->Height() == h) {
        return m_scaled;
    }
    // Cleared before the work below, so an early return leaves no image of another monitor or size
    // behind.
    m_scaled = FRef<FWinDIBSurface>();
    m_scaledMonitor = -1;
    // The source part in rows from the top, clipped to the picture (the
    // sender's rectangles are not trusted).
    const FOCRect part = sourceRect(monitor->rect, m_data.height);
    // Turns the bottom-left origin back into a row counted from the top. For a picture 100 high
    // and a monitor from top 10 to bottom 49, part.y is 50 and its height 39, so top is 11 and
    // rows 11 to 49 are used.
    const double top = m_data.height - part.y - part.height;
    const int64_t left = static_cast<int64_t>(std::max(part.x, 0.0));
    const int64_t first = static_cast<int64_t>(std::max(top, 0.0));
    const int64_t right = static_cast<int64_t>(std::min(part.x + part.width, static_cast<double>(m_data.width)));
    const int64_t end = static_cast<int64_t>(std::min(top + part.height, static_cast<double>(m_data.height)));
    // The rectangle lies outside the picture, or is empty or inverted.
    if (right <= left || end <= first) {
        return {};
    }
    const size_t stride = static_cast<size_t>(m_data.width) * 4;
    auto* pixels = new unsigned char[static_cast<size_t>(w) * static_cast<size_t>(h) * 4];
    scaleByArea(m_data.pixels.data() + static_cast<size_t>(first) * stride + static_cast<size_t>(left) * 4, stride,
                static_cast<int>(right - left), static_cast<int>(end - first), pixels, w, h);
    m_scaled = FRef<FWinDIBSurface>(new FWinDIBSurface(w, h, 32, pixels, true));
    m_scaledMonitor = id;
    ++m_renders;
    return m_scaled;
}

FOCRect FOCThumbnail::sourceRect(const FWinRect& monitor, int pictureHeight)
{
    const double left = monitor.left;
    const double top = monitor.top;
    const double right = monitor.right;
    const double bottom = monitor.bottom;
    return FOCRect{left, pictureHeight - (top + 1) - (bottom - top), right - left, bottom - top};
}

void FOCThumbnail::scaleByArea(const unsigned char* source, size_t sourceStride, int sw, int sh, unsigned char* out,
                               int w, int h)
{
    if (source == nullptr || out == nullptr || sw <= 0 || sh <= 0 || w <= 0 || h <= 0) {
        return;
    }
    const Taps columns = taps(sw, w);
    const Taps rows = taps(sh, h);
    // Only the pixels of a row are summed; the stride may be longer, as it is when one monitor is
    // cut out of a wide desktop.
    const size_t lineLength = static_cast<size_t>(sw) * 4;
    std::vector<uint32_t> line(lineLength);
    // Row weights add up to sh and column weights to sw, so each channel's total weight is sw ×
    // sh. Scaling 2 × 2 pixels of 10, 20, 30 and 41 to one sums to 101, and 101 / 4 rounds to 25.
    const RoundedDivider divide(static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh));
    for (int y = 0; y < h; ++y) {
        // Rows first, over whole lines; then each output pixel's columns.
        std::fill(line.begin(), line.end(), 0u);
        const size_t rowEnd = rows.at[static_cast<size_t>(y) + 1];
        int r = rows.first[static_cast<size_t>(y)];
        for (size_t k = rows.at[static_cast<size_t>(y)]; k < rowEnd; ++k, ++r) {
            addWeightedRow(line.data(), source + static_cast<size_t>(r) * sourceStride, rows.weights[k], lineLength);
        }
        unsigned char* o = out + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        for (int x = 0; x < w; ++x, o += 4) {
            // 64 bits are needed: a 5000 × 5000 source shrunk to one white pixel sums to about 6.4
            // billion.
            uint64_t b = 0;
            uint64_t g = 0;
            uint64_t red = 0;
            const size_t columnEnd = columns.at[static_cast<size_t>(x) + 1];
            const uint32_t* l = line.data() + static_cast<size_t>(columns.first[static_cast<size_t>(x)]) * 4;
            for (size_t k = columns.at[static_cast<size_t>(x)]; k < columnEnd; ++k, l += 4) {
                const uint64_t weight = columns.weights[k];
                b += weight * l[0];
                g += weight * l[1];
                red += weight * l[2];
            }
            o[0] = divide(b);
            o[1] = divide(g);
            o[2] = divide(red);
            o[3] = 0xFF;
        }
    }
}

std::vector<FOCMonitor> FOCThumbnail::createMonitorList() const
{
    std::vector<FOCMonitor> list;
    for (int i = 0; i < listed(); ++i) {
        const FEngineMonitorHeader::Entry& e = m_data.header.monitors[i];
        list.emplace_back(e.externalId, e.rect, e.wholeDesktop);
    }
    return list;
}

std::vector<FOCMonitor> FOCThumbnail::createActiveMonitorList() const
{
    std::vector<FOCMonitor> list;
    if (const FEngineMonitorHeader::Entry* e = entry(m_data.header.sharedMonitor)) {
        list.emplace_back(e->externalId, e->rect, e->wholeDesktop);
    }
    return list;
}

}  // namespace FSpace
