/*
 * Takes in a remote session's picture, pointer and cursor updates, keeps the latest of each, and
 * passes them to at most one attached sink. Most updates first change the kept state under
 * m_stateMutex, release it, then reach the sink through forward, which holds m_sinkMutex during
 * the call. A sink attached late is brought up to date from the kept state by replayLocked. Where
 * both locks are needed, m_sinkMutex is taken first; taking them the other way round could
 * deadlock. Neither lock is recursive, so a sink must not attach, detach or ask for a replay from
 * inside a callback.
 */
#include "osx_renderer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "FWinDIBSurface.h"

namespace FSpace {

using Guard = std::lock_guard<std::mutex>;

// Starts with an empty cursor rather than null, because PutCursorData dereferences the stored
// cursor to compare it with the first shape that arrives.
osx_renderer::osx_renderer() : m_cursor(new FWinCursor(nullptr)) {}

// Attaching and replaying happen under one lock, so no forwarded update can reach the new sink
// ahead of the replay. An update already stored but not yet forwarded at that moment reaches the
// sink twice, once in the replay and once by itself. Null detaches the current sink.
void osx_renderer::set_objc_remote_stream(FRemoteStreamSink* stream)
{
    Guard g(m_sinkMutex);
    m_stream = stream;
    if (m_stream != nullptr)
        replayLocked(*m_stream);
}

// Does nothing unless the stream is still the attached one. The comparison uses the pointer alone,
// so a sink detached in the meantime is not called.
void osx_renderer::replayTo(FRemoteStreamSink* stream)
{
    Guard g(m_sinkMutex);
    if (stream != nullptr && stream == m_stream)
        replayLocked(*m_stream);
}

// The caller holds m_sinkMutex. The state is gathered into locals first and the sink is called
// after m_stateMutex is released, so a callback can use getters such as xRes without locking
// itself out. The size goes first, then the picture with its repaint, then the pointer.
void osx_renderer::replayLocked(FRemoteStreamSink& sink)
{
    int width = 0, height = 0;
    bool visible = false;
    FRef<TFBinary<unsigned char>> picture, cursor;
    unsigned int cursorWidth = 0, cursorHeight = 0;
    double hotX = 0, hotY = 0;
    {
        Guard g(m_stateMutex);
        width = static_cast<int>(m_xRes);
        height = static_cast<int>(m_yRes);
        if (width <= 0 || height <= 0)
            return;  // no picture begun yet: the first Initialize tells the sink
        // A copy: the sink draws from it after this lock is let go, while
        // the receiving thread may change the kept picture.
        if (!m_picture.empty())
            picture = FRef<TFBinary<unsigned char>>(
                new TFBinary<unsigned char>(m_picture.data(), static_cast<long>(m_picture.size())));
        visible = m_mouseVisible;
        // Shared, not copied like the picture: PutCursorData replaces this buffer with a new one
        // instead of writing into it.
        cursor = m_cursorPixels;
        cursorWidth = m_cursorWidth;
        cursorHeight = m_cursorHeight;
        hotX = m_cursorHotX;
        hotY = m_cursorHotY;
    }
    sink.initializeDisplaySize(width, height);
    if (picture) {
        sink.putFrameData(picture, FPictureRect{0, 0, static_cast<double>(width), static_cast<double>(height)});
        sink.repaint(FPictureRect{0, 0, -1, -1});
    }
    if (visible)
        sink.mouseVisible(true);
    if (cursor)
        sink.cursorData(cursor, cursorWidth, cursorHeight, hotX, hotY);
}

void osx_renderer::remove_objc_remote_stream(FRemoteStreamSink* stream)
{
    Guard g(m_sinkMutex);
    if (stream != nullptr && stream->isEqual(m_stream))
        m_stream = nullptr;
}

// Matches by address only and never calls into the stream, unlike the removal above, which asks
// isEqual. Since forward holds the same lock while it sends, no forwarded call to this sink is
// still running once this returns.
void osx_renderer::release_remote_stream_sink(FRemoteStreamSink* stream)
{
    Guard g(m_sinkMutex);
    if (stream == m_stream)
        m_stream = nullptr;
}

// Runs send on the attached sink, or drops it when there is none. The lock stays held for the
// whole call so that the sink can't be detached halfway; a slow sink therefore delays attaching
// and detaching. Call it without m_stateMutex held.
template <class Send>
void osx_renderer::forward(Send send)
{
    Guard g(m_sinkMutex);
    if (m_stream != nullptr)
        send(*m_stream);
}

FRef<FWinCursor> osx_renderer::cursor() const
{
    Guard g(m_stateMutex);
    return m_cursor;
}

void osx_renderer::Initialize(int width, int height, FEngineImageColorMode mode)
{
    OCNSLog("Renderer Initialize: %d/%d color_mode: %d", width, height, static_cast<int>(mode));
    {
        Guard g(m_stateMutex);
        m_colorMode = mode;
        m_xRes = width;
        m_yRes = height;
        // A new picture begins black, as the sink's does.
        std::vector<unsigned char>().swap(m_picture);
        // Zero dimensions go with an empty m_picture. They stay so when the limits refuse the
        // size: keepFrame then stores nothing, while m_xRes and m_yRes still hold the requested
        // size and the sink is still told of it.
        m_pictureWidth = m_pictureHeight = 0;
        if (width > 0 && height > 0 && FPictureLimits().admits(width, height)) {
            m_picture.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
            m_pictureWidth = width;
            m_pictureHeight = height;
        }
    }
    forward([&](FRemoteStreamSink& sink) { sink.initializeDisplaySize(width, height); });
}

int osx_renderer::xRes() const
{
    Guard g(m_stateMutex);
    return static_cast<int>(m_xRes);
}

int osx_renderer::yRes() const
{
    Guard g(m_stateMutex);
    return static_cast<int>(m_yRes);
}

FEngineImageColorMode osx_renderer::ColorMode() const
{
    Guard g(m_stateMutex);
    return m_colorMode;
}

FWinColor osx_renderer::TransparentColor32() const
{
    Guard g(m_stateMutex);
    return m_transparentColor32;
}

void osx_renderer::TransparentColor32(FWinColor colour)
{
    Guard g(m_stateMutex);
    m_transparentColor32 = colour;
}

unsigned short osx_renderer::TransparentColor16() const
{
    Guard g(m_stateMutex);
    return m_transparentColor16;
}

void osx_renderer::TransparentColor16(unsigned short colour)
{
    Guard g(m_stateMutex);
    m_transparentColor16 = colour;
}

// The right and bottom edges are inclusive, hence the + 1: left 0 and right 1919 give a width of
// 1920. Widening to 64 bits first keeps the subtraction from overflowing for edges at the far ends
// of int.
FPictureRect osx_renderer::toRect(const FWinRect& rect)
{
    return FPictureRect{static_cast<double>(rect.left), static_cast<double>(rect.top),
                        static_cast<double>(int64_t{rect.right} - rect.left + 1),
                        static_cast<double>(int64_t{rect.bottom} - rect.top + 1)};
}

// Rewrites alpha in place: a pixel with the exact bytes FE FF FF 00 stays transparent and every
// other one becomes opaque, so FE FF FF 80 ends as FE FF FF FF. A second run over the same buffer
// changes nothing.
void osx_renderer::keyAlpha(TFBinary<unsigned char>& pixels)
{
    unsigned char* p = pixels.Data();
    // Whole pixels only: trailing bytes of a buffer that is no multiple of four stay.
    const long end = pixels.Size() - pixels.Size() % 4;
    for (long at = 0; at < end; at += 4) {
        const bool key = p[at] == 0xFE && p[at + 1] == 0xFF && p[at + 2] == 0xFF && p[at + 3] == 0x00;
        p[at + 3] = key ? 0x00 : 0xFF;
    }
}

// Copies the part of a frame that lies inside the kept picture; the caller holds m_stateMutex. A
// frame too short for its rectangle is dropped whole: 100 × 50 pixels need 20000 bytes, and 19999
// gives 4999 pixels, then 49 rows, which is below 50.
void osx_renderer::keepFrame(const TFBinary<unsigned char>& data, const FWinRect& rect)
{
    const int64_t frameWidth = int64_t{rect.right} - rect.left + 1;
    const int64_t frameHeight = int64_t{rect.bottom} - rect.top + 1;
    // Divided, not multiplied: a peer's rectangle may be as large as 2^31 squared.
    if (m_picture.empty() || frameWidth <= 0 || frameHeight <= 0 || data.Size() / 4 / frameWidth < frameHeight)
        return;
    // Clips to half-open ranges in picture coordinates. With left -10 and right 9 the frame is 20
    // wide, x0 is 0 and x1 is 10, so each row copies 40 bytes starting at source pixel 10. The
    // source rows still advance by the full 20 pixels.
    const int64_t x0 = std::max<int64_t>(rect.left, 0), y0 = std::max<int64_t>(rect.top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{rect.right} + 1, m_pictureWidth);
    const int64_t y1 = std::min<int64_t>(int64_t{rect.bottom} + 1, m_pictureHeight);
    if (x0 >= x1 || y0 >= y1)
        return;
    const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
    for (int64_t y = y0; y < y1; ++y)
        std::memcpy(m_picture.data() + (static_cast<size_t>(y) * m_pictureWidth + x0) * 4,
                    data.Data() + ((y - rect.top) * frameWidth + (x0 - rect.left)) * 4, bytes);
}

// Alpha is keyed in the caller's own buffer before the copy is kept, so the kept picture and the
// sink get the same pixels. The sink receives the buffer even when keepFrame dropped it, and also
// when it is null.
void osx_renderer::PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect*)
{
    if (data) {
        Guard g(m_stateMutex);
        if (m_colorMode == FEngineImageColorMode32)
            keyAlpha(*data);
        keepFrame(*data, rect);
    }
    const FPictureRect position = toRect(rect);
    forward([&](FRemoteStreamSink& sink) { sink.putFrameData(data, position); });
}

