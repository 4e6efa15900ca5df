// The encoder's residual coding of one macroblock: the forward transforms of
// ITU-T Rec. H.264 (4x4 core, Intra_16x16 DC and chroma DC Hadamards, the scaled
// 8x8 integer transform), a dead-zone quantiser whose rounding depends on the
// picture type, and the coefficient-cost rules that drop residuals too small to be
// worth their bits.
//
// The quantiser works as 16-bit vector lanes would: the product is rounded to its
// high part first, (|W| MF + 2^14) >> 15, and shifted by QP / 6 after the rounding
// term is added, all unsigned 16-bit. Levels are stored transposed in their tiles
// (row = horizontal frequency), as the scan tables expect.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ForwardQuantTables.h"
#include "MacroBlock.h"
#include "QuantTables.h"

namespace com::morvane::h264 {

namespace {

// The forward 4x4 core transform of the residual at src (stride in values), into
// w[v][u]: v the vertical, u the horizontal frequency.
void forward4x4(const int16_t* src, int stride, int32_t w[4][4])
{
    int32_t t[4][4];
    for (int y = 0; y < 4; ++y) {
        const int16_t* r = src + y * stride;
        const int32_t s03 = r[0] + r[3], d03 = r[0] - r[3], s12 = r[1] + r[2], d12 = r[1] - r[2];
        t[y][0] = s03 + s12;
        t[y][1] = 2 * d03 + d12;
        t[y][2] = s03 - s12;
        t[y][3] = d03 - 2 * d12;
    }
    for (int u = 0; u < 4; ++u) {
        const int32_t s03 = t[0][u] + t[3][u], d03 = t[0][u] - t[3][u];
        const int32_t s12 = t[1][u] + t[2][u], d12 = t[1][u] - t[2][u];
        w[0][u] = s03 + s12;
        w[1][u] = 2 * d03 + d12;
        w[2][u] = s03 - s12;
        w[3][u] = d03 - 2 * d12;
    }
}

// One 8-point pass of the scaled forward 8x8 transform over x[0], x[step], ...
void forward8(int32_t* x, int step)
{
    const int32_t p0 = x[0], p1 = x[step], p2 = x[2 * step], p3 = x[3 * step];
    const int32_t p4 = x[4 * step], p5 = x[5 * step], p6 = x[6 * step], p7 = x[7 * step];
    const int32_t a0 = p0 + p7, a1 = p1 + p6, a2 = p2 + p5, a3 = p3 + p4;
    const int32_t a4 = p0 - p7, a5 = p1 - p6, a6 = p2 - p5, a7 = p3 - p4;
    const int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
    const int32_t b4 = a5 + a6 + a4 + (a4 >> 1);
    const int32_t b5 = a4 - a7 - a6 - (a6 >> 1);
    const int32_t b6 = a4 + a7 - a5 - (a5 >> 1);
    const int32_t b7 = a5 - a6 + a7 + (a7 >> 1);
    x[0] = b0 + b1;
    x[step] = b4 + (b7 >> 2);
    x[2 * step] = b2 + (b3 >> 1);
    x[3 * step] = b5 + (b6 >> 2);
    x[4 * step] = b0 - b1;
    x[5 * step] = b6 - (b5 >> 2);
    x[6 * step] = (b2 >> 1) - b3;
    x[7 * step] = (b4 >> 2) - b7;
}

// |coef| quantised in unsigned 16-bit lanes, limited, sign restored.
int16_t quantise(int32_t coef, int mf, unsigned round, int shift, int limit)
{
    const uint32_t a = static_cast<uint32_t>(std::abs(coef)) & 0xffffu;
    uint32_t t = ((a * static_cast<uint32_t>(mf) + (1u << 14)) >> 15) & 0xffffu;
    t = ((t + round) & 0xffffu) >> shift;
    const int level = std::min(static_cast<int>(t), limit);
    return static_cast<int16_t>(coef < 0 ? -level : level);
}

// Coefficient cost of one 4x4 block's levels in stored order (4u + v), from
// position `first` on: -1 when a level exceeds magnitude 1, else the run costs of
// its ±1 levels.
int blockCost4x4(const int16_t lv[16], int first)
{
    int cost = 0;
    int run = 0;
    for (int k = first; k < 16; ++k) {
        if (lv[k] == 0) {
            ++run;
            continue;
        }
        if (lv[k] > 1 || lv[k] < -1)
            return -1;
        cost += runCost4x4(run);
        run = 0;
    }
    return cost;
}

// The cost of a pair of blocks: 9 when any level exceeds magnitude 1.
int pairCost(const int16_t a[16], const int16_t b[16], int first)
{
    const int ca = blockCost4x4(a, first);
    const int cb = blockCost4x4(b, first);
    return ca < 0 || cb < 0 ? 9 : ca + cb;
}

int countNonZero(const int16_t* lv, int n)
{
    int c = 0;
    for (int k = 0; k < n; ++k)
        c += lv[k] != 0;
    return c;
}

// Four 4x4 blocks of the tile at base (stride 16; block k at column 4 (k & 1), row
// 4 (k >> 1)): transform and quantise into lv[k] in stored order; dc[k] gets each
// block's W(0,0) (then cleared) when dc is given.
void quantiseFour(const int16_t* base, const QPConst& q, int limit, int16_t lv[4][16], int32_t* dc)
{
    for (int k = 0; k < 4; ++k) {
        int32_t w[4][4];
        forward4x4(base + 16 * 4 * (k >> 1) + 4 * (k & 1), 16, w);
        if (dc != nullptr) {
            dc[k] = w[0][0];
            w[0][0] = 0;
        }
        for (int u = 0; u < 4; ++u)
            for (int v = 0; v < 4; ++v)
                lv[k][4 * u + v] = quantise(w[v][u], q.nQuantRow[4 * (v & 1) + u], q.nRound4[0], q.nQPPer, limit);
    }
}

// Stores the levels of four blocks (stored order) transposed into the tile at base.
void storeFour(int16_t* base, const int16_t lv[4][16])
{
    for (int k = 0; k < 4; ++k) {
        int16_t* blk = base + 16 * 4 * (k >> 1) + 4 * (k & 1);
        for (int u = 0; u < 4; ++u)
            std::memcpy(blk + 16 * u, &lv[k][4 * u], 4 * sizeof(int16_t));
    }
}

void zeroTile(int16_t* base, int rows, int cols)
{
    for (int r = 0; r < rows; ++r)
        std::memset(base + 16 * r, 0, static_cast<std::size_t>(cols) * sizeof(int16_t));
}

} // namespace

void MacroBlock::setMBQP(int qp)
{
    if (qp == mbQP)
        return;
    mbQP = qp;
    const bool intra = intraPic != 0;
    qpConstY.calcQPConstEnc(qp, intra);
    const int qpc = gcTable_QPScaleChroma[qp];
    qpConstCb.calcQPConstEnc(qpc, intra);
    qpConstCr.calcQPConstEnc(qpc, intra);
    cbQPOffset = crQPOffset = 0;
    chromaDCQuant[0] = static_cast<uint16_t>(qpConstCb.nQuantDC);
    chromaDCQuant[1] = static_cast<uint16_t>(qpConstCr.nQuantDC);
}

int MacroBlock::ResidualFour4x4_Luma(int row, int col, bool intra16x16)
{
    int16_t* base = &lumaCoeff[4 * row][4 * col];
    int16_t lv[4][16];
    int32_t dc[4];
    quantiseFour(base, qpConstY, levelLimit, lv, intra16x16 ? dc : nullptr);
    if (intra16x16)
        for (int k = 0; k < 4; ++k)
            lumaDC[4 * (row + (k >> 1)) + col + (k & 1)] = static_cast<int16_t>(dc[k]);
    const int first = intra16x16 ? 1 : 0;
    const int cost = pairCost(lv[0], lv[1], first) + pairCost(lv[2], lv[3], first);
    uint8_t* counts = histCur->totalCoeff;
    if (cost <= 4) {
        zeroTile(base, 8, 8);
        for (int k = 0; k < 4; ++k)
            counts[4 * (row + (k >> 1)) + col + (k & 1)] = 0;
        return cost;
    }
    storeFour(base, lv);
    for (int k = 0; k < 4; ++k)
        counts[4 * (row + (k >> 1)) + col + (k & 1)] = static_cast<uint8_t>(countNonZero(lv[k], 16));
    return cost;
}

bool MacroBlock::Residual8x8(int row, int col, bool applyCost)
{
    int16_t* base = &lumaCoeff[4 * row][4 * col];
    int32_t w[64];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            w[8 * i + j] = base[16 * i + j];
    for (int j = 0; j < 8; ++j)
        forward8(w + j, 8);  // down each column
    for (int i = 0; i < 8; ++i)
        forward8(w + 8 * i, 1);  // then along each row
    // w[8 v + u]; stored transposed: lv[8 u + v].
    int16_t lv[64];
    const QPConst& q = qpConstY;
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v)
            lv[8 * u + v] = quantise(w[8 * v + u], q.pQuant8[8 * v + u], q.nRound8[0], q.nQPPer + 1, levelLimit);
    bool survives = false;
    if (applyCost) {
        int cost = 0;
        int run = 0;
        for (int k = 0; k < 64 && !survives; ++k) {
            if (lv[k] == 0) {
                ++run;
                continue;
            }
            if (lv[k] > 1 || lv[k] < -1)
                survives = true;
            cost += nCoeffCost8_[run];
            run = 0;
        }
        survives = survives || cost > 4;
    } else {
        survives = countNonZero(lv, 64) != 0;
    }
    uint8_t* counts = histCur->totalCoeff;
    for (int k = 0; k < 4; ++k)
        counts[4 * (row + (k >> 1)) + col + (k & 1)] = survives ? 1 : 0;
    if (!survives) {
        zeroTile(base, 8, 8);
        return false;
    }
    for (int u = 0; u < 8; ++u)
        std::memcpy(base + 16 * u, lv + 8 * u, 8 * sizeof(int16_t));
    return true;
}

