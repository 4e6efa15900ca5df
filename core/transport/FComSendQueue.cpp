/*
 * Queues outgoing bytes as heap blocks and feeds them to a sender. Writers copy into the tail
 * block, hand over a whole block or queue one that is still being filled; reading starts at m_pos
 * in the front block and stops at the first block not fully published. m_unread counts queued
 * bytes whether published or not, so code that adds or drops bytes has to keep it in step with
 * m_blocks. Drained blocks become spares, wait in a retired slot or are freed. A send is
 * beginSend, the transfer without the lock, then endSend.
 */
#include "FComSendQueue.h"

#include <algorithm>
#include <cstring>

namespace FSpace {

void FComSendQueue::write(const unsigned char* data, long length)
{
    if (data == nullptr || length <= 0) {
        return;
    }
    Guard guard(*this);
    if (!m_blocks.empty()) {
        Block& tail = m_blocks.back();
        // Handed-over and filling blocks are queued with capacity equal to end, so their room is 0
        // and nothing is copied into them. In a block of 8192 holding 8000 bytes, 100 more fit,
        // but 200 go to another block. Bytes land behind end, so pieces already described to a
        // sender do not change.
        const long room = tail.capacity - tail.end;
        if (room >= length) {
            std::memcpy(tail.data.get() + tail.end, data, static_cast<size_t>(length));
            tail.end += length;
            m_unread += length;
            return;
        }
    }
    Block block = takeSpareLocked(length);
    if (!block.data) {
        block = newBlock(length);
    }
    std::memcpy(block.data.get(), data, static_cast<size_t>(length));
    block.end = length;
    m_blocks.push_back(std::move(block));
    m_unread += length;
}

FComSendQueue::Block FComSendQueue::takeSpareLocked(long length)
{
    // The smallest kept block that holds the bytes.
    auto best = m_spares.end();
    for (auto at = m_spares.begin(); at != m_spares.end(); ++at) {
        // For 10000 bytes and spares of 8192, 65536 and 16384, this picks 16384.
        if (at->capacity >= length && (best == m_spares.end() || at->capacity < best->capacity)) {
            best = at;
        }
    }
    Block block;
    if (best != m_spares.end()) {
        block = std::move(*best);
        m_spareBytes -= block.capacity;
        m_spares.erase(best);
    }
    return block;
}

FComSendQueue::Block FComSendQueue::newBlock(long length)
{
    Block block;
    // A 100-byte write gets a block of 8192, leaving 8092 for later small writes; a 20000-byte one
    // gets exactly 20000.
    block.capacity = std::max(length, TailBlock);
    block.data.reset(new unsigned char[static_cast<size_t>(block.capacity)]);
    block.ours = true;
    return block;
}

FComSendQueue::Staged FComSendQueue::stage(const unsigned char* data, long length)
{
    Staged staged;
    if (data == nullptr || length <= 0) {
        return staged;
    }
    {
        Guard guard(*this);
        staged.m_block = takeSpareLocked(length);
    }
    if (!staged.m_block.data) {
        staged.m_block = newBlock(length);
    }
    std::memcpy(staged.m_block.data.get(), data, static_cast<size_t>(length));
    staged.m_block.end = length;
    return staged;
}

void FComSendQueue::append(Staged& staged)
{
    if (!staged.m_block.data || staged.m_block.end <= 0) {
        return;
    }
    Guard guard(*this);
    m_unread += staged.m_block.end;
    m_blocks.push_back(std::move(staged.m_block));
    // The move empties data but leaves the numbers, so without this reset size() would still
    // report the old length.
    staged.m_block = Block();
}

void FComSendQueue::write(unsigned char** block, long length)
{
    if (block == nullptr) {
        return;
    }
    // Ownership passes before the length checks, so the caller's block is freed even when nothing
    // is queued.
    std::unique_ptr<unsigned char[]> taken(*block);
    *block = nullptr;
    if (!taken || length <= 0) {
        return;
    }
    if (length < AdoptMinimum) {
        write(taken.get(), length);
        return;
    }
    // Declared before the guard, so the old block is freed after the lock is released.
    std::unique_ptr<unsigned char[]> retired;
    Guard guard(*this);
    Block kept;
    kept.data = std::move(taken);
    kept.capacity = length;
    kept.end = length;
    m_blocks.push_back(std::move(kept));
    m_unread += length;
    retired = std::move(m_retired);
}

void FComSendQueue::write(const std::shared_ptr<FComFillingBlock>& block)
{
    if (!block || block->size() <= 0) {
        return;
    }
    std::shared_ptr<FComFillingBlock> retired;
    Guard guard(*this);
    Block kept;
    kept.filling = block;
    kept.capacity = block->size();
    kept.end = block->size();
    m_blocks.push_back(std::move(kept));
    m_unread += block->size();
    retired = std::move(m_retiredFilling);
}

long FComSendQueue::copyOutLocked(unsigned char* out, long count)
{
    long copied = 0;
    long pos = m_pos;
    for (const Block& block : m_blocks) {
        if (copied >= count) {
            break;
        }
        // Read once: a writer may publish more meanwhile.
        const long readyEnd = block.readyEnd();
        // With m_pos 10, a front block of 100 bytes and a count of 150, 90 bytes come from the
        // front and 60 from the next block.
        const long n = std::min(readyEnd - pos, count - copied);
        if (n <= 0) {
            break;
        }
        std::memcpy(out + copied, block.bytes() + pos, static_cast<size_t>(n));
        copied += n;
        if (readyEnd < block.end) {
            break;
        }
        pos = 0;
    }
    return copied;
}

long FComSendQueue::readyLocked() const
{
    long ready = 0;
    long pos = m_pos;
    for (const Block& block : m_blocks) {
        const long readyEnd = block.readyEnd();
        ready += std::max(0L, readyEnd - pos);
        if (readyEnd < block.end) {
            break;
        }
        pos = 0;
    }
    return ready;
}

long FComSendQueue::ReadySize() const
{
    Guard guard(*this);
    return readyLocked();
}

std::shared_ptr<FComFillingBlock> FComSendQueue::FillingFront(long& position) const
{
    Guard guard(*this);
    long pos = m_pos;
    for (const Block& block : m_blocks) {
        if (block.readyEnd() < block.end) {
            // This is m_pos only when the unfinished block is at the front; behind fully published
            // blocks it is 0. When null is returned, position is left as it was.
            position = pos;
            return block.filling;
        }
        pos = 0;
    }
    return nullptr;
}

long FComSendQueue::consumeLocked(long count)
{
    long dropped = 0;
    while (dropped < count && !m_blocks.empty()) {
        Block& front = m_blocks.front();
        const long n = std::min(front.end - m_pos, count - dropped);
        m_pos += n;
        dropped += n;
        if (m_pos >= front.end) {
            keepSpareLocked(front);
            m_blocks.pop_front();
            m_pos = 0;
        }
    }
    m_unread -= dropped;
    return dropped;
}

void FComSendQueue::keepSpareLocked(Block& block)
{
    if (block.filling) {
        m_retiredFilling = std::move(block.filling);
        return;
    }
    if (!block.ours) {
        m_retired = std::move(block.data);
        return;
    }
    // Past either limit the block is left as it is, and the pop in consumeLocked frees it. A block
    // larger than SpareBytes is therefore never kept.
    if (static_cast<long>(m_spares.size()) >= SpareBlocks || m_spareBytes + block.capacity > SpareBytes) {
        return;
    }
    m_spareBytes += block.capacity;
    block.end = 0;
    m_spares.push_back(std::move(block));
}

void FComSendQueue::read(unsigned char** out, long maximum, long& got)
{
    if (out == nullptr || maximum <= 0) {
        return;
    }
    Guard guard(*this);
    const long n = std::min(maximum, readyLocked());
    // Only an untouched block taken whole can be handed over, because the caller frees it from its
    // start with array delete. A filling block has shared ownership and must be copied.
    if (n > 0 && m_pos == 0 && m_blocks.front().end == n && !m_blocks.front().filling) {
        *out = m_blocks.front().data.release();
        got = n;
        m_blocks.pop_front();
        m_unread -= n;
        return;
    }
    // With nothing readable the caller still gets a one-byte block to free, and got is 0.
    unsigned char* block = new unsigned char[static_cast<size_t>(n > 0 ? n : 1)];
    copyOutLocked(block, n);
    consumeLocked(n);
    *out = block;
    got = n;
}

unsigned char* FComSendQueue::takeAll(long& count)
{
    Guard guard(*this);
    count = readyLocked();
    if (count <= 0) {
        count = 0;
        // Unread bytes that are not ready wait on an unfinished block and must stay. Only an empty
        // queue is cleared, which also releases its spare and retired blocks.
        if (m_unread == 0) {
            clear();
        }
        return nullptr;
    }
    unsigned char* out = nullptr;
    read(&out, count, count);
    return out;
}

long FComSendQueue::consume(long count)
{
    if (count <= 0) {
        return 0;
    }
    Guard guard(*this);
    return consumeLocked(count);
}

void FComSendQueue::clear()
{
    Guard guard(*this);
    if (m_sending) {
        // Moving a Block leaves its heap memory at the same address, so the pieces a sender holds
        // stay valid.
        for (Block& block : m_blocks) {
            m_dropped.push_back(std::move(block));
        }
        m_clearedWhileSending = true;
    }
    m_blocks.clear();
    m_pos = 0;
    m_unread = 0;
    m_spares.clear();
    m_spareBytes = 0;
    m_retired.reset();
    m_retiredFilling.reset();
}

long FComSendQueue::UnreadSize() const
{
    Guard guard(*this);
    return m_unread;
}

long FComSendQueue::BlockCount() const
{
    Guard guard(*this);
    return static_cast<long>(m_blocks.size());
}

int FComSendQueue::gather(iovec* pieces, int maxPieces, long maxBytes) const
{
    Guard guard(*this);
    int count = 0;
    long total = 0;
    long pos = m_pos;
    for (const Block& block : m_blocks) {
        if (count >= maxPieces || total >= maxBytes) {
            break;
        }
        // Read once: a writer may publish more meanwhile.
        const long readyEnd = block.readyEnd();
        const long n = std::min(readyEnd - pos, maxBytes - total);
        if (n <= 0) {
            break;
        }
        pieces[count].iov_base = const_cast<unsigned char*>(block.bytes()) + pos;
        pieces[count].iov_len = static_cast<size_t>(n);
        ++count;
        total += n;
        if (readyEnd < block.end) {
            break;
        }
        pos = 0;
    }
    return count;
}

int FComSendQueue::beginSend(iovec* pieces, int maxPieces, long maxBytes)
{
    Guard guard(*this);
    m_sending = true;
    m_clearedWhileSending = false;
    return gather(pieces, maxPieces, maxBytes);
}

void FComSendQueue::endSend(long sent)
{
    std::deque<Block> dropped;
    {
        Guard guard(*this);
        m_sending = false;
        // If 500 bytes were sent but a clear came in between, 300 bytes written since then would
        // now be at the front, and consuming 500 would drop them unsent. A sent of 0 or less drops
        // nothing.
        if (!m_clearedWhileSending && sent > 0) {
            consumeLocked(sent);
        }
        m_clearedWhileSending = false;
        // The swapped-out blocks are freed when dropped goes out of scope, after the lock is
        // released.
        dropped.swap(m_dropped);
    }
}

}  // namespace FSpace
