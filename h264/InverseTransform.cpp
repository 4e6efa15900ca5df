// Residual reconstruction of a macroblock: dequantisation with flat weights and the
// inverse transforms (Intra_16x16 DC and chroma DC Hadamards, 4x4 and 8x8 integer
// transforms) of ITU-T Rec. H.264 clauses 8.5.10 to 8.5.13, 8-bit 4:2:0.
//
// Levels lie transposed in their tiles (row = horizontal frequency); the residual is
// written back in picture order. The 32-bit forms saturate their output to 16 bits;
// the 16-bit forms (4x4 blocks at qP 24 and above) wrap every intermediate value at
// 16 bits, as vector lanes would. A conforming stream keeps every intermediate value
// inside 16 bits, so both give the same result; for other streams the output is
// defined either way.

#include <algorithm>
#include <cstdint>

#include "MacroBlock.h"
#include "QuantTables.h"

namespace com::morvane::h264 {

namespace {

int32_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }
int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Arithmetic of one lane width: Wide keeps 32 bits, Narrow wraps to 16.
struct Wide {
    static int32_t n(int32_t v) { return v; }
    static int16_t out(int32_t h) { return sat16((h + 32) >> 6); }
};
struct Narrow {
    static int32_t n(int32_t v) { return wrap16(v); }
    static int16_t out(int32_t h) { return static_cast<int16_t>(wrap16(h + 32) >> 6); }
};

// d[i][j]: row i, column j. Rows first, then columns; r written with stride 16.
template <class L>
void transform4x4(const int32_t d[4][4], int16_t* r)
{
    int32_t f[4][4];
    for (int i = 0; i < 4; ++i) {
        const int32_t e0 = L::n(d[i][0] + d[i][2]);
        const int32_t e1 = L::n(d[i][0] - d[i][2]);
        const int32_t e2 = L::n((d[i][1] >> 1) - d[i][3]);
        const int32_t e3 = L::n(d[i][1] + (d[i][3] >> 1));
        f[i][0] = L::n(e0 + e3);
        f[i][1] = L::n(e1 + e2);
        f[i][2] = L::n(e1 - e2);
        f[i][3] = L::n(e0 - e3);
    }
    for (int j = 0; j < 4; ++j) {
        const int32_t g0 = L::n(f[0][j] + f[2][j]);
        const int32_t g1 = L::n(f[0][j] - f[2][j]);
        const int32_t g2 = L::n((f[1][j] >> 1) - f[3][j]);
        const int32_t g3 = L::n(f[1][j] + (f[3][j] >> 1));
        r[0 * 16 + j] = L::out(g0 + g3);
        r[1 * 16 + j] = L::out(g1 + g2);
        r[2 * 16 + j] = L::out(g1 - g2);
        r[3 * 16 + j] = L::out(g0 - g3);
    }
}

// One 4x4 block at blk (stride 16, levels transposed) in place. hasDC replaces the
// (0,0) value by dc, already dequantised.
void block4x4(int16_t* blk, const QPConst& q, bool narrow, bool hasDC, int32_t dc)
{
    int32_t d[4][4];
    if (narrow) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                d[i][j] = wrap16(blk[16 * j + i] * q.nInvQuantRowShifted[4 * (i & 1) + j]);
    } else {
        const int32_t round = 1 << (3 - q.nQPPer);
        const int shift = 4 - q.nQPPer;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                d[i][j] = (blk[16 * j + i] * q.nInvQuantRow[4 * (i & 1) + j] + round) >> shift;
    }
    if (hasDC)
        d[0][0] = dc;
    if (narrow)
        transform4x4<Narrow>(d, blk);
    else
        transform4x4<Wide>(d, blk);
}

void fill4x4(int16_t* blk, int32_t dc)
{
    const int16_t v = sat16((dc + 32) >> 6);
    for (int i = 0; i < 4; ++i)
        std::fill_n(blk + 16 * i, 4, v);
}

