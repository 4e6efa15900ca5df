#pragma once

// The decoder's syntax parser. It reads the parameter sets and the slice header of
// the current NAL unit into the parameter centre (each reader returns 0 or a result
// code; a read past the NAL unit raises H264Exception 0x4001), and declares the
// entropy-decoding operations, in slot order, that the CAVLC and CABAC flavours
// implement.

#include <cstdint>

#include "MacroBlock.h"

namespace com::morvane::h264 {

class CParamCenter;
class CNALReader;
class CMBMapAndHistory;

class CAnalyzer {
public:
    CAnalyzer(CParamCenter* center, CNALReader* reader, CMBMapAndHistory* map, MacroBlock* mb)
        : m_center(center), m_reader(reader), m_map(map), m_mb(mb)
    {
    }
    virtual ~CAnalyzer() = default;                                   // slots 0, 1
    CAnalyzer(const CAnalyzer&) = delete;
    CAnalyzer& operator=(const CAnalyzer&) = delete;

    // mb_qp_delta and the whole residual of the current macroblock.
    virtual void readResidual() = 0;                                  // 2
    // mb_type as the internal type index, written into the current record.
    virtual void decodeMBType() = 0;                                  // 3
    virtual int decodeSubMBType() = 0;                                // 4
    virtual bool decodeTransformSize8x8Flag() = 0;                    // 5
    virtual int decodeRefIdxLx(int list, int x, int y) = 0;           // 6
    virtual pair16_t decodeMVd(int list, int x, int y) = 0;           // 7
    virtual int decodeCBP(bool intraNxN) = 0;                         // 8
    virtual int decodeIntraChromaPredMode() = 0;                      // 9
    virtual int decodeRemIntra4x4PredMode() = 0;                      // 10
    virtual bool decodePrevIntra4x4ModeFlag() = 0;                    // 11
    virtual void initDecodingEngine() = 0;                            // 12

    int readSPS();
    int readPPS();
    int readSliceHeader_PPSid();
    int readSliceHeader_Rest();
    int readRefPicListModification();
    int readPredWeightTable();
    int readDecRefPicMarking();

    // The macroblock layer (clause 7.3.5) of the current macroblock, whose neighbours
    // determineLumaHistory has set up. The motion vectors are derived afterwards.
    void readMB_Skip();
    void readMB();

    uint32_t firstMbInSlice() const { return m_firstMbInSlice; }
    int32_t runningQP() const { return m_qp; }
    void setRunningQP(int32_t qp) { m_qp = qp; }

protected:
    void readMBPred_P();
    void readMBPred_B();
    bool readSubMBPred();
    void readIntraPred();

    CParamCenter* m_center;
    CNALReader* m_reader;
    CMBMapAndHistory* m_map;
    MacroBlock* m_mb;
    int32_t m_qp = 0;
    uint32_t m_firstMbInSlice = 0;
};

} // namespace com::morvane::h264
