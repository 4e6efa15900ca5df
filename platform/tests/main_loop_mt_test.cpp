#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PlatMainLoop.h"
#include "PlatMainLoopBatches.h"
#include "TestMainLoop.h"

using namespace FSpace::Platform;
using FSpace::Testing::ScopedTestMainLoop;
using FSpace::Testing::TestMainLoop;
using namespace std::chrono_literals;

namespace {

// A PlatEventLoop run on a thread of the test's, joined at the end.
struct RunningLoop {
    PlatEventLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~RunningLoop() {
        loop.quit();
        thread.join();
    }
};

}  // namespace

TEST(PlatEventLoop, RunsJobsInPostingOrderOnItsOwnThread) {
    RunningLoop running;
    std::mutex lock;
    std::vector<int> order;
    std::vector<bool> onMain;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(running.loop.post([&, i] {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(i);
            onMain.push_back(running.loop.isMainThread());
        }));
    ASSERT_TRUE(running.loop.waitIdle(30s));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_TRUE(onMain[i]);
    }
    EXPECT_FALSE(running.loop.isMainThread());
}

TEST(PlatEventLoop, DelayedJobsNeverRunEarlyAndEqualDelaysKeepPostingOrder) {
    RunningLoop running;
    struct Ran { int id; PlatMainLoop::Clock::time_point at; };
    std::mutex lock;
    std::vector<Ran> ran;
    const auto delay = 40ms;
    const auto posted = PlatMainLoop::Clock::now();
    for (int i = 0; i < 5; ++i)
        running.loop.postAfter(delay, [&, i] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back({i, PlatMainLoop::Clock::now()});
        });
    // A plain post is not held up by the timers ahead of it.
    std::promise<void> plainRan;
    running.loop.post([&] { plainRan.set_value(); });
    plainRan.get_future().wait();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (PlatMainLoop::Clock::now() - posted < delay) {
            EXPECT_TRUE(ran.empty());
        }
    }
    // waitIdle does not count timers not yet due, so wait for the last one.
    std::promise<void> lastRan;
    running.loop.postAfter(delay, [&] { lastRan.set_value(); });
    lastRan.get_future().wait();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ran[i].id, i);
        EXPECT_GE(ran[i].at - posted, delay);
    }
}

TEST(PlatEventLoop, WaitIdleCoversWorkThatJobsPost) {
    RunningLoop running;
    std::atomic<int> count{0};
    std::function<void()> step = [&] {
        if (++count < 200) running.loop.post(step);
    };
    running.loop.post(step);
    ASSERT_TRUE(running.loop.waitIdle(30s));
    EXPECT_EQ(count.load(), 200);
}

TEST(PlatEventLoop, AThrowingJobIsLoggedAndTheLoopGoesOn) {
    RunningLoop running;
    std::atomic<int> after{0};
    running.loop.post([] { throw std::runtime_error("boom"); });
    running.loop.post([] { throw 7; });
    running.loop.post([&] { ++after; });
    ASSERT_TRUE(running.loop.waitIdle(30s));
    EXPECT_EQ(after.load(), 1);
}

TEST(PlatEventLoop, QuitDropsWhatIsQueuedAndRefusesLaterPosts) {
    PlatEventLoop loop;
    auto capture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = capture;
    ASSERT_TRUE(loop.postAfter(1h, [capture] {}));
    ASSERT_TRUE(loop.post([capture] {}));
    capture.reset();
    EXPECT_EQ(loop.pending(), 2u);
    EXPECT_FALSE(loop.waitIdle(10ms));  // nobody runs it
    std::thread runner([&] { loop.run(); });
    // The due job runs; the hour-long one stays queued.
    for (auto deadline = PlatMainLoop::Clock::now() + 30s; loop.pending() != 1 && PlatMainLoop::Clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_TRUE(loop.waitIdle(30s));
    EXPECT_EQ(loop.pending(), 1u);
    EXPECT_FALSE(watch.expired());
    loop.quit();
    runner.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(loop.post([] {}));
    EXPECT_FALSE(loop.postAfter(0ms, [] {}));
    EXPECT_FALSE(loop.post(nullptr));
}

TEST(PlatEventLoop, PostsFromManyThreadsKeepEachThreadsOrder) {
    RunningLoop running;
    constexpr int kThreads = 4, kJobs = 2000;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) running.loop.post([&, t, i] { seen[t].push_back(i); });
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(running.loop.waitIdle(60s));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kJobs));
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

