/*
 * Draws 32-bit frame rectangles into a pixel vector in memory and records the other renderer
 * calls, so that the result can be read back, compared with a raw screen or written to a file.
 * Initialize sizes the picture, the PutFrameData and PutFrameDataOpaque overloads pass their
 * rectangle to draw(), and Destroy empties it again. Public methods take m_mutex themselves, while
 * the private draw() and count() rely on the caller's lock. Cursor, thumbnail, scroll and colour
 * settings are only stored and do not alter the pixels.
 */
#include "OffscreenRenderer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace FSpace {

using Guard = std::lock_guard<std::mutex>;

// Returns a copy made under the lock, so later draws do not change what the caller holds.
std::vector<uint32_t> OffscreenRenderer::picture()
{
    Guard g(m_mutex);
    return m_picture;
}

std::vector<FWinRect> OffscreenRenderer::repaints()
{
    Guard g(m_mutex);
    return m_repaints;
}

std::vector<unsigned char> OffscreenRenderer::cursorShape()
{
    Guard g(m_mutex);
    return m_cursor;
}

std::vector<unsigned char> OffscreenRenderer::thumbnail()
{
    Guard g(m_mutex);
    return m_thumbnail;
}

// Overloads share one counter, since count() is keyed by the bare method name. A name that was
// never counted gives 0, and find() keeps the question from adding an entry.
int OffscreenRenderer::calls(const std::string& name)
{
    Guard g(m_mutex);
    auto it = m_calls.find(name);
    return it == m_calls.end() ? 0 : it->second;
}

long OffscreenRenderer::differingFrom(const std::vector<uint32_t>& rawScreen, int width, int height)
{
    Guard g(m_mutex);
    // The element count is compared as well as the two sides, because the loop below indexes both
    // buffers up to m_picture.size().
    if (width != m_width || height != m_height || rawScreen.size() != m_picture.size())
        return -1;
    long n = 0;
    const uint32_t* a = m_picture.data();
    const uint32_t* b = rawScreen.data();
    for (size_t i = 0, end = m_picture.size(); i < end; ++i) {
        // The top byte is dropped on both sides, so a raw 0xFF102030 equals a drawn 0x00102030.
        uint32_t want = b[i] & 0x00FFFFFFu;
        if (want == kEngineKeyColour)
            want = 0x00FFFFFFu;
        n += (a[i] & 0x00FFFFFFu) != want;
    }
    return n;
}

