#pragma once

// The viewer's renderer of remote pictures: it draws nothing itself but keys
// the alpha of 32-bit frames, turns cursor records into pixels and forwards
// everything to the attached stream sink. It keeps the picture as drawn so
// far, so that a sink (or a sink's view) that comes after the picture began
// is given its size, pixels and cursor at once instead of a grey view until
// the sharer's screen changes size.
//
// Threads: the engine calls the renderer operations on its receiving thread.
// set_objc_remote_stream and remove_objc_remote_stream may come from another
// thread: m_sinkMutex guards the sink pointer and is held while a message is
// forwarded, so that once remove_objc_remote_stream returns the removed sink
// is never called again. The stored values (m_stateMutex) may be read from
// any thread.

#include <mutex>
#include <vector>

#include "FEngineImageRenderer.h"
#include "FRemoteStreamSink.h"
#include "FWinTypes.h"

namespace FSpace {

class osx_renderer : public FEngineImageRenderer {
public:
    osx_renderer();
    ~osx_renderer() override = default;

    // Replaces any sink attached before; the sink is not owned. A picture
    // begun before is sent to the new sink at once (as replayTo).
    void set_objc_remote_stream(FRemoteStreamSink* stream);
    // When stream is the attached sink: sends it the current size, the
    // picture drawn so far (one frame of the whole picture, then a repaint
    // of it), the mouse visibility and the last cursor; nothing before the
    // first Initialize. For a sink whose view changed. Not from inside a
    // sink method (the attachment lock is held while a message is sent).
    void replayTo(FRemoteStreamSink* stream);
    // Detaches the attached sink only when stream equals it (sink equality).
    void remove_objc_remote_stream(FRemoteStreamSink* stream);
    // Detaches the attached sink only when it is this very object: what a
    // sink going away calls, so that it never takes an equal successor along.
    void release_remote_stream_sink(FRemoteStreamSink* stream);
    // The cursor whose shape was last forwarded.
    FRef<FWinCursor> cursor() const;

    void Initialize(int width, int height, FEngineImageColorMode mode) override;
    void Destroy() override {}
    int xRes() const override;
    int yRes() const override;
    FEngineImageColorMode ColorMode() const override;
    FWinColor TransparentColor32() const override;
    void TransparentColor32(FWinColor colour) override;
    unsigned short TransparentColor16() const override;
    void TransparentColor16(unsigned short colour) override;
    // In colour mode 32 each whole 4-byte pixel of the buffer gets its fourth
    // byte set: 0 for the key bytes FE FF FF 00, else FF (in place). Other
    // modes leave the buffer as it is. clip is not used.
    void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect* clip) override;
    void PutFrameData(FRef<TFBinary<unsigned char>>, FWinRect*) override {}
    void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data, FWinRect rect) override;
    void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data) override;
    bool MouseVisible() const override;
    void MouseVisible(bool visible) override;
    FWinCoords MousePos() const override { return FWinCoords{}; }
    void MousePos(FWinCoords pos) override;
    // Records that do not read as a cursor, invalid or empty cursors and
    // cursors beyond the picture bound are dropped; the stored cursor stays.
    void PutCursorData(FRef<TFBinary<unsigned char>> shape) override;
    // The record that made the stored cursor; empty for the initial one.
    FRef<TFBinary<unsigned char>> GetCursor() override;
    FRef<FWinSurface> Surface() const override;
    void Surface(FRef<FWinSurface> surface) override;
    void Repaint() override;
    void Repaint(FWinRect rect) override;
    int getCurrentScreen() override { return 0; }
    FEngineImageRenderMode RenderMode() const override { return FEngineImageRenderMode{}; }
    void RenderMode(FEngineImageRenderMode) override {}
    FWinColor UnusedAreaColor() const override { return FWinColor(0u); }
    void UnusedAreaColor(FWinColor) override {}
    FWinColor NoDataColor() const override { return FWinColor(0u); }
    void NoDataColor(FWinColor) override {}
    int ScrollX() const override { return 0; }
    void ScrollX(int) override {}
    int ScrollY() const override { return 0; }
    void ScrollY(int) override {}
    void PutMonitorThumbnail(FRef<TFBinary<unsigned char>> thumbnail) override;
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail() override { return FRef<TFBinary<unsigned char>>(); }
    FWinCoords TransformMouseCoords(FWinCoords coords) override { return coords; }
    void writeMessage(FGStr<wchar_t>) override {}

    // The rectangle as origin (left, top) and size (right − left + 1,
    // bottom − top + 1), y running downwards.
    static FPictureRect toRect(const FWinRect& rect);
    // The alpha keying of PutFrameData in colour mode 32.
    static void keyAlpha(TFBinary<unsigned char>& pixels);

private:
    template <class Send>
    void forward(Send send);
    // Under m_sinkMutex, to the attached sink.
    void replayLocked(FRemoteStreamSink& sink);
    // Copies a keyed frame into the kept picture (under m_stateMutex).
    void keepFrame(const TFBinary<unsigned char>& data, const FWinRect& rect);

    mutable std::mutex m_sinkMutex;
    FRemoteStreamSink* m_stream = nullptr;

    mutable std::mutex m_stateMutex;  // guards the members below
    FRef<FWinSurface> m_surface;
    FWinColor m_transparentColor32{0xFE, 0xFF, 0xFF, 0};
    unsigned short m_transparentColor16 = 1;
    FEngineImageColorMode m_colorMode = FEngineImageColorMode32;
    double m_xRes = 0;
    double m_yRes = 0;
    bool m_mouseVisible = false;
    FRef<FWinCursor> m_cursor;
    FRef<TFBinary<unsigned char>> m_cursorRecord;
    // The picture as drawn: 32-bit pixels, rows from the top, of the size
    // last initialised (empty before, and for a size the limits refuse).
    std::vector<unsigned char> m_picture;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
    // The cursor pixels last forwarded, for a late sink.
    FRef<TFBinary<unsigned char>> m_cursorPixels;
    unsigned int m_cursorWidth = 0;
    unsigned int m_cursorHeight = 0;
    double m_cursorHotX = 0;
    double m_cursorHotY = 0;
};

}  // namespace FSpace
