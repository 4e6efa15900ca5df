/*
 * Rebuilds one macroblock of the current picture at a time: forms a prediction, adds the residual
 * where the coded block pattern announces one, and writes the samples through reconTarget.
 * SetPicSize supplies the parameters and neighbour map, ME_SetRefPic then prepares samplers and
 * weighting for a slice, and MC branches on the macroblock type. Intra blocks predict from samples
 * already written to the picture, so they are finished one by one. Inter macroblocks are split by
 * predictInter into partitions that InterPart fetches and, when needed, combine blends into
 * predLuma and predChroma, which writeInter or MC_Skip then writes out.
 */
#include "CMCDec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CMBMapAndHistory.h"
#include "CParamCenter.h"
#include "H264Exception.h"
#include "IntraPred.h"
#include "MbTypeTables.h"

namespace com::morvane::h264 {

namespace {

// Rows of W samples into a buffer of pitch 16; a width the compiler knows makes
// each row one move instead of a library call.
template <int W>
void copyRowsOf(uint8_t* __restrict dst, const uint8_t* __restrict src, std::ptrdiff_t pitch, int h)
{
    // With equal pitches the 16-byte rows lie back to back on both sides, so the whole block is
    // one move of 16 * h bytes.
    if (W == 16 && pitch == 16) {
        std::memcpy(dst, src, static_cast<std::size_t>(16 * h));
        return;
    }
    for (int r = 0; r < h; ++r)
        std::memcpy(dst + 16 * r, src + pitch * r, W);
}

void copyBlockRows(uint8_t* dst, const uint8_t* src, std::ptrdiff_t pitch, int w, int h)
{
    // Width 2 is the chroma of a luma block 4 samples wide. The default branch gives the same
    // result for other widths through an ordinary copy.
    switch (w) {
    case 16: copyRowsOf<16>(dst, src, pitch, h); return;
    case 8: copyRowsOf<8>(dst, src, pitch, h); return;
    case 4: copyRowsOf<4>(dst, src, pitch, h); return;
    case 2: copyRowsOf<2>(dst, src, pitch, h); return;
    default:
        for (int r = 0; r < h; ++r)
            std::memcpy(dst + 16 * r, src + pitch * r, static_cast<std::size_t>(w));
        return;
    }
}

// Compares both reference indices and both vectors, including the vector of a list the blocks do
// not use. A difference there only splits a region further and does not change its samples.
bool sameMotionAt(const SMBHistory* r, int i, int j)
{
    return r->refIdxL0[i] == r->refIdxL0[j] && r->refIdxL1[i] == r->refIdxL1[j] && r->mvL0[i] == r->mvL0[j]
        && r->mvL1[i] == r->mvL1[j];
}

} // namespace

CMCDec::CMCDec(MacroBlock* mb) : m_mb(mb) {}

CMCDec::~CMCDec() = default;

void CMCDec::SetPicSize(CParamCenter* center)
{
    m_center = center;
    m_map = center->mbMap;
    // With constrained intra prediction only intra neighbours may supply samples. The flag is
    // cached here, so a change of parameters needs another call before the next intra macroblock.
    intraNeighbourAny = !center->constrained_intra_pred_flag;
}

// A null list counts as empty and longer lists are cut to kMaxRefs. The list pointers are kept,
// not the entries, because combine reads picture order counts from them later in the slice.
void CMCDec::ME_SetRefPic(const SRefPicture* l0, unsigned n0, const SRefPicture* l1, unsigned n1, int32_t currPoc)
{
    n0 = l0 != nullptr ? std::min(n0, kMaxRefs) : 0;
    n1 = l1 != nullptr ? std::min(n1, kMaxRefs) : 0;
    m_list0 = l0;
    m_list1 = l1;
    m_currPoc = currPoc;
    const SRefPicture* lists[2] = {l0, l1};
    const unsigned counts[2] = {n0, n1};
    for (int list = 0; list < 2; ++list) {
        std::unique_ptr<RefPicData_MT[]>& arr = list == 0 ? refPicsL0 : refPicsL1;
        // The sampler array only grows; a shorter list reuses the larger one. The capacity is
        // zeroed before allocating, so if the allocation fails it still matches the empty pointer
        // and the next call tries again.
        if (counts[list] > refCapacity[list]) {
            arr.reset();
            refCapacity[list] = 0;
            arr.reset(new (std::nothrow) RefPicData_MT[counts[list]]);
            if (!arr)
                throwH264(err::OutOfMemory);
            refCapacity[list] = counts[list];
        }
        // InterPart checks indices against this count, not the capacity, so samplers left over
        // from a longer list of an earlier slice cannot be reached.
        refCount[list] = counts[list];
        for (unsigned i = 0; i < counts[list]; ++i)
            arr[i].setPicData(0, 0, &lists[list][i]);
    }
    if (m_map != nullptr)
        m_map->setRefPicLists(l0, n0, l1, n1, currPoc);

    // Reset before the early return, so that the mode of the previous slice does not carry over.
    m_weighting = Weighting::Default;
    if (m_center == nullptr)
        return;
    const CParamCenter& c = *m_center;
    // P slices have one switch, default or explicit. B slices choose by weighted_bipred_idc: 1
    // explicit, 2 implicit, and other values keep the default.
    if (c.slice_type == kSliceP && c.weighted_pred_flag)
        m_weighting = Weighting::Explicit;
    else if (c.slice_type == kSliceB && c.weighted_bipred_idc == 1)
        m_weighting = Weighting::Explicit;
    else if (c.slice_type == kSliceB && c.weighted_bipred_idc == 2)
        m_weighting = Weighting::Implicit;
    // The tables below are read only in explicit mode, so in the other modes they may keep the
    // values of an earlier slice.
    if (m_weighting != Weighting::Explicit)
        return;
    m_logWD[0] = static_cast<int>(c.luma_log2_weight_denom);
    // Cb and Cr share one denominator but have their own weights and offsets. Index 0 is Y, 1 Cb
    // and 2 Cr in m_logWD, w and o alike, which lets combine use one index k for them.
    m_logWD[1] = m_logWD[2] = static_cast<int>(c.chroma_log2_weight_denom);
    for (int list = 0; list < 2; ++list) {
        const SPredWeight* table = list == 0 ? c.pred_weight_l0 : c.pred_weight_l1;
        for (unsigned i = 0; i < kMaxRefs; ++i) {
            Weights& w = m_explicit[list][i];
            w.w[0] = table[i].luma_weight;
            w.o[0] = table[i].luma_offset;
            for (int k = 0; k < 2; ++k) {
                w.w[1 + k] = table[i].chroma_weight[k];
                w.o[1 + k] = table[i].chroma_offset[k];
            }
        }
    }
}

// Weights the two pictures by their distance from the current one. For order counts 0 and 8 and a
// current picture at 2, tb is 2 and td is 8, DistScaleFactor gives 64 by the standard's formula,
// and w1 is 16, leaving 48 for the nearer list 0 picture.
int CMCDec::implicitWeight1(int32_t currPoc, const SRefPicture& pic0, const SRefPicture& pic1)
{
    // The difference is taken in 64 bits, as two 32-bit order counts can lie further apart than an
    // int holds. Zero has to be caught here because td is a divisor in the scale factor.
    const int64_t diff = static_cast<int64_t>(pic1.poc) - pic0.poc;
    if (diff == 0 || pic0.longTerm || pic1.longTerm)
        return 32;
    const int tb = CMBMapAndHistory::clipPocDiff(static_cast<int64_t>(currPoc) - pic0.poc);
    const int td = CMBMapAndHistory::clipPocDiff(diff);
    const int w1 = CMBMapAndHistory::DistScaleFactor(tb, td) >> 2;
    // Outside -64..128 the weights fall back to equal halves. The limits are symmetric: w1 = -64
    // gives w0 = 128 and the reverse, so both stay in the range implicitRows relies on.
    return w1 < -64 || w1 > 128 ? 32 : w1;
}

RefPicData_MT& CMCDec::sampler(int list, int ref) { return list == 0 ? refPicsL0[ref] : refPicsL1[ref]; }

// Reads one partition from one reference picture into buffers of pitch 16, at the partition's own
// place in the macroblock. Partitions can therefore be fetched separately and still form one
// complete prediction.
void CMCDec::fetch(int list, int ref, pair16_t mv, int bx, int by, int w4, int h4, uint8_t* luma, uint8_t* chroma)
{
    RefPicData_MT& s = sampler(list, ref);
    // Positions are in quarter samples, so a 4x4 block step is 16. Macroblock column 2, bx 1 and
    // mv.x 5 give 128 + 16 + 5 = 149, which is sample 37 with a fraction of 1.
    const int xq = static_cast<int16_t>(mbPosQ.x + 16 * bx + mv.x);
    const int yq = static_cast<int16_t>(mbPosQ.y + 16 * by + mv.y);
    // The vertical fraction goes in the upper two bits and the horizontal in the lower two:
    // fractions x 1 and y 2 select entry 9. Entry 0 is the case without interpolation.
    const int idx = ((yq & 3) << 2) | (xq & 3);
    const int w = 4 * w4, h = 4 * h4;
    uint8_t* dst = luma + 16 * 4 * by + 4 * bx;
    if (idx == 0) {
        // Full samples straight from the plane.
        copyBlockRows(dst, s.getLumaPredSF_00(xq >> 2, yq >> 2), s.lumaPitch(), w, h);
    } else {
        // The 16-wide table takes no width argument. Interpolated blocks come back with pitch 16,
        // whereas the full-sample branch has to copy with the pitch of the reference plane.
        const uint8_t* p = w == 16 ? (s.*RefPicData_MT::fTab16[idx])(xq >> 2, yq >> 2, h)
                                   : (s.*RefPicData_MT::fTab[idx])(xq >> 2, yq >> 2, w, h);
        copyBlockRows(dst, p, 16, w, h);
    }

    // The luma vector in eighth chroma samples.
    const int cx = 8 * (mbChromaX + 2 * bx) + mv.x;
    // A 4x4 luma block covers 2 chroma samples, and a quarter luma sample is an eighth of a chroma
    // sample, so the vector is added unscaled. Macroblock row 1, by 1 and mv.y 3 give 8 * 10 + 3 =
    // 83, chroma row 10 and three eighths.
    const int cy = 8 * (mbChromaY + 2 * by) + mv.y;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    const int rows = 2 * h4;
    const int pitch = s.chromaBlock(cx, cy, rows, 2 * w4, cb, cr);
    // Cb fills the left 8 bytes of each 16-byte row and Cr the right 8, hence the + 8 in the
    // second copy.
    uint8_t* c = chroma + 16 * 2 * by + 2 * bx;
    copyBlockRows(c, cb, pitch, 2 * w4, rows);
    copyBlockRows(c + 8, cr, pitch, 2 * w4, rows);
}

namespace {

// The weighted predictions of one list and of two (8.4.2.3.2) over rows of pitch 16;
// W is the width when the compiler is to know it (0: n), so that it keeps a row in
// vector registers. Weights within -128..128 and offsets within -128..127 keep every intermediate of one
// list in 16 bits, so the rows go through 16-bit lanes.
template <int W>
void weightRowsOf(uint8_t* __restrict dst, const uint8_t* __restrict src, int n, int h, int w, int o, int logWD)
{
    const int width = W != 0 ? W : n;
    const auto w16 = static_cast<int16_t>(w);
    const auto o16 = static_cast<int16_t>(o);
    if (logWD >= 1) {
        // Half of the divisor, so that the shift rounds to nearest. Sample 100 with weight 40,
        // offset 3 and logWD 5 becomes (4000 + 16) >> 5 = 125, then 128 with the offset.
        const auto round = static_cast<int16_t>(1 << (logWD - 1));
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < width; ++i) {
                const auto p = static_cast<int16_t>(static_cast<int16_t>(src[16 * r + i] * w16) + round);
                dst[16 * r + i] = clip1Short(static_cast<int16_t>(static_cast<int16_t>(p >> logWD) + o16));
            }
    } else {
        // With logWD 0 there is nothing to round, and 1 << (logWD - 1) would be a negative shift.
        // The extremes just fit the lane: 255 * 128 + 127 = 32767.
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < width; ++i)
                dst[16 * r + i] = clip1Short(static_cast<int16_t>(static_cast<int16_t>(src[16 * r + i] * w16) + o16));
    }
}