void MacroBlock::ResidualFour4x4_Chroma(int component)
{
    int16_t* base = &chromaCoeff[0][8 * component];
    const QPConst& q = component == 0 ? qpConstCb : qpConstCr;
    int16_t lv[4][16];
    int32_t dc[4];
    quantiseFour(base, q, levelLimit, lv, dc);
    for (int k = 0; k < 4; ++k)
        chromaDC[component][k] = static_cast<int16_t>(dc[k]);
    const int cost = pairCost(lv[0], lv[1], 1) + pairCost(lv[2], lv[3], 1);
    uint8_t* counts = histCur->chromaTotalCoeff + 4 * component;
    if (cost <= 4) {
        zeroTile(base, 8, 8);
        std::memset(counts, 0, 4);
        return;
    }
    storeFour(base, lv);
    for (int k = 0; k < 4; ++k)
        counts[k] = static_cast<uint8_t>(countNonZero(lv[k], 16));
}

void MacroBlock::MBTQ()
{
    SMBHistory& h = *histCur;
    lumaDCCount = 0;
    if (h.mbType != mbtype::I_NxN) {
        if (h.transform8x8) {
            for (int b = 0; b < 4; ++b)
                Residual8x8(2 * (b >> 1), 2 * (b & 1), true);
        } else {
            const bool intra16 = h.isIntra != 0;
            int costs[4];
            int sum = 0;
            bool anyAbove4 = false;
            for (int b = 0; b < 4; ++b) {
                costs[b] = ResidualFour4x4_Luma(2 * (b >> 1), 2 * (b & 1), intra16);
                sum += costs[b];
                anyAbove4 = anyAbove4 || costs[b] > 4;
            }
            if (sum <= 5 && anyAbove4) {
                std::memset(lumaCoeff, 0, sizeof lumaCoeff);
                std::memset(h.totalCoeff, 0, sizeof h.totalCoeff);
            }
            if (intra16) {
                // Intra_16x16 DC: 4x4 Hadamard over the blocks' DCs (4 row + column),
                // the second stage halved.
                int32_t f[16];
                for (int k = 0; k < 16; ++k)
                    f[k] = lumaDC[k];
                for (int i = 0; i < 4; ++i)
                    hadamard4(f[4 * i], f[4 * i + 1], f[4 * i + 2], f[4 * i + 3]);
                for (int j = 0; j < 4; ++j) {
                    hadamard4(f[j], f[4 + j], f[8 + j], f[12 + j]);
                    for (int i = 0; i < 4; ++i)
                        f[4 * i + j] >>= 1;
                }
                // f[4 v + u] after rows then columns: stored as is (not transposed).
                const unsigned round = static_cast<unsigned>((2 << qpConstY.nQPPer) / 3);
                int count = 0;
                for (int k = 0; k < 16; ++k) {
                    lumaDC[k] = quantise(f[k], qpConstY.nQuantDC, round, qpConstY.nQPPer + 1, levelLimit);
                    count += lumaDC[k] != 0;
                }
                lumaDCCount = static_cast<uint8_t>(count);
            }
        }
    }

    ResidualFour4x4_Chroma(0);
    ResidualFour4x4_Chroma(1);
    uint8_t* dcCounts[2] = {&cbDCCount, &crDCCount};
    for (int c = 0; c < 2; ++c) {
        const QPConst& q = c == 0 ? qpConstCb : qpConstCr;
        const int32_t c0 = chromaDC[c][0], c1 = chromaDC[c][1], c2 = chromaDC[c][2], c3 = chromaDC[c][3];
        const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
        int count = 0;
        for (int k = 0; k < 4; ++k) {
            const int64_t a = (static_cast<int64_t>(std::abs(f[k])) * chromaDCQuant[c] + q.nOffsetDC) >> (q.nQBits + 1);
            const int level = static_cast<int>(std::min<int64_t>(a, std::min<int>(levelLimit, 32767)));
            chromaDC[c][k] = static_cast<int16_t>(f[k] < 0 ? -level : level);
            count += level != 0;
        }
        *dcCounts[c] = static_cast<uint8_t>(count);
    }

    uint32_t cbp = 0;
    for (int b = 0; b < 4; ++b) {
        const int i0 = 8 * (b >> 1) + 2 * (b & 1);
        if ((h.totalCoeff[i0] | h.totalCoeff[i0 + 1] | h.totalCoeff[i0 + 4] | h.totalCoeff[i0 + 5]) != 0)
            cbp |= 1u << b;
    }
    bool chromaAC = false;
    for (int k = 0; k < 8; ++k)
        chromaAC = chromaAC || h.chromaTotalCoeff[k] != 0;
    if (chromaAC)
        cbp |= 2u << 4;
    else if (cbDCCount != 0 || crDCCount != 0)
        cbp |= 1u << 4;
    h.codedBlockPattern = cbp;
    if (h.mbType != mbtype::I_NxN && h.transform8x8 && (cbp & 15) == 0)
        h.transform8x8 = 0;
}

