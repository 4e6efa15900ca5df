#include "IFCodec.h"

#include <cstdlib>

namespace com::morvane::h264 {

void* CAligned16::operator new(std::size_t size)
{
    void* p = nullptr;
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
    delete *handle;
    *handle = nullptr;
}
