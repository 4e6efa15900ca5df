#pragma once

// Changes chosen slice-header fields of a real stream and keeps its slice data: the
// header is read with the codec's own parser, written again with the change, and the
// rest of the slice's bits follow unchanged.

#include <functional>

#include "H264BitWriter.h"
#include "H264ParamSetWriter.h"

namespace com::morvane::h264::testkit {


// Rewrites the slice NAL unit `slice` (bare, emulation prevention removed) of a stream
// whose active SPS and PPS are the bare NAL units `sps` and `pps`. Returns an empty
// unit when the slice header cannot be read.
Bytes rewriteSliceHeader(const Bytes& sps, const Bytes& pps, const Bytes& slice,
                         const std::function<void(SliceFields&)>& change);
// The same, the header written for the PPS writtenPps (a rewritten form of pps, for
// instance with weighted bi-prediction switched on).
Bytes rewriteSliceHeader(const Bytes& sps, const Bytes& pps, const Bytes& writtenPps, const Bytes& slice,
                         const std::function<void(SliceFields&)>& change);
// The PPS with every field as parsed, then changed.
Bytes rewritePps(const Bytes& sps, const Bytes& pps, const std::function<void(PpsFields&)>& change);

} // namespace com::morvane::h264::testkit
