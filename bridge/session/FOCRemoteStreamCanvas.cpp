/*
 * Composes the frames of a remote stream into one 32-bit pixel buffer and keeps the cursor beside
 * it, never blended in. The overrides that take a stream only forward to the plain methods. Those
 * change the state under the lock and call markChanged after releasing it, because markChanged
 * takes the same non-recursive mutex. markChanged collects areas and lets one job wait on the main
 * loop, where runRepaint hands the union to the handler. Until initializeSize admits a size the
 * picture is 0 x 0 and frames are clipped away entirely.
 */
#include "FOCRemoteStreamCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kBlack = 0xFF000000u;

// Half-open integer rectangle.
struct Area {
    // 64 bits wide, so the sum of a 32-bit origin and a 32-bit size cannot overflow.
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Area unite(const Area& a, const Area& b)
{
    // Empty areas are left out of the minimum and maximum: the default one at (0, 0) would
    // otherwise stretch a change at (100, 100) back to the origin.
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return Area{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Area clip(const Area& a, int64_t width, int64_t height)
{
    Area c{std::max<int64_t>(a.x0, 0), std::max<int64_t>(a.y0, 0), std::min(a.x1, width), std::min(a.y1, height)};
    // An area wholly outside comes out with crossed edges, such as 120 to 100 in a picture 100
    // wide; it is replaced by the plain empty one.
    return c.empty() ? Area{} : c;
}

// A value a peer sent as a coordinate: finite and within 32 bits, truncated.
bool wholeCoordinate(double value, int64_t& out)
{
    // Checked before the cast, which is undefined for a value that does not fit. The bounds allow
    // for truncation towards zero: -2147483648.5 still becomes -2147483648.
    if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0)
        return false;
    out = static_cast<int64_t>(value);
    return true;
}

// A rectangle of at least one whole pixel.
bool wholeRect(const FPictureRect& r, Area& out)
{
    int64_t x = 0, y = 0, w = 0, h = 0;
    // Origin and size are truncated separately: x 1.9 with width 2.9 covers 1 to 3, and a width of
    // 0.9 becomes 0 and is refused. On refusal out keeps its old value.
    if (!wholeCoordinate(r.x, x) || !wholeCoordinate(r.y, y) || !wholeCoordinate(r.width, w) ||
        !wholeCoordinate(r.height, h) || w < 1 || h < 1)
        return false;
    out = Area{x, y, x + w, y + h};
    return true;
}

// A picture or cursor size: whole, positive and within the picture bound.
bool admittedSize(double width, double height, int64_t& w, int64_t& h)
{
    return wholeCoordinate(width, w) && wholeCoordinate(height, h) &&
           FPictureLimits().admits(w, h);
}

FPictureRect toRect(const Area& a)
{
    if (a.empty())
        return FPictureRect{};
    return FPictureRect{static_cast<double>(a.x0), static_cast<double>(a.y0), static_cast<double>(a.x1 - a.x0),
                        static_cast<double>(a.y1 - a.y0)};
}

// The keyed blit of one row: every source pixel but the key, made opaque.
inline void blitRow(const unsigned char* source, uint32_t* target, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        uint32_t s;
        // Copied bytewise, since a frame buffer need not be aligned for 32-bit reads.
        std::memcpy(&s, source + 4 * i, 4);
        const uint32_t d = target[i];
        // The key is compared with its alpha byte: 0x00FFFFFE leaves the target alone, while
        // 0xFFFFFFFE is an ordinary pixel and is drawn. 0x00112233 is stored as 0xFF112233.
        target[i] = s == FOCRemoteStreamCanvas::kKeyPixel ? d : (s | kOpaque);
    }
}

}  // namespace

struct FOCRemoteStreamCanvas::State {
    std::mutex lock;  // guards every member below
    int64_t width = 0;
    int64_t height = 0;
    // Memory rows bottom-up, as the surface that wraps them reads them.
    std::vector<uint32_t> pixels;
    // Reads the memory of pixels directly, so it must never outlive that buffer or see it
    // reallocated.
    FRef<FWinDIBSurface> surface;

    Cursor cursor;

    bool changed = false;  // something waits for the repaint handler
    bool posted = false;   // a job is on the main loop
    // May be empty while changed is set: a refused picture size is reported that way, and the
    // handler still has to hear of it.
    Area pending;
    RepaintHandler handler;

    // Unites area into the pending one and posts the job unless one is posted.
    static void markChanged(const std::shared_ptr<State>& state, const Area& area);
    static void runRepaint(const std::weak_ptr<State>& weak);

