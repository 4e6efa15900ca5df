// CABAC writing: the arithmetic encoder, the macroblock-layer elements and the
// residual (clause 9.3).

#include "CSyntaxGenCABAC.h"

#include "CMBMapAndHistory.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CabacResidualTables.h"
#include "MacroBlock.h"
#include "MbTypeTables.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

namespace {

// The kinds of writeResidualBlock: 2 ctxBlockCat + iCbCr.
constexpr int kKindLumaDC = 0;
// Shifting a kind right by one gives the block category: 2 is category 1, 4 is category 2, and 8
// or 9 is category 4 for Cb or Cr. Chroma DC (3) and 8x8 blocks (5) have writers of their own and
// need no kind.
constexpr int kKindLumaAC = 2;
constexpr int kKindLuma4x4 = 4;
constexpr int kKindChromaAC = 8;

} // namespace

// ---- engine ----

void CSyntaxGenCABAC::a0(unsigned bits, int count)
{
    // Start-of-slice sink for the engine's bits. Until nine have arrived they only collect in
    // firstBitsAcc, because the first one has to be dropped before a byte goes out.
    if (count < firstBitsLeft) {
        firstBitsAcc = (firstBitsAcc << count) | bits;
        firstBitsLeft -= count;
        return;
    }
    // With 3 bits still wanted and 8 arriving, beyond is 5: the upper 3 complete the nine and the
    // lower 5 follow straight after.
    const int beyond = count - firstBitsLeft;
    firstBitsAcc = (firstBitsAcc << firstBitsLeft) | (bits >> beyond);
    // Nine bits gathered: the first one is the engine's initial bit, never sent.
    m_writer->putBits(8, firstBitsAcc & 0xFF);
    if (beyond > 0)
        m_writer->putBits(static_cast<unsigned>(beyond), bits);
    firstBitsLeft = 0;
    // From here on bits go directly to the NAL writer, until initNewSlice puts this function back.
    putBits = &CSyntaxGenCABAC::a;
}

void CSyntaxGenCABAC::a(unsigned bits, int count) { m_writer->putBits(static_cast<unsigned>(count), bits); }

// Sends a decided bit and then the postponed ones, which are its opposite: with three outstanding,
// 1 becomes 1000 and 0 becomes 0111.
void CSyntaxGenCABAC::putBit(unsigned b)
{
    (this->*putBits)(b, 1);
    if (bitsOutstanding == 0)
        return;
    if (b == 0) {
        // Long runs go out in pieces so that no shift or count exceeds 32 bits. The call after the
        // loop may have a count of 0.
        for (; bitsOutstanding >= 8; bitsOutstanding -= 8)
            (this->*putBits)(0xFF, 8);
        (this->*putBits)((1u << bitsOutstanding) - 1u, static_cast<int>(bitsOutstanding));
    } else {
        for (; bitsOutstanding >= 32; bitsOutstanding -= 32)
            (this->*putBits)(0, 32);
        (this->*putBits)(0, static_cast<int>(bitsOutstanding));
    }
    bitsOutstanding = 0;
}

// Renormalises until codIRange is at least 256 again. A bit is sent once the interval lies wholly
// in the lower or upper half of the 10-bit register.
void CSyntaxGenCABAC::encode()
{
    while (codIRange < 256) {
        if (codILow < 256) {
            putBit(0);
        } else if (codILow >= 512) {
            codILow -= 512;
            putBit(1);
        } else {
            // The interval straddles the middle, so the bit is not known yet and is only counted.
            // Low 300 with range 200 becomes low 88 and range 400 with one more bit outstanding.
            codILow -= 256;
            ++bitsOutstanding;
        }
        codIRange <<= 1;
        codILow <<= 1;
    }
}

// Codes a bin with equal odds and no context. Doubling codILow instead of halving codIRange leaves
// the range unchanged, so encode() is not needed, but the thresholds are twice those used there.
void CSyntaxGenCABAC::encodeBin_Bypass(unsigned bin)
{
    codILow <<= 1;
    if (bin != 0)
        codILow += codIRange;
    // Low 400 and range 300 with bin 1 give 800 + 300 = 1100: a 1 is sent and 76 remains.
    if (codILow >= 1024) {
        putBit(1);
        codILow -= 1024;
    } else if (codILow < 512) {
        putBit(0);
    } else {
        codILow -= 512;
        ++bitsOutstanding;
    }
}

