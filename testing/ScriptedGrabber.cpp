/*
 * Paints two desktops from one seeded generator, changes them on request and serves them as grabs.
 * Drawing ends in touch, which widens the desktop's change bounds; getFrameData compares the
 * pixels with the remembered previous grab, updates that memory and clears the bounds once a grab
 * covers them. Public methods lock the mutex once and then use the private helpers, which expect
 * it held, because it is not recursive. The same seed and the same order of drawing calls give the
 * same picture. Input operations do not act on the picture; they are logged as text for calls().
 */
#include "ScriptedGrabber.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "FWinDIBSurface.h"
#include "OffscreenRenderer.h"

namespace FSpace {

namespace {

// Right and bottom are inclusive, hence the - 1. A rectangle wholly outside comes back inverted,
// which isEmpty detects: 700..750 on a width of 640 becomes 700..639.
FWinRect clipTo(FWinRect r, int width, int height)
{
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, width - 1);
    r.bottom = std::min(r.bottom, height - 1);
    return r;
}

// With inclusive edges a single pixel has right == left, and (0, 0, -1, -1) is the usual empty
// value.
bool isEmpty(const FWinRect& r) { return r.right < r.left || r.bottom < r.top; }

bool covers(const FWinRect& outer, const FWinRect& inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// Each channel wraps at 256 instead of spilling into its neighbour: a photo's red of 250 + 10
// becomes 4. The top byte stays 0.
uint32_t rgb(unsigned r, unsigned g, unsigned b) { return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF); }

}  // namespace

// Needs no lock, as no other thread can know the object yet. The desktops are painted in turn from
// one generator, so the second depends on the numbers the first used up.
ScriptedGrabber::ScriptedGrabber(int width, int height, uint32_t seed) : m_random(seed)
{
    for (Desktop& d : m_desktops) {
        d.width = width;
        d.height = height;
        d.pixels.assign(static_cast<size_t>(width) * height, 0);
        paintDesktop(d);
    }
}

void ScriptedGrabber::paintDesktop(Desktop& d)
{
    // Background gradient, then windows with text rows and a photo or two.
    const uint32_t base = m_random() & 0x3F;
    // Red grows by at most 63 from left to right and green by at most 95 from top to bottom, so
    // neither channel wraps here.
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            d.pixels[static_cast<size_t>(y) * d.width + x] =
                rgb(base + x * 64 / std::max(d.width, 1), 0x40 + y * 96 / std::max(d.height, 1), 0x90);
    const int windows = 3 + static_cast<int>(m_random() % 4);
    for (int i = 0; i < windows; ++i) {
        // Sizes may run past the screen edge, since the fill clips them. On a desktop 640 wide, w
        // is 200 to 519 and x is 0 to 589, so at least 50 columns remain visible.
        const int w = 200 + static_cast<int>(m_random() % std::max(1, d.width / 2));
        const int h = 150 + static_cast<int>(m_random() % std::max(1, d.height / 2));
        const int x = static_cast<int>(m_random() % std::max(1, d.width - 50));
        const int y = static_cast<int>(m_random() % std::max(1, d.height - 50));
        windowLocked(d, FWinRect(x, y, x + w - 1, y + h - 1));
    }
    photoLocked(d, FWinRect(d.width / 3, d.height / 3, d.width / 3 + 120, d.height / 3 + 90));
    // The gradient was written straight into pixels, so the whole screen has to be reported here.
    touch(d, FWinRect(0, 0, d.width - 1, d.height - 1));
}

// Must follow every write to pixels, or detectChanges and the bounds miss it. Bounds are one
// enclosing rectangle: changes at columns 10..20 and 100..110 give 10..110, untouched columns
// included. A rectangle off the screen leaves flag, bounds and version alone.
void ScriptedGrabber::touch(Desktop& d, FWinRect r)
{
    r = clipTo(r, d.width, d.height);
    if (isEmpty(r))
        return;
    // An empty rectangle is replaced, not merged: its left and top of 0 would stretch the union to
    // the screen's corner.
    if (isEmpty(d.bounds)) {
        d.bounds = r;
    } else {
        d.bounds.left = std::min(d.bounds.left, r.left);
        d.bounds.top = std::min(d.bounds.top, r.top);
        d.bounds.right = std::max(d.bounds.right, r.right);
        d.bounds.bottom = std::max(d.bounds.bottom, r.bottom);
    }
    d.changed = true;
    // The thumbnail cache compares this number to notice that the picture has moved on.
    ++d.version;
}