void osx_renderer::PutFrameDataOpaque(FRef<TFBinary<unsigned char>>, FWinRect rect)
{
    OCNSDbgLog("PutFrameDataOpaque2: (%d, %d, %d, %d)", rect.left, rect.top, rect.right, rect.bottom);
}

void osx_renderer::PutFrameDataOpaque(FRef<TFBinary<unsigned char>>)
{
    OCNSDbgLog("PutFrameDataOpaque1");
}

bool osx_renderer::MouseVisible() const
{
    OCNSDbgLog("MouseVisible()");
    Guard g(m_stateMutex);
    return m_mouseVisible;
}

void osx_renderer::MouseVisible(bool visible)
{
    OCNSDbgLog("MouseVisible(%d)", visible ? 1 : 0);
    {
        Guard g(m_stateMutex);
        // An unchanged state is not sent again; a sink attached later learns of a visible pointer
        // from the replay.
        if (m_mouseVisible == visible)
            return;
        m_mouseVisible = visible;
    }
    forward([&](FRemoteStreamSink& sink) { sink.mouseVisible(visible); });
}

// The position is not stored, so a replay can't repeat it: a new sink learns it with the next
// move.
void osx_renderer::MousePos(FWinCoords pos)
{
    forward([&](FRemoteStreamSink& sink) {
        OCNSDbgLog("Stream: %p, mouse: (%d, %d)", static_cast<void*>(&sink), pos.x, pos.y);
        sink.mousePosition(pos.x, pos.y);
    });
}