void weightRows(uint8_t* dst, const uint8_t* src, int n, int h, int w, int o, int logWD)
{
    // Width 2 takes the default branch, where W is 0 and the loop runs to n.
    switch (n) {
    case 16: weightRowsOf<16>(dst, src, n, h, w, o, logWD); return;
    case 8: weightRowsOf<8>(dst, src, n, h, w, o, logWD); return;
    case 4: weightRowsOf<4>(dst, src, n, h, w, o, logWD); return;
    default: weightRowsOf<0>(dst, src, n, h, w, o, logWD); return;
    }
}

template <int W>
void weightRowsOf(uint8_t* __restrict dst, const uint8_t* __restrict a, const uint8_t* __restrict b, int n, int h, int w0,
                  int w1, int o, int logWD)
{
    const int width = W != 0 ? W : n;
    // The shift is one more than logWD because two weighted samples are summed, so half the
    // divisor is 1 << logWD. The sums stay in int: two products of 255 * 128 would overflow 16
    // bits. Samples 100 and 60 with weights 40 and 24 at logWD 5 give 5472 >> 6 = 85.
    const int round = 1 << logWD;
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < width; ++i)
            dst[16 * r + i] = clip1(((a[16 * r + i] * w0 + b[16 * r + i] * w1 + round) >> (logWD + 1)) + o);
}

