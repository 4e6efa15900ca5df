#pragma once

// A parse-only driver for the tests (not the decoder's frame loop): packets go
// through the real NAL reader; parameter sets are activated when a slice names a
// PPS other than the active one (the stored SPS and PPS are queued ahead of the
// slice again), and each slice header is read with the real parsers.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CAnalyzerCABAC.h"
#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "MacroBlock.h"
#include "H264BitWriter.h"
#include "IFCodec.h"

namespace com::morvane::h264::testkit {

struct SliceReport {
    int nalUnitType = 0;
    int code = 0;               // result of the slice header and, for CAVLC, its macroblocks
    uint32_t firstMb = 0;
    bool cabac = false;
    int macroblocks = 0;        // macroblocks parsed (skipped ones included)
    // CAVLC: more_rbsp_data() false right after the last macroblock; CABAC: end_of_slice_flag
    // 1 after it and nothing read past the unit.
    bool endedAtStopBit = false;
    uint32_t picSizeInMbs = 0;
};

class H264ParseDriver {
public:
    explicit H264ParseDriver(EPacketType framing);
    // Feeds one packet; returns 0 or the code that ended it (the rest of the packet
    // is discarded, as the decoder does).
    int feed(Bytes packet);
    // Called after each slice header that was read whole, with the centre filled.
    std::function<void(const CParamCenter&, const CAnalyzer&)> onSliceHeader;
    // Called after each macroblock is parsed, with its record and QP.
    std::function<void(const MacroBlock&, int qp)> onMacroblock;

    CParamCenter center;
    std::vector<SliceReport> slices;
    int activations = 0;

private:
    int decodeOne();
    // The slice's first macroblock, checked against the picture, and the count up to
    // the picture's end; starts the slice in the neighbour map.
    int beginSlice(uint32_t& addr, int& remaining);
    // The macroblock loop of a CAVLC slice, skip runs included.
    int parseCavlcSlice(SliceReport& report);
    int parseCabacSlice(SliceReport& report);

    std::unique_ptr<CNALReader> m_reader;
    std::unique_ptr<CAnalyzerCAVLC> m_analyzer;
    std::unique_ptr<CAnalyzerCABAC> m_cabac;
    bool m_ready = false;  // a valid SPS and PPS pair is active
    std::unique_ptr<CMBMapAndHistory> m_map;
    MacroBlock m_mb;
    int m_sliceCounter = 0;
    std::vector<Bytes> m_packets;
};

} // namespace com::morvane::h264::testkit