int MacroBlock::TQ_QT_4x4(int16_t residual[16], int offset)
{
    int32_t w[4][4];
    forward4x4(residual, 4, w);
    const QPConst& q = qpConstY;
    int16_t lv[16];
    for (int u = 0; u < 4; ++u)
        for (int v = 0; v < 4; ++v)
            lv[4 * u + v] = quantise(w[v][u], q.nQuantRow[4 * (v & 1) + u], q.nRound4[0], q.nQPPer, levelLimit);
    // The tiles are rows of the whole 16 x 16 array, not of its first row.
    int16_t* tile = reinterpret_cast<int16_t*>(lumaCoeff) + offset;
    const int count = countNonZero(lv, 16);
    if (count == 0) {
        zeroTile(tile, 4, 4);
        return 0;
    }
    int16_t blk[4 * 16];
    for (int u = 0; u < 4; ++u) {
        std::memcpy(tile + 16 * u, lv + 4 * u, 4 * sizeof(int16_t));
        std::memcpy(blk + 16 * u, lv + 4 * u, 4 * sizeof(int16_t));
    }
    invTransformBlock4x4(blk, q);
    for (int y = 0; y < 4; ++y)
        std::memcpy(residual + 4 * y, blk + 16 * y, 4 * sizeof(int16_t));
    return count;
}

