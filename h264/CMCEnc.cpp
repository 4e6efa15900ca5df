// Motion search of the encoder's analysis: SAD plus vector cost over candidate
// vectors, a diamond search at full samples, half- and quarter-sample
// refinement, the reference loop, and the prediction of the chosen partitioning.
// Every cost saturates at 65535 (an out-of-range cost never wraps into a small one).

#include "CMCEnc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CMBMapAndHistory.h"
#include "CParamCenterEnc.h"
#include "CPicManager.h"
#include "CPicture.h"

namespace com::morvane::h264 {

// Offsets in quarter samples, grouped by start index: 0 large diamond, 8 small diamond, 12
// half-sample ring, 20 quarter-sample ring. Within a group the points go round in order, and
// searchPartition relies on this to find the neighbours of a winner by adding to or subtracting
// from its index.
const pair16_t CMCEnc::HPIndex_[28] = {
    // large diamond
    {-8, 0}, {-4, 4}, {0, 8}, {4, 4}, {8, 0}, {4, -4}, {0, -8}, {-4, -4},
    // small diamond
    {0, 4}, {-4, 0}, {0, -4}, {4, 0},
    // half-sample ring
    {2, 0}, {2, 2}, {0, 2}, {-2, 2}, {-2, 0}, {-2, -2}, {0, -2}, {2, -2},
    // quarter-sample ring
    {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1},
};

namespace {

constexpr unsigned kSat = 65535;

unsigned satCost(unsigned v) { return v > kSat ? kSat : v; }

pair16_t add(pair16_t a, pair16_t b)
{
    return pair16_t{static_cast<int16_t>(a.x + b.x), static_cast<int16_t>(a.y + b.y)};
}

pair16_t sub(pair16_t a, pair16_t b)
{
    return pair16_t{static_cast<int16_t>(a.x - b.x), static_cast<int16_t>(a.y - b.y)};
}

// Clears the fraction, which rounds towards minus infinity for negative values too: 7 becomes 4
// and -5 becomes -8.
pair16_t fullSample(pair16_t v) { return pair16_t{static_cast<int16_t>(v.x & ~3), static_cast<int16_t>(v.y & ~3)}; }

// The window is 32 x 32 quarter-sample positions, so mv + 16 runs from 0 to 31. That indexes
// sadCache directly and lets one 32-bit word of visitedMap hold a row.
bool inWindow(pair16_t v) { return v.x >= -16 && v.x <= 15 && v.y >= -16 && v.y <= 15; }

// A 16x16 block reaches at most 256 * 255 = 65280, below the saturation limit; it is the added
// vector cost that can pass it.
unsigned sadBlock(const uint8_t* a, int pitchA, const uint8_t* b, int pitchB, int w, int h)
{
    unsigned s = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s += static_cast<unsigned>(std::abs(a[y * pitchA + x] - b[y * pitchB + x]));
    return s;
}

} // namespace

CMCEnc::CMCEnc(CPicManager* picManager) : m_picManager(picManager)
{
    std::memset(srcY, 0, sizeof srcY);
    std::memset(lumaPred, 0, sizeof lumaPred);
    std::memset(chromaPred, 0, sizeof chromaPred);
    std::memset(bestMv, 0, sizeof bestMv);
    std::memset(bestMvd, 0, sizeof bestMvd);
    std::memset(bestRef, 0, sizeof bestRef);
    std::memset(leftColumn, 0, sizeof leftColumn);
    std::memset(sadCache, 0, sizeof sadCache);
    std::memset(visitedMap, 0, sizeof visitedMap);
    std::memset(partCostFloor, 0, sizeof partCostFloor);
    std::memset(mvCostTable, 0, sizeof mvCostTable);
    std::memset(intra8x8Modes, 2, sizeof intra8x8Modes);
    std::memset(intra4x4Avail, 0, sizeof intra4x4Avail);
    std::memset(m_saved8x8Coeff, 0, sizeof m_saved8x8Coeff);
    std::memset(m_saved8x8Count, 0, sizeof m_saved8x8Count);
    std::memset(m_saved8x8Recon, 0, sizeof m_saved8x8Recon);
    initIntra4BlockAvailable();
}

CMCEnc::~CMCEnc() = default;

// The pointers are kept, so the centre, the map and the macroblock must outlive the search. The
// map is asked for vector predictors and the macroblock's record receives the results.
void CMCEnc::initParams(const CParamCenterEnc* center, const CMBMapAndHistory* map, MacroBlock* mb)
{
    m_center = center;
    m_map = map;
    m_mb = mb;
    W = static_cast<int>(center->PicWidthInMbs * 16);
    H = static_cast<int>(center->PicHeightInMbs * 16);
    chromaW = W / 2;
    multiRef = center->num_ref_idx_l0_active > 1;
    setParams(center->parameters);
    initIntra4BlockAvailable();
}

void CMCEnc::setParams(const SEncAdvancedParam& params)
{
    allow16x8 = params.abMBModes[2];
    allow8x16 = params.abMBModes[3];
    allow8x8 = params.abMBModes[4];
    allowIntraInP = params.abMBModes[8];
    const int range = std::clamp(params.nSearchRange, 4, 124);
    // The range is in quarter samples, as it is compared with vector differences. The lower limit
    // of 4 keeps the rounded predictor inside the range, since rounding moves it by at most 3. The
    // upper limit of 124 keeps valid vectors within the 129 entries of mvCostTable.
    if (range != searchRange) {
        searchRange = range;
        mvCostLambda = -1;  // rebuilt at the next macroblock
    }
}

// Only the pointers are stored, so the planes have to stay valid while they are in use.
void CMCEnc::setSource(const uint8_t* y, const uint8_t* u, const uint8_t* v)
{
    m_srcPlaneY = y;
    m_srcPlaneU = u;
    m_srcPlaneV = v;
}

// Prepares a slice of mbRowCount rows starting at firstMbRow: binds the reconstruction to the
// current picture and one sampler to each reference that may be used.
void CMCEnc::ME_SetRefPic(unsigned firstMbRow, unsigned mbRowCount)
{
    m_firstMbRow = firstMbRow;
    m_mbRowCount = mbRowCount;
    m_picture = m_picManager->current();
    recon.bind(m_picture->Y, m_picture->U, m_picture->V, m_picture->lumaStride, m_picture->chromaStride,
               m_picture->width, m_picture->height);
    recon.setPosition(0, firstMbRow);
    pSlice = m_center->slice_type != 2;
    // Cleared before the return for slices without references, so that the reference loops run
    // zero times there and no state of an earlier slice is left.
    refFirst = refLast = 0;
    refAvailable = false;
    refStride = 0;
    multiRef = m_center->num_ref_idx_l0_active > 1;
    if (!pSlice)
        return;
    int first = 0, end = 0;
    m_center->getRefPicIdx(first, end);
    // The search range is half open, from first up to but not including end. Clamping end to at
    // least first turns a reversed range into an empty one, and count keeps indices inside both
    // the list and the sampler array.
    const int count = std::min(m_picManager->listCount(0), kMaxRefs);
    first = std::clamp(first, 0, count);
    end = std::clamp(end, first, count);
    refFirst = first;
    refLast = end;
    CPicture* const* list = m_picManager->list(0);
    // P_Skip predicts from index 0 whatever the search range.
    for (int i = 0; i < count; ++i) {
        if (i != 0 && (i < first || i >= end))
            continue;
        const SRefPicture view = list[i]->refView();
        refPics[i].setPicData(firstMbRow, mbRowCount, &view);
    }
    refAvailable = count > 0 && m_picManager->isReferenceAvailable();
    // One stride serves the full-sample blocks of whichever reference is searched, so the pictures
    // in the list must share the stride of entry 0.
    refStride = count > 0 ? list[0]->lumaStride : 0;
}

// Passes the finished rows of the current picture on, then lets the samplers update. The condition
// repeats the one used for binding in ME_SetRefPic, so samplers without a picture from this slice
// are not touched.
void CMCEnc::finishMBRow()
{
    const int top = static_cast<int>(16 * m_firstMbRow);
    const int bottom = static_cast<int>(16 * (m_firstMbRow + m_mbRowCount));
    m_picture->finishMBRow(top, bottom, recon.y);
    if (pSlice)
        for (int i = 0; i < std::min(m_picManager->listCount(0), kMaxRefs); ++i)
            if (i == 0 || (i >= refFirst && i < refLast))
                refPics[i].updateHalfpelPredBuffer();
}

void CMCEnc::rebuildMvCostTable(int lambda)
{
    // An entry is lambda times the length in bits of the signed Exp-Golomb code for that
    // difference. Zero takes 1 bit; 5 has log2v 2 and takes 2 * 2 + 3 = 7 bits.
    mvCostTable[0] = lambda;
    for (int v = 1; v < 129; ++v) {
        int log2v = 0;
        while ((v >> (log2v + 1)) != 0)
            ++log2v;
        mvCostTable[v] = lambda * (2 * log2v + 3);
    }
    mvCostLambda = lambda;
}

// Prices a vector by its distance from curPred, which has to be set for the partition first. A
// difference of (5, 0) costs 7 + 1 = 8 times lambda. Distances beyond 128 are priced as 128 so
// that the index stays in the table.
unsigned CMCEnc::mvCost(pair16_t mv) const
{
    const int dx = std::min(std::abs(mv.x - curPred.x), 128);
    const int dy = std::min(std::abs(mv.y - curPred.y), 128);
    return static_cast<unsigned>(mvCostTable[dx] + mvCostTable[dy]);
}

// pred already points at the block, while x and y locate the same block within the 16x16 source.
unsigned CMCEnc::sadLuma(const uint8_t* pred, int pitch, int x, int y, int w, int h) const
{
    return sadBlock(pred, pitch, &srcY[y][x], 16, w, h);
}

// The full 16x16 prediction of mv (pitch 16 buffer or the reference plane).
const uint8_t* CMCEnc::predictLuma(int ref, pair16_t mv, int x, int y, int w, int h, int& pitch)
{
    RefPicData_MT& r = refPics[ref];
    const int qx = 4 * (mbPixX + x) + mv.x;
    const int qy = 4 * (mbPixY + y) + mv.y;
    const int idx = ((qy & 3) << 2) | (qx & 3);
    // The macroblock position is a multiple of 4, so it does not affect the fraction. Without a
    // fraction the result points straight into the reference plane, and callers must step by the
    // returned pitch instead of assuming 16.
    if (idx == 0) {
        pitch = refStride;
        return r.getLumaPredSF_00(qx >> 2, qy >> 2);
    }
    pitch = 16;
    if (w == 16)
        return (r.*RefPicData_MT::fTab16[idx])(qx >> 2, qy >> 2, h);
    return (r.*RefPicData_MT::fTab[idx])(qx >> 2, qy >> 2, w, h);
}

// Measures the 16x16 prediction as four 8x8 SADs, from which the cost of every larger partition
// can be summed. pred must cover the full macroblock and mv must lie in the window. An 8x8 SAD is
// at most 64 * 255 = 16320, so it fits the signed 16-bit entries.
void CMCEnc::fillCache(int ref, pair16_t mv, const uint8_t* pred, int pitch, unsigned c, bool fromPartition)
{
    int16_t* e = sadCache[ref][mv.y + 16][mv.x + 16];
    const unsigned tl = sadLuma(pred, pitch, 0, 0, 8, 8);
    const unsigned tr = sadLuma(pred + 8, pitch, 8, 0, 8, 8);
    const unsigned bl = sadLuma(pred + 8 * pitch, pitch, 0, 8, 8, 8);
    const unsigned br = sadLuma(pred + 8 * pitch + 8, pitch, 8, 8, 8, 8);
    e[0] = static_cast<int16_t>(tl);
    e[1] = static_cast<int16_t>(tr);
    e[2] = static_cast<int16_t>(bl);
    e[3] = static_cast<int16_t>(br);
    // Marks the entry as valid. The SADs belong to the present source macroblock and reference, so
    // the bits have to be cleared before another macroblock is searched.
    visitedMap[ref][mv.y + 16] |= 1u << (mv.x + 16);
    // The first four lanes are the left, top, bottom and right halves, in that order; the last
    // four are single quadrants.
    unsigned lanes[8] = {tl + bl + c, tl + tr + c, bl + br + c, tr + br + c, 0, 0, 0, 0};
    if (fromPartition) {
        lanes[4] = tl + c, lanes[5] = tr + c, lanes[6] = bl + c, lanes[7] = br + c;
    } else {
        lanes[4] = bl + c, lanes[5] = tl + c, lanes[6] = br + c, lanes[7] = tr + c;
    }
    // The floors can only fall here, so they need a high start value for the minimum to mean
    // anything.
    for (int k = 0; k < 8; ++k)
        partCostFloor[k] = static_cast<uint16_t>(std::min<unsigned>(partCostFloor[k], satCost(lanes[k])));
}

// Cost of the full-sample vector in curMv for the whole macroblock. The shifts drop any fraction,
// so sub-sample vectors must go through cost16x16Sub instead.
unsigned CMCEnc::LumaBlockCost0_16x16(int ref)
{
    const pair16_t mv = curMv;
    const unsigned c = mvCost(mv);
    const uint8_t* pred = refPics[ref].getLumaPredSF_00(mbPixX + (mv.x >> 2), mbPixY + (mv.y >> 2));
    if (inWindow(mv)) {
        // A vector tried before has already been compared, so it gets the saturated cost and
        // cannot beat a better one. This saves the SAD when diamonds overlap.
        if ((visitedMap[ref][mv.y + 16] >> (mv.x + 16)) & 1u)
            return kSat;
        fillCache(ref, mv, pred, refStride, c, false);
        const int16_t* e = sadCache[ref][mv.y + 16][mv.x + 16];
        return satCost(static_cast<unsigned>(e[0] + e[1] + e[2] + e[3]) + c);
    }
    return satCost(sadLuma(pred, refStride, 0, 0, 16, 16) + c);
}

// Cost of curMv for the partition that searchPartition put in m_searchKind, m_partX and m_partY:
// kind 2 is 16x8, 3 is 8x16 and 4 is 8x8.
unsigned CMCEnc::LumaBlockCost(int ref)
{
    const pair16_t mv = curMv;
    const unsigned c = mvCost(mv);
    const int kind = m_searchKind;
    const int px = 4 * m_partX, py = 4 * m_partY;
    const int w = kind == 2 ? 16 : 8;
    const int h = kind == 3 ? 16 : 8;
    if (inWindow(mv)) {
        // On a miss the whole macroblock is measured, not just the partition, so that other
        // partitions and kinds trying the same vector find it cached. Only SADs are stored; the
        // vector cost is added afterwards because each partition has its own predictor.
        if (((visitedMap[ref][mv.y + 16] >> (mv.x + 16)) & 1u) == 0) {
            int pitch = 0;
            const uint8_t* pred = predictLuma(ref, mv, 0, 0, 16, 16, pitch);
            fillCache(ref, mv, pred, pitch, c, true);
        }
        // Entries 0 to 3 are the top-left, top-right, bottom-left and bottom-right quadrants. The
        // lower 16x8 adds 2 and 3, the right 8x16 adds 1 and 3, and the 8x8 at (8, 8) reads 1 * 2
        // + 1 = 3.
        const int16_t* e = sadCache[ref][mv.y + 16][mv.x + 16];
        unsigned s = 0;
        if (kind == 2)
            s = py == 0 ? e[0] + e[1] : e[2] + e[3];
        else if (kind == 3)
            s = px == 0 ? e[0] + e[2] : e[1] + e[3];
        else
            s = e[(py / 8) * 2 + px / 8];
        return satCost(s + c);
    }
    // Outside the window nothing is cached, so only the partition's own samples are predicted and
    // compared.
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, px, py, w, h, pitch);
    return satCost(sadLuma(pred, pitch, px, py, w, h) + c);
}

