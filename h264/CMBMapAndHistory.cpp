/*
 * Keeps two rows of macroblock records and derives from them the prediction and context values
 * used while a macroblock is parsed or coded. After init has sized the rows, a reset starts a
 * slice or band. For each macroblock, determineLumaHistory first picks the neighbour pointers, the
 * const queries then read through them, and checkMBH_EOL finally records the previous macroblock
 * and swaps the rows at the right edge. A null neighbour pointer means "not available", and the
 * queries choose their own default for that case.
 */
#include "CMBMapAndHistory.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

CMBMapAndHistory::~CMBMapAndHistory() { std::free(m_storage); }

void CMBMapAndHistory::init(const CParamCenter* center)
{
    m_center = center;
    widthMbs = center->PicWidthInMbs;
    unconstrainedIntra = center->constrained_intra_pred_flag ? 0 : 1;
    std::free(m_storage);
    m_storage = nullptr;
    // Two rows and three sentinels: width 120 gives 243 records, with sentinels at 0, 121 and 242
    // and rows starting at 1 and 122. The middle sentinel borders both rows, so the layout still
    // holds after the row pointers are swapped.
    const std::size_t count = 2 * static_cast<std::size_t>(widthMbs) + 3;
    void* p = nullptr;
    if (posix_memalign(&p, 64, count * sizeof(SMBHistory)) != 0)
        throwH264(err::OutOfMemory);
    std::memset(p, 0, count * sizeof(SMBHistory));
    m_storage = static_cast<SMBHistory*>(p);
    // sentinel, row 0, sentinel, row 1, sentinel
    m_storage[0].sliceNum = -1;
    m_storage[widthMbs + 1].sliceNum = -1;
    m_storage[2 * widthMbs + 2].sliceNum = -1;
    lineAbove = m_storage + 1;
    lineCur = m_storage + widthMbs + 2;
    reset();
}

void CMBMapAndHistory::reset()
{
    firstRow = 0;
    nbD = nbB = nbC = nbA = nbCur = nbRight = nullptr;
    prevMB = nullptr;
}

void CMBMapAndHistory::reset(const SBlockPosInfo* pos)
{
    reset();
    // A band starting at row 5 gets no B, C or D in row 5, but does from row 6 on.
    firstRow = static_cast<int>(pos->mbY);
    if (pos->mbY != 0)
        std::memset(static_cast<void*>(lineAbove), 0, widthMbs * sizeof(SMBHistory));
}

void CMBMapAndHistory::determineLumaHistory(MacroBlock* mb)
{
    const int s = mb->sliceNum;
    const uint32_t x = mb->pos.mbX;
    SMBHistory* cur = &lineCur[x];
    // Set before the neighbour tests of the next macroblock, which accept this record as A only if
    // the slice numbers match.
    cur->sliceNum = s;
    cur->transform8x8 = 0;
    mb->histCur = cur;
    // Slice membership alone decides availability here; the sentinels' -1 matches no slice
    // numbered from 0 up.
    auto same = [s](SMBHistory* r) { return r->sliceNum == s ? r : nullptr; };
    nbA = x > 0 ? same(&lineCur[x - 1]) : nullptr;
    if (static_cast<int>(mb->pos.mbY) == firstRow) {
        nbB = nbC = nbD = nullptr;
        mb->histAbove = nullptr;
    } else {
        nbD = x > 0 ? same(&lineAbove[x - 1]) : nullptr;
        nbB = same(&lineAbove[x]);
        nbC = same(&lineAbove[x + 1]);  // the sentinel at the right edge
        // Set even when the record above belongs to another slice, unlike nbB, so a user of
        // histAbove has to compare slice numbers itself.
        mb->histAbove = &lineAbove[x];
    }
    nbCur = cur;
    nbRight = nullptr;
}

void CMBMapAndHistory::setZero(MacroBlock* mb)
{
    SMBHistory* cur = &lineCur[mb->pos.mbX];
    cur->sliceNum = mb->sliceNum;
    // The neighbour pointers are not touched here; only the record and the macroblock's own two
    // pointers are.
    cur->resetBlocks(0);
    cur->isIntra = 1;
    cur->mbType = 1;
    cur->mbFlags = 0;
    cur->codedBlockPattern = 0;
    mb->histCur = cur;
    mb->histAbove = mb->pos.mbY == 0 ? nullptr : &lineAbove[mb->pos.mbX];
}

// Only the pointers move: the finished row becomes the upper one and the old upper row is
// overwritten next. m_storage still owns the block.
void CMBMapAndHistory::switchLines() { std::swap(lineAbove, lineCur); }

