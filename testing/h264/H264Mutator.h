#pragma once

// Seeded damage to a stream of bare NAL units (framing 0): bit flips, a truncated
// unit, a dropped slice, picture or parameter set. The same seed always gives the
// same damage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

struct Mutation {
    enum Kind { BitFlips, Truncate, DropSlice, DropPicture, DropParamSet } kind = BitFlips;
    std::size_t firstUnit = 0;  // index of the first damaged or dropped unit in the input
    std::size_t lastUnit = 0;   // and of the last
    std::string describe() const;
};

std::vector<Bytes> mutateStream(const std::vector<Bytes>& plainUnits, uint32_t seed, Mutation* what = nullptr);

} // namespace com::morvane::h264::testkit