void CSyntaxGenCABAC::initNewSlice()
{
    // Arithmetic-coded data starts on a byte boundary, so the header is filled up with ones. This
    // has to follow the last header field.
    while (m_writer->bitsWritten() % 8 != 0)
        m_writer->putBits(1, 1);  // cabac_alignment_one_bit
    // The QP the slice header just sent (each band's own); the other fields are the
    // picture's.
    initCabacVariables(m_param->slice_type, m_param->cabac_init_idc, m_sliceQP);
    // The contexts and the engine both start afresh, so no slice depends on another. putBits must
    // return to a0 because the previous slice left it at the direct path.
    codILow = 0;
    codIRange = 510;
    bitsOutstanding = 0;
    firstBitsLeft = 9;
    firstBitsAcc = 0;
    putBits = &CSyntaxGenCABAC::a0;
}

void CSyntaxGenCABAC::writeSliceEndInfo(bool last)
{
    // Called with false, this codes the bin that says more macroblocks follow; with true, it
    // closes the arithmetic code.
    if (!last) {
        encodeTerminateZero();
        return;
    }
    // The terminating bin 1 takes the top two values of the range. With codIRange at 2, encode()
    // doubles seven times to reach 256, which pushes out the bits that matter before the last ones
    // are flushed. Nothing more may be coded until initNewSlice.
    codIRange -= 2;
    codILow += codIRange;
    codIRange = 2;
    encode();
    putBit((codILow >> 9) & 1);
    // The final 1 is the stop bit the NAL writer appends.
    (this->*putBits)((codILow >> 8) & 1, 1);
}

// ---- macroblock elements ----

void CSyntaxGenCABAC::encodeMBType_Skip()
{
    // The context is the number of neighbours, left and above, that exist and are not skipped: 0,
    // 1 or 2.
    auto cond = [](const SMBHistory* n) { return n != nullptr && !isSkip(n) ? 1 : 0; };
    encodeDecision(ctx[kSlotMbSkip + cond(m_map->nbA) + cond(m_map->nbB)], 1);
}

void CSyntaxGenCABAC::encodeIntraMbType(int type, bool inPSlice)
{
    // An entry holds the bin count above bit 8 and the bins below it, first bin highest: 0x0302
    // would mean the three bins 0, 1, 0.
    const unsigned e = m_nBinTableMBType[static_cast<std::size_t>(type)];
    const int n = static_cast<int>(e >> 8);
    unsigned b3 = 0;
    for (int k = 0; k < n; ++k) {
        const unsigned bin = (e >> (n - 1 - k)) & 1;
        if (k == 1) {
            // The terminate bin: 1 only for I_PCM, which is never written.
            encodeTerminateZero();
            continue;
        }
        // The fourth bin tells whether chroma is coded. If so, an extra bin for the chroma pattern
        // comes next and the prediction mode bins move back one place, so the contexts of the
        // later bins depend on it.
        if (k == 3)
            b3 = bin;
        int slot;
        if (!inPSlice) {
            // ctxIdx 3-10 in the slots from kSlotMbType.
            if (k == 0) {
                auto cond = [](const SMBHistory* h) { return h != nullptr && h->mbType != mbtype::I_NxN ? 1 : 0; };
                slot = kSlotMbType + cond(m_map->nbA) + cond(m_map->nbB);
            } else if (k == 2) {
                slot = kSlotMbType + 3;
            } else if (k == 3) {
                slot = kSlotMbType + 4;
            } else if (k == 4) {
                slot = kSlotMbType + (b3 != 0 ? 5 : 6);
            } else if (k == 5) {
                slot = kSlotMbType + (b3 != 0 ? 6 : 7);
            } else {
                slot = kSlotMbType + 7;
            }
        } else {
            // The suffix in P slices: ctxIdx 17-20, slots kSlotMbType + 3 to + 6.
            if (k == 0)
                slot = kSlotMbType + 3;
            else if (k == 2)
                slot = kSlotMbType + 4;
            else if (k == 3)
                slot = kSlotMbType + 5;
            else if (k == 4)
                slot = kSlotMbType + (b3 != 0 ? 5 : 6);
            else
                slot = kSlotMbType + 6;
        }
        encodeDecision(ctx[slot], bin);
    }
}