    // The part of the picture the cursor covers, empty when it is hidden, has no shape or has a
    // position that is not finite. The caller holds the lock.
    Area cursorAreaLocked() const
    {
        if (!cursor.visible || cursor.width <= 0 || cursor.height <= 0 || !std::isfinite(cursor.x) ||
            !std::isfinite(cursor.y) || !std::isfinite(cursor.hotSpotX) || !std::isfinite(cursor.hotSpotY))
            return Area{};
        // The hot spot is the point of the shape that sits at the cursor position, so the shape
        // starts that far to the left and above.
        const double left = cursor.x - cursor.hotSpotX;
        const double top = cursor.y - cursor.hotSpotY;
        int64_t x = 0, y = 0;
        if (!wholeCoordinate(std::floor(left), x) || !wholeCoordinate(std::floor(top), y))
            return Area{};
        // One pixel more on the right and bottom covers a fractional position: a shape 32 wide at
        // 10.5 reaches 42.5, and 10 + 32 + 1 = 43 includes it.
        return clip(Area{x, y, x + cursor.width + 1, y + cursor.height + 1}, width, height);
    }
};

void FOCRemoteStreamCanvas::State::markChanged(const std::shared_ptr<State>& state, const Area& area)
{
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->pending = unite(state->pending, area);
        state->changed = true;
        // The waiting job takes the pending area only when it runs, so it will include this one.
        if (state->posted)
            return;
        // Set before the job is posted. Set afterwards, it could overwrite the reset by a job that
        // had already run, and no further job would ever be posted.
        state->posted = true;
    }
    // The job holds no ownership, so a waiting repaint does not keep the state of a destroyed
    // canvas alive.
    std::weak_ptr<State> weak = state;
    if (!Platform::PlatMainLoop::post([weak] { runRepaint(weak); })) {
        // No loop runs: the area stays pending for the next change's post.
        std::lock_guard<std::mutex> g(state->lock);
        state->posted = false;
    }
}

void FOCRemoteStreamCanvas::State::runRepaint(const std::weak_ptr<State>& weak)
{
    std::shared_ptr<State> state = weak.lock();
    if (!state)
        return;
    FOCRemoteStreamCanvas::RepaintHandler handler;
    Area area;
    {
        std::lock_guard<std::mutex> g(state->lock);
        // Reset in the same locked step that takes the area: a change arriving while the handler
        // runs then posts a job of its own.
        state->posted = false;
        if (!state->changed)
            return;
        state->changed = false;
        area = state->pending;
        state->pending = Area{};
        // Copied so that the call happens without the lock; the handler may then read the canvas
        // or even replace itself.
        handler = state->handler;
    }
    // The area has been taken either way, so one that comes up while no handler is set is not
    // delivered later.
    if (handler)
        handler(toRect(area));
}

FOCRemoteStreamCanvas::FOCRemoteStreamCanvas() : m_state(std::make_shared<State>()) {}

FOCRemoteStreamCanvas::~FOCRemoteStreamCanvas() = default;

void FOCRemoteStreamCanvas::remoteStream_initializeSize(FOCEngineRemoteStream&, double width, double height)
{
    initializeSize(width, height);
}

void FOCRemoteStreamCanvas::remoteStream_putFrameData_position(FOCEngineRemoteStream&, const Buffer& data,
                                                               const FPictureRect& position)
{
    // The raw pointer is enough, as the caller's reference holds the buffer for the whole call.
    putFrameData(data.get(), position);
}

void FOCRemoteStreamCanvas::remoteStream_repaint(FOCEngineRemoteStream&, const FPictureRect& rect)
{
    repaint(rect);
}

void FOCRemoteStreamCanvas::remoteStream_mousePosition(FOCEngineRemoteStream&, double x, double y)
{
    mousePosition(x, y);
}

void FOCRemoteStreamCanvas::remoteStream_mouseVisible(FOCEngineRemoteStream&, bool visible)
{
    mouseVisible(visible);
}

void FOCRemoteStreamCanvas::remoteStream_cursorData_size_hotSpot(FOCEngineRemoteStream&, const Buffer& pixels,
                                                                 double width, double height, double hotSpotX,
                                                                 double hotSpotY)
{
    cursorData(pixels.get(), width, height, hotSpotX, hotSpotY);
}

