// The monitor thumbnails of osx_grabber: the whole desktop scaled into a
// small picture with the monitors' layout for the viewers, and the preview
// pixels of the shared monitor's back buffer for the local user interface.

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "CNSLog.h"
#include "FEngineMonitorHeader.h"
#include "FOCApplicationFilter.h"
#include "FOCWindowElements.h"
#include "FPixelRows.h"
#include "FWinDIBSurface.h"
#include "GrabAreaSlices.h"
#include "osx_grabber.h"

namespace FSpace {

namespace {

// The source pixels (first index and each one's share) that one
// destination pixel covers when a line of `from` pixels shrinks to `to`.
struct Span {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Span> spans(int from, int to)
{
    std::vector<Span> result(static_cast<size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int d = 0; d < to; ++d) {
        const double a = d * step;
        const double b = (d + 1) * step;
        Span& s = result[static_cast<size_t>(d)];
        s.first = static_cast<int>(std::floor(a));
        const int last = std::min(from - 1, static_cast<int>(std::ceil(b)) - 1);
        for (int i = s.first; i <= last; ++i) {
            const double cover = std::min<double>(b, i + 1) - std::max<double>(a, i);
            s.weights.push_back(static_cast<float>(cover / step));
        }
    }
    return result;
}

// The row loops below are most of a thumbnail's time (KMO_ROW_CLONES: no
// fused multiply-add in the AVX2 versions, so the same sums).

// line += row * weight, over unaliased rows so the loop vectorises.
KMO_ROW_CLONES void accumulateRow(float* __restrict line, const unsigned char* __restrict row, float weight, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        line[i] += static_cast<float>(row[i]) * weight;
    }
}

// Rows of bytes a 16-bit sum holds.
constexpr size_t kMaxSummedRows = 65535 / 255;

KMO_ROW_CLONES void addRow(uint16_t* __restrict sums, const unsigned char* __restrict row, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        sums[i] = static_cast<uint16_t>(sums[i] + row[i]);
    }
}

// Two rows in one pass: the sums are loaded and stored once for both (the
// integer sums come out the same).
KMO_ROW_CLONES void addRows(uint16_t* __restrict sums, const unsigned char* __restrict a,
                            const unsigned char* __restrict b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        sums[i] = static_cast<uint16_t>(sums[i] + a[i] + b[i]);
    }
}

// line += sums * weight, and the sums start again from 0.
KMO_ROW_CLONES void flushSums(float* __restrict line, uint16_t* __restrict sums, float weight, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        line[i] += static_cast<float>(sums[i]) * weight;
        sums[i] = 0;
    }
}

// One pixel's four channel sums.
typedef float Pixel4 __attribute__((vector_size(16)));

