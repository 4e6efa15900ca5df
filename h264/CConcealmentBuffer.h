#pragma once

// The last picture the decoder finished, held by a counted reference to its
// block, and the copy that fills macroblocks that never arrived from it.

#include <cstdint>

#include "CPicture.h"
#include "ReconPic.h"

namespace com::morvane::h264 {

class CConcealmentBuffer {
public:
    CConcealmentBuffer() = default;
    ~CConcealmentBuffer() { reset(); }
    CConcealmentBuffer(const CConcealmentBuffer&) = delete;
    CConcealmentBuffer& operator=(const CConcealmentBuffer&) = delete;

    void reset();
    void updateWithLastDecodedPicture(const CPicture* pic);
    // Fills macroblock mbAddr of the picture recon writes (its position already
    // there): the co-located macroblock of the held picture when it has the same
    // size, else grey (128), dropping the held one.
    void concealMB(ReconPic_MT* recon, unsigned mbAddr);
    // Makes pic a copy of the held picture (a substitute for a missing frame);
    // false when nothing of the centre's size is held.
    bool useAsFrameBuffer(CPicture* pic) const;

    bool empty() const { return m_block == nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    unsigned char* m_block = nullptr;
    unsigned char* m_Y = nullptr;
    unsigned char* m_U = nullptr;
    unsigned char* m_V = nullptr;
    int32_t m_lumaStride = 0;
    int32_t m_chromaStride = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

} // namespace com::morvane::h264
