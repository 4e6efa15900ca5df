// CABAC decoding engine, macroblock syntax elements and residual (clause 9.3).

#include "CAnalyzerCABAC.h"

#include <array>
#include <cstring>

#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "CabacEngineTables.h"
#include "CabacResidualTables.h"
#include "H264Exception.h"
#include "MacroBlock.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

namespace {
// The seventeenth one-bin raises. With the k of 3 that decMVd starts from, sixteen ones add 2^19 -
// 8 and the 19 suffix bins at most 2^19 - 1, so the sum stays far inside 32 bits.
constexpr int kMaxSuffixOnes = 16;

} // namespace

// ---- engine ----

void CAnalyzerCABAC::initDecodingEngine()
{
    codIRange = 510;
    codIOffset = static_cast<int32_t>(m_reader->u(9));
    // The engine relies on the offset staying below the range, and nine bits can also hold 510 and
    // 511. Those two values are refused here because each later step assumes the relation already
    // holds.
    if (codIOffset >= 510)
        throwH264(err::Syntax);
}

// The alignment bits go first, because the engine's nine start bits are read from a byte boundary.
// The contexts are set before the first decision of the slice uses them.
void CAnalyzerCABAC::initNewSlice()
{
    while (!m_reader->byteAligned())
        m_reader->u(1);  // cabac_alignment_one_bit
    initCabacVariables(*m_center);
    initDecodingEngine();
}

