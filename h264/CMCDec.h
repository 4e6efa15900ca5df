#pragma once

// The decoder's reconstruction of one coded or skipped macroblock: intra
// prediction block by block, or every inter partition fetched from its reference
// pictures (one sampler per list entry) and the two lists combined by default,
// explicit or implicit weighted sample prediction; then the residual added and the
// samples written into the current picture through reconTarget.
//
// What the caller supplies: reconTarget bound to the picture under construction
// and positioned on the macroblock (ReconPic_MT::bind, setPosition,
// finishMB_Decoder); per slice, ME_SetRefPic with the slice's two lists
// (SRefPicture arrays that stay valid until the slice ends; the parameter centre
// holds the slice header and pred_weight_table by then); per macroblock, the
// MacroBlock given at construction with its motion derived (CMBMapAndHistory), the
// neighbour map positioned on it, and its residual inverse-transformed, then MC()
// or MC_Skip().
//
// Single-threaded, inside the decoder's calls.

#include <cstdint>
#include <memory>

#include "MacroBlock.h"
#include "RefPicData.h"
#include "ReconPic.h"

namespace com::morvane::h264 {

class CParamCenter;
class CMBMapAndHistory;

class CMCDec {
public:
    static constexpr unsigned kMaxRefs = 32;

    explicit CMCDec(MacroBlock* mb);
    ~CMCDec();
    CMCDec(const CMCDec&) = delete;
    CMCDec& operator=(const CMCDec&) = delete;

    // When parameters are activated: the centre and its neighbour map.
    void SetPicSize(CParamCenter* center);
    // At the start of each slice's data: binds one sampler per list entry (entries
    // past kMaxRefs cannot be referenced and are not bound), takes the slice's
    // weighting, and hands the lists to the neighbour map for direct prediction.
    // 0x1000 when samplers cannot be allocated.
    void ME_SetRefPic(const SRefPicture* l0, unsigned n0, const SRefPicture* l1, unsigned n1, int32_t currPoc);
    // The macroblock (types 0-55). 0x4021 / 0x4022 for a reference index not in
    // its list (a block using neither list counts as list 0); 0x402c for an intra
    // mode whose neighbour samples are unavailable. The macroblock may be partly
    // written when the exception leaves.
    void MC();
    // P_Skip and B_Skip, from the motion in the macroblock's record.
    void MC_Skip();

    // The last inter prediction: 16 rows of 16 luma samples; 8 rows of 8 Cb then
    // 8 Cr samples.
    const uint8_t* lumaPrediction() const { return predLuma; }
    const uint8_t* chromaPrediction() const { return predChroma; }

    // Implicit bi-prediction weight of list 1 (list 0 gets 64 minus it) for the
    // given picture order counts.
    static int implicitWeight1(int32_t currPoc, const SRefPicture& pic0, const SRefPicture& pic1);

    ReconPic_MT* reconTarget = &m_recon;

private:
    enum class Weighting { Default, Explicit, Implicit };
    struct Weights {
        int16_t w[3];  // Y, Cb, Cr
        int16_t o[3];
    };

    // The block of w4 x h4 4x4 blocks at (bx, by) with the motion of block (bx, by).
    void InterPart(int bx, int by, int w4, int h4);
    // Blocks of equal motion predicted together, down to 4x4 (direct and skip).
    void InterUniform(int bx, int by, int size4);
    void fetch(int list, int ref, pair16_t mv, int bx, int by, int w4, int h4, uint8_t* luma, uint8_t* chroma);
    void combine(int bx, int by, int w4, int h4, int use, int ref0, int ref1);
    // The whole inter macroblock's partitions into predLuma / predChroma.
    void predictInter(int type);
    void writeInter();
    // Intra: whether a neighbouring macroblock's samples may be used.
    bool usable(const SMBHistory* n) const;
    void intraNeighbours(int bx, int by, bool avail[4]) const;
    template <int n, typename Table>
    void predictLuma(const Table& table, int mode, int bx, int by, const bool avail[4]);
    void IntraLuma4x4(int bx, int by);
    void IntraLuma8x8(int bx, int by);
    void IntraLuma16x16(unsigned avail);
    void IntraChroma(unsigned avail);
    void IPCM_16x16();
    // Adds the luma residual of an n x n block at 4x4 block (bx, by) to its
    // prediction (n bytes a row) and writes it.
    void writeLumaBlock(int bx, int by, int n, const uint8_t* pred, bool residual);
    RefPicData_MT& sampler(int list, int ref);

    MacroBlock* m_mb;
    CParamCenter* m_center = nullptr;
    CMBMapAndHistory* m_map = nullptr;
    std::unique_ptr<RefPicData_MT[]> refPicsL0;
    std::unique_ptr<RefPicData_MT[]> refPicsL1;
    const SRefPicture* m_list0 = nullptr;
    const SRefPicture* m_list1 = nullptr;
    pair16_t mbPosQ;
    uint32_t refCount[2] = {0, 0};
    uint32_t refCapacity[2] = {0, 0};
    int32_t mbChromaX = 0;
    int32_t mbChromaY = 0;
    int32_t m_currPoc = 0;
    bool intraNeighbourAny = true;
    ReconPic_MT m_recon;
    Weighting m_weighting = Weighting::Default;
    int m_logWD[3] = {0, 0, 0};
    Weights m_explicit[2][kMaxRefs] = {};
    alignas(16) uint8_t predLuma[256] = {};
    alignas(16) uint8_t predChroma[128] = {};
    alignas(16) uint8_t m_tmpLuma[2][256] = {};
    alignas(16) uint8_t m_tmpChroma[2][128] = {};
};

} // namespace com::morvane::h264
