#pragma once

// What the camera-video controller hands to the platform: decoded pictures of
// each participant's camera, still pictures in their coded form, and the
// starts and ends of streams. The platform's camera-video class implements it
// and passes itself to the controller.
//
// Threads: canProcessYUVFrames on the thread that makes the controller; every
// other call on the session thread that received the picture, without any
// lock of the controller held, so an implementation may call back into it.
// The pictures handed over are the callee's to keep (shared references).

#include "FH264Decoder.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FWinDIBSurface.h"

namespace FSpace {

class FEngineVideoCallback {
public:
    virtual bool canProcessYUVFrames() = 0;
    virtual void onReceivedFrame(unsigned int clientId, FRef<FYUVFrame> frame) = 0;
    virtual void onReceivedPicture(unsigned int clientId, FRef<FWinDIBSurface> picture) = 0;
    virtual void onReceivedJPEG(unsigned int clientId, FRef<TFBinary<unsigned char>> bytes, unsigned int width,
                                unsigned int height) = 0;
    // Before the first picture of a client's stream.
    virtual void onNewVideoStream(unsigned int clientId, unsigned int width, unsigned int height) = 0;
    // A client's pictures were cleared or its decoder dropped.
    virtual void onRemoveVideoStream(unsigned int clientId) = 0;
    // Not called by the controller.
    virtual void onSizeChanged(unsigned int clientId, int width, int height) = 0;
    virtual ~FEngineVideoCallback() = default;
};

}  // namespace FSpace
