#pragma once

// What the camera-video control reports to the object that owns it (the
// session bridge's video facade): the streams of the other participants and
// their decoded frames.
//
// Threads: every call comes on the session thread that received the picture,
// with no lock of the control held; the owner hands its work to its own
// thread. Frames are values over counted buffers: the owner may keep them.

#include <atomic>
#include <cstdint>

#include "ImageFrame.h"

namespace FSpace {

// A picture size in pixels.
struct FVideoSize {
    double width = 0;
    double height = 0;

    bool operator==(const FVideoSize&) const = default;
};

class FVideoControlOwner {
public:
    virtual ~FVideoControlOwner() = default;

    // Whether anyone draws frames now; without it the control builds none.
    virtual bool videoRenderingSupported() = 0;
    virtual void videoStartedFromClient(int32_t client, double width, double height) = 0;
    virtual void videoSizeChangedFromClient(int32_t client, double width, double height) = 0;
    virtual void videoReceivedFromClient(int32_t client, const VideoFrame& frame, double width, double height) = 0;
    virtual void videoStoppedFromClient(int32_t client) = 0;

    // Whether decoded camera pictures are wanted as planar frames (type 2)
    // rather than 32-bit pictures (type 0); process-wide, initially true. A
    // control reads it once, when it is made.
    static bool canProcessYUVFrames() { return s_canProcessYUVFrames.load(); }
    static void canProcessYUVFrames(bool yes) { s_canProcessYUVFrames.store(yes); }

private:
    static inline std::atomic<bool> s_canProcessYUVFrames{true};
};

}  // namespace FSpace
