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
    SMBHistory* m_storage = nullptr;
    const CParamCenter* m_center = nullptr;
};

} // namespace com::morvane::h264
