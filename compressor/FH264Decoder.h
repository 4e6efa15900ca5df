#pragma once

// The camera's H.264 decoder: one frame buffer (see FH264Encoder.h) or list of
// packets becomes one picture, planar (FYUVFrame) or a 32-bit surface; the
// mode is fixed at construction.
//
// Frame buffers come from peers: splitting stops at a record whose length is
// cut short, negative or larger than what remains, and nothing of it reaches
// the codec. The codec bounds the picture size.
//
// Threads: decode calls may come from any thread; the lock (the base) is held
// from binding the current picture to handing it out, and the codec's picture
// callbacks run inside it. Splitting and trace writes run outside the lock:
// one thread uses a decoder at a time (the session's receiving thread).

#include <pthread.h>

#include <cstdint>

#include "FH264Trace.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FWinDIBSurface.h"

namespace com::morvane::h264 {
class IFDecoder;
struct SFrameInfo;
}

namespace FSpace {

// One decoded picture in planar 4:2:0 form.
struct FYUVFrame {
    FRef<TFBinary<unsigned char>> Y;  // yStride × height bytes
    FRef<TFBinary<unsigned char>> U;  // chromaStride × chromaHeight bytes
    FRef<TFBinary<unsigned char>> V;  // as U
    int32_t width = 0;
    int32_t height = 0;
    int32_t yStride = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t chromaStride = 0;
};

class FH264Decoder : public FThreadLock_T<pthread_mutex_t> {
public:
    using Packets = FList<FRef<TFBinary<unsigned char>>>;

    explicit FH264Decoder(bool yuv);
    virtual ~FH264Decoder();
    FH264Decoder(const FH264Decoder&) = delete;
    FH264Decoder& operator=(const FH264Decoder&) = delete;

    // 0 with the picture in out (pass an empty reference), the codec's error
    // code, or -1 when no picture came out. The byte forms consume in. The
    // YUV forms belong to a decoder made with yuv true, the RGB forms to one
    // made with yuv false; the other forms never receive a picture.
    int decodeFrame(TFBinary<unsigned char>& in, FRef<FYUVFrame>& out);
    int decodeFrame(Packets packets, FRef<FYUVFrame>& out);
    int decodeFrame(TFBinary<unsigned char>& in, FRef<FWinDIBSurface>& out);
    int decodeFrame(Packets packets, FRef<FWinDIBSurface>& out);

    // Closes an open trace and opens a new file named from "DecodedVideo-<id>.".
    void traceInputWithId(int id);
    void stopTracing();
    bool isDllLoaded() const { return true; }

    static bool s_callbackYUVDecoder(void* user, const com::morvane::h264::SFrameInfo* info);
    static bool s_callbackRGBDecoder(void* user, const com::morvane::h264::SFrameInfo* info);

    // Cuts a frame buffer into its packets, consuming in. False when the
    // records do not add up: the packets before the bad record are in out and
    // the rest of in is dropped.
    static bool splitFrameBuffer(TFBinary<unsigned char>& in, Packets& out);

private:
    bool callbackYUVDecoder(const com::morvane::h264::SFrameInfo& info);
    bool callbackRGBDecoder(const com::morvane::h264::SFrameInfo& info);
    // Binds current to out, feeds the packets and hands the picture out, all
    // under the lock; form names the picture kind in the log lines.
    template <class P>
    int decodeInto(const Packets& packets, FRef<P>& current, FRef<P>& out, const char* form);
    // Under the lock: feeds the packets.
    int feed(const Packets& packets, const char* form);
    // Traces the whole input, then splits it (logging a bad record once).
    bool splitTraced(TFBinary<unsigned char>& in, Packets& packets);

    com::morvane::h264::IFDecoder* m_decoder = nullptr;
    FRef<FWinDIBSurface> m_surface;
    FRef<FYUVFrame> m_frame;
    FH264Trace m_trace;
    bool m_ready = false;  // the codec accepted the initialisation
};

}  // namespace FSpace