template <int W>
void averageRowsOf(uint8_t* __restrict dst, const uint8_t* __restrict a, const uint8_t* __restrict b, int h)
{
    // The + 1 rounds halves up, so 3 and 4 give 4.
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < W; ++i)
            dst[16 * r + i] = static_cast<uint8_t>((a[16 * r + i] + b[16 * r + i] + 1) >> 1);
}

// The default prediction of two lists: the rounded mean.
void averageRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n, int h)
{
    switch (n) {
    case 16: averageRowsOf<16>(dst, a, b, h); return;
    case 8: averageRowsOf<8>(dst, a, b, h); return;
    case 4: averageRowsOf<4>(dst, a, b, h); return;
    case 2: averageRowsOf<2>(dst, a, b, h); return;
    default:
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < n; ++i)
                dst[16 * r + i] = static_cast<uint8_t>((a[16 * r + i] + b[16 * r + i] + 1) >> 1);
        return;
    }
}

// Implicit weights: w0 + w1 = 64, each within -64..128, so a * w0 + b * w1 + 32 stays
// within 16 bits.
template <int W>
void implicitRowsOf(uint8_t* __restrict dst, const uint8_t* __restrict a, const uint8_t* __restrict b, int n, int h, int w0,
                    int w1)
{
    const int width = W != 0 ? W : n;
    const auto w0s = static_cast<int16_t>(w0);
    const auto w1s = static_cast<int16_t>(w1);
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < width; ++i) {
            // Adding 32 before the shift by 6 rounds to nearest, 64 being the sum of the weights.
            // Samples 100 and 60 with weights 48 and 16 give 4800 + 960 + 32 = 5792, and 5792 >> 6
            // = 90.
            const auto s = static_cast<int16_t>(static_cast<int16_t>(a[16 * r + i] * w0s)
                                                + static_cast<int16_t>(b[16 * r + i] * w1s) + 32);
            dst[16 * r + i] = clip1Short(static_cast<int16_t>(s >> 6));
        }
}

void implicitRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n, int h, int w0, int w1)
{
    switch (n) {
    case 16: implicitRowsOf<16>(dst, a, b, n, h, w0, w1); return;
    case 8: implicitRowsOf<8>(dst, a, b, n, h, w0, w1); return;
    case 4: implicitRowsOf<4>(dst, a, b, n, h, w0, w1); return;
    default: implicitRowsOf<0>(dst, a, b, n, h, w0, w1); return;
    }
}

void weightRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n, int h, int w0, int w1, int o, int logWD)
{
    switch (n) {
    case 16: weightRowsOf<16>(dst, a, b, n, h, w0, w1, o, logWD); return;
    case 8: weightRowsOf<8>(dst, a, b, n, h, w0, w1, o, logWD); return;
    case 4: weightRowsOf<4>(dst, a, b, n, h, w0, w1, o, logWD); return;
    default: weightRowsOf<0>(dst, a, b, n, h, w0, w1, o, logWD); return;
    }
}

} // namespace

// Turns what fetch left in the temporary buffers into the final prediction of one partition. Bit 0
// of use stands for list 0 and bit 1 for list 1; a buffer whose bit is clear holds old samples and
// is not read.
void CMCDec::combine(int bx, int by, int w4, int h4, int use, int ref0, int ref1)
{
    // Component k (0 Y, 1 Cb, 2 Cr) of a region: rows, width, offset in its buffers.
    struct Region {
        uint8_t* dst;
        const uint8_t* a;
        const uint8_t* b;
        int w;
        int h;
    };
    // These offsets must match the ones fetch writes at. Block (1, 2) starts at 16 * 8 + 4 = 132
    // in luma and 16 * 4 + 2 = 66 in chroma.
    const int lumaOff = 16 * 4 * by + 4 * bx;
    const int chromaOff = 16 * 2 * by + 2 * bx;
    const Region regions[3] = {
        {predLuma + lumaOff, m_tmpLuma[0] + lumaOff, m_tmpLuma[1] + lumaOff, 4 * w4, 4 * h4},
        {predChroma + chromaOff, m_tmpChroma[0] + chromaOff, m_tmpChroma[1] + chromaOff, 2 * w4, 2 * h4},
        {predChroma + chromaOff + 8, m_tmpChroma[0] + chromaOff + 8, m_tmpChroma[1] + chromaOff + 8, 2 * w4, 2 * h4},
    };
    // Worked out once for the partition, as Y, Cb and Cr share the implicit weight.
    int implicitW1 = 32;
    if (use == 3 && m_weighting == Weighting::Implicit)
        implicitW1 = implicitWeight1(m_currPoc, m_list0[ref0], m_list1[ref1]);

    for (int k = 0; k < 3; ++k) {
        const Region& g = regions[k];
        // Implicit weights come from the distances to two pictures, so a single list is weighted
        // in explicit mode only.
        if (use != 3) {
            const uint8_t* src = use == 1 ? g.a : g.b;
            if (m_weighting != Weighting::Explicit) {
                copyBlockRows(g.dst, src, 16, g.w, g.h);
                continue;
            }
            const Weights& wt = m_explicit[use == 1 ? 0 : 1][use == 1 ? ref0 : ref1];
            weightRows(g.dst, src, g.w, g.h, wt.w[k], wt.o[k], m_logWD[k]);
            continue;
        }
        if (m_weighting == Weighting::Default) {
            averageRows(g.dst, g.a, g.b, g.w, g.h);
            continue;
        }
        if (m_weighting == Weighting::Implicit) {
            implicitRows(g.dst, g.a, g.b, g.w, g.h, 64 - implicitW1, implicitW1);
            continue;
        }
        // What remains is explicit weighting of two lists. Each list brings its own weight, and
        // the two offsets merge into their mean rounded up: 3 and 4 give 4.
        const Weights& e0 = m_explicit[0][ref0];
        const Weights& e1 = m_explicit[1][ref1];
        weightRows(g.dst, g.a, g.b, g.w, g.h, e0.w[k], e1.w[k], (e0.o[k] + e1.o[k] + 1) >> 1, m_logWD[k]);
    }
}

