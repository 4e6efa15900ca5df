#include "QPConst.h"

#include "QuantTables.h"

namespace com::morvane::h264 {

void QPConst::calcQPConst(int qp, bool intra)
{
    nQPPer = qp / 6;
    nQPRem = qp % 6;
    nQBits = 15 + nQPPer;
    nOffset = (1 << nQBits) / (intra ? 3 : 6);
    const int16_t* scale = nInvQuant_[nQPRem];
    nInvQuantDC = scale[0];
    for (int k = 0; k < 8; ++k)
        nInvQuantRow[k] = scale[k];
    // The shifted forms let the upper QP range dequantise with a 16-bit multiply.
    if (qp >= 24)
        for (int k = 0; k < 8; ++k)
            nInvQuantRowShifted[k] = static_cast<int16_t>(scale[k] << (nQPPer - 4));
    if (qp >= 30)
        nInvQuantDCShifted = static_cast<int16_t>(scale[0] << (nQPPer - 5));
}

} // namespace com::morvane::h264
