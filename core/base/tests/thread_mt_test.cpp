// Thread holders restarted and joined from several threads, and the wait
// objects across threads. These cases also run under ThreadSanitizer.

#include "FTypeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace FSpace;

namespace {

constexpr unsigned int kLong = 60000;

// Counts finished runs and tells when the expected number is reached.
struct Tally {
    explicit Tally(int expected) : expected(expected) {}
    const int expected;
    std::atomic<int> done{0};
    FThreadCondition_T<F_COND_HANDLE> all;
    FThreadCondition_T<F_COND_HANDLE> release;
    void count()
    {
        if (++done == expected) {
            all.set();
        }
    }
};

// Holds its tally: a detached run may still be inside count() (setting
// the condition) when the test that waited for it has ended.
class Counting : public FInvokable<void> {
public:
    Counting(std::shared_ptr<Tally> tally, bool hold) : m_tally(std::move(tally)), m_hold(hold) {}
    void invoke() override
    {
        if (m_hold) {
            fCondTimedWait(m_tally->release, kLong);
        }
        m_tally->count();
    }

private:
    std::shared_ptr<Tally> m_tally;
    bool m_hold;
};

}  // namespace

// Restarts while earlier threads still run (detached) or have ended (joined).
TEST(ThreadMt, RestartDetachesOrJoinsEveryPredecessor)
{
    constexpr int kStarts = 150;
    const auto tally = std::make_shared<Tally>(kStarts);
    {
        FThreadObject_T<pthread_t*> thread;
        for (int i = 0; i < kStarts; ++i) {
            ASSERT_TRUE(thread.execute(new Counting(tally, i % 3 == 0)));
        }
        tally->release.set();
        thread.setRunning(true);
        thread.waitForThread();
    }
    // Every body ran, detached or not; the tally outlives them all.
    ASSERT_EQ(fCondTimedWait(tally->all, kLong), 1);
    EXPECT_EQ(tally->done.load(), kStarts);
}

// One thread restarts the holder while another joins and probes it.
TEST(ThreadMt, RestartRacingWithWaitAndProbe)
{
    constexpr int kStarts = 150;
    const auto tally = std::make_shared<Tally>(kStarts);
    {
        FThreadObject_T<pthread_t*> thread;
        std::atomic<bool> stop{false};
        std::thread joiner([&] {
            while (!stop.load()) {
                thread.waitForThread();
                (void)thread.isAlive();
                (void)thread.isRunning();
            }
        });
        for (int i = 0; i < kStarts; ++i) {
            thread.setRunning(true);
            ASSERT_TRUE(thread.execute(new Counting(tally, false)));
        }
        stop = true;
        joiner.join();
        thread.setRunning(true);
        thread.waitForThread();
    }
    ASSERT_EQ(fCondTimedWait(tally->all, kLong), 1);
}

namespace {

class Pinger : public FInlineThread<Pinger> {
public:
    ~Pinger() override
    {
        m_stop.set();
        waitForThread();
    }
    void ThreadEntryPoint() override
    {
        while (fCondTimedWait(m_stop, 1) == 0) {
            ++m_rounds;
        }
    }
    FThreadCondition_T<F_COND_HANDLE> m_stop;
    std::atomic<long> m_rounds{0};
};

}  // namespace

TEST(ThreadMt, InlineThreadStartAndStopCycles)
{
    Pinger pinger;
    for (int i = 0; i < 50; ++i) {
        pinger.m_stop.reset();
        ASSERT_TRUE(pinger.startThread());
        const long before = pinger.m_rounds.load();
        while (pinger.m_rounds.load() == before && i % 10 == 0) {
            std::this_thread::yield();
        }
        pinger.m_stop.set();
        EXPECT_EQ(pinger.waitForThread(), 0);
        EXPECT_FALSE(pinger.isRunning());
    }
}

// Two threads hand a token back and forth through two conditions.
TEST(ThreadMt, ConditionPingPong)
{
    FThreadCondition_T<F_COND_HANDLE> ping, pong;
    constexpr int kRounds = 500;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(fCondTimedWait(ping, kLong), 1);
            ping.reset();
            pong.set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.set();
        ASSERT_EQ(fCondTimedWait(pong, kLong), 1);
        pong.reset();
    }
    other.join();
}

TEST(ThreadMt, LockGuardsSharedStateAcrossThreads)
{
    FThreadLock_T<pthread_mutex_t> lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                FLockGuard<FThreadLock_T<pthread_mutex_t>> outer(lock);
                FLockGuard<FThreadLock_T<pthread_mutex_t>> inner(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8000);
}
