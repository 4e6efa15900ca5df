#pragma once

// The CAVLC flavour of the syntax writer: Exp-Golomb codes (clause 9.1) and the
// residual lists of clause 9.2, with the code tables of CavlcCodeTables.h.

#include <cstdint>

#include "CSyntaxGen.h"

namespace com::morvane::h264 {

class CSyntaxGenCAVLC : public CSyntaxGen {
public:
    void encodeCBP() override;
    void encodeMBType() override;
    void encodeMBType_Skip() override { ++pendingSkipRun; }
    void encodeSubMBType(int code) override;
    void encodeTransformSize8x8Flag(bool flag) override;
    void writeSliceEndInfo(bool) override {}
    void encodeRefIdxLx(int refIdx, int x, int y) override;
    void encodeMVd(pair16_t mvd, int x, int y) override;
    void encodePrevIntra4x4ModeFlag(bool flag) override { encodeTransformSize8x8Flag(flag); }
    void encodeRemIntra4x4PredMode(uint8_t rem) override;
    void encodeIntra4x4Mode(bool flag, uint8_t rem) override;
    void encodeIntraChromaPredMode() override;
    void initNewSlice() override { pendingSkipRun = 0; }
    void writeResidual(bool intra16x16) override;

    // One 4x4 list: maxNumCoeff levels read through scan from coeff (a block origin
    // in a 16-wide array, or the raster Intra_16x16 DC array). totalCoeff is the
    // number of non-zero levels among them.
    void writeResidualBlock(const int16_t* coeff, unsigned nC, unsigned totalCoeff, const uint8_t* scan,
                            unsigned maxNumCoeff);
    // One interleaved list of an 8x8 block, already in scan order (16 entries).
    void writeResidualBlock8x8(const int16_t* list, unsigned nC, unsigned totalCoeff, int lastIndex);
    // A chroma AC list of a block origin in the 16-wide chroma array.
    void writeResidualBlock_Chroma(const int16_t* coeff, unsigned nC, unsigned totalCoeff);
    // The chroma DC list of plane iCbCr.
    void writeResidualBlock_ChromaDC(int iCbCr);
    // level_prefix and level_suffix of one level (the inverse of clause 9.2.2.1).
    void encodeLevel(unsigned levelCode, unsigned suffixLength);

private:
    // coeff_token to run_before of a list of levels in scan order; nC -1 is chroma DC.
    void writeList(const int16_t* levels, int nC, unsigned maxNumCoeff);
    void writeRunBefore(unsigned run, unsigned zerosLeft);
};

} // namespace com::morvane::h264