void FOCRemoteStreamCanvas::initializeSize(double width, double height)
{
    int64_t w = 0, h = 0;
    const bool admitted = admittedSize(width, height, w, h);
    if (!admitted)
        CNSLog("Remote picture size %.0f x %.0f refused: the picture stays empty", width, height);
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        State& s = *m_state;
        // The surface is released before the pixels it points into.
        s.surface = FRef<FWinDIBSurface>();
        s.pixels = std::vector<uint32_t>();
        s.width = 0;
        s.height = 0;
        if (admitted) {
            s.pixels.assign(static_cast<size_t>(w * h), kBlack);
            s.width = w;
            s.height = h;
            // Made after the assignment, which fixes the address of the pixels. Nothing may resize
            // the vector while this surface exists.
            s.surface = FRef<FWinDIBSurface>(new FWinDIBSurface(static_cast<int>(w), static_cast<int>(h), 32,
                                                                reinterpret_cast<unsigned char*>(s.pixels.data()),
                                                                false));
        }
    }
    // Reported even when the size was refused, with an empty area, so that the user interface
    // learns the old picture is gone.
    State::markChanged(m_state, Area{0, 0, admitted ? w : 0, admitted ? h : 0});
}

void FOCRemoteStreamCanvas::putFrameData(const TFBinary<unsigned char>* data, const FPictureRect& position)
{
    Area frame;
    // Also guarantees a width and height of at least 1, on which the division below relies.
    if (!wholeRect(position, frame)) {
        CNSLog("Remote frame at (%.0f, %.0f, %.0f, %.0f) is no rectangle: not drawn", position.x, position.y,
               position.width, position.height);
        return;
    }
    const int64_t frameWidth = frame.x1 - frame.x0;
    const int64_t frameHeight = frame.y1 - frame.y0;
    // A missing buffer counts as 0 bytes and fails the next test, so data is not null further
    // down. For 100 x 50 pixels, 19999 bytes give 4999 pixels and 49 full rows, one too few.
    const int64_t size = data != nullptr ? data->Size() : 0;
    // Divided, not multiplied: a peer's rectangle may be as large as 2^31 squared.
    if (size / 4 / frameWidth < frameHeight) {
        CNSLog("Remote frame of %lld x %lld pixels has %lld bytes: not drawn", static_cast<long long>(frameWidth),
               static_cast<long long>(frameHeight), static_cast<long long>(size));
        return;
    }
    Area drawn;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        State& s = *m_state;
        // Clipped under the lock, because the size may change until then.
        drawn = clip(frame, s.width, s.height);
        if (drawn.empty())
            return;
        const unsigned char* source = data->Data();
        const int64_t count = drawn.x1 - drawn.x0;
        for (int64_t y = drawn.y0; y < drawn.y1; ++y) {
            // Offsets count from the unclipped frame: for one 100 wide at (-10, -2), picture row 0
            // starts 2 * 100 + 10 = 210 pixels in, at byte 840.
            const unsigned char* row = source + ((y - frame.y0) * frameWidth + (drawn.x0 - frame.x0)) * 4;
            uint32_t* target = s.pixels.data() + (s.height - 1 - y) * s.width + drawn.x0;
            blitRow(row, target, count);
        }
    }
    State::markChanged(m_state, drawn);
}

void FOCRemoteStreamCanvas::repaint(const FPictureRect& rect)
{
    Area area;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        const State& s = *m_state;
        // Tested first, since wholeRect would refuse the width of -1.
        if (rect.x == 0 && rect.y == 0 && rect.width == -1 && rect.height == -1) {
            area = Area{0, 0, s.width, s.height};
        } else if (wholeRect(rect, area)) {
            area = clip(area, s.width, s.height);
        } else {
            return;
        }
    }
    if (!area.empty())
        State::markChanged(m_state, area);
}

void FOCRemoteStreamCanvas::mousePosition(double x, double y)
{
    Area area;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        State& s = *m_state;
        // The area is taken before and after the move, so the repaint both clears the old place
        // and paints the new one.
        area = s.cursorAreaLocked();
        // Stored unchecked: a position that is not finite simply makes the cursor cover nothing.
        s.cursor.x = x;
        s.cursor.y = y;
        area = unite(area, s.cursorAreaLocked());
    }
    if (!area.empty())
        State::markChanged(m_state, area);
}

void FOCRemoteStreamCanvas::mouseVisible(bool visible)
{
    Area area;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        State& s = *m_state;
        area = s.cursorAreaLocked();
        s.cursor.visible = visible;
        // Only the visible state has an area, so the union is the cursor's place whether it
        // appears or disappears.
        area = unite(area, s.cursorAreaLocked());
    }
    if (!area.empty())
        State::markChanged(m_state, area);
}

