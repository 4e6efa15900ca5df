// The Qt programs' main loop on an offscreen application.
#include "PlatMainLoopQt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using FSpace::Platform::PlatMainLoop;
using FSpace::Platform::PlatMainLoopQt;

namespace {

// The program's one application, made by the first case and kept.
void qtTestApp()
{
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps referring to argc and argv for its whole life, so they must outlast
    // this call.
    static int argc = 1;
    static char name[] = "platform_qt_test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Jobs for the GUI thread run only while that thread handles events, so a test that merely slept
// would never see them. Returns false at the timeout.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The 50 ms bounds one round, so a steady stream of events cannot keep the deadline from
        // being checked.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class PlatMainLoopQtTest : public ::testing::Test {
protected:
    // The application has to exist before a loop is made, because the loop's constructor takes the
    // GUI thread from it.
    void SetUp() override { qtTestApp(); }
};

TEST_F(PlatMainLoopQtTest, PostsFromAnyThreadRunInOrderOnTheGuiThread)
{
    PlatMainLoopQt::Installed installed;
    ASSERT_EQ(PlatMainLoop::current(), installed.loop());
    EXPECT_TRUE(PlatMainLoop::isMainThread());

    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> offThread{0};
    std::atomic<bool> sawOtherThreadAsMain{false};
    std::thread poster([&] {
        sawOtherThreadAsMain = PlatMainLoop::isMainThread();
        for (int i = 0; i < 500; ++i) {
            PlatMainLoop::post([&, i] {
                if (!PlatMainLoop::isMainThread() || QThread::currentThread() != QCoreApplication::instance()->thread())
                    ++offThread;
                // Guards the list even if a job lands on a wrong thread, so that such a failure
                // shows in offThread and not as a data race.
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
            });
        }
    });
    // No events are handled before this join, so the jobs pile up in the queue and their order is
    // tested on a full backlog.
    poster.join();
    EXPECT_FALSE(sawOtherThreadAsMain);
    ASSERT_TRUE(processEventsUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return order.size() == 500;
    }));
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(offThread, 0);
}

TEST_F(PlatMainLoopQtTest, DelayedJobsRunByDueTimeAndEqualTimesInPostingOrder)
{
    PlatMainLoopQt::Installed installed;
    std::vector<std::string> order;
    // Taken before the post, so the measured time includes the whole delay.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration lateRan{};
    // Posted first but due last: running in plain posting order would put "late" at the front and
    // fail the comparison.
    PlatMainLoop::postAfter(std::chrono::milliseconds(80), [&] {
        lateRan = std::chrono::steady_clock::now() - start;
        order.push_back("late");
    });
    PlatMainLoop::postAfter(std::chrono::milliseconds(10), [&] { order.push_back("a"); });
    PlatMainLoop::postAfter(std::chrono::milliseconds(10), [&] { order.push_back("b"); });
    PlatMainLoop::post([&] { order.push_back("now"); });
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "a", "b", "late"}));
    // Never early: a delay is a lower bound.
    EXPECT_GE(lateRan, std::chrono::milliseconds(80));
}

TEST_F(PlatMainLoopQtTest, AStoppedLoopRefusesAndDropsWhatIsQueued)
{
    // Used directly and never installed, so the calls below test the loop's own refusals.
    auto loop = std::make_shared<PlatMainLoopQt>();
    bool ran = false;
    ASSERT_TRUE(loop->post([&] { ran = true; }));
    ASSERT_TRUE(loop->postAfter(std::chrono::milliseconds(1), [&] { ran = true; }));
    // This is the GUI thread, so stop() deletes the receiver at once. The delayed job goes too:
    // its timer would have been started by a call that is still queued.
    loop->stop();
    EXPECT_FALSE(loop->post([&] { ran = true; }));
    EXPECT_FALSE(loop->postAfter(std::chrono::milliseconds(0), [&] { ran = true; }));
    // The answer comes from the receiver's thread, so with the receiver gone even the GUI thread
    // gets false.
    EXPECT_FALSE(loop->isMainThread());
    // Give Qt every chance to deliver what was queued before the stop.
    bool marker = false;
    // Sent to the application object, which outlives the loop's receiver. It is queued after the
    // loop's jobs, so by the time it runs a surviving plain job would have run as well.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { marker = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(processEventsUntil([&] { return marker; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(ran);
}

TEST_F(PlatMainLoopQtTest, AThrowingJobIsLoggedAndTheLoopGoesOn)
{
    PlatMainLoopQt::Installed installed;
    bool after = false;
    PlatMainLoop::post([] { throw std::runtime_error("boom"); });
    // Queued behind the throwing job, so it runs only if the exception was caught inside that
    // job's call and did not escape into Qt's event handling.
    PlatMainLoop::post([&] { after = true; });
    EXPECT_TRUE(processEventsUntil([&] { return after; }));
}

TEST_F(PlatMainLoopQtTest, TheScopeUninstallsItsLoop)
{
    std::weak_ptr<PlatMainLoopQt> weak;
    {
        PlatMainLoopQt::Installed installed;
        weak = installed.loop();
        EXPECT_EQ(PlatMainLoop::current(), installed.loop());
    }
    // The scope's destructor uninstalls the loop before stopping it, so a post now finds no loop
    // and must report failure.
    EXPECT_EQ(PlatMainLoop::current(), nullptr);
    EXPECT_FALSE(PlatMainLoop::post([] {}));
}

}  // namespace