void CSyntaxGenCABAC::encodeMBType()
{
    const int t = m_mb->histCur->mbType;
    if (m_param->slice_type == kSliceI) {
        encodeIntraMbType(t, false);
        return;
    }
    if (m_param->slice_type != kSliceP)
        return;
    auto cond = [](const SMBHistory* n) { return n != nullptr && !isSkip(n) ? 1 : 0; };
    // In a P slice each coded macroblock first sends a skip flag of 0, with the same context
    // choice as the 1 from encodeMBType_Skip.
    encodeDecision(ctx[kSlotMbSkip + cond(m_map->nbA) + cond(m_map->nbB)], 0);
    if (t < mbtype::P_First) {
        encodeDecision(ctx[kSlotMbType], 1);  // the intra prefix
        encodeIntraMbType(t, true);
        return;
    }
    // ctxIdx 14-17 in slots kSlotMbType to + 3: bins 0 and 1, then 16 or 17 by bin 1.
    const unsigned e = m_nBinTableMBType[static_cast<std::size_t>(t)];
    // The table entry holds three bins, the first in bit 2.
    const unsigned b1 = (e >> 1) & 1;
    encodeDecision(ctx[kSlotMbType], (e >> 2) & 1);
    encodeDecision(ctx[kSlotMbType + 1], b1);
    encodeDecision(ctx[kSlotMbType + (b1 != 0 ? 3 : 2)], e & 1);
}

void CSyntaxGenCABAC::encodeSubMBType(int code)
{
    const unsigned e = m_nBinTableSubMBType[static_cast<std::size_t>(code - mbtype::SubP_First)];
    const int n = static_cast<int>(e >> 8);
    // Bin k has a context of its own, and the bins leave from the highest bit of the entry down.
    for (int k = 0; k < n; ++k)
        encodeDecision(ctx[kSlotSubMbType + k], (e >> (n - 1 - k)) & 1);
}

void CSyntaxGenCABAC::encodeTransformSize8x8Flag(bool flag)
{
    auto cond = [](const SMBHistory* n) { return n != nullptr && n->transform8x8 ? 1 : 0; };
    encodeDecision(ctx[kSlotTransform8x8 + cond(m_map->nbA) + cond(m_map->nbB)], flag ? 1 : 0);
}

void CSyntaxGenCABAC::encodeRefIdxLx(int refIdx, int x, int y)
{
    // A neighbouring block counts only if it is predicted from list 0 with an index above 0.
    // Blocks outside the available area, skipped and intra ones count as 0. The block may lie in
    // the current macroblock, so the record must already hold its indices.
    auto cond = [&](int bx, int by) {
        int ix = 0, iy = 0;
        const SMBHistory* n = m_map->blockRecord(bx, by, ix, iy);
        if (n == nullptr || isSkip(n) || n->isIntra)
            return 0;
        const int i = 4 * iy + ix;
        return n->partPredMode[i] == kPredL0 && n->refIdxL0[i] > 0 ? 1 : 0;
    };
    SContextVariable* c = &ctx[kSlotRefIdx];
    // The index is sent as that many ones and a closing 0. Index 3 gives 1, 1, 1, 0: the first bin
    // takes a context from the neighbours, the second slot 4, the rest slot 5.
    encodeDecision(c[cond(x - 1, y) + 2 * cond(x, y - 1)], refIdx > 0 ? 1 : 0);
    if (refIdx <= 0)
        return;
    for (int k = 1; k < refIdx; ++k)
        encodeDecision(c[k == 1 ? 4 : 5], 1);
    encodeDecision(c[refIdx == 1 ? 4 : 5], 0);
}

void CSyntaxGenCABAC::encMVd(int value, int absSum, SContextVariable* ctxGroup)
{
    // absSum tells how large the neighbouring differences are: up to 2, from 3 to 32, and above 32
    // each have a context for the zero test.
    encodeDecision(ctxGroup[absSum < 3 ? 0 : (absSum <= 32 ? 1 : 2)], value != 0 ? 1 : 0);
    if (value == 0)
        return;
    static constexpr int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    const int n = value < 0 ? -value : value;
    // Magnitudes below 9 are sent as ones with a closing 0: -2 gives 1, 1, 0 and then the sign bin
    // 1. From 9 on, the nine ones have no closing 0 and the remainder follows.
    const int ones = n < 9 ? n : 9;
    for (int b = 1; b < ones; ++b)
        encodeDecision(ctxGroup[kInc[b]], 1);
    if (n < 9) {
        encodeDecision(ctxGroup[kInc[n]], 0);
    } else {
        // UEG3 suffix of n - 9.
        unsigned rest = static_cast<unsigned>(n - 9);
        // Exp-Golomb code of order 3. For magnitude 20 the rest is 11: a 1 takes off 8 and raises
        // k to 4, a 0 ends the prefix, and the remaining 3 goes out as 0011.
        int k = 3;
        while (rest >= (1u << k)) {
            encodeBin_Bypass(1);
            rest -= 1u << k;
            ++k;
        }
        encodeBin_Bypass(0);
        while (k-- > 0)
            encodeBin_Bypass((rest >> k) & 1);
    }
    encodeBin_Bypass(value < 0 ? 1 : 0);
}