// Averages the source pixels each destination pixel covers (a box filter
// with fractional edge weights) when shrinking; source rows of 32-bit
// pixels, bytes blue, green, red first. Rows are summed first, over whole
// lines that the compiler vectorizes, then columns.
void scaleByAreaAverage(const unsigned char* source, uint64_t sourceBytesPerRow, int sw, int sh, unsigned char* out,
                        uint64_t outBytesPerRow, int dx, int dy, int dw, int dh, int outWidth, int outHeight)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || dw > sw || dh > sh) {
        return;
    }
    const std::vector<Span> columns = spans(sw, dw);
    const std::vector<Span> rows = spans(sh, dh);
    const size_t lineLength = static_cast<size_t>(sw) * 4;
    std::vector<float> line(lineLength);
    std::vector<uint16_t> sums(lineLength, 0);
    for (int y = 0; y < dh; ++y) {
        const int ty = dy + y;
        if (ty < 0 || ty >= outHeight) {
            continue;
        }
        std::fill(line.begin(), line.end(), 0.0f);
        const Span& r = rows[static_cast<size_t>(y)];
        // Whole rows share one weight: they are summed as integers and
        // weighted once; the fractional edge rows go in one by one.
        const size_t n = r.weights.size();
        const float inner = n >= 3 ? r.weights[n / 2] : -1.0f;
        // A grouped row waits for the next one to go in with it; the sums
        // still reach the line after the same rows.
        size_t grouped = 0;
        const unsigned char* waiting = nullptr;
        const auto addWaiting = [&] {
            if (waiting) {
                addRow(sums.data(), waiting, lineLength);
                waiting = nullptr;
            }
        };
        for (size_t k = 0; k < n; ++k) {
            const unsigned char* p = source + static_cast<size_t>(r.first + static_cast<int>(k)) * sourceBytesPerRow;
            if (r.weights[k] != inner) {
                accumulateRow(line.data(), p, r.weights[k], lineLength);
                continue;
            }
            if (waiting) {
                addRows(sums.data(), waiting, p, lineLength);
                waiting = nullptr;
            } else {
                waiting = p;
            }
            if (++grouped == kMaxSummedRows) {
                addWaiting();
                flushSums(line.data(), sums.data(), inner, lineLength);
                grouped = 0;
            }
        }
        addWaiting();
        if (grouped != 0) {
            flushSums(line.data(), sums.data(), inner, lineLength);
        }
        // The next line's source rows are asked for while this line's columns
        // are summed: the picture has just been written by the server, and
        // nothing else reads ahead meanwhile.
        const unsigned char* ahead = nullptr;
        size_t aheadRows = 0, aheadRow = 0, aheadOffset = 0;
        if (y + 1 < dh) {
            const Span& next = rows[static_cast<size_t>(y + 1)];
            ahead = source + static_cast<size_t>(next.first) * sourceBytesPerRow;
            aheadRows = next.weights.size();
        }
        const size_t steps = (static_cast<size_t>(dw) + 3) / 4;
        const size_t aheadPerStep = (aheadRows * ((lineLength + 63) / 64) + steps - 1) / steps;
        // Each pixel sums its columns in order, as one at a time would; four
        // pixels at a time keep four sums in flight instead of waiting on
        // one add after another.
        for (int x0 = 0; x0 < dw; x0 += 4) {
            for (size_t i = 0; i < aheadPerStep && aheadRow < aheadRows; ++i) {
                __builtin_prefetch(ahead + aheadRow * sourceBytesPerRow + aheadOffset);
                aheadOffset += 64;
                if (aheadOffset >= lineLength) {
                    aheadOffset = 0;
                    ++aheadRow;
                }
            }
            Pixel4 sum[4] = {};
            const Span* c[4] = {};
            size_t length[4] = {0, 0, 0, 0};
            size_t longest = 0;
            for (int j = 0; j < 4 && x0 + j < dw; ++j) {
                c[j] = &columns[static_cast<size_t>(x0 + j)];
                length[j] = c[j]->weights.size();
                longest = std::max(longest, length[j]);
            }
            for (size_t k = 0; k < longest; ++k) {
                for (int j = 0; j < 4; ++j) {
                    if (k < length[j]) {
                        Pixel4 l;
                        std::memcpy(&l, line.data() + static_cast<size_t>(c[j]->first + static_cast<int>(k)) * 4,
                                    sizeof l);
                        sum[j] += l * c[j]->weights[k];
                    }
                }
            }
            for (int j = 0; j < 4 && x0 + j < dw; ++j) {
                const int tx = dx + x0 + j;
                if (tx < 0 || tx >= outWidth) {
                    continue;
                }
                unsigned char* t = out + static_cast<size_t>(ty) * outBytesPerRow + static_cast<size_t>(tx) * 4;
                for (int i = 0; i < 3; ++i) {
                    t[i] = static_cast<unsigned char>(std::clamp(static_cast<int>(sum[j][i] + 0.5f), 0, 255));
                }
                t[3] = 0xFF;
            }
        }
    }
}

// Whether the image's bytes are 32-bit pixels, blue, green, red first.
bool plainPixels(const XImage* x, int width, int height)
{
    return x && x->data && x->format == ZPixmap && x->xoffset == 0 && x->bits_per_pixel == 32 &&
           x->byte_order == LSBFirst && x->red_mask == 0xFF0000 && x->green_mask == 0xFF00 && x->blue_mask == 0xFF &&
           x->width >= width && x->height >= height && x->bytes_per_line >= x->width * 4;
}

int32_t scaled(int32_t v, float s)
{
    const float r = static_cast<float>(v) * s;
    if (!std::isfinite(r) || std::fabs(r) > 2.0e9f) {
        return 0;
    }
    return static_cast<int32_t>(r);
}

}  // namespace

