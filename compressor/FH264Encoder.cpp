/*
 * Encodes 32-bit surfaces or three-plane camera samples as H.264 packets and can pack them into
 * one byte buffer. Both inputs end in encodePlanes, where the codec delivers its output through a
 * callback that collects copies in m_packets, and the finished list goes to the caller. pack puts
 * a length before each packet, the form FH264Decoder::splitFrameBuffer cuts apart again. The lock
 * covers the scratch planes, the packet list and the codec call; packing and its trace write come
 * after it.
 */
#include "FH264Encoder.h"

#include <cstdint>
#include <string>

#include "CNSLog.h"
#include "IFCodec.h"

using com::morvane::h264::ePacketNAL;

namespace FSpace {

FH264Encoder::FH264Encoder(int width, int height, unsigned char level)
    : m_width(width), m_height(height), m_level(level)
{
    const int code = H264EncInitSimple(&m_encoder, level, width, height, this, s_callbackEncoder, ePacketNAL);
    if (code != 0)
        CNSLog("H264 initialization failed with error code: %d", code);
    m_ready = code == 0 && m_encoder != nullptr;
}

FH264Encoder::~FH264Encoder()
{
    m_trace.close();
    m_packets.removeAll();
    // The codec sets the handle even when its initialisation failed; the
    // encoder is ours to delete either way (this also ends its slice threads).
    delete m_encoder;
    m_encoder = nullptr;
}

bool FH264Encoder::s_callbackEncoder(void* user, const unsigned char* data, int length)
{
    return static_cast<FH264Encoder*>(user)->callbackEncoder(data, length);
}

bool FH264Encoder::callbackEncoder(const unsigned char* data, int length)
{
    FRef<TFBinary<unsigned char>> packet(new TFBinary<unsigned char>());
    // The data is copied, and an empty packet is kept rather than skipped: pack writes it as a
    // bare zero length, which FH264Decoder::feed takes as the end of a frame.
    if (length > 0 && data != nullptr)
        packet->assign(data, length);
    m_packets.add(packet);
    return true;
}

int FH264Encoder::encodePlanes(const unsigned char* y, const unsigned char* u, const unsigned char* v, bool keyFrame,
                               Packets& out)
{
    lock();
    m_packets.removeAll();
    // The packets must arrive during this call, since the list is read as soon as it returns. On
    // failure out stays as the caller passed it.
    const int code = H264EncEncodeFrame(m_encoder, y, u, v, 0, keyFrame);
    int result = 0;
    if (code != 0) {
        CNSLog("H264EncEncodeFrame failed: 0x%x", code);
        result = code;
    } else if (m_packets.isEmpty()) {
        CNSLog("H264EncEncodeFrame: no complete frame generated");
        result = -1;
    } else {
        out = m_packets;
    }
    m_packets.removeAll();
    unlock();
    return result;
}

int FH264Encoder::encodeFrame(FWinDIBSurface& picture, Packets& out, bool keyFrame)
{
    if (!m_ready)
        return -1;
    // One buffer holds Y, then U, then V: 640 by 480 needs 307200 luma bytes and 76800 for each
    // chroma plane, 460800 in all. Odd sizes round the chroma dimensions down.
    const size_t luma = static_cast<size_t>(m_width) * m_height;
    const size_t chroma = static_cast<size_t>(m_width / 2) * (m_height / 2);
    lock();
    m_planes.resize(luma + 2 * chroma);
    unsigned char* y = m_planes.data();
    // The codec reads width × height luma samples: a smaller (or not 32-bit)
    // surface would be read past its end.
    if (picture.Width() != m_width || !picture.convert2I420(m_height, y, y + luma, y + luma + chroma)) {
        unlock();
        CNSLog("H264EncEncodeFrame: picture (%d, %d) does not fit the encoder (%d, %d)", picture.Width(),
               picture.Height(), m_width, m_height);
        return -1;
    }
    // encodePlanes takes the lock again, so this relies on a lock that its owner may re-enter. It
    // stays held here because y points into m_planes, which another call could resize or refill.
    const int result = encodePlanes(y, y + luma, y + luma + chroma, keyFrame, out);
    unlock();
    return result;
}

// Averages each 2 by 2 block of a packed full-size plane, rounding down: 10, 11, 12 and 14 sum to
// 47 and give 11. With an odd width or height the last column or row is left out.
void FH264Encoder::halveChroma(const unsigned char* full, int width, int height, unsigned char* out)
{
    const int cw = width / 2;
    const int ch = height / 2;
    for (int i = 0; i < ch; ++i) {
        const unsigned char* r0 = full + static_cast<size_t>(2 * i) * width;
        const unsigned char* r1 = r0 + width;
        unsigned char* d = out + static_cast<size_t>(i) * cw;
        for (int j = 0; j < cw; ++j)
            d[j] = static_cast<unsigned char>((r0[2 * j] + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1]) >> 2);
    }
}

