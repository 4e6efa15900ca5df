#include "FComFillingBlock.h"

#include <algorithm>
#include <chrono>

namespace FSpace {

FComFillingBlock::FComFillingBlock(std::unique_ptr<unsigned char[]> data, long size, long ready,
                                   std::shared_ptr<FComBlockShelf> shelf)
    : m_data(std::move(data)),
      m_size(size > 0 ? size : 0),
      m_shelf(std::move(shelf)),
      m_ready(std::clamp(ready, 0L, m_size))
{
}

FComFillingBlock::~FComFillingBlock()
{
    if (m_shelf && m_data) {
        m_shelf->keep(std::move(m_data), m_size);
    }
}

void FComFillingBlock::publish(long ready)
{
    ready = std::min(ready, m_size);
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (ready <= m_ready.load(std::memory_order_relaxed)) {
            return;
        }
        m_ready.store(ready, std::memory_order_release);
        // Only a reader's own mark wakes it: a send per published piece would
        // cost more than it saves.
        wake = m_wanted > 0 && ready >= m_wanted;
    }
    // Outside the lock: a reader woken under it would only block on it
    // again, and be woken a second time by the unlock.
    if (wake) {
        m_changed.notify_all();
    }
}

void FComFillingBlock::abandon()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_abandoned.store(true, std::memory_order_release);
    }
    m_changed.notify_all();
}

long FComFillingBlock::waitReady(long want, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_wanted = std::clamp(want, 1L, std::max(m_size, 1L));
    m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return m_ready.load(std::memory_order_relaxed) >= m_wanted || m_abandoned.load(std::memory_order_relaxed);
    });
    m_wanted = 0;
    return m_ready.load(std::memory_order_acquire);
}

std::unique_ptr<unsigned char[]> FComFillingBlock::takeBack(std::shared_ptr<FComFillingBlock>& block)
{
    if (!block || block.use_count() != 1) {
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> data = std::move(block->m_data);
    block.reset();
    return data;
}

}  // namespace FSpace