void ScriptedGrabber::fillLocked(Desktop& d, FWinRect r, uint32_t colour)
{
    // Clipping comes before any indexing, so callers may pass rectangles that hang over the edges.
    r = clipTo(r, d.width, d.height);
    if (isEmpty(r))
        return;
    for (int y = r.top; y <= r.bottom; ++y)
        std::fill_n(d.pixels.begin() + static_cast<long>(y) * d.width + r.left, r.right - r.left + 1, colour);
    touch(d, r);
}

// The order matters: the frame colour fills everything, then title and client cover all but a
// one-pixel border. The title takes rows top + 1 to top + 22 and the client starts at top + 23.
void ScriptedGrabber::windowLocked(Desktop& d, FWinRect r)
{
    fillLocked(d, r, rgb(0x30, 0x30, 0x38));                                           // frame
    fillLocked(d, FWinRect(r.left + 1, r.top + 1, r.right - 1, r.top + 22), rgb(0x28, 0x5C, 0xB0));  // title
    fillLocked(d, FWinRect(r.left + 1, r.top + 23, r.right - 1, r.bottom - 1), 0x00F4F4F4);       // client
    textLocked(d, FWinRect(r.left + 8, r.top + 30, r.right - 8, r.bottom - 8));
}

void ScriptedGrabber::textLocked(Desktop& d, FWinRect r)
{
    // Rows of glyph-like marks: 6 × 9 cells with a few dark and grey pixels.
    r = clipTo(r, d.width, d.height);
    // A row of text needs y + 9 inside the rectangle. The ten-row rectangle that step passes for
    // typed text holds exactly one, and none when the screen's bottom cuts it.
    for (int y = r.top; y + 9 <= r.bottom; y += 14) {
        // The line ends at a random column within the rectangle. std::max avoids a modulo by zero
        // when clipping left no columns; then no cell fits.
        const int lineEnd = r.left + static_cast<int>(m_random() % std::max(1, r.right - r.left + 1));
        for (int x = r.left; x + 6 <= lineEnd; x += 7) {
            if (m_random() % 6 == 0)
                continue;  // a space
            const uint32_t bits = m_random();
            // Bits 0 to 29 fill five columns on six rows of the cell: the rows are 0, 2, 4, 6, 8
            // and, as 10 % 9, row 1. Bit 27 lands in column 2 of row 1 and is dark, because 27 & 3
            // is 3. The furthest mark is column 4, row 8, so a cell stays inside the clipped
            // rectangle.
            for (int k = 0; k < 30; ++k)
                if (bits >> k & 1)
                    d.pixels[static_cast<size_t>(y + k / 5 * 2 % 9) * d.width + x + k % 5] =
                        (k & 3) ? 0x00202020 : 0x00808080;
        }
    }
    // Reports the whole rectangle, though the marks cover a part of it.
    touch(d, r);
}

void ScriptedGrabber::photoLocked(Desktop& d, FWinRect r)
{
    r = clipTo(r, d.width, d.height);
    // Returns before drawing a number, so a photo off the screen does not advance the generator.
    if (isEmpty(r))
        return;
    const unsigned hue = m_random() & 0xFF;
    for (int y = r.top; y <= r.bottom; ++y)
        for (int x = r.left; x <= r.right; ++x) {
            // Fresh noise for each pixel, 0 to 31, keeps the area from being flat. The visible
            // size therefore decides how many random numbers are used.
            const unsigned n = m_random() & 0x1F;
            d.pixels[static_cast<size_t>(y) * d.width + x] =
                rgb(hue + (x - r.left) + n, 0x60 + (y - r.top) + n, 0x80 + n * 2);
        }
    touch(d, r);
}

