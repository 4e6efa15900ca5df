#pragma once

// Rewrites slice headers across a whole stream of bare NAL units (framing 0): each
// slice is handed to the change with the index of its picture (a picture begins
// with first_mb_in_slice 0), and written again with the header rewriter.

#include <functional>
#include <vector>

#include "H264BitWriter.h"
#include "H264ParamSetWriter.h"

namespace com::morvane::h264::testkit {

// Empty when a slice header cannot be read.
std::vector<Bytes> rewriteSlices(const std::vector<Bytes>& plainUnits,
                                 const std::function<void(int picture, SliceFields&)>& change);

} // namespace com::morvane::h264::testkit