int FH264Encoder::encodeFrameBuffer(const FCameraSample& sample, Packets& out, bool keyFrame)
{
    if (sample.planeCount != 3) {
        CNSLog("H264EncEncodeFrame: Invalid buffer format with %d planes, I420 format expected.", sample.planeCount);
        return -1;
    }
    // The codec reads packed rows of the encoder's size: anything else would be
    // read wrong or past its end.
    if (sample.width != m_width || sample.height != m_height || sample.strides[0] != m_width
        || sample.strides[1] != m_width / 2 || sample.strides[2] != m_width / 2) {
        CNSLog("H264EncEncodeFrame: sample (%d, %d) strides %d, %d, %d do not fit the encoder (%d, %d)", sample.width,
               sample.height, sample.strides[0], sample.strides[1], sample.strides[2], m_width, m_height);
        return -1;
    }
    if (!m_ready)
        return -1;
    // The sample's planes go to the codec without a copy, so they must stay valid until the call
    // returns.
    return encodePlanes(sample.planes[0], sample.planes[1], sample.planes[2], keyFrame, out);
}

void FH264Encoder::pack(const Packets& packets, TFBinary<unsigned char>& out)
{
    TFBinary<unsigned char> frame;
    for (const FRef<TFBinary<unsigned char>>& packet : packets) {
        const uint32_t n = static_cast<uint32_t>(packet->Size());
        // Low byte first, whatever the machine's own byte order: a packet of 300 bytes gets the
        // prefix 2C 01 00 00.
        const unsigned char length[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        frame.append(length, 4);
        if (n > 0)
            frame.append(packet->Data(), packet->Size());
    }
    // The trace holds the frame buffers one after the other, also when a
    // caller collects several in one buffer.
    m_trace.write(frame);
    out.append(frame.Data(), frame.Size());
}

int FH264Encoder::encodeFrame(FWinDIBSurface& picture, TFBinary<unsigned char>& out, bool keyFrame)
{
    Packets packets;
    const int result = encodeFrame(picture, packets, keyFrame);
    // Nothing is appended after a failure, so frames already collected in out stay intact.
    if (result == 0)
        pack(packets, out);
    return result;
}

int FH264Encoder::encodeFrameBuffer(const FCameraSample& sample, TFBinary<unsigned char>& out, bool keyFrame)
{
    Packets packets;
    const int result = encodeFrameBuffer(sample, packets, keyFrame);
    if (result == 0)
        pack(packets, out);
    return result;
}

void FH264Encoder::traceOutputWithId(int id)
{
    // Id 3 at 640 by 480 with level 30 gives "EncodedVideo-3-640x480-30."; the level prints as
    // digits, not as a character.
    const std::string prefix = "EncodedVideo-" + std::to_string(id) + "-" + std::to_string(m_width) + "x"
        + std::to_string(m_height) + "-" + std::to_string(m_level) + ".";
    m_trace.open(prefix.c_str(), "FH264Encoder");
}

void FH264Encoder::stopTracing() { m_trace.close(); }

}  // namespace FSpace