// Decodes a serialized cursor, stores it and sends its pixels on. A shape that can't be decoded,
// is invalid or equals the stored one leaves everything as it was.
void osx_renderer::PutCursorData(FRef<TFBinary<unsigned char>> shape)
{
    OCNSDbgLog("PutCursorData");
    FRef<FWinCursor> candidate(new FWinCursor(nullptr));
    if (!shape || !candidate->deserialize(*shape)) {
        OCNSDbgLog("PutCursorData Deserialization failed!");
        return;
    }
    FRef<FWinCursor> stored = cursor();
    if (!candidate->isValid() || !(*candidate != *stored))
        return;
    FRef<FWinDIBSurface> image = candidate->Image();
    if (!image)
        return;
    const int64_t width = image->Width();
    const int64_t height = image->Height();
    // A peer's cursor is bounded like its pictures before its pixels are allocated.
    if (width * height * 4 == 0 || !FPictureLimits().admits(width, height))
        return;
    {
        Guard g(m_stateMutex);
        m_cursor = candidate;
        // Keeps its own copy of the serialized bytes for GetCursor, independent of what the caller
        // later does with the buffer.
        m_cursorRecord = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(shape->Data(), shape->Size()));
    }
    // Sized for the full image, since getPixels may lower the two sizes passed to it. A 32 × 64
    // mask comes back as 32 × 32, so 1024 of the 2048 words are used and 4096 bytes are sent.
    std::vector<unsigned int> block(static_cast<size_t>(width * height), 0u);
    unsigned int outWidth = static_cast<unsigned int>(width);
    unsigned int outHeight = static_cast<unsigned int>(height);
    image->getPixels(block.data(), &outWidth, &outHeight);
    // The size returned never exceeds the image (a mask gives half its height).
    const uint64_t used = uint64_t{outWidth} * outHeight;
    if (used > block.size())
        return;
    FRef<TFBinary<unsigned char>> out(
        new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(block.data()), static_cast<long>(used * 4)));
    const double hotX = candidate->HotspotX();
    const double hotY = candidate->HotspotY();
    {
        // The pixels are extracted without the lock, then all five fields change together, so a
        // replay can't pair a new shape with an old size or hotspot.
        Guard g(m_stateMutex);
        m_cursorPixels = out;
        m_cursorWidth = outWidth;
        m_cursorHeight = outHeight;
        m_cursorHotX = hotX;
        m_cursorHotY = hotY;
    }
    forward([&](FRemoteStreamSink& sink) { sink.cursorData(out, outWidth, outHeight, hotX, hotY); });
}