bool MacroBlock::TQ_QT_8x8(int16_t* out, int col, int row)
{
    if (!Residual8x8(row, col, false))
        return false;
    invTransformBlock8x8(out, &lumaCoeff[4 * row][4 * col], qpConstY);
    return true;
}

bool MacroBlock::prefersTransform8x8() const
{
    // The 8x8 Hadamard of a quadrant is the 2x2 Hadamard across its four 4x4
    // Hadamards. Orthonormal, the 4x4 one carries a gain of 4 and the 8x8 one of 8:
    // the 8x8 sum is compared with twice the 4x4 sum.
    int64_t sum4 = 0, sum8 = 0;
    for (int b = 0; b < 4; ++b) {
        int32_t had[4][16];
        for (int k = 0; k < 4; ++k) {
            const int16_t* src = &lumaCoeff[8 * (b >> 1) + 4 * (k >> 1)][8 * (b & 1) + 4 * (k & 1)];
            int32_t* t = had[k];
            for (int i = 0; i < 4; ++i) {
                int32_t a = src[16 * i], bb = src[16 * i + 1], c = src[16 * i + 2], d = src[16 * i + 3];
                hadamard4(a, bb, c, d);
                t[4 * i] = a, t[4 * i + 1] = bb, t[4 * i + 2] = c, t[4 * i + 3] = d;
            }
            for (int j = 0; j < 4; ++j)
                hadamard4(t[j], t[4 + j], t[8 + j], t[12 + j]);
            for (int p = 0; p < 16; ++p)
                sum4 += std::abs(t[p]);
        }
        for (int p = 0; p < 16; ++p) {
            const int32_t a = had[0][p], bb = had[1][p], c = had[2][p], d = had[3][p];
            sum8 += std::abs(a + bb + c + d) + std::abs(a - bb + c - d) + std::abs(a + bb - c - d)
                    + std::abs(a - bb - c + d);
        }
    }
    return sum8 < 2 * sum4;
}

