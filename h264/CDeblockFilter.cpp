// Boundary strengths (ITU-T Rec. H.264 clause 8.7.2.1, frame macroblocks) and the
// edge filters (8.7.2.3, 8.7.2.4) of the deblocking filter.

#include "CDeblockFilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CParamCenter.h"
#include "DeblockTables.h"
#include "H264Exception.h"
#include "IntraPred.h"
#include "QuantTables.h"

namespace com::morvane::h264 {

namespace {

int clip3(int lo, int hi, int v) { return std::clamp(v, lo, hi); }

// The thresholds of one edge: alpha, beta and the tC0 row indexed by bS.
struct DBlkVars {
    int alpha;
    int beta;
    const uint8_t* tc0;

    DBlkVars(int qPav, int offsetA, int offsetB)
    {
        const int indexA = clip3(0, 51, qPav + offsetA);
        const int indexB = clip3(0, 51, qPav + offsetB);
        alpha = gcTable_Alpha[indexA];
        beta = gcTable_Beta[indexB];
        tc0 = gcTable_Tc0[indexA];
    }

    // One line of luma samples across the edge: s(0..7) = p3, p2, p1, p0, q0, q1, q2, q3.
    template <class S>
    [[gnu::always_inline]] void lumaLine(S s, int bS) const
    {
        // The four samples of the test first: most lines go no further.
        const int p1 = s(2), p0 = s(3), q0 = s(4), q1 = s(5);
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
            return;
        const int p2 = s(1), q2 = s(6);
        const bool ap = std::abs(p2 - p0) < beta;
        const bool aq = std::abs(q2 - q0) < beta;
        if (bS < 4) {
            const int c0 = tc0[bS];
            const int tc = c0 + ap + aq;
            const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
            s(3) = clip1(p0 + delta);
            s(4) = clip1(q0 - delta);
            if (ap)
                s(2) = static_cast<uint8_t>(p1 + clip3(-c0, c0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
            if (aq)
                s(5) = static_cast<uint8_t>(q1 + clip3(-c0, c0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
            return;
        }
        const bool flat = std::abs(p0 - q0) < ((alpha >> 2) + 2);
        const int p3 = s(0), q3 = s(7);
        if (ap && flat) {
            s(3) = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            s(2) = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
            s(1) = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            s(3) = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (aq && flat) {
            s(4) = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            s(5) = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
            s(6) = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            s(4) = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }

    // s(0..3) = p1, p0, q0, q1.
    template <class S>
    [[gnu::always_inline]] void chromaLine(S s, int bS) const
    {
        const int p1 = s(0), p0 = s(1), q0 = s(2), q1 = s(3);
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
            return;
        if (bS < 4) {
            const int tc = tc0[bS] + 1;
            const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
            s(1) = clip1(p0 + delta);
            s(2) = clip1(q0 - delta);
        } else {
            s(1) = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            s(2) = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }

    // A vertical luma edge at column x: four segments of four rows.
    void deblockBlkEdge_FourLumaV(const uint8_t bS[4], int x, uint8_t* const* rows) const
    {
        if (alpha == 0 || beta == 0)
            return;
        for (int k = 0; k < 4; ++k) {
            if (bS[k] == 0)
                continue;
            for (int r = 4 * k; r < 4 * k + 4; ++r) {
                uint8_t* e = rows[r] + x - 4;
                lumaLine([e](int i) -> uint8_t& { return e[i]; }, bS[k]);
            }
        }
    }

    // A horizontal luma edge above row y of the span, columns x..x+15.
    void deblockBlkEdge_FourLumaH(const uint8_t bS[4], int x, int y, uint8_t* const* rows) const
    {
        if (alpha == 0 || beta == 0)
            return;
        // The row pointers in locals: a sample store could otherwise change them, and
        // each access would load its pointer again.
        uint8_t* const* from = rows + y - 4;
        uint8_t* const r[8] = {from[0], from[1], from[2], from[3], from[4], from[5], from[6], from[7]};
        for (int k = 0; k < 4; ++k) {
            if (bS[k] == 0)
                continue;
            for (int c = x + 4 * k; c < x + 4 * k + 4; ++c)
                lumaLine([&r, c](int i) -> uint8_t& { return r[i][c]; }, bS[k]);
        }
    }

    // Chroma edges: each bS segment covers two lines.
    void chromaEdgeV(const uint8_t bS[4], int x, uint8_t* const* rows) const
    {
        if (alpha == 0 || beta == 0)
            return;
        for (int k = 0; k < 4; ++k) {
            if (bS[k] == 0)
                continue;
            for (int r = 2 * k; r < 2 * k + 2; ++r) {
                uint8_t* e = rows[r] + x - 2;
                chromaLine([e](int i) -> uint8_t& { return e[i]; }, bS[k]);
            }
        }
    }

    void chromaEdgeH(const uint8_t bS[4], int x, int y, uint8_t* const* rows) const
    {
        if (alpha == 0 || beta == 0)
            return;
        uint8_t* const* from = rows + y - 2;
        uint8_t* const r[4] = {from[0], from[1], from[2], from[3]};
        for (int k = 0; k < 4; ++k) {
            if (bS[k] == 0)
                continue;
            for (int c = x + 2 * k; c < x + 2 * k + 2; ++c)
                chromaLine([&r, c](int i) -> uint8_t& { return r[i][c]; }, bS[k]);
        }
    }
};

int chromaQP(int qp, int offset) { return gcTable_QPScaleChroma[clip3(0, 51, qp + offset)]; }

bool isIntra16x16(const SMBHistory& h) { return h.mbType >= mbtype::I_16x16_First && h.mbType <= mbtype::I_16x16_Last; }

// Whether the block holding 4x4 block b has non-zero coefficients: an 8x8-transformed
// block counts as coded when any of its four entries does.
bool coded(const SMBHistory& h, int b, bool skipped)
{
    if (skipped)
        return false;
    if (h.transform8x8 && !isIntra16x16(h)) {
        const int corner = (b & 8) | (b & 2);
        return (h.totalCoeff[corner] | h.totalCoeff[corner + 1] | h.totalCoeff[corner + 4] | h.totalCoeff[corner + 5]) != 0;
    }
    return h.totalCoeff[b] != 0;
}

// coded() of all 16 blocks, 1 or 0 each.
void codedBlocks(const SMBHistory& h, bool skipped, uint8_t out[16])
{
    if (skipped) {
        std::memset(out, 0, 16);
        return;
    }
    for (int b = 0; b < 16; ++b)
        out[b] = h.totalCoeff[b] != 0 ? 1 : 0;
    if (h.transform8x8 && !isIntra16x16(h))
        for (const int corner : {0, 2, 8, 10}) {
            const uint8_t any = out[corner] | out[corner + 1] | out[corner + 4] | out[corner + 5];
            out[corner] = out[corner + 1] = out[corner + 4] = out[corner + 5] = any;
        }
}

int block8x8(int b) { return ((b >> 3) << 1) | ((b >> 1) & 1); }

// Four quarter samples apart or more in either direction, without branches.
int far(pair16_t a, pair16_t b)
{
    return static_cast<int>(static_cast<unsigned>(a.x - b.x + 3) > 6u) | static_cast<int>(static_cast<unsigned>(a.y - b.y + 3) > 6u);
}

// What the motion test compares of one block: per list the picture (0 when the
// list is unused) and the vector (zero when unused).
struct SBlockMotion {
    uint32_t pic[2];
    pair16_t mv[2];
};

SBlockMotion blockMotion(const SMBHistory& h, const SDeblockMBInfo& r, int b)
{
    SBlockMotion m{};
    const int b8 = block8x8(b);
    if (h.refIdxL0[b] >= 0) {
        m.pic[0] = r.refPic[0][b8];
        m.mv[0] = h.mvL0[b];
    }
    if (h.refIdxL1[b] >= 0) {
        m.pic[1] = r.refPic[1][b8];
        m.mv[1] = h.mvL1[b];
    }
    return m;
}

// bS 1 or 0 from the motion of two blocks, the pictures compared by identity, not by
// list or index, and the vectors paired by the picture they refer to.
int motionBS(const SBlockMotion& p, const SBlockMotion& q)
{
    const bool straight = p.pic[0] == q.pic[0] && p.pic[1] == q.pic[1];
    const bool crossed = p.pic[0] == q.pic[1] && p.pic[1] == q.pic[0];
    if (straight && crossed && p.pic[0] != 0 && p.pic[1] != 0) {
        // Both vectors of both blocks refer to one picture: filtered unless some pairing matches.
        return ((far(p.mv[0], q.mv[0]) | far(p.mv[1], q.mv[1])) & (far(p.mv[0], q.mv[1]) | far(p.mv[1], q.mv[0]))) ? 1 : 0;
    }
    if (straight)
        return (far(p.mv[0], q.mv[0]) | far(p.mv[1], q.mv[1])) ? 1 : 0;
    if (crossed)
        return (far(p.mv[0], q.mv[1]) | far(p.mv[1], q.mv[0])) ? 1 : 0;
    // Different pictures, or a different number of vectors.
    return 1;
}

// An inter macroblock whose 16 blocks carry the same reference indices and vectors.
bool uniformMotion(const SMBHistory& h)
{
    // Compared as words without branches, which the compiler vectorises.
    uint32_t mv0[16], mv1[16];
    static_assert(sizeof(mv0) == sizeof(h.mvL0) && sizeof(mv1) == sizeof(h.mvL1));
    std::memcpy(mv0, h.mvL0, sizeof(mv0));
    std::memcpy(mv1, h.mvL1, sizeof(mv1));
    uint32_t diff = 0;
    for (int b = 1; b < 16; ++b)
        diff |= (mv0[b] ^ mv0[0]) | (mv1[b] ^ mv1[0]) | static_cast<uint8_t>(h.refIdxL0[b] ^ h.refIdxL0[0])
                | static_cast<uint8_t>(h.refIdxL1[b] ^ h.refIdxL1[0]);
    return diff == 0;
}

// Every bS of the macroblock 0: none of its edges is filtered.
bool noEdges(const SDeblockMBInfo& r)
{
    uint64_t words[4];
    static_assert(sizeof(words) == sizeof(r.bsV) + sizeof(r.bsH));
    std::memcpy(words, r.bsV, sizeof(r.bsV));
    std::memcpy(words + 2, r.bsH, sizeof(r.bsH));
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

} // namespace

CDeblockFilter::CDeblockFilter()
{
    for (int l = 0; l < 2; ++l)
        for (uint32_t i = 0; i < 32; ++i)
            m_refPicIds[l][i] = i + 1;
}

void CDeblockFilter::reset(const CParamCenter* center)
{
    m_center = center;
    for (int l = 0; l < 2; ++l)
        for (uint32_t i = 0; i < 32; ++i)
            m_refPicIds[l][i] = i + 1;
    if (center->PicWidthInMbs == m_widthMbs && center->PicHeightInMbs == m_heightMbs && m_records)
        return;
    m_records.reset();
    m_widthMbs = m_heightMbs = 0;
    const std::size_t count = static_cast<std::size_t>(center->PicWidthInMbs) * center->PicHeightInMbs;
    m_records.reset(new (std::nothrow) SDeblockMBInfo[count]);
    if (!m_records)
        throwH264(err::OutOfMemory);
    std::memset(static_cast<void*>(m_records.get()), 0, count * sizeof(SDeblockMBInfo));
    m_widthMbs = center->PicWidthInMbs;
    m_heightMbs = center->PicHeightInMbs;
}

void CDeblockFilter::setRefPicIds(int list, const uint32_t* ids, int count)
{
    const int n = std::clamp(count, 0, 32);
    for (int i = 0; i < n; ++i)
        m_refPicIds[list & 1][i] = ids[i];
}

void CDeblockFilter::setMBBS(const MacroBlock* mb) { store(mb, false); }

void CDeblockFilter::setMBBS_Skip(const MacroBlock* mb) { store(mb, true); }

void CDeblockFilter::store(const MacroBlock* mb, bool skipped)
{
    const uint32_t mbX = mb->pos.mbX, mbY = mb->pos.mbY;
    if (!m_records || mbX >= m_widthMbs || mbY >= m_heightMbs)
        return;
    const SMBHistory& q = *mb->histCur;
    SDeblockMBInfo& rec = m_records[mbY * m_widthMbs + mbX];
    rec.qp = q.mbType == mbtype::I_PCM ? 0 : mb->mbQP;
    rec.sliceNum = q.sliceNum;
    if (m_center) {
        rec.idc = static_cast<uint8_t>(m_center->disable_deblocking_filter_idc);
        rec.filterOffsetA = static_cast<int8_t>(m_center->FilterOffsetA);
        rec.filterOffsetB = static_cast<int8_t>(m_center->FilterOffsetB);
        rec.chromaQPOffset[0] = static_cast<int8_t>(m_center->chroma_qp_index_offset);
        rec.chromaQPOffset[1] = static_cast<int8_t>(m_center->second_chroma_qp_index_offset);
    }
    for (int l = 0; l < 2; ++l)
        for (int b8 = 0; b8 < 4; ++b8) {
            const int8_t* refIdx = l == 0 ? q.refIdxL0 : q.refIdxL1;
            const int idx = refIdx[8 * (b8 >> 1) + 2 * (b8 & 1)];
            rec.refPic[l][b8] = (q.isIntra || idx < 0) ? 0 : m_refPicIds[l][idx & 31];
        }

    const SMBHistory* left = mbX > 0 ? mb->histCur - 1 : nullptr;
    const SMBHistory* above = mb->histAbove;
    const SDeblockMBInfo* leftRec = left ? &rec - 1 : nullptr;
    const SDeblockMBInfo* aboveRec = (above && mbY > 0) ? &rec - m_widthMbs : nullptr;
    if (!aboveRec)
        above = nullptr;
    // Only I_NxN and inter macroblocks carry the 8x8 transform; a stale flag of a
    // concealed (Intra_16x16-typed) record does not count.
    const bool t8 = !skipped && q.transform8x8 && !isIntra16x16(q) && q.mbType != mbtype::I_PCM;

    if (q.isIntra) {
        for (int k = 0; k < 4; ++k) {
            rec.bsV[0][k] = left ? 4 : 0;
            rec.bsH[0][k] = above ? 4 : 0;
            for (int e = 1; e < 4; ++e)
                rec.bsV[e][k] = rec.bsH[e][k] = 3;
        }
    } else {
        uint8_t codedQ[16];
        codedBlocks(q, skipped, codedQ);
        auto outer = [&](const SMBHistory& hp, const SDeblockMBInfo& rp, int bp, int bq, const SBlockMotion& mq) -> uint8_t {
            if (hp.isIntra)
                return 4;
            if (codedQ[bq] != 0 || coded(hp, bp, false))
                return 2;
            return static_cast<uint8_t>(motionBS(blockMotion(hp, rp, bp), mq));
        };
        // A P_Skip macroblock has one motion by its definition.
        if ((skipped && q.mbType == mbtype::P_Skip) || uniformMotion(q)) {
            // One motion (a skipped or 16x16 macroblock, most of them): an inner edge
            // is filtered only for the coefficients beside it, and the outer ones
            // compare the neighbours' blocks with the one motion.
            const SBlockMotion m = blockMotion(q, rec, 0);
            for (int k = 0; k < 4; ++k) {
                rec.bsV[0][k] = left ? outer(*left, *leftRec, 4 * k + 3, 4 * k, m) : 0;
                rec.bsH[0][k] = above ? outer(*above, *aboveRec, 12 + k, k, m) : 0;
            }
            uint64_t words[2];
            std::memcpy(words, codedQ, sizeof(words));
            if ((words[0] | words[1]) == 0) {
                std::memset(rec.bsV[1], 0, 3 * sizeof(rec.bsV[1]));
                std::memset(rec.bsH[1], 0, 3 * sizeof(rec.bsH[1]));
            } else {
                for (int e = 1; e < 4; ++e)
                    for (int k = 0; k < 4; ++k) {
                        rec.bsV[e][k] = static_cast<uint8_t>(2 * (codedQ[4 * k + e - 1] | codedQ[4 * k + e]));
                        rec.bsH[e][k] = static_cast<uint8_t>(2 * (codedQ[4 * e + k - 4] | codedQ[4 * e + k]));
                    }
            }
        } else {
            SBlockMotion motionQ[16];
            for (int b = 0; b < 16; ++b)
                motionQ[b] = blockMotion(q, rec, b);
            auto inner = [&](int bp, int bq) -> uint8_t {
                if ((codedQ[bp] | codedQ[bq]) != 0)
                    return 2;
                return static_cast<uint8_t>(motionBS(motionQ[bp], motionQ[bq]));
            };
            for (int k = 0; k < 4; ++k) {
                rec.bsV[0][k] = left ? outer(*left, *leftRec, 4 * k + 3, 4 * k, motionQ[4 * k]) : 0;
                rec.bsH[0][k] = above ? outer(*above, *aboveRec, 12 + k, k, motionQ[k]) : 0;
            }
            for (int e = 1; e < 4; ++e)
                for (int k = 0; k < 4; ++k) {
                    rec.bsV[e][k] = inner(4 * k + e - 1, 4 * k + e);
                    rec.bsH[e][k] = inner(4 * e + k - 4, 4 * e + k);
                }
        }
    }
    // With the 8x8 transform the edges inside each 8x8 block are not edges of any transform block.
    if (t8)
        for (int k = 0; k < 4; ++k)
            rec.bsV[1][k] = rec.bsV[3][k] = rec.bsH[1][k] = rec.bsH[3][k] = 0;
}

void CDeblockFilter::deblockRow(int firstRowY, int rowY, uint8_t* const* luma, uint8_t* const* cb,
                                uint8_t* const* cr) const
{
    if (!m_records || rowY < 0 || (rowY & 15) != 0)
        return;
    const uint32_t mbY = static_cast<uint32_t>(rowY) / 16;
    if (mbY >= m_heightMbs)
        return;
    const SDeblockMBInfo* row = &m_records[mbY * m_widthMbs];
    const SDeblockMBInfo* rowAbove = mbY > 0 ? row - m_widthMbs : nullptr;
    uint8_t* const* chroma[2] = {cb, cr};
    for (uint32_t mbX = 0; mbX < m_widthMbs; ++mbX) {
        const SDeblockMBInfo& q = row[mbX];
        if (q.idc == 1 || noEdges(q))
            continue;
        const SDeblockMBInfo* left = mbX > 0 ? &row[mbX - 1] : nullptr;
        const SDeblockMBInfo* above = (rowY > firstRowY && rowAbove) ? &rowAbove[mbX] : nullptr;
        if (left && q.idc == 2 && left->sliceNum != q.sliceNum)
            left = nullptr;
        if (above && q.idc == 2 && above->sliceNum != q.sliceNum)
            above = nullptr;
        const int x = static_cast<int>(16 * mbX);

        const DBlkVars inner(q.qp, q.filterOffsetA, q.filterOffsetB);
        if (left)
            DBlkVars((left->qp + q.qp + 1) >> 1, q.filterOffsetA, q.filterOffsetB)
                .deblockBlkEdge_FourLumaV(q.bsV[0], x, luma);
        for (int e = 1; e < 4; ++e)
            inner.deblockBlkEdge_FourLumaV(q.bsV[e], x + 4 * e, luma);
        if (above)
            DBlkVars((above->qp + q.qp + 1) >> 1, q.filterOffsetA, q.filterOffsetB)
                .deblockBlkEdge_FourLumaH(q.bsH[0], x, 0, luma);
        for (int e = 1; e < 4; ++e)
            inner.deblockBlkEdge_FourLumaH(q.bsH[e], x, 4 * e, luma);

        for (int c = 0; c < 2; ++c) {
            // Both macroblocks' QPY map through this macroblock's offset.
            const int offset = q.chromaQPOffset[c];
            const int qc = chromaQP(q.qp, offset);
            const DBlkVars innerC(qc, q.filterOffsetA, q.filterOffsetB);
            uint8_t* const* rows = chroma[c];
            if (left)
                DBlkVars((chromaQP(left->qp, offset) + qc + 1) >> 1, q.filterOffsetA, q.filterOffsetB)
                    .chromaEdgeV(q.bsV[0], x / 2, rows);
            innerC.chromaEdgeV(q.bsV[2], x / 2 + 4, rows);
            if (above)
                DBlkVars((chromaQP(above->qp, offset) + qc + 1) >> 1, q.filterOffsetA, q.filterOffsetB)
                    .chromaEdgeH(q.bsH[0], x / 2, 0, rows);
            innerC.chromaEdgeH(q.bsH[2], x / 2, 4, rows);
        }
    }
}

} // namespace com::morvane::h264
