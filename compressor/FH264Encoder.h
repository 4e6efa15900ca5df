#pragma once

// The camera's H.264 encoder: one picture, given as a 32-bit surface or as a
// planar 4:2:0 camera sample, becomes the NAL units of one coded frame, handed
// out as a list of packets or packed into a frame buffer.
//
// Frame buffer: records of a 4-byte little-endian length and one NAL unit as
// the codec delivered it (no start code); every frame ends with one record of
// length 0, the codec's end-of-frame call.
//
// Threads: encode calls may come from any thread; the lock (the base) is held
// from converting a surface (into a buffer reused for every frame) or clearing
// the packets to handing them out, and the codec's packet callback runs inside
// it; a surface's own lock is taken inside it. Packing and trace writes run
// outside the lock: one thread uses an encoder at a time (the camera's capture
// thread).

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "FH264Trace.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FWinDIBSurface.h"

namespace com::morvane::h264 {
class IFEncoder;
}

namespace FSpace {

// One camera picture as the platform's capture hands it over: a V4L2 YU12
// buffer (three planes, packed rows expected), or one plane of 32-bit pixels
// whose byte order the format code names, rows strides[0] bytes apart.
struct FCameraSample {
    // Format codes: V4L2's fourcc of planar 4:2:0, and the two packed forms
    // of the camera frameworks (bytes A R G B, and B G R A).
    static constexpr uint32_t FormatYU12 = 0x32315559;  // 'Y' 'U' '1' '2', first byte lowest
    static constexpr uint32_t FormatARGB32 = 32;
    static constexpr uint32_t FormatBGRA = 0x42475241;  // 'BGRA', first byte highest

    uint32_t format = FormatYU12;
    int planeCount = 0;
    const unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
};

class FH264Encoder : public FThreadLock_T<pthread_mutex_t> {
public:
    using Packets = FList<FRef<TFBinary<unsigned char>>>;

    // An initialisation the codec refuses (odd or zero size) is logged; the
    // object exists and every encode call then returns -1.
    FH264Encoder(int width, int height, unsigned char level);
    virtual ~FH264Encoder();
    FH264Encoder(const FH264Encoder&) = delete;
    FH264Encoder& operator=(const FH264Encoder&) = delete;

    // 0, the codec's error code or -1. On success out is replaced by the
    // frame's packets; the surface must be 32-bit and at least the encoder's
    // size (its first rows in memory order are read).
    int encodeFrame(FWinDIBSurface& picture, Packets& out, bool keyFrame);
    // As above; on success the frame buffer is appended to out (and traced),
    // on failure out is untouched.
    int encodeFrame(FWinDIBSurface& picture, TFBinary<unsigned char>& out, bool keyFrame);
    // A sample must have 3 planes of packed rows (strides width, width/2,
    // width/2) at the encoder's size; any other is refused with -1.
    int encodeFrameBuffer(const FCameraSample& sample, Packets& out, bool keyFrame);
    int encodeFrameBuffer(const FCameraSample& sample, TFBinary<unsigned char>& out, bool keyFrame);

    // Closes an open trace and opens a new file named from
    // "EncodedVideo-<id>-<width>x<height>-<level>.".
    void traceOutputWithId(int id);
    void stopTracing();
    bool isDllLoaded() const { return true; }

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Quality() const { return m_level; }

    static bool s_callbackEncoder(void* user, const unsigned char* data, int length);
    // 4:2:0 chroma of a full-resolution plane with rows of width samples:
    // (width/2) × (height/2) truncated means of the 2×2 blocks into out.
    static void halveChroma(const unsigned char* full, int width, int height, unsigned char* out);

protected:
    // The codec's encoder, for tests that set it up beyond the simple preset;
    // null when the codec made none.
    com::morvane::h264::IFEncoder* codecEncoder() const { return m_encoder; }

private:
    bool callbackEncoder(const unsigned char* data, int length);
    // Under the lock: the codec's call and its result: the encoder's state is not safe across threads.
    int encodePlanes(const unsigned char* y, const unsigned char* u, const unsigned char* v, bool keyFrame,
                     Packets& out);
    // Appends the frame buffer of the packets to out and traces it.
    void pack(const Packets& packets, TFBinary<unsigned char>& out);

    com::morvane::h264::IFEncoder* m_encoder = nullptr;
    Packets m_packets;
    int m_width = 0;
    int m_height = 0;
    unsigned char m_level = 0;
    FH264Trace m_trace;
    bool m_ready = false;  // the codec accepted the initialisation
    // A surface's picture as the codec reads it, reused for every frame (under the lock).
    std::vector<unsigned char> m_planes;
};

}  // namespace FSpace
