#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "FComBlockShelf.h"

namespace FSpace {

// A block handed to a transporter before all of its bytes are written, so
// that its front goes out while its writer is still making the rest (the
// package link encrypting a large package). The writer fills it front to
// back and publishes how far it got; the transporter sends no further. Held
// by both through a shared pointer: either may let go first.
//
// Threads: one writer (publish, finish, abandon); any number of readers.
class FComFillingBlock {
public:
    // Takes over size bytes made with array new, of which the first ready
    // are final. With a shelf the bytes go onto it when the last holder
    // lets go.
    FComFillingBlock(std::unique_ptr<unsigned char[]> data, long size, long ready,
                     std::shared_ptr<FComBlockShelf> shelf = nullptr);
    ~FComFillingBlock();
    FComFillingBlock(const FComFillingBlock&) = delete;
    FComFillingBlock& operator=(const FComFillingBlock&) = delete;

    const unsigned char* data() const { return m_data.get(); }
    long size() const { return m_size; }

    // Writer: the first ready bytes are final (a smaller count than before
    // is ignored). finish publishes them all.
    void publish(long ready);
    void finish() { publish(m_size); }
    // Writer: the bytes not yet published never come; a transporter that
    // meets them fails its connection, whose stream they would break.
    void abandon();

    // Bytes final so far.
    long ready() const { return m_ready.load(std::memory_order_acquire); }
    bool abandoned() const { return m_abandoned.load(std::memory_order_acquire); }

    // Reader: waits up to timeoutMs until at least want bytes (at most the
    // size) are final or the block is abandoned; returns ready(). Meant for
    // one reader at a time: the writer wakes it only at want.
    long waitReady(long want, unsigned int timeoutMs);

    // The bytes back to a writer whose block no transporter took (null when
    // another holder shares it).
    static std::unique_ptr<unsigned char[]> takeBack(std::shared_ptr<FComFillingBlock>& block);

private:
    std::unique_ptr<unsigned char[]> m_data;
    const long m_size;
    const std::shared_ptr<FComBlockShelf> m_shelf;
    std::atomic<long> m_ready;
    std::atomic<bool> m_abandoned{false};
    std::mutex m_lock;
    std::condition_variable m_changed;  // m_lock
    long m_wanted = 0;                  // m_lock; 0 while nobody waits
};

}  // namespace FSpace
