// CAVLC writing: Exp-Golomb elements and the residual lists (clause 9.2).

#include "CSyntaxGenCAVLC.h"

#include <cstring>

#include "CMBMapAndHistory.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CavlcCodeTables.h"
#include "MacroBlock.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

// The pattern holds luma bits 0-3 and a chroma value 0-2 above them, so it runs from 0 to 47 (luma
// 15 with chroma 2 gives 47). The table turns it into the number for ue, with separate columns for
// intra and inter.
void CSyntaxGenCAVLC::encodeCBP()
{
    const SMBHistory* h = m_mb->histCur;
    ue(m_nCBPTable[h->codedBlockPattern % 48][h->isIntra ? 1 : 0]);
}

void CSyntaxGenCAVLC::encodeMBType()
{
    const int t = m_mb->histCur->mbType;
    if (m_param->slice_type == kSliceI) {
        ue(static_cast<uint32_t>(t));
    } else if (m_param->slice_type == kSliceP) {
        ue(pendingSkipRun);
        pendingSkipRun = 0;
        // Intra types follow the five P types in a P slice, so intra type 0 is written as 5, while
        // P types are rebased to start at 0.
        ue(static_cast<uint32_t>(t <= mbtype::I_PCM ? t + 5 : t - mbtype::P_First));
    }
}

void CSyntaxGenCAVLC::encodeSubMBType(int code) { ue(static_cast<uint32_t>(code - mbtype::SubP_First)); }

void CSyntaxGenCAVLC::encodeTransformSize8x8Flag(bool flag) { u(1, flag ? 1 : 0); }

// With a single active reference the syntax has no ref_idx, yet this would still write a bit, so
// callers must leave that case out.
void CSyntaxGenCAVLC::encodeRefIdxLx(int refIdx, int, int)
{
    // te(v) with a range of 1 is one inverted bit.
    if (m_param->num_ref_idx_l0_active == 2)
        u(1, refIdx == 0 ? 1 : 0);
    else
        ue(static_cast<uint32_t>(refIdx));
}

// The block position is ignored because CAVLC needs no neighbour context here. The horizontal part
// must come first.
void CSyntaxGenCAVLC::encodeMVd(pair16_t mvd, int, int)
{
    se(mvd.x);
    se(mvd.y);
}

void CSyntaxGenCAVLC::encodeRemIntra4x4PredMode(uint8_t rem) { u(3, rem); }

void CSyntaxGenCAVLC::encodeIntra4x4Mode(bool flag, uint8_t rem)
{
    if (flag) {
        u(1, 1);
    } else {
        // The mask keeps the leading bit at 0, so rem 5 goes out as 0101.
        u(4, rem & 7u);  // the flag 0, then the three bits
    }
}

void CSyntaxGenCAVLC::encodeIntraChromaPredMode() { ue(m_mb->histCur->intraChromaPredMode); }

// Splits levelCode into a unary prefix and a suffix, trying the short form, then the prefix 14
// form, then the escape. The caller adapts suffixLength (0-6) between levels.
void CSyntaxGenCAVLC::encodeLevel(unsigned levelCode, unsigned suffixLength)
{
    const unsigned s = suffixLength;
    const unsigned p = levelCode >> s;
    // With suffixLength 1, levelCode 5 gives prefix 2 and suffix 1, the bits 001 1. Prefix 14 is
    // left out for suffixLength 0, where it carries a four-bit suffix instead.
    if (p < 14 || (s > 0 && p == 14)) {
        u(p + 1, 1);
        if (s > 0)
            u(s, levelCode - (p << s));
        return;
    }
    // Covers levelCode 14 to 29, sent as suffixes 0 to 15.
    if (s == 0 && levelCode <= 29) {
        u(15, 1);
        u(4, levelCode - 14);
        return;
    }
    // The escape: level_prefix 15 and up, level_prefix - 3 suffix bits.
    const unsigned r = (s == 0 ? levelCode - 15 : levelCode) - (15u << s);
    unsigned prefix = 15;
    // Prefix 15 has 12 suffix bits and holds r up to 4095; each further prefix adds a bit and
    // starts where the previous range ended. For r = 5000 the prefix becomes 16 and the 13-bit
    // suffix is 5000 + 4096 - 8192 = 904.
    while (r + 4096 - (1u << (prefix - 3)) >= (1u << (prefix - 3)))
        ++prefix;
    u(prefix + 1, 1);
    u(prefix - 3, r + 4096 - (1u << (prefix - 3)));
}

