// Motion vector prediction (P and B, encoder and decoder share one predictor),
// P_Skip, and the two direct modes of B slices.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CMBMapAndHistory.h"
#include "CParamCenter.h"
#include "MbTypeTables.h"
#include "RefPicData.h"

namespace com::morvane::h264 {

namespace {

// Decoding order of 4x4 block (x, y) inside its macroblock.
int zIndex(int x, int y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); }

// Inverse of zIndex for 0 to 15: the low two bits place the block inside its 8x8 block and the
// high two place that 8x8 block. Index 6 gives (2, 1).
void blockOf(unsigned luma4x4BlkIdx, int& x, int& y)
{
    x = static_cast<int>(2 * ((luma4x4BlkIdx >> 2) & 1) + (luma4x4BlkIdx & 1));
    y = static_cast<int>(2 * (luma4x4BlkIdx >> 3) + ((luma4x4BlkIdx >> 1) & 1));
}

// The sums are formed in int and then cut to 16 bits, so a vector component wraps instead of
// saturating.
pair16_t add16(pair16_t a, pair16_t b)
{
    return {static_cast<int16_t>(a.x + b.x), static_cast<int16_t>(a.y + b.y)};
}

int16_t median3(int16_t a, int16_t b, int16_t c)
{
    // For 5, -2, 3 the inner steps give min -2 and min(5, 3) = 3, and the larger of these, 3, is
    // the median.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <class T>
void fillBlocks(T* a, int x, int y, int w, int h, const T& v)
{
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            a[4 * j + i] = v;
}

constexpr pair16_t kZero{};

} // namespace

void CMBMapAndHistory::setRefPicLists(const SRefPicture* l0, unsigned n0, const SRefPicture* l1, unsigned n1, int32_t currPoc)
{
    m_list0 = l0;
    // A null list counts as empty, so testing the count is enough before an entry is read.
    m_count0 = l0 != nullptr ? n0 : 0;
    m_list1 = l1;
    m_count1 = l1 != nullptr ? n1 : 0;
    m_currPoc = currPoc;
}

int CMBMapAndHistory::clipPocDiff(int64_t diff) { return static_cast<int>(std::clamp<int64_t>(diff, -128, 127)); }

int CMBMapAndHistory::DistScaleFactor(int tb, int td)
{
    // The result is a factor in 1/256 units, so 256 means unscaled. For tb 2 and td 4, tx is 4096
    // and the result is 128, one half. The clamp holds the factor to about four either way.
    if (td == 0)
        return 256;
    const int tx = (16384 + std::abs(td / 2)) / td;
    return std::clamp((tb * tx + 32) >> 6, -1024, 1023);
}

// Tells three cases apart: unavailable, available without a reference in this list (index -1, zero
// vector), and available with its own index and vector. The predictor treats the first two
// differently, so they must not be merged.
CMBMapAndHistory::Neighbour CMBMapAndHistory::neighbour(int list, int x, int y) const
{
    int bx = 0, by = 0;
    const SMBHistory* r = blockRecord(x, y, bx, by);
    if (r == nullptr)
        return {false, -1, kZero};
    if (r->isIntra)
        return {true, -1, kZero};
    const int i = 4 * by + bx;
    const int ref = list == 0 ? r->refIdxL0[i] : r->refIdxL1[i];
    if (ref < 0)
        return {true, -1, kZero};
    return {true, ref, list == 0 ? r->mvL0[i] : r->mvL1[i]};
}

CMBMapAndHistory::Neighbour CMBMapAndHistory::neighbourC(int list, int x, int y, int w) const
{
    // For the 4x4 block at (1, 1), C would be (2, 0), whose decoding index 4 is after 3, so D at
    // (0, 0) is used. For the 8x8 block at (0, 2), C is (2, 1), index 6 before 8, and counts. For
    // x + w = 4 below the top row the lookup meets nbRight, which is null, and D steps in again.
    const int cx = x + w;
    const int cy = y - 1;
    Neighbour c{false, -1, kZero};
    // Inside the macroblock, C counts only when it is decoded before the partition.
    if (!(cx < 4 && cy >= 0 && zIndex(cx, cy) > zIndex(x, y)))
        c = neighbour(list, cx, cy);
    if (!c.available)
        c = neighbour(list, x - 1, y - 1);
    return c;
}

pair16_t CMBMapAndHistory::predict(int list, int refIdx, int x, int y, int w, int dir) const
{
    const Neighbour a = neighbour(list, x - 1, y);
    const Neighbour b = neighbour(list, x, y - 1);
    const Neighbour c = neighbourC(list, x, y, w);
    // The directional rules come first and return only on a matching index; without a match the
    // partition falls through to the general rules below.
    if (dir == 1 && b.ref == refIdx)
        return b.mv;
    if ((dir == 2 || dir == 3) && a.ref == refIdx)
        return a.mv;
    if (dir == 4 && c.ref == refIdx)
        return c.mv;
    // With only A available its vector is taken whatever its index, which is zero for an intra A.
    // This has to precede the match count, as otherwise the median with two zero vectors could be
    // returned.
    if (!b.available && !c.available && a.available)
        return a.mv;
    const bool ma = a.ref == refIdx, mb = b.ref == refIdx, mc = c.ref == refIdx;
    // Exactly one neighbour with the same index decides alone; with none, two or three matches the
    // median is used.
    if (ma + mb + mc == 1)
        return ma ? a.mv : (mb ? b.mv : c.mv);
    // Each component is taken separately, so the result may mix neighbours: (4, 0), (8, 2) and (6,
    // -2) give (6, 0). Unavailable neighbours enter as zero, while those with another index enter
    // with their real vectors.
    return {median3(a.mv.x, b.mv.x, c.mv.x), median3(a.mv.y, b.mv.y, c.mv.y)};
}

pair16_t CMBMapAndHistory::predictShape(int list, int refIdx, int shape, int x, int y) const
{
    // Only shapes 1 (16x8) and 2 (8x16) have a preferred neighbour, chosen by which half the
    // partition is; the 8x8 and smaller shapes use the general rules.
    int dir = 0;
    if (shape == 1)
        dir = y == 0 ? 1 : 2;
    else if (shape == 2)
        dir = x == 0 ? 3 : 4;
    return predict(list, refIdx, x, y, gcTable_BlockSize[shape][0], dir);
}

pair16_t CMBMapAndHistory::deriveMVPred_Skip() const
{
    const Neighbour a = neighbour(0, -1, 0);
    const Neighbour b = neighbour(0, 0, -1);
    if (!a.available || !b.available)
        return kZero;
    // A neighbour that stands still on index 0 forces a zero skip vector. An intra neighbour has
    // index -1, so its zero vector does not trigger this.
    if ((a.ref == 0 && a.mv == kZero) || (b.ref == 0 && b.mv == kZero))
        return kZero;
    return predict(0, 0, 0, 0, 4, 0);
}

pair16_t CMBMapAndHistory::deriveMVPred16x16(int refIdx) const { return predict(0, refIdx, 0, 0, 4, 0); }

pair16_t CMBMapAndHistory::deriveMVPred(int refIdx, int shape, unsigned x, unsigned y) const
{
    // Values outside the shape table or the block grid yield zero before anything is indexed.
    if (shape < 0 || shape > 6 || x > 3 || y > 3)
        return kZero;
    return predictShape(0, refIdx, shape, static_cast<int>(x), static_cast<int>(y));
}

void CMBMapAndHistory::deriveMVAndRef_Skip()
{
    const pair16_t mv = deriveMVPred_Skip();
    SMBHistory* h = nbCur;
    for (int i = 0; i < 16; ++i) {
        h->refIdxL0[i] = 0;
        h->mvL0[i] = mv;
        // Not a list of P slices; kept defined for the colocated store and deblocking.
        h->refIdxL1[i] = -1;
        h->mvL1[i] = kZero;
    }
}

// Index and difference are read from the partition's top-left block, so the parser must have
// stored them there. The vector then goes to every block of the partition, since later partitions
// may look up any of them as neighbour A, B, C or D.
void CMBMapAndHistory::derivePartition(int list, int shape, int x, int y, int w, int h)
{
    SMBHistory* r = nbCur;
    const int i = 4 * y + x;
    const int ref = list == 0 ? r->refIdxL0[i] : r->refIdxL1[i];
    pair16_t mv = kZero;
    // A negative index means the list is unused here, and the zero vector replaces whatever the
    // reused record held.
    if (ref >= 0)
        mv = add16(predictShape(list, ref, shape, x, y), list == 0 ? r->mvdL0[i] : r->mvdL1[i]);
    fillBlocks(list == 0 ? r->mvL0 : r->mvL1, x, y, w, h, mv);
}

void CMBMapAndHistory::deriveSubPartitions(int list, int shape, int x0, int y0)
{
    switch (shape) {
    case 3:
        derivePartition(list, 3, x0, y0, 2, 2);
        break;
    case 4:
        derivePartition(list, 4, x0, y0, 2, 1);
        derivePartition(list, 4, x0, y0 + 1, 2, 1);
        break;
    case 5:
        derivePartition(list, 5, x0, y0, 1, 2);
        derivePartition(list, 5, x0 + 1, y0, 1, 2);
        break;
    case 6:
        // Runs in decoding order, so each 4x4 block predicts from the ones already written;
        // another order would read stale vectors.
        for (int k = 0; k < 4; ++k)
            derivePartition(list, 6, x0 + (k & 1), y0 + (k >> 1), 1, 1);
        break;
    default:
        break;
    }
}

void CMBMapAndHistory::derive_P_Pred(MacroBlock* mb)
{
    SMBHistory* r = nbCur;
    // Records are reused row after row, so list 1 is marked unused lest old B motion reach the
    // colocated store.
    std::memset(r->refIdxL1, -1, sizeof r->refIdxL1);
    for (int i = 0; i < 16; ++i)
        r->mvL1[i] = kZero;
    switch (mb->mbShape) {
    case 0:
        derivePartition(0, 0, 0, 0, 4, 4);
        break;
    case 1:
        derivePartition(0, 1, 0, 0, 4, 2);
        derivePartition(0, 1, 0, 2, 4, 2);
        break;
    case 2:
        derivePartition(0, 2, 0, 0, 2, 4);
        derivePartition(0, 2, 2, 0, 2, 4);
        break;
    case 3:
        // k = 3 starts at block (2, 2). The quadrants must go in this order, as neighbourC assumes
        // it.
        for (int k = 0; k < 4; ++k)
            deriveSubPartitions(0, mb->subMbShape[k], 2 * (k & 1), 2 * (k >> 1));
        break;
    default:
        break;
    }
}

void CMBMapAndHistory::derive_B_Pred(MacroBlock* mb)
{
    const int type = nbCur->mbType;
    // Direct and skipped types have no parsed differences to add, so their motion is left as it
    // stands.
    if (type == mbtype::B_Direct_16x16 || type == mbtype::B_Skip || mb->mbShape > 3)
        return;
    switch (mb->mbShape) {
    case 0:
        for (int list = 0; list < 2; ++list)
            derivePartition(list, 0, 0, 0, 4, 4);
        break;
    case 1:
        // The second partition needs the first one's vectors of the same list. The order of the
        // lists is free, because a prediction reads only its own list.
        for (int part = 0; part < 2; ++part)
            for (int list = 0; list < 2; ++list)
                derivePartition(list, 1, 0, 2 * part, 4, 2);
        break;
    case 2:
        for (int part = 0; part < 2; ++part)
            for (int list = 0; list < 2; ++list)
                derivePartition(list, 2, 2 * part, 0, 2, 4);
        break;
    default:
        for (int k = 0; k < 4; ++k) {
            // Direct quadrants are filled in their turn, not beforehand or afterwards, so that
            // following quadrants can predict from their motion. Quadrant 2 covers decoding
            // indices 8 to 11.
            if (mb->subMbType[k] == mbtype::SubB_First) {
                for (unsigned b = 0; b < 4; ++b)
                    deriveMVBAndRef_8x8(mb, 4 * static_cast<unsigned>(k) + b);
                continue;
            }
            for (int list = 0; list < 2; ++list)
                deriveSubPartitions(list, mb->subMbShape[k], 2 * (k & 1), 2 * (k >> 1));
        }
        break;
    }
}

void CMBMapAndHistory::deriveMVBPred16x16(pair16_t out[2]) const
{
    // The encoder must have the candidate indices in the record first; a list with a negative
    // index gets a zero predictor.
    for (int list = 0; list < 2; ++list) {
        const int ref = list == 0 ? nbCur->refIdxL0[0] : nbCur->refIdxL1[0];
        out[list] = ref >= 0 ? predict(list, ref, 0, 0, 4, 0) : kZero;
    }
}

void CMBMapAndHistory::deriveMVBPred(int shape, unsigned x, unsigned y, pair16_t out[2]) const
{
    for (int list = 0; list < 2; ++list) {
        out[list] = kZero;
        if (shape < 0 || shape > 6 || x > 3 || y > 3)
            continue;
        const unsigned i = 4 * y + x;
        const int ref = list == 0 ? nbCur->refIdxL0[i] : nbCur->refIdxL1[i];
        if (ref >= 0)
            out[list] = predictShape(list, ref, shape, static_cast<int>(x), static_cast<int>(y));
    }
}

// ---- direct prediction ----

const SColMotion* CMBMapAndHistory::colocated(const MacroBlock* mb) const
{
    // The colocated picture is the first entry of list 1. Without stored motion for this address
    // the result is null, which the callers handle like an intra macroblock.
    if (m_count1 == 0 || m_list1[0].colMotion == nullptr || mb->pos.mbAddr >= m_list1[0].colMotionCount)
        return nullptr;
    return &m_list1[0].colMotion[mb->pos.mbAddr];
}

void CMBMapAndHistory::colBlock(const SColMotion* col, bool colIntra, int x, int y, pair16_t& mv, int& refIdx, uint32_t& pic) const
{
    mv = kZero;
    refIdx = -1;
    pic = 0;
    if (col == nullptr || colIntra)
        return;
    if (m_center != nullptr && m_center->direct_8x8_inference_flag) {
        // Block (1, 2) maps to corner (0, 3), entry 12, so all four blocks of an 8x8 block share
        // one colocated vector.
        x = (x >> 1) * 3;  // the corner block of the 8x8 block
        y = (y >> 1) * 3;
    }
    const int i = 4 * y + x;
    // List 0 motion takes precedence; list 1 is consulted only where list 0 was unused.
    if (col->refIdxL0[i] >= 0) {
        mv = col->mvL0[i];
        refIdx = col->refIdxL0[i];
        pic = col->refPicL0[i];
    } else if (col->refIdxL1[i] >= 0) {
        mv = col->mvL1[i];
        refIdx = col->refIdxL1[i];
        pic = col->refPicL1[i];
    }
}

void CMBMapAndHistory::getMvIdxLX(MacroBlock* mb, MvIdxLX& out) const
{
    int8_t refs[2];
    // The indices come from A, B and C of the whole macroblock, D replacing a missing C. Indices
    // -1, 2 and 0 give 0, while three times -1 gives 255, which turns back into -1.
    for (int list = 0; list < 2; ++list) {
        const Neighbour a = neighbour(list, -1, 0);
        const Neighbour b = neighbour(list, 0, -1);
        const Neighbour c = neighbourC(list, 0, 0, 4);
        // MinPositive as the smallest unsigned byte: -1 is 255.
        const uint8_t m = std::min({static_cast<uint8_t>(a.ref), static_cast<uint8_t>(b.ref), static_cast<uint8_t>(c.ref)});
        refs[list] = static_cast<int8_t>(m);
    }
    out.col = colocated(mb);
    out.colIntra = out.col == nullptr || out.col->mvL0[0] == kColIntraMarker;
    out.list1ShortTerm = m_count1 > 0 && !m_list1[0].longTerm;
    out.directZeroPrediction = refs[0] < 0 && refs[1] < 0;
    out.mvpL0 = out.mvpL1 = kZero;
    // With no usable index in either list, both lists get index 0 and zero vectors, and no
    // predictor is computed.
    if (out.directZeroPrediction) {
        out.refIdxL0 = out.refIdxL1 = 0;
        return;
    }
    out.refIdxL0 = refs[0];
    out.refIdxL1 = refs[1];
    if (refs[0] >= 0)
        out.mvpL0 = predict(0, refs[0], 0, 0, 4, 0);
    if (refs[1] >= 0)
        out.mvpL1 = predict(1, refs[1], 0, 0, 4, 0);
}

namespace {
// One block of spatial direct from the macroblock-level prediction.
void spatialBlock(SMBHistory* r, int i, const MvIdxLX& p, const pair16_t& mvCol, int refCol)
{
    r->refIdxL0[i] = p.refIdxL0;
    r->refIdxL1[i] = p.refIdxL1;
    if (p.directZeroPrediction) {
        r->mvL0[i] = r->mvL1[i] = kZero;
        return;
    }
    // A colocated block that barely moved, within one unit in both components on index 0 of a
    // short-term picture, marks a still background. Then only a list whose own index is 0 is
    // forced to zero: with indices 0 and 1, list 0 gets zero and list 1 keeps its predictor.
    const bool colZero = p.list1ShortTerm && refCol == 0 && mvCol.x >= -1 && mvCol.x <= 1 && mvCol.y >= -1 && mvCol.y <= 1;
    r->mvL0[i] = p.refIdxL0 < 0 || (p.refIdxL0 == 0 && colZero) ? kZero : p.mvpL0;
    r->mvL1[i] = p.refIdxL1 < 0 || (p.refIdxL1 == 0 && colZero) ? kZero : p.mvpL1;
}
} // namespace

void CMBMapAndHistory::deriveMVBAndRef_Spatial(MacroBlock* mb)
{
    MvIdxLX p;
    // Computed once for the macroblock; inside the loop only the colocated test changes from block
    // to block.
    getMvIdxLX(mb, p);
    for (int i = 0; i < 16; ++i) {
        pair16_t mvCol;
        int refCol = -1;
        uint32_t pic = 0;
        colBlock(p.col, p.colIntra, i & 3, i >> 2, mvCol, refCol, pic);
        spatialBlock(nbCur, i, p, mvCol, refCol);
    }
}

void CMBMapAndHistory::temporalBlock(int x, int y, const SColMotion* col, bool colIntra)
{
    SMBHistory* r = nbCur;
    const int i = 4 * y + x;
    if (m_count1 == 0) {
        // No colocated picture at all.
        r->refIdxL0[i] = 0;
        r->refIdxL1[i] = -1;
        r->mvL0[i] = r->mvL1[i] = kZero;
        return;
    }
    pair16_t mvCol;
    int refCol = -1;
    uint32_t pic = 0;
    colBlock(col, colIntra, x, y, mvCol, refCol, pic);
    // The lowest index of the current list 0 holding the picture the colocated
    // block referred to.
    int ref = 0;
    // An intra colocated block, or a picture no longer in list 0, leaves index 0 in place.
    // Matching by identity is needed because the stored index belonged to another slice's lists.
    if (refCol >= 0)
        for (unsigned k = 0; k < m_count0; ++k)
            if (m_list0[k].id == pic) {
                ref = static_cast<int>(k);
                break;
            }
    r->refIdxL0[i] = static_cast<int8_t>(ref);
    r->refIdxL1[i] = 0;
    // Two 32-bit order counts can differ by more than 32 bits hold, hence the widening before the
    // subtraction.
    const int64_t diff = m_count0 > 0 ? static_cast<int64_t>(m_list1[0].poc) - m_list0[ref].poc : 0;
    // The empty-list test stands first so that no entry is read then. A long-term reference or a
    // zero distance cannot be scaled: list 0 takes the colocated vector as is and list 1 gets
    // zero.
    if (m_count0 == 0 || m_list0[ref].longTerm || diff == 0) {
        r->mvL0[i] = mvCol;
        r->mvL1[i] = kZero;
        return;
    }
    const int tb = clipPocDiff(static_cast<int64_t>(m_currPoc) - m_list0[ref].poc);
    const int td = clipPocDiff(diff);
    const int dsf = DistScaleFactor(tb, td);
    // With order counts 0 for the reference, 2 for the current and 4 for the list 1 picture, the
    // factor is 128. A colocated x of 10 becomes (1280 + 128) >> 8 = 5 for list 0 and 5 - 10 = -5
    // for list 1.
    const pair16_t mvL0{static_cast<int16_t>((dsf * mvCol.x + 128) >> 8), static_cast<int16_t>((dsf * mvCol.y + 128) >> 8)};
    r->mvL0[i] = mvL0;
    r->mvL1[i] = {static_cast<int16_t>(mvL0.x - mvCol.x), static_cast<int16_t>(mvL0.y - mvCol.y)};
}

// The caller fills in col and colIntra beforehand and may reuse the state for further blocks; only
// refIdxL0 is written back, for the block just derived.
void CMBMapAndHistory::deriveMVBAndRef_Temporal(unsigned luma4x4BlkIdx, MvIdxLXT& state)
{
    int x = 0, y = 0;
    blockOf(luma4x4BlkIdx & 15, x, y);
    temporalBlock(x, y, state.col, state.colIntra);
    state.refIdxL0 = nbCur->refIdxL0[4 * y + x];
}

void CMBMapAndHistory::derive_B_Skip(MacroBlock* mb)
{
    if (m_center != nullptr && m_center->direct_spatial_mv_pred_flag) {
        deriveMVBAndRef_Spatial(mb);
        return;
    }
    MvIdxLXT state;
    state.col = colocated(mb);
    state.colIntra = state.col == nullptr || state.col->mvL0[0] == kColIntraMarker;
    // The order of blocks does not matter here, as temporal prediction reads the colocated record
    // and the lists but no neighbours.
    for (unsigned b = 0; b < 16; ++b)
        deriveMVBAndRef_Temporal(b, state);
}

void CMBMapAndHistory::deriveMVBAndRef_8x8(MacroBlock* mb, unsigned luma4x4BlkIdx)
{
    int x = 0, y = 0;
    blockOf(luma4x4BlkIdx & 15, x, y);
    if (m_center != nullptr && m_center->direct_spatial_mv_pred_flag) {
        MvIdxLX p;
        // Repeated for each block, yet the result stays the same, since it uses only neighbours
        // outside the macroblock and not blocks written in between.
        getMvIdxLX(mb, p);
        pair16_t mvCol;
        int refCol = -1;
        uint32_t pic = 0;
        colBlock(p.col, p.colIntra, x, y, mvCol, refCol, pic);
        spatialBlock(nbCur, 4 * y + x, p, mvCol, refCol);
        return;
    }
    const SColMotion* col = colocated(mb);
    temporalBlock(x, y, col, col == nullptr || col->mvL0[0] == kColIntraMarker);
}

void CMBMapAndHistory::fillColMotion(SColMotion* dst) const
{
    const SMBHistory* r = nbCur;
    if (r->isIntra) {
        // The other fields keep their old contents, so readers must test for the marker before
        // using them.
        dst->mvL0[0] = kColIntraMarker;
        return;
    }
    for (int i = 0; i < 16; ++i) {
        dst->mvL0[i] = r->mvL0[i];
        dst->mvL1[i] = r->mvL1[i];
        dst->refIdxL0[i] = r->refIdxL0[i];
        dst->refIdxL1[i] = r->refIdxL1[i];
        // Indices are turned into picture identities while this slice's lists are still set; an
        // unused or out-of-range index stores 0.
        const int r0 = r->refIdxL0[i], r1 = r->refIdxL1[i];
        dst->refPicL0[i] = r0 >= 0 && static_cast<unsigned>(r0) < m_count0 ? m_list0[r0].id : 0;
        dst->refPicL1[i] = r1 >= 0 && static_cast<unsigned>(r1) < m_count1 ? m_list1[r1].id : 0;
    }
}

} // namespace com::morvane::h264
