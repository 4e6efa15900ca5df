#pragma once

// What a viewer's stream object hands on to the user interface: the decoded
// pictures, repaint areas, the remote cursor and the sharer's monitor
// thumbnails. The user interface implements it (FOCRemoteStreamCanvas is the
// toolkit-free implementation it can wrap) and sets it as the stream's
// rendering delegate.
//
// Threads: every method is called on the engine's receiving thread, never
// with a lock of the stream held; an implementation moves drawing to the main
// loop itself. Buffers are the decoder's, counted and not copied: an
// implementation that keeps their contents past the call copies them.

#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "CountedBitmap.h"

namespace FSpace {

class FOCEngineRemoteStream;

class FOCRemoteStreamDelegate {
public:
    using Buffer = FRef<TFBinary<unsigned char>>;

    virtual ~FOCRemoteStreamDelegate() = default;

    // The sharer's screen has this size (whole pixels); a new picture starts.
    virtual void remoteStream_initializeSize(FOCEngineRemoteStream& stream, double width, double height) = 0;
    // 32-bit pixels (bytes blue, green, red, alpha), rows from the top, filling
    // position; the value 0x00FFFFFE marks a pixel that did not change.
    virtual void remoteStream_putFrameData_position(FOCEngineRemoteStream& stream, const Buffer& data,
                                                    const FPictureRect& position) = 0;
    // (0, 0, −1, −1) is the whole picture.
    virtual void remoteStream_repaint(FOCEngineRemoteStream& stream, const FPictureRect& rect) = 0;
    virtual void remoteStream_mousePosition(FOCEngineRemoteStream& stream, double x, double y) = 0;
    virtual void remoteStream_mouseVisible(FOCEngineRemoteStream& stream, bool visible) = 0;
    // width × height 32-bit pixels of the cursor shape.
    virtual void remoteStream_cursorData_size_hotSpot(FOCEngineRemoteStream& stream, const Buffer& pixels,
                                                      double width, double height, double hotSpotX,
                                                      double hotSpotY) = 0;
    // The sharer's monitor data; an implementation that shows no thumbnails
    // leaves it.
    virtual void remoteStream_receivedMonitorThumb(FOCEngineRemoteStream& /*stream*/, const Buffer& /*thumbnail*/) {}
};

}  // namespace FSpace