void CMBMapAndHistory::checkMBH_EOL(MacroBlock* mb)
{
    prevMB = mb->histCur;
    if (mb->pos.mbX + 1 >= widthMbs)
        switchLines();
}

const SMBHistory* CMBMapAndHistory::blockRecord(int x, int y, int& bx, int& by) const
{
    const int col = x < 0 ? 0 : (x < 4 ? 1 : 2);
    const SMBHistory* grid[2][3] = {{nbD, nbB, nbC}, {nbA, nbCur, nbRight}};
    // Adding 4 keeps the operand non-negative: (-1, 2) becomes block (3, 2) of A, and (4, -1)
    // becomes block (0, 3) of C.
    bx = (x + 4) & 3;
    by = (y + 4) & 3;
    return grid[y < 0 ? 0 : 1][col];
}

int CMBMapAndHistory::calcIntra4x4PredMode(int x, int y) const
{
    int ax = 0, ay = 0, bx = 0, by = 0;
    const SMBHistory* a = blockRecord(x - 1, y, ax, ay);
    const SMBHistory* b = blockRecord(x, y - 1, bx, by);
    // Mode 2 (DC) is the prediction as soon as one side is missing; otherwise the smaller mode
    // wins.
    if (a == nullptr || b == nullptr)
        return 2;
    if (!unconstrainedIntra && (!a->isIntra || !b->isIntra))
        return 2;
    const int ma = a->intraPredModes[4 * ay + ax];
    const int mb = b->intraPredModes[4 * by + bx];
    return ma < mb ? ma : mb;
}

int CMBMapAndHistory::getLumaHistoryCoeffNum(int x, int y) const
{
    int ax = 0, ay = 0, bx = 0, by = 0;
    const SMBHistory* a = blockRecord(x - 1, y, ax, ay);
    const SMBHistory* b = blockRecord(x, y - 1, bx, by);
    // The mean rounds up, so counts 3 and 4 give 4; with one side missing the other is used
    // unaveraged.
    if (a != nullptr && b != nullptr)
        return (a->totalCoeff[4 * ay + ax] + b->totalCoeff[4 * by + bx] + 1) >> 1;
    if (a != nullptr)
        return a->totalCoeff[4 * ay + ax];
    if (b != nullptr)
        return b->totalCoeff[4 * by + bx];
    return 0;
}

int CMBMapAndHistory::getChromaHistoryCoeffNum(unsigned iCbCr, bool x, bool y) const
{
    const unsigned base = 4 * (iCbCr & 1);
    const SMBHistory* a = x ? nbCur : nbA;
    // Each plane has a 2x2 group of counts. For iCbCr 1, x 0, y 1, the left count is entry 7 of A
    // and the upper one is entry 4 of the current record.
    const unsigned ai = base + 2 * (y ? 1u : 0u) + (x ? 0u : 1u);
    const SMBHistory* b = y ? nbCur : nbB;
    const unsigned bi = base + (y ? 0u : 2u) + (x ? 1u : 0u);
    if (a != nullptr && b != nullptr)
        return (a->chromaTotalCoeff[ai] + b->chromaTotalCoeff[bi] + 1) >> 1;
    if (a != nullptr)
        return a->chromaTotalCoeff[ai];
    if (b != nullptr)
        return b->chromaTotalCoeff[bi];
    return 0;
}

void CMBMapAndHistory::precalc_avgTL(uint8_t out[16]) const
{
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            out[4 * y + x] = static_cast<uint8_t>(getLumaHistoryCoeffNum(x, y));
}

uint16_t CMBMapAndHistory::precalc_pmTL(uint8_t out[16]) const
{
    uint16_t mask = 0;
    for (int i = 0; i < 16; ++i) {
        const int pred = calcIntra4x4PredMode(i & 3, i >> 2);
        const int mode = nbCur->intraPredModes[i];
        if (mode == pred)
            mask = static_cast<uint16_t>(mask | (1u << i));
        // A mode above the prediction drops by one because the equal case is signalled by the
        // mask: with prediction 2, mode 5 is stored as 4 and mode 1 stays 1.
        out[i] = static_cast<uint8_t>(mode > pred ? mode - 1 : mode);
    }
    return mask;
}

namespace {
constexpr uint32_t kNoMvdFlags = mbflag::B_Skip | mbflag::P_Skip | mbflag::I_PCM | mbflag::Intra16x16
    | mbflag::I_NxN | mbflag::B_Direct_16x16;

} // namespace

