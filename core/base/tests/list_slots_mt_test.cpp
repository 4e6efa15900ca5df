// Lists take their small slot arrays from per-thread pools: arrays made on
// one thread and dropped on another, through every pooled capacity and past
// it, keep their elements; blocks freed by a thread that then ends go back.
// The pools are bypassed under AddressSanitizer, so the ThreadSanitizer run
// is the one that reuses blocks.

#include "FBlockPool.h"
#include "FTypeContainer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace FSpace;

namespace {

// Lists of n elements, n running over 0..40: capacities 1, 3, 7, 15 come
// from the pools, 31 and 63 from the general allocator.
FList<long> listOf(long n, long seed)
{
    FList<long> list;
    for (long i = 0; i < n; ++i) {
        list.add(seed * 100 + i);
    }
    return list;
}

bool holds(const FList<long>& list, long n, long seed)
{
    if (list.getCount() != n) {
        return false;
    }
    for (long i = 0; i < n; ++i) {
        if (list[i] != seed * 100 + i) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(ListSlots, ListsMadeOnOneThreadAndDroppedOnAnotherKeepTheirElements)
{
    constexpr int kMakers = 3;
    constexpr long kLists = 4000;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<long, FList<long>>> handed;
    int makersLeft = kMakers;
    std::vector<std::thread> makers;
    for (int t = 0; t < kMakers; ++t) {
        makers.emplace_back([&, t] {
            for (long i = 0; i < kLists; ++i) {
                const long seed = t * kLists + i;
                FList<long> list = listOf(seed % 41, seed);
                // A list kept here for a while reuses what the dropper gave back.
                FList<long> local = listOf((seed * 7) % 17, seed + 1);
                ASSERT_TRUE(holds(local, (seed * 7) % 17, seed + 1));
                std::lock_guard<std::mutex> guard(mutex);
                handed.emplace_back(seed, std::move(list));
                changed.notify_all();
            }
            std::lock_guard<std::mutex> guard(mutex);
            --makersLeft;
            changed.notify_all();
        });
    }
    long checked = 0;
    long wrong = 0;
    std::thread dropper([&] {
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            changed.wait(guard, [&] { return !handed.empty() || makersLeft == 0; });
            if (handed.empty()) {
                return;
            }
            auto [seed, list] = std::move(handed.front());
            handed.pop_front();
            guard.unlock();
            wrong += holds(list, seed % 41, seed) ? 0 : 1;
            ++checked;
            list.removeAll();
            guard.lock();
        }
    });
    for (auto& maker : makers) {
        maker.join();
    }
    dropper.join();
    EXPECT_EQ(checked, kMakers * kLists);
    EXPECT_EQ(wrong, 0);
}

// A thread that ends with blocks in its pool releases them, and so do lists
// of that thread destroyed before or after its pools are emptied: the leak
// checker of the sanitizer builds sees none of them.
TEST(ListSlots, ThreadsEndingWithPooledBlocksReleaseThem)
{
    struct DroppedAtExit {
        FList<long> list;
    };
    for (int round = 0; round < 4; ++round) {
        std::thread worker([] {
            // Made before the thread's first pooled block: destroyed after its
            // pools are emptied.
            thread_local DroppedAtExit early;
            std::vector<FList<long>> lists;
            for (long n = 0; n < 64; ++n) {
                lists.push_back(listOf(n % 16, n));
            }
            lists.clear();
            early.list = listOf(5, 1);
            // Made after: destroyed before.
            thread_local DroppedAtExit late;
            late.list = listOf(9, 2);
            EXPECT_TRUE(holds(early.list, 5, 1));
            EXPECT_TRUE(holds(late.list, 9, 2));
            void* block = FBlockPool<64>::take();
            FBlockPool<64>::give(block);
        });
        worker.join();
    }
}