namespace {

// A context after its bin, by state, MPS and whether the bin was the LPS: the new
// pair as the two bytes of SContextVariable, for one store instead of two.
const std::array<uint16_t, 256> kCabacNextContext = [] {
    static_assert(sizeof(SContextVariable) == sizeof(uint16_t));
    std::array<uint16_t, 256> t{};
    for (int state = 0; state < 64; ++state)
        for (int mps = 0; mps < 2; ++mps)
            for (int lps = 0; lps < 2; ++lps) {
                // Column 0 of the transition table is the state after an LPS, column 1 the state
                // after an MPS. The MPS value flips only when an LPS arrives in state 0.
                const SContextVariable c{gcTable_StateTransition[state][lps != 0 ? 0 : 1],
                                         static_cast<uint8_t>(lps != 0 && state == 0 ? 1 - mps : mps)};
                // State, MPS and the LPS flag form an index of 0 to 255: state 5 with MPS 1 and no
                // LPS lands at (5 * 2 + 1) * 2 + 0 = 22. nextContext must build the same index.
                // Both sides copy raw bytes, so the byte order of the machine does not matter.
                std::memcpy(&t[static_cast<std::size_t>((state * 2 + mps) * 2 + lps)], &c, sizeof c);
            }
    return t;
}();

[[gnu::always_inline]] inline void nextContext(SContextVariable& c, int state, int mps, int lps)
{
    const uint16_t next = kCabacNextContext[static_cast<std::size_t>((state * 2 + mps) * 2 + lps) & 255];
    std::memcpy(&c, &next, sizeof next);
}

// One context-coded bin on an engine held in range and offset. Without branches:
// on noisy content the LPS path is taken too irregularly to be predicted.
[[gnu::always_inline]] inline int decide(SContextVariable& c, int32_t& range, int32_t& offset, CNALReader& reader)
{
    const int state = c.pStateIdx;
    const int mps = c.valMPS;
    // Between bins the range lies in 256 to 511, so range >> 6 is 4 to 7 and the mask turns it
    // into column 0 to 3. A range of 300 gives column 0, one of 510 gives column 3.
    const int lps = gcTable_rangeTabLPS[state][(range >> 6) & 3];
    const int32_t rangeMps = range - lps;
    // All ones when offset >= rangeMps (the LPS path), zero otherwise.
    const int32_t lpsMask = (rangeMps - 1 - offset) >> 31;
    // The mask selects the LPS path without a jump. With range 510, an LPS share of 128 and offset
    // 400, rangeMps is 382, so the offset becomes 18 and the range 128. The shift is then 1, which
    // brings the range back to 256 and the offset to 36 plus the new bit.
    offset -= rangeMps & lpsMask;
    range = rangeMps + ((lps - rangeMps) & lpsMask);
    nextContext(c, state, mps, lpsMask & 1);
    // The renormalisation's bits in one read (none when the range is 256 or more): the
    // bits and the point where a unit's end raises are those of reading them one at a time.
    const int shift = __builtin_clz(static_cast<uint32_t>(range)) - 23;
    range <<= shift;
    offset = (offset << shift) | static_cast<int32_t>(reader.u(shift));
    return mps ^ (lpsMask & 1);
}

// The engine of a residual block's bins in registers, with its offset scaled by k
// bits taken ahead from the reader: renormalising then shifts in no bits, and the
// reader is reached once in about 32 bits.
struct WideEngine {
    // Kept unscaled, in the same 256 to 511 between bins as codIRange; only the offset carries the
    // extra bits.
    int32_t range;
    uint64_t value;  // offset << k | the stream's next k bits
    // May drop below zero near the end of the data, when a renormalisation uses more bits than
    // were taken. The next refill must then deliver at least the missing bits or it raises.
    int k;
};

// Takes up to 32 more bits; need: the fewest k one step can run with. Fewer bits
// than that remain only in a damaged slice, where u() would raise too.
[[gnu::noinline]] void refillWide(WideEngine& e, CNALReader& reader, int need)
{
    int count = 0;
    const uint32_t bits = reader.take(32, count);
    if (e.k + count < need)
        throwH264(err::Syntax);
    // k may be negative here: the steps used bits that only now arrive.
    e.value = (e.value << count) | bits;
    // Starting from k = -2, a full refill gives k = 30: two of the new bits complete the offset
    // and thirty stay in reserve.
    e.k += count;
}

// The members codIRange and codIOffset go stale from here until leaveWide, so code that works on
// them must not run in between. A need of 0 lets the block start even if the reader has no bits
// left to give.
WideEngine enterWide(int32_t range, int32_t offset, CNALReader& reader)
{
    WideEngine e{range, static_cast<uint64_t>(offset), 0};
    refillWide(e, reader, 0);
    return e;
}

// The plain offset back, and the bits taken ahead back to the reader.
int32_t leaveWide(WideEngine& e, CNALReader& reader)
{
    // A negative k means the offset still lacks bits, and a shift by a negative count is
    // undefined. The refill either settles the debt or raises.
    if (e.k < 0)
        refillWide(e, reader, 0);
    const auto offset = static_cast<int32_t>(e.value >> e.k);
    // Returning the unused bits puts the reader exactly where bit-by-bit decoding would have left
    // it, so the plain engine can carry on from there.
    reader.unread(e.k);
    e.k = 0;
    e.value = static_cast<uint64_t>(offset);
    return offset;
}

// decide() on the wide engine: the same arithmetic with offset and range scaled by 2^k.
[[gnu::always_inline]] inline int decideWide(SContextVariable& c, WideEngine& e, CNALReader& reader)
{
    // Eight spare bits cover one step: an LPS range of 6, for example, needs a shift of 6 to reach
    // 384. The refill asks for no minimum, since the step may turn out to need no bits at all.
    if (e.k < 8) [[unlikely]]
        refillWide(e, reader, 0);
    const int state = c.pStateIdx;
    const int mps = c.valMPS;
    const int lps = gcTable_rangeTabLPS[state][(e.range >> 6) & 3];
    const int32_t rangeMps = e.range - lps;
    const uint64_t scaled = static_cast<uint64_t>(rangeMps) << e.k;
    // All ones when value >= scaled (the LPS path), zero otherwise; value < 2^49.
    const int64_t lpsMask = static_cast<int64_t>(scaled - 1 - e.value) >> 63;
    e.value -= scaled & static_cast<uint64_t>(lpsMask);
    const auto mask = static_cast<int32_t>(lpsMask);
    e.range = rangeMps + ((lps - rangeMps) & mask);
    nextContext(c, state, mps, mask & 1);
    const int shift = __builtin_clz(static_cast<uint32_t>(e.range)) - 23;
    e.range <<= shift;
    // Renormalising just moves the boundary between offset and reserve. The bits are already in
    // value, so value itself is not shifted: with k at 30, a shift of 6 leaves 24 in reserve.
    e.k -= shift;
    return mps ^ (mask & 1);
}

// Lowering k by one does what doubling the offset and appending a bit does in decodeBin_ByPass.
// The range stays as it is, so no renormalisation follows. At least one bit must be in reserve,
// hence the need of 1.
[[gnu::always_inline]] inline int bypassWide(WideEngine& e, CNALReader& reader)
{
    if (e.k < 8) [[unlikely]]
        refillWide(e, reader, 1);
    --e.k;
    const uint64_t scaled = static_cast<uint64_t>(e.range) << e.k;
    if (e.value >= scaled) {
        e.value -= scaled;
        return 1;
    }
    return 0;
}

} // namespace

int CAnalyzerCABAC::decodeDecision(SContextVariable& c) { return decide(c, codIRange, codIOffset, *m_reader); }