// The search of one partition (kind 1-4 at 4x4 block (x, y)) in one reference,
// with curPred set: candidates, diamond, refinement. Leaves the best vector in
// bestCand and returns its cost.
unsigned CMCEnc::searchPartition(int ref, int kind, int x, int y)
{
    m_searchKind = kind;
    m_partX = x;
    m_partY = y;
    const pair16_t pred = curPred;
    // The search area is a square around the predictor, not around the zero vector.
    auto valid = [&](pair16_t v) {
        return std::abs(v.x - pred.x) <= searchRange && std::abs(v.y - pred.y) <= searchRange;
    };
    auto cost = [&](pair16_t v) {
        ++candidateEvaluations;
        curMv = v;
        return kind == 1 ? LumaBlockCost0_16x16(ref) : LumaBlockCost(ref);
    };

    // Candidates, rounded to full samples, without repeats or (0,0).
    pair16_t cands[4];
    int n = 0;
    // Zero is left out because it is tried on its own below. Duplicates are compared after
    // rounding, so (5, 6) and (4, 7) both count as (4, 4).
    auto addCand = [&](pair16_t v) {
        v = fullSample(v);
        if (v == pair16_t{} || n == 4)
            return;
        for (int i = 0; i < n; ++i)
            if (cands[i] == v)
                return;
        cands[n++] = v;
    };
    // The predictor goes in first, so the limit of four cannot push it out.
    addCand(pred);
    const SMBHistory* cur = m_mb->histCur;
    const SMBHistory* left = m_mb->pos.mbX > 0 ? cur - 1 : nullptr;
    const SMBHistory* above = m_mb->histAbove;
    const SMBHistory* aboveRight = above != nullptr ? above + 1 : nullptr;
    if (kind == 1) {
        // searchedKinds tells whether the neighbour ran this search. Without the test its record
        // could offer vectors that do not belong to it.
        if (left != nullptr && left->searchedKinds[0])
            addCand(left->searchMv16x16[ref]);
        if (above != nullptr) {
            if (above->searchedKinds[0])
                addCand(above->searchMv16x16[ref]);
            if (aboveRight->searchedKinds[0])
                addCand(aboveRight->searchMv16x16[ref]);
        }
    } else {
        // The records are indexed by 8x8 quadrant. A neighbour inside the macroblock is an earlier
        // partition of this same search; at the edge the facing column or row of the next
        // macroblock is taken.
        const int k = kind - 2;
        const int row = y / 2, col = x / 2;
        if (x > 0)
            addCand(cur->searchMvPart[k][ref][row][0]);
        else if (left != nullptr && left->searchedKinds[kind - 1])
            addCand(left->searchMvPart[k][ref][row][1]);
        if (y > 0)
            addCand(cur->searchMvPart[k][ref][0][col]);
        else if (above != nullptr && above->searchedKinds[kind - 1])
            addCand(above->searchMvPart[k][ref][1][col]);
        // The third candidate is the top-right neighbour. In the lower half only the bottom-left
        // 8x8 has one that is already searched, namely the top-right quadrant.
        if (y > 0) {
            if (kind == 4 && x == 0)
                addCand(cur->searchMvPart[k][ref][0][1]);
        } else if (above != nullptr) {
            // The left 8x16 and the top-left 8x8 end in the middle of the macroblock, so their
            // top-right neighbour is the right half of the macroblock above. Partitions that reach
            // the right edge use the one above and to the right.
            if (x == 0 && (kind == 3 || kind == 4)) {
                if (above->searchedKinds[kind - 1])
                    addCand(above->searchMvPart[k][ref][1][1]);
            } else if (aboveRight->searchedKinds[kind - 1]) {
                addCand(aboveRight->searchMvPart[k][ref][1][0]);
            }
        }
    }

    unsigned best = kMaxCost;
    pair16_t b{};
    // Zero is tried first, and later candidates need a strictly lower cost, so it wins ties. If it
    // is out of range, the rounded predictor is nonzero and valid, so the search still has a
    // starting point.
    if (std::abs(pred.x) <= searchRange && std::abs(pred.y) <= searchRange) {
        best = cost(pair16_t{});
        b = pair16_t{};
    }
    for (int i = 0; i < n; ++i) {
        if (!valid(cands[i]))
            continue;
        const unsigned c = cost(cands[i]);
        if (c < best) {
            best = c;
            b = cands[i];
        }
    }

    // Integer search around b.
    if (std::abs(b.x) + std::abs(b.y) < 5) {
        int first = 0, count = 8;
        for (;;) {
            unsigned iterBest = kMaxCost;
            int winner = -1;
            const pair16_t centre = b;
            for (int j = 0; j < count; ++j) {
                const int i = (first + j) & 7;
                const pair16_t v = add(centre, HPIndex_[i]);
                if (!valid(v))
                    continue;
                const unsigned c = cost(v);
                if (c < iterBest) {
                    iterBest = c;
                    winner = i;
                }
            }
            // Ends the walk when a full round brings no gain. Since each move lowers the cost
            // strictly, the loop cannot circle.
            if (winner < 0 || iterBest >= best)
                break;
            best = iterBest;
            b = add(centre, HPIndex_[winner]);
            // Only points not yet visited are tried after a move. An even winner is a tip and
            // leaves five: tip 2 at (0, 8) is followed by points 0 to 4. An odd winner is on a
            // side and leaves three: 1 at (-4, 4) is followed by 0, 1 and 2.
            if ((winner & 1) == 0) {
                first = (winner + 6) & 7;
                count = 5;
            } else {
                first = (winner + 7) & 7;
                count = 3;
            }
        }
        // The centre is copied because b changes inside the loop, and the four points must
        // surround the same position.
        const pair16_t centre = b;
        for (int i = 8; i < 12; ++i) {
            const pair16_t v = add(centre, HPIndex_[i]);
            if (!valid(v))
                continue;
            const unsigned c = cost(v);
            if (c < best) {
                best = c;
                b = v;
            }
        }
    } else {
        // Small diamond: (4,0), (0,4), (-4,0), (0,-4) first, then around the winner.
        static const int firstOrder[4] = {3, 0, 1, 2};
        int order[4] = {firstOrder[0], firstOrder[1], firstOrder[2], firstOrder[3]};
        int count = 4;
        for (;;) {
            const pair16_t centre = b;
            int winner = -1;
            for (int j = 0; j < count; ++j) {
                const pair16_t v = add(centre, HPIndex_[8 + order[j]]);
                if (!valid(v))
                    continue;
                // Unlike the large diamond this compares with the overall best at once, so winner
                // is set only by a real improvement.
                const unsigned c = cost(v);
                if (c < best) {
                    best = c;
                    b = v;
                    winner = order[j];
                }
            }
            if (winner < 0)
                break;
            // Goes on in the winning direction and its two sides, leaving out the way back to the
            // old centre. After winner 3, (4, 0), the order is 2, 3, 0, and 1, (-4, 0), is
            // skipped.
            order[0] = (winner + 3) & 3;
            order[1] = winner;
            order[2] = (winner + 1) & 3;
            count = 3;
        }
    }

    // Half- and quarter-sample refinement.
    auto ring = [&](int base) {
        const pair16_t centre = b;
        unsigned ringBest = kMaxCost;
        pair16_t ringMv{};
        for (int i = 0; i < 8; ++i) {
            const pair16_t v = add(centre, HPIndex_[base + i]);
            if (!valid(v))
                continue;
            // The 16x16 cost function handles full samples only, so fractions take the
            // interpolating one. The counter is raised by hand here because cost does it itself.
            const unsigned c = kind == 1 ? (++candidateEvaluations, cost16x16Sub(ref, v)) : cost(v);
            if (c < ringBest) {
                ringBest = c;
                ringMv = v;
            }
        }
        if (ringBest < best) {
            best = ringBest;
            b = ringMv;
        }
    };
    const unsigned beforeHalf = best;
    ring(12);
    const unsigned threshold = static_cast<unsigned>(m_center->parameters.nMETermThreshold);
    // Quarter samples are tried only if the half-sample ring gained more than the threshold. With
    // 1000 before, 950 after and a threshold of 40, the ring runs as 1000 > 990; at 960 or above
    // it does not.
    if (beforeHalf > best + threshold)
        ring(20);
    bestCand = b;
    return best;
}