pair16_t CMBMapAndHistory::getMVdComp(int list, int x, int y) const
{
    int sumX = 0;
    int sumY = 0;
    const int selfMode = 103 + list;
    auto add = [&](const SMBHistory* r, int bx, int by) {
        if (r == nullptr || (r->mbFlags & kNoMvdFlags) != 0)
            return;
        const int i = 4 * by + bx;
        const int mode = r->partPredMode[i];
        // 106 counts for either list, 103 for list 0 only and 104 for list 1 only.
        if (mode != 106 && mode != selfMode)
            return;
        const pair16_t& d = list == 0 ? r->mvdL0[i] : r->mvdL1[i];
        sumX += d.x < 0 ? -d.x : d.x;
        sumY += d.y < 0 ? -d.y : d.y;
    };
    int ax = 0, ay = 0, bx = 0, by = 0;
    const SMBHistory* a = blockRecord(x - 1, y, ax, ay);
    const SMBHistory* b = blockRecord(x, y - 1, bx, by);
    add(a, ax, ay);
    add(b, bx, by);
    pair16_t out;
    // Two magnitudes can add up to 65536, too much for 16 bits.
    out.x = static_cast<int16_t>(sumX > 32767 ? 32767 : sumX);
    out.y = static_cast<int16_t>(sumY > 32767 ? 32767 : sumY);
    return out;
}

int CMBMapAndHistory::getCtxIdxIntraChroma() const
{
    auto cond = [](const SMBHistory* n) { return n != nullptr && n->mbType <= 24 && n->intraChromaPredMode != 0 ? 1 : 0; };
    return cond(nbA) + cond(nbB);
}

void CMBMapAndHistory::getCBPcondTermFlags(uint32_t a[2], uint32_t b[2]) const
{
    // For a missing or PCM neighbour the outputs are left alone, so the caller must preset them.
    // Otherwise a flag is 1 when the bordering 8x8 block has no coefficients: pattern 2 in A gives
    // a = {0, 1}.
    if (nbA != nullptr && !isPCM(nbA)) {
        const bool skip = isSkip(nbA);
        a[0] = skip ? 1 : ((nbA->codedBlockPattern >> 1) & 1) == 0;
        a[1] = skip ? 1 : ((nbA->codedBlockPattern >> 3) & 1) == 0;
    }
    if (nbB != nullptr && !isPCM(nbB)) {
        const bool skip = isSkip(nbB);
        b[0] = skip ? 1 : ((nbB->codedBlockPattern >> 2) & 1) == 0;
        b[1] = skip ? 1 : ((nbB->codedBlockPattern >> 3) & 1) == 0;
    }
}

int CMBMapAndHistory::getCtxIdxMBQPDelta() const
{
    // The previous macroblock in decoding order, not the left neighbour, which may differ at a row
    // start.
    const SMBHistory* p = prevMB;
    if (p == nullptr || isSkip(p) || isPCM(p))
        return 0;
    // Intra16x16 carries a QP delta even with an empty pattern, so it is exempt from this test.
    if ((p->mbFlags & mbflag::Intra16x16) == 0 && p->codedBlockPattern == 0)
        return 0;
    return p->mbQpDelta != 0 ? 1 : 0;
}

namespace {
int chromaCond(const SMBHistory* n, bool secondBin)
{
    if (n == nullptr || isSkip(n))
        return 0;
    if (isPCM(n))
        return 1;
    return secondBin ? (n->chromaPattern() == 2) : (n->chromaPattern() != 0);
}
} // namespace

// The first bin uses contexts 4 to 7 and the second 8 to 11, with B weighing twice as much as A.
int CMBMapAndHistory::getCtxIdxCBPChroma0() const { return 4 + chromaCond(nbA, false) + 2 * chromaCond(nbB, false); }

int CMBMapAndHistory::getCtxIdxCBPChroma1() const { return 8 + chromaCond(nbA, true) + 2 * chromaCond(nbB, true); }

int CMBMapAndHistory::getCtxIdxincCodedBlockFlag_ChromaDC(int iCbCr) const
{
    auto cond = [&](const SMBHistory* n) -> int {
        // A missing neighbour counts as coded for an intra macroblock and as not coded for an
        // inter one.
        if (n == nullptr)
            return nbCur != nullptr && nbCur->isIntra ? 1 : 0;
        if (isSkip(n) || (!isPCM(n) && n->chromaPattern() == 0))
            return 0;
        if (isPCM(n))
            return 1;
        return n->chromaDCCodedFlag[iCbCr & 1] ? 1 : 0;
    };
    return cond(nbA) + 2 * cond(nbB);
}

} // namespace com::morvane::h264
