#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "FTypeThread.h"

namespace FSpace {

// Large blocks kept for the next ones of about their size. A block of a
// megabyte from the general allocator comes back as fresh pages each time
// (the heap is trimmed when it is freed), and faulting those in costs the
// writer more than filling them.
//
// Bounds: at most maxBlocks blocks and maxBytes bytes; a block smaller than
// minimum is not kept.
//
// Threads: any; keep may run on another thread than take.
class FComBlockShelf {
public:
    FComBlockShelf(size_t maxBlocks, long maxBytes, long minimum);
    FComBlockShelf(const FComBlockShelf&) = delete;
    FComBlockShelf& operator=(const FComBlockShelf&) = delete;

    // The smallest kept block of at least count bytes and at most twice
    // that, so that a small use does not hold a large block; among equals
    // the one kept last, whose pages are likeliest still in the cache. Null
    // when none fits.
    std::unique_ptr<unsigned char[]> take(long count);
    // Keeps a block of which count bytes are known to fit; the oldest make
    // room, since the sizes used last are the likeliest next. A block too
    // small or too large for the bounds is freed.
    void keep(std::unique_ptr<unsigned char[]> block, long count);
    void clear();

    size_t blocks() const;
    long bytes() const;

private:
    struct Kept {
        std::unique_ptr<unsigned char[]> data;
        long capacity = 0;
    };
    const size_t m_maxBlocks;
    const long m_maxBytes;
    const long m_minimum;
    mutable FMutex m_lock;
    std::vector<Kept> m_kept GUARDED_BY(m_lock);  // oldest first
    long m_bytes GUARDED_BY(m_lock) = 0;
};

}  // namespace FSpace
