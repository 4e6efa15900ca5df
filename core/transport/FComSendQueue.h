#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "FComFillingBlock.h"
#include "FTypeThread.h"

namespace FSpace {

// The bytes a transporter has still to send, kept as a short list of blocks
// in order. A large block handed over stays the block it is: it is neither
// copied nor grown into one contiguous block with what is queued before it.
// Small writes are copied into a shared tail block so that the list stays
// short. A block still being filled is readable only as far as its writer
// has published: nothing behind it is read before it. Every operation holds
// the queue's (recursive) lock; lock()/unlock() let a caller hold it across
// several.
class FComSendQueue {
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        // Set instead of data for a block still being filled.
        std::shared_ptr<FComFillingBlock> filling;
        long capacity = 0;
        long end = 0;
        // Made here for copied bytes; a handed-over block goes back to the
        // allocator (see m_retired).
        bool ours = false;
        const unsigned char* bytes() const { return filling ? filling->data() : data.get(); }
        // The end of what may be read now.
        long readyEnd() const { return filling ? std::min(end, filling->ready()) : end; }
    };

public:
    // Handed-over blocks shorter than this are copied into the tail block.
    static constexpr long AdoptMinimum = 4096;
    // Smallest tail block made for copied bytes.
    static constexpr long TailBlock = 8192;
    // Most drained blocks, and bytes in them, kept for reuse.
    static constexpr long SpareBlocks = 8;
    static constexpr long SpareBytes = 2 * 1024 * 1024;
    // Copies at least this long are worth making outside every lock (stage).
    static constexpr long StageMinimum = 16384;

    // Bytes copied into a block of their own by stage, not yet queued.
    class Staged {
    public:
        Staged() = default;
        long size() const { return m_block.end; }

    private:
        friend class FComSendQueue;
        Block m_block;
    };

    FComSendQueue() = default;
    FComSendQueue(const FComSendQueue&) = delete;
    FComSendQueue& operator=(const FComSendQueue&) = delete;

    void lock() const ACQUIRE(m_lock) { m_lock.lock(); }
    void unlock() const RELEASE(m_lock) { m_lock.unlock(); }

    // Copies length bytes to the end; the caller keeps its bytes.
    void write(const unsigned char* data, long length);
    // Takes over a block of length bytes made with array new and nulls the
    // caller's pointer.
    void write(unsigned char** block, long length);
    // Queues a block that its writer is still filling; its size counts as
    // unread at once.
    void write(const std::shared_ptr<FComFillingBlock>& block);
    // Copies length bytes into a block of their own (a kept drained block
    // that holds them, else a new one) without holding the lock while it
    // copies, so that a sender is not kept waiting by a large copy. append
    // queues them at the end; a Staged dropped instead frees its block.
    Staged stage(const unsigned char* data, long length);
    void append(Staged& staged);
    // Hands the caller a block it owns (array delete) of at most maximum
    // bytes from the front, of those readable now. A front block that is
    // exactly that much is handed over itself.
    void read(unsigned char** out, long maximum, long& got);
    // Every byte readable now, for the caller (array delete); null when none.
    unsigned char* takeAll(long& count);
    // Drops up to count bytes from the front; returns the number dropped.
    long consume(long count);
    // Drops every byte.
    void clear();
    long UnreadSize() const;
    bool isEmpty() const { return UnreadSize() == 0; }
    // The unread bytes that may be read now.
    long ReadySize() const;
    // The block being filled that holds up reading (null when none does),
    // with the read position in it.
    std::shared_ptr<FComFillingBlock> FillingFront(long& position) const;
    // Number of blocks holding bytes; for tests.
    long BlockCount() const;
    // Describes up to maxBytes unread bytes from the front in at most
    // maxPieces pieces; returns the number of pieces. They stay valid until
    // the next read, consume, takeAll or clear: the caller holds lock().
    int gather(iovec* pieces, int maxPieces, long maxBytes) const;
    // gather for a sender that passes the pieces on without holding the
    // lock, so that writers are not kept waiting by the socket. The pieces
    // stay valid until endSend, even through a clear meanwhile; endSend
    // drops the sent bytes (unless a clear dropped them already). One sender
    // at a time, and no read, consume or takeAll between the two.
    int beginSend(iovec* pieces, int maxPieces, long maxBytes);
    void endSend(long sent);

private:
    struct SCOPED_CAPABILITY Guard {
        explicit Guard(const FComSendQueue& queue) ACQUIRE(queue.m_lock) : m_queue(queue) { m_queue.lock(); }
        ~Guard() RELEASE() { m_queue.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        const FComSendQueue& m_queue;
    };

    // The smallest kept block of at least length bytes, taken out of the
    // kept ones; a block without data when none holds them.
    Block takeSpareLocked(long length) REQUIRES(m_lock);
    static Block newBlock(long length);
    long copyOutLocked(unsigned char* out, long count) REQUIRES(m_lock);
    long readyLocked() const REQUIRES(m_lock);
    long consumeLocked(long count) REQUIRES(m_lock);
    void keepSpareLocked(Block& block) REQUIRES(m_lock);

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    std::deque<Block> m_blocks GUARDED_BY(m_lock);
    long m_pos GUARDED_BY(m_lock) = 0;  // read position in the front block
    long m_unread GUARDED_BY(m_lock) = 0;
    bool m_sending GUARDED_BY(m_lock) = false;
    // Blocks a clear dropped while a sender was using them.
    std::deque<Block> m_dropped GUARDED_BY(m_lock);
    bool m_clearedWhileSending GUARDED_BY(m_lock) = false;
    // Drained blocks of our own kept for the next copied writes they can hold: a caller
    // that sends large amounts again and again gets warm pages instead of
    // fresh blocks. Bounded in number and bytes.
    std::deque<Block> m_spares GUARDED_BY(m_lock);
    long m_spareBytes = 0;
    // The last drained handed-over block, freed when the next block is
    // handed over: its owner has made the next one by then, so the two
    // alternate in memory the allocator keeps, instead of one block freed
    // and its pages returned before every new one.
    std::unique_ptr<unsigned char[]> m_retired;
    // The same for the last drained block that was filled while queued.
    std::shared_ptr<FComFillingBlock> m_retiredFilling;
};

}  // namespace FSpace
