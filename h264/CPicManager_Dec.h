#pragma once

// What only the decoder's picture store needs: substitutes for frame_num gaps,
// pictures waiting for output, and the concealment buffer.

#include <cstdint>

#include "CConcealmentBuffer.h"
#include "CDeliveryStack.h"
#include "CPicManager.h"

namespace com::morvane::h264 {

class CPicManager_Dec : public CPicManager {
public:
    explicit CPicManager_Dec(CParamCenter* center) : CPicManager(center) {}
    ~CPicManager_Dec() override;

    bool isFrameGap() const;
    // Inserts substitute frames for the frame_num values missing before the
    // current one; 0 or a code.
    int markFrameGap();
    // Marks the complete current picture; damage is its estimated damaged share.
    int markRefPic(double damage);
    using CPicManager::markRefPic;

    uint32_t prevRefFrameNum() const { return m_prevRefFrameNum; }
    void setPrevRefFrameNum(uint32_t n) { m_prevRefFrameNum = n; }
    bool referenceDecoded() const { return m_refDecoded; }

    CDeliveryStack output;
    CConcealmentBuffer concealment;

protected:
    // Pictures still waiting for output are skipped.
    CPicture* takeFreePicture(bool encoder) override;

private:
    uint32_t m_prevRefFrameNum = 0;
    bool m_refDecoded = false;
};

} // namespace com::morvane::h264
