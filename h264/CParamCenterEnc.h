#pragma once

// The encoder's parameter centre: the shared SPS/PPS/slice record of CParamCenter
// plus the caller's configuration, the performance-level presets, the checks made
// at Init, the parameter-set values the encoder writes and what is re-derived when
// parameters change at run time. Owned by the encoder; its slice threads read it
// while a picture is coded (lambda is the only member they write, each band in its
// own thread's copy).

#include <cstdint>
#include <memory>

#include "CParamCenter.h"
#include "IFCodec.h"

namespace com::morvane::h264 {

class CDeblockFilter;

// One performance level: seven integers (columns 0-6) and six flags.
struct SPerfParamsRow {
    int nIntra16x16Check;   // col 0
    int nIntra16x16Fast;    // col 1
    int nIntra4x4Fast;      // col 2
    int nMETermThreshold;   // col 3
    int nIntraThreshold;    // col 4
    int nQP;                // col 5
    int searchSamples;      // col 6, full samples
    bool bPerfFlag;         // flag 0
    bool partitions16x8;    // flags 1 and 2: abMBModes[2] and [3]
    bool partitions8x8;     // flag 3: abMBModes[4]
    bool intraInP;          // flag 4: abMBModes[8]
    bool bDeblocking;       // flag 5
};

class CParamCenterEnc : public CParamCenter {
public:
    static const SPerfParamsRow PerfParams_[10];
    static constexpr int kMinSize = 2;
    static constexpr int kMaxSize = 8192;

    CParamCenterEnc();
    ~CParamCenterEnc() override;

    // Row min(level, 9) except the deblocking flag, then recalcDerivedParams.
    // Returns true when a value the SPS or PPS carries changed.
    bool setPerfParams(unsigned level);
    // Copies the tunable fields under checkEncParam's clamps, then recalcDerivedParams;
    // true when a value the SPS or PPS carries changed.
    bool setPerfParams(const SEncPerfParams& p);
    void getPerfParams(SEncPerfParams& out) const;
    void setQP(int qp);
    // nPFrameNum and the frame_num / POC widths derived from it; true when the
    // frame_num width changed.
    bool setPFrameNum(unsigned n);

    // Completes the parameters in place; throws 0x4202F for a bad size and 0x2000
    // for a bad framing.
    void checkEncParam();
    // The SPS, PPS and slice defaults from the parameters.
    void loadDefaultPS();
    // After a run-time change; true when a value the SPS or PPS carries changed
    // (level_idc then re-derived).
    bool recalcDerivedParams();
    // The lowest Table A-1 level at or above startIdc that holds the padded picture at
    // dFrameRate with nRefFrameNum references; the last level when none does.
    uint8_t deriveLevelIdc(uint8_t startIdc) const;

    void initDeblockingFilter();
    void releaseDeblockingFilter();

    // The list-0 index range motion estimation searches: all active references with
    // one temporal layer, otherwise exactly the reference choice.
    virtual void getRefPicIdx(int& first, int& end) const;

    // frame_num / POC width in bits for a GOP of n P pictures.
    static int log2MaxFrameNum(int n);

    SEncAdvancedParam parameters;
    // The rate-distortion weight of the macroblock being coded. Every band codes its
    // own macroblocks on its own thread at the same time, so each thread has its own.
    static thread_local int lambda;
    int referenceChoice = 0;

private:
    // The values that make up the SPS and PPS the encoder writes, to tell a change.
    struct SParamSetKey {
        int log2MaxFrameNum;
        int refFrames;
        int l0Default;
        bool constrainedIntra;
        friend bool operator==(const SParamSetKey&, const SParamSetKey&) = default;
    };
    SParamSetKey paramSetKey() const;
    void deriveFrameNumWidth();
    void deriveDeblockingIdc();
    // The level the size alone selects (the macroblock count of the unpadded size).
    uint8_t sizeLevelIdc() const;

    std::unique_ptr<CDeblockFilter> m_filter;
};

} // namespace com::morvane::h264