// Both outcomes are equally likely, so the offset is doubled instead of the range being split, and
// no context is touched. With range 300, offset 200 and a next bit of 1, the offset becomes 401,
// the bin is 1 and 101 remains.
int CAnalyzerCABAC::decodeBin_ByPass()
{
    codIOffset = (codIOffset << 1) | static_cast<int32_t>(m_reader->u(1));
    if (codIOffset >= codIRange) {
        codIOffset -= codIRange;
        return 1;
    }
    return 0;
}

// The terminate bin takes a fixed share of 2 from the range. On a 1 it returns without
// renormalising, so the engine has to be started again before more bins are decoded. On a 0 the
// range is at least 254, so the loop runs once at most.
int CAnalyzerCABAC::decodeBin_276()
{
    codIRange -= 2;
    if (codIOffset >= codIRange)
        return 1;
    while (codIRange < 256) {
        codIRange <<= 1;
        codIOffset = (codIOffset << 1) | static_cast<int32_t>(m_reader->u(1));
    }
    return 0;
}

// ---- macroblock elements ----

int CAnalyzerCABAC::readMBSkipInfo()
{
    // A missing or skipped neighbour adds 0, so the increment runs from 0 to 2 and grows with the
    // number of coded neighbours.
    auto cond = [](const SMBHistory* n) { return n != nullptr && !isSkip(n) ? 1 : 0; };
    return decodeDecision(ctx[kSlotMbSkip + cond(m_map->nbA) + cond(m_map->nbB)]);
}

void CAnalyzerCABAC::decodeMBType()
{
    SMBHistory* h = m_mb->histCur;
    const int slice = m_center->slice_type;
    // The intra types: binSlot0 is the slot of the I_NxN bin, restSlot the slot of the
    // first context-coded bin after the terminate bin.
    auto intra = [&](int binSlot0, int restSlot, bool isI) -> int {
        if (binSlot0 >= 0 && !decodeDecision(ctx[binSlot0]))
            return mbtype::I_NxN;
        // I_PCM is signalled by the terminate bin, which leaves the arithmetic engine finished;
        // the remaining bins exist only for the Intra 16x16 types.
        if (decodeBin_276())
            return mbtype::I_PCM;
        const int luma = decodeDecision(ctx[restSlot]);
        int chroma = decodeDecision(ctx[restSlot + 1]);
        // The second chroma bin: ctxIdx offset+5 in I slices, the suffix's offset+2 otherwise.
        if (chroma)
            chroma += decodeDecision(ctx[restSlot + (isI ? 2 : 1)]);
        int pred;
        if (isI) {
            pred = decodeDecision(ctx[restSlot + (chroma ? 3 : 3)]) << 1;
            pred |= decodeDecision(ctx[restSlot + 4]);
        } else {
            pred = decodeDecision(ctx[restSlot + 2]) << 1;
            pred |= decodeDecision(ctx[restSlot + 2]);
        }
        // Luma 1, chroma 2 and prediction 3 give 1 + 3 + 8 + 12 = 24. readResidual takes the coded
        // block pattern back out of this number, so the two formulas must change together.
        return 1 + pred + 4 * chroma + 12 * luma;
    };
    if (slice == kSliceI) {
        auto cond = [](const SMBHistory* n) { return n != nullptr && n->mbType != mbtype::I_NxN ? 1 : 0; };
        const int inc = cond(m_map->nbA) + cond(m_map->nbB);
        // ctxIdx 3-10 in slots 13-20: bin 0 at 3+inc, then 6, 7, (8 | 9), 9/10.
        h->mbType = intra(kSlotMbType + inc, kSlotMbType + 3, true);
        return;
    }
    if (slice == kSliceP) {
        // ctxIdx 14-20 in slots 13-19; the intra suffix starts at ctxIdx 17 (slot 16).
        if (decodeDecision(ctx[kSlotMbType])) {
            h->mbType = intra(kSlotMbType + 3, kSlotMbType + 4, false);
            return;
        }
        // After the leading 0, the bins 0,0 give P_First, 0,1 give P_First + 3, 1,1 give P_First +
        // 1 and 1,0 give P_First + 2.
        if (!decodeDecision(ctx[kSlotMbType + 1]))
            h->mbType = mbtype::P_First + (decodeDecision(ctx[kSlotMbType + 2]) ? 3 : 0);
        else
            h->mbType = mbtype::P_First + (decodeDecision(ctx[kSlotMbType + 3]) ? 1 : 2);
        return;
    }
    if (slice == kSliceB) {
        // ctxIdx 27-35 in slots 13-21; the intra suffix starts at ctxIdx 32 (slot 18).
        auto cond = [](const SMBHistory* n) {
            // Skipped and direct neighbours count as 0 like missing ones, so the first bin's slot
            // reflects how many neighbours carry a type of their own.
            return n != nullptr && (n->mbFlags & (mbflag::B_Skip | mbflag::B_Direct_16x16)) == 0 ? 1 : 0;
        };
        if (!decodeDecision(ctx[kSlotMbType + cond(m_map->nbA) + cond(m_map->nbB)])) {
            h->mbType = mbtype::B_Direct_16x16;
            return;
        }
        if (!decodeDecision(ctx[kSlotMbType + 3])) {
            h->mbType = mbtype::B_Direct_16x16 + 1 + decodeDecision(ctx[kSlotMbType + 5]);
            return;
        }
        // The four bins map onto types 3 to 22 without a gap: 0-7 give 3-10, 14 gives 11, 15 gives
        // 22, and 8-12 take a fifth bin to give 12-21. Bits 8 with a fifth bin of 1 make 17 - 4 =
        // 13. The value 13 is the escape to an intra type.
        int bits = decodeDecision(ctx[kSlotMbType + 4]) << 3;
        bits |= decodeDecision(ctx[kSlotMbType + 5]) << 2;
        bits |= decodeDecision(ctx[kSlotMbType + 5]) << 1;
        bits |= decodeDecision(ctx[kSlotMbType + 5]);
        int type;
        if (bits < 8)
            type = bits + 3;
        else if (bits == 13) {
            h->mbType = intra(kSlotMbType + 5, kSlotMbType + 6, false);
            return;
        } else if (bits == 14)
            type = 11;
        else if (bits == 15)
            type = 22;
        else
            type = ((bits << 1) | decodeDecision(ctx[kSlotMbType + 5])) - 4;
        h->mbType = mbtype::B_Direct_16x16 + type;
        return;
    }
    throwH264(err::MbTypeSlice);
}

