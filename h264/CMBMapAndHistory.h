#pragma once

// The neighbour map: two rows of SMBHistory records (the row above and the current
// row) with sentinels, the availability of neighbours A, B, C, D of the current
// macroblock, and the values the standard derives from them: the predicted intra
// mode, nC for CAVLC and the ctxIdxInc of several CABAC syntax elements.
// One map per decoder (rebuilt for every accepted PPS) or per encoder slice thread.

#include <cstdint>

#include "MacroBlock.h"

namespace com::morvane::h264 {

class CParamCenter;
struct SRefPicture;

// The motion a reference picture keeps per macroblock for direct prediction in
// later B pictures. Besides the indices, each block keeps the identity
// (SRefPicture::id) of the picture its index referred to, so that a later slice
// with other lists maps it to its own. An intra macroblock stores only the marker
// vector in mvL0[0].
struct SColMotion {
    pair16_t mvL0[16];
    pair16_t mvL1[16];
    int8_t refIdxL0[16];
    int8_t refIdxL1[16];
    uint32_t refPicL0[16];
    uint32_t refPicL1[16];
};
constexpr pair16_t kColIntraMarker{32767, 32767};

// Direct prediction of a whole macroblock: the colocated record and the
// macroblock-level predictions of spatial mode.
struct MvIdxLX {
    const SColMotion* col = nullptr;
    pair16_t mvpL0;
    pair16_t mvpL1;
    int8_t refIdxL0 = -1;
    int8_t refIdxL1 = -1;
    bool directZeroPrediction = false;
    bool list1ShortTerm = false;
    bool colIntra = true;
};

// Temporal direct across the blocks of a macroblock or 8x8 block.
struct MvIdxLXT {
    const SColMotion* col = nullptr;
    pair16_t mvCol;
    int8_t refIdxL0 = 0;
    bool colIntra = true;
};

class CMBMapAndHistory {
public:
    CMBMapAndHistory() = default;
    ~CMBMapAndHistory();
    CMBMapAndHistory(const CMBMapAndHistory&) = delete;
    CMBMapAndHistory& operator=(const CMBMapAndHistory&) = delete;

    // Allocates and zeroes the records for the centre's picture width; 0x1000 when
    // memory runs out.
    void init(const CParamCenter* center);
    // At a slice start.
    void reset();
    // At an encoder band start: no upper neighbours in the band's first row.
    void reset(const SBlockPosInfo* pos);
    // Before a macroblock is parsed or coded.
    void determineLumaHistory(MacroBlock* mb);
    // For a macroblock the decoder conceals.
    void setZero(MacroBlock* mb);
    void switchLines();
    // After each decoded macroblock.
    void checkMBH_EOL(MacroBlock* mb);

    int calcIntra4x4PredMode(int x, int y) const;
    int getLumaHistoryCoeffNum(int x, int y) const;
    int getChromaHistoryCoeffNum(unsigned iCbCr, bool x, bool y) const;
    void precalc_avgTL(uint8_t out[16]) const;
    uint16_t precalc_pmTL(uint8_t out[16]) const;

    pair16_t getMVdComp(int list, int x, int y) const;
    int getCtxIdxIntraChroma() const;
    void getCBPcondTermFlags(uint32_t a[2], uint32_t b[2]) const;
    int getCtxIdxMBQPDelta() const;
    int getCtxIdxCBPChroma0() const;
    int getCtxIdxCBPChroma1() const;
    int getCtxIdxincCodedBlockFlag_ChromaDC(int iCbCr) const;