// run must not exceed zerosLeft, so the unary form for runs of 7 and up occurs only when more than
// six zeros are left.
void CSyntaxGenCAVLC::writeRunBefore(unsigned run, unsigned zerosLeft)
{
    if (run <= 6) {
        const uint16_t e = m_nRunBeforeTable[run][zerosLeft > 15 ? 15 : zerosLeft];
        u(e >> 8, e & 0xFF);
    } else {
        u(run - 3, 1);  // run - 4 zeros and a one
    }
}

// Gathers the levels in reverse, then writes token, trailing signs, remaining levels, total zeros
// and runs in the order a decoder needs them. An empty list is just its token.
void CSyntaxGenCAVLC::writeList(const int16_t* levels, int nC, unsigned maxNumCoeff)
{
    // The non-zero levels from the highest frequency down, with their list positions.
    int16_t level[16];
    unsigned pos[16];
    unsigned total = 0;
    for (unsigned i = maxNumCoeff; i-- > 0;) {
        if (levels[i] != 0) {
            level[total] = levels[i];
            pos[total] = i;
            ++total;
        }
    }
    // Counts the leading run of magnitude 1, at most three: 1, -1, 3, 1 gives two, since the 3
    // ends it. These levels need only a sign bit.
    unsigned trailingOnes = 0;
    while (trailingOnes < total && trailingOnes < 3 && (level[trailingOnes] == 1 || level[trailingOnes] == -1))
        ++trailingOnes;

    // Rows combine both counts, so 5 levels with 3 trailing ones use row 23. An entry has the code
    // length in its high byte and the code value in its low byte; leading zeros come from the
    // length.
    const uint16_t token = nC < 0 ? m_nCoeffTokenTable_ChromaDC[total * 4 + trailingOnes]
                                  : m_nCoeffTokenTable[total * 4 + trailingOnes][tabIndex_[nC > 16 ? 16 : nC]];
    u(token >> 8, token & 0xFF);
    if (total == 0)
        return;
    for (unsigned k = 0; k < trailingOnes; ++k)
        u(1, level[k] < 0 ? 1 : 0);

    unsigned suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    for (unsigned k = trailingOnes; k < total; ++k) {
        const int c = level[k];
        const unsigned magnitude = static_cast<unsigned>(c < 0 ? -c : c);
        // Interleaves the signs: 3 becomes 4 and -3 becomes 5.
        unsigned levelCode = c > 0 ? 2 * magnitude - 2 : 2 * magnitude - 1;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted among them. The two unused codes are dropped, so 2 becomes 0 and -2 becomes
        // 1, and the subtraction cannot wrap.
        if (k == trailingOnes && trailingOnes < 3)
            levelCode -= 2;
        encodeLevel(levelCode, suffixLength);
        // Adaptation follows the write, because a decoder knows the magnitude only after reading
        // it. Leaving 0 before the threshold test lets one large level raise the length straight
        // to 2.
        if (suffixLength == 0)
            suffixLength = 1;
        if (magnitude > static_cast<unsigned>(threshold[suffixLength]) && suffixLength < 6)
            ++suffixLength;
    }

    unsigned zerosLeft = 0;
    if (total < maxNumCoeff) {
        // Counts the zeros below the highest level: positions 7, 4 and 1 give 7 + 1 - 3 = 5. A
        // full list has no zeros, so nothing is sent for it.
        zerosLeft = pos[0] + 1 - total;
        const uint16_t e = nC < 0 ? m_nTotalZero_ChromaDC[zerosLeft][total] : m_nTotalZero_1to15[zerosLeft][total];
        u(e >> 8, e & 0xFF);
    }
    // For positions 7, 4 and 1 the runs are 2 and 2, which leaves 1 zero. The lowest level gets no
    // run of its own because that remainder is implied.
    for (unsigned k = 0; k + 1 < total && zerosLeft > 0; ++k) {
        const unsigned run = pos[k] - pos[k + 1] - 1;
        writeRunBefore(run, zerosLeft);
        zerosLeft -= run;
    }
}