// Takes the motion of the partition's top-left block for the whole partition; the caller
// guarantees that the other blocks agree. References are checked before any fetch, so a bad index
// writes nothing for this partition.
void CMCDec::InterPart(int bx, int by, int w4, int h4)
{
    const SMBHistory* r = m_mb->histCur;
    const int i = 4 * by + bx;
    const int ref0 = r->refIdxL0[i];
    const int ref1 = r->refIdxL1[i];
    // Bit 0 selects list 0 and bit 1 list 1, giving 3 for both. A block with neither index gets 1,
    // which sends it into the list 0 range test.
    const int use = ref1 < 0 ? 1 : (ref0 < 0 ? 2 : 3);
    // Indices read as unsigned bytes: -1 of a block using neither list fails too.
    if ((use & 1) != 0 && static_cast<uint8_t>(ref0) >= refCount[0])
        throwH264(err::RefIdxL0);
    if ((use & 2) != 0 && static_cast<uint8_t>(ref1) >= refCount[1])
        throwH264(err::RefIdxL1);
    // A list entry without a picture behind it counts as absent.
    if ((use & 1) != 0 && !refPicsL0[ref0].hasPicture())
        throwH264(err::RefIdxL0);
    // Must follow the range tests, since the index is used on the sampler array here.
    if ((use & 2) != 0 && !refPicsL1[ref1].hasPicture())
        throwH264(err::RefIdxL1);
    if (use != 3 && m_weighting != Weighting::Explicit) {
        // One list, unweighted: the fetch is the prediction.
        if (use == 1)
            fetch(0, ref0, r->mvL0[i], bx, by, w4, h4, predLuma, predChroma);
        else
            fetch(1, ref1, r->mvL1[i], bx, by, w4, h4, predLuma, predChroma);
        return;
    }
    // Each list gets its own buffer, because combine needs both predictions unmixed.
    if ((use & 1) != 0)
        fetch(0, ref0, r->mvL0[i], bx, by, w4, h4, m_tmpLuma[0], m_tmpChroma[0]);
    if ((use & 2) != 0)
        fetch(1, ref1, r->mvL1[i], bx, by, w4, h4, m_tmpLuma[1], m_tmpChroma[1]);
    combine(bx, by, w4, h4, use, ref0, ref1);
}

// Splits a square into quarters until the motion inside is equal, which spares needless 4x4
// fetches. If just the bottom-right 8x8 of a macroblock differs and is itself uniform, the result
// is four 8x8 fetches. A single block equals itself, so the recursion ends at size 1.
void CMCDec::InterUniform(int bx, int by, int size4)
{
    const SMBHistory* r = m_mb->histCur;
    const int first = 4 * by + bx;
    bool uniform = true;
    for (int y = by; y < by + size4 && uniform; ++y)
        for (int x = bx; x < bx + size4; ++x)
            if (!sameMotionAt(r, first, 4 * y + x)) {
                uniform = false;
                break;
            }
    if (uniform || size4 == 1) {
        InterPart(bx, by, size4, size4);
        return;
    }
    const int half = size4 / 2;
    for (int k = 0; k < 4; ++k)
        InterUniform(bx + half * (k & 1), by + half * (k >> 1), half);
}

