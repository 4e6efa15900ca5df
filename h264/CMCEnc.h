#pragma once

// The encoder's per-macroblock analysis: P_Skip test, motion search over the
// reference pictures (16x16, 16x8, 8x16 and 8x8 partitions), intra mode search
// (Intra_16x16, Intra_4x4, Intra_8x8 and chroma), and the final prediction and
// residual of the chosen mode, left in the MacroBlock for the forward transform.
//
// One object per encoder slice thread, used only by that thread. The references
// and the picture under reconstruction are read (and the current band of the
// latter written) without locks: other bands write other rows.

#include <cstdint>

#include "MacroBlock.h"
#include "ReconPic.h"
#include "RefPicData.h"

namespace com::morvane::h264 {

class CMBMapAndHistory;
class CParamCenterEnc;
class CPicManager;
class CPicture;
struct SEncAdvancedParam;

// Result codes of CMCEnc::ME.
namespace mecode {
constexpr int P_Skip = 0;
constexpr int P_16x16 = 1;
constexpr int P_16x8 = 2;
constexpr int P_8x16 = 3;
constexpr int I_NxN = 8;
constexpr int I_16x16 = 9;
constexpr int P_8x8 = 10;
} // namespace mecode

class alignas(16) CMCEnc {
public:
    static constexpr int kMaxRefs = 4;
    static constexpr unsigned kMaxCost = 0x7fffffffu;
    // Search patterns in quarter samples: large diamond 0-7, small diamond 8-11,
    // half-sample ring 12-19, quarter-sample ring 20-27.
    static const pair16_t HPIndex_[28];
    // QStep by QP.
    static const int QStep[52];
    // Intra_4x4 modes tried for the flattest direction i and the second flattest j,
    // terminated by -1.
    static const int8_t candidates_[4][4][4];

    explicit CMCEnc(CPicManager* picManager);
    ~CMCEnc();
    CMCEnc(const CMCEnc&) = delete;
    CMCEnc& operator=(const CMCEnc&) = delete;

    void initParams(const CParamCenterEnc* center, const CMBMapAndHistory* map, MacroBlock* mb);
    void setParams(const SEncAdvancedParam& params);
    // The source picture of the current picture: luma with stride W, chroma with W / 2.
    void setSource(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    // Once per band and picture: binds the references and the picture being coded.
    void ME_SetRefPic(unsigned firstMbRow, unsigned mbRowCount);
    // After each macroblock row of the band: finishes the row in the picture and
    // slides the references' half-sample caches.
    void finishMBRow();

    // The decision for the macroblock at the MacroBlock's position (see mecode).
    int ME();
    void reconstruct();
    void reconstruct_Skip();

    // ---- motion search ----
    unsigned MELumaInterBlock16x16();
    unsigned MELumaInterBlock(int kind, int x, int y);
    unsigned PME_16x16(int ref);
    unsigned PME(pair16_t pred, int ref, int x, int y);
    unsigned LumaBlockCost0_16x16(int ref);
    unsigned LumaBlockCost(int ref);
    void getBestPredLuma_16x16(int ref, pair16_t mv);
    void getBestPredLuma_16x8(int yOffset, int ref, pair16_t mv);
    void getBestPredLuma_8x16(int xOffset, int ref, pair16_t mv);
    void getBestPredLuma_8x8(int xOffset, int yOffset, int ref, pair16_t mv);
    void getBestPredChroma_8x8(int ref, pair16_t mv);
    void getBestPredChroma_8x4(int yOffset, int ref, pair16_t mv);
    void getBestPredChroma_4x8(int xOffset, int ref, pair16_t mv);
    void getBestPredChroma_4x4(int xOffset, int yOffset, int ref, pair16_t mv);

    // ---- skip and intra ----
    bool checkSkipP();
    bool getBestPredChromaAndCheckSkip_8x8(pair16_t mv);
    bool UseIntra16x16(unsigned flags);
    unsigned MELumaIntra16x16(unsigned bound, bool allModes, unsigned flags);
    unsigned MELumaIntra8x8(unsigned bound);
    unsigned MELumaIntra4x4(unsigned bound);
    void MEChromaIntra(unsigned flags);
    void initIntra4BlockAvailable();

    // ---- state, readable by the slice thread and tests ----
    alignas(16) uint8_t srcY[16][16];
    const uint8_t* srcCb = nullptr;
    const uint8_t* srcCr = nullptr;
    alignas(16) uint8_t lumaPred[16][16];
    alignas(16) uint8_t chromaPred[8][16];
    pair16_t bestMv[5][4];
    pair16_t bestMvd[5][4];
    int8_t bestRef[5][4];
    uint8_t leftColumn[16];
    int16_t sadCache[kMaxRefs][32][32][4];
    uint32_t visitedMap[kMaxRefs][32];
    uint16_t partCostFloor[8];
    int searchRange = 64;
    pair16_t curPred;
    pair16_t curMv;
    pair16_t bestCand;
    int mvCostTable[129];
    int mvCostLambda = 0;
    int W = 0;
    int H = 0;
    int chromaW = 0;
    int mbPixX = 0;
    int mbPixY = 0;
    pair16_t mbPosQ;
    int refStride = 0;
    RefPicData_MT refPics[kMaxRefs];
    int refFirst = 0;
    int refLast = 0;
    bool allow16x8 = true;
    bool allow8x16 = true;
    bool allow8x8 = true;
    bool allowIntraInP = true;
    bool pSlice = false;
    bool refAvailable = false;
    bool multiRef = false;
    MacroBlock* m_mb = nullptr;
    const CParamCenterEnc* m_center = nullptr;
    const CMBMapAndHistory* m_map = nullptr;
    CPicManager* m_picManager = nullptr;
    ReconPic_MT recon;

    // Candidate vectors evaluated by the searches since construction (statistics).
    unsigned candidateEvaluations = 0;

    // intra
    int edgeSadAbove = 0;
    int edgeSadLeft = 0;
    int bestI16Mode = 2;
    uint8_t intra8x8Modes[16];
    bool intra4x4Avail[16][4];
    unsigned nbFlags = 0;

private:
    // Vector cost against the current predictor.
    unsigned mvCost(pair16_t mv) const;
    void rebuildMvCostTable(int lambda);
    unsigned sadLuma(const uint8_t* pred, int pitch, int x, int y, int w, int h) const;
    void fillCache(int ref, pair16_t mv, const uint8_t* pred, int pitch, unsigned c, bool fromPartition);
    unsigned searchPartition(int ref, int kind, int x, int y);
    unsigned cost16x16Sub(int ref, pair16_t mv);
    const uint8_t* predictLuma(int ref, pair16_t mv, int x, int y, int w, int h, int& pitch);
    void setBlockMotion(int kind, int p, int x, int y);

    CPicture* m_picture = nullptr;
    const uint8_t* m_srcPlaneY = nullptr;
    const uint8_t* m_srcPlaneU = nullptr;
    const uint8_t* m_srcPlaneV = nullptr;
    unsigned m_firstMbRow = 0;
    unsigned m_mbRowCount = 0;
    int m_searchKind = 0;  // partition kind being searched (0 none, 1-4)
    int m_partX = 0;
    int m_partY = 0;
    int m_lambda = 0;
    // Intra_8x8 results kept while Intra_4x4 is tried.
    int16_t m_saved8x8Coeff[16][16];
    uint8_t m_saved8x8Count[16];
    uint8_t m_saved8x8Recon[16][16];
};

} // namespace com::morvane::h264
