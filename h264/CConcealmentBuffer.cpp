/*
 * Keeps one counted reference to a decoded picture and fills missing macroblocks or a whole
 * missing frame from it. updateWithLastDecodedPicture replaces the held picture, which concealMB
 * and useAsFrameBuffer then read. Block, planes, strides and size are set and cleared together, so
 * a null block means nothing is held.
 */
#include "CConcealmentBuffer.h"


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
    // Taken before reset() releases the old block: when pic is the picture already held, the count
    // cannot drop to zero in between.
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

void CConcealmentBuffer::concealMB(ReconPic_MT* recon, unsigned mbAddr)
{
    const unsigned widthMbs = static_cast<unsigned>(recon->width / 16);
    // The zero test must come first, as it guards the division. At 64x48, addresses 0..11 pass and
    // 12 / 4 = 3 returns.
    if (widthMbs == 0 || mbAddr / widthMbs >= static_cast<unsigned>(recon->height / 16))
        return;
    if (m_block == nullptr || m_width != recon->width || m_height != recon->height) {
        // Later macroblocks also turn grey until the next update.
        reset();
        alignas(16) static constexpr uint8_t grey[256] = {
#define KMO_GREY16 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128
            KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16,
            KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16, KMO_GREY16,
#undef KMO_GREY16
        };
        recon->reconstructMB_Zero(grey, grey);
        return;
    }
    const int x = static_cast<int>(mbAddr % widthMbs) * 16;
    const int y = static_cast<int>(mbAddr / widthMbs) * 16;
    // Chroma is halved both ways: with 4 macroblocks per row, mbAddr 6 gives x = 32, y = 16, so
    // chroma row 8, column 16.
    const int c = (y / 2) * m_chromaStride + x / 2;
    recon->reconstructMBCopy(m_Y + y * m_lumaStride + x, m_U + c, m_V + c);
}

bool CConcealmentBuffer::useAsFrameBuffer(CPicture* pic) const
{
    // pic stays untouched when nothing is held.
    if (m_block == nullptr)
        return false;
    pic->duplicate(m_width, m_height, m_block);
    return true;
}

} // namespace com::morvane::h264
