/*
 * Tests a scoped lock that can be unlocked, relocked and handed to a condition variable. Since the
 * holder cannot judge its own lock reliably, freeElsewhere probes the mutex from a second thread
 * at each stage.
 */
#include "FThreadSafety.h"
#include "FTypeThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

using namespace FSpace;

namespace {

// Whether another thread finds the mutex free.
bool freeElsewhere(FMutex& mutex)
{
    // launch::async forces a separate thread; a deferred task would run inside get() on the
    // calling thread, which may be the one holding the mutex.
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) {
                   return false;
               }
               mutex.unlock();
               return true;
           }).get();
}

}  // namespace

TEST(UniqueLock, HoldsTheMutexForItsScopeAndWhileRelocked)
{
    FMutex mutex;
    {
        FUniqueLock lock(mutex);
        EXPECT_FALSE(freeElsewhere(mutex));
        lock.unlock();
        EXPECT_TRUE(freeElsewhere(mutex));
        lock.lock();
        EXPECT_FALSE(freeElsewhere(mutex));
    }
    EXPECT_TRUE(freeElsewhere(mutex));
}

TEST(UniqueLock, LeavesTheMutexAloneWhenItEndsUnlocked)
{
    FMutex mutex;
    {
        FUniqueLock lock(mutex);
        lock.unlock();
        // A guard that unlocked regardless of its own state would free this lock at the closing
        // brace.
        mutex.lock();  // now held by this thread outside the guard
    }
    EXPECT_FALSE(freeElsewhere(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeElsewhere(mutex));
}

TEST(UniqueLock, ConditionWaitGivesTheMutexUpAndReturnsHoldingIt)
{
    FMutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
    std::thread setter([&] {
        // Only possible while the waiter's wait has released the mutex.
        FLockGuard<FMutex> guard(mutex);
        ready = true;
        changed.notify_all();
    });
    {
        FUniqueLock lock(mutex);
        // The loop covers spurious wakeups, and also a setter that ran first: ready is then
        // already true and the missed notification does no harm.
        while (!ready) {
            changed.wait(lock);
        }
        EXPECT_FALSE(freeElsewhere(mutex));
    }
    setter.join();
    EXPECT_TRUE(ready);
}

TEST(UniqueLock, TimedOutWaitReturnsHoldingTheMutex)
{
    FMutex mutex;
    std::condition_variable_any changed;
    FUniqueLock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(10));  // nobody notifies: it times out
    EXPECT_FALSE(freeElsewhere(mutex));
}