// Changes the selected monitor's desktop only. Each random number has its own full expression,
// which fixes the order of the draws; keep it so when adding a case, as every later step depends
// on it.
void ScriptedGrabber::step()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Desktop& d = current();
    const int kind = static_cast<int>(m_random() % 6);
    const int x = static_cast<int>(m_random() % std::max(1, d.width));
    const int y = static_cast<int>(m_random() % std::max(1, d.height));
    switch (kind) {
    case 0: {  // moved window: old place repainted with the background, new one drawn
        const int w = 120 + static_cast<int>(m_random() % 300), h = 90 + static_cast<int>(m_random() % 200);
        fillLocked(d, FWinRect(x, y, x + w - 1, y + h - 1), rgb(0x20, 0x60, 0x90));
        // The shift is -30 to 30 on each axis, so the new place usually overlaps the old. The old
        // one must be cleared first, or the clearing would cut into the new window.
        const int nx = x + static_cast<int>(m_random() % 61) - 30, ny = y + static_cast<int>(m_random() % 61) - 30;
        windowLocked(d, FWinRect(nx, ny, nx + w - 1, ny + h - 1));
        break;
    }
    case 1:  // typed text
        textLocked(d, FWinRect(x, y, x + 60, y + 9));
        break;
    case 2: {  // scrolled area: rows move up by 14
        // The row copies below index pixels directly, so the area has to be clipped here.
        const FWinRect r = clipTo(FWinRect(x, y, x + 300, y + 200), d.width, d.height);
        // Going down, each row is read before it is overwritten: row 0 takes row 14, and later row
        // 14 takes row 28. The last 14 rows have no source and keep their pixels.
        for (int row = r.top; row + 14 <= r.bottom; ++row)
            std::memmove(&d.pixels[static_cast<size_t>(row) * d.width + r.left],
                         &d.pixels[static_cast<size_t>(row + 14) * d.width + r.left],
                         sizeof(uint32_t) * static_cast<size_t>(r.right - r.left + 1));
        // The copies went past fillLocked, so the change is reported by hand.
        touch(d, r);
        textLocked(d, FWinRect(r.left, std::max(r.top, r.bottom - 13), r.right, r.bottom));
        break;
    }
    case 3: {  // small photo region
        // Drawn in this order so that the script is the same whatever order a
        // compiler gives to function arguments.
        const int h = 30 + static_cast<int>(m_random() % 60);
        const int w = 40 + static_cast<int>(m_random() % 80);
        photoLocked(d, FWinRect(x, y, x + w, y + h));
        break;
    }
    case 4:  // pixels of the key colour, which the grab must whiten
        // Eight strips, one pixel wide and three high, at x, x + 3 up to x + 21.
        for (int k = 0; k < 8; ++k)
            fillLocked(d, FWinRect(x + k * 3, y, x + k * 3, y + 2), kEngineKeyColour);
        break;
    default:  // redrawn window
        windowLocked(d, FWinRect(x, y, x + 150, y + 100));
        break;
    }
    // The pointer moves by a fixed amount and wraps at the edges, without using random numbers.
    m_mouse.x = (m_mouse.x + 37) % std::max(1, d.width);
    m_mouse.y = (m_mouse.y + 11) % std::max(1, d.height);
    // About one step in ten also gives the cursor a new shape.
    if (m_random() % 10 == 0)
        ++m_shape;
}

void ScriptedGrabber::fillRect(const FWinRect& rect, uint32_t colour)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    fillLocked(current(), rect, colour);
}

void ScriptedGrabber::setPixel(int x, int y, uint32_t colour)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    fillLocked(current(), FWinRect(x, y, x, y), colour);
}

void ScriptedGrabber::setPixels(const FWinRect& rect, const std::vector<uint32_t>& colours)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t i = 0;
    for (int y = rect.top; y <= rect.bottom; ++y) {
        // The index advances for pixels off the screen too, so the remaining colours keep their
        // places. If colours runs out, the rest of the rectangle is left as it was.
        for (int x = rect.left; x <= rect.right && i < colours.size(); ++x, ++i) {
            fillLocked(current(), FWinRect(x, y, x, y), colours[i]);
        }
    }
}