// A sub-sample 16x16 candidate: the interpolated prediction, filling the cache
// inside the window without consulting the visited bit.
unsigned CMCEnc::cost16x16Sub(int ref, pair16_t mv)
{
    curMv = mv;
    const unsigned c = mvCost(mv);
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, 0, 0, 16, 16, pitch);
    if (inWindow(mv)) {
        fillCache(ref, mv, pred, pitch, c, false);
        const int16_t* e = sadCache[ref][mv.y + 16][mv.x + 16];
        return satCost(static_cast<unsigned>(e[0] + e[1] + e[2] + e[3]) + c);
    }
    return satCost(sadLuma(pred, pitch, 0, 0, 16, 16) + c);
}

// The predictor must be set first, as both the search square and the vector cost are measured from
// it. The winner is stored for each reference, since later macroblocks start from it as a
// candidate.
unsigned CMCEnc::PME_16x16(int ref)
{
    curPred = m_map->deriveMVPred16x16(ref);
    const unsigned cost = searchPartition(ref, 1, 0, 0);
    m_mb->histCur->searchMv16x16[ref] = bestCand;
    return cost;
}

unsigned CMCEnc::PME(pair16_t pred, int ref, int x, int y)
{
    curPred = pred;
    // The kind is taken from the member, so the caller has to set m_searchKind before the call.
    const int kind = m_searchKind;
    const unsigned cost = searchPartition(ref, kind, x, y);
    auto& s = m_mb->histCur->searchMvPart[kind - 2][ref];
    const int row = y / 2, col = x / 2;
    // A 16x8 winner fills both columns of its row and an 8x16 winner both rows of its column, so
    // that neighbours can read whichever quadrant touches them.
    if (kind == 2) {
        s[row][0] = s[row][1] = bestCand;
    } else if (kind == 3) {
        s[0][col] = s[1][col] = bestCand;
    } else {
        s[row][col] = bestCand;
    }
    return cost;
}