int CAnalyzerCABAC::decodeSubMBType()
{
    SContextVariable* c = &ctx[kSlotSubMbType];
    // Outside B slices the bin strings are 1 for type 0, then 00, 011 and 010 for types 1, 2 and
    // 3.
    if (m_center->slice_type != kSliceB) {
        if (decodeDecision(c[0]))
            return 0;
        if (!decodeDecision(c[1]))
            return 1;
        return decodeDecision(c[2]) ? 2 : 3;
    }
    if (!decodeDecision(c[0]))
        return 0;
    if (!decodeDecision(c[1]))
        return 1 + decodeDecision(c[3]);
    // The B tree fills 0 to 12 exactly: 0 alone, 1-2 after bins 1,0, 3-6 after 1,1,0, 7-10 after
    // 1,1,1,0 and 11-12 after 1,1,1,1.
    if (decodeDecision(c[2])) {
        if (decodeDecision(c[3]))
            return 11 + decodeDecision(c[3]);
        int v = decodeDecision(c[3]) << 1;
        v |= decodeDecision(c[3]);
        return 7 + v;
    }
    int v = decodeDecision(c[3]) << 1;
    v |= decodeDecision(c[3]);
    return 3 + v;
}

bool CAnalyzerCABAC::decodeTransformSize8x8Flag()
{
    auto cond = [](const SMBHistory* n) { return n != nullptr && n->transform8x8 ? 1 : 0; };
    return decodeDecision(ctx[kSlotTransform8x8 + cond(m_map->nbA) + cond(m_map->nbB)]) != 0;
}

int CAnalyzerCABAC::decodeRefIdxLx(int list, int x, int y)
{
    auto cond = [&](int bx, int by) {
        int ix = 0, iy = 0;
        const SMBHistory* n = m_map->blockRecord(bx, by, ix, iy);
        if (n == nullptr || isSkip(n) || n->isIntra)
            return 0;
        const int i = 4 * iy + ix;
        // The neighbour's index for this list counts only if its partition uses the list;
        // otherwise the stored index says nothing about it and the term is 0.
        const int mode = n->partPredMode[i];
        if (mode != 106 && mode != 103 + list)
            return 0;
        return (list == 0 ? n->refIdxL0[i] : n->refIdxL1[i]) > 0 ? 1 : 0;
    };
    SContextVariable* c = &ctx[kSlotRefIdx];
    if (!decodeDecision(c[cond(x - 1, y) + 2 * cond(x, y - 1)]))
        return 0;
    // Unary: sixteen one-bins end the value as -1, which motion compensation refuses.
    int ref = 1;
    // The first bin picks one of four slots by the neighbours, the second uses slot 4 and later
    // ones slot 5. Bins 1, 1, 1, 0 give a reference index of 3.
    int inc = 4;
    while (decodeDecision(c[inc])) {
        inc = 5;
        if (++ref >= 16)
            return -1;
    }
    return ref;
}

