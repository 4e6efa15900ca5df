// The pasteboard exchange as the grabber uses it: a version that grows with
// every local clipboard change, the serialized clipboard of a version, and
// writing a received one. This stand-in has no clipboard: its version stays
// 0, it has no data and drops what it is given.
#pragma once

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace::Tal {

class system_pasteboard {
public:
    virtual ~system_pasteboard() = default;
    virtual uint64_t getPasteboardVersion() { return 0; }
    virtual FRef<TFBinary<unsigned char>> getPasteboardData(uint64_t /*version*/)
    {
        return FRef<TFBinary<unsigned char>>();
    }
    virtual void writeDataToPasteboard(FRef<TFBinary<unsigned char>> /*data*/) {}
};

}  // namespace FSpace::Tal
