#pragma once

// The viewer-side receiver of what the remote picture renderer forwards: the
// stream object of a viewed sharer implements it and passes the calls on to
// the user interface's rendering delegate.
//
// Threads: every method is called on the engine's receiving thread, under the
// renderer's attachment lock: a sink never attaches to or detaches from a
// renderer inside these methods, and moves drawing work to the main thread
// itself.

#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "CountedBitmap.h"

namespace FSpace {

class FRemoteStreamSink {
public:
    virtual ~FRemoteStreamSink() = default;

    virtual void initializeDisplaySize(double width, double height) = 0;
    // 32-bit pixels, rows from the top, filling position; the buffer is the
    // decoder's, handed on without a copy, its fourth bytes the alpha keys.
    virtual void putFrameData(FRef<TFBinary<unsigned char>> data, const FPictureRect& position) = 0;
    virtual void mouseVisible(bool visible) = 0;
    virtual void mousePosition(double x, double y) = 0;
    // width × height 32-bit pixels, the sink's to keep.
    virtual void cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height, double hotSpotX,
                            double hotSpotY) = 0;
    // (0, 0, −1, −1) is the whole picture.
    virtual void repaint(const FPictureRect& rect) = 0;
    virtual void receivedMonitorThumb(FRef<TFBinary<unsigned char>> thumbnail) = 0;
    // Equal sinks stand for the same remote stream (the engine's key).
    virtual bool isEqual(const FRemoteStreamSink* other) const = 0;
};

}  // namespace FSpace