// The 8x8 levels (transposed, row stride `stride`) dequantised into d (row-major).
void InvScaling8x8(int32_t d[64], const int16_t* levels, int stride, const QPConst& q)
{
    const int16_t* scale = nInvQuant8_[q.nQPRem];
    if (q.nQPPer >= 6) {
        const int shift = q.nQPPer - 6;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                d[8 * i + j] = wrap16((levels[stride * j + i] * scale[8 * i + j]) << shift);
    } else {
        const int32_t round = 1 << (5 - q.nQPPer);
        const int shift = 6 - q.nQPPer;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                d[8 * i + j] = (levels[stride * j + i] * scale[8 * i + j] + round) >> shift;
    }
}

// One 8-point pass over x[0], x[step], ... x[7 step].
void idct8(int32_t* x, int step)
{
    const int32_t d0 = x[0], d1 = x[step], d2 = x[2 * step], d3 = x[3 * step];
    const int32_t d4 = x[4 * step], d5 = x[5 * step], d6 = x[6 * step], d7 = x[7 * step];
    const int32_t a0 = d0 + d4;
    const int32_t a4 = d0 - d4;
    const int32_t a2 = (d2 >> 1) - d6;
    const int32_t a6 = d2 + (d6 >> 1);
    const int32_t b0 = a0 + a6;
    const int32_t b2 = a4 + a2;
    const int32_t b4 = a4 - a2;
    const int32_t b6 = a0 - a6;
    const int32_t a1 = -d3 + d5 - d7 - (d7 >> 1);
    const int32_t a3 = d1 + d7 - d3 - (d3 >> 1);
    const int32_t a5 = -d1 + d7 + d5 + (d5 >> 1);
    const int32_t a7 = d3 + d5 + d1 + (d1 >> 1);
    const int32_t b1 = a1 + (a7 >> 2);
    const int32_t b7 = a7 - (a1 >> 2);
    const int32_t b3 = a3 + (a5 >> 2);
    const int32_t b5 = (a3 >> 2) - a5;
    x[0] = b0 + b7;
    x[step] = b2 + b5;
    x[2 * step] = b4 + b3;
    x[3 * step] = b6 + b1;
    x[4 * step] = b6 - b1;
    x[5 * step] = b4 - b3;
    x[6 * step] = b2 - b5;
    x[7 * step] = b0 - b7;
}

