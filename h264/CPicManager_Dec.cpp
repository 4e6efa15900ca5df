/*
 * Fills gaps in frame_num with substitute reference frames, holds pooled pictures back from reuse
 * until output has released them, and shows a finished picture to the concealment buffer before it
 * is marked. m_prevRefFrameNum ties these steps together: markFrameGap and markRefPic advance it,
 * and isFrameGap compares the current frame_num with it. A gap therefore has to be filled before
 * the current picture is marked.
 */
#include "CPicManager_Dec.h"

#include <algorithm>
#include <cstring>

#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

CPicManager_Dec::~CPicManager_Dec()
{
    while (output.pop() != nullptr) {
    }
    concealment.reset();
}

CPicture* CPicManager_Dec::takeFreePicture(bool)
{
    if (m_current != nullptr)
        return m_current;
    // Walking the links rather than the pictures lets the head and a middle entry be unlinked the
    // same way. The result is null when no pooled picture has been released from output.
    for (CPicture** link = &m_pool.head; *link != nullptr; link = &(*link)->storeLink) {
        CPicture* pic = *link;
        if (pic->releasedFromOutput) {
            *link = pic->storeLink;
            pic->storeLink = nullptr;
            return pic;
        }
    }
    return nullptr;
}

bool CPicManager_Dec::isFrameGap() const
{
    const CParamCenter& c = *m_center;
    if (c.IdrPicFlag || c.frame_num == m_prevRefFrameNum || c.MaxFrameNum == 0)
        return false;
    // frame_num wraps at MaxFrameNum: with 16, a picture numbered 0 after reference 15 is no gap.
    return c.frame_num != (m_prevRefFrameNum + 1) % c.MaxFrameNum;
}

int CPicManager_Dec::markFrameGap()
{
    CParamCenter& c = *m_center;
    if (c.MaxFrameNum == 0)
        return 0;
    const uint32_t first = (m_prevRefFrameNum + 1) % c.MaxFrameNum;
    if (first >= c.frame_num)
        return 0;
    // Only the last substitutes survive the sliding window; the earlier ones are
    // identical copies it would release again, so they are never made.
    const uint32_t keep = std::max<uint32_t>(c.max_num_ref_frames, 1);
    const uint32_t missing = c.frame_num - first;
    // With last reference 3, current frame_num 10 and four reference frames, first is 4 and six
    // are missing, so only 6 to 9 are made.
    const uint32_t start = missing > keep ? c.frame_num - keep : first;
    const int bound = std::min<int>(std::max<int>(c.max_num_ref_frames, 1), kMaxRefFrames);
    for (uint32_t n = start; n < c.frame_num; ++n) {
        if (refCount() > std::max<int>(c.max_num_ref_frames, 1))
            return err::LevelPrefix;
        CPicture* pic = new CPicture(m_center);
        if (concealment.empty() || concealment.width() != static_cast<int>(c.PicWidthInMbs * 16)
            || concealment.height() != static_cast<int>(c.PicHeightInMbs * 16)) {
            // Nothing of this size was decoded: the substitute is grey.
            try {
                pic->allocateFrameBuffers(false);
            } catch (...) {
                // No list holds pic yet, so nothing else would free it when the allocation throws.
                delete pic;
                throw;
            }
            std::memset(pic->block, 128, std::size_t(pic->lumaStride) * (pic->height + 2 * CPicture::kBorder)
                                             + 2u * std::size_t(pic->chromaStride) * pic->chromaHeight);
            pic->releaseByDestroy = true;
            pic->state = 2;
        } else {
            concealment.useAsFrameBuffer(pic);
        }
        pic->uid = nextUid();
        pic->reference = true;
        pic->releasedFromOutput = true;
        pic->poc = 0;
        pic->frame_num = n;
        pic->PicNum = static_cast<int32_t>(n > c.frame_num ? int64_t(n) - c.MaxFrameNum : int64_t(n));
        while (refCount() >= bound && (m_short.count > 0 || m_long.count > 0)) {
            if (m_short.count > 0)
                release(m_short.pop_last());
            else
                break;
        }
        m_short.push(pic);
        m_prevRefFrameNum = n;
    }
    return 0;
}

int CPicManager_Dec::markRefPic(double damage)
{
    CPicture* pic = m_current;
    if (pic == nullptr)
        return 0;
    // Concealment takes the picture first, because marking gives m_current up.
    concealment.updateWithLastDecodedPicture(pic);
    pic->damage = damage;
    if (pic->reference) {
        m_refDecoded = true;
        m_prevRefFrameNum = pic->frame_num;
    }
    const int code = markRefPic();
    // After mmco5 the picture counts as having frame_num 0, so the next gap check starts from
    // there.
    if (pic->reference && pic->mmco5)
        m_prevRefFrameNum = 0;
    return code;
}

} // namespace com::morvane::h264
