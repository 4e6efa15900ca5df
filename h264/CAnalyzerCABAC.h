#pragma once

// The CABAC flavour of the syntax parser: the arithmetic decoding engine of clause
// 9.3 over the context store, every macroblock-level element and the residual.

#include <cstdint>

#include "CAnalyzer.h"
#include "CabacBase.h"

namespace com::morvane::h264 {

class CAnalyzerCABAC : public CAnalyzer, public CabacBase {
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
    void initDecodingEngine() override;

    // Slice start: contexts, cabac_alignment_one_bit, engine start.
    void initNewSlice();
    int readMBSkipInfo();
    int decodeBin_276();
    int decodeBin_ByPass();
    int decodeDecision(SContextVariable& ctx);

private:
    // The k-th order Exp-Golomb suffix of a UEGk binarization, in bypass bins.
    int32_t decodeExpGolombBypass(int k);
    int decMVd(int absMvdSum, SContextVariable* group);
    // One residual block of category cat (0-5) into `place`; returns the coefficient count.
    template <class Place>
    int residualBlock(int cat, int cbfInc, unsigned maxNumCoeff, Place place);
    int lumaCbfInc(int cat, int x, int y) const;
    int chromaAcCbfInc(unsigned plane, int x, int y) const;

    int32_t codIOffset = 0;
    int32_t codIRange = 0;
};

} // namespace com::morvane::h264