bool MacroBlock::MBTQCheckLumaForSkippable() const
{
    const int threshold = qpConstY.nSkipThresholdLuma;
    for (int b = 0; b < 4; ++b) {
        int16_t had[4][16];
        for (int k = 0; k < 4; ++k) {
            const int16_t* src = &lumaCoeff[8 * (b >> 1) + 4 * (k >> 1)][8 * (b & 1) + 4 * (k & 1)];
            int32_t t[16];
            for (int i = 0; i < 4; ++i) {
                int32_t a = src[16 * i], bb = src[16 * i + 1], c = src[16 * i + 2], d = src[16 * i + 3];
                hadamard4(a, bb, c, d);
                t[4 * i] = a, t[4 * i + 1] = bb, t[4 * i + 2] = c, t[4 * i + 3] = d;
            }
            for (int j = 0; j < 4; ++j) {
                hadamard4(t[j], t[4 + j], t[8 + j], t[12 + j]);
                for (int i = 0; i < 4; ++i)
                    had[k][4 * i + j] = static_cast<int16_t>(t[4 * i + j]);
            }
        }
        for (int p = 0; p < 16; ++p) {
            const int16_t a = had[0][p], bb = had[1][p], c = had[2][p], d = had[3][p];
            const int16_t v[4] = {static_cast<int16_t>(a + bb + c + d), static_cast<int16_t>(a - bb + c - d),
                                  static_cast<int16_t>(a + bb - c - d), static_cast<int16_t>(a - bb - c + d)};
            for (int16_t x : v)
                if (std::abs(static_cast<int>(x)) > threshold)
                    return false;
        }
    }
    return true;
}

} // namespace com::morvane::h264
