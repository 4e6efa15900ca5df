#include "FTypeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

using namespace FSpace;

namespace {

using Clock = std::chrono::steady_clock;

// A condition that a helper thread sets, awaited by the test with a bound.
struct Flag {
    FThreadCondition_T<F_COND_HANDLE> cond;
    int await(unsigned int ms) { return fCondTimedWait(cond, ms); }
};

}  // namespace

TEST(WaitDeadline, CarriesMicrosecondsIntoSeconds)
{
    struct Case {
        long sec, usec;
        unsigned int ms;
        long wantSec, wantNsec;
    };
    const Case cases[] = {
        {100, 600000, 1500, 102, 100000000},  // 600000 + 500000 µs carries one second
        {100, 0, 0, 100, 0},
        {100, 400000, 600, 101, 0},           // exactly 1000000 µs carries
        {100, 999999, 1, 101, 999000},
        {100, 0, 999, 100, 999000000},
        {100, 500000, 2000, 102, 500000000},
        {0, 0, UINT_MAX, 4294967, 295000000},
    };
    for (const Case& c : cases) {
        const timespec t = fWaitDeadline(c.sec, c.usec, c.ms);
        EXPECT_EQ(t.tv_sec, c.wantSec) << c.sec << "s " << c.usec << "us + " << c.ms << "ms";
        EXPECT_EQ(t.tv_nsec, c.wantNsec) << c.sec << "s " << c.usec << "us + " << c.ms << "ms";
    }
}

TEST(ThreadCondition, ZeroWaitPollsTheFlag)
{
    FThreadCondition_T<F_COND_HANDLE> cond;
    EXPECT_EQ(fCondTimedWait(cond, 0), 0);
    cond.set();
    EXPECT_EQ(fCondTimedWait(cond, 0), 1);
}

TEST(ThreadCondition, StaysSetForEveryWaitUntilReset)
{
    FThreadCondition_T<F_COND_HANDLE> cond;
    cond.set();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fCondTimedWait(cond, 10), 1);
    }
    cond.reset();
    EXPECT_EQ(fCondTimedWait(cond, 0), 0);
    cond.set();
    cond.set();
    EXPECT_EQ(fCondTimedWait(cond, 0), 1);
}

TEST(ThreadCondition, TimesOutAfterAtLeastTheTime)
{
    FThreadCondition_T<F_COND_HANDLE> cond;
    const auto start = Clock::now();
    EXPECT_EQ(fCondTimedWait(cond, 30), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(ThreadCondition, SetOnAnotherThreadWakesTheWaiter)
{
    FThreadCondition_T<F_COND_HANDLE> cond;
    Flag waiting;
    std::thread setter([&] {
        waiting.await(60000);
        cond.set();
    });
    waiting.cond.set();
    EXPECT_EQ(fCondTimedWait(cond, 60000), 1);
    setter.join();
}

// Every waiter sees one set, not only the first one woken.
TEST(ThreadCondition, OneSetReleasesEveryWaiter)
{
    FThreadCondition_T<F_COND_HANDLE> cond;
    constexpr unsigned int kLongWait = 20000;
    std::atomic<int> results[3] = {-1, -1, -1};
    std::atomic<int> started{0};
    Clock::duration took[3]{};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] {
            ++started;
            const auto start = Clock::now();
            results[i] = fCondTimedWait(cond, kLongWait);
            took[i] = Clock::now() - start;
        });
    }
    while (started.load() < 3) {
        std::this_thread::yield();
    }
    cond.set();
    for (int i = 0; i < 3; ++i) {
        waiters[i].join();
        EXPECT_EQ(results[i].load(), 1);
        // Woken by the set, not by the end of its own time.
        EXPECT_LT(took[i], std::chrono::milliseconds(kLongWait));
    }
}

TEST(AutoEvent, SignalBeforeTheWaitIsLost)
{
    FThreadAutoEvent_T<F_EVENT_HANDLE> event;
    event.signal();
    EXPECT_FALSE(fCrosslinkTimedWait(event, 20));
}

TEST(AutoEvent, SignalDuringTheWaitEndsIt)
{
    FThreadAutoEvent_T<F_EVENT_HANDLE> event;
    Flag done;
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        result = fCrosslinkTimedWait(event, 60000);
        done.cond.set();
    });
    // The waiter may not be waiting yet: signal until it has returned.
    int rounds = 0;
    do {
        event.signal();
        ++rounds;
    } while (done.await(5) == 0 && rounds < 12000);
    waiter.join();
    EXPECT_TRUE(result.load());
}

TEST(ThreadLock, OwnerMayLockAgainAndMustUnlockAsOften)
{
    FThreadLock_T<pthread_mutex_t> lock;
    lock.lock();
    lock.lock();  // would deadlock on a non-recursive mutex
    Flag acquired;
    std::thread other([&] {
        lock.lock();
        acquired.cond.set();
        lock.unlock();
    });
    lock.unlock();
    // Still held once: the other thread must not get it.
    EXPECT_EQ(acquired.await(50), 0);
    lock.unlock();
    EXPECT_EQ(acquired.await(60000), 1);
    other.join();
}

// A copied lock (as in a copied object that derives from it) is a mutex of its own.
TEST(ThreadLock, CopyIsAnIndependentMutex)
{
    FThreadLock_T<pthread_mutex_t> original;
    FThreadLock_T<pthread_mutex_t> copy(original);
    FThreadLock_T<pthread_mutex_t> assigned;
    assigned = original;
    original.lock();
    Flag gotBoth;
    std::thread other([&] {
        copy.lock();
        assigned.lock();
        gotBoth.cond.set();
        assigned.unlock();
        copy.unlock();
    });
    EXPECT_EQ(gotBoth.await(60000), 1);
    original.unlock();
    other.join();
}
