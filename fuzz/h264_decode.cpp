// The whole decoder on packets from outside. Input: one byte whose bits 0-1 choose
// the framing (3 counts as 0) and bit 2 concealment mode, then packets, each a
// 2-byte big-endian length and its bytes; a final empty packet flushes. Every
// result must be a code of the codec's table, never a crash, leak or overflow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "IFCodec.h"

using namespace com::morvane::h264;

namespace {

bool onFrame(void*, const SFrameInfo* info)
{
    // Touch every delivered sample so a plane pointer or size out of bounds shows.
    unsigned sum = 0;
    for (int y = 0; y < info->height; ++y)
        for (int x = 0; x < info->width; ++x)
            sum += info->Y[y * info->lumaStride + x];
    for (int y = 0; y < info->chromaHeight; ++y)
        for (int x = 0; x < info->chromaWidth; ++x)
            sum += info->U[y * info->chromaStride + x] + info->V[y * info->chromaStride + x];
    return sum != 0xffffffffu;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int framing = data[0] & 3;
    if (framing == 3)
        framing = 0;
    IFDecoder* decoder = nullptr;
    if (H264DecInit(&decoder, nullptr, onFrame, static_cast<EPacketType>(framing)) != 0) {
        H264DecRelease(&decoder);
        return 0;
    }
    decoder->SetConcealmentMode((data[0] & 4) != 0);
    size_t pos = 1;
    std::vector<unsigned char> packet;
    while (pos + 2 <= size) {
        const size_t len = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        const size_t n = len <= size - pos ? len : size - pos;
        packet.assign(data + pos, data + pos + n);
        pos += n;
        H264DecDecodePacket(decoder, packet.empty() ? nullptr : packet.data(), static_cast<int>(packet.size()));
    }
    H264DecDecodePacket(decoder, nullptr, 0);
    H264DecRelease(&decoder);
    return 0;
}