FRef<TFBinary<unsigned char>> osx_grabber::GetMonitorThumbnail(int w, int h)
{
    const int64_t bytes = static_cast<int64_t>(w) * 4 * h;
    if (bytes <= 0 || w <= 0 || h <= 0 || w > process::kMaxPictureSide || h > process::kMaxPictureSide) {
        CNSDbgLog("number of bytes for GetVirtualDesktopThumbnail bitmap is zero!");
        return {};
    }
    const auto shared = filter();
    ThumbnailKey key;
    key.width = w;
    key.height = h;
    key.monitors = m_displays.get_displays();
    key.shared = ExternalMonitorIdFor(GetSharedMonitorId());
    key.damage = m_damageCount.load();
    if (shared) {
        if (auto list = shared->windowElements()) {
            key.windows = list->lastChangeTag();
        }
        key.flags = shared->getCurrentFlagsForActiveWindowsProcessing() | (shared->allWindowsShared() ? 0x100u : 0u);
    } else {
        key.flags = 0x80000000u;
    }
    {
        std::lock_guard<std::mutex> guard(m_thumbnailLock);
        if (m_thumbnail && m_thumbnailKey == key) {
            return fMakeBytes(m_thumbnail->Data(), m_thumbnail->Size());
        }
    }

    const FOCRect F = m_displays.get_full_display_rect();
    FWinRect R(0, 0, w - 1, h - 1);
    const float thumbAspect = static_cast<float>(w) / static_cast<float>(h);
    const float desktopAspect = F.width > 0 && F.height > 0
                                    ? static_cast<float>(F.width) / static_cast<float>(F.height)
                                    : thumbAspect;
    if (desktopAspect > thumbAspect) {
        // Bands above and below; the content stays inside the thumbnail.
        const int c = std::clamp(static_cast<int>(static_cast<float>(R.calcWidth()) / desktopAspect), 0, h - 1);
        R.top = (h - 1) / 2 - c / 2;
        R.bottom = R.top + c;
    } else {
        const int c = std::clamp(static_cast<int>(static_cast<float>(R.calcHeight()) * desktopAspect), 0, w - 1);
        R.left = (w - 1) / 2 - c / 2;
        R.right = R.left + c;
    }
    const float sx = F.width > 0 ? static_cast<float>(R.calcWidth()) / static_cast<float>(F.width) : 0.0f;
    const float sy = F.height > 0 ? static_cast<float>(R.calcHeight()) / static_cast<float>(F.height) : 0.0f;

    FEngineMonitorHeader header;
    header.width = w;
    header.height = h;
    int32_t minLeft = 0, minTop = 0;
    int n = 0;
    for (const FEngineMonitor& m : key.monitors) {
        if (n == FEngineMonitorHeader::kMaxMonitors) {
            break;
        }
        auto& e = header.monitors[n];
        e.externalId = m_displays.get_external_monitor_id(m.id);
        e.wholeDesktop = m.wholeDesktop;
        e.rect = FWinRect(scaled(m.rect.left, sx), scaled(m.rect.top, sy), scaled(m.rect.right, sx),
                          scaled(m.rect.bottom, sy));
        minLeft = n == 0 ? e.rect.left : std::min(minLeft, e.rect.left);
        minTop = n == 0 ? e.rect.top : std::min(minTop, e.rect.top);
        ++n;
    }
    for (int i = 0; i < n; ++i) {
        FWinRect& r = header.monitors[i].rect;
        const int32_t dx = R.left - minLeft;
        const int32_t dy = R.top - minTop;
        r = FWinRect(r.left + dx, r.top + dy, r.right + dx, r.bottom + dy);
    }
    header.count = n;
    header.sharedMonitor = key.shared;

    const uint64_t rowBytes = static_cast<uint64_t>(w) * 4;
    auto* buffer = new unsigned char[static_cast<size_t>(bytes)];
    std::memset(buffer, 0xFF, static_cast<size_t>(bytes));  // white
    // Every window, as the desktop looks; the unshared ones are erased below.
    // The window list's round trip travels beside the capture's, as a
    // grab's does: read after the capture, the list still knows every window
    // the server moved before the capture began.
    bool prepared = false;
    if (shared && !F.isEmpty()) {
        if (auto windows = shared->windowElements()) {
            windows->prepareWindowsUpdate();
            prepared = true;
        }
    }
    const auto root = m_capture.rootRect();
    const FOCRect area = root ? F.intersection(*root) : FOCRect::null();
    if (!area.isEmpty()) {
        m_capture.capture(area, [&](const _XImage* x) {
            const int sw = static_cast<int>(area.width);
            const int sh = static_cast<int>(area.height);
            // Read in place when the server's pixels are ours already.
            std::optional<process::grabbed_argb_image_data> converted;
            const unsigned char* source = nullptr;
            uint64_t sourceBytesPerRow = 0;
            if (plainPixels(x, sw, sh)) {
                source = reinterpret_cast<const unsigned char*>(x->data);
                sourceBytesPerRow = static_cast<uint64_t>(x->bytes_per_line);
            } else {
                converted.emplace(x, area, area, true, FRef<FEngineMonitor>(), FRef<process::grab_back_buffer>());
                source = converted->pixels.data();
                sourceBytesPerRow = converted->bytesPerRow;
            }
            // Where F reaches past the root, the picture keeps its place in F.
            const int ox = static_cast<int>(std::lround((area.x - F.x) * sx));
            const int oy = static_cast<int>(std::lround((area.y - F.y) * sy));
            const int dw = std::max(1, static_cast<int>(area.width * (R.right - R.left) / F.width));
            const int dh = std::max(1, static_cast<int>(area.height * (R.bottom - R.top) / F.height));
            scaleByAreaAverage(source, sourceBytesPerRow, sw, sh, buffer, rowBytes, R.left + ox, R.top + oy, dw, dh, w,
                               h);
        });
    }
    bool erased = false;
    if (shared && !F.isEmpty()) {
        GrabAreaSlices slices(F.width, F.height);
        shared->lock();
        const auto list = shared->windowListForRenderingIn(F, &slices, false, prepared);
        shared->unlock();
        if (list) {
            FOCAffineTransform scale;
            scale.c = sx;
            scale.d = sy;
            slices.eraseInvisibleAreas(buffer, FOCRect{static_cast<double>(-R.left), static_cast<double>(-R.top),
                                                       static_cast<double>(w), static_cast<double>(h)},
                                       FOCRect{0, 0, static_cast<double>(w), static_cast<double>(h)}, rowBytes, scale,
                                       0);
            erased = true;
        }
    }
    if (!erased) {
        // Nothing is shared: no pixel of the desktop may reach a viewer.
        for (int y = std::max(0, R.top); y <= std::min(h - 1, R.bottom); ++y) {
            for (int x = std::max(0, R.left); x <= std::min(w - 1, R.right); ++x) {
                const uint32_t black = 0xFF000000u;
                std::memcpy(buffer + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4, &black, 4);
            }
        }
    }
    // Bottom row first, as the surface keeps its rows.
    std::vector<unsigned char> swap(rowBytes);
    for (int i = 0; i < h / 2; ++i) {
        unsigned char* a = buffer + static_cast<size_t>(i) * rowBytes;
        unsigned char* b = buffer + static_cast<size_t>(h - 1 - i) * rowBytes;
        std::memcpy(swap.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, swap.data(), rowBytes);
    }
    FRef<TFBinary<unsigned char>> surfaceBytes(new TFBinary<unsigned char>());
    {
        FWinDIBSurface surface(w, h, 32, buffer, true);
        if (!surface.serialize(*surfaceBytes)) {
            return {};
        }
    }
    FRef<TFBinary<unsigned char>> result = header.MergeWithData(surfaceBytes);
    std::lock_guard<std::mutex> guard(m_thumbnailLock);
    m_thumbnailKey = key;
    m_thumbnail = result;
    return fMakeBytes(result->Data(), result->Size());
}