// The dequantised values d (modified) into residuals r with stride 16. Every
// intermediate value stays inside 32 bits for 16-bit levels at any QP.
void InvTransform8x8(int16_t* r, int32_t d[64])
{
    for (int i = 0; i < 8; ++i)
        idct8(d + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        idct8(d + j, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            r[16 * i + j] = sat16((d[8 * i + j] + 32) >> 6);
}

// Intra_16x16 DC levels (raster 4 row + column) into per-block DC values.
void lumaDCTransform(int16_t dc[16], const QPConst& q)
{
    int32_t f[16];
    for (int k = 0; k < 16; ++k)
        f[k] = dc[k];
    for (int i = 0; i < 4; ++i)
        hadamard4(f[4 * i], f[4 * i + 1], f[4 * i + 2], f[4 * i + 3]);
    for (int j = 0; j < 4; ++j)
        hadamard4(f[j], f[4 + j], f[8 + j], f[12 + j]);
    const int32_t scale = q.nInvQuantDC;
    if (q.nQPPer >= 6) {
        for (int k = 0; k < 16; ++k)
            dc[k] = static_cast<int16_t>(wrap16((f[k] * scale) << (q.nQPPer - 6)));
    } else {
        const int32_t round = 1 << (5 - q.nQPPer);
        for (int k = 0; k < 16; ++k)
            dc[k] = sat16((f[k] * scale + round) >> (6 - q.nQPPer));
    }
}

// One component's chroma DC levels (2x2 raster) into per-block DC values.
void chromaDCTransform(const int16_t c[4], int32_t dcC[4], const QPConst& q)
{
    const int32_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                          c[0] - c[1] - c[2] + c[3]};
    for (int k = 0; k < 4; ++k)
        dcC[k] = q.nQPPer < 5 ? sat16((f[k] * q.nInvQuantDC) >> (5 - q.nQPPer)) : wrap16(f[k] * q.nInvQuantDCShifted);
}

void invMBTQ(MacroBlock& mb, bool decoder, bool narrowLuma)
{
    const SMBHistory& h = *mb.histCur;
    const int type = h.mbType;
    const uint32_t lumaPattern = h.codedBlockPattern & 15;
    // The shifted scales exist only from qP 24 on.
    const bool narrowY = narrowLuma && mb.qpConstY.nQPPer >= 4;

    if (type >= mbtype::I_16x16_First && type <= mbtype::I_16x16_Last) {
        const bool haveDC = mb.lumaDCCount != 0;
        if (haveDC)
            lumaDCTransform(mb.lumaDC, mb.qpConstY);
        for (int b = 0; b < 4; ++b) {
            for (int k = 0; k < 4; ++k) {
                const int bx = 2 * (b & 1) + (k & 1);
                const int by = 2 * (b >> 1) + (k >> 1);
                const int idx = 4 * by + bx;
                const int32_t dc = haveDC ? mb.lumaDC[idx] : 0;
                int16_t* blk = &mb.lumaCoeff[4 * by][4 * bx];
                if (((lumaPattern >> b) & 1) != 0 && h.totalCoeff[idx] != 0)
                    block4x4(blk, mb.qpConstY, narrowY, true, dc);
                else if (dc != 0)
                    fill4x4(blk, dc);
            }
        }
    } else if (decoder || type != mbtype::I_NxN) {
        for (int b = 0; b < 4; ++b) {
            if (((lumaPattern >> b) & 1) == 0)
                continue;
            int16_t* quadrant = &mb.lumaCoeff[8 * (b >> 1)][8 * (b & 1)];
            if (h.transform8x8) {
                int32_t d[64];
                if (decoder)
                    InvScaling8x8(d, mb.luma8x8Coeff[b], 8, mb.qpConstY);
                else
                    InvScaling8x8(d, quadrant, 16, mb.qpConstY);
                InvTransform8x8(quadrant, d);
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                const int bx = 2 * (b & 1) + (k & 1);
                const int by = 2 * (b >> 1) + (k >> 1);
                if (h.totalCoeff[4 * by + bx] != 0)
                    block4x4(&mb.lumaCoeff[4 * by][4 * bx], mb.qpConstY, narrowY, false, 0);
            }
        }
    }

    if (h.codedBlockPattern < 16)
        return;
    for (int plane = 0; plane < 2; ++plane) {
        const QPConst& q = plane == 0 ? mb.qpConstCb : mb.qpConstCr;
        const bool narrow = q.qp() >= 24;
        int32_t dcC[4];
        chromaDCTransform(mb.chromaDC[plane], dcC, q);
        for (int k = 0; k < 4; ++k) {
            int16_t* blk = &mb.chromaCoeff[4 * (k >> 1)][8 * plane + 4 * (k & 1)];
            if (h.chromaTotalCoeff[4 * plane + k] != 0)
                block4x4(blk, q, narrow, true, dcC[k]);
            else if (dcC[k] != 0)
                fill4x4(blk, dcC[k]);
        }
    }
}

} // namespace

void invTransformBlock4x4(int16_t* blk, const QPConst& q) { block4x4(blk, q, q.nQPPer >= 4, false, 0); }

void invTransformBlock8x8(int16_t* out, const int16_t* levels, const QPConst& q)
{
    int32_t d[64];
    InvScaling8x8(d, levels, 16, q);
    InvTransform8x8(out, d);
}

void MacroBlock::InvMBTQ_LT4(bool decoder) { invMBTQ(*this, decoder, false); }

void MacroBlock::InvMBTQ_GE4(bool decoder) { invMBTQ(*this, decoder, true); }

} // namespace com::morvane::h264
