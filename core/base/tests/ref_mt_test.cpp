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

// Holders that let go at once race holders that let go only while another
// remains: the object ends exactly once, never inside releaseUnlessLast, and
// when every holder asks, exactly one keeps it.
TEST(RefMtTest, ReleaseUnlessLastRacingOtherHoldersKeepsAtMostOne)
{
    constexpr int kHolders = 4;
    constexpr int kRounds = 200;
    const struct {
        const char* name;
        int asking;  // the others release at once
    } cases[] = {{"every holder asks", kHolders}, {"half ask", kHolders / 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shared::destroyed = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<FReference<Shared>> holders;
            {
                FReference<Shared> first(new Shared);
                holders.assign(kHolders, first);
            }
            std::atomic<int> ready{0};
            std::atomic<int> kept{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kHolders; ++t) {
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    while (ready.load() != kHolders) {
                        std::this_thread::yield();
                    }
                    if (t >= c.asking) {
                        holders[t].release();
                    } else if (!holders[t].releaseUnlessLast()) {
                        kept.fetch_add(1);
                    }
                });
            }
            for (auto& th : threads) {
                th.join();
            }
            const int destroyedBefore = Shared::destroyed.load();
            ASSERT_LE(kept.load(), 1) << "round " << round;
            if (c.asking == kHolders) {
                ASSERT_EQ(kept.load(), 1) << "round " << round;
            }
            // A keeper's object is alive; without one, a plain release ended it.
            ASSERT_EQ(destroyedBefore, round + (kept.load() == 1 ? 0 : 1)) << "round " << round;
            holders.clear();
            ASSERT_EQ(Shared::destroyed.load(), round + 1) << "round " << round;
        }
    }
}

// A callback on another thread takes the object while its last holder lets
// it go. The destructor waits for that call, as a session waits for its
// packager's; a count brought back from zero would destroy the object twice.
struct WaitsForCaller : TFReferenceable<TFRefCounter<int>> {
    static inline std::atomic<int> destroyed{0};
    std::atomic<int>* callerDone = nullptr;
    int round = 0;
    std::thread::id caller;
    ~WaitsForCaller() override
    {
        if (std::this_thread::get_id() != caller) {
            while (callerDone->load() != round) {
                std::this_thread::yield();
            }
        }
        destroyed.fetch_add(1);
    }
};

TEST(RefMtTest, IfHeldRacingTheLastReleaseNeverRevivesTheObject)
{
    WaitsForCaller::destroyed = 0;
    constexpr int kRaces = 20000;
    std::atomic<WaitsForCaller*> current{nullptr};
    std::atomic<int> currentRound{0};
    std::atomic<int> callerDone{0};
    int taken = 0;
    // One caller thread for every round: each round is one object, handed
    // over through `current`, taken just as the owner lets it go.
    std::thread callback([&] {
        for (int round = 1; round <= kRaces; ++round) {
            // Each wait yields: with two cores, one of them another
            // program's, a bare spin held the core the other side needed
            // for a whole time slice, and 20000 rounds outlasted the case's
            // time limit.
            while (currentRound.load() != round) {
                std::this_thread::yield();
            }
            FReference<WaitsForCaller> self = FReference<WaitsForCaller>::ifHeld(current.load());
            taken += self.isNull() ? 0 : 1;
            self = nullptr;
            callerDone = round;
        }
    });
    for (int round = 1; round <= kRaces; ++round) {
        auto* raw = new WaitsForCaller;
        raw->callerDone = &callerDone;
        raw->round = round;
        raw->caller = callback.get_id();
        FReference<WaitsForCaller> owner(raw);
        current = raw;
        currentRound = round;
        owner = nullptr;
        while (callerDone.load() != round) {
            std::this_thread::yield();
        }
        ASSERT_EQ(WaitsForCaller::destroyed.load(), round) << "round " << round;
    }
    callback.join();
    // Both outcomes are sound; the count only shows the race ran.
    RecordProperty("taken", taken);
}

}  // namespace