// Each leading one adds 2^k and raises k, and the zero that ends them is followed by k plain bits,
// highest first. Starting at k = 0, bins 1, 1, 0, 0, 1 give 1 + 2 + 1 = 4. It works on codIRange
// and codIOffset, so a wide engine must be left before the call.
int32_t CAnalyzerCABAC::decodeExpGolombBypass(int k)
{
    int32_t value = 0;
    int ones = 0;
    while (decodeBin_ByPass()) {
        value += 1 << k;
        ++k;
        if (++ones > kMaxSuffixOnes)
            throwH264(err::Syntax);
    }
    while (k-- > 0)
        value += decodeBin_ByPass() << k;
    return value;
}

// Returns one signed component of the difference. The first bin's slot depends on the neighbours'
// sum: up to 2, 3 to 32, or more. Up to nine ones are context coded; a full nine are followed by a
// suffix with k = 3, so suffix bins 0, 1, 0, 1 add 5 and give 14. Zero has no sign bin.
int CAnalyzerCABAC::decMVd(int absMvdSum, SContextVariable* group)
{
    const int inc0 = absMvdSum < 3 ? 0 : (absMvdSum <= 32 ? 1 : 2);
    if (!decodeDecision(group[inc0]))
        return 0;
    int prefix = 1;
    static constexpr int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    while (prefix < 9 && decodeDecision(group[kInc[prefix]]))
        ++prefix;
    int32_t value = prefix;
    if (prefix >= 9)
        value += decodeExpGolombBypass(3);
    return decodeBin_ByPass() ? -value : value;
}

pair16_t CAnalyzerCABAC::decodeMVd(int list, int x, int y)
{
    const pair16_t sums = m_map->getMVdComp(list, x, y);
    pair16_t d;
    // The component is cut to its low 16 bits through unsigned types, so a decoded 40000 wraps to
    // -25536. The horizontal component comes first in the stream.
    d.x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(decMVd(sums.x, &ctx[kSlotMvdX]))));
    d.y = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(decMVd(sums.y, &ctx[kSlotMvdY]))));
    return d;
}

int CAnalyzerCABAC::decodeCBP(bool)
{
    uint32_t a[2] = {0, 0};
    uint32_t b[2] = {0, 0};
    m_map->getCBPcondTermFlags(a, b);
    int cbp = 0;
    // b8 0: A's bit 1, B's bit 2; b8 1: own 0, B's bit 3; b8 2: A's bit 3, own 0; b8 3: own 2, own 1.
    auto own = [&](int bit) { return ((cbp >> bit) & 1) == 0 ? 1 : 0; };
    // own() reads the bits collected so far, so the four luma bins must be decoded in this order,
    // each stored before the next is selected.
    cbp |= decodeDecision(ctx[kSlotCBP + static_cast<int>(a[0]) + 2 * static_cast<int>(b[0])]);
    cbp |= decodeDecision(ctx[kSlotCBP + own(0) + 2 * static_cast<int>(b[1])]) << 1;
    cbp |= decodeDecision(ctx[kSlotCBP + static_cast<int>(a[1]) + 2 * own(0)]) << 2;
    cbp |= decodeDecision(ctx[kSlotCBP + own(2) + 2 * own(1)]) << 3;
    // Chroma adds 0, 16 or 32: bins 1, 1 on top of a full luma pattern give 15 + 32 = 47.
    if (decodeDecision(ctx[kSlotCBP + m_map->getCtxIdxCBPChroma0()]))
        cbp |= (1 + decodeDecision(ctx[kSlotCBP + m_map->getCtxIdxCBPChroma1()])) << 4;
    return cbp;
}

int CAnalyzerCABAC::decodeIntraChromaPredMode()
{
    // Truncated unary: 0, 10, 110 and 111 stand for modes 0 to 3. Only the first bin looks at the
    // neighbours.
    SContextVariable* c = &ctx[kSlotIntraChromaPredMode];
    if (!decodeDecision(c[m_map->getCtxIdxIntraChroma()]))
        return 0;
    if (!decodeDecision(c[3]))
        return 1;
    return decodeDecision(c[3]) ? 3 : 2;
}

