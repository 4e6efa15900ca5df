/*
 * Supplies the 16-byte aligned allocation of codec objects and the plain decoder functions, which
 * check their pointer and forward to the interface. H264DecInit comes first, then packets, then
 * H264DecRelease.
 */
#include "IFCodec.h"

#include <cstdlib>

namespace com::morvane::h264 {

void* CAligned16::operator new(std::size_t size)
{
    void* p = nullptr;
    // A zero size may yield a null pointer, so one byte is requested instead.
    if (posix_memalign(&p, 16, size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return p;
}

void CAligned16::operator delete(void* p) noexcept { std::free(p); }

} // namespace com::morvane::h264

void H264DecRelease(com::morvane::h264::IFDecoder** handle)
{
    if (handle == nullptr)
        return;
    // Deleting null does nothing, so a second release is harmless.
    delete *handle;
    *handle = nullptr;
}

int H264DecInit(com::morvane::h264::IFDecoder** out, void* user, com::morvane::h264::PFNDecFrame callback,
                com::morvane::h264::EPacketType packetType)
{
    using namespace com::morvane::h264;
    if (out == nullptr)
        return err::DecoderState;
    *out = nullptr;
    if (const int code = IFDecoderCreate(out))
        return code;
    // If Init fails, *out still holds the decoder and the caller must release it.
    return (*out)->Init(user, callback, packetType);
}

int H264DecDecodePacket(com::morvane::h264::IFDecoder* decoder, unsigned char* data, int length)
{
    if (decoder == nullptr)
        return com::morvane::h264::err::DecoderState;
    return decoder->DecodePacket(data, length);
}