FRef<TFBinary<unsigned char>> osx_grabber::GetMonitorThumbnailImageData(int w, int h)
{
    m_fullArea = true;
    FRef<process::grab_back_buffer> back;
    {
        std::lock_guard<std::mutex> guard(m_monitorLock);
        back = m_backBuffer;
    }
    if (!back) {
        return {};
    }
    const int64_t n = static_cast<int64_t>(h) * (static_cast<int64_t>(w) * 4);
    if (n == 0) {
        CNSDbgLog("number of bytes for osx_grabber::GetMonitorThumbnail bitmap is zero!");
        return {};
    }
    if (n < 0 || w < 0 || h < 0 || w > process::kMaxPictureSide || h > process::kMaxPictureSide) {
        CNSDbgLog("FBinary for osx_grabber::GetMonitorThumbnail is empty!");
        return {};
    }
    std::vector<unsigned char> out(static_cast<size_t>(n), 0);
    const double W = back->rect.width;
    const double H = back->rect.height;
    const uint64_t backRows = back->bytesPerRow == 0 ? 0 : static_cast<uint64_t>(back->storage->Size()) / back->bytesPerRow;
    const uint64_t backColumns = back->bytesPerRow / 4;
    const unsigned char* pixels = back->storage->Data();
    std::lock_guard<std::mutex> guard(back->pixelLock);  // the frame thread may be writing them
    for (int r = 0; r < h - 1 && pixels; ++r) {
        const auto row = static_cast<uint64_t>(static_cast<unsigned>(r * H / (h - 1)));
        if (row >= backRows) {
            break;
        }
        for (int c = 0; c < w - 1; ++c) {
            const auto column = static_cast<uint64_t>(static_cast<unsigned>(c * W / (w - 1)));
            if (column >= backColumns) {
                break;
            }
            uint32_t v;
            std::memcpy(&v, pixels + row * back->bytesPerRow + column * 4, 4);
            v = process::deliveredPixel(v, back->asCaptured);
            std::memcpy(out.data() + static_cast<size_t>(r) * static_cast<size_t>(w) * 4 + static_cast<size_t>(c) * 4,
                        &v, 4);
        }
    }
    return fMakeBytes(out.data(), static_cast<long>(out.size()));
}

}  // namespace FSpace