void ScriptedGrabber::setMousePos(int x, int y)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mouse = FWinCoords{x, y};
}

void ScriptedGrabber::changeCursorShape()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_shape;
}

void ScriptedGrabber::setLocked(int state)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_locked = state;
}

void ScriptedGrabber::setLocalClipboard(const std::vector<unsigned char>& bytes)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_clipboard = bytes;
    // The version rises even when the bytes are the same as before.
    ++m_clipVersion;
}

// Reads without touching the previous grab or the bounds, so looking at the screen does not use up
// a change that a codec has yet to fetch.
std::vector<uint32_t> ScriptedGrabber::screen()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<uint32_t> out(current().pixels);
    for (uint32_t& p : out)
        p = delivered(p);
    return out;
}

// The lock is held during the comparison, so the picture cannot change half way. The renderer must
// not call back into this object meanwhile, or the thread would lock the mutex twice.
long ScriptedGrabber::differingPixels(OffscreenRenderer& renderer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return renderer.differingFrom(current().pixels, current().width, current().height);
}

std::vector<std::string> ScriptedGrabber::calls()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}

int ScriptedGrabber::invalidateCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_invalidates;
}

unsigned long long ScriptedGrabber::getClipboardVersion()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_clipVersion;
}

FRef<TFBinary<unsigned char>> ScriptedGrabber::getClipboardData(unsigned long long version)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A version that has been overtaken gives a null reference instead of newer bytes, and so does
    // an empty clipboard.
    if (version != m_clipVersion || m_clipboard.empty())
        return FRef<TFBinary<unsigned char>>();
    return fMakeBytes(m_clipboard.data(), static_cast<long>(m_clipboard.size()));
}

void ScriptedGrabber::setClipboardData(FRef<TFBinary<unsigned char>> data)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Clearing first means that null or empty data empties the clipboard, which still counts as a
    // new version.
    m_clipboard.clear();
    if (data && data->Size() > 0)
        m_clipboard.assign(data->Data(), data->Data() + data->Size());
    ++m_clipVersion;
    m_calls.push_back("setClipboardData " + std::to_string(m_clipboard.size()));
}

int ScriptedGrabber::xRes()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return current().width;
}

int ScriptedGrabber::yRes()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return current().height;
}

FEngineImageColorMode ScriptedGrabber::ColorMode() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mode;
}

// The mode is stored and handed back; grabs deliver four bytes per pixel whatever it says.
void ScriptedGrabber::ColorMode(FEngineImageColorMode mode)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mode = mode;
}

bool ScriptedGrabber::detectChanges()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Asking does not clear the flag; a grab does. A desktop without a previous grab counts as
    // changed even if nothing was drawn.
    return current().changed || !current().havePrevious;
}

FWinRect ScriptedGrabber::getChangedRectangleBounds()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Desktop& d = current();
    // Without a previous grab everything is due, whatever the recorded bounds say.
    if (!d.havePrevious)
        return FWinRect(0, 0, d.width - 1, d.height - 1);
    return d.bounds;
}

void ScriptedGrabber::Invalidate()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The old pixels stay in memory but the next grab ignores them. Bounds need no reset, since
    // getChangedRectangleBounds answers with the full screen while this flag is false.
    current().havePrevious = false;
    current().changed = true;
    ++m_invalidates;
}

int ScriptedGrabber::AutoDetectIntervalMs()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_interval;
}

void ScriptedGrabber::AutoDetectIntervalMs(int ms)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_interval = ms;
}

namespace {

// A buffer of the given size for a grab: the one kept from the last grab when
// nobody else holds it any more (its pages are mapped already), else a new one.
FRef<TFBinary<unsigned char>> grabBuffer(FRef<TFBinary<unsigned char>>& kept, long bytes)
{
    // A count of 1 means that just the kept reference is left. If a taker still holds the buffer,
    // it keeps that one and a new one is made, so a delivered frame is not overwritten by the next
    // grab.
    if (!kept || kept.getRefCount() != 1)
        kept = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
    if (kept->Size() != bytes || !kept->OwnsData())
        kept->setData(new unsigned char[static_cast<size_t>(bytes)], bytes, true);  // every byte written by the grab
    return kept;
}

}  // namespace