void FOCRemoteStreamCanvas::cursorData(const TFBinary<unsigned char>* pixels, double width, double height,
                                       double hotSpotX, double hotSpotY)
{
    int64_t w = 0, h = 0;
    if (!admittedSize(width, height, w, h) || !std::isfinite(hotSpotX) || !std::isfinite(hotSpotY)) {
        CNSLog("Remote cursor of %.0f x %.0f pixels refused: the cursor stays", width, height);
        return;
    }
    const int64_t size = pixels != nullptr ? pixels->Size() : 0;
    // The same test as for frames; w is at least 1 here, and a null buffer is refused because h is
    // too.
    if (size / 4 / w < h) {
        CNSLog("Remote cursor of %lld x %lld pixels has %lld bytes: the cursor stays", static_cast<long long>(w),
               static_cast<long long>(h), static_cast<long long>(size));
        return;
    }
    std::vector<uint32_t> shape(static_cast<size_t>(w * h));
    // Taken as sent, with neither key nor forced alpha, and not turned over. Bytes beyond the
    // shape are ignored.
    std::memcpy(shape.data(), pixels->Data(), shape.size() * 4);
    Area area;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        State& s = *m_state;
        area = s.cursorAreaLocked();
        s.cursor.width = static_cast<int>(w);
        s.cursor.height = static_cast<int>(h);
        s.cursor.hotSpotX = hotSpotX;
        s.cursor.hotSpotY = hotSpotY;
        // Size, hot spot and pixels change under one lock, so cursor() never returns a shape that
        // disagrees with its size.
        s.cursor.pixels = std::move(shape);
        area = unite(area, s.cursorAreaLocked());
    }
    if (!area.empty())
        State::markChanged(m_state, area);
}

void FOCRemoteStreamCanvas::setRepaintHandler(RepaintHandler handler)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->handler = std::move(handler);
}

int FOCRemoteStreamCanvas::width() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return static_cast<int>(m_state->width);
}

int FOCRemoteStreamCanvas::height() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return static_cast<int>(m_state->height);
}

FOCRemoteStreamCanvas::Picture FOCRemoteStreamCanvas::picture() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    const State& s = *m_state;
    Picture out;
    out.width = static_cast<int>(s.width);
    out.height = static_cast<int>(s.height);
    out.pixels.resize(s.pixels.size());
    for (int64_t y = 0; y < s.height; ++y)
        std::memcpy(out.pixels.data() + y * s.width, s.pixels.data() + (s.height - 1 - y) * s.width,
                    static_cast<size_t>(s.width) * 4);
    return out;
}

bool FOCRemoteStreamCanvas::copyPicture(uint32_t* target, int width, int height, int64_t stride,
                                        const FPictureRect& area) const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    const State& s = *m_state;
    // Compared under the lock, because a new picture size may have arrived since the caller
    // measured its target.
    if (!target || s.width != width || s.height != height || stride < width)
        return false;
    // Still true: the sizes agree, there is just nothing to copy.
    if (!std::isfinite(area.x) || !std::isfinite(area.y) || !std::isfinite(area.width) || !std::isfinite(area.height))
        return true;
    // Clamped as doubles: the area may lie anywhere.
    const auto edge = [](double v, int64_t low, int64_t high) {
        return static_cast<int64_t>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
    };
    const int64_t x0 = edge(std::floor(area.x), 0, s.width);
    const int64_t y0 = edge(std::floor(area.y), 0, s.height);
    // The lower limit x0 keeps the count from going negative. Rounding outwards takes in partly
    // covered pixels: x 1.5 with width 2 copies columns 1 to 3. A sum that overflows to infinity
    // is clamped as well.
    const int64_t x1 = edge(std::ceil(area.x + area.width), x0, s.width);
    const int64_t y1 = edge(std::ceil(area.y + area.height), y0, s.height);
    for (int64_t y = y0; y < y1; ++y)
        std::memcpy(target + y * stride + x0, s.pixels.data() + (s.height - 1 - y) * s.width + x0,
                    static_cast<size_t>(x1 - x0) * 4);
    return true;
}

void FOCRemoteStreamCanvas::withSurface(const std::function<void(FWinDIBSurface*)>& reader) const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    // The lock stays held during the call, so a reader that calls a locking method of this canvas
    // would block on itself.
    reader(m_state->surface.get());
}

FOCRemoteStreamCanvas::Cursor FOCRemoteStreamCanvas::cursor() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->cursor;
}

}  // namespace FSpace
