/*
 * Turns length-prefixed frame buffers, or packets already split, into one picture per call by
 * feeding them to the H.264 codec. The codec does not return a picture: it calls back into the
 * object, which stores the picture in m_frame or m_surface, and decodeInto then hands it out. The
 * constructor picks which callback is registered, so the codec fills only one of the two members.
 * Splitting comes before the lock; feeding and the callbacks run inside it.
 */
#include "FH264Decoder.h"

#include <string>

#include "CNSLog.h"
#include "IFCodec.h"

using com::morvane::h264::ePacketNAL;
using com::morvane::h264::SFrameInfo;

namespace FSpace {

namespace {

// The codec's I and P pictures; others are not handed out.
bool takenType(int frameType) { return frameType == 2 || frameType == 3; }

// Copies a plane so that the picture no longer depends on the codec's memory. A null plane or a
// size of zero or less gives an empty buffer, not an empty reference.
FRef<TFBinary<unsigned char>> copyOf(const unsigned char* data, int64_t size)
{
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    if (data != nullptr && size > 0)
        out->assign(data, static_cast<long>(size));
    return out;
}

}  // namespace

FH264Decoder::FH264Decoder(bool yuv)
{
    // The codec keeps this as the user argument, which the static callbacks cast back, so the
    // object must stay in place while the codec lives.
    const int code = H264DecInit(&m_decoder, this, yuv ? s_callbackYUVDecoder : s_callbackRGBDecoder, ePacketNAL);
    m_ready = code == 0 && m_decoder != nullptr;
}

FH264Decoder::~FH264Decoder()
{
    H264DecRelease(&m_decoder);
    m_trace.close();
    m_surface = nullptr;
    m_frame = nullptr;
}

bool FH264Decoder::s_callbackYUVDecoder(void* user, const SFrameInfo* info)
{
    return info == nullptr || static_cast<FH264Decoder*>(user)->callbackYUVDecoder(*info);
}

bool FH264Decoder::s_callbackRGBDecoder(void* user, const SFrameInfo* info)
{
    return info == nullptr || static_cast<FH264Decoder*>(user)->callbackRGBDecoder(*info);
}

bool FH264Decoder::callbackYUVDecoder(const SFrameInfo& info)
{
    if (!takenType(info.frameType))
        return true;
    FRef<FYUVFrame> frame(new FYUVFrame());
    // The size is stride times rows, so row padding is copied too: a stride of 672 over 480 rows
    // gives 322560 bytes. Widening before the multiplication keeps the product from overflowing
    // int.
    frame->Y = copyOf(info.Y, static_cast<int64_t>(info.lumaStride) * info.height);
    frame->U = copyOf(info.U, static_cast<int64_t>(info.chromaStride) * info.chromaHeight);
    frame->V = copyOf(info.V, static_cast<int64_t>(info.chromaStride) * info.chromaHeight);
    frame->width = info.width;
    frame->height = info.height;
    frame->yStride = info.lumaStride;
    frame->chromaWidth = info.chromaWidth;
    frame->chromaHeight = info.chromaHeight;
    frame->chromaStride = info.chromaStride;
    // A new object each time: a frame handed out earlier is never overwritten.
    m_frame = frame;
    return true;
}

bool FH264Decoder::callbackRGBDecoder(const SFrameInfo& info)
{
    if (!takenType(info.frameType) || info.width <= 0 || info.height <= 0)
        return true;
    const int width = info.width;
    const int height = info.height;
    // A surface of the right size is written over in place, so with several pictures in one call
    // the last one wins; another size drops the reference and a new surface is made below.
    if (m_surface && (m_surface->Width() != width || m_surface->Height() != height)) {
        CNSDbgLog("callbackDecoder: Deleting FWinDIBSurface, pFrameInfo count: %d size (%d, %d) surface size: (%d, %d)",
                  info.seqNum, width, height, m_surface->Width(), m_surface->Height());
        m_surface = nullptr;
    }
    if (!m_surface)
        m_surface = FRef<FWinDIBSurface>(new FWinDIBSurface(width, height, 32, true, nullptr));
    // Rows go straight from the codec's planes into the surface.
    m_surface->importI420(info.Y, info.lumaStride, info.U, info.V, info.chromaStride);
    return true;
}

bool FH264Decoder::splitFrameBuffer(TFBinary<unsigned char>& in, Packets& out)
{
    const unsigned char* p = in.Data();
    const long size = in.Size();
    long at = 0;
    bool whole = true;
    while (at < size) {
        if (size - at < 4) {
            whole = false;
            break;
        }
        const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8
                                               | static_cast<uint32_t>(p[at + 2]) << 16
                                               | static_cast<uint32_t>(p[at + 3]) << 24);
        // n is compared with what is left after its prefix: with 10 bytes left there, 10 passes
        // and 11 ends the split. A length of zero passes and becomes an empty packet, which feed
        // reads as the end of a frame.
        if (n < 0 || n > size - at - 4) {
            whole = false;
            break;
        }
        FRef<TFBinary<unsigned char>> packet(new TFBinary<unsigned char>());
        if (n > 0)
            packet->assign(p + at + 4, n);
        out.add(packet);
        at += 4 + n;
    }
    in.clear();
    return whole;
}