// The lock is held for the whole write, so the file shows one state of the picture and draws wait
// until it is done.
bool OffscreenRenderer::writePpm(const std::string& path)
{
    Guard g(m_mutex);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", m_width, m_height);
    std::vector<unsigned char> row(static_cast<size_t>(m_width) * 3);
    bool ok = true;
    for (int y = 0; y < m_height && ok; ++y) {
        for (int x = 0; x < m_width; ++x) {
            const uint32_t p = m_picture[static_cast<size_t>(y) * m_width + x];
            // PPM wants red, green, blue in byte order: 0x00112233 becomes 11 22 33, whatever the
            // machine's endianness.
            row[3 * x] = static_cast<unsigned char>(p >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(p >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(p);
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose comes first so that the file is closed even after a failed row. Its result counts
    // too, since buffered data may only fail to reach the disk here.
    return std::fclose(f) == 0 && ok;
}

// Negative sizes become 0. The pixels start again as black even when the size is unchanged, while
// the recorded repaints and call counts are kept.
void OffscreenRenderer::Initialize(int width, int height, FEngineImageColorMode mode)
{
    Guard g(m_mutex);
    count("Initialize");
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    m_mode = mode;
    m_picture.assign(static_cast<size_t>(m_width) * m_height, 0);
}

// With both sides 0, later draws clip to nothing and return before touching the empty vector.
void OffscreenRenderer::Destroy()
{
    Guard g(m_mutex);
    count("Destroy");
    m_width = m_height = 0;
    m_picture.clear();
}

int OffscreenRenderer::xRes() const
{
    Guard g(m_mutex);
    return m_width;
}

int OffscreenRenderer::yRes() const
{
    Guard g(m_mutex);
    return m_height;
}

FEngineImageColorMode OffscreenRenderer::ColorMode() const
{
    Guard g(m_mutex);
    return m_mode;
}

FWinColor OffscreenRenderer::TransparentColor32() const
{
    Guard g(m_mutex);
    return m_transparent32;
}

// Only stored: draw() compares with kEngineKeyColour, so setting another colour here does not
// change which pixels are transparent.
void OffscreenRenderer::TransparentColor32(FWinColor colour)
{
    Guard g(m_mutex);
    m_transparent32 = colour;
}

unsigned short OffscreenRenderer::TransparentColor16() const
{
    Guard g(m_mutex);
    return m_transparent16;
}

void OffscreenRenderer::TransparentColor16(unsigned short colour)
{
    Guard g(m_mutex);
    m_transparent16 = colour;
}

// The caller must hold m_mutex, which is not recursive and so is not taken again here. Data is
// read as 4 bytes per pixel whatever m_mode says, in rows as wide as the unclipped rectangle.
void OffscreenRenderer::draw(const TFBinary<unsigned char>* data, FWinRect rect, bool opaque)
{
    // The edges are inclusive, so left 0 and right 9 make 10 columns. The 64-bit type keeps
    // extreme coordinates from overflowing.
    const int64_t w = static_cast<int64_t>(rect.right) - rect.left + 1;
    const int64_t h = static_cast<int64_t>(rect.bottom) - rect.top + 1;
    // A buffer too short for the whole rectangle is ignored entirely, even if its visible part
    // would fit.
    if (!data || w <= 0 || h <= 0 || data->Size() / 4 < w * h)
        return;
    // The part of the rectangle inside the picture.
    const int64_t x0 = std::max<int64_t>(rect.left, 0), x1 = std::min<int64_t>(rect.right, m_width - 1);
    const int64_t y0 = std::max<int64_t>(rect.top, 0), y1 = std::min<int64_t>(rect.bottom, m_height - 1);
    if (x0 > x1 || y0 > y1)
        return;
    const unsigned char* bytes = data->Data();
    for (int64_t py = y0; py <= y1; ++py) {
        // Skips the source rows and columns that were clipped away. For left -2, top -1 and w 10,
        // the first visible pixel is at byte 4 * (1 * 10 + 2) = 48.
        const unsigned char* __restrict src = bytes + 4 * ((py - rect.top) * w + (x0 - rect.left));
        uint32_t* __restrict dst = &m_picture[static_cast<size_t>(py * m_width + x0)];
        const int64_t n = x1 - x0 + 1;
        if (opaque) {
            for (int64_t i = 0; i < n; ++i) {
                uint32_t p;
                // memcpy because the byte buffer need not be aligned for a uint32_t.
                std::memcpy(&p, src + 4 * i, 4);
                dst[i] = p & 0x00FFFFFFu;
            }
            continue;
        }
        // The key rule: alpha 0 for the key colour, which stays transparent
        // (a select, not a branch, so that the loop runs as vector code).
        for (int64_t i = 0; i < n; ++i) {
            uint32_t p;
            std::memcpy(&p, src + 4 * i, 4);
            // Alpha goes before the comparison, so the key test looks at colour alone and the
            // picture's alpha stays 0.
            p &= 0x00FFFFFFu;
            dst[i] = p == kEngineKeyColour ? dst[i] : p;
        }
    }
}

void OffscreenRenderer::PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect*)
{
    Guard g(m_mutex);
    count("PutFrameData");
    draw(data.get(), rect, false);
}

void OffscreenRenderer::PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect* rect)
{
    Guard g(m_mutex);
    count("PutFrameData");
    // A null rect means the whole picture; a 4 by 3 one gives the inclusive rectangle (0, 0, 3,
    // 2).
    draw(data.get(), rect ? *rect : FWinRect(0, 0, m_width - 1, m_height - 1), false);
}

void OffscreenRenderer::PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data, FWinRect rect)
{
    Guard g(m_mutex);
    count("PutFrameDataOpaque");
    draw(data.get(), rect, true);
}

void OffscreenRenderer::PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data)
{
    Guard g(m_mutex);
    count("PutFrameDataOpaque");
    draw(data.get(), FWinRect(0, 0, m_width - 1, m_height - 1), true);
}