// The caller's rect is clipped in place and tells what was really grabbed. Rows in the buffers are
// packed to its width. Either output may come back null: when not wanted, when the clipped
// rectangle is empty, or, for the difference, when no pixel changed.
void ScriptedGrabber::getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference,
                                   FRef<TFBinary<unsigned char>>& full, unsigned int& stride, bool wantDifference,
                                   bool wantFull, bool)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Desktop& d = current();
    difference = nullptr;
    full = nullptr;
    rect = clipTo(rect, d.width, d.height);
    if (isEmpty(rect)) {
        stride = 0;
        return;
    }
    const int w = rect.right - rect.left + 1, h = rect.bottom - rect.top + 1;
    // Stride counts pixels, not bytes: a grab 640 wide gives 640, with rows of 2560 bytes.
    stride = static_cast<unsigned int>(w);
    // Has to be read before the flag is set below, because the loops and the bounds depend on the
    // state before this grab.
    const bool wasKnown = d.havePrevious;
    const bool wholeScreen = w == d.width && h == d.height;
    // The fill value has its top byte set, while delivered clears that byte, so a marked pixel can
    // equal no later one.
    if (!wasKnown) {
        d.previous.resize(d.pixels.size());
        // Nothing grabbed yet counts as different from everything. A grab of
        // the whole screen overwrites every remembered pixel, so only a
        // partial one needs the rest marked.
        if (!wholeScreen)
            std::fill(d.previous.begin(), d.previous.end(), ~0u);
        d.havePrevious = true;
    }
    const bool allDifferent = !wasKnown;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    const long bytes = static_cast<long>(count * 4);
    FRef<TFBinary<unsigned char>> diff = wantDifference ? grabBuffer(m_diffBuffer, bytes) : nullptr;
    FRef<TFBinary<unsigned char>> all = wantFull ? grabBuffer(m_fullBuffer, bytes) : nullptr;
    uint32_t changes = 0;
    for (int y = 0; y < h; ++y) {
        // The screen is indexed with its own width and the buffers with w. For left 10 and top 2
        // on a screen 640 wide, the first pixel is 2 * 640 + 10 = 1290.
        const size_t row = static_cast<size_t>(rect.top + y) * d.width + rect.left;
        const uint32_t* src = &d.pixels[row];
        uint32_t* prev = &d.previous[row];
        unsigned char* dRow = diff ? diff->Data() + static_cast<size_t>(y) * w * 4 : nullptr;
        unsigned char* aRow = all ? all->Data() + static_cast<size_t>(y) * w * 4 : nullptr;
        // One plain loop per combination, so that each compiles to straight vector code.
        if (dRow && aRow) {
            for (int x = 0; x < w; ++x) {
                // The remembered pixels are delivered values, not raw ones, so a raw change from
                // the key colour to white is no difference.
                const uint32_t p = delivered(src[x]);
                const uint32_t same = allDifferent ? 0u : static_cast<uint32_t>(prev[x] == p);
                changes |= same ^ 1u;
                // The key colour can mark "unchanged" without doubt, since delivered has turned
                // real key pixels into white.
                const uint32_t v = same ? kEngineKeyColour : p;
                std::memcpy(dRow + 4 * x, &v, 4);
                std::memcpy(aRow + 4 * x, &p, 4);
                prev[x] = p;
            }
        } else if (dRow) {
            for (int x = 0; x < w; ++x) {
                const uint32_t p = delivered(src[x]);
                const uint32_t same = allDifferent ? 0u : static_cast<uint32_t>(prev[x] == p);
                changes |= same ^ 1u;
                const uint32_t v = same ? kEngineKeyColour : p;
                std::memcpy(dRow + 4 * x, &v, 4);
                prev[x] = p;
            }
        } else {
            // Without a wanted difference the pixels are still remembered. A full grab thus moves
            // the base against which the next difference is made.
            for (int x = 0; x < w; ++x) {
                const uint32_t p = delivered(src[x]);
                if (aRow)
                    std::memcpy(aRow + 4 * x, &p, 4);
                prev[x] = p;
            }
        }
    }
    // The script may have changed the screen, or Invalidate forgotten it,
    // after the caller took the bounds: only what this grab covered is taken,
    // the rest stays due (a partial first grab leaves all of it due).
    if (!wasKnown && !wholeScreen)
        d.bounds = FWinRect(0, 0, d.width - 1, d.height - 1);
    // Bounds are cleared whole or kept whole, never trimmed: with bounds 10..110, a grab of
    // columns 0..50 leaves 10..110 due. Empty bounds with the flag set arise after Invalidate and
    // are settled here too.
    if (isEmpty(d.bounds) || covers(rect, d.bounds)) {
        d.changed = false;
        d.bounds = FWinRect(0, 0, -1, -1);
    }
    // An identical picture gives a null difference, even though the buffer was filled with the key
    // colour.
    if (diff && changes != 0)
        difference = diff;
    if (all)
        full = all;
}

