// Mode decision of the encoder's analysis: the P_Skip test, the choice between the
// inter partitionings, Intra_16x16, Intra_4x4 and Intra_8x8 by SAD plus mode costs
// in units of lambda, the chroma intra mode, and the reconstruction of the chosen
// macroblock. Intra trials write their reconstruction into the picture (later
// blocks predict from it); the final reconstruct overwrites the whole macroblock.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CMBMapAndHistory.h"
#include "CMCEnc.h"
#include "CParamCenterEnc.h"
#include "CPicture.h"
#include "IntraPred.h"

namespace com::morvane::h264 {

// Decides how one macroblock is coded and leaves its prediction, residual and history record ready
// for the transform. ME loads the source samples, then lets candidates compete on cost: skip
// first, which returns at once, then the inter partitionings, then intra. The lowest cost so far
// is handed to the intra luma trials as a bound, and a losing trial returns a value no lower than
// it. The trials share lumaPred, lumaCoeff and the SMBHistory record, so ME rebuilds or restores
// the winner's data at its end. reconstruct and reconstruct_Skip read those predictions, so they
// belong between one ME call and the next.
const int CMCEnc::QStep[52] = {7,   7,   8,   10,  11,  12,  14,  15,  17,   20,   22,   25,   28,   31,
                               35,  40,  45,  50,  56,  63,  71,  80,  90,  101,  113,  127,  143,  161,
                               181, 203, 226, 254, 286, 322, 362, 407, 452, 509,  572,  644,  724,  815,
                               905, 1018, 1145, 1288, 1449, 1631, 1810, 2036, 2291, 2577};

// The -1 is needed in each list because unused trailing entries are zero, and 0 is itself a valid
// mode. Entries with i == j hold only the terminator; the selection in MELumaIntra4x4 keeps i and
// j different, so it does not reach them. The other lists end with mode 2 (DC) as the fallback.
const int8_t CMCEnc::candidates_[4][4][4] = {
    {{-1}, {0, 2, -1}, {0, 7, 2, -1}, {0, 5, 2, -1}},
    {{1, 2, -1}, {-1}, {1, 8, 2, -1}, {1, 6, 2, -1}},
    {{3, 7, 2, -1}, {3, 8, 2, -1}, {-1}, {3, 2, -1}},
    {{4, 5, 2, -1}, {4, 6, 2, -1}, {4, 2, -1}, {-1}},
};

namespace {

// Start value for "no cost yet". It fits in an int, as the edge SADs need, and leaves room to add
// a few multiples of lambda in unsigned arithmetic without wrapping.
constexpr unsigned kBits = CMCEnc::kMaxCost;

// Pitches are in samples and may differ, so a packed prediction can be compared directly with a
// picture plane. A 16x16 block gives at most 256 * 255 = 65280.
unsigned sad(const uint8_t* a, int pitchA, const uint8_t* b, int pitchB, int w, int h)
{
    unsigned s = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s += static_cast<unsigned>(std::abs(a[y * pitchA + x] - b[y * pitchB + x]));
    return s;
}

uint8_t clip255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

} // namespace

// Fills the availability that depends only on a block's place inside the macroblock, by raster
// index k, in the order left, upper, upper right, upper left. MELumaIntra4x4 replaces the entries
// on the macroblock's top and left edges each time and relies on the inner ones staying as set
// here.
void CMCEnc::initIntra4BlockAvailable()
{
    // Follows the standard's coding order, which finishes one 8x8 quarter before the next, and not
    // the raster order of the trial loop. Block 5 has block 2 at its upper right, which is coded
    // later, so it is false; a decoder would not have those samples yet. The first row is replaced
    // per macroblock.
    static const bool upperRightInside[16] = {false, false, false, false, true,  false, true,  false,
                                              true,  true,  true,  false, true,  false, true,  false};
    for (int k = 0; k < 16; ++k) {
        const int bx = k & 3, by = k >> 2;
        intra4x4Avail[k][0] = bx != 0;
        intra4x4Avail[k][1] = by != 0;
        intra4x4Avail[k][2] = upperRightInside[k];
        intra4x4Avail[k][3] = bx != 0 && by != 0;
    }
}

// Predicts from reference 0 and leaves the result in chromaPred, Cb in columns 0-7 and Cr in 8-15,
// where reconstruct_Skip finds it. The two planes share one threshold on their summed SAD, which
// must be strictly below it.
bool CMCEnc::getBestPredChromaAndCheckSkip_8x8(pair16_t mv)
{
    getBestPredChroma_8x8(0, mv);
    const unsigned s = sad(&chromaPred[0][0], 16, srcCb, chromaW, 8, 8) + sad(&chromaPred[0][8], 16, srcCr, chromaW, 8, 8);
    return s < static_cast<unsigned>(m_mb->qpConstY.nSkipThresholdChroma);
}

// Tests the macroblock with the derived skip vector and no residual. On success the history record
// is completed and lumaPred and chromaPred hold the final prediction. On failure the history is
// untouched, but lumaPred and lumaCoeff have been overwritten, which is harmless because ME builds
// them again for the mode it chooses.
bool CMCEnc::checkSkipP()
{
    const pair16_t v = m_map->deriveMVPred_Skip();
    getBestPredLuma_16x16(0, v);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            m_mb->lumaCoeff[y][x] = static_cast<int16_t>(srcY[y][x] - lumaPred[y][x]);
    // The luma test works on the residual just stored in lumaCoeff, so that loop has to run first.
    // Chroma is predicted only when luma passes, which saves the work for most rejected blocks.
    if (!m_mb->MBTQCheckLumaForSkippable() || !getBestPredChromaAndCheckSkip_8x8(v))
        return false;
    SMBHistory& h = *m_mb->histCur;
    std::memset(h.totalCoeff, 0, sizeof h.totalCoeff);
    std::memset(h.chromaTotalCoeff, 0, sizeof h.chromaTotalCoeff);
    std::memset(h.partPredMode, 0, sizeof h.partPredMode);
    m_mb->cbDCCount = m_mb->crDCCount = m_mb->lumaDCCount = 0;
    // A skipped macroblock sends no vector, so its vector is the predicted one and the vector
    // difference is zero in all sixteen blocks. List 1 is marked unused with -1.
    h.searchMv16x16[0] = v;
    for (int k = 0; k < 16; ++k) {
        h.refIdxL0[k] = 0;
        h.refIdxL1[k] = -1;
        h.mvL0[k] = v;
        h.mvdL0[k] = pair16_t{};
    }
    h.codedBlockPattern = 0;
    h.transform8x8 = 0;
    m_mb->mbShape = 0;
    return true;
}

// Checks whether the source continues smoothly from its reconstructed neighbours, in which case
// the whole-block modes are likely to do well. It also leaves edgeSadLeft and edgeSadAbove for the
// two-mode choice in MELumaIntra16x16, so ME calls it even when it ignores the answer. In flags, 1
// is left and 2 is above.
bool CMCEnc::UseIntra16x16(unsigned flags)
{
    const int q = QStep[m_mb->mbQP];
    bool leftOk = true, upperOk = true;
    // An edge that cannot be used keeps this huge value, so the mode choice turns away from it.
    // Its ok flag stays true, so a missing edge alone does not cause a rejection.
    edgeSadLeft = static_cast<int>(kBits);
    edgeSadAbove = static_cast<int>(kBits);
    if (flags & 1u) {
        int s = 0;
        for (int r = 2; r <= 9; ++r)
            s += std::abs(leftColumn[r] - srcY[r][0]);
        for (int r = 8; r <= 15; ++r)
            s += std::abs(leftColumn[r] - srcY[r][0]);
        edgeSadLeft = s;
        // The limit grows with the quantiser step. At QP 26 the step is 143, so an edge sum of 47
        // passes (141 < 143) and 48 fails (144).
        leftOk = 3 * s < q;
    }
    if (flags & 2u) {
        const uint8_t* above = recon.planeY + (recon.y - 1) * recon.strideY + recon.x;
        int s = 0;
        for (int c = 2; c <= 9; ++c)
            s += std::abs(above[c] - srcY[0][c]);
        for (int c = 8; c <= 15; ++c)
            s += std::abs(above[c] - srcY[0][c]);
        edgeSadAbove = s;
        upperOk = 3 * s < q;
    }
    // With no usable neighbour there is nothing to compare, so the answer is false even though
    // both ok flags are still true.
    return flags != 0 && leftOk && upperOk;
}

// Returns the lower of bound and the best mode's cost. lumaPred and bestI16Mode change only when a
// mode beats bound, so on a loss they must not be taken as this macroblock's result. With allModes
// false, UseIntra16x16 must have run for this macroblock first.
unsigned CMCEnc::MELumaIntra16x16(unsigned bound, bool allModes, unsigned flags)
{
    int modes[4] = {0, 1, 2, 3};
    int count = 4;
    if (!allModes) {
        // Chooses two modes from the edge SADs. An edge that is better by more than a sixteenth
        // gets its directional mode plus DC; otherwise DC and plane are tried. With a = 100 and l
        // = 160 the limit is 160 - 10 = 150, so modes 0 and 2 are used; with a = 155 they are 2
        // and 3.
        const int a = edgeSadAbove, l = edgeSadLeft;
        count = 2;
        if (a < l) {
            modes[0] = a < l - l / 16 ? 0 : 2;
            modes[1] = a < l - l / 16 ? 2 : 3;
        } else {
            modes[0] = l < a - a / 16 ? 1 : 2;
            modes[1] = l < a - a / 16 ? 2 : 3;
        }
    }
    const unsigned lambda = static_cast<unsigned>(m_lambda);
    const uint8_t* top = recon.planeY + (recon.y - 1) * recon.strideY + recon.x;
    unsigned best = bound;
    alignas(16) uint8_t pred[256];
    for (int i = 0; i < count; ++i) {
        if (!ConstructLumaIntra16x16(pred, top, leftColumn, modes[i], flags))
            continue;
        // The 17 * lambda is the same for each mode, so it does not affect which 16x16 mode wins,
        // only how that mode compares with the other macroblock types.
        const unsigned c = sad(pred, 16, &srcY[0][0], 16, 16, 16) + 17 * lambda;
        if (c < best) {
            best = c;
            bestI16Mode = modes[i];
            std::memcpy(lumaPred, pred, sizeof pred);
        }
    }
    return best;
}

// Tries the four 8x8 blocks in order, reconstructing each into the picture before the next one
// predicts from it. The cost is below bound only if all four blocks were completed; an early
// return leaves modes, coefficients and picture partly written.
unsigned CMCEnc::MELumaIntra8x8(unsigned bound)
{
    const unsigned lambda = static_cast<unsigned>(m_lambda);
    SMBHistory& h = *m_mb->histCur;
    const bool left = (nbFlags & 1u) != 0, upper = (nbFlags & 2u) != 0, upperLeft = (nbFlags & 8u) != 0;
    const bool upperRight = m_map->nbC != nullptr && (m_map->unconstrainedIntra || m_map->nbC->isIntra);
    unsigned sum = 0;
    for (int b = 0; b < 4; ++b) {
        const int bx = b & 1, by = b >> 1;
        // Order is left, upper, upper right, upper left. Block 1 needs the macroblock at the upper
        // right, block 2 has block 1 there, already reconstructed, and block 3 gets false because
        // the macroblock to the right is not coded yet.
        const bool avail[4] = {bx == 1 || left, by == 1 || upper,
                               b == 0 ? upper : b == 1 ? upperRight : b == 2, b == 0 ? upperLeft : b == 1 ? upper : b == 2 ? left : true};
        const int predMode = m_map->calcIntra4x4PredMode(2 * bx, 2 * by);
        uint8_t* pic = recon.planeY + (recon.y + 8 * by) * recon.strideY + recon.x + 8 * bx;
        unsigned best = kBits;
        int bestMode = 2;
        uint8_t pred[64];
        uint8_t bestPred[64];
        for (int mode = 0; mode < 9; ++mode) {
            if (!ConstructLumaIntraFTab_8x8[mode](pred, pic, static_cast<uint32_t>(recon.strideY), avail))
                continue;
            // A mode equal to the predicted one is cheap to signal, so it costs lambda instead of
            // 4 * lambda. With lambda 10, another mode must have a SAD more than 30 lower to win.
            const unsigned c = sad(pred, 8, &srcY[8 * by][8 * bx], 16, 8, 8) + (mode == predMode ? lambda : 4 * lambda);
            if (c < best) {
                best = c;
                bestMode = mode;
                std::memcpy(bestPred, pred, sizeof pred);
            }
        }
        sum += best;
        // Costs only grow, so once the partial sum reaches bound the remaining blocks cannot
        // rescue it. This also catches a block for which no mode could be built: best is then
        // kBits, and the return comes before bestPred is read.
        if (sum + 10 * lambda >= bound)
            return sum + 10 * lambda;
        // The mode is spread over the 4x4 blocks it covers; for b = 3 these are 10, 11, 14 and 15.
        // intra8x8Modes keeps a second copy because the Intra_4x4 trial overwrites
        // h.intraPredModes.
        for (int k : {0, 1, 4, 5}) {
            intra8x8Modes[8 * by + 2 * bx + k] = static_cast<uint8_t>(bestMode);
            h.intraPredModes[8 * by + 2 * bx + k] = static_cast<uint8_t>(bestMode);
        }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                m_mb->lumaCoeff[8 * by + y][8 * bx + x] =
                    static_cast<int16_t>(srcY[8 * by + y][8 * bx + x] - bestPred[8 * y + x]);
        int16_t res[8][16];
        const bool coded = m_mb->TQ_QT_8x8(&res[0][0], 2 * bx, 2 * by);
        // Later blocks must predict from the samples a decoder would have, so the quantised
        // residual is added here and not the source copied. Without coded coefficients the
        // prediction itself is the reconstruction.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                pic[y * recon.strideY + x] = coded ? clip255(bestPred[8 * y + x] + res[y][x]) : bestPred[8 * y + x];
    }
    return sum + 10 * lambda;
}

// Goes through the sixteen blocks in raster order, writing each reconstruction into the picture
// for its successors. Returns bound itself when it gives up, so the caller's strict comparison
// sees a loss. By then it has already overwritten modes, counts and picture samples, which is why
// ME saves a winning Intra_8x8 result beforehand.
unsigned CMCEnc::MELumaIntra4x4(unsigned bound)
{
    const unsigned lambda = static_cast<unsigned>(m_lambda);
    SMBHistory& h = *m_mb->histCur;
    const bool left = (nbFlags & 1u) != 0, upper = (nbFlags & 2u) != 0, upperLeft = (nbFlags & 8u) != 0;
    const bool upperRight = m_map->nbC != nullptr && (m_map->unconstrainedIntra || m_map->nbC->isIntra);
    // Blocks on the left and top edges depend on the neighbouring macroblocks, so their entries
    // are refreshed for each macroblock. Corner block 0 takes its upper left from the diagonal
    // neighbour, and block 3 its upper right from the next macroblock in the row above.
    for (int k : {0, 4, 8, 12})
        intra4x4Avail[k][0] = left;
    for (int k : {4, 8, 12})
        intra4x4Avail[k][3] = left;
    for (int k : {0, 1, 2, 3})
        intra4x4Avail[k][1] = upper;
    for (int k : {0, 1, 2})
        intra4x4Avail[k][2] = upper;
    for (int k : {1, 2, 3})
        intra4x4Avail[k][3] = upper;
    intra4x4Avail[3][2] = upperRight;
    intra4x4Avail[0][3] = upperLeft;

    const bool fast = m_center->parameters.nIntra4x4Fast == 1;
    unsigned sum = 0;
    for (int k = 0; k < 16; ++k) {
        const int bx = k & 3, by = k >> 2;
        uint8_t* pic = recon.planeY + (recon.y + 4 * by) * recon.strideY + recon.x + 4 * bx;
        const uint8_t* top = pic - recon.strideY;
        // Packs the four left samples with the topmost in the highest byte; 10, 20, 30, 40 become
        // 0x0A141E28.
        const uint32_t leftWord = static_cast<uint32_t>(pic[-1]) << 24 | static_cast<uint32_t>(pic[recon.strideY - 1]) << 16 |
                                  static_cast<uint32_t>(pic[2 * recon.strideY - 1]) << 8 |
                                  static_cast<uint32_t>(pic[3 * recon.strideY - 1]);
        const int predMode = m_map->calcIntra4x4PredMode(bx, by);
        int modes[9];
        int count = 0;
        if (fast) {
            uint8_t s[16];
            for (int y = 0; y < 4; ++y)
                std::memcpy(s + 4 * y, &srcY[4 * by + y][4 * bx], 4);
            // Each d sums four differences along one direction: vertical, horizontal, down-left
            // and down-right. A small sum means the samples hardly change that way. If each row is
            // 10, 50, 90, 130, then d is 0, 320, 240, 240, so i = 0 and j = 2, and modes 0, 7 and
            // 2 are tried.
            int d[4] = {0, 0, 0, 0};
            for (int i = 0; i < 4; ++i) {
                d[0] += std::abs(s[i] - s[i + 8]);
                d[1] += std::abs(s[4 * i] - s[4 * i + 2]);
            }
            d[2] = std::abs(s[1] - s[4]) + std::abs(s[3] - s[12]) + std::abs(s[6] - s[9]) + std::abs(s[11] - s[14]);
            d[3] = std::abs(s[0] - s[15]) + std::abs(s[2] - s[7]) + std::abs(s[5] - s[10]) + std::abs(s[8] - s[13]);
            int i = 0;
            for (int t = 1; t < 4; ++t)
                if (d[t] < d[i])
                    i = t;
            // j starts at an index other than i and the loop skips i, so the two always differ.
            // Ties keep the lower index.
            int j = i == 0 ? 1 : 0;
            for (int t = 0; t < 4; ++t)
                if (t != i && d[t] < d[j])
                    j = t;
            for (const int8_t* m = candidates_[i][j]; *m >= 0; ++m)
                modes[count++] = *m;
        } else {
            for (int m = 0; m < 9; ++m)
                modes[count++] = m;
        }
        unsigned best = kBits;
        int bestMode = 2;
        alignas(16) uint8_t pred[16];
        alignas(16) uint8_t bestPred[16];
        for (int i = 0; i < count; ++i) {
            const int mode = modes[i];
            if (!ConstructLumaIntraFTab_p4x4[mode](pred, top, leftWord, intra4x4Avail[k]))
                continue;
            const unsigned c = sad(pred, 4, &srcY[4 * by][4 * bx], 16, 4, 4) + (mode == predMode ? lambda : 4 * lambda);
            if (c < best) {
                best = c;
                bestMode = mode;
                std::memcpy(bestPred, pred, sizeof pred);
            }
        }
        sum += best;
        // Leaves before the block is stored when the total can no longer beat bound. A block
        // without a usable mode has cost kBits and also ends here, so bestPred is always filled
        // below.
        if (sum + 24 * lambda >= bound)
            return bound;
        h.intraPredModes[k] = static_cast<uint8_t>(bestMode);
        int16_t res[16];
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                res[4 * y + x] = static_cast<int16_t>(srcY[4 * by + y][4 * bx + x] - bestPred[4 * y + x]);
        // The second argument is the block's first sample in a 16-wide array: bx = 2, by = 1 gives
        // 8 + 64 = 72. A zero return means no coefficients remain, and res is then not used for
        // the reconstruction.
        const int n = m_mb->TQ_QT_4x4(res, 4 * bx + 64 * by);
        h.totalCoeff[k] = static_cast<uint8_t>(n);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                pic[y * recon.strideY + x] = n != 0 ? clip255(bestPred[4 * y + x] + res[4 * y + x]) : bestPred[4 * y + x];
    }
    return sum + 24 * lambda;
}

// Predicts Cb and Cr together, since one mode serves both, and leaves the winner in chromaPred.
// The edges are read from the reconstructed planes, so flags must name only neighbours that may be
// used.
void CMCEnc::MEChromaIntra(unsigned flags)
{
    const unsigned lambda = static_cast<unsigned>(m_lambda);
    const int offset = (recon.y / 2) * recon.strideC + recon.x / 2;
    const uint8_t* const planes[2] = {recon.planeU + offset, recon.planeV + offset};
    alignas(16) uint8_t pred[4][8][16];
    unsigned costs[4] = {};
    // Untried modes keep a cost of zero and would win the comparison below without this guard.
    // Mode 0 can be built without neighbours, so it is always a candidate.
    bool tried[4] = {true, false, false, false};
    // Compared as 16-bit values.
    auto cost = [&](int mode, unsigned modeCost) {
        tried[mode] = true;
        return (sad(&pred[mode][0][0], 16, srcCb, chromaW, 8, 8) + sad(&pred[mode][0][8], 16, srcCr, chromaW, 8, 8) +
                modeCost) & 0xffffu;
    };
    ConstructChromaIntraUV_0(&pred[0][0][0], planes, recon.strideC, flags);
    costs[0] = cost(0, lambda);
    if (flags & 1u) {
        ConstructChromaIntraUV_1(&pred[1][0][0], planes, recon.strideC);
        costs[1] = cost(1, 3 * lambda);
    }
    if (flags & 2u) {
        ConstructChromaIntraUV_2(&pred[2][0][0], planes, recon.strideC);
        costs[2] = cost(2, 5 * lambda);
    }
    // 11 is 1 + 2 + 8: plane prediction needs the left, upper and upper-left neighbours all at
    // once.
    if (flags == 11u) {
        ConstructChromaIntra3(&pred[3][0][0], planes[0], recon.strideC);
        ConstructChromaIntra3(&pred[3][0][8], planes[1], recon.strideC);
        costs[3] = cost(3, 5 * lambda);
    }
    int best = 0;
    for (int m = 1; m < 4; ++m)
        if (tried[m] && costs[m] < costs[best])
            best = m;
    m_mb->histCur->intraChromaPredMode = static_cast<uint8_t>(best);
    std::memcpy(chromaPred, pred[best], sizeof chromaPred);
}

// Returns a mecode value and fills the current history record, the prediction and the chroma
// residual to match. For P_Skip it returns early, before the residual step, and reconstruct_Skip
// completes the macroblock. setSource and ME_SetRefPic have to come first, as the plane pointers
// and picture bindings are used directly.
int CMCEnc::ME()
{
    SMBHistory& h = *m_mb->histCur;
    std::memset(h.searchedKinds, 0, sizeof h.searchedKinds);
    h.mbType = mbtype::P_Skip;
    h.mbFlags = 0;
    m_lambda = m_center->lambda;
    // The vector cost table depends on lambda alone here, so it is rebuilt only when lambda
    // changes and not for each macroblock.
    if (m_lambda != mvCostLambda)
        rebuildMvCostTable(m_lambda);
    mbPixX = static_cast<int>(16 * m_mb->pos.mbX);
    mbPixY = static_cast<int>(16 * m_mb->pos.mbY);
    // Position in quarter samples, the unit of the vectors: mbX = 5 is sample 80 and becomes 320.
    // The 16-bit fields hold this up to mbX or mbY 511.
    mbPosQ = pair16_t{static_cast<int16_t>(4 * mbPixX), static_cast<int16_t>(4 * mbPixY)};
    recon.setPosition(m_mb->pos.mbX, m_mb->pos.mbY);
    for (int y = 0; y < 16; ++y)
        std::memcpy(srcY[y], m_srcPlaneY + static_cast<std::ptrdiff_t>(mbPixY + y) * W + mbPixX, 16);
    const std::ptrdiff_t chromaOffset = static_cast<std::ptrdiff_t>(mbPixY / 2) * chromaW + mbPixX / 2;
    srcCb = m_srcPlaneU + chromaOffset;
    srcCr = m_srcPlaneV + chromaOffset;

    const unsigned lambda = static_cast<unsigned>(m_lambda);
    unsigned best = kBits;
    int code = mecode::I_NxN;
    bool nxnAllowed = true;
    if (pSlice) {
        h.isIntra = 0;
        h.searchedKinds[0] = 1;
        if (refAvailable && checkSkipP()) {
            std::memset(h.intraPredModes, 2, sizeof h.intraPredModes);
            return mecode::P_Skip;
        }
        for (int r = refFirst; r < refLast; ++r)
            std::memset(visitedMap[r], 0, sizeof visitedMap[r]);
        // Reset for each macroblock so that floors from the previous one cannot steer the gates
        // below. A floor left at 65535 normally makes its gate fail, which skips that
        // partitioning.
        std::fill(partCostFloor, partCostFloor + 8, uint16_t{65535});
        best = MELumaInterBlock16x16() + lambda;
        code = mecode::P_16x16;
        const bool searched = refLast > refFirst;
        // Searches the two halves only if their floors plus the mode cost do not already exceed
        // the best cost. With lambda 10 and best 1500, floors of 700 and 800 give 1530 and skip
        // the search, while 700 and 750 give 1480 and allow it.
        if (searched && allow16x8 && 3 * lambda + partCostFloor[1] + partCostFloor[2] <= best) {
            h.searchedKinds[1] = 1;
            const unsigned c = 3 * lambda + MELumaInterBlock(2, 0, 0) + MELumaInterBlock(2, 0, 2);
            if (c < best) {
                best = c;
                code = mecode::P_16x8;
            }
        }
        if (searched && allow8x16 && 3 * lambda + partCostFloor[0] + partCostFloor[3] <= best) {
            h.searchedKinds[2] = 1;
            const unsigned c = 3 * lambda + MELumaInterBlock(3, 0, 0) + MELumaInterBlock(3, 2, 0);
            if (c < best) {
                best = c;
                code = mecode::P_8x16;
            }
        }
        const unsigned f46 = std::min(65535u, static_cast<unsigned>(partCostFloor[4]) + partCostFloor[6]);
        const unsigned f57 = std::min(65535u, static_cast<unsigned>(partCostFloor[5]) + partCostFloor[7]);
        if (searched && allow8x8 && 8 * lambda + f46 + f57 <= best) {
            h.searchedKinds[3] = 1;
            for (int i = 0; i < 4; ++i) {
                m_mb->subMbType[i] = 0;
                m_mb->subMbShape[i] = 3;
            }
            unsigned c = 9 * lambda;
            c += MELumaInterBlock(4, 0, 0);
            c += MELumaInterBlock(4, 2, 0);
            c += MELumaInterBlock(4, 0, 2);
            c += MELumaInterBlock(4, 2, 2);
            // When several references are in use but all four partitions chose reference 0, one
            // lambda per partition is taken back: with lambda 10 the fixed part falls from 90 to
            // 50.
            if (multiRef && bestRef[4][0] == 0 && bestRef[4][1] == 0 && bestRef[4][2] == 0 && bestRef[4][3] == 0)
                c -= 4 * lambda;
            if (c < best) {
                best = c;
                code = mecode::P_8x8;
            }
        }
        // In P slices the costly 4x4 and 8x8 intra trials run only if inter prediction did poorly.
        // Intra_16x16 is still tried when this is false.
        nxnAllowed = allowIntraInP && best > static_cast<unsigned>(m_center->parameters.nIntraThreshold);
    }

    // Intra candidates.
    h.isIntra = 1;
    const bool constrained = m_map->unconstrainedIntra == 0;
    // With constrained intra prediction, samples of inter macroblocks must not be used, so such a
    // neighbour counts as missing.
    auto usable = [&](const SMBHistory* n) { return n != nullptr && (!constrained || n->isIntra); };
    nbFlags = (usable(m_map->nbA) ? 1u : 0u) | (usable(m_map->nbB) ? 2u : 0u) | (usable(m_map->nbD) ? 8u : 0u);
    if (nbFlags & 1u)
        for (int r = 0; r < 16; ++r)
            leftColumn[r] = recon.planeY[(recon.y + r) * recon.strideY + recon.x - 1];
    const SEncAdvancedParam& params = m_center->parameters;
    bool try16 = true;
    // With the check enabled, the edge test picks one family: either Intra_16x16 or the smaller
    // blocks, not both. The second branch calls the test only for the edge SADs that the two-mode
    // search needs.
    if (nxnAllowed && params.nIntra16x16Check == 1) {
        try16 = UseIntra16x16(nbFlags);
        nxnAllowed = !try16;
    } else if (params.nIntra16x16Fast == 1) {
        UseIntra16x16(nbFlags);
    }
    if (try16) {
        const unsigned c = MELumaIntra16x16(best, params.nIntra16x16Fast != 1, nbFlags);
        if (c < best) {
            best = c;
            code = mecode::I_16x16;
        }
    }
    bool won8x8 = false;
    bool won4x4 = false;
    if (nxnAllowed) {
        if (m_center->transform_8x8_mode_flag) {
            const unsigned c8 = MELumaIntra8x8(best);
            if (c8 < best) {
                won8x8 = true;
                best = c8;
                // Intra_4x4 is tried next in the same history fields and picture area. These
                // copies let Intra_8x8 be put back if the 4x4 trial loses.
                std::memcpy(m_saved8x8Coeff, m_mb->lumaCoeff, sizeof m_saved8x8Coeff);
                std::memcpy(m_saved8x8Count, h.totalCoeff, sizeof m_saved8x8Count);
                for (int y = 0; y < 16; ++y)
                    std::memcpy(m_saved8x8Recon[y], recon.planeY + (recon.y + y) * recon.strideY + recon.x, 16);
            }
        }
        const unsigned c4 = MELumaIntra4x4(best);
        if (c4 < best) {
            won4x4 = true;
            best = c4;
        }
        if (won4x4 || won8x8)
            code = mecode::I_NxN;
    }

    // Results.
    if (code == mecode::I_NxN || code == mecode::I_16x16) {
        // An intra macroblock has no motion: references become -1 and vectors zero, replacing
        // whatever the inter search or an earlier macroblock left in the record.
        std::memset(h.searchedKinds, 0, sizeof h.searchedKinds);
        for (int k = 0; k < 16; ++k) {
            h.refIdxL0[k] = h.refIdxL1[k] = -1;
            h.mvL0[k] = h.mvdL0[k] = pair16_t{};
        }
        MEChromaIntra(nbFlags);
        h.isIntra = 1;
        m_mb->mbShape = 0;
        if (code == mecode::I_16x16) {
            // Macroblock types 1 to 4 stand for prediction modes 0 to 3, so DC (mode 2) gives type
            // 3.
            h.mbType = 1 + bestI16Mode;
            h.mbFlags = 8;
            h.transform8x8 = 0;
            std::memset(h.intraPredModes, 2, sizeof h.intraPredModes);
            std::memset(h.partPredMode, 102, sizeof h.partPredMode);
            // Only Intra_16x16 needs its luma residual formed here. For the smaller blocks it
            // depends on the neighbouring reconstructions and was already transformed block by
            // block during the trial.
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    m_mb->lumaCoeff[y][x] = static_cast<int16_t>(srcY[y][x] - lumaPred[y][x]);
        } else {
            h.mbType = mbtype::I_NxN;
            h.mbFlags = 16;
            h.transform8x8 = won4x4 ? 0 : 1;
            std::memset(h.partPredMode, won4x4 ? 101 : 100, sizeof h.partPredMode);
            // The 4x4 trial ran after the 8x8 one and overwrote its results, even if it stopped
            // early. Coefficients, counts, picture samples and modes must all go back together, or
            // the coded data would not match the reconstruction.
            if (!won4x4) {
                std::memcpy(m_mb->lumaCoeff, m_saved8x8Coeff, sizeof m_saved8x8Coeff);
                std::memcpy(h.totalCoeff, m_saved8x8Count, sizeof m_saved8x8Count);
                for (int y = 0; y < 16; ++y)
                    std::memcpy(recon.planeY + (recon.y + y) * recon.strideY + recon.x, m_saved8x8Recon[y], 16);
                std::memcpy(h.intraPredModes, intra8x8Modes, sizeof h.intraPredModes);
            }
        }
    } else {
        // Undoes the intra marking set before the intra trials, which were run although an inter
        // mode won.
        h.isIntra = 0;
        std::memset(h.intraPredModes, 2, sizeof h.intraPredModes);
        std::memset(h.partPredMode, 103, sizeof h.partPredMode);
        // Positions and sizes are in 4x4 blocks; p is the partition's index in the best arrays.
        auto setBlocks = [&](int kind, int p, int x0, int y0, int w, int hgt) {
            for (int y = y0; y < y0 + hgt; ++y)
                for (int x = x0; x < x0 + w; ++x) {
                    h.refIdxL0[4 * y + x] = bestRef[kind][p];
                    h.refIdxL1[4 * y + x] = -1;
                    h.mvL0[4 * y + x] = bestMv[kind][p];
                    h.mvdL0[4 * y + x] = bestMvd[kind][p];
                }
        };
        // The prediction is built again from the stored vectors because lumaPred may hold another
        // partitioning's samples or an Intra_16x16 trial.
        if (code == mecode::P_16x16) {
            m_mb->mbShape = 0;
            setBlocks(1, 0, 0, 0, 4, 4);
            getBestPredLuma_16x16(bestRef[1][0], bestMv[1][0]);
            getBestPredChroma_8x8(bestRef[1][0], bestMv[1][0]);
        } else if (code == mecode::P_16x8) {
            m_mb->mbShape = 1;
            // The index equals the partition's first 4x4 row, so the lower half is p = 2: luma row
            // 8 and chroma row 4.
            for (int p : {0, 2}) {
                setBlocks(2, p, 0, p, 4, 2);
                getBestPredLuma_16x8(4 * p, bestRef[2][p], bestMv[2][p]);
                getBestPredChroma_8x4(2 * p, bestRef[2][p], bestMv[2][p]);
            }
        } else if (code == mecode::P_8x16) {
            m_mb->mbShape = 2;
            for (int p : {0, 1}) {
                setBlocks(3, p, 2 * p, 0, 2, 4);
                getBestPredLuma_8x16(8 * p, bestRef[3][p], bestMv[3][p]);
                getBestPredChroma_4x8(4 * p, bestRef[3][p], bestMv[3][p]);
            }
        } else {
            m_mb->mbShape = 3;
            for (int p = 0; p < 4; ++p) {
                // x and y count 4x4 blocks. Partition 3 gives x = y = 2, which is luma offset 8
                // and chroma offset 4 in both directions.
                const int x = 2 * (p & 1), y = 2 * (p >> 1);
                setBlocks(4, p, x, y, 2, 2);
                getBestPredLuma_8x8(4 * x, 4 * y, bestRef[4][p], bestMv[4][p]);
                getBestPredChroma_4x4(2 * x, 2 * y, bestRef[4][p], bestMv[4][p]);
            }
        }
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                m_mb->lumaCoeff[y][x] = static_cast<int16_t>(srcY[y][x] - lumaPred[y][x]);
        // Per macroblock: 8x8 suits smooth residuals, 4x4 detail and grain.
        h.transform8x8 = m_center->transform_8x8_mode_flag && m_mb->prefersTransform8x8() ? 1 : 0;
    }
    // Common to intra and inter, so chromaPred must be final by now. Both planes share one 16-wide
    // array, with Cr in the right half.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            m_mb->chromaCoeff[y][x] = static_cast<int16_t>(srcCb[y * chromaW + x] - chromaPred[y][x]);
            m_mb->chromaCoeff[y][8 + x] = static_cast<int16_t>(srcCr[y * chromaW + x] - chromaPred[y][8 + x]);
        }
    return code;
}

