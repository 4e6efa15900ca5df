/*
 * Prepares a macroblock's working record, resets the per-block values its neighbours read, and
 * rebuilds the three quantiser records only when the QP or a chroma offset changes.
 */
#include "MacroBlock.h"

#include <algorithm>
#include <cstring>

#include "CParamCenter.h"
#include "QuantTables.h"

namespace com::morvane::h264 {

MacroBlock::MacroBlock()
{
    // The inverse transform skips blocks with no levels and zero DC, so their tiles must already
    // hold zeros.
    std::memset(lumaCoeff, 0, sizeof lumaCoeff);
    std::memset(chromaCoeff, 0, sizeof chromaCoeff);
    std::memset(luma8x8Coeff, 0, sizeof luma8x8Coeff);
    std::memset(lumaDC, 0, sizeof lumaDC);
    std::memset(chromaDC, 0, sizeof chromaDC);
    std::memset(subMbType, 0, sizeof subMbType);
    std::memset(subMbShape, 0, sizeof subMbShape);
    chromaDCQuant[0] = chromaDCQuant[1] = 0;
    histAbove = nullptr;
    histCur = nullptr;
    // These point into this object's own array, so a memberwise copy would still point into the
    // source.
    cbCoeff = &chromaCoeff[0][0];
    crCoeff = &chromaCoeff[0][8];
    mbShape = 0;
    // No QPY in 0..51 equals -1, so the first setMBQP_Dec call cannot return early.
    mbQP = -1;
    sliceNum = 0;
    cbDCCount = crDCCount = lumaDCCount = 0;
    intraPic = 0;
    cbQPOffset = crQPOffset = 0;
    levelLimit = 2063;
}

void SMBHistory::resetBlocks(uint8_t coeffCount)
{
    std::memset(totalCoeff, coeffCount, sizeof totalCoeff);
    std::memset(chromaTotalCoeff, coeffCount, sizeof chromaTotalCoeff);
    std::memset(intraPredModes, 2, sizeof intraPredModes);
    std::memset(partPredMode, 0, sizeof partPredMode);
}

void MacroBlock::setMBQP_Dec(int qp, const CParamCenter& center)
{
    // The chroma records also depend on the offsets, which a later slice's picture
    // parameter set may change while QPY stays.
    const int cbOffset = center.chroma_qp_index_offset;
    const int crOffset = center.second_chroma_qp_index_offset;
    if (qp == mbQP && cbOffset == cbQPOffset && crOffset == crQPOffset)
        return;
    mbQP = qp;
    cbQPOffset = static_cast<int8_t>(cbOffset);
    crQPOffset = static_cast<int8_t>(crOffset);
    qpConstY.calcQPConst(qp, intraPic != 0);
    // The clamp keeps the table index in range: qp 50 with offset 5 gives 55, which becomes 51.
    qpConstCb.calcQPConst(gcTable_QPScaleChroma[std::clamp(qp + cbOffset, 0, 51)], intraPic != 0);
    qpConstCr.calcQPConst(gcTable_QPScaleChroma[std::clamp(qp + crOffset, 0, 51)], intraPic != 0);
}

} // namespace com::morvane::h264