    // ---- motion vector prediction and direct modes ----
    // The reference lists and picture order count of the slice being decoded, for
    // direct prediction and the colocated store; the arrays stay the caller's and
    // must live until the slice ends.
    void setRefPicLists(const SRefPicture* l0, unsigned n0, const SRefPicture* l1, unsigned n1, int32_t currPoc);
    // P_Skip, decoder: refIdxL0 0 and the skip vector in every block.
    void deriveMVAndRef_Skip();
    // Predictors without writing (encoder): the P_Skip vector, the list-0 predictor
    // of a 16x16 partition, and of a partition of shape 0-6 at 4x4 block (x, y).
    pair16_t deriveMVPred_Skip() const;
    pair16_t deriveMVPred16x16(int refIdx) const;
    pair16_t deriveMVPred(int refIdx, int shape, unsigned x, unsigned y) const;
    // Decoder: vectors of every block from the parsed indices and differences.
    void derive_P_Pred(MacroBlock* mb);
    void derive_B_Pred(MacroBlock* mb);
    void derive_B_Skip(MacroBlock* mb);
    void deriveMVBAndRef_Spatial(MacroBlock* mb);
    void getMvIdxLX(MacroBlock* mb, MvIdxLX& out) const;
    void deriveMVBAndRef_Temporal(unsigned luma4x4BlkIdx, MvIdxLXT& state);
    void deriveMVBAndRef_8x8(MacroBlock* mb, unsigned luma4x4BlkIdx);
    // Predictors of both lists with the partition's indices already in the record.
    void deriveMVBPred16x16(pair16_t out[2]) const;
    void deriveMVBPred(int shape, unsigned x, unsigned y, pair16_t out[2]) const;
    // Copies the current macroblock's motion into a colocated record.
    void fillColMotion(SColMotion* dst) const;

    // tb and td clipped to -128..127 from 64-bit differences of picture order counts.
    static int clipPocDiff(int64_t diff);
    static int DistScaleFactor(int tb, int td);

    // The record holding 4x4 block (x, y) of the current macroblock's grid (x in
    // -1..4, y in -1..3), or null when unavailable; bx, by get the block inside it.
    const SMBHistory* blockRecord(int x, int y, int& bx, int& by) const;

    SMBHistory* lineAbove = nullptr;
    SMBHistory* lineCur = nullptr;
    SMBHistory* nbD = nullptr;
    SMBHistory* nbB = nullptr;
    SMBHistory* nbC = nullptr;
    SMBHistory* nbA = nullptr;
    SMBHistory* nbCur = nullptr;
    SMBHistory* nbRight = nullptr;
    SMBHistory* prevMB = nullptr;
    uint32_t widthMbs = 0;
    int firstRow = 0;
    uint8_t unconstrainedIntra = 1;

private:
    struct Neighbour {
        bool available;
        int ref;
        pair16_t mv;
    };
    Neighbour neighbour(int list, int x, int y) const;
    // Neighbour C of a partition at (x, y), w blocks wide, with D in its place when
    // C is unavailable.
    Neighbour neighbourC(int list, int x, int y, int w) const;
    // dir: 0 none, 1 upper 16x8, 2 lower 16x8, 3 left 8x16, 4 right 8x16.
    pair16_t predict(int list, int refIdx, int x, int y, int w, int dir) const;
    pair16_t predictShape(int list, int refIdx, int shape, int x, int y) const;
    void deriveSubPartitions(int list, int shape, int x0, int y0);
    void derivePartition(int list, int shape, int x, int y, int w, int h);
    const SColMotion* colocated(const MacroBlock* mb) const;
    // The colocated block's vector and index for block (x, y), and the picture it
    // referred to; refIdx -1 when intra or unused.
    void colBlock(const SColMotion* col, bool colIntra, int x, int y, pair16_t& mv, int& refIdx, uint32_t& pic) const;
    void temporalBlock(int x, int y, const SColMotion* col, bool colIntra);

    SMBHistory* m_storage = nullptr;
    const CParamCenter* m_center = nullptr;
    const SRefPicture* m_list0 = nullptr;
    const SRefPicture* m_list1 = nullptr;
    unsigned m_count0 = 0;
    unsigned m_count1 = 0;
    int32_t m_currPoc = 0;
};

} // namespace com::morvane::h264
