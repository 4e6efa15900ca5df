// The 408-byte header of a monitor thumbnail, followed on the wire by the
// serialized surface: total size, thumbnail size, up to 16 monitor entries
// (external id, whole-desktop flag, rectangle in thumbnail pixels), the
// entry count, the shared monitor's external id and the header size.
// Little-endian 32-bit fields.
#pragma once

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FWinTypes.h"

namespace FSpace {

class FEngineMonitorHeader {
public:
    static constexpr int kSize = 408;
    static constexpr int kMaxMonitors = 16;

    struct Entry {
        int32_t externalId = 0;
        bool wholeDesktop = false;
        FWinRect rect{0, 0, 0, 0};
    };

    // All rectangles (0, 0, 0, 0), header size 408.
    FEngineMonitorHeader();

    // Stores 408 + the data's size as the total and answers a new buffer of
    // the header bytes followed by the data.
    FRef<TFBinary<unsigned char>> MergeWithData(FRef<TFBinary<unsigned char>> data);
    // Fills this header from the first 408 bytes of any buffer that long and
    // answers the surface bytes: from the received header size (clamped to
    // the buffer) on, the total minus the header size of them (a negative
    // count counts back from the end), cut to the buffer. Empty when the
    // buffer is shorter than 408 bytes (the header unchanged) or than the
    // received total, or when no byte is left.
    FRef<TFBinary<unsigned char>> GetData(FRef<TFBinary<unsigned char>> data);

    void write(unsigned char* out) const;  // kSize bytes
    void read(const unsigned char* in);    // kSize bytes

    int32_t totalSize = kSize;
    int32_t width = 0;
    int32_t height = 0;
    Entry monitors[kMaxMonitors];
    int32_t count = 0;
    int32_t sharedMonitor = 0;
    int32_t headerSize = kSize;
};

}  // namespace FSpace