unsigned CMCEnc::MELumaInterBlock16x16()
{
    unsigned best = kMaxCost;
    for (int r = refFirst; r < refLast; ++r) {
        unsigned c = PME_16x16(r);
        // The reference index is priced from the vector table, and only when there is more than
        // one reference to choose from.
        if (multiRef)
            c += static_cast<unsigned>(mvCostTable[r]);
        if (c < best) {
            best = c;
            bestRef[1][0] = static_cast<int8_t>(r);
            bestMv[1][0] = bestCand;
            // The difference must be taken now, because curPred changes with the next reference.
            bestMvd[1][0] = sub(bestCand, curPred);
        }
    }
    return best;
}

unsigned CMCEnc::MELumaInterBlock(int kind, int x, int y)
{
    unsigned best = kMaxCost;
    // Slot of the partition: the halves of 16x8 use 0 and 2, those of 8x16 use 0 and 1, and the
    // 8x8 quarters 0 to 3.
    const int p = x / 2 + y;
    for (int r = refFirst; r < refLast; ++r) {
        // The predictor is derived anew for each reference, and it depends on the motion that
        // setBlockMotion left for earlier partitions. Partitions therefore have to be searched in
        // order.
        const pair16_t pred = m_map->deriveMVPred(r, kind - 1, static_cast<unsigned>(x), static_cast<unsigned>(y));
        m_searchKind = kind;
        unsigned c = PME(pred, r, x, y);
        if (multiRef)
            c += static_cast<unsigned>(mvCostTable[r]);
        if (c < best) {
            best = c;
            bestRef[kind][p] = static_cast<int8_t>(r);
            bestMv[kind][p] = bestCand;
            bestMvd[kind][p] = sub(bestCand, pred);
        }
    }
    // Later partitions of this partitioning see this one as their neighbour.
    if (refLast > refFirst)
        setBlockMotion(kind, p, x, y);
    return best;
}