int CAnalyzerCABAC::decodeRemIntra4x4PredMode()
{
    // The lowest bit arrives first, so bins 1, 1, 0 give 3.
    int v = decodeDecision(ctx[kSlotRemIntraPred]);
    v |= decodeDecision(ctx[kSlotRemIntraPred]) << 1;
    v |= decodeDecision(ctx[kSlotRemIntraPred]) << 2;
    return v;
}

bool CAnalyzerCABAC::decodePrevIntra4x4ModeFlag() { return decodeDecision(ctx[kSlotPrevIntraPredFlag]) != 0; }

// ---- residual ----

int CAnalyzerCABAC::lumaCbfInc(int cat, int x, int y) const
{
    const bool curIntra = m_mb->histCur->isIntra != 0;
    auto cond = [&](int bx, int by) -> int {
        int ix = 0, iy = 0;
        const SMBHistory* n = m_map->blockRecord(bx, by, ix, iy);
        // A missing neighbour counts as coded for an intra macroblock and as uncoded for an inter
        // one. The PCM test has to precede the coefficient look-ups, as PCM counts as coded
        // whatever the record holds.
        if (n == nullptr)
            return curIntra ? 1 : 0;
        if (isPCM(n))
            return 1;
        if (isSkip(n))
            return 0;
        // For the DC block the neighbour's own DC flag decides, and only an Intra 16x16 macroblock
        // has one.
        if (cat == 0)
            return (n->mbFlags & mbflag::Intra16x16) && n->i16DCCodedFlag ? 1 : 0;
        return n->totalCoeff[4 * iy + ix] != 0 ? 1 : 0;
    };
    return cond(x - 1, y) + 2 * cond(x, y - 1);
}

int CAnalyzerCABAC::chromaAcCbfInc(unsigned plane, int x, int y) const
{
    const bool curIntra = m_mb->histCur->isIntra != 0;
    auto cond = [&](const SMBHistory* n, unsigned idx) -> int {
        if (n == nullptr)
            return curIntra ? 1 : 0;
        if (isPCM(n))
            return 1;
        if (isSkip(n) || n->chromaPattern() != 2)
            return 0;
        return n->chromaTotalCoeff[4 * plane + idx] != 0 ? 1 : 0;
    };
    const SMBHistory* a = x ? m_map->nbCur : m_map->nbA;
    const SMBHistory* b = y ? m_map->nbCur : m_map->nbB;
    // At the left edge the neighbour's right column is used, at the top edge its bottom row. For x
    // = 0, y = 1 this picks block 3 of the left macroblock and block 0 of the current one.
    const unsigned ai = 2 * static_cast<unsigned>(y) + (x ? 0u : 1u);
    const unsigned bi = (y ? 0u : 2u) + static_cast<unsigned>(x);
    return cond(a, ai) + 2 * cond(b, bi);
}