void CSyntaxGenCABAC::encodeMVd(pair16_t mvd, int x, int y)
{
    // The sums come from the neighbours' stored differences, not from their vectors. The two
    // components have separate contexts and sums.
    const pair16_t sums = m_map->getMVdComp(0, x, y);
    encMVd(mvd.x, sums.x, &ctx[kSlotMvdX]);
    encMVd(mvd.y, sums.y, &ctx[kSlotMvdY]);
}

void CSyntaxGenCABAC::encodePrevIntra4x4ModeFlag(bool flag) { encodeDecision(ctx[kSlotPrevIntraPredFlag], flag ? 1 : 0); }

void CSyntaxGenCABAC::encodeRemIntra4x4PredMode(uint8_t rem)
{
    // Lowest bit first, unlike the table-driven elements: 6 is sent as 0, 1, 1.
    for (int k = 0; k < 3; ++k)
        encodeDecision(ctx[kSlotRemIntraPred], (rem >> k) & 1u);
}

void CSyntaxGenCABAC::encodeIntra4x4Mode(bool flag, uint8_t rem)
{
    encodePrevIntra4x4ModeFlag(flag);
    if (!flag)
        encodeRemIntra4x4PredMode(rem);
}

void CSyntaxGenCABAC::encodeIntraChromaPredMode()
{
    const unsigned mode = m_mb->histCur->intraChromaPredMode;
    SContextVariable* c = &ctx[kSlotIntraChromaPredMode];
    // Modes 0 to 3 become 0, 10, 110 and 111; the largest needs no closing 0. Only the first bin
    // looks at the neighbours.
    encodeDecision(c[m_map->getCtxIdxIntraChroma()], mode != 0 ? 1 : 0);
    if (mode == 0)
        return;
    encodeDecision(c[3], mode > 1 ? 1 : 0);
    if (mode > 1)
        encodeDecision(c[3], mode > 2 ? 1 : 0);
}

void CSyntaxGenCABAC::encodeCBP()
{
    // Four luma bins, one per 8x8 block in the order of the bits, then one or two chroma bins. The
    // flags in a are for the left neighbour's two rows, those in b for the two columns above.
    const uint32_t cbp = m_mb->histCur->codedBlockPattern;
    uint32_t a[2] = {0, 0};
    uint32_t b[2] = {0, 0};
    m_map->getCBPcondTermFlags(a, b);
    // Inside the macroblock the condition is the bit already coded being 0.
    auto own = [&](int bit) { return ((cbp >> bit) & 1) == 0 ? 1 : 0; };
    encodeDecision(ctx[kSlotCBP + static_cast<int>(a[0]) + 2 * static_cast<int>(b[0])], cbp & 1);
    encodeDecision(ctx[kSlotCBP + own(0) + 2 * static_cast<int>(b[1])], (cbp >> 1) & 1);
    encodeDecision(ctx[kSlotCBP + static_cast<int>(a[1]) + 2 * own(0)], (cbp >> 2) & 1);
    // The last block has both neighbours inside this macroblock: block 2 to its left and block 1
    // above.
    encodeDecision(ctx[kSlotCBP + own(2) + 2 * own(1)], (cbp >> 3) & 1);
    const uint32_t chroma = (cbp >> 4) & 3;
    encodeDecision(ctx[kSlotCBP + m_map->getCtxIdxCBPChroma0()], chroma != 0 ? 1 : 0);
    // Pattern 0 ends with the first chroma bin; the second one separates DC only (1) from DC and
    // AC (2).
    if (chroma != 0)
        encodeDecision(ctx[kSlotCBP + m_map->getCtxIdxCBPChroma1()], chroma == 2 ? 1 : 0);
}