void CMCEnc::setBlockMotion(int kind, int p, int, int)
{
    // Only the 4x4 blocks that a later partition's predictor looks at are written, in raster
    // numbering. The top 16x8 sets 4, just above the lower half, and the left 8x16 sets 1. The
    // first 8x8 sets 1, 4 and 5 as the left, top and top-left neighbours of the others. The last
    // partition sets nothing.
    int blocks[3] = {-1, -1, -1};
    if (kind == 2 && p == 0)
        blocks[0] = 4;
    else if (kind == 3 && p == 0)
        blocks[0] = 1;
    else if (kind == 4 && p == 0)
        blocks[0] = 1, blocks[1] = 4, blocks[2] = 5;
    else if (kind == 4 && p == 1)
        blocks[0] = 6;
    else if (kind == 4 && p == 2)
        blocks[0] = 9;
    SMBHistory* h = m_mb->histCur;
    for (int b : blocks)
        if (b >= 0) {
            h->refIdxL0[b] = bestRef[kind][p];
            h->mvL0[b] = bestMv[kind][p];
        }
}

// Predicts the chosen vector again, because the search keeps vectors and SADs but no samples. The
// partition variants below each fill their own part of lumaPred, with offsets in luma samples.
void CMCEnc::getBestPredLuma_16x16(int ref, pair16_t mv)
{
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, 0, 0, 16, 16, pitch);
    for (int r = 0; r < 16; ++r)
        std::memcpy(lumaPred[r], pred + r * pitch, 16);
}

