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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
        return addMaking(std::move(item), [&run] { return run; });
    }

    // As add, with the runner made by `makeRun()` only when a new batch's
    // job is posted: a runner that holds a counted reference would
    // otherwise take and drop it for every item.
    template <class MakeRun>
    bool addMaking(Item item, const MakeRun& makeRun)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_open) {
            // Not closed: its job is still held by the loop, so the loop is
            // there to ask (a job dropped unrun closes the batch first).
            std::lock_guard<BatchLock> items(m_open->lock);
            if (!m_open->closed && m_open->runner->isLastQueued(m_open->number)) {
                std::vector<Item>& items = m_open->items;
                items.push_back(std::move(item));
                // The loop's thread last held the buffer: its next slot is
                // fetched while this thread makes the next item.
                if (items.size() < items.capacity()) {
                    __builtin_prefetch(items.data() + items.size(), 1);
                }
                // Stored once per gathering: a store to the line the loop's
                // thread looks at would take it back for every item.
                if (!m_open->waiting.load(std::memory_order_relaxed)) {
                    m_open->waiting.store(true, std::memory_order_release);
                }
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
        batch->runner = loop.get();
        // Closes the batch when the loop lets go of its job, run or not. A
        // count kept here outlives the lock below, so a refused job, dropped
        // in the post, never closes under it.
        const std::shared_ptr<void> closer(nullptr, [batch](void*) {
            std::lock_guard<BatchLock> closing(batch->lock);
            batch->closed = true;
        });
        // Posted under m_lock, so batches enter the loop in the order of
        // their first items; the job reads its number under the batch's lock.
        std::lock_guard<BatchLock> numbering(batch->lock);
        const uint64_t number = loop->postNumbered([batch, closer, run = makeRun()] { drain(*batch, run); });
        if (number == 0) {
            return false;
        }
        batch->number = number;
        m_open = batch;
        return true;
    }

private:
    // The batch's lock is held for a few instructions (a push, a swap) by
    // the adding thread and the loop's thread, which meet on it at every
    // item of a burst. A mutex sends the loser to sleep in the kernel and
    // makes the winner's release a system call; this one spins briefly and
    // yields only when the holder seems not to run.
    class BatchLock {
    public:
        void lock() noexcept
        {
            int spins = 0;
            while (m_held.exchange(true, std::memory_order_acquire)) {
                while (m_held.load(std::memory_order_relaxed)) {
                    if (++spins < 256) {
                        relax();
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        }
        void unlock() noexcept { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };

    static void relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }

    struct Batch {
        BatchLock lock;  // items, closed and number
        std::vector<Item> items;
        bool closed = false;
        // The loop that holds the batch's job; asked only while the job is
        // held. Neither a count nor a weak reference: taking one for every
        // item moves the loop's reference counts between the threads.
        PlatMainLoop::Backend* runner = nullptr;
        uint64_t number = 0;  // its job's number in the loop's order
        // Items is not empty; read without the lock. On a line of its own:
        // the loop's thread looks at it while it waits, and looking at the
        // line the adding thread writes for every item would take that line
        // from it each time.
        alignas(64) std::atomic<bool> waiting{false};
    };

    // How long a batch waits for more once it has run what it had. A burst
    // from another thread then keeps the loop's thread at work instead of
    // waking it from sleep for every item, which costs the adding thread
    // a system call each time.
    static constexpr std::chrono::microseconds Linger{100};
    // Once an item is waiting, how long more may gather before the batch
    // takes them. Taken one by one, every item of a burst would move the
    // batch's lock, its buffer and each item's shared references between
    // the two threads' caches, and that costs the adding thread more than
    // the item itself; a few microseconds of delay are nothing to a user.
    static constexpr std::chrono::microseconds Gather{4};

    // How often a waiting batch looks for items. Each look takes the flag's
    // line from the adding thread; between looks nothing it writes is read.
    static constexpr std::chrono::microseconds Poll{1};

    // Spins until `until` or until the loop has another job; false then.
    static bool spinUntil(PlatMainLoop::Backend& runner, uint64_t number, std::chrono::steady_clock::time_point until)
    {
        while (runner.isLastQueued(number)) {
            if (std::chrono::steady_clock::now() >= until) {
                return true;
            }
            relax();
        }
        return false;
    }

    // Returns once items are waiting (and have had Gather to grow), another
    // job is queued, or Linger has passed.
    static void awaitMore(const Batch& batch, PlatMainLoop::Backend& runner, uint64_t number)
    {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + Linger;
        for (int looks = 1; !batch.waiting.load(std::memory_order_acquire); ++looks) {
            const auto now = Clock::now();
            if (now >= until || !spinUntil(runner, number, now + Poll)) {
                return;
            }
            // Now and then the processor goes to whoever else wants it.
            if (looks % 8 == 0) {
                std::this_thread::yield();
            }
        }
        spinUntil(runner, number, Clock::now() + Gather);
    }

    template <class Run>
    static void drain(Batch& batch, const Run& run)
    {
        std::vector<Item> taken;
        uint64_t number = 0;
        PlatMainLoop::Backend* runner = nullptr;
        for (;;) {
            {
                std::lock_guard<BatchLock> guard(batch.lock);
                number = batch.number;
                runner = batch.runner;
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
            awaitMore(batch, *runner, number);
        }
    }

    // A line of their own: only adding threads touch them, and a neighbour
    // written on the loop's thread (its owner's state) would make every add
    // miss.
    alignas(64) std::mutex m_lock;  // m_open, and the order of posts
    std::shared_ptr<Batch> m_open;
    char m_pad[64 - (sizeof(std::mutex) + sizeof(std::shared_ptr<Batch>)) % 64];
};

}  // namespace FSpace::Platform
