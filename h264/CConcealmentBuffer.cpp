#include "CConcealmentBuffer.h"

#include <cstring>

#include "CFrameBufferManager.h"

namespace com::morvane::h264 {

void CConcealmentBuffer::reset()
{
    CFrameBufferManager::decRef(m_block);
    m_block = nullptr;
    m_Y = m_U = m_V = nullptr;
    m_lumaStride = m_chromaStride = m_width = m_height = 0;
}

void CConcealmentBuffer::updateWithLastDecodedPicture(const CPicture* pic)
{
    if (pic == nullptr || pic->block == nullptr)
        return;
    CFrameBufferManager::addRef(pic->block);
    reset();
    m_block = pic->block;
    m_Y = pic->Y;
    m_U = pic->U;
    m_V = pic->V;
    m_lumaStride = pic->lumaStride;
    m_chromaStride = pic->chromaStride;
    m_width = pic->width;
    m_height = pic->height;
}

void CConcealmentBuffer::concealMB(CPicture* target, unsigned mbAddr)
{
    const unsigned widthMbs = static_cast<unsigned>(target->width / 16);
    if (widthMbs == 0)
        return;
    const int x = static_cast<int>(mbAddr % widthMbs) * 16;
    const int y = static_cast<int>(mbAddr / widthMbs) * 16;
    if (y + 16 > target->height)
        return;
    const bool usable = m_block != nullptr && m_width == target->width && m_height == target->height;
    if (!usable)
        reset();
    for (int r = 0; r < 16; ++r) {
        unsigned char* dst = target->Y + (y + r) * target->lumaStride + x;
        if (usable)
            std::memcpy(dst, m_Y + (y + r) * m_lumaStride + x, 16);
        else
            std::memset(dst, 128, 16);
    }
    for (int r = 0; r < 8; ++r) {
        const int off = (y / 2 + r) * target->chromaStride + x / 2;
        const int src = (y / 2 + r) * m_chromaStride + x / 2;
        if (usable) {
            std::memcpy(target->U + off, m_U + src, 8);
            std::memcpy(target->V + off, m_V + src, 8);
        } else {
            std::memset(target->U + off, 128, 8);
            std::memset(target->V + off, 128, 8);
        }
    }
}

bool CConcealmentBuffer::useAsFrameBuffer(CPicture* pic) const
{
    if (m_block == nullptr)
        return false;
    pic->duplicate(m_width, m_height, m_block);
    return true;
}

} // namespace com::morvane::h264