void CSyntaxGenCABAC::encodeMBQPDelta()
{
    const int v = m_mb->histCur->mbQpDelta;
    // The same signed mapping as se(), but sent as k ones and a closing 0. A delta of -1 gives k =
    // 2 and the bins 1, 1, 0, with the neighbour-dependent context, then slots 2 and 3.
    const int k = v > 0 ? 2 * v - 1 : -2 * v;
    encodeDecision(ctx[kSlotMbQpDelta + m_map->getCtxIdxMBQPDelta()], k != 0 ? 1 : 0);
    if (k == 0)
        return;
    for (int i = 1; i < k; ++i)
        encodeDecision(ctx[kSlotMbQpDelta + (i == 1 ? 2 : 3)], 1);
    encodeDecision(ctx[kSlotMbQpDelta + (k == 1 ? 2 : 3)], 0);
}

// ---- residual ----

void CSyntaxGenCABAC::encodeCoeffAbsLevelMinus1(int absLevel, int ctxBlockCat, int numEq1, int numGt1)
{
    // 8x8 blocks keep their level contexts in a separate range of slots, so the offset table does
    // not apply to them.
    const int base = ctxBlockCat == 5 ? kSlotAbsLevel8x8 : kSlotAbsLevel + gcTable_CtxIdxBlockCatOffset[3][ctxBlockCat];
    const int minus1 = absLevel - 1;
    // As long as no level above 1 has been seen, the context moves up with the number of ones,
    // from 1 to at most 4. After the first larger level it stays 0 for the rest of the block.
    const int inc0 = numGt1 != 0 ? 0 : (numEq1 + 1 < 4 ? numEq1 + 1 : 4);
    encodeDecision(ctx[base + inc0], minus1 != 0 ? 1 : 0);
    if (minus1 == 0)
        return;
    // Chroma DC has one context fewer here; without the lower cap it would use the slot after its
    // own.
    const int cap = ctxBlockCat == 3 ? 3 : 4;
    SContextVariable& rest = ctx[base + 5 + (numGt1 < cap ? numGt1 : cap)];
    // Level 3 is sent as 1, 1, 0. From level 15 on, the prefix is 14 ones without a closing 0, and
    // a bypass suffix carries the rest.
    const int prefix = minus1 < 14 ? minus1 : 14;
    for (int i = 1; i < prefix; ++i)
        encodeDecision(rest, 1);
    if (minus1 < 14) {
        encodeDecision(rest, 0);
        return;
    }
    // The UEG0 suffix of |level| - 15, unbounded.
    unsigned value = static_cast<unsigned>(minus1 - 14);
    // Exp-Golomb code of order 0. Level 20 leaves 5: two ones take off 1 and 2, a 0 ends the
    // prefix at k = 2, and the remaining 2 goes out as 10.
    int k = 0;
    while (value >= (1u << k)) {
        encodeBin_Bypass(1);
        value -= 1u << k;
        ++k;
    }
    encodeBin_Bypass(0);
    while (k-- > 0)
        encodeBin_Bypass((value >> k) & 1);
}

