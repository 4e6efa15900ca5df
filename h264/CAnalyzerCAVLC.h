#pragma once

// The CAVLC flavour of the syntax parser: residual blocks of clause 9.2 (coeff_token,
// levels, total_zeros, run_before) into the macroblock's coefficient arrays.

#include <cstdint>

#include "CAnalyzer.h"

namespace com::morvane::h264 {

class CAnalyzerCAVLC : public CAnalyzer {
public:
    using CAnalyzer::CAnalyzer;

    void readResidual() override;
    void decodeMBType() override;
    int decodeSubMBType() override;
    bool decodeTransformSize8x8Flag() override;
    int decodeRefIdxLx(int list, int x, int y) override;
    pair16_t decodeMVd(int list, int x, int y) override;
    int decodeCBP(bool intraNxN) override;
    int decodeIntraChromaPredMode() override;
    int decodeRemIntra4x4PredMode() override;
    bool decodePrevIntra4x4ModeFlag() override;
    void initDecodingEngine() override {}

    // One 4x4 list of block (x, y) into a 16-wide coefficient array; nC from the
    // block's neighbours. Returns TotalCoeff.
    int readResidualBlock(int16_t* coeff, int x, int y, unsigned maxNumCoeff, const uint8_t* scan);
    // One of the four interleaved lists of the 8x8 block holding 4x4 block (x, y).
    int readResidualBlock8x8(int16_t* block8x8, int x, int y);
    // A chroma AC list with the caller's nC.
    int readResidualBlock_Chroma(int16_t* coeff, unsigned nC);
    // The chroma DC list of plane iCbCr into chromaDC.
    int readResidualBlock_ChromaDC(int iCbCr);
    int decodeRunBefore(uint8_t zerosLeft);

    // Largest level_prefix any list takes: 19 is the most an int16 level needs.
    static constexpr int kMaxLevelPrefix = 19;

private:
    struct SList {
        int totalCoeff = 0;
        int16_t level[16] = {};
        uint8_t run[16] = {};
    };
    // Reads coeff_token (by nC; -1 for chroma DC) and the rest of one list.
    void readList(int nC, unsigned maxNumCoeff, SList& list);
};

} // namespace com::morvane::h264