void CMCEnc::getBestPredLuma_16x8(int yOffset, int ref, pair16_t mv)
{
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, 0, yOffset, 16, 8, pitch);
    for (int r = 0; r < 8; ++r)
        std::memcpy(lumaPred[yOffset + r], pred + r * pitch, 16);
}

void CMCEnc::getBestPredLuma_8x16(int xOffset, int ref, pair16_t mv)
{
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, xOffset, 0, 8, 16, pitch);
    for (int r = 0; r < 16; ++r)
        std::memcpy(&lumaPred[r][xOffset], pred + r * pitch, 8);
}

void CMCEnc::getBestPredLuma_8x8(int xOffset, int yOffset, int ref, pair16_t mv)
{
    int pitch = 0;
    const uint8_t* pred = predictLuma(ref, mv, xOffset, yOffset, 8, 8, pitch);
    for (int r = 0; r < 8; ++r)
        std::memcpy(&lumaPred[yOffset + r][xOffset], pred + r * pitch, 8);
}

namespace {

// Stores Cb in the left 8 columns and Cr in the right 8 of the same rows, so x0 moves both by the
// same amount.
void copyChroma(uint8_t (*out)[16], int x0, int y0, int w, int rows, const uint8_t* cb, const uint8_t* cr, int pitch)
{
    for (int r = 0; r < rows; ++r) {
        std::memcpy(&out[y0 + r][x0], cb + r * pitch, static_cast<std::size_t>(w));
        std::memcpy(&out[y0 + r][8 + x0], cr + r * pitch, static_cast<std::size_t>(w));
    }
}

} // namespace

