#pragma once

// The encoder's bitstream syntax writer: the parameter sets, the slice header and
// the macroblock layer structure that CAVLC and CABAC share. The elements whose
// coding differs go through the entropy-coder operations (slots 2-16), which
// CSyntaxGenCAVLC and the CABAC writer implement. One writer belongs to each slice
// band and writes into that band's NAL writer; it is used by the band's thread only.

#include <cstdint>

#include "IFCodec.h"
#include "MacroBlock.h"
#include "ScanTables.h"

namespace com::morvane::h264 {

class CMBMapAndHistory;
class CNALWriter;
class CParamCenter;

// Non-zero levels of a block in scan order: both writers recount them
// before the neighbour records take them.
inline unsigned countNonZero(const int16_t* origin, const uint8_t* scan, unsigned n)
{
    unsigned count = 0;
    for (unsigned i = 0; i < n; ++i)
        count += origin[scan[i]] != 0 ? 1u : 0u;
    return count;
}

class CSyntaxGen : public CAligned16 {
public:
    // The 8x8 zig-zag as offsets into a transposed 8x8 tile of lumaCoeff.
    static constexpr const uint8_t* scan8_s16 = com::morvane::h264::scan8_s16;

    CSyntaxGen() = default;
    virtual ~CSyntaxGen() = default;                                  // slots 0, 1
    CSyntaxGen(const CSyntaxGen&) = delete;
    CSyntaxGen& operator=(const CSyntaxGen&) = delete;

    virtual void encodeCBP() = 0;                                     // 2
    virtual void encodeMBType() = 0;                                  // 3
    virtual void encodeMBType_Skip() = 0;                             // 4
    virtual void encodeSubMBType(int code) = 0;                       // 5
    virtual void encodeTransformSize8x8Flag(bool flag) = 0;           // 6
    virtual void writeSliceEndInfo(bool last) = 0;                    // 7
    // CAVLC: a pending mb_skip_run is written.
    virtual void doEndOfFrame();                                      // 8
    virtual void encodeRefIdxLx(int refIdx, int x, int y) = 0;        // 9
    virtual void encodeMVd(pair16_t mvd, int x, int y) = 0;           // 10
    virtual void encodePrevIntra4x4ModeFlag(bool flag) = 0;           // 11
    virtual void encodeRemIntra4x4PredMode(uint8_t rem) = 0;          // 12
    virtual void encodeIntra4x4Mode(bool flag, uint8_t rem) = 0;      // 13
    virtual void encodeIntraChromaPredMode() = 0;                     // 14
    virtual void initNewSlice() = 0;                                  // 15
    // mb_qp_delta and the residual of the current macroblock.
    virtual void writeResidual(bool intra16x16) = 0;                  // 16

    // The parameter record holds the values to write and receives the slice QP; the
    // macroblock is the band's working record, its histCur the current neighbour record.
    void init(CParamCenter* params, CMBMapAndHistory* map, MacroBlock* mb, CNALWriter* writer);

    // One parameter set as a complete NAL unit.
    void writeSPS(unsigned timestamp);
    void writePPS(unsigned timestamp);
    // Starts a slice NAL unit; returns the bits written so far in it.
    int writeSliceHeader(int firstMb, int qp);
    void writeDecRefPicMarking();
    // The current macroblock (any type but P_Skip, which goes to encodeMBType_Skip).
    void writeMB();
    void writeMBPred();
    void writeSubMBPred();

    // QP_Y,PRED: the QP of the last macroblock in the slice that sent mb_qp_delta, the
    // slice QP before the first. A macroblock that sends none has this QP.
    int previousQP() const { return m_prevQP; }
    // SliceQPY of the slice this writer is writing.
    int sliceQP() const { return m_sliceQP; }
    uint32_t pendingSkipRun = 0;

protected:
    void u(unsigned n, uint32_t v);
    void ue(uint32_t v);
    void se(int32_t v);

    CMBMapAndHistory* m_map = nullptr;
    CNALWriter* m_writer = nullptr;
    CParamCenter* m_param = nullptr;
    MacroBlock* m_mb = nullptr;
    int m_prevQP = 0;
    int m_sliceQP = 0;
};

} // namespace com::morvane::h264