// Sends the positions first and then the levels. The list must hold a non-zero value; otherwise
// position 0 would be marked significant with no level behind it. Callers ensure this through the
// block's count, or for 8x8 blocks through the pattern bit.
void CSyntaxGenCABAC::writeCoefficients(const int16_t* values, int count, int cat, bool eightByEight)
{
    int last = count - 1;
    while (last > 0 && values[last] == 0)
        --last;
    // For 5, 0, -1, 0 last is 2: position 0 sends 1 and "not last" 0, position 1 sends 0, position
    // 2 sends 1 and 1. The levels follow as -1, then 5.
    for (int i = 0; i < last; ++i) {
        int sigSlot, lastSlot;
        if (eightByEight) {
            sigSlot = kSlotSignificant8x8 + gcTable_SigCoef8x8_ctxIdx[i][0];
            lastSlot = kSlotLast8x8 + gcTable_SigCoef8x8_ctxIdx[i][1];
        } else {
            const int inc = cat == 3 ? (i < 2 ? i : 2) : i;
            sigSlot = kSlotSignificant + gcTable_CtxIdxBlockCatOffset[1][cat] + inc;
            lastSlot = kSlotLast + gcTable_CtxIdxBlockCatOffset[2][cat] + inc;
        }
        const unsigned sig = values[i] != 0 ? 1 : 0;
        encodeDecision(ctx[sigSlot], sig);
        if (sig != 0)
            encodeDecision(ctx[lastSlot], 0);
    }
    // If the last non-zero value is at the very end of the list nothing is sent for it: a decoder
    // that gets there without a "last" flag infers it.
    if (last < count - 1) {
        int sigSlot, lastSlot;
        if (eightByEight) {
            sigSlot = kSlotSignificant8x8 + gcTable_SigCoef8x8_ctxIdx[last][0];
            lastSlot = kSlotLast8x8 + gcTable_SigCoef8x8_ctxIdx[last][1];
        } else {
            const int inc = cat == 3 ? (last < 2 ? last : 2) : last;
            sigSlot = kSlotSignificant + gcTable_CtxIdxBlockCatOffset[1][cat] + inc;
            lastSlot = kSlotLast + gcTable_CtxIdxBlockCatOffset[2][cat] + inc;
        }
        encodeDecision(ctx[sigSlot], 1);
        encodeDecision(ctx[lastSlot], 1);
    }
    int numEq1 = 0;
    int numGt1 = 0;
    // Levels go backwards from the highest frequency, where ones are likely, so that the two
    // counters can choose the contexts for the larger levels that tend to follow.
    for (int i = last; i >= 0; --i) {
        const int c = values[i];
        if (c == 0)
            continue;
        const int magnitude = c < 0 ? -c : c;
        encodeCoeffAbsLevelMinus1(magnitude, cat, numEq1, numGt1);
        encodeBin_Bypass(c < 0 ? 1 : 0);
        if (magnitude == 1)
            ++numEq1;
        else
            ++numGt1;
    }
}

void CSyntaxGenCABAC::encodeCodedBlockFlag(bool flag, int x, int y, int kind)
{
    // Sends whether a block has coefficients. The context adds 1 for a coded left neighbour and 2
    // for a coded one above; a neighbour that is not available counts as coded when the current
    // macroblock is intra and as not coded otherwise.
    SMBHistory* cur = m_mb->histCur;
    const int cat = kind >> 1;
    const unsigned plane = static_cast<unsigned>(kind & 1);
    const int curIntra = cur->isIntra ? 1 : 0;
    // The flag goes into the block's count (kept when non-zero, as the parser keeps the
    // count it read), so that later blocks see it.
    auto store = [flag](uint8_t& count) { count = flag ? (count != 0 ? count : 1) : 0; };
    int inc;
    if (cat == 4) {
        store(cur->chromaTotalCoeff[4 * plane + 2 * static_cast<unsigned>(y) + static_cast<unsigned>(x)]);
        auto cond = [&](const SMBHistory* n, unsigned idx) -> int {
            if (n == nullptr)
                return curIntra;
            // Without pattern 2 the neighbour sent no chroma AC, so its blocks count as empty.
            if (isSkip(n) || n->chromaPattern() != 2)
                return 0;
            return n->chromaTotalCoeff[4 * plane + idx] != 0 ? 1 : 0;
        };
        const SMBHistory* na = x != 0 ? cur : m_map->nbA;
        const SMBHistory* nb = y != 0 ? cur : m_map->nbB;
        // Inside the macroblock the left block is in column 0; at the edge it is column 1 of the
        // left macroblock. For x = 0, y = 1 this is index 3 of nbA, and the block above is index 0
        // of the current record.
        const unsigned ai = 2 * static_cast<unsigned>(y) + (x != 0 ? 0u : 1u);
        const unsigned bi = (y != 0 ? 0u : 2u) + static_cast<unsigned>(x);
        inc = cond(na, ai) + 2 * cond(nb, bi);
    } else {
        if (cat == 0)
            cur->i16DCCodedFlag = flag ? 1 : 0;
        else
            store(cur->totalCoeff[4 * y + x]);
        auto cond = [&](int bx, int by) -> int {
            int ix = 0, iy = 0;
            const SMBHistory* n = m_map->blockRecord(bx, by, ix, iy);
            if (n == nullptr)
                return curIntra;
            if (isSkip(n))
                return 0;
            // Only an Intra16x16 neighbour has a luma DC block, so other types count as 0 even
            // when they have coefficients.
            if (cat == 0)
                return (n->mbFlags & mbflag::Intra16x16) != 0 && n->i16DCCodedFlag != 0 ? 1 : 0;
            const int i = 4 * iy + ix;
            return (n->codedBlockPattern & CabacBase::m_nCBPMask[i]) != 0 && n->totalCoeff[i] != 0 ? 1 : 0;
        };
        inc = cond(x - 1, y) + 2 * cond(x, y - 1);
    }
    encodeDecision(ctx[kSlotCodedBlockFlag + gcTable_CtxIdxBlockCatOffset[0][cat] + inc], flag ? 1 : 0);
}