void CMCDec::predictInter(int type)
{
    // One macroblock is 16 luma samples or 64 quarter samples wide, and 8 chroma samples. fetch
    // adds its block offsets to these, so they have to be set before the first partition.
    mbPosQ = {static_cast<int16_t>(64 * m_mb->pos.mbX), static_cast<int16_t>(64 * m_mb->pos.mbY)};
    mbChromaX = static_cast<int32_t>(8 * m_mb->pos.mbX);
    mbChromaY = static_cast<int32_t>(8 * m_mb->pos.mbY);
    if (type == mbtype::P_Skip) {
        InterPart(0, 0, 4, 4);
        return;
    }
    // Derived motion may change from one 4x4 block to the next, so equal areas have to be searched
    // for instead of read from the type.
    if (type == mbtype::B_Direct_16x16 || type == mbtype::B_Skip) {
        InterUniform(0, 0, 4);
        return;
    }
    // The table gives the partition shape: 0 is one 16x16, 1 two 16x8, 2 two 8x16, and other
    // values mean four 8x8 quarters with shapes of their own.
    switch (gcTable_MBType[type]) {
    case 0:
        InterPart(0, 0, 4, 4);
        break;
    case 1:
        InterPart(0, 0, 4, 2);
        InterPart(0, 2, 4, 2);
        break;
    case 2:
        InterPart(0, 0, 2, 4);
        InterPart(2, 0, 2, 4);
        break;
    default:
        for (int k = 0; k < 4; ++k) {
            const int bx = 2 * (k & 1), by = 2 * (k >> 1);
            // Shape 3 keeps the 8x8 whole, 4 cuts it into two 8x4, 5 into two 4x8, and 6 goes down
            // to blocks of equal motion.
            switch (m_mb->subMbShape[k]) {
            case 3:
                InterPart(bx, by, 2, 2);
                break;
            case 4:
                InterPart(bx, by, 2, 1);
                InterPart(bx, by + 1, 2, 1);
                break;
            case 5:
                InterPart(bx, by, 1, 2);
                InterPart(bx + 1, by, 1, 2);
                break;
            case 6:
                // Also B_Direct_8x8, whose four blocks carry their derived motion.
                InterUniform(bx, by, 2);
                break;
            default:
                break;
            }
        }
        break;
    }
}

// Bits 0-3 of the pattern stand for the luma quarters and the bits above for chroma. A component
// without coded blocks must take the _Zero path, or residual left from an earlier macroblock would
// be added.
void CMCDec::writeInter()
{
    // The parser zeroes a component's whole residual when any of its blocks is
    // coded, and leaves it as it was otherwise.
    const uint32_t cbp = m_mb->histCur->codedBlockPattern;
    if ((cbp & 15) != 0)
        reconTarget->reconstructLuma16Lines(0, predLuma, &m_mb->lumaCoeff[0][0]);
    else {
        reconTarget->reconstructLuma8Lines_Zero(0, predLuma);
        reconTarget->reconstructLuma8Lines_Zero(8, predLuma + 128);
    }
    if ((cbp >> 4) != 0)
        reconTarget->reconstructMBChroma(predChroma, &m_mb->chromaCoeff[0][0]);
    else
        reconTarget->reconstructMBChroma_Zero(predChroma);
}

// A null record means there is no neighbour to use. Otherwise any neighbour will do, unless
// prediction is constrained to intra ones.
bool CMCDec::usable(const SMBHistory* n) const { return n != nullptr && (intraNeighbourAny || n->isIntra); }

void CMCDec::writeLumaBlock(int bx, int by, int n, const uint8_t* pred, bool residual)
{
    ReconPic_MT& t = *reconTarget;
    uint8_t* dst = t.planeY + static_cast<std::ptrdiff_t>(t.y + 4 * by) * t.strideY + t.x + 4 * bx;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            // lumaCoeff is laid out as 16 rows of the macroblock, so the block is addressed by
            // sample row and column. Without residual it is not read, since it may hold old
            // values.
            const int v = pred[n * r + c] + (residual ? m_mb->lumaCoeff[4 * by + r][4 * bx + c] : 0);
            dst[static_cast<std::ptrdiff_t>(r) * t.strideY + c] = clip1(v);
        }
}