void CSyntaxGenCAVLC::writeResidualBlock(const int16_t* coeff, unsigned nC, unsigned totalCoeff, const uint8_t* scan,
                                         unsigned maxNumCoeff)
{
    // When totalCoeff is 0, coeff is not read and the zeroed list yields just the empty token.
    int16_t list[16] = {};
    if (totalCoeff != 0)
        for (unsigned i = 0; i < maxNumCoeff; ++i)
            list[i] = coeff[scan[i]];
    writeList(list, static_cast<int>(nC), maxNumCoeff);
}

// Entries after lastIndex are taken as zero, so it must reach the last non-zero level; -1 stands
// for an empty list.
void CSyntaxGenCAVLC::writeResidualBlock8x8(const int16_t* list, unsigned nC, unsigned totalCoeff, int lastIndex)
{
    int16_t levels[16] = {};
    if (totalCoeff != 0)
        for (int i = 0; i <= lastIndex && i < 16; ++i)
            levels[i] = list[i];
    writeList(levels, static_cast<int>(nC), 16);
}

void CSyntaxGenCAVLC::writeResidualBlock_Chroma(const int16_t* coeff, unsigned nC, unsigned totalCoeff)
{
    writeResidualBlock(coeff, nC, totalCoeff, scantable_4x4_Chroma_ACResidual, 15);
}

void CSyntaxGenCAVLC::writeResidualBlock_ChromaDC(int iCbCr)
{
    const int16_t* dc = m_mb->chromaDC[iCbCr & 1];
    unsigned count = 0;
    for (int i = 0; i < 4; ++i)
        count += dc[i] != 0 ? 1u : 0u;
    (iCbCr == 0 ? m_mb->cbDCCount : m_mb->crDCCount) = static_cast<uint8_t>(count);
    // The four values go out in stored order without a scan, and nC -1 selects the chroma DC
    // tables.
    writeList(dc, -1, 4);
}