// Each post waits for the job before it: the runner has usually gone to
// sleep in between, and a post that fails to wake it leaves the job unrun.
// Asleep with no timer and asleep until a far timer wait differently.
TEST(PlatEventLoop, EveryPostWakesASleepingRunner) {
    for (bool farTimer : {false, true}) {
        SCOPED_TRACE(farTimer ? "a timer an hour away" : "no timer");
        RunningLoop running;
        if (farTimer) {
            ASSERT_TRUE(running.loop.postAfter(1h, [] {}));
        }
        for (int i = 0; i < 2000; ++i) {
            std::promise<void> ran;
            std::future<void> done = ran.get_future();
            ASSERT_TRUE(running.loop.post([&ran] { ran.set_value(); }));
            ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "job " << i;
        }
    }
}

TEST(PlatMainLoop, ForwardsToTheOneInstalledLoop) {
    EXPECT_FALSE(PlatMainLoop::post([] {}));
    EXPECT_FALSE(PlatMainLoop::postAfter(1ms, [] {}));
    EXPECT_FALSE(PlatMainLoop::isMainThread());
    EXPECT_FALSE(PlatMainLoop::install(nullptr));
    {
        ScopedTestMainLoop loop;
        EXPECT_THROW(ScopedTestMainLoop second, std::logic_error);
        auto other = std::make_shared<TestMainLoop>();
        EXPECT_FALSE(PlatMainLoop::install(other));
        PlatMainLoop::uninstall(other);  // not the installed one: nothing changes
        EXPECT_EQ(PlatMainLoop::current().get(), &*loop);

        std::promise<bool> onMain;
        ASSERT_TRUE(PlatMainLoop::post([&] { onMain.set_value(PlatMainLoop::isMainThread()); }));
        EXPECT_TRUE(onMain.get_future().get());
        EXPECT_FALSE(PlatMainLoop::isMainThread());
    }
    EXPECT_FALSE(PlatMainLoop::current());
    EXPECT_FALSE(PlatMainLoop::post([] {}));
}

TEST(TestMainLoop, HeldDelayedJobsRunOnlyWhenFiredInPostingOrder) {
    TestMainLoop loop;
    std::vector<int> order;  // touched only on the loop thread
    loop.holdDelayed(true);
    loop.postAfter(0ms, [&] { order.push_back(1); });
    loop.postAfter(1h, [&] { order.push_back(2); });
    loop.post([&] { order.push_back(0); });
    ASSERT_TRUE(loop.drain());
    EXPECT_EQ(loop.heldCount(), 2u);
    loop.post([&] { EXPECT_EQ(order, std::vector<int>({0})); });
    loop.holdDelayed(false);  // the held ones stay held
    ASSERT_TRUE(loop.drain());
    EXPECT_EQ(loop.heldCount(), 2u);
    EXPECT_EQ(loop.fireHeld(), 2u);
    ASSERT_TRUE(loop.drain());
    loop.post([&] { EXPECT_EQ(order, std::vector<int>({0, 1, 2})); });
    ASSERT_TRUE(loop.drain());
    EXPECT_EQ(loop.fireHeld(), 0u);
}

// A job that keeps a reference to the loop (as a file watcher's posted batch
// does) and still runs when the test's scope ends: the scope's end waits for
// it, so the last reference never drops on the loop's own thread, where the
// loop would have to join itself.
TEST(TestMainLoop, AScopeEndingUnderAJobHoldingTheLoopWaitsForIt) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        ScopedTestMainLoop loop;
        ASSERT_TRUE(PlatMainLoop::post([&] {
            std::shared_ptr<PlatMainLoop::Backend> held = PlatMainLoop::current();
            started = true;
            while (PlatMainLoop::current()) {
                std::this_thread::sleep_for(1ms);
            }
            held.reset();
            finished = true;
        }));
        while (!started) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(finished);
}

namespace {

// What ran on the loop, in order; items and plain jobs write into one list.
struct RunLog {
    std::mutex lock;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> read() {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
};

// Holds the loop's thread in a job until released, so that what the test
// adds meanwhile queues up behind it.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    bool post() {
        auto wait = opened;
        return PlatMainLoop::post([wait] { wait.wait(); });
    }
};

}  // namespace

// Items joined into one job must come out exactly where single posts would
// have: between the plain jobs posted around them, from this thread and from
// another, and an item added by an item after those added before it.
TEST(PlatMainLoopBatches, ItemsRunWhereSinglePostsWouldHave) {
    ScopedTestMainLoop loop;
    RunLog log;
    PlatMainLoopBatches<std::string> batches;
    std::function<void(const std::string&)> run = [&](const std::string& item) {
        log.add(item);
        if (item == "b") {
            ASSERT_TRUE(batches.add("b2", run));
        }
    };
    Gate gate;
    ASSERT_TRUE(gate.post());
    ASSERT_TRUE(batches.add("a", run));
    ASSERT_TRUE(batches.add("b", run));
    ASSERT_TRUE(PlatMainLoop::post([&] { log.add("job 1"); }));
    ASSERT_TRUE(batches.add("c", run));
    std::thread other([&] { ASSERT_TRUE(PlatMainLoop::post([&] { log.add("job 2"); })); });
    other.join();
    ASSERT_TRUE(batches.add("d", run));
    ASSERT_TRUE(batches.add("e", run));
    gate.open.set_value();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(log.read(), (std::vector<std::string>{"a", "b", "job 1", "c", "job 2", "d", "e", "b2"}));
}

