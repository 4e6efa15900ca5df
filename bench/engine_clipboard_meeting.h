#pragma once

// A controller and a sharer in a loopback meeting with the product's
// permission policy (the engine suites' meeting), the sharer granted to the
// controller: the clipboard case of the engine benchmark. A file of its own
// because the meeting's session helpers and the channel reader's scripted
// session cannot share one translation unit.

#include <memory>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace::Bench {

class ClipboardMeeting {
public:
    // Null when the meeting could not be set up.
    static std::unique_ptr<ClipboardMeeting> open();
    virtual ~ClipboardMeeting() = default;
    // The controller sends data to the sharer; true once the sharer's
    // grabber was given clipboards of that size count times in all, false
    // when the meeting's wait runs out first.
    virtual bool sendAndWait(const FRef<TFBinary<unsigned char>>& data, long count) = 0;
};

}  // namespace FSpace::Bench