// Picks coefficients, scan and count by kind, then sends the flag and, if needed, the levels. x
// and y count 4x4 blocks. The counts in the record must be up to date, which writeResidual sees to
// before its first call.
void CSyntaxGenCABAC::writeResidualBlock(int x, int y, int kind)
{
    MacroBlock& mb = *m_mb;
    SMBHistory* h = mb.histCur;
    const int cat = kind >> 1;
    const int16_t* origin;
    const uint8_t* scan;
    int count;
    unsigned nonZero;
    if (kind == kKindLumaDC) {
        origin = mb.lumaDC;
        scan = scantable_4x4_LumaDC;
        count = 16;
        nonZero = mb.lumaDCCount;
    } else if (cat == 4) {
        origin = ((kind & 1) == 0 ? mb.cbCoeff : mb.crCoeff) + 64 * y + 4 * x;
        scan = scantable_4x4_Chroma_ACResidual;
        count = 15;
        nonZero = h->chromaTotalCoeff[4 * (kind & 1) + 2 * y + x];
    } else {
        // Rows are 16 values apart, so one block row is 64 and one column 4: block x = 1, y = 2
        // starts at 132. AC blocks have 15 values because their DC travels in a separate block.
        origin = &mb.lumaCoeff[0][0] + 64 * y + 4 * x;
        scan = kind == kKindLumaAC ? scantable_4x4_Luma_ACResidual : scantable_4x4_Luma_Residual;
        count = kind == kKindLumaAC ? 15 : 16;
        nonZero = h->totalCoeff[4 * y + x];
    }
    encodeCodedBlockFlag(nonZero != 0, x, y, kind);
    if (nonZero == 0)
        return;
    int16_t list[16];
    for (int i = 0; i < count; ++i)
        list[i] = origin[scan[i]];
    writeCoefficients(list, count, cat, false);
}

// No coded block flag is sent for these blocks: the pattern bit alone announces them, so it must
// be set only for a tile with a non-zero value.
void CSyntaxGenCABAC::writeResidualBlock8x8(const int16_t* block)
{
    int16_t list[64];
    for (int i = 0; i < 64; ++i)
        list[i] = block[scan8_s16[i]];
    writeCoefficients(list, 64, 5, true);
}

void CSyntaxGenCABAC::writeResidualBlock_ChromaDC(int iCbCr)
{
    MacroBlock& mb = *m_mb;
    SMBHistory* h = mb.histCur;
    const int16_t* dc = mb.chromaDC[iCbCr & 1];
    uint8_t count = 0;
    for (int i = 0; i < 4; ++i)
        count = static_cast<uint8_t>(count + (dc[i] != 0 ? 1 : 0));
    (iCbCr == 0 ? mb.cbDCCount : mb.crDCCount) = count;
    const int inc = m_map->getCtxIdxincCodedBlockFlag_ChromaDC(iCbCr);
    // Kept for the macroblocks to the right and below, whose chroma DC contexts depend on it.
    h->chromaDCCodedFlag[iCbCr & 1] = count != 0 ? 1 : 0;
    encodeDecision(ctx[kSlotCodedBlockFlag + gcTable_CtxIdxBlockCatOffset[0][3] + inc], count != 0 ? 1 : 0);
    if (count != 0)
        writeCoefficients(dc, 4, 3, false);
}

