// Residual reconstruction: every form checked against a plain evaluation of the
// standard's dequantisation and transform equations (64-bit, with the 16-bit range
// of a conforming stream tracked), over random levels, QPs and coded patterns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "CParamCenter.h"
#include "MacroBlock.h"

using namespace com::morvane::h264;

namespace {

// ---- the standard's equations, written from the text ----

int normAdjust4(int m, int i, int j)
{
    // Rows are qP % 6. Columns are the position classes: both indices even, both odd, and mixed.
    // For m = 4, position (0,0) gives 16, (1,1) gives 25 and (0,1) gives 20.
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    if (i % 2 == 0 && j % 2 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    return v[m][2];
}

// The 8x8 counterpart of normAdjust4, with six position classes. The conditions are symmetric in i
// and j, so swapping row and column gives the same factor.
int normAdjust8(int m, int i, int j)
{
    // Columns by example position: (0,0), (1,1), (2,2), (0,1), (0,2) and (1,2), in that order.
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    if (i % 4 == 0 && j % 4 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return v[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return v[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return v[m][4];
    // What remains is one odd index together with one that is 2 modulo 4.
    return v[m][5];
}

// Tracks whether every value stays inside the 16-bit range a conforming stream keeps.
struct Range {
    // Once cleared it stays cleared, so a single overflow anywhere marks the whole macroblock.
    bool fits = true;
    // Returns its argument unchanged, so it can be wrapped around any part of an expression. The
    // sum goes on in 64 bits and an overflow is noted instead of wrapping.
    int64_t operator()(int64_t v)
    {
        if (v < -32768 || v > 32767)
            fits = false;
        return v;
    }
};

// Clamps to 16 bits, unlike Range, which only records that a value went outside.
int64_t sat(int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); }

// Residual of one 4x4 block of levels c[i][j] (row i, column j); dc replaces d00 when given.
void ref4x4(const int c[4][4], int qP, const int64_t* dc, int64_t r[4][4], Range& rg)
{
    int64_t d[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // The factor 16 is the flat scaling list entry, used when no scaling matrix applies.
            const int64_t ls = 16 * normAdjust4(qP % 6, i, j);
            // From QP 24 the scale is a whole power of two; below it is a rounded right shift. A
            // level of 1 at (0,0) gives 256 at QP 28, and (256 + 4) >> 3 = 32 at QP 10. The
            // multiplication by a power of two stands in for a left shift because levels can be
            // negative.
            d[i][j] = qP >= 24 ? (c[i][j] * ls) * (int64_t{1} << (qP / 6 - 4))
                               : (c[i][j] * ls + (int64_t{1} << (3 - qP / 6))) >> (4 - qP / 6);
        }
    // This DC was already scaled by refLumaDC or refChromaDC, so it goes in after the scaling
    // loop; scaling it again would be wrong.
    if (dc)
        d[0][0] = *dc;
    int64_t f[4][4], h[4][4];
    for (int i = 0; i < 4; ++i) {
        // Checked after the replacement, so that the values tracked are those that really enter
        // the transform.
        for (int j = 0; j < 4; ++j)
            rg(d[i][j]);
        // Row pass: the even inputs form e0 and e1, the odd ones e2 and e3 with one of them
        // halved. The halving is an arithmetic shift and rounds down, so moving it out of the sum
        // would change results.
        const int64_t e0 = rg(d[i][0] + d[i][2]), e1 = rg(d[i][0] - d[i][2]);
        const int64_t e2 = rg((d[i][1] >> 1) - d[i][3]), e3 = rg(d[i][1] + (d[i][3] >> 1));
        f[i][0] = rg(e0 + e3);
        f[i][1] = rg(e1 + e2);
        f[i][2] = rg(e1 - e2);
        f[i][3] = rg(e0 - e3);
    }
    // The same butterfly down the columns, working on the row results. The order of the passes
    // matters because of the rounding in the halvings.
    for (int j = 0; j < 4; ++j) {
        const int64_t g0 = rg(f[0][j] + f[2][j]), g1 = rg(f[0][j] - f[2][j]);
        const int64_t g2 = rg((f[1][j] >> 1) - f[3][j]), g3 = rg(f[1][j] + (f[3][j] >> 1));
        h[0][j] = rg(g0 + g3);
        h[1][j] = rg(g1 + g2);
        h[2][j] = rg(g1 - g2);
        h[3][j] = rg(g0 - g3);
    }
    // Rounds off the 6 fraction bits: a final value of 64 gives (64 + 32) >> 6 = 1. The result is
    // clamped, but the sum before the shift is still tracked.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = sat((rg(h[i][j] + 32)) >> 6);
}

// Same plan as ref4x4: scale, rows, columns, round. There is no DC parameter, since the 8x8 blocks
// here carry their DC among the other levels.
void ref8x8(const int c[8][8], int qP, int64_t r[8][8], Range& rg)
{
    int64_t d[8][8];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const int64_t ls = 16 * normAdjust8(qP % 6, i, j);
            // The change from rounded right shift to whole scaling comes at QP 36 here. A level of
            // 1 at (0,0) gives 320 at QP 36 and (320 + 1) >> 1 = 160 at QP 30.
            d[i][j] = rg(qP >= 36 ? (c[i][j] * ls) * (int64_t{1} << (qP / 6 - 6))
                                  : (c[i][j] * ls + (int64_t{1} << (5 - qP / 6))) >> (6 - qP / 6));
        }
    // One dimension: in[k] -> out[k], k = 0..7.
    auto pass = [&](const int64_t in[8], int64_t out[8]) {
        // The even inputs make a 4-point transform of their own. With in[0] = 64 and the rest
        // zero, b0, b2, b4 and b6 are all 64, and so are the eight outputs.
        const int64_t a0 = rg(in[0] + in[4]), a4 = rg(in[0] - in[4]);
        const int64_t a2 = rg((in[2] >> 1) - in[6]), a6 = rg(in[2] + (in[6] >> 1));
        const int64_t b0 = rg(a0 + a6), b2 = rg(a4 + a2), b4 = rg(a4 - a2), b6 = rg(a0 - a6);
        // The odd inputs are combined with weights of 1 and 1.5, the half coming from the extra
        // shifted term, and are then mixed in pairs with quarter weights.
        const int64_t a1 = rg(-in[3] + in[5] - in[7] - (in[7] >> 1));
        const int64_t a3 = rg(in[1] + in[7] - in[3] - (in[3] >> 1));
        const int64_t a5 = rg(-in[1] + in[7] + in[5] + (in[5] >> 1));
        const int64_t a7 = rg(in[3] + in[5] + in[1] + (in[1] >> 1));
        const int64_t b1 = rg(a1 + (a7 >> 2)), b7 = rg(a7 - (a1 >> 2));
        const int64_t b3 = rg(a3 + (a5 >> 2)), b5 = rg((a3 >> 2) - a5);
        // Outputs k and 7 - k are the sum and the difference of the same even and odd part.
        out[0] = rg(b0 + b7);
        out[1] = rg(b2 + b5);
        out[2] = rg(b4 + b3);
        out[3] = rg(b6 + b1);
        out[4] = rg(b6 - b1);
        out[5] = rg(b4 - b3);
        out[6] = rg(b2 - b5);
        out[7] = rg(b0 - b7);
    };
    int64_t g[8][8], m[8][8];
    for (int i = 0; i < 8; ++i)
        pass(d[i], g[i]);
    for (int j = 0; j < 8; ++j) {
        // pass takes contiguous arrays, so a column is copied out and its result copied back.
        int64_t col[8], out[8];
        for (int i = 0; i < 8; ++i)
            col[i] = g[i][j];
        pass(col, out);
        for (int i = 0; i < 8; ++i)
            m[i][j] = out[i];
    }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            r[i][j] = sat(rg(m[i][j] + 32) >> 6);
}

// Intra_16x16 DC: c[i][j] levels -> dcY[i][j], saturated to 16 bits as the output range.
void refLumaDC(const int c[4][4], int qP, int64_t dcY[4][4], Range& rg)
{
    // The matrix is symmetric, so it serves on both sides: f = H * c * H without a transpose.
    static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    // Both arrays are accumulated into and so have to start at zero.
    int64_t t[4][4] = {}, f[4][4] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                t[i][j] += H[i][k] * c[k][j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                f[i][j] += t[i][k] * H[k][j];
    // All 16 DC values use the factor of position (0,0), because each of them becomes the (0,0)
    // entry of its own 4x4 block.
    const int64_t ls = 16 * normAdjust4(qP % 6, 0, 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            rg(f[i][j]);
            // From QP 36 an oversized result clears fits, which can exclude the macroblock from
            // comparison. Below that the value is clamped and this step leaves fits alone.
            dcY[i][j] = qP >= 36 ? rg((f[i][j] * ls) * (int64_t{1} << (qP / 6 - 6)))
                                 : sat((f[i][j] * ls + (int64_t{1} << (5 - qP / 6))) >> (6 - qP / 6));
        }
}

void refChromaDC(const int c[4], int qP, int64_t dcC[4], Range& rg)
{
    // The 2x2 transform written out, with levels in raster order: f[1] is the left column minus
    // the right, f[2] the top row minus the bottom.
    const int64_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                          c[0] - c[1] - c[2] + c[3]};
    const int64_t ls = 16 * normAdjust4(qP % 6, 0, 0);
    // The shifted value goes through rg before it is clamped, so clamping cannot hide an overflow.
    for (int k = 0; k < 4; ++k)
        dcC[k] = sat(rg(((f[k] * ls) * (int64_t{1} << (qP / 6))) >> 5));
}

// ---- random macroblocks ----

struct Levels {
    // Zero initialised, so blocks whose pattern bit is clear need no further handling: their
    // expected residual comes out as zero.
    int luma[16][4][4] = {};      // per 4x4 block (raster 4 by + bx), c[i][j]
    int luma8[4][8][8] = {};      // per 8x8 block
    int dc[4][4] = {};            // Intra_16x16 DC levels
    int chromaDC[2][4] = {};
    int chroma[2][4][4][4] = {};  // per component and block
};

// Runs random macroblocks through MacroBlock and through the reference equations. make fills mb
// and a Levels copy, expect computes the residual from the copy, and run calls InvMBTQ and
// compares. The transform works in place: its output is read from the coefficient arrays that held
// the levels.
class InverseTransformTest : public ::testing::Test {
protected:
    // The two Inter8x8 kinds differ in where the levels lie: luma8x8Coeff for the decoder,
    // lumaCoeff for the encoder. EncoderINxN expects its luma to stay untouched.
    enum Kind { Inter4x4, Inter8x8Decoder, Inter8x8Encoder, Intra16x16, EncoderINxN };

    // density is the chance in percent of drawing from -range to range. That draw can be 0 as
    // well, so the share of nonzero levels is somewhat lower.
    int level()
    {
        if (std::uniform_int_distribution<int>(0, 99)(rng) >= density)
            return 0;
        return std::uniform_int_distribution<int>(-range, range)(rng);
    }

    // Fills mb with random levels of kind at qp; lv gets them in the standard's orientation.
    void make(Kind kind, int qp, Levels& lv)
    {
        // From sparse small levels up to the 16-bit limit, so that both ordinary and overflowing
        // input occurs. The ranges are symmetric and reach 32767, so the casts to int16_t lose
        // nothing.
        static const int ranges[] = {1, 3, 12, 60, 400, 4000, 32767};
        range = ranges[std::uniform_int_distribution<int>(0, 6)(rng)];
        density = std::uniform_int_distribution<int>(5, 100)(rng);
        hist = SMBHistory{};
        // mb keeps a pointer, so whatever is written to hist below is seen by the transform.
        mb.histCur = &hist;
        // The previous macroblock left its residual in these arrays; without clearing, it would be
        // read as levels.
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        std::memset(mb.chromaCoeff, 0, sizeof mb.chromaCoeff);
        std::memset(mb.luma8x8Coeff, 0, sizeof mb.luma8x8Coeff);
        std::memset(mb.lumaDC, 0, sizeof mb.lumaDC);
        std::memset(mb.chromaDC, 0, sizeof mb.chromaDC);
        mb.lumaDCCount = 0;
        // Separate offsets give Cb and Cr QPs that differ from luma and from each other. They are
        // set before setMBQP_Dec, which is handed center.
        center.chroma_qp_index_offset = std::uniform_int_distribution<int>(-12, 12)(rng);
        center.second_chroma_qp_index_offset = std::uniform_int_distribution<int>(-12, 12)(rng);
        mb.setMBQP_Dec(qp, center);

        // 0 means no chroma, 1 DC levels only, 2 DC and AC levels.
        const uint32_t chromaPattern = std::uniform_int_distribution<uint32_t>(0, 2)(rng);
        uint32_t lumaPattern = std::uniform_int_distribution<uint32_t>(0, 15)(rng);
        // The Intra_16x16 type can express only two luma patterns, nothing or all four 8x8 blocks.
        if (kind == Intra16x16)
            lumaPattern = std::uniform_int_distribution<int>(0, 1)(rng) ? 15 : 0;
        // Luma takes bits 0 to 3 and chroma the bits above: luma 5 with chroma 2 gives 37.
        hist.codedBlockPattern = lumaPattern | (chromaPattern << 4);
        // The Intra_16x16 type number encodes the pattern too and has to agree with it. Chroma 2
        // with luma 15 gives 1 + 8 + 12 = 21, with prediction mode 0.
        hist.mbType = kind == Intra16x16 ? 1 + 4 * static_cast<int>(chromaPattern) + (lumaPattern ? 12 : 0)
                      : kind == EncoderINxN ? mbtype::I_NxN
                                            : mbtype::P_First;
        hist.transform8x8 = (kind == Inter8x8Decoder || kind == Inter8x8Encoder) ? 1 : 0;

        if (kind == Intra16x16) {
            int n = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    lv.dc[i][j] = level();
                    // The DC levels are stored row by row, not transposed like the 4x4 and 8x8
                    // blocks below.
                    mb.lumaDC[4 * i + j] = static_cast<int16_t>(lv.dc[i][j]);
                    n += lv.dc[i][j] != 0;
                }
            mb.lumaDCCount = static_cast<uint8_t>(n);
        }
        for (int b = 0; b < 4; ++b) {
            // A block without its pattern bit keeps the zeros in both mb and lv.
            if (((lumaPattern >> b) & 1) == 0)
                continue;
            if (hist.transform8x8) {
                int n = 0;
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j) {
                        const int v = level();
                        lv.luma8[b][i][j] = v;
                        n += v != 0;
                        // Both level arrays hold the block transposed, while lv keeps the
                        // standard's row and column. The level for row 1, column 2 lands at 8 * 2
                        // + 1 = 17.
                        if (kind == Inter8x8Decoder)
                            mb.luma8x8Coeff[b][8 * j + i] = static_cast<int16_t>(v);
                        else
                            mb.lumaCoeff[8 * (b >> 1) + j][8 * (b & 1) + i] = static_cast<int16_t>(v);
                    }
                // The count of the 8x8 block is written to its four 4x4 entries, capped at 16.
                // Block 3 has x0 = y0 = 2 and fills entries 10, 11, 14 and 15.
                const int x0 = 2 * (b & 1), y0 = 2 * (b >> 1);
                for (int k = 0; k < 4; ++k)
                    hist.totalCoeff[4 * (y0 + k / 2) + x0 + k % 2] = static_cast<uint8_t>(std::min(n, 16));
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                // Converts 8x8 block b and sub-block k to raster coordinates: b = 1, k = 2 gives
                // bx = 2, by = 1, entry 6.
                const int bx = 2 * (b & 1) + (k & 1), by = 2 * (b >> 1) + (k >> 1);
                int n = 0;
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) {
                        // The DC of an Intra_16x16 block travels in lumaDC, so its place here
                        // stays zero and n counts AC levels only.
                        const int v = (kind == Intra16x16 && i == 0 && j == 0) ? 0 : level();
                        lv.luma[4 * by + bx][i][j] = v;
                        mb.lumaCoeff[4 * by + j][4 * bx + i] = static_cast<int16_t>(v);
                        n += v != 0;
                    }
                hist.totalCoeff[4 * by + bx] = static_cast<uint8_t>(n);
            }
        }
        // Overwrites the levels just drawn. The values of 17 * y - x are all different, so a
        // changed or moved sample shows up.
        if (kind == EncoderINxN)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    mb.lumaCoeff[y][x] = static_cast<int16_t>(17 * y - x);
        if (chromaPattern == 0)
            return;
        for (int p = 0; p < 2; ++p) {
            for (int k = 0; k < 4; ++k) {
                lv.chromaDC[p][k] = level();
                mb.chromaDC[p][k] = static_cast<int16_t>(lv.chromaDC[p][k]);
            }
            // Pattern 1 codes chroma DC alone, so the AC positions and counts stay zero.
            if (chromaPattern < 2)
                continue;
            for (int k = 0; k < 4; ++k) {
                int n = 0;
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) {
                        const int v = (i == 0 && j == 0) ? 0 : level();
                        lv.chroma[p][k][i][j] = v;
                        // Cb fills the left 8 columns and Cr the right 8. Component 1, block 3
                        // starts at row 4, column 12. The levels are transposed as in luma.
                        mb.chromaCoeff[4 * (k >> 1) + j][8 * p + 4 * (k & 1) + i] = static_cast<int16_t>(v);
                        n += v != 0;
                    }
                hist.chromaTotalCoeff[4 * p + k] = static_cast<uint8_t>(n);
            }
        }
    }

    // The expected luma and chroma residuals; false when the stream would not conform
    // and some form is allowed to differ.
    bool expect(Kind kind, int qp, const Levels& lv, int64_t luma[16][16], int64_t chroma[8][16])
    {
        // One tracker for luma and chroma together, so an overflow in either excludes the whole
        // macroblock.
        Range rg;
        if (kind == Intra16x16) {
            int64_t dcY[4][4] = {};
            // With no nonzero DC level dcY stays zero, which is also what the equations would
            // give.
            if (mb.lumaDCCount)
                refLumaDC(lv.dc, qp, dcY, rg);
            for (int blk = 0; blk < 16; ++blk) {
                int64_t r[4][4];
                ref4x4(lv.luma[blk], qp, &dcY[blk / 4][blk % 4], r, rg);
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        luma[4 * (blk / 4) + i][4 * (blk % 4) + j] = r[i][j];
            }
        } else if (kind == EncoderINxN) {
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    luma[y][x] = 17 * y - x;
        } else if (hist.transform8x8) {
            for (int b = 0; b < 4; ++b) {
                int64_t r[8][8];
                ref8x8(lv.luma8[b], qp, r, rg);
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j)
                        luma[8 * (b >> 1) + i][8 * (b & 1) + j] = ((hist.codedBlockPattern >> b) & 1) ? r[i][j] : 0;
            }
        } else {
            for (int blk = 0; blk < 16; ++blk) {
                int64_t r[4][4];
                ref4x4(lv.luma[blk], qp, nullptr, r, rg);
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        luma[4 * (blk / 4) + i][4 * (blk % 4) + j] = r[i][j];
            }
        }
        // The luma bits reach 15 at most, so 16 or more means that chroma is coded.
        if (hist.codedBlockPattern >= 16) {
            for (int p = 0; p < 2; ++p) {
                // The chroma QPs are read back from mb, so the mapping from luma QP to chroma QP
                // is taken as given here and not checked.
                const int qpc = (p == 0 ? mb.qpConstCb : mb.qpConstCr).qp();
                int64_t dcC[4];
                refChromaDC(lv.chromaDC[p], qpc, dcC, rg);
                for (int k = 0; k < 4; ++k) {
                    int64_t r[4][4];
                    ref4x4(lv.chroma[p][k], qpc, &dcC[k], r, rg);
                    for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 4; ++j)
                            chroma[4 * (k >> 1) + i][8 * p + 4 * (k & 1) + j] = r[i][j];
                }
            }
        }
        // Below qP 24 everywhere only the 32-bit forms run: they must match the exact
        // evaluation with its saturated output even for levels no encoder sends.
        const bool allWide = qp < 24 && mb.qpConstCb.qp() < 24 && mb.qpConstCr.qp() < 24;
        // With a QP of 24 or more in luma or chroma, an intermediate overflow makes the macroblock
        // incomparable.
        return rg.fits || allWide;
    }

    // Runs n random macroblocks of kind; returns how many were compared.
    int run(Kind kind, int n)
    {
        int compared = 0;
        for (int t = 0; t < n; ++t) {
            const int qp = std::uniform_int_distribution<int>(0, 51)(rng);
            Levels lv;
            make(kind, qp, lv);
            int64_t luma[16][16] = {}, chroma[8][16] = {};
            // Called before the transform, while mb still holds the counts and QPs that make set.
            const bool comparable = expect(kind, qp, lv, luma, chroma);
            const bool decoder = kind != Inter8x8Encoder && kind != EncoderINxN;
            // The split follows qp / 6: below 24 it is less than 4, where the 4x4 scaling still
            // needs a right shift.
            if (qp < 24)
                mb.InvMBTQ_LT4(decoder);
            else
                mb.InvMBTQ_GE4(decoder);
            // The transform has already run at this point, so extreme levels exercise it even when
            // its output is not compared.
            if (!comparable)
                continue;
            ++compared;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    if (mb.lumaCoeff[y][x] != luma[y][x]) {
                        ADD_FAILURE() << "luma " << mb.lumaCoeff[y][x] << " expected " << luma[y][x] << " kind "
                                      << kind << " qp " << qp << " range " << range << " at " << x << ',' << y;
                        // Stops at the first mismatch, since one error would otherwise be reported
                        // for many samples.
                        return compared;
                    }
            if (hist.codedBlockPattern < 16)
                continue;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    if (mb.chromaCoeff[y][x] != chroma[y][x]) {
                        ADD_FAILURE() << "chroma " << mb.chromaCoeff[y][x] << " expected " << chroma[y][x] << " kind "
                                      << kind << " qp " << qp << " Cb/Cr qp " << mb.qpConstCb.qp() << '/'
                                      << mb.qpConstCr.qp() << " at " << x << ',' << y;
                        return compared;
                    }
        }
        return compared;
    }

    // A fixed seed and a new fixture object for each test make the sequence repeatable and
    // independent of the other tests.
    std::mt19937 rng{20261216};
    // Both start values are replaced for each macroblock in make.
    int range = 1;
    int density = 50;
    CParamCenter center;
    SMBHistory hist{};
    MacroBlock mb;
};

