#pragma once

// The macroblock records every stage works on: MacroBlock, the working record of
// the macroblock being decoded or encoded, and SMBHistory, what later macroblocks
// read of it as a neighbour. Per-4x4-block arrays lie in raster order 4y + x.

#include <cstdint>

#include "QPConst.h"

namespace com::morvane::h264 {

class CParamCenter;

// A motion vector or vector difference in quarter luma samples.
struct pair16_t {
    int16_t x = 0;
    int16_t y = 0;
    friend bool operator==(const pair16_t&, const pair16_t&) = default;
};

struct SBlockPosInfo {
    uint32_t mbAddr = 0;
    uint32_t mbX = 0;
    uint32_t mbY = 0;
};

// Macroblock type indices and flags.
namespace mbtype {
constexpr int I_NxN = 0;
constexpr int I_16x16_First = 1;
constexpr int I_16x16_Last = 24;
constexpr int I_PCM = 25;
constexpr int P_First = 26;
constexpr int P_Skip = 31;
constexpr int B_Direct_16x16 = 32;
constexpr int B_8x8 = 54;
constexpr int B_Skip = 55;
constexpr int SubP_First = 56;
constexpr int SubB_First = 60;
} // namespace mbtype

namespace mbflag {
constexpr uint32_t B_Skip = 1;
constexpr uint32_t P_Skip = 2;
constexpr uint32_t I_PCM = 4;
constexpr uint32_t Intra16x16 = 8;
constexpr uint32_t I_NxN = 16;
constexpr uint32_t B_Direct_16x16 = 32;
} // namespace mbflag

struct SMBHistory {
    int8_t refIdxL0[16];
    int8_t refIdxL1[16];
    pair16_t mvL0[16];
    pair16_t mvL1[16];
    uint8_t totalCoeff[16];
    pair16_t mvdL0[16];
    pair16_t mvdL1[16];
    pair16_t searchMv16x16[4];
    pair16_t searchMvPart[3][4][2][2];
    uint8_t intraPredModes[16];
    uint8_t partPredMode[16];
    int mbType;
    uint32_t codedBlockPattern;  // luma bits 0-3, chroma 0-2 in bits 4-5
    int mbQpDelta;
    int sliceNum;                // -1 in the sentinel records
    uint32_t mbFlags;
    uint8_t chromaTotalCoeff[8]; // Cb blocks 0-3, then Cr blocks 0-3 (2x2 raster each)
    uint8_t searchedKinds[4];
    uint8_t chromaDCCodedFlag[2];
    uint8_t isIntra;
    uint8_t transform8x8;
    uint8_t i16DCCodedFlag;
    uint8_t intraChromaPredMode;

    uint32_t chromaPattern() const { return (codedBlockPattern >> 4) & 3; }
    // Every luma and chroma block with coeffCount coefficients, intra modes DC and
    // no partition prediction mode: what neighbours read of a skipped, I_PCM or
    // not yet decoded macroblock.
    void resetBlocks(uint8_t coeffCount);
};

inline bool isSkip(const SMBHistory* r) { return (r->mbFlags & (mbflag::B_Skip | mbflag::P_Skip)) != 0; }
inline bool isPCM(const SMBHistory* r) { return (r->mbFlags & mbflag::I_PCM) != 0; }

// The top-left 4x4 block of partition k of a macroblock shape (0 16x16, 1 16x8, 2 8x16).
inline void partOrigin(int shape, int k, int& x, int& y)
{
    x = shape == 2 ? 2 * k : 0;
    y = shape == 1 ? 2 * k : 0;
}

struct alignas(16) MacroBlock {
    // Levels per 4x4 block transposed in its tile: coefficient (u, v) of block (bx, by)
    // at row 4*by + u, column 4*bx + v. I_PCM: 256 luma, 64 Cb, 64 Cr sample bytes.
    int16_t lumaCoeff[16][16];
    int16_t chromaCoeff[8][16];  // Cb in columns 0-7, Cr in 8-15
    int16_t luma8x8Coeff[4][64];
    int16_t lumaDC[16];
    int16_t chromaDC[2][4];
    int subMbType[4];
    int subMbShape[4];
    uint16_t chromaDCQuant[2];
    QPConst qpConstY;
    QPConst qpConstCb;
    QPConst qpConstCr;
    SMBHistory* histAbove;
    SMBHistory* histCur;
    int16_t* cbCoeff;
    int16_t* crCoeff;
    SBlockPosInfo pos;
    uint32_t mbShape;
    int mbQP;      // -1 until loaded; 40 for concealed macroblocks
    int sliceNum;
    uint8_t cbDCCount;
    uint8_t crDCCount;
    uint8_t lumaDCCount;
    uint8_t intraPic;
    // The chroma QP offsets qpConstCb and qpConstCr were made with.
    int8_t cbQPOffset;
    int8_t crQPOffset;
    // Encoder: the largest |level| the quantiser leaves, 2063 for Baseline streams
    // (the most a level_prefix of 15 expresses at every suffixLength) and 32767
    // otherwise. The slice thread sets it from the profile.
    uint16_t levelLimit;

