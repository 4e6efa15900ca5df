#pragma once

// Quantisation and dequantisation constants of one QP. Each MacroBlock keeps three,
// for QPY and the two chroma QPs, and refills one only when its QP changes.
// calcQPConst fills what encoder and decoder share; the fields marked (E) belong to
// the encoder's forward quantisation, which fills them with the rest.

#include <cstdint>

namespace com::morvane::h264 {

struct alignas(16) QPConst {
    int16_t nQuantEven[8] = {};          // (E) MF of coefficient rows 0 and 2, the row twice
    int16_t nQuantOdd[8] = {};           // (E) the same for rows 1 and 3
    uint16_t nRound4[8] = {};            // (E) 2^(QP/6) / d
    uint16_t nRound8[8] = {};            // (E) 2^(QP/6+1) / d
    int16_t nQuantRow[8] = {};           // (E) rows 0 and 1 of MF
    int16_t nInvQuantRow[8] = {};        // LevelScale4x4 rows 0 and 1 (rows 2 and 3 repeat them)
    int16_t nInvQuantRowShifted[8] = {}; // nInvQuantRow << (QP/6 - 4); only set for QP >= 24
    const int16_t* pQuant8 = nullptr;    // (E) the 8x8 MF row of QP % 6
    int32_t nSkipThresholdLuma = 0;      // (E)
    int32_t nSkipThresholdChroma = 0;    // (E)
    int32_t nQPPer = 0;                  // QP / 6
    int32_t nQPRem = 0;                  // QP % 6
    int32_t nQBits = 0;                  // 15 + QP / 6
    int32_t nOffset = 0;                 // 2^nQBits / d, d = 3 intra, 6 inter
    int32_t nOffsetDC = 0;               // (E) 2^(nQBits+1) / d
    int16_t nQuantDC = 0;                // (E) MF(QP % 6, 0, 0)
    int16_t nInvQuantDC = 0;             // LevelScale4x4(QP % 6, 0, 0)
    int16_t nInvQuantDCShifted = 0;      // nInvQuantDC << (QP/6 - 5); only set for QP >= 30

    // QP 0..51.
    void calcQPConst(int qp, bool intra);
    // calcQPConst, then the (E) fields of the encoder's forward quantisation.
    void calcQPConstEnc(int qp, bool intra);
    int qp() const { return 6 * nQPPer + nQPRem; }
};

} // namespace com::morvane::h264
