#pragma once

#include "FEngineTypes.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FWinDIBSurface.h"

namespace FSpace {

// The viewer's platform layer that draws received pictures and the remote
// cursor. A decompressor feeds it from the session's receiving thread; the
// user interface reads it from its own thread.
class FEngineImageRenderer {
public:
    virtual ~FEngineImageRenderer() = default;

    // Prepares a new picture of that size; what was drawn is gone.
    virtual void Initialize(int width, int height, FEngineImageColorMode mode) = 0;
    virtual void Destroy() = 0;
    virtual int xRes() const = 0;
    virtual int yRes() const = 0;
    virtual FEngineImageColorMode ColorMode() const = 0;
    virtual FWinColor TransparentColor32() const = 0;
    virtual void TransparentColor32(FWinColor colour) = 0;
    virtual unsigned short TransparentColor16() const = 0;
    virtual void TransparentColor16(unsigned short colour) = 0;
    // Draws 32-bit pixels (rect's width × height, rows from the top) into
    // rect; key-colour pixels are transparent. Parts outside the picture, or
    // a buffer shorter than the rectangle, are not drawn.
    virtual void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect rect, FWinRect* clip) = 0;
    virtual void PutFrameData(FRef<TFBinary<unsigned char>> data, FWinRect* rect) = 0;
    virtual void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data, FWinRect rect) = 0;
    virtual void PutFrameDataOpaque(FRef<TFBinary<unsigned char>> data) = 0;
    virtual bool MouseVisible() const = 0;
    virtual void MouseVisible(bool visible) = 0;
    virtual FWinCoords MousePos() const = 0;
    virtual void MousePos(FWinCoords pos) = 0;
    virtual void PutCursorData(FRef<TFBinary<unsigned char>> shape) = 0;
    virtual FRef<TFBinary<unsigned char>> GetCursor() = 0;
    virtual FRef<FWinSurface> Surface() const = 0;
    virtual void Surface(FRef<FWinSurface> surface) = 0;
    virtual void Repaint() = 0;
    virtual void Repaint(FWinRect rect) = 0;
    virtual int getCurrentScreen() = 0;
    virtual FEngineImageRenderMode RenderMode() const = 0;
    virtual void RenderMode(FEngineImageRenderMode mode) = 0;
    virtual FWinColor UnusedAreaColor() const = 0;
    virtual void UnusedAreaColor(FWinColor colour) = 0;
    virtual FWinColor NoDataColor() const = 0;
    virtual void NoDataColor(FWinColor colour) = 0;
    virtual int ScrollX() const = 0;
    virtual void ScrollX(int x) = 0;
    virtual int ScrollY() const = 0;
    virtual void ScrollY(int y) = 0;
    virtual void PutMonitorThumbnail(FRef<TFBinary<unsigned char>> thumbnail) = 0;
    virtual FRef<TFBinary<unsigned char>> GetMonitorThumbnail() = 0;
    virtual FWinCoords TransformMouseCoords(FWinCoords coords) = 0;
    virtual void writeMessage(FGStr<wchar_t> text) = 0;
};

}  // namespace FSpace