    MacroBlock();
    // Loads QPY (0..51) and the three QPConst records, the chroma ones through the
    // active picture parameter set's two offsets.
    void setMBQP_Dec(int qp, const CParamCenter& center);
    // Dequantise and inverse-transform the levels in place into residuals: lumaCoeff
    // and chromaCoeff then hold samples in picture order. LT4 serves QPY below 24,
    // GE4 QPY 24 and above; both give the same result for every conforming stream.
    // decoder: true reads 8x8 levels from luma8x8Coeff; false (the encoder) reads them
    // from lumaCoeff and leaves an I_NxN macroblock's luma alone. Never for I_PCM.
    void InvMBTQ_LT4(bool decoder);
    void InvMBTQ_GE4(bool decoder);

    // ---- encoder: forward transform and quantisation ----
    // Loads QPY (0..51) and the three QPConst records with the encoder's fields;
    // the chroma QP presumes chroma_qp_index_offset 0. Nothing when QPY equals mbQP.
    void setMBQP(int qp);
    // The forward path of the current (not skipped) macroblock: the residual in
    // lumaCoeff / chromaCoeff becomes levels, counts and codedBlockPattern in histCur.
    void MBTQ();
    // The four 4x4 blocks of the quadrant at 4x4-block row and column (0 or 2); the
    // Intra_16x16 flag moves each DC into lumaDC. Returns the coefficient cost.
    int ResidualFour4x4_Luma(int row, int col, bool intra16x16);
    // One 8x8 block at 4x4-block row and column (0 or 2); true when it survives.
    bool Residual8x8(int row, int col, bool applyCost);
    // Component 0 Cb or 1 Cr: its four AC blocks; the DCs go to chromaDC.
    void ResidualFour4x4_Chroma(int component);
    // One Intra_4x4 block: residual (4 rows of 4) in, levels into lumaCoeff at
    // offset (4 column + 64 row, 4x4 units); the reconstructed residual replaces the
    // input when any level is non-zero. Returns the number of non-zero levels.
    int TQ_QT_4x4(int16_t residual[16], int offset);
    // One Intra_8x8 block: the residual in lumaCoeff's tile at 4x4-block column and
    // row (0 or 2) becomes its levels; the reconstructed residual goes to out (8 rows,
    // stride 16) when the block survives. Returns whether it survived.
    bool TQ_QT_8x8(int16_t* out, int col, int row);
    // Whether the luma residual in lumaCoeff would quantise to nothing.
    bool MBTQCheckLumaForSkippable() const;
    // Whether the inter luma residual in lumaCoeff is cheaper in 8x8 blocks than in
    // 4x4 ones, judged by its Hadamard sums at the two block sizes.
    bool prefersTransform8x8() const;
};

// Single blocks of the encoder's intra search, as the macroblock paths above treat
// them. 4x4: the transposed levels at blk (stride 16) become the residual in place,
// in the 16-bit form from qP 24 on. 8x8: the transposed levels (stride 16) into the
// residual at out (stride 16).
// One 4-point Hadamard butterfly, the same forwards and backwards (the DC transforms).
inline void hadamard4(int32_t& a, int32_t& b, int32_t& c, int32_t& d)
{
    const int32_t s0 = a + b, s1 = a - b, s2 = c + d, s3 = c - d;
    a = s0 + s2;
    b = s0 - s2;
    c = s1 - s3;
    d = s1 + s3;
}
void invTransformBlock4x4(int16_t* blk, const QPConst& q);
void invTransformBlock8x8(int16_t* out, const int16_t* levels, const QPConst& q);

} // namespace com::morvane::h264
