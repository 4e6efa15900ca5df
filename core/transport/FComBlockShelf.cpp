/*
 * Holds freed blocks for reuse under one lock: keep adds a block at the end of m_kept and pushes
 * out the oldest ones when a bound would be passed, and take removes the best fit. m_bytes is the
 * sum of the kept capacities, so each change to the list adjusts it under the same lock.
 */
#include "FComBlockShelf.h"

#include <utility>

namespace FSpace {

FComBlockShelf::FComBlockShelf(size_t maxBlocks, long maxBytes, long minimum)
    : m_maxBlocks(maxBlocks), m_maxBytes(maxBytes), m_minimum(minimum)
{
}

std::unique_ptr<unsigned char[]> FComBlockShelf::take(long count)
{
    FLockGuard<FMutex> guard(m_lock);
    size_t best = m_kept.size();
    // Running from newest to oldest with a strict comparison lets the newest of equal blocks win.
    // For a count of 1000, capacities from 1000 to 2001 qualify, as 2001 / 2 rounds down to 1000.
    for (size_t at = m_kept.size(); at-- > 0;) {
        const long capacity = m_kept[at].capacity;
        if (capacity >= count && capacity / 2 <= count &&
            (best == m_kept.size() || capacity < m_kept[best].capacity)) {
            best = at;
        }
    }
    if (best == m_kept.size()) {
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> block = std::move(m_kept[best].data);
    m_bytes -= m_kept[best].capacity;
    m_kept.erase(m_kept.begin() + static_cast<long>(best));
    return block;
}

void FComBlockShelf::keep(std::unique_ptr<unsigned char[]> block, long count)
{
    if (!block || count < m_minimum || count > m_maxBytes || m_maxBlocks == 0) {
        return;
    }
    // Freed outside the lock: a taker must not wait for the pages' return.
    std::vector<Kept> dropped;
    {
        FLockGuard<FMutex> guard(m_lock);
        size_t first = 0;
        // Ends at the latest with nothing left, when m_bytes is 0 and count fits by the check
        // above. With maxBlocks 4 and four kept, one goes, which leaves room for the new block.
        while (first < m_kept.size() &&
               (m_kept.size() - first >= m_maxBlocks || m_bytes + count > m_maxBytes)) {
            m_bytes -= m_kept[first].capacity;
            ++first;
        }
        dropped.assign(std::make_move_iterator(m_kept.begin()),
                       std::make_move_iterator(m_kept.begin() + static_cast<long>(first)));
        m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<long>(first));
        m_kept.push_back(Kept{std::move(block), count});
        m_bytes += count;
    }
}

void FComBlockShelf::clear()
{
    std::vector<Kept> dropped;
    // Taken after dropped is declared, so it is released first and the blocks are freed without
    // the lock.
    FLockGuard<FMutex> guard(m_lock);
    dropped.swap(m_kept);
    m_bytes = 0;
}

size_t FComBlockShelf::blocks() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_kept.size();
}

long FComBlockShelf::bytes() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_bytes;
}

}  // namespace FSpace