// Gives back the serialized form as it was received, not the drawn pixels. Before a first cursor
// is accepted the result is an empty buffer, not null.
FRef<TFBinary<unsigned char>> osx_renderer::GetCursor()
{
    OCNSDbgLog("GetCursor");
    Guard g(m_stateMutex);
    if (m_cursorRecord)
        return m_cursorRecord;
    return FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
}

FRef<FWinSurface> osx_renderer::Surface() const
{
    Guard g(m_stateMutex);
    return m_surface;
}

void osx_renderer::Surface(FRef<FWinSurface> surface)
{
    Guard g(m_stateMutex);
    if (surface.get() != m_surface.get())
        m_surface = std::move(surface);
}

// A width and height of -1 take the place of a real rectangle, the same value replayLocked sends
// after a full picture.
void osx_renderer::Repaint()
{
    OCNSDbgLog("Repaint");
    forward([](FRemoteStreamSink& sink) { sink.repaint(FPictureRect{0, 0, -1, -1}); });
}

void osx_renderer::Repaint(FWinRect rect)
{
    OCNSDbgLog("Repaint: (%d, %d, %d, %d)", rect.left, rect.top, rect.right, rect.bottom);
    const FPictureRect converted = toRect(rect);
    forward([&](FRemoteStreamSink& sink) { sink.repaint(converted); });
}

// Passed straight on and not kept, so a thumbnail that arrives with no sink attached is lost.
void osx_renderer::PutMonitorThumbnail(FRef<TFBinary<unsigned char>> thumbnail)
{
    OCNSDbgLog("PutMonitorThumbnail");
    forward([&](FRemoteStreamSink& sink) { sink.receivedMonitorThumb(thumbnail); });
}

}  // namespace FSpace