template <class Place>
int CAnalyzerCABAC::residualBlock(int cat, int cbfInc, unsigned maxNumCoeff, Place place)
{
    // Category 5 has no coded block flag here, so its block is always parsed and holds at least
    // one coefficient. For the others a flag of 0 returns before the wide engine takes bits.
    if (cat != 5) {
        if (!decodeDecision(ctx[kSlotCodedBlockFlag + gcTable_CtxIdxBlockCatOffset[0][cat] + cbfInc]))
            return 0;
    }
    // The engine in locals over the block's many bins: the context stores, bytes that
    // may alias anything, would otherwise send every step through memory.
    CNALReader& reader = *m_reader;
    WideEngine e = enterWide(codIRange, codIOffset, reader);
    // Must run before each exit and before each call that uses the member engine; otherwise the
    // bits taken ahead would be lost to the next element.
    auto save = [&] {
        codIOffset = leaveWide(e, reader);
        codIRange = e.range;
    };
    // Positions of the significant coefficients in scan order, walked back for the levels.
    uint8_t significant[64];
    int count = 0;
    unsigned last = maxNumCoeff - 1;
    for (unsigned i = 0; i + 1 < maxNumCoeff; ++i) {
        int sigSlot, lastSlot;
        if (cat == 5) {
            sigSlot = kSlotSignificant8x8 + gcTable_SigCoef8x8_ctxIdx[i][0];
            lastSlot = kSlotLast8x8 + gcTable_SigCoef8x8_ctxIdx[i][1];
        } else {
            const int inc = cat == 3 ? (i < 2 ? static_cast<int>(i) : 2) : static_cast<int>(i);
            sigSlot = kSlotSignificant + gcTable_CtxIdxBlockCatOffset[1][cat] + inc;
            lastSlot = kSlotLast + gcTable_CtxIdxBlockCatOffset[2][cat] + inc;
        }
        if (decideWide(ctx[sigSlot], e, reader)) {
            significant[count++] = static_cast<uint8_t>(i);
            if (decideWide(ctx[lastSlot], e, reader)) {
                last = i;
                break;
            }
        }
    }
    // The loop leaves the final position without a flag of its own. If no last flag stopped it,
    // that coefficient must be non-zero: with 16 coefficients, positions 0 to 14 are coded and 15
    // is implied.
    if (last == maxNumCoeff - 1)
        significant[count++] = static_cast<uint8_t>(last);
    const int absBase = cat == 5 ? kSlotAbsLevel8x8 : kSlotAbsLevel + gcTable_CtxIdxBlockCatOffset[3][cat];
    int eq1 = 0;
    int gt1 = 0;
    for (int k = count - 1; k >= 0; --k) {
        const int i = significant[k];
        // The slot for "greater than one" climbs with the ones seen so far and drops to 0 for good
        // after the first larger level. Magnitudes 1, 1, 3, 1 in decoding order use increments 1,
        // 2, 3, 0.
        const int inc0 = gt1 != 0 ? 0 : (eq1 + 1 < 4 ? eq1 + 1 : 4);
        int32_t absMinus1 = 0;
        if (decideWide(ctx[absBase + inc0], e, reader)) {
            const int cap = cat == 3 ? 3 : 4;
            const int inc = 5 + (gt1 < cap ? gt1 : cap);
            absMinus1 = 1;
            while (absMinus1 < 14 && decideWide(ctx[absBase + inc], e, reader))
                ++absMinus1;
            // Fourteen is the longest context-coded prefix; the rest is a bypass suffix decoded on
            // the member engine, hence the leave and re-entry. A suffix of 4 gives absMinus1 = 18,
            // a magnitude of 19.
            if (absMinus1 >= 14) {
                save();
                absMinus1 += decodeExpGolombBypass(0);
                e = enterWide(codIRange, codIOffset, reader);
            }
        }
        int32_t level = absMinus1 + 1;
        if (level > 32768) {
            save();
            throwH264(err::Syntax);
        }
        if (bypassWide(e, reader))
            level = -level;
        // A magnitude of 32768 passes the first test because it is valid when negative. With a
        // positive sign it would not fit the int16_t handed to place.
        if (level > 32767) {
            save();
            throwH264(err::Syntax);
        }
        if (absMinus1 == 0)
            ++eq1;
        else
            ++gt1;
        // Positions arrive from the highest to the lowest, and place maps them through the scan.
        // Zero coefficients are not reported, so the caller clears the target beforehand.
        place(i, static_cast<int16_t>(level));
    }
    save();
    return count;
}

