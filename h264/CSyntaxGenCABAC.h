#pragma once

// The CABAC flavour of the syntax writer: the arithmetic encoder of clause 9.3.4,
// the binarisations of clause 9.3.2 and the context selection of clause 9.3.3.1 over
// the context store the parser uses (CabacBase). Used by one slice band's thread only.

#include <array>
#include <cstdint>

#include "CSyntaxGen.h"
#include "CabacBase.h"
#include "CabacBinTables.h"
#include "CabacEngineTables.h"

namespace com::morvane::h264 {

namespace cabac_bins {

// (number of bins << 8) | bin string, the first bin the most significant bit.
constexpr uint16_t entry(const char* bins)
{
    int n = 0;
    unsigned v = 0;
    for (; bins[n] != '\0'; ++n)
        v = (v << 1) | (bins[n] == '1' ? 1u : 0u);
    if (n < 1 || n > 8)
        throw "a bin string does not fit its entry";
    return static_cast<uint16_t>((n << 8) | v);
}

// Indexed by the internal type index 0-55: I types, P types, then nothing for B.
// P_8x8ref0 has no CABAC form and P_Skip goes through mb_skip_flag: 14 zero bins.
constexpr std::array<uint16_t, 56> mbTypes()
{
    std::array<uint16_t, 56> t{};
    for (int i = 0; i < 26; ++i)
        t[static_cast<std::size_t>(i)] = entry(gcBinStrMbTypeI[i]);
    for (int i = 0; i < 4; ++i)
        t[static_cast<std::size_t>(26 + i)] = entry(gcBinStrMbTypeP[i]);
    t[30] = t[31] = 14 << 8;
    return t;
}

// Indexed by sub type index - 56: the P rows, then the B rows.
constexpr std::array<uint16_t, 17> subMbTypes()
{
    std::array<uint16_t, 17> t{};
    for (int i = 0; i < 4; ++i)
        t[static_cast<std::size_t>(i)] = entry(gcBinStrSubMbTypeP[i]);
    for (int i = 0; i < 13; ++i)
        t[static_cast<std::size_t>(4 + i)] = entry(gcBinStrSubMbTypeB[i]);
    return t;
}

} // namespace cabac_bins

class CSyntaxGenCABAC : public CSyntaxGen, public CabacBase {
public:
    static constexpr std::array<uint16_t, 56> m_nBinTableMBType = cabac_bins::mbTypes();
    static constexpr std::array<uint16_t, 17> m_nBinTableSubMBType = cabac_bins::subMbTypes();

    CSyntaxGenCABAC() : putBits(&CSyntaxGenCABAC::a0) {}

    void encodeCBP() override;
    void encodeMBType() override;
    void encodeMBType_Skip() override;
    void encodeSubMBType(int code) override;
    void encodeTransformSize8x8Flag(bool flag) override;
    // false: the end_of_slice_flag 0 before a macroblock; true: 1 and the flush.
    void writeSliceEndInfo(bool last) override;
    void doEndOfFrame() override { writeSliceEndInfo(true); }
    void encodeRefIdxLx(int refIdx, int x, int y) override;
    void encodeMVd(pair16_t mvd, int x, int y) override;
    void encodePrevIntra4x4ModeFlag(bool flag) override;
    void encodeRemIntra4x4PredMode(uint8_t rem) override;
    void encodeIntra4x4Mode(bool flag, uint8_t rem) override;
    void encodeIntraChromaPredMode() override;
    // cabac_alignment_one_bits, the contexts of the slice header just written, and a
    // fresh engine.
    void initNewSlice() override;
    void writeResidual(bool intra16x16) override;

    // ---- engine ----
    // One decision over c (clause 9.3.4.2).
    void encodeDecision(SContextVariable& c, unsigned bin)
    {
        const uint32_t lps = gcTable_rangeTabLPS[c.pStateIdx][(codIRange >> 6) & 3];
        codIRange -= lps;
        if (bin != c.valMPS) {
            codILow += codIRange;
            codIRange = lps;
            if (c.pStateIdx == 0)
                c.valMPS = static_cast<uint8_t>(1 - c.valMPS);
            c.pStateIdx = gcTable_StateTransition[c.pStateIdx][0];
        } else {
            c.pStateIdx = gcTable_StateTransition[c.pStateIdx][1];
        }
        if (codIRange < 256)
            encode();
    }
    void encodeBin_Bypass(unsigned bin);
    // A terminate bin of value 0 (clause 9.3.4.5).
    void encodeTerminateZero()
    {
        codIRange -= 2;
        if (codIRange < 256)
            encode();
    }

    // ---- elements below the interface ----
    void encMVd(int value, int absSum, SContextVariable* ctxGroup);
    void encodeMBQPDelta();
    // kind = 2 ctxBlockCat + iCbCr: 0 Intra16x16DC, 2 Intra16x16AC, 4 Luma4x4, 8/9 Cb/Cr AC
    // (6/7, the chroma DC, go to writeResidualBlock_ChromaDC).
    void writeResidualBlock(int x, int y, int kind);
    // The 8x8 block whose tile origin (stride 16) is block, in zig-zag order.
    void writeResidualBlock8x8(const int16_t* block);
    void writeResidualBlock_ChromaDC(int iCbCr);
    void encodeCodedBlockFlag(bool flag, int x, int y, int kind);
    // absLevel is |level| (1 or more).
    void encodeCoeffAbsLevelMinus1(int absLevel, int ctxBlockCat, int numEq1, int numGt1);

    // The bit sinks: a0 until the first byte is out (it drops the first engine bit),
    // a afterwards. bits holds count (0-32) right-aligned bits.
    void a0(unsigned bits, int count);
    void a(unsigned bits, int count);

private:
    // Renormalisation (RenormE with PutBit).
    void encode();
    void putBit(unsigned b);
    // The significance map and levels of count coefficients read through values.
    void writeCoefficients(const int16_t* values, int count, int cat, bool eightByEight);
    void encodeIntraMbType(int type, bool inPSlice);

    uint32_t codILow = 0;
    uint32_t codIRange = 510;
    uint32_t bitsOutstanding = 0;
    int32_t firstBitsLeft = 9;
    uint32_t firstBitsAcc = 0;
    void (CSyntaxGenCABAC::*putBits)(unsigned, int);
};

} // namespace com::morvane::h264
