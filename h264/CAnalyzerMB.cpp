// Macroblock layer parsing (clause 7.3.5), entropy-neutral: every syntax element
// comes through the flavour's decoding operations.

#include <cstring>

#include "CAnalyzer.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264Exception.h"
#include "MacroBlock.h"
#include "MbTypeTables.h"

namespace com::morvane::h264 {

namespace {

// Fills the 4x4 entries of a w x h (in 4x4 blocks) partition at (x, y).
template <class T>
void fill(T* a, int x, int y, int w, int h, const T& v)
{
    // Entries are in raster order, four to a row, and the caller keeps x + w and y + h within 4.
    // With x 2, y 0, w 2, h 4 this writes entries 2, 3, 6, 7, 10, 11, 14 and 15.
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            a[4 * j + i] = v;
}

// Top-left 4x4 block of partition k of a macroblock shape (0 16x16, 1 16x8, 2 8x16).
struct Partitions {
    // Shape 0 yields {1, 4, 4}, shape 1 {2, 4, 2} and shape 2 {2, 2, 4}. Shape 3, the 8x8 split,
    // has no valid entry here and is handled by readSubMBPred.
    int count;
    int w;  // in 4x4 blocks
    int h;
};

// The partitions of a macroblock shape (0 16x16, 1 16x8, 2 8x16).
Partitions partitions(int shape) { return {shape == 0 ? 1 : 2, shape == 2 ? 2 : 4, shape == 1 ? 2 : 4}; }

// An Intra4x4 or Intra8x8 prediction mode: the predicted one, or a remaining mode
// numbered without it.
int readLumaPredMode(CAnalyzer& analyzer, const CMBMapAndHistory& map, int x, int y)
{
    const int pred = map.calcIntra4x4PredMode(x, y);
    if (analyzer.decodePrevIntra4x4ModeFlag())
        return pred;
    const int r = analyzer.decodeRemIntra4x4PredMode();
    // The remaining mode skips the predicted one, since that would have been signalled by the
    // flag. With pred 2, r 0 and 1 stay as they are, 2 becomes 3 and 7 becomes 8.
    return r < pred ? r : r + 1;
}

} // namespace

// Reads nothing from the stream: it gives the history entry the values a skipped macroblock
// implies, so that later neighbours do not see those of a previous use. The slice type alone tells
// B_Skip from P_Skip.
void CAnalyzer::readMB_Skip()
{
    SMBHistory* h = m_mb->histCur;
    h->codedBlockPattern = 0;
    h->resetBlocks(0);
    h->isIntra = 0;
    h->mbQpDelta = 0;
    h->transform8x8 = 0;
    if (m_center->slice_type == kSliceB) {
        h->mbType = mbtype::B_Skip;
        h->mbFlags = mbflag::B_Skip;
        m_mb->mbShape = 3;
    } else {
        h->mbType = mbtype::P_Skip;
        h->mbFlags = mbflag::P_Skip;
        m_mb->mbShape = 0;
    }
    // CABAC chooses mvd contexts from the neighbouring blocks' differences, and a skipped
    // macroblock counts as zero there.
    for (int i = 0; i < 16; ++i)
        h->mvdL0[i] = h->mvdL1[i] = pair16_t{};
}

// Needs mbType and transform8x8 already set in the history entry, since they select 8x8, 4x4 or
// 16x16 prediction. An Intra16x16 macroblock has no luma modes to read here, just the chroma mode.
void CAnalyzer::readIntraPred()
{
    SMBHistory* h = m_mb->histCur;
    if (h->mbType == mbtype::I_NxN) {
        if (h->transform8x8) {
            std::memset(h->partPredMode, kPredIntra8x8, sizeof h->partPredMode);
            for (int b = 0; b < 4; ++b) {
                const int x = 2 * (b & 1);
                const int y = 2 * (b >> 1);
                const int mode = readLumaPredMode(*this, *m_map, x, y);
                // Stored before the next block is read, because a mode is predicted from the
                // blocks to the left and above, which may be in this macroblock. An 8x8 mode is
                // copied to its four 4x4 entries so that lookups by 4x4 position work for both
                // sizes.
                fill<uint8_t>(h->intraPredModes, x, y, 2, 2, static_cast<uint8_t>(mode));
            }
        } else {
            std::memset(h->partPredMode, kPredIntra4x4, sizeof h->partPredMode);
            for (int blk = 0; blk < 16; ++blk) {
                // luma4x4BlkIdx order: 8x8 blocks in raster order, 4x4 blocks inside each
                const int x = 2 * ((blk >> 2) & 1) + (blk & 1);
                // Block 6 gives x 2 and y 1, block 9 gives x 1 and y 2.
                const int y = 2 * (blk >> 3) + ((blk >> 1) & 1);
                const int mode = readLumaPredMode(*this, *m_map, x, y);
                h->intraPredModes[4 * y + x] = static_cast<uint8_t>(mode);
            }
        }
    } else {
        std::memset(h->partPredMode, kPredIntra16x16, sizeof h->partPredMode);
    }
    h->intraChromaPredMode = static_cast<uint8_t>(decodeIntraChromaPredMode());
}

// Takes both intra macroblocks of a P slice and the unsplit or two-part inter shapes; readMB sends
// the 8x8 types to readSubMBPred.
void CAnalyzer::readMBPred_P()
{
    SMBHistory* h = m_mb->histCur;
    if (h->mbType < mbtype::P_First) {
        readIntraPred();
        return;
    }
    const int shape = gcTable_MBType[h->mbType];
    m_mb->mbShape = static_cast<uint32_t>(shape);
    const auto [parts, w, hgt] = partitions(shape);
    std::memset(h->partPredMode, kPredL0, sizeof h->partPredMode);
    std::memset(h->refIdxL1, -1, sizeof h->refIdxL1);
    for (int k = 0; k < parts; ++k) {
        int x = 0, y = 0;
        partOrigin(shape, k, x, y);
        // With a single active reference the index is not sent and is 0. The syntax puts all
        // reference indices before the first mvd, hence two loops over the partitions.
        const int ref = m_center->num_ref_idx_l0_active >= 2 ? decodeRefIdxLx(0, x, y) : 0;
        fill<int8_t>(h->refIdxL0, x, y, w, hgt, static_cast<int8_t>(ref));
    }
    for (int k = 0; k < parts; ++k) {
        int x = 0, y = 0;
        partOrigin(shape, k, x, y);
        const pair16_t mvd = decodeMVd(0, x, y);
        fill(h->mvdL0, x, y, w, hgt, mvd);
    }
    for (int i = 0; i < 16; ++i)
        h->mvdL1[i] = pair16_t{};
}

void CAnalyzer::readMBPred_B()
{
    SMBHistory* h = m_mb->histCur;
    if (h->mbType < mbtype::P_First || h->mbType == mbtype::B_Direct_16x16) {
        m_mb->mbShape = 3;
        if (h->mbType == mbtype::B_Direct_16x16) {
            // A direct macroblock sends neither references nor mvds. Its reference indices are not
            // written here, so nothing may rely on them until direct prediction has derived them.
            std::memset(h->partPredMode, kPredDirect, sizeof h->partPredMode);
            for (int i = 0; i < 16; ++i)
                h->mvdL0[i] = h->mvdL1[i] = pair16_t{};
        } else {
            readIntraPred();
        }
        return;
    }
    const int shape = gcTable_MBType[h->mbType];
    m_mb->mbShape = static_cast<uint32_t>(shape);
    const auto [parts, w, hgt] = partitions(shape);
    int mode[2];
    for (int k = 0; k < parts; ++k) {
        mode[k] = gcTable_MBInfo[h->mbType - mbtype::P_First][k];
        int x = 0, y = 0;
        partOrigin(shape, k, x, y);
        fill<uint8_t>(h->partPredMode, x, y, w, hgt, static_cast<uint8_t>(mode[k]));
    }
    for (int list = 0; list < 2; ++list) {
        // A partition uses a list unless its mode is the other list alone, so a bi-predicted one
        // passes this test for both lists. An unused list gets reference -1 and a zero mvd.
        const int other = list == 0 ? kPredL1 : kPredL0;
        const int active = list == 0 ? m_center->num_ref_idx_l0_active : m_center->num_ref_idx_l1_active;
        int8_t* refs = list == 0 ? h->refIdxL0 : h->refIdxL1;
        for (int k = 0; k < parts; ++k) {
            int x = 0, y = 0;
            partOrigin(shape, k, x, y);
            int ref = -1;
            if (mode[k] != other)
                ref = active >= 2 ? decodeRefIdxLx(list, x, y) : 0;
            fill<int8_t>(refs, x, y, w, hgt, static_cast<int8_t>(ref));
        }
    }
    for (int list = 0; list < 2; ++list) {
        const int other = list == 0 ? kPredL1 : kPredL0;
        pair16_t* mvds = list == 0 ? h->mvdL0 : h->mvdL1;
        for (int k = 0; k < parts; ++k) {
            int x = 0, y = 0;
            partOrigin(shape, k, x, y);
            const pair16_t mvd = mode[k] != other ? decodeMVd(list, x, y) : pair16_t{};
            fill(mvds, x, y, w, hgt, mvd);
        }
    }
}

// Reads four sub-macroblock types, then the references, then the mvds, in syntax order. Returns
// true if the split still permits an 8x8 transform, which readMB needs for deciding whether
// transform_size_8x8_flag is present.
bool CAnalyzer::readSubMBPred()
{
    SMBHistory* h = m_mb->histCur;
    const bool isB = m_center->slice_type == kSliceB;
    m_mb->mbShape = 3;
    bool noSmall = true;
    for (int s = 0; s < 4; ++s) {
        const int v = decodeSubMBType();
        // P slices have sub types 0..3 and B slices 0..12. The check comes before v is used to
        // index the tables.
        if (v < 0 || v > (isB ? 12 : 3))
            throwH264(err::SubMbType);
        const int type = (isB ? mbtype::SubB_First : mbtype::SubP_First) + v;
        m_mb->subMbType[s] = type;
        const uint8_t* info = gcTable_SubMBInfo[type - mbtype::SubP_First];
        m_mb->subMbShape[s] = info[1];
        const bool direct = info[0] == kPredDirect;
        // A direct block counts as 8x8 only if direct_8x8_inference_flag is set; otherwise its
        // motion may vary per 4x4 block. Other blocks must not be split into parts.
        if ((direct && !m_center->direct_8x8_inference_flag) || (!direct && info[2] > 1))
            noSmall = false;
        fill<uint8_t>(h->partPredMode, 2 * (s & 1), 2 * (s >> 1), 2, 2, info[0]);
    }
    const bool ref0 = h->mbType == mbtype::P_First + 4;  // P_8x8ref0
    for (int list = 0; list < (isB ? 2 : 1); ++list) {
        const int other = list == 0 ? kPredL1 : kPredL0;
        const int active = list == 0 ? m_center->num_ref_idx_l0_active : m_center->num_ref_idx_l1_active;
        int8_t* refs = list == 0 ? h->refIdxL0 : h->refIdxL1;
        for (int s = 0; s < 4; ++s) {
            const int x = 2 * (s & 1);
            const int y = 2 * (s >> 1);
            const int mode = gcTable_SubMBInfo[m_mb->subMbType[s] - mbtype::SubP_First][0];
            int ref = -1;
            if (mode == kPredDirect)
                continue;  // derived with the direct prediction
            // P_8x8ref0 states in its type that all four references are 0, so none is sent.
            if (mode != other)
                ref = (ref0 || active < 2) ? 0 : decodeRefIdxLx(list, x, y);
            fill<int8_t>(refs, x, y, 2, 2, static_cast<int8_t>(ref));
        }
    }
    if (!isB)
        std::memset(h->refIdxL1, -1, sizeof h->refIdxL1);
    for (int list = 0; list < 2; ++list) {
        const int other = list == 0 ? kPredL1 : kPredL0;
        pair16_t* mvds = list == 0 ? h->mvdL0 : h->mvdL1;
        for (int s = 0; s < 4; ++s) {
            const int x0 = 2 * (s & 1);
            const int y0 = 2 * (s >> 1);
            const uint8_t* info = gcTable_SubMBInfo[m_mb->subMbType[s] - mbtype::SubP_First];
            if (info[0] == kPredDirect || info[0] == other || (list == 1 && !isB)) {
                fill(mvds, x0, y0, 2, 2, pair16_t{});
                continue;
            }
            const int bw = gcTable_BlockSize[info[1]][0];
            const int bh = gcTable_BlockSize[info[1]][1];
            for (int p = 0; p < info[2]; ++p) {
                // Parts run in raster order inside the 8x8 block. In the last block, x0 2 and y0
                // 2, a 4x4 split puts part 2 at (2, 3) and part 3 at (3, 3); an 8x4 split puts
                // part 1 at (2, 3).
                const int x = x0 + (bw == 2 ? 0 : p % 2);
                const int y = y0 + (bw == 2 ? (bh == 2 ? 0 : p) : (bh == 2 ? 0 : p / 2));
                const pair16_t mvd = decodeMVd(list, x, y);
                fill(mvds, x, y, bw, bh, mvd);
            }
        }
    }
    return noSmall;
}

// Works on histCur in syntax order: type, prediction, coded block pattern, transform flag,
// residual. decodeMBType must come first, as it sets the mbType that the remaining steps branch
// on.
void CAnalyzer::readMB()
{
    SMBHistory* h = m_mb->histCur;
    decodeMBType();
    const int type = h->mbType;
    h->isIntra = type < mbtype::P_First ? 1 : 0;
    h->transform8x8 = 0;
    h->mbQpDelta = 0;
    if (type == mbtype::I_PCM) {
        h->mbFlags = mbflag::I_PCM;
        while (!m_reader->byteAligned())
            m_reader->u(1);  // pcm_alignment_zero_bit
        // The samples are stored as bytes over the coefficient storage: 256 luma, then 64 for each
        // chroma plane. Whoever reconstructs an I_PCM macroblock has to read that storage as
        // bytes.
        auto* samples = reinterpret_cast<uint8_t*>(&m_mb->lumaCoeff[0][0]);
        for (int i = 0; i < 384; ++i)
            samples[i] = static_cast<uint8_t>(m_reader->u(8));
        // Raw samples interrupt arithmetic decoding, so CABAC restarts its engine after them; for
        // CAVLC this does nothing.
        initDecodingEngine();
        h->resetBlocks(16);
        h->codedBlockPattern = 0;
        h->intraChromaPredMode = 0;
        return;
    }
    const bool intra16 = type >= mbtype::I_16x16_First && type <= mbtype::I_16x16_Last;
    h->mbFlags = type == mbtype::I_NxN ? mbflag::I_NxN : (intra16 ? mbflag::Intra16x16 : 0);

    bool noSmall = true;
    const bool eightByEight = type == mbtype::P_First + 3 || type == mbtype::P_First + 4 || type == mbtype::B_8x8;
    if (eightByEight) {
        noSmall = readSubMBPred();
    } else {
        // For I_NxN the flag precedes the prediction modes, because it decides whether 4 or 16 of
        // them follow. Inter macroblocks send it after the coded block pattern.
        if (type == mbtype::I_NxN && m_center->transform_8x8_mode_flag)
            h->transform8x8 = decodeTransformSize8x8Flag() ? 1 : 0;
        if (type == mbtype::B_Direct_16x16)
            h->mbFlags = mbflag::B_Direct_16x16;
        if (m_center->slice_type == kSliceP)
            readMBPred_P();
        else
            readMBPred_B();
    }
    if (h->isIntra) {
        // -1 marks both lists as unused, so motion prediction in neighbouring blocks finds no
        // reference in an intra macroblock.
        std::memset(h->refIdxL0, -1, sizeof h->refIdxL0);
        std::memset(h->refIdxL1, -1, sizeof h->refIdxL1);
    }
    // Intra16x16 carries its coded block pattern inside mb_type, so no separate element is read.
    if (!intra16) {
        h->codedBlockPattern = static_cast<uint32_t>(decodeCBP(type == mbtype::I_NxN));
        // The flag is sent only if luma has coefficients and no partition is smaller than 8x8.
        // With pattern 16, chroma alone is coded, the low four bits are 0 and transform8x8 stays
        // 0.
        if ((h->codedBlockPattern & 15) != 0 && !h->isIntra && m_center->transform_8x8_mode_flag && noSmall
            && (type != mbtype::B_Direct_16x16 || m_center->direct_8x8_inference_flag))
            h->transform8x8 = decodeTransformSize8x8Flag() ? 1 : 0;
    }
    // Cleared before the residual is read, so blocks without a coded list count as zero for the
    // neighbours' nC.
    std::memset(h->totalCoeff, 0, sizeof h->totalCoeff);
    std::memset(h->chromaTotalCoeff, 0, sizeof h->chromaTotalCoeff);
    // Mode 2 is DC, the value the standard assumes for a neighbour that has no 4x4 or 8x8 modes of
    // its own.
    if (type != mbtype::I_NxN)
        std::memset(h->intraPredModes, 2, sizeof h->intraPredModes);
    // Intra16x16 sends its luma DC list even when the pattern is 0, so the residual is read for it
    // in any case.
    if (h->codedBlockPattern != 0 || intra16)
        readResidual();
}

} // namespace com::morvane::h264