// Takes no lock itself, because getFrameData does. It counts as a grab: it updates the remembered
// pixels and may settle the pending changes.
FRef<TFBinary<unsigned char>> ScriptedGrabber::getFrameBufferDirect(FWinRect& rect)
{
    FRef<TFBinary<unsigned char>> diff, full;
    unsigned int stride = 0;
    getFrameData(rect, diff, full, stride, false, true, false);
    return full;
}

void ScriptedGrabber::SwitchToActiveDesktop() {}

FList<FEngineMonitor> ScriptedGrabber::GetMonitors()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    FList<FEngineMonitor> out;
    for (int i = 0; i < 2; ++i) {
        FEngineMonitor m;
        m.id = i + 1;
        // Both monitors start at 0, 0; they are not laid out side by side.
        m.rect = FWinRect(0, 0, m_desktops[i].width - 1, m_desktops[i].height - 1);
        out.add(m);
    }
    return out;
}

// Shares the path below, so the log shows it as SetMonitorByExternalId.
bool ScriptedGrabber::Monitor(FEngineMonitor monitor) { return SetMonitorByExternalId(monitor.id); }

bool ScriptedGrabber::SetMonitorByExternalId(int id)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Logged before the check, so refused ids appear in calls() as well.
    m_calls.push_back("SetMonitorByExternalId " + std::to_string(id));
    if (id == 1 || id == 2) {
        m_monitor = id - 1;
        // What was remembered of this desktop may be old, so the next grab delivers it afresh.
        // Choosing the current monitor again has the same effect, and invalidateCount() does not
        // rise.
        current().havePrevious = false;
        current().changed = true;
        return true;
    }
    return false;
}

int ScriptedGrabber::GetSharedMonitorId()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_monitor + 1;
}