bool OffscreenRenderer::MouseVisible() const
{
    Guard g(m_mutex);
    return m_mouseVisible;
}

void OffscreenRenderer::MouseVisible(bool visible)
{
    Guard g(m_mutex);
    m_mouseVisible = visible;
}

FWinCoords OffscreenRenderer::MousePos() const
{
    Guard g(m_mutex);
    return m_mouse;
}

void OffscreenRenderer::MousePos(FWinCoords pos)
{
    Guard g(m_mutex);
    count("MousePos");
    m_mouse = pos;
}

void OffscreenRenderer::PutCursorData(FRef<TFBinary<unsigned char>> shape)
{
    Guard g(m_mutex);
    count("PutCursorData");
    m_cursor.clear();
    // A null or empty shape leaves the stored cursor empty.
    if (shape && shape->Size() > 0)
        m_cursor.assign(shape->Data(), shape->Data() + shape->Size());
}

FRef<TFBinary<unsigned char>> OffscreenRenderer::GetCursor()
{
    Guard g(m_mutex);
    return fMakeBytes(m_cursor.data(), static_cast<long>(m_cursor.size()));
}

FRef<FWinSurface> OffscreenRenderer::Surface() const
{
    Guard g(m_mutex);
    return m_surface;
}

void OffscreenRenderer::Surface(FRef<FWinSurface> surface)
{
    Guard g(m_mutex);
    m_surface = surface;
}

void OffscreenRenderer::Repaint()
{
    Guard g(m_mutex);
    count("Repaint");
    m_repaints.push_back(FWinRect(0, 0, m_width - 1, m_height - 1));
}

// The rectangle is recorded as given, without clipping, and nothing is redrawn.
void OffscreenRenderer::Repaint(FWinRect rect)
{
    Guard g(m_mutex);
    count("Repaint");
    m_repaints.push_back(rect);
}

FEngineImageRenderMode OffscreenRenderer::RenderMode() const
{
    Guard g(m_mutex);
    return m_renderMode;
}

void OffscreenRenderer::RenderMode(FEngineImageRenderMode mode)
{
    Guard g(m_mutex);
    m_renderMode = mode;
}

FWinColor OffscreenRenderer::UnusedAreaColor() const
{
    Guard g(m_mutex);
    return m_unused;
}

void OffscreenRenderer::UnusedAreaColor(FWinColor colour)
{
    Guard g(m_mutex);
    m_unused = colour;
}

FWinColor OffscreenRenderer::NoDataColor() const
{
    Guard g(m_mutex);
    return m_noData;
}

void OffscreenRenderer::NoDataColor(FWinColor colour)
{
    Guard g(m_mutex);
    m_noData = colour;
}

int OffscreenRenderer::ScrollX() const
{
    Guard g(m_mutex);
    return m_scrollX;
}

void OffscreenRenderer::ScrollX(int x)
{
    Guard g(m_mutex);
    m_scrollX = x;
}

int OffscreenRenderer::ScrollY() const
{
    Guard g(m_mutex);
    return m_scrollY;
}

void OffscreenRenderer::ScrollY(int y)
{
    Guard g(m_mutex);
    m_scrollY = y;
}

void OffscreenRenderer::PutMonitorThumbnail(FRef<TFBinary<unsigned char>> thumbnail)
{
    Guard g(m_mutex);
    count("PutMonitorThumbnail");
    m_thumbnail.clear();
    if (thumbnail && thumbnail->Size() > 0)
        m_thumbnail.assign(thumbnail->Data(), thumbnail->Data() + thumbnail->Size());
}

FRef<TFBinary<unsigned char>> OffscreenRenderer::GetMonitorThumbnail()
{
    Guard g(m_mutex);
    return fMakeBytes(m_thumbnail.data(), static_cast<long>(m_thumbnail.size()));
}

// The text is dropped; only the call is counted.
void OffscreenRenderer::writeMessage(FGStr<wchar_t>)
{
    Guard g(m_mutex);
    count("writeMessage");
}

}  // namespace FSpace