// Availability of the left, top and top-left neighbours of a block at
// (bx, by) in 4x4 units; inside the macroblock they are always decoded.
void CMCDec::intraNeighbours(int bx, int by, bool avail[4]) const
{
    // The slots are 0 left, 1 top, 2 top-right and 3 top-left. Slot 2 depends on the block size
    // and is left for the caller to fill in.
    avail[0] = bx > 0 || usable(m_map->nbA);
    avail[1] = by > 0 || usable(m_map->nbB);
    // The top-left sample belongs to the diagonal macroblock only for block (0, 0). Lower blocks
    // of the left column find it in the left macroblock, and the rest of the top row in the one
    // above.
    if (bx > 0 && by > 0)
        avail[3] = true;
    else if (bx == 0 && by == 0)
        avail[3] = usable(m_map->nbD);
    else
        avail[3] = usable(bx == 0 ? m_map->nbA : m_map->nbB);
}

// Predicts an n x n luma block with the mode table's function and writes it
// with its residual.
template <int n, typename Table>
void CMCDec::predictLuma(const Table& table, int mode, int bx, int by, const bool avail[4])
{
    // Neighbour samples are read from the picture itself, so earlier blocks must already be
    // written with their residual. All four slots of avail have to be set by now.
    ReconPic_MT& t = *reconTarget;
    const uint8_t* src = t.planeY + static_cast<std::ptrdiff_t>(t.y + 4 * by) * t.strideY + t.x + 4 * bx;
    alignas(16) uint8_t pred[n * n];
    if (!table[mode](pred, src, static_cast<uint32_t>(t.strideY), avail))
        throwH264(err::IntraModeUnavailable);
    const SMBHistory* h = m_mb->histCur;
    // One pattern bit covers an 8x8 quarter, so its four 4x4 blocks share it: block (3, 1) tests
    // bit 1 and block (0, 2) tests bit 2.
    writeLumaBlock(bx, by, n, pred, ((h->codedBlockPattern >> ((by >> 1) * 2 + (bx >> 1))) & 1) != 0);
}

void CMCDec::IntraLuma4x4(int bx, int by)
{
    const int mode = m_mb->histCur->intraPredModes[4 * by + bx];
    // Checked before use because the mode indexes a table of nine predictors, 0 to 8.
    if (mode > 8)
        throwH264(err::IntraModeUnavailable);
    bool avail[4];
    intraNeighbours(bx, by, avail);
    // Top-right: decoded later for these blocks; the above-right macroblock for
    // (3,0); the above macroblock for the rest of the top row.
    const bool later = (bx == 1 && by == 1) || (bx == 3 && by > 0) || (bx == 1 && by == 3);
    if (later)
        avail[2] = false;
    else if (by == 0)
        avail[2] = usable(bx == 3 ? m_map->nbC : m_map->nbB);
    else
        avail[2] = true;
    predictLuma<4>(ConstructLumaIntraFTab_4x4, mode, bx, by, avail);
}

void CMCDec::IntraLuma8x8(int bx, int by)
{
    const int mode = m_mb->histCur->intraPredModes[4 * by + bx];
    if (mode > 8)
        throwH264(err::IntraModeUnavailable);
    bool avail[4];
    intraNeighbours(bx, by, avail);
    // Only the last quarter looks into the macroblock to the right. Quarter (0, 2) finds its
    // top-right samples in quarter (2, 0), which is finished by then.
    if (bx == 2 && by == 2)
        avail[2] = false;
    else if (by == 0)
        avail[2] = usable(bx == 2 ? m_map->nbC : m_map->nbB);
    else
        avail[2] = true;
    predictLuma<8>(ConstructLumaIntraFTab_8x8, mode, bx, by, avail);
}

void CMCDec::IntraLuma16x16(unsigned avail)
{
    const SMBHistory* h = m_mb->histCur;
    ReconPic_MT& t = *reconTarget;
    const uint8_t* src = t.planeY + static_cast<std::ptrdiff_t>(t.y) * t.strideY + t.x;
    // The mode is packed into the macroblock type and repeats every four types from 1 on: type 5
    // gives 0 and type 14 gives 1.
    if (!ConstructLumaIntra16x16(predLuma, src, t.strideY, (h->mbType - 1) & 3, avail))
        throwH264(err::IntraModeUnavailable);
    // The DC coefficients are coded apart from the pattern, so a macroblock with pattern 0 may
    // still have luma residual.
    if ((h->codedBlockPattern & 15) != 0 || m_mb->lumaDCCount != 0)
        t.reconstructLuma16Lines(0, predLuma, &m_mb->lumaCoeff[0][0]);
    else {
        t.reconstructLuma8Lines_Zero(0, predLuma);
        t.reconstructLuma8Lines_Zero(8, predLuma + 128);
    }
}