void CMCEnc::getBestPredChroma_8x8(int ref, pair16_t mv)
{
    const uint8_t *cb = nullptr, *cr = nullptr;
    // Four times the luma position equals eight times the chroma position, so the sum is in eighth
    // chroma samples and takes the vector as it is.
    const int pitch = refPics[ref].getChromaPredPtr(4 * mbPixX + mv.x, 4 * mbPixY + mv.y, 8, cb, cr);
    copyChroma(chromaPred, 0, 0, 8, 8, cb, cr, pitch);
}

void CMCEnc::getBestPredChroma_8x4(int yOffset, int ref, pair16_t mv)
{
    const uint8_t *cb = nullptr, *cr = nullptr;
    // yOffset counts chroma rows, so 4 means the lower half and adds 32 eighths.
    const int pitch = refPics[ref].getChromaPredPtr(4 * mbPixX + mv.x, 4 * mbPixY + 8 * yOffset + mv.y, 4, cb, cr);
    copyChroma(chromaPred, 0, yOffset, 8, 4, cb, cr, pitch);
}

void CMCEnc::getBestPredChroma_4x8(int xOffset, int ref, pair16_t mv)
{
    const uint8_t *cb = nullptr, *cr = nullptr;
    // chromaBlock takes the number of rows before the width: 8 rows of 4 samples here.
    const int pitch = refPics[ref].chromaBlock(4 * mbPixX + 8 * xOffset + mv.x, 4 * mbPixY + mv.y, 8, 4, cb, cr);
    copyChroma(chromaPred, xOffset, 0, 4, 8, cb, cr, pitch);
}

void CMCEnc::getBestPredChroma_4x4(int xOffset, int yOffset, int ref, pair16_t mv)
{
    const uint8_t *cb = nullptr, *cr = nullptr;
    // Both offsets are in chroma samples. With mbPixX 16, xOffset 4 and mv.x 3 the position is 64
    // + 32 + 3 = 99, chroma column 12 and three eighths.
    const int pitch =
        refPics[ref].chromaBlock(4 * mbPixX + 8 * xOffset + mv.x, 4 * mbPixY + 8 * yOffset + mv.y, 4, 4, cb, cr);
    copyChroma(chromaPred, xOffset, yOffset, 4, 4, cb, cr, pitch);
}

} // namespace com::morvane::h264