// A timer that falls due while a burst keeps the batch's job busy runs amid
// the burst, as it would between single posts; a batch that kept taking the
// burst in would hold it back until the burst ends. Each item waits until
// the next is added, so its batch never runs dry: only the due timer can
// end it.
TEST(PlatMainLoopBatches, ATimerFallingDueAmidABurstIsNotHeldBack) {
    ScopedTestMainLoop loop;
    PlatMainLoopBatches<int> batches;
    std::atomic<int> added{0};
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::atomic<int> startedBeforeTimer{-1};
    const auto run = [&](int item) {
        started.fetch_add(1);
        if (item == 0) {
            ASSERT_TRUE(PlatMainLoop::postAfter(0ms, [&] { startedBeforeTimer = started.load(); }));
        }
        while (added.load() < item + 2 && !done.load()) std::this_thread::yield();
    };
    constexpr int kItems = 1000;
    for (int i = 0; i < kItems && startedBeforeTimer.load() < 0; ++i) {
        ASSERT_TRUE(batches.add(i, run));
        added.store(i + 1);
        while (started.load() < i + 1 && startedBeforeTimer.load() < 0) std::this_thread::yield();
    }
    done = true;
    ASSERT_TRUE(loop->drain());
    EXPECT_GE(startedBeforeTimer.load(), 1);
    EXPECT_LT(startedBeforeTimer.load(), kItems) << "the timer waited for the whole burst";
}

// A throwing item is logged like a throwing job; the items after it still run.
TEST(PlatMainLoopBatches, AThrowingItemLeavesTheOthersToRun) {
    ScopedTestMainLoop loop;
    RunLog log;
    PlatMainLoopBatches<int> batches;
    const auto run = [&](int item) {
        if (item == 1) throw std::runtime_error("boom");
        if (item == 2) throw 7;
        log.add(std::to_string(item));
    };
    Gate gate;
    ASSERT_TRUE(gate.post());
    for (int item = 0; item < 4; ++item) ASSERT_TRUE(batches.add(item, run));
    gate.open.set_value();
    ASSERT_TRUE(loop->drain());
    ASSERT_TRUE(batches.add(4, run));
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(log.read(), (std::vector<std::string>{"0", "3", "4"}));
}

// Without a loop, or once the one a batch went to has stopped, nothing is
// taken in silently: the add is refused, or goes to the loop installed now.
TEST(PlatMainLoopBatches, NoItemGoesToALoopThatNeverRunsIt) {
    PlatMainLoopBatches<int> batches;
    std::atomic<int> ran{0};
    const auto run = [&](int) { ran.fetch_add(1); };
    EXPECT_FALSE(batches.add(1, run));
    int ranFirst = 0;
    {
        ScopedTestMainLoop first;
        ASSERT_TRUE(batches.add(2, run));
        first->stop();  // the batch ran or was dropped; either way it is done
        ranFirst = ran.load();
        EXPECT_FALSE(batches.add(3, run));
    }
    ScopedTestMainLoop second;
    ASSERT_TRUE(batches.add(4, run));
    ASSERT_TRUE(second->drain());
    EXPECT_EQ(ran.load(), ranFirst + 1);
}

// A loop that ends with a batch's job still queued drops it unrun; the
// batch never asks that loop again (it is gone), and the next item goes to
// the loop installed now.
TEST(PlatMainLoopBatches, AJobDroppedUnrunClosesItsBatch) {
    PlatMainLoopBatches<int> batches;
    std::atomic<int> ran{0};
    const auto run = [&](int item) { ran.fetch_add(item); };
    {
        ScopedTestMainLoop first;
        Gate gate;
        ASSERT_TRUE(gate.post());
        ASSERT_TRUE(batches.add(1, run));  // queued behind the gate
        std::thread stopper([&] { first->stop(); });
        // Refused posts show that the loop has quit and dropped the batch's job.
        while (first->post([] {})) std::this_thread::sleep_for(1ms);
        gate.open.set_value();
        stopper.join();
    }
    ScopedTestMainLoop second;
    ASSERT_TRUE(batches.add(2, run));
    ASSERT_TRUE(second->drain());
    EXPECT_EQ(ran.load(), 2);
}
