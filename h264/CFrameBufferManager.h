#pragma once

// Reference-counted, aligned memory blocks for picture planes. Two 32-bit words
// in front of the returned address hold the front size (at -8) and the count
// (at -4). Blocks come zeroed, so a picture that reads samples or motion never
// written reads the same values every time. Not thread-safe: a block belongs to
// one codec instance.

#include <cstdint>

namespace com::morvane::h264 {

class CFrameBufferManager {
public:
    // size bytes aligned to max(alignment, 8), count 1; raises 0x1000 when memory
    // is exhausted.
    static unsigned char* allocate(unsigned size, unsigned alignment);
    // Null is ignored by both.
    static void addRef(unsigned char* block);
    static void decRef(unsigned char* block);
    static int32_t refCount(const unsigned char* block);
};

} // namespace com::morvane::h264