void CSyntaxGenCABAC::writeResidual(bool intra16x16)
{
    MacroBlock& mb = *m_mb;
    SMBHistory* h = mb.histCur;
    // The delta comes before any coefficients, and for I_16x16 even when there are none.
    encodeMBQPDelta();
    if (intra16x16) {
        const int t = h->mbType;
        // I_16x16 types count through the prediction mode, then the chroma pattern, then luma.
        // Type 18: 17 >> 2 is 4 and 4 % 3 gives chroma 1, and being at least 13 it has luma 15, so
        // the pattern is 31. It is not sent, but later macroblocks read it.
        const uint32_t chroma = static_cast<uint32_t>(((t - 1) >> 2) % 3);
        h->codedBlockPattern = (t >= 13 ? 15u : 0u) | (chroma << 4);
    }
    const uint32_t lumaPattern = h->codedBlockPattern & 15;
    int16_t* luma = &mb.lumaCoeff[0][0];

    // The counts the parser will hold: coded_block_flag and deblocking read them.
    h->i16DCCodedFlag = 0;
    if (h->transform8x8) {
        for (int b8 = 0; b8 < 4; ++b8) {
            const int16_t* tile = luma + 128 * (b8 >> 1) + 8 * (b8 & 1);
            bool any = false;
            if ((lumaPattern >> b8) & 1)
                for (int i = 0; i < 64 && !any; ++i)
                    any = tile[scan8_s16[i]] != 0;
            // All four 4x4 entries under an 8x8 block get the same 0 or 1, as neighbours look up
            // counts by 4x4 block. For b8 = 3 these are entries 10, 11, 14 and 15.
            const int i0 = 8 * (b8 >> 1) + 2 * (b8 & 1);
            h->totalCoeff[i0] = h->totalCoeff[i0 + 1] = h->totalCoeff[i0 + 4] = h->totalCoeff[i0 + 5] = any ? 1 : 0;
        }
    } else {
        const uint8_t* scan = intra16x16 ? scantable_4x4_Luma_ACResidual : scantable_4x4_Luma_Residual;
        const unsigned maxNumCoeff = intra16x16 ? 15 : 16;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const bool coded = (lumaPattern >> ((y >> 1) * 2 + (x >> 1))) & 1;
                // A block whose pattern bit is 0 gets count 0 even if values remain in the array,
                // because the decoder receives none of them.
                h->totalCoeff[4 * y + x] =
                    static_cast<uint8_t>(coded ? countNonZero(luma + 64 * y + 4 * x, scan, maxNumCoeff) : 0);
            }
    }
    const uint32_t chromaPattern = h->chromaPattern();
    for (unsigned plane = 0; plane < 2; ++plane) {
        const int16_t* base = plane == 0 ? mb.cbCoeff : mb.crCoeff;
        for (int k = 0; k < 4; ++k) {
            const int x = k & 1;
            const int y = k >> 1;
            h->chromaTotalCoeff[4 * plane + 2 * y + x] = static_cast<uint8_t>(
                chromaPattern == 2 ? countNonZero(base + 64 * y + 4 * x, scantable_4x4_Chroma_ACResidual, 15) : 0);
        }
    }
    // Cleared here because with chroma pattern 0 the DC writer does not run, and the record would
    // keep flags from earlier use.
    h->chromaDCCodedFlag[0] = h->chromaDCCodedFlag[1] = 0;

    // The DC block is sent whatever the luma pattern says; only the AC blocks below depend on it.
    if (intra16x16) {
        mb.lumaDCCount = static_cast<uint8_t>(countNonZero(mb.lumaDC, scantable_4x4_LumaDC, 16));
        writeResidualBlock(0, 0, kKindLumaDC);
    }
    for (int b8 = 0; b8 < 4; ++b8) {
        if (((lumaPattern >> b8) & 1) == 0)
            continue;
        const int x0 = 2 * (b8 & 1);
        const int y0 = 2 * (b8 >> 1);
        if (h->transform8x8) {
            writeResidualBlock8x8(luma + 128 * (b8 >> 1) + 8 * (b8 & 1));
            continue;
        }
        // The four blocks go left to right, upper pair first, inside each 8x8 block. A context
        // needs the blocks to the left and above, and this order has them coded already.
        for (int q = 0; q < 4; ++q)
            writeResidualBlock(x0 + (q & 1), y0 + (q >> 1), intra16x16 ? kKindLumaAC : kKindLuma4x4);
    }
    // Patterns 1 and 2 both send the DC of Cb and Cr, each with its own flag, so one of them may
    // be empty.
    if (chromaPattern != 0) {
        writeResidualBlock_ChromaDC(0);
        writeResidualBlock_ChromaDC(1);
    } else {
        mb.cbDCCount = mb.crDCCount = 0;
    }
    // The AC blocks start only after both DC blocks, first the four of Cb and then the four of Cr.
    if (chromaPattern == 2) {
        for (int plane = 0; plane < 2; ++plane)
            for (int q = 0; q < 4; ++q)
                writeResidualBlock(q & 1, q >> 1, kKindChromaAC + plane);
    }
}

} // namespace com::morvane::h264
