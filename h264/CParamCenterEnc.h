#pragma once

// The encoder's parameter centre: the shared SPS/PPS/slice-header record plus the
// caller's configuration and the values the slice threads set per picture and
// per macroblock. Written by the encoder's frame loop between pictures and by
// each slice thread for its own macroblock (lambda); read by motion estimation.

#include "CParamCenter.h"
#include "IFCodec.h"

namespace com::morvane::h264 {

class CParamCenterEnc : public CParamCenter {
public:
    CParamCenterEnc() = default;
    ~CParamCenterEnc() override = default;

    // The reference-list indices [first, end) that motion estimation searches:
    // every active reference with one temporal layer, else only the picture's
    // reference choice.
    virtual void getRefPicIdx(int& first, int& end) const
    {
        if (parameters.nTemporalLayers <= 1) {
            first = 0;
            end = num_ref_idx_l0_active;
        } else {
            first = referenceChoice;
            end = referenceChoice + 1;
        }
    }

    SEncAdvancedParam parameters;
    int lambda = 0;           // the current macroblock's rate-distortion weight
    int referenceChoice = 0;  // reference index of the current P picture
};

} // namespace com::morvane::h264