FRef<TFBinary<unsigned char>> ScriptedGrabber::GetMonitorThumbnail(int width, int height)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Desktop& d = current();
    if (width <= 0 || height <= 0)
        return FRef<TFBinary<unsigned char>>();
    if (m_thumb && m_thumbVersion == d.version && m_thumbMonitor == m_monitor)
        return fMakeBytes(m_thumb->Data(), m_thumb->Size());
    // The desktop scaled into width × height (nearest pixel), bottom-up rows.
    FWinDIBSurface surface(width, height, 32, true, nullptr);
    std::vector<TFEncColorRgba<unsigned char>> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer scaling picks one source pixel: for a thumbnail 160 wide of a desktop 640
            // wide, x = 10 reads column 40.
            const uint32_t p = delivered(d.pixels[static_cast<size_t>(y * d.height / height) * d.width + x * d.width / width]);
            row[static_cast<size_t>(x)] = TFEncColorRgba<unsigned char>{static_cast<unsigned char>(p >> 16),
                                                                        static_cast<unsigned char>(p >> 8),
                                                                        static_cast<unsigned char>(p), 0};
        }
        // The top row, y = 0, goes to row height - 1 of the surface.
        surface.setRange(0, height - 1 - y, width - 1, height - 1 - y, row.data());
    }
    TFBinary<unsigned char> picture;
    surface.serialize(picture);
    // Starts zeroed, so header bytes not written below stay 0.
    std::vector<unsigned char> record(408, 0);
    fWriteLE32(&record[0], static_cast<int32_t>(408 + picture.Size()));
    // One entry per monitor, rectangles in thumbnail pixels.
    for (int i = 0; i < 2; ++i) {
        // The entries start at bytes 12 and 36. Both name the full thumbnail as their rectangle,
        // and bytes 4 to 7 of each stay 0.
        unsigned char* e = &record[12 + 24 * i];
        fWriteLE32(e, i + 1);
        fWriteLE32(e + 8, 0);
        fWriteLE32(e + 12, 0);
        fWriteLE32(e + 16, width - 1);
        fWriteLE32(e + 20, height - 1);
    }
    fWriteLE32(&record[396], 2);
    fWriteLE32(&record[400], m_monitor + 1);
    // The picture begins right after the 408 header bytes, where the insert below puts it.
    fWriteLE32(&record[404], 408);
    record.insert(record.end(), picture.Data(), picture.Data() + picture.Size());
    m_thumb = fMakeBytes(record.data(), static_cast<long>(record.size()));
    m_thumbVersion = d.version;
    m_thumbMonitor = m_monitor;
    return fMakeBytes(m_thumb->Data(), m_thumb->Size());
}

FRef<TFBinary<unsigned char>> ScriptedGrabber::GetMonitorThumbnailImageData(int width, int height)
{
    return GetMonitorThumbnail(width, height);
}

void ScriptedGrabber::MouseInput(FEngineMouseData m)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The three button values stand together in the order left, other, right: "MouseInput 5 7 100
    // 0 1" is the left button at 5, 7 with no wheel and one click. The position from GetMousePos
    // does not move.
    m_calls.push_back("MouseInput " + std::to_string(m.x) + " " + std::to_string(m.y) + " " +
                      std::to_string(m.leftButton) + std::to_string(m.otherButton) + std::to_string(m.rightButton) +
                      " " + std::to_string(m.wheelDelta) + " " + std::to_string(m.clickCount));
}

void ScriptedGrabber::KeyboardInput(FEngineKeybData k)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("KeyboardInput " + std::to_string(k.virtualKey) + " " + std::to_string(k.scanCode) + " " +
                      std::to_string(k.down) + " " + std::to_string(k.extended) + " " + std::to_string(k.unicodeChar));
}

FWinCoords ScriptedGrabber::GetMousePos()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mouse;
}

FRef<TFBinary<unsigned char>> ScriptedGrabber::GetCursorData(bool& changed)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The first call reports a change, as m_shapeSent starts at -1. Reading acknowledges it, so
    // several shape changes between two calls are reported once.
    changed = m_shapeSent != m_shape;
    m_shapeSent = m_shape;
    const unsigned char record = 0xFF;  // this platform's cursor record
    return fMakeBytes(&record, 1);
}

void ScriptedGrabber::ApplicationFilter(FRef<FEngineApplicationFilter> filter)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Kept for the getter; grabs do not consult it.
    m_filter = filter;
}

FRef<FEngineApplicationFilter> ScriptedGrabber::ApplicationFilter()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_filter;
}

void ScriptedGrabber::FilterDesktop(bool on)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::string("FilterDesktop ") + (on ? "1" : "0"));
}

int ScriptedGrabber::isLocked()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_locked;
}

void ScriptedGrabber::sendSAS()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("sendSAS");
}

void ScriptedGrabber::sendSpecialKeys(const FGStr<char>& keys)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::string("sendSpecialKeys ") + keys.c_str());
}

void ScriptedGrabber::lockScreen(bool lock)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Just logged: isLocked goes on returning what setLocked last stored.
    m_calls.push_back(std::string("lockScreen ") + (lock ? "1" : "0"));
}

void ScriptedGrabber::startTaskManager()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("startTaskManager");
}

}  // namespace FSpace