void CMCDec::IntraChroma(unsigned avail)
{
    const SMBHistory* h = m_mb->histCur;
    ReconPic_MT& t = *reconTarget;
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(t.y / 2) * t.strideC + t.x / 2;
    const uint8_t* const planes[2] = {t.planeU + off, t.planeV + off};
    // Mode 0 copes with missing neighbours and is told which of left (1) and top (2) exist. Mode 1
    // needs the left samples and mode 2 the top ones.
    switch (h->intraChromaPredMode) {
    case 0:
        ConstructChromaIntraUV_0(predChroma, planes, t.strideC, avail & 3);
        break;
    case 1:
        if ((avail & 1) == 0)
            throwH264(err::IntraModeUnavailable);
        ConstructChromaIntraUV_1(predChroma, planes, t.strideC);
        break;
    case 2:
        if ((avail & 2) == 0)
            throwH264(err::IntraModeUnavailable);
        ConstructChromaIntraUV_2(predChroma, planes, t.strideC);
        break;
    case 3:
        // The plane mode needs left, top and top-left together: 1 + 2 + 8 = 11.
        if (avail != 11)
            throwH264(err::IntraModeUnavailable);
        ConstructChromaIntra3(predChroma, planes[0], t.strideC);
        ConstructChromaIntra3(predChroma + 8, planes[1], t.strideC);
        break;
    default:
        throwH264(err::IntraModeUnavailable);
    }
    if (h->chromaPattern() != 0)
        t.reconstructMBChroma(predChroma, &m_mb->chromaCoeff[0][0]);
    else
        t.reconstructMBChroma_Zero(predChroma);
}

void CMCDec::IPCM_16x16()
{
    // For this type the coefficient memory holds raw bytes: 256 luma samples, then 64 Cb at 256
    // and 64 Cr at 320. Luma already has pitch 16, but the chroma blocks are packed 8 bytes a row
    // and have to be interleaved into Cb and Cr halves.
    const auto* samples = reinterpret_cast<const uint8_t*>(&m_mb->lumaCoeff[0][0]);
    alignas(16) uint8_t chroma[128];
    for (int r = 0; r < 8; ++r) {
        std::memcpy(chroma + 16 * r, samples + 256 + 8 * r, 8);
        std::memcpy(chroma + 16 * r + 8, samples + 320 + 8 * r, 8);
    }
    reconTarget->reconstructMB_Zero(samples, chroma);
}

void CMCDec::MC()
{
    const SMBHistory* h = m_mb->histCur;
    const int type = h->mbType;
    if (type == mbtype::I_PCM) {
        IPCM_16x16();
        return;
    }
    if (type < mbtype::P_First) {
        // Whole-macroblock availability for 16x16 luma and chroma, with the same bit positions as
        // the slots of intraNeighbours. Bit 2 stays clear, as those predictions do not use the
        // top-right.
        const unsigned avail = (usable(m_map->nbA) ? 1u : 0u) | (usable(m_map->nbB) ? 2u : 0u) | (usable(m_map->nbD) ? 8u : 0u);
        if (type == mbtype::I_NxN) {
            if (h->transform8x8) {
                for (int k = 0; k < 4; ++k)
                    IntraLuma8x8(2 * (k & 1), 2 * (k >> 1));
            } else {
                // Raster order works because each block's left, top and usable top-right
                // neighbours precede it; IntraLuma4x4 rules out those that the coding order does
                // not allow.
                for (int b = 0; b < 16; ++b)
                    IntraLuma4x4(b & 3, b >> 2);
            }
        } else {
            IntraLuma16x16(avail);
        }
        IntraChroma(avail);
        return;
    }
    if (type > mbtype::B_Skip)
        return;
    if (type == mbtype::P_Skip || type == mbtype::B_Skip) {
        MC_Skip();
        return;
    }
    predictInter(type);
    writeInter();
}

void CMCDec::MC_Skip()
{
    // Any type other than P_Skip is predicted as B_Skip. Skipped macroblocks carry no residual, so
    // the prediction is written as it is.
    predictInter(m_mb->histCur->mbType == mbtype::P_Skip ? mbtype::P_Skip : mbtype::B_Skip);
    reconTarget->reconstructMB_Zero(predLuma, predChroma);
}

} // namespace com::morvane::h264
