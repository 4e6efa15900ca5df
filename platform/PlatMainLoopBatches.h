// Items for the main loop, handed over in batches: one posted job runs every
// item added while it was still the last job queued. Items keep their order
// among themselves and against every other job of the loop, as if each had
// been posted alone, but a burst from another thread costs one post (and at
// most one wake-up of the loop) instead of one per item.
//
// Threads: add from any thread; items run on the loop's thread.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PlatLog.h"
#include "PlatMainLoop.h"

namespace FSpace::Platform {

template <class Item>
class PlatMainLoopBatches {
public:
    // Queues `item` for `run(item)` on the installed loop, after everything
    // queued before; false when no loop takes it. `run` is copied once per
    // batch and lives until the batch has run.
    template <class Run>
    bool add(Item item, const Run& run)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_open) {
            const auto loop = m_open->loop.lock();
            std::lock_guard<std::mutex> items(m_open->lock);
            if (!m_open->closed && loop && loop->isLastQueued(m_open->number)) {
                m_open->items.push_back(std::move(item));
                m_open->waiting.store(true, std::memory_order_release);
                return true;
            }
        }
        m_open.reset();
        const auto loop = PlatMainLoop::current();
        if (!loop) {
            return false;
        }
        auto batch = std::make_shared<Batch>();
        batch->items.push_back(std::move(item));
        // Not owned: a queued job must not be what keeps its loop alive.
        batch->loop = loop;
        batch->runner = loop.get();
        // Posted under m_lock, so batches enter the loop in the order of
        // their first items; the job reads its number under the batch's lock.
        std::lock_guard<std::mutex> numbering(batch->lock);
        const uint64_t number = loop->postNumbered([batch, run] { drain(*batch, run); });
        if (number == 0) {
            return false;
        }
        batch->number = number;
        m_open = batch;
        return true;
    }

private:
    struct Batch {
        std::mutex lock;  // items, closed and number
        std::vector<Item> items;
        bool closed = false;
        std::atomic<bool> waiting{false};  // items is not empty; read without the lock
        std::weak_ptr<PlatMainLoop::Backend> loop;
        // The same loop, for the batch's own job only: the loop outlives
        // the jobs it runs.
        PlatMainLoop::Backend* runner = nullptr;
        uint64_t number = 0;  // its job's number in the loop's order
    };

    // How long a batch waits for more once it has run what it had. A burst
    // from another thread then keeps the loop's thread at work instead of
    // waking it from sleep for every item, which costs the adding thread
    // a system call each time.
    static constexpr std::chrono::microseconds Linger{100};

    // Returns once an item is waiting, another job is queued, or Linger
    // has passed.
    static void awaitMore(const Batch& batch, uint64_t number)
    {
        const auto until = std::chrono::steady_clock::now() + Linger;
        while (!batch.waiting.load(std::memory_order_acquire) && batch.runner->isLastQueued(number) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    template <class Run>
    static void drain(Batch& batch, const Run& run)
    {
        std::vector<Item> taken;
        uint64_t number = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(batch.lock);
                number = batch.number;
                taken.swap(batch.items);
                batch.waiting.store(false, std::memory_order_relaxed);
                if (taken.empty()) {
                    // Later items go to a new batch.
                    batch.closed = true;
                    return;
                }
            }
            for (Item& item : taken) {
                // Alone, each would have been a job of its own: one that
                // throws is logged as the loop logs a job, and the rest run.
                try {
                    run(item);
                } catch (const std::exception& e) {
                    generalLog(std::string("Main loop: a job threw: ") + e.what());
                } catch (...) {
                    generalLog("Main loop: a job threw");
                }
            }
            // Outside the lock: an item's last reference may add again.
            taken.clear();
            awaitMore(batch, number);
        }
    }

    std::mutex m_lock;  // m_open, and the order of posts
    std::shared_ptr<Batch> m_open;
};

}  // namespace FSpace::Platform
