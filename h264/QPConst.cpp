/*
 * Derives the scales, rounding offsets and shifts that transform quantisation uses at one QP. QP /
 * 6 sets the shift and QP % 6 picks the table row; the encoder variant runs the shared derivation
 * first and builds on the split it leaves behind.
 */
#include "QPConst.h"

#include <cmath>

#include "ForwardQuantTables.h"
#include "QuantTables.h"

namespace com::morvane::h264 {

void QPConst::calcQPConst(int qp, bool intra)
{
    nQPPer = qp / 6;
    nQPRem = qp % 6;
    nQBits = 15 + nQPPer;
    // QP 28 intra: nQBits is 15 + 4 = 19, so the offset is 524288 / 3 = 174762.
    nOffset = (1 << nQBits) / (intra ? 3 : 6);
    const int16_t* scale = nInvQuant_[nQPRem];
    nInvQuantDC = scale[0];
    for (int k = 0; k < 8; ++k)
        nInvQuantRow[k] = scale[k];
    // The shifted forms let the upper QP range dequantise with a 16-bit multiply.
    if (qp >= 24)
        for (int k = 0; k < 8; ++k)
            nInvQuantRowShifted[k] = static_cast<int16_t>(scale[k] << (nQPPer - 4));
    // Below QP 30 the shift count would be negative, so the field keeps its previous value.
    if (qp >= 30)
        nInvQuantDCShifted = static_cast<int16_t>(scale[0] << (nQPPer - 5));
}

void QPConst::calcQPConstEnc(int qp, bool intra)
{
    // Has to come first: nQPRem, nQPPer, nQBits and nOffset are read below.
    calcQPConst(qp, intra);
    const int d = intra ? 3 : 6;
    const int16_t* mf = nQuant_[nQPRem];
    for (int k = 0; k < 8; ++k) {
        nQuantRow[k] = mf[k];
        nQuantEven[k] = mf[k & 3];
        nQuantOdd[k] = mf[4 + (k & 3)];
        nRound4[k] = static_cast<uint16_t>((1 << nQPPer) / d);
        nRound8[k] = static_cast<uint16_t>((2 << nQPPer) / d);
    }
    pQuant8 = nQuant8_[nQPRem];
    nOffsetDC = (1 << (nQBits + 1)) / d;
    nQuantDC = mf[0];
    nSkipThresholdLuma = static_cast<int32_t>(static_cast<double>((1 << nQBits) - nOffset) * 3.11 / nQuantDC);
    // (32 - QP) / 3 is an integer division (truncating).
    nSkipThresholdChroma = static_cast<int32_t>(800.0 / std::pow(1.22, (32 - qp) / 3) + 0.5);
}

} // namespace com::morvane::h264