TEST_F(InverseTransformTest, Inter4x4AndChromaMatchTheEquations)
{
    // The lower bound keeps the test from passing with nearly all macroblocks skipped as
    // incomparable; at least 1501 of 3000 must have been checked.
    EXPECT_GT(run(Inter4x4, 3000), 1500);
}

TEST_F(InverseTransformTest, Transform8x8FromEitherLevelArray)
{
    // The same equations are checked for both storage places, since the decoder flag selects which
    // array the levels are taken from.
    EXPECT_GT(run(Inter8x8Decoder, 1500), 700);
    EXPECT_GT(run(Inter8x8Encoder, 1500), 700);
}

TEST_F(InverseTransformTest, Intra16x16DCAndAC)
{
    EXPECT_GT(run(Intra16x16, 3000), 1500);
}

TEST_F(InverseTransformTest, EncoderLeavesINxNLumaAlone)
{
    // Luma must come back unchanged, but chroma is still transformed and compared with the
    // equations.
    EXPECT_GT(run(EncoderINxN, 500), 250);
}

// Luma pattern 0 with DC levels: every block a constant (DC + 32) >> 6; two equal
// levels in the top row leave the right half's DC values, and so its blocks, zero.
TEST_F(InverseTransformTest, Intra16x16DCOnly)
{
    SMBHistory h{};
    // Type 1 is Intra_16x16 with prediction mode 0 and no coded luma AC or chroma, which agrees
    // with the pattern of 0 below.
    h.mbType = 1;
    h.codedBlockPattern = 0;
    mb.histCur = &h;
    center.chroma_qp_index_offset = center.second_chroma_qp_index_offset = 0;
    mb.setMBQP_Dec(28, center);
    std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
    std::memset(mb.lumaDC, 0, sizeof mb.lumaDC);
    mb.lumaDC[0] = 5;
    mb.lumaDC[1] = 5;
    // The count is set by hand to match the two nonzero levels written above.
    mb.lumaDCCount = 2;
    mb.InvMBTQ_GE4(true);
    // f = 10 in the left two block columns, 0 in the right two. At QP 28:
    // dcY = (10 * 16 * 16 + 2^(5-4)) >> 2 = 640, and (640 + 32) >> 6 = 10.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(mb.lumaCoeff[y][x], x < 8 ? 10 : 0) << x << ',' << y;
}

