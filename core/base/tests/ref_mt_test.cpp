#include "FTypeRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace FSpace;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

struct Counted {
    static inline std::atomic<int> destroyed{0};
    ~Counted() { destroyed.fetch_add(1); }
    int payload = 42;
};

struct Shared : TFReferenceable<TFRefCounter<int>> {
    static inline std::atomic<int> destroyed{0};
    ~Shared() override { destroyed.fetch_add(1); }
    int payload = 42;
};

// Each thread holds its own FRef copy; only the shared count is contended.
TEST(RefMtTest, ConcurrentCopiesKeepTheCountExact)
{
    Counted::destroyed = 0;
    FRef<Counted> origin(new Counted);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        FRef<Counted> mine(origin);
        threads.emplace_back([mine, &go] {
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds; ++i) {
                FRef<Counted> copy(mine);
                FRef<Counted> other;
                other = copy;
                EXPECT_EQ(other->payload, 42);
            }
        });
    }
    go = true;
    for (auto& th : threads) {
        th.join();
    }
    threads.clear();
    EXPECT_EQ(origin.getRefCount(), 1);
    EXPECT_EQ(Counted::destroyed.load(), 0);
    origin = nullptr;
    EXPECT_EQ(Counted::destroyed.load(), 1);
}

// The last holder to let go, whichever thread it is, destroys the object once.
TEST(RefMtTest, LastHolderAcrossThreadsDestroysOnce)
{
    Counted::destroyed = 0;
    Shared::destroyed = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        {
            FRef<Counted> ref(new Counted);
            FReference<Shared> reference(new Shared);
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([ref, reference]() mutable {
                    FRef<Counted> local(ref);
                    ref = nullptr;
                    FReference<Shared> localRef(reference);
                    reference = nullptr;
                });
            }
        }
        for (auto& th : threads) {
            th.join();
        }
        ASSERT_EQ(Counted::destroyed.load(), round + 1);
        ASSERT_EQ(Shared::destroyed.load(), round + 1);
    }
}

}  // namespace