// Writes the QP delta, luma, chroma DC and chroma AC in bitstream order. It also stores the level
// counts in the current history entry, so the type, pattern and transform flag there must be final
// before the call.
void CSyntaxGenCAVLC::writeResidual(bool intra16x16)
{
    SMBHistory* h = m_mb->histCur;
    MacroBlock& mb = *m_mb;
    se(h->mbQpDelta);
    if (intra16x16) {
        const int t = h->mbType;
        const uint32_t chroma = static_cast<uint32_t>(((t - 1) >> 2) % 3);
        // Intra 16x16 carries its pattern inside the type: t = 18 gives chroma (17 >> 2) % 3 = 1
        // and luma 15, so 31. It must be stored before lumaPattern is taken from it.
        h->codedBlockPattern = (t >= 13 ? 15u : 0u) | (chroma << 4);
    }
    const uint32_t lumaPattern = h->codedBlockPattern & 15;
    int16_t* luma = &mb.lumaCoeff[0][0];

    if (!h->transform8x8) {
        // The counts the decoder will derive, before any nC is asked for.
        const uint8_t* scan = intra16x16 ? scantable_4x4_Luma_ACResidual : scantable_4x4_Luma_Residual;
        const unsigned maxNumCoeff = intra16x16 ? 15 : 16;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool coded = (lumaPattern >> ((y >> 1) * 2 + (x >> 1))) & 1;
                h->totalCoeff[4 * y + x] =
                    static_cast<uint8_t>(coded ? countNonZero(luma + 64 * y + 4 * x, scan, maxNumCoeff) : 0);
            }
        }
        uint8_t nC[16];
        m_map->precalc_avgTL(nC);
        if (intra16x16) {
            const unsigned dc = countNonZero(mb.lumaDC, scantable_4x4_LumaDC, 16);
            mb.lumaDCCount = static_cast<uint8_t>(dc);
            // The DC list is written whatever the luma pattern says, even when empty, and uses the
            // nC of the first block.
            writeResidualBlock(mb.lumaDC, nC[0], dc, scantable_4x4_LumaDC, 16);
        }
        for (int b8 = 0; b8 < 4; ++b8) {
            if (((lumaPattern >> b8) & 1) == 0)
                continue;
            for (int k = 0; k < 4; ++k) {
                // Blocks go out by 8x8 quadrant while counts are stored in raster order: b8 = 1, k
                // = 2 gives x = 2, y = 1 and index 6.
                const int x = 2 * (b8 & 1) + (k & 1);
                const int y = 2 * (b8 >> 1) + (k >> 1);
                const int i = 4 * y + x;
                writeResidualBlock(luma + 64 * y + 4 * x, nC[i], h->totalCoeff[i], scan, maxNumCoeff);
            }
        }
    } else {
        // Each 8x8 block as four interleaved lists; their counts go to the four 4x4
        // entries (what the CAVLC decoder stores, and what deblocking reads).
        std::memset(h->totalCoeff, 0, sizeof h->totalCoeff);
        for (int b8 = 0; b8 < 4; ++b8) {
            if (((lumaPattern >> b8) & 1) == 0)
                continue;
            const int16_t* tile = luma + 128 * (b8 >> 1) + 8 * (b8 & 1);
            for (int i = 0; i < 4; ++i) {
                const int x = 2 * (b8 & 1) + (i & 1);
                const int y = 2 * (b8 >> 1) + (i >> 1);
                int16_t list[16];
                unsigned count = 0;
                int last = -1;
                for (int k = 0; k < 16; ++k) {
                    // List i takes every fourth coefficient of the 8x8 scan starting at i, so list
                    // 1 holds scan positions 1, 5, 9 and on to 61.
                    list[k] = tile[scan8_s16[4 * k + i]];
                    if (list[k] != 0) {
                        ++count;
                        last = k;
                    }
                }
                // Here nC is requested list by list, and the count is stored before the next
                // request.
                const unsigned nC = static_cast<unsigned>(m_map->getLumaHistoryCoeffNum(x, y));
                h->totalCoeff[4 * y + x] = static_cast<uint8_t>(count);
                writeResidualBlock8x8(list, nC, count, last);
            }
        }
    }

    const uint32_t chromaPattern = h->chromaPattern();
    // Counts for both planes are set before any chroma nC is requested, and become 0 when no AC is
    // sent. Cr starts at index 4.
    for (unsigned plane = 0; plane < 2; ++plane) {
        const int16_t* base = plane == 0 ? mb.cbCoeff : mb.crCoeff;
        for (int k = 0; k < 4; ++k) {
            const int x = k & 1;
            const int y = k >> 1;
            h->chromaTotalCoeff[4 * plane + 2 * y + x] = static_cast<uint8_t>(
                chromaPattern == 2 ? countNonZero(base + 64 * y + 4 * x, scantable_4x4_Chroma_ACResidual, 15) : 0);
        }
    }
    // A non-zero pattern sends both DC lists, even if one is empty, and both precede the AC lists.
    if (chromaPattern != 0) {
        writeResidualBlock_ChromaDC(0);
        writeResidualBlock_ChromaDC(1);
    } else {
        mb.cbDCCount = mb.crDCCount = 0;
    }
    if (chromaPattern == 2) {
        for (unsigned plane = 0; plane < 2; ++plane) {
            const int16_t* base = plane == 0 ? mb.cbCoeff : mb.crCoeff;
            for (int k = 0; k < 4; ++k) {
                const int x = k & 1;
                const int y = k >> 1;
                const unsigned nC = static_cast<unsigned>(m_map->getChromaHistoryCoeffNum(plane, x != 0, y != 0));
                writeResidualBlock_Chroma(base + 64 * y + 4 * x, nC, h->chromaTotalCoeff[4 * plane + 2 * y + x]);
            }
        }
    }
}

} // namespace com::morvane::h264