// Chroma pattern 1: only DC levels; each block is the constant of its own dcC.
TEST_F(InverseTransformTest, ChromaDCOnlyFillsEachBlock)
{
    SMBHistory h{};
    h.mbType = mbtype::P_First;
    // Chroma 1 in the bits above luma: DC levels only, and no luma.
    h.codedBlockPattern = 16;
    mb.histCur = &h;
    center.chroma_qp_index_offset = 0;
    // Different offsets and different levels make the two components give different results, so
    // swapping them would fail.
    center.second_chroma_qp_index_offset = 6;
    mb.setMBQP_Dec(30, center);  // Cb QPc 29, Cr QPc 34
    std::memset(mb.chromaCoeff, 0, sizeof mb.chromaCoeff);
    const int16_t cb[4] = {8, 0, 0, 0}, cr[4] = {8, 8, 0, 0};
    std::memcpy(mb.chromaDC[0], cb, sizeof cb);
    std::memcpy(mb.chromaDC[1], cr, sizeof cr);
    mb.InvMBTQ_GE4(true);
    // Cb: f = 8 in every block, QPc 29: ((8 * 16 * 18) << 4) >> 5 = 1152 -> 18.
    // Cr: f = 16, 0, 16, 0 by block, QPc 34: ((16 * 16 * 16) << 5) >> 5 = 4096 -> 64.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(mb.chromaCoeff[y][x], 18) << x << ',' << y;
            // Cr lies in the right 8 columns. Its f alternates 16, 0 by block, so the left column
            // of blocks is filled and the right one is zero.
            EXPECT_EQ(mb.chromaCoeff[y][8 + x], x < 4 ? 64 : 0) << x << ',' << y;
        }
}

} // namespace