// Writes the decoded form of the macroblock into the picture after the forward transform has set
// codedBlockPattern and the coefficient counts. For I_NxN only chroma is written, because the
// trial, or the restore in ME, has already left the final luma there.
void CMCEnc::reconstruct()
{
    const SMBHistory& h = *m_mb->histCur;
    const bool nxn = h.mbType == mbtype::I_NxN;
    // The luma DC count is tested as well because Intra_16x16 can carry DC coefficients while the
    // pattern is zero.
    if (h.codedBlockPattern != 0 || m_mb->lumaDCCount != 0) {
        if (h.mbType != mbtype::I_PCM) {
            // The inverse transform has to precede the addition below, as it turns the coefficient
            // arrays back into residuals. The split at 24 is where QP / 6 reaches 4 and the
            // scaling changes form.
            if (m_mb->mbQP >= 24)
                m_mb->InvMBTQ_GE4(false);
            else
                m_mb->InvMBTQ_LT4(false);
        }
        if (nxn)
            recon.reconstructMBChroma(&chromaPred[0][0], &m_mb->chromaCoeff[0][0]);
        else
            recon.reconstructMB(&lumaPred[0][0], &chromaPred[0][0], &m_mb->lumaCoeff[0][0], &m_mb->chromaCoeff[0][0]);
    } else if (nxn) {
        recon.reconstructMBChroma_Zero(&chromaPred[0][0]);
    } else {
        recon.reconstructMB_Zero(&lumaPred[0][0], &chromaPred[0][0]);
    }
}

// Valid only straight after ME returned P_Skip, while lumaPred and chromaPred still hold the
// prediction that checkSkipP accepted. It becomes the picture content unchanged.
void CMCEnc::reconstruct_Skip() { recon.reconstructMB_Zero(&lumaPred[0][0], &chromaPred[0][0]); }

} // namespace com::morvane::h264
