// The reaper: what a thread lets go of but cannot end itself ends on one
// thread, in the order handed over; its wait returns once that has ended,
// and the program's exit waits for it too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FComSessionReaper.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::time_point after(std::chrono::milliseconds span)
{
    return std::chrono::steady_clock::now() + span;
}

// A flag one thread raises and others wait for.
class Signal {
public:
    void raise()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [this] { return m_raised; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// Set when the last copy of a job's capture goes.
struct Held {
    explicit Held(std::atomic<bool>& gone) : gone(gone) {}
    ~Held() { gone = true; }
    std::atomic<bool>& gone;
};

// Jobs queued behind a held one run in order on the same thread, none of
// the callers'; a job may hand over another, which runs after those queued.
TEST(SessionReaper, JobsRunInOrderOnOneThread)
{
    Signal entered;
    Signal gate;
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto note = [&](int job) {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(job);
        threads.push_back(std::this_thread::get_id());
    };

    FComSessionReaper::hand([&] {
        entered.raise();
        gate.wait(60s);
        note(0);
    });
    for (int job = 1; job <= 20; ++job) {
        FComSessionReaper::hand([&note, job] { note(job); });
    }
    FComSessionReaper::hand([&] {
        note(21);
        FComSessionReaper::hand([&] { note(23); });
    });
    FComSessionReaper::hand([&] { note(22); });

    ASSERT_TRUE(entered.wait(60s));
    gate.raise();
    ASSERT_TRUE(FComSessionReaper::waitIdle(after(60s)));

    std::lock_guard<std::mutex> guard(lock);
    std::vector<int> expected;
    for (int job = 0; job <= 23; ++job) {
        expected.push_back(job);
    }
    EXPECT_EQ(order, expected);
    ASSERT_FALSE(threads.empty());
    for (const std::thread::id& id : threads) {
        EXPECT_EQ(id, threads.front()) << "jobs ran on more than one thread";
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// The wait returns only once a job and what it held are gone, also for a
// job handed over after the reaper fell idle.
TEST(SessionReaper, TheWaitCoversARunningJobAndWhatItHeld)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(FComSessionReaper::waitIdle(after(60s)));
        Signal entered;
        Signal gate;
        std::atomic<bool> heldGone{false};
        FComSessionReaper::hand([&entered, &gate, held = std::make_shared<Held>(heldGone)] {
            entered.raise();
            gate.wait(60s);
        });
        ASSERT_TRUE(entered.wait(60s));
        // The job cannot end before the gate opens.
        EXPECT_FALSE(FComSessionReaper::waitIdle(after(50ms)));
        EXPECT_FALSE(heldGone.load());
        gate.raise();
        ASSERT_TRUE(FComSessionReaper::waitIdle(after(60s)));
        EXPECT_TRUE(heldGone.load()) << "a job's capture outlived the wait";
    }
}

// A scripted packager whose end waits at a gate, and tells on which thread
// it began.
class HeldPackager : public FComScriptedPackager {
public:
    HeldPackager(Signal& ending, Signal& gate, std::atomic<std::thread::id>& endedOn)
        : m_ending(ending), m_gate(gate), m_endedOn(endedOn)
    {
    }
    ~HeldPackager() override
    {
        m_endedOn = std::this_thread::get_id();
        m_ending.raise();
        m_gate.wait(60s);
    }

private:
    Signal& m_ending;
    Signal& m_gate;
    std::atomic<std::thread::id>& m_endedOn;
};

// A session whose last reference goes in a handler on its packager's
// delivery thread ends there; the packager joins that thread, so it ends on
// the reaper's, and the reaper's wait returns only once it has.
TEST(SessionReaper, APackagerReleasedOnItsOwnThreadEndsOnTheReapersAndTheWaitSeesIt)
{
    ASSERT_EQ(FComScriptedPackager::liveCount(), 0u);
    Signal ending;
    Signal gate;
    std::atomic<std::thread::id> endedOn{};
    HeldPackager* packager = nullptr;
    FComSessionComponents components = FComSessionComponents::production();
    components.timing = shortTiming(600000);
    components.packager = [&](FComTransporter*, FRef<FEncProvider>, bool) {
        packager = new HeldPackager(ending, gate, endedOn);
        return FRef<IFComPackager>(packager);
    };
    components.tunnel = [] { return FRef<FComSessionTunnel>(new FComRecordingTunnel()); };
    FSessionSettings settings;
    FReference<FComSessionTestDriver> session(
        new FComSessionTestDriver(nullptr, settings, nullptr, TFBinary<unsigned char>(), components));
    ASSERT_NE(packager, nullptr);

    std::atomic<std::thread::id> deliveredOn{};
    session->onEchoReply = [&] {
        deliveredOn = std::this_thread::get_id();
        session = nullptr;  // the dispatch's own reference is the last now
    };
    packager->deliver(makeFrame("<EchoReply><iEchoId>1</iEchoId></EchoReply>"));

    ASSERT_TRUE(ending.wait(60s));
    EXPECT_NE(endedOn.load(), deliveredOn.load()) << "the packager ended on its own delivery thread";
    EXPECT_NE(endedOn.load(), std::this_thread::get_id());
    EXPECT_FALSE(FComSessionReaper::waitIdle(after(50ms)));
    EXPECT_EQ(FComScriptedPackager::liveCount(), 1u);
    gate.raise();
    ASSERT_TRUE(FComSessionReaper::waitIdle(after(60s)));
    EXPECT_EQ(FComScriptedPackager::liveCount(), 0u);
}

// What the exit case shares between its job and the statics around it;
// never freed, so the job may read it however late it runs.
struct ExitRecord {
    std::mutex lock;
    std::condition_variable changed;
    bool exiting = false;
    bool ended = false;
};

ExitRecord& exitRecord()
{
    static ExitRecord* const record = new ExitRecord();
    return *record;
}

// Destroyed after the reaper's end: reports whether the job had ended.
struct ExitWitness {
    ~ExitWitness()
    {
        ExitRecord& record = exitRecord();
        std::lock_guard<std::mutex> guard(record.lock);
        std::fprintf(stderr, record.ended ? "the job ended before the exit went on\n" : "the job was still running\n");
        std::fflush(stderr);
    }
};

// Destroyed before the reaper's end: the exit has begun, the job may end.
struct ExitStart {
    ~ExitStart()
    {
        ExitRecord& record = exitRecord();
        {
            std::lock_guard<std::mutex> guard(record.lock);
            record.exiting = true;
        }
        record.changed.notify_all();
    }
};

[[noreturn]] void exitWhileAJobRuns()
{
    static ExitWitness witness;  // made before the reaper's first job
    FComSessionReaper::hand([] {
        ExitRecord& record = exitRecord();
        std::unique_lock<std::mutex> guard(record.lock);
        record.changed.wait_for(guard, 60s, [&] { return record.exiting; });
        record.ended = record.exiting;
    });
    static ExitStart start;  // made after it
    std::exit(0);
}

// A job still running when the program exits ends before the statics made
// before it go.
TEST(SessionReaperExit, TheExitWaitsForAJobStillRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAJobRuns(), ::testing::ExitedWithCode(0), "the job ended before the exit went on");
}

}  // namespace