bool FH264Decoder::splitTraced(TFBinary<unsigned char>& in, Packets& packets)
{
    // The trace and the size are taken first because splitFrameBuffer clears in.
    m_trace.write(in);
    const long size = in.Size();
    if (splitFrameBuffer(in, packets))
        return true;
    CNSLog("H264DecDecodePacket: frame buffer of %ld bytes does not add up after %ld packets, rest dropped", size,
           packets.getCount());
    return false;
}

int FH264Decoder::feed(const Packets& packets, const char* form)
{
    if (!m_ready)
        return -1;
    bool ended = false;  // an end-of-frame record was among them
    const long count = packets.getCount();
    for (long i = 0; i < count; ++i) {
        TFBinary<unsigned char>& packet = *packets[i];
        if (packet.Size() <= 0) {
            ended = true;
            continue;
        }
        const int code = H264DecDecodePacket(m_decoder, packet.Data(), static_cast<int>(packet.Size()));
        // The first error ends the call without the flush below; failing at index 1 of 5 packets
        // logs 3 skipped.
        if (code != 0) {
            CNSLog("H264DecDecodePacket(%s) failed: 0x%x packets skipped: %ld", form, code, count - i - 1);
            return code;
        }
    }
    // The end of the frame empties the codec's output stack, so a picture
    // that waited for its successor comes out now rather than a frame late.
    if (ended) {
        const int code = H264DecDecodePacket(m_decoder, nullptr, 0);
        if (code != 0) {
            CNSLog("H264DecDecodePacket(%s) failed: 0x%x packets skipped: %d", form, code, 0);
            return code;
        }
    }
    return 0;
}

int FH264Decoder::decodeFrame(TFBinary<unsigned char>& in, FRef<FYUVFrame>& out)
{
    Packets packets;
    // The result is not used: packets cut before a bad record are still decoded.
    splitTraced(in, packets);
    return decodeFrame(packets, out);
}

int FH264Decoder::decodeFrame(TFBinary<unsigned char>& in, FRef<FWinDIBSurface>& out)
{
    Packets packets;
    splitTraced(in, packets);
    return decodeFrame(packets, out);
}

template <class P>
int FH264Decoder::decodeInto(const Packets& packets, FRef<P>& current, FRef<P>& out, const char* form)
{
    lock();
    // Binding to out drops the picture kept from the previous call, so with an empty out a
    // non-null current after feed can only come from this call's packets. It also keeps a surface
    // handed out earlier from being written over.
    current = out;
    int result = feed(packets, form);
    if (result == 0) {
        if (!current) {
            CNSLog("H264DecDecodePacket(%s): no complete image frame in last packet", form);
            result = -1;
        } else {
            out = current;
        }
    }
    unlock();
    return result;
}

int FH264Decoder::decodeFrame(Packets packets, FRef<FYUVFrame>& out)
{
    return decodeInto(packets, m_frame, out, "FYUVFrame");
}

int FH264Decoder::decodeFrame(Packets packets, FRef<FWinDIBSurface>& out)
{
    return decodeInto(packets, m_surface, out, "WinDIBSurface");
}

void FH264Decoder::traceInputWithId(int id)
{
    const std::string prefix = "DecodedVideo-" + std::to_string(id) + ".";
    m_trace.open(prefix.c_str(), "FH264Decoder");
}

void FH264Decoder::stopTracing() { m_trace.close(); }

}  // namespace FSpace
