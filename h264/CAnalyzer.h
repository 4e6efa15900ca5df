#pragma once

// The decoder's syntax parser. This part reads the parameter sets and the slice
// header of the current NAL unit into the parameter centre; each reader returns 0
// or a result code, and a read past the NAL unit raises H264Exception 0x4001.

#include <cstdint>

namespace com::morvane::h264 {

class CParamCenter;
class CNALReader;
class CMBMapAndHistory;
struct MacroBlock;

class CAnalyzer {
public:
    CAnalyzer(CParamCenter* center, CNALReader* reader, CMBMapAndHistory* map, MacroBlock* mb)
        : m_center(center), m_reader(reader), m_map(map), m_mb(mb)
    {
    }
    virtual ~CAnalyzer() = default;
    CAnalyzer(const CAnalyzer&) = delete;
    CAnalyzer& operator=(const CAnalyzer&) = delete;

    int readSPS();
    int readPPS();
    int readSliceHeader_PPSid();
    int readSliceHeader_Rest();
    int readRefPicListModification();
    int readPredWeightTable();
    int readDecRefPicMarking();

    uint32_t firstMbInSlice() const { return m_firstMbInSlice; }
    int32_t runningQP() const { return m_qp; }

protected:
    CParamCenter* m_center;
    CNALReader* m_reader;
    CMBMapAndHistory* m_map;
    MacroBlock* m_mb;
    int32_t m_qp = 0;
    uint32_t m_firstMbInSlice = 0;
};

} // namespace com::morvane::h264