void CAnalyzerCABAC::readResidual()
{
    SMBHistory* cur = m_mb->histCur;
    // mb_qp_delta: unary, context by the previous macroblock, at most 65 bins.
    int k = 0;
    if (decodeDecision(ctx[kSlotMbQpDelta + m_map->getCtxIdxMBQPDelta()])) {
        k = 1;
        int inc = 2;
        while (decodeDecision(ctx[kSlotMbQpDelta + inc])) {
            inc = 3;
            if (++k > 64)
                throwH264(err::Syntax);
        }
    }
    // Odd counts are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    const int delta = (k & 1) ? (k + 1) / 2 : -(k / 2);
    cur->mbQpDelta = delta;
    if (delta != 0) {
        // The remainder keeps the sign of its operand, so 52 is added before the second one: QP 2
        // with delta -30 gives -28 and then 24, while QP 50 with delta 5 wraps to 3.
        const int qp = ((m_qp + delta) % 52 + 52) % 52;
        m_mb->setMBQP_Dec(qp, *m_center);
        m_qp = qp;
    }

    const bool intra16 = (cur->mbFlags & mbflag::Intra16x16) != 0;
    if (intra16) {
        const int t = cur->mbType;
        // Intra 16x16 carries its pattern in the type: 18 gives luma 15 and chroma (17 >> 2) % 3 =
        // 1, a pattern of 31.
        cur->codedBlockPattern = (t >= 13 ? 15u : 0u) | (static_cast<uint32_t>(((t - 1) >> 2) % 3) << 4);
        std::memset(m_mb->lumaDC, 0, sizeof m_mb->lumaDC);
        const int n = residualBlock(0, lumaCbfInc(0, 0, 0), 16,
                                    [&](int i, int16_t v) { m_mb->lumaDC[scantable_4x4_LumaDC[i]] = v; });
        cur->i16DCCodedFlag = n != 0 ? 1 : 0;
        m_mb->lumaDCCount = static_cast<uint8_t>(n);
        // With neither DC nor AC levels the array keeps the previous contents, so the pattern and
        // lumaDCCount tell whether it is meaningful.
        if ((cur->codedBlockPattern & 15) != 0 || n != 0)
            std::memset(m_mb->lumaCoeff, 0, sizeof m_mb->lumaCoeff);
    } else {
        cur->i16DCCodedFlag = 0;
        if ((cur->codedBlockPattern & 15) != 0)
            std::memset(m_mb->lumaCoeff, 0, sizeof m_mb->lumaCoeff);
    }
    const uint32_t luma = cur->codedBlockPattern & 15;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (((luma >> b8) & 1) == 0)
            continue;
        const int x0 = 2 * (b8 & 1);
        const int y0 = 2 * (b8 >> 1);
        if (cur->transform8x8) {
            int16_t* block = m_mb->luma8x8Coeff[b8];
            std::memset(block, 0, sizeof m_mb->luma8x8Coeff[b8]);
            const int n = residualBlock(5, 0, 64, [&](int i, int16_t v) { block[scan8_s8[i]] = v; });
            // The 8x8 block has one count for four 4x4 positions. Marking all four lets lumaCbfInc
            // treat them like ordinary blocks; for b8 = 3 these are entries 10, 11, 14 and 15.
            const uint8_t coded = n != 0 ? 1 : 0;
            cur->totalCoeff[4 * y0 + x0] = cur->totalCoeff[4 * y0 + x0 + 1] = coded;
            cur->totalCoeff[4 * y0 + x0 + 4] = cur->totalCoeff[4 * y0 + x0 + 5] = coded;
            continue;
        }
        for (int q = 0; q < 4; ++q) {
            const int x = x0 + (q & 1);
            const int y = y0 + (q >> 1);
            // Rows are 16 coefficients apart, so one block row is 64 entries: block x = 1, y = 2
            // starts at 132.
            int16_t* origin = &m_mb->lumaCoeff[0][0] + 64 * y + 4 * x;
            int n;
            if (intra16)
                n = residualBlock(1, lumaCbfInc(1, x, y), 15,
                                  [&](int i, int16_t v) { origin[scantable_4x4_Luma_ACResidual[i]] = v; });
            else
                n = residualBlock(2, lumaCbfInc(2, x, y), 16,
                                  [&](int i, int16_t v) { origin[scantable_4x4_Luma_Residual[i]] = v; });
            // Stored before the next block is parsed, since lumaCbfInc looks at the counts to the
            // left and above.
            cur->totalCoeff[4 * y + x] = static_cast<uint8_t>(n);
        }
    }
    const uint32_t chroma = cur->chromaPattern();
    // Cleared first, so a macroblock without chroma residual leaves both flags at 0 for later
    // look-ups.
    cur->chromaDCCodedFlag[0] = cur->chromaDCCodedFlag[1] = 0;
    if (chroma != 0) {
        std::memset(m_mb->chromaDC, 0, sizeof m_mb->chromaDC);
        std::memset(m_mb->chromaCoeff, 0, sizeof m_mb->chromaCoeff);
        for (int plane = 0; plane < 2; ++plane) {
            int16_t* dc = m_mb->chromaDC[plane];
            const int n = residualBlock(3, m_map->getCtxIdxincCodedBlockFlag_ChromaDC(plane), 4,
                                        [&](int i, int16_t v) { dc[i] = v; });
            cur->chromaDCCodedFlag[plane] = n != 0 ? 1 : 0;
            (plane == 0 ? m_mb->cbDCCount : m_mb->crDCCount) = static_cast<uint8_t>(n);
        }
    }
    // AC blocks follow the DC blocks of both planes, and only a pattern of 2 has them.
    if (chroma == 2) {
        for (unsigned plane = 0; plane < 2; ++plane) {
            int16_t* base = plane == 0 ? m_mb->cbCoeff : m_mb->crCoeff;
            for (int q = 0; q < 4; ++q) {
                const int x = q & 1;
                const int y = q >> 1;
                int16_t* origin = base + 64 * y + 4 * x;
                const int n = residualBlock(4, chromaAcCbfInc(plane, x, y), 15,
                                            [&](int i, int16_t v) { origin[scantable_4x4_Chroma_ACResidual[i]] = v; });
                // Same layout as chromaAcCbfInc reads: plane 1 at x = 1, y = 0 is entry 5.
                cur->chromaTotalCoeff[4 * plane + 2 * y + x] = static_cast<uint8_t>(n);
            }
        }
    }
}

} // namespace com::morvane::h264
