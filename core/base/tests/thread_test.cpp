/*
 * Tests the thread holders, the worker class that is its own thread, and the executors that bind
 * arguments to a delegate. A thread test keeps a shared Probe, gives execute() an invokable that
 * refers to it, and steers the new thread through the probe's conditions: wait for started, set
 * release, then wait for finished or join. The probe's counters tell whether the body ran and
 * whether the invokable was destroyed. The executor tests call a Target directly; the last one
 * also runs a cloned executor on a thread, since executors are invokables too.
 */
#include "FTypeBinary.h"
#include "FTypeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <memory>

using namespace FSpace;

namespace {

// A thread body that reports when it runs and when it is destroyed, and can
// be held until the test releases it.
struct Probe {
    FThreadCondition_T<F_COND_HANDLE> started;
    FThreadCondition_T<F_COND_HANDLE> release;
    // Set at the end of invoke(), which is before the invokable is destroyed and before the thread
    // has ended. A test that needs the destroyed count has to join instead of waiting for this.
    FThreadCondition_T<F_COND_HANDLE> finished;
    // Atomic because a detached thread may still be writing while the test reads, with no join to
    // order the two.
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
};

class ProbeInvokable : public FInvokable<void> {
public:
    // Shares the probe: a detached thread may outlive the test's own hold on it.
    ProbeInvokable(std::shared_ptr<Probe> probe, bool hold) : m_shared(std::move(probe)), m_probe(*m_shared), m_hold(hold) {}
    // m_probe is still valid here: m_shared gives up its hold only after this body has run.
    ~ProbeInvokable() override { ++m_probe.destroyed; }
    void invoke() override
    {
        ++m_probe.runs;
        m_probe.started.set();
        if (m_hold) {
            // The timeout is a limit and not a delay. If a test leaves early on a failed assertion
            // and never sets release, the body still ends by itself.
            fCondTimedWait(m_probe.release, 60000);
        }
        m_probe.finished.set();
    }

private:
    // Must stay above m_probe: members are initialised in declaration order, and m_probe binds to
    // *m_shared.
    std::shared_ptr<Probe> m_shared;
    Probe& m_probe;
    bool m_hold;
};

constexpr unsigned int kLong = 60000;

}  // namespace

TEST(Thread, RunsTheInvokableOnceAndDestroysIt)
{
    auto probe = std::make_shared<Probe>();
    FThreadObject_T<pthread_t*> thread;
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isAlive());
    // execute() does not set this mark itself, and waitForThread() joins only a thread that is
    // marked, so the mark has to be set for the join below.
    thread.setRunning(true);
    ASSERT_TRUE(thread.execute(new ProbeInvokable(probe, false)));
    EXPECT_TRUE(thread.isRunning());
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_EQ(probe->runs.load(), 1);
    EXPECT_EQ(probe->destroyed.load(), 1);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isAlive());
}

TEST(Thread, SecondWaitNeitherJoinsNorFails)
{
    auto probe = std::make_shared<Probe>();
    FThreadObject_T<pthread_t*> thread;
    thread.setRunning(true);
    ASSERT_TRUE(thread.execute(new ProbeInvokable(probe, false)));
    // The first call joins and clears the mark; the second finds no mark and returns 0 at once.
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_EQ(thread.waitForThread(), 0);
    // Marked running again without a new start: the joined handle is not joined twice.
    thread.setRunning(true);
    EXPECT_EQ(thread.waitForThread(), 0);
}

TEST(Thread, WaitWithoutRunningMarkDoesNotJoin)
{
    auto probe = std::make_shared<Probe>();
    FThreadObject_T<pthread_t*> thread;
    // Without setRunning() the thread runs while its holder is unmarked: being alive and being
    // marked as running are separate states.
    ASSERT_TRUE(thread.execute(new ProbeInvokable(probe, true)));
    ASSERT_EQ(fCondTimedWait(probe->started, kLong), 1);
    // Would block until the release if it joined.
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_TRUE(thread.isAlive());
    probe->release.set();
    ASSERT_EQ(fCondTimedWait(probe->finished, kLong), 1);
}

TEST(Thread, RestartWhileRunningDetachesTheFirstThread)
{
    auto first = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    FThreadObject_T<pthread_t*> thread;
    thread.setRunning(true);
    ASSERT_TRUE(thread.execute(new ProbeInvokable(first, true)));
    // The first thread must be inside its body before the restart. Had it already finished, the
    // second execute() would join it instead of detaching it.
    ASSERT_EQ(fCondTimedWait(first->started, kLong), 1);

    thread.setRunning(true);
    ASSERT_TRUE(thread.execute(new ProbeInvokable(second, false)));
    // The holder now refers to the second thread: this joins it alone.
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_EQ(second->runs.load(), 1);
    EXPECT_EQ(second->destroyed.load(), 1);

    // The detached first thread keeps running and finishes on its own.
    EXPECT_EQ(first->destroyed.load(), 0);
    first->release.set();
    ASSERT_EQ(fCondTimedWait(first->finished, kLong), 1);
    // The first thread's destroyed count is not checked again, as finished comes before the
    // destruction and nothing joins this thread.
    EXPECT_EQ(first->runs.load(), 1);
}

TEST(Thread, RestartAfterFinishJoinsTheFinishedThread)
{
    FThreadObject_T<pthread_t*> thread;
    for (int i = 0; i < 50; ++i) {
        // A new probe for each round, so that a condition left set by one round cannot satisfy the
        // wait of the next.
        auto probe = std::make_shared<Probe>();
        ASSERT_TRUE(thread.execute(new ProbeInvokable(probe, false)));
        ASSERT_EQ(fCondTimedWait(probe->finished, kLong), 1);
        // The next execute (or the destructor) finds it finished and joins it.
        while (thread.isAlive()) {
            // Nobody sets release in this test, so the wait just times out and serves as a short
            // pause between polls. Polling is needed because finished is set while the thread is
            // still on its way out.
            fCondTimedWait(probe->release, 1);
        }
    }
    thread.setRunning(true);
    auto last = std::make_shared<Probe>();
    ASSERT_TRUE(thread.execute(new ProbeInvokable(last, false)));
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_EQ(last->runs.load(), 1);
}

TEST(Thread, DestroyedHolderLeavesARunningThreadAlone)
{
    auto probe = std::make_shared<Probe>();
    {
        // Leaving the block destroys the holder while the body is held. A destructor that joined
        // would be stuck there until the body's own wait timed out, because release is set only
        // afterwards.
        FThread_T<pthread_t> thread;
        ASSERT_TRUE(thread.execute(new ProbeInvokable(probe, true)));
        ASSERT_EQ(fCondTimedWait(probe->started, kLong), 1);
    }
    probe->release.set();
    ASSERT_EQ(fCondTimedWait(probe->finished, kLong), 1);
    EXPECT_EQ(probe->runs.load(), 1);
}

TEST(Thread, NullInvokableStartsNothing)
{
    FThreadObject_T<pthread_t*> thread;
    thread.setRunning(true);
    EXPECT_FALSE(thread.execute(nullptr));
    // The refused start also takes back the mark set above, so the following wait has nothing to
    // join.
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.waitForThread(), 0);
}

// A thread cannot be made when its default stack cannot be mapped.
TEST(Thread, CreationFailureDestroysTheInvokableUnrun)
{
    // The default attributes belong to the whole process, so they are put back right after
    // execute(), before any check that could leave the test.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2^46 bytes are 2^6 = 64 TiB. Threads created without a stack size of their own take this
    // default.
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    auto probe = std::make_shared<Probe>();
    FThreadObject_T<pthread_t*> thread;
    thread.setRunning(true);
    const bool started = thread.execute(new ProbeInvokable(probe, false));

    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    if (started) {
        thread.waitForThread();
        GTEST_SKIP() << "this system mapped a 64 TiB stack";
    }
    EXPECT_EQ(probe->runs.load(), 0);
    // execute() takes ownership even when it returns false, so a caller must not delete the
    // invokable after a failure.
    EXPECT_EQ(probe->destroyed.load(), 1);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isAlive());
    EXPECT_EQ(thread.waitForThread(), 0);
}

TEST(Thread, WaitFromTheThreadItselfDoesNotDeadlock)
{
    // FInlineThread is holder and body in one: startThread() leads to ThreadEntryPoint() on the
    // new thread, where m_thread is the handle of that same thread.
    struct SelfWaiter : FInlineThread<SelfWaiter> {
        std::atomic<int> result{-1};
        FThreadCondition_T<F_COND_HANDLE> done;
        void ThreadEntryPoint() override
        {
            result = m_thread.waitForThread();
            // Set after result is stored, so the test that wakes on it reads the final value.
            done.set();
        }
        // The body uses result and done, so they must not be destroyed until it has signalled,
        // even when an assertion ends the test early.
        ~SelfWaiter() override { fCondTimedWait(done, kLong); }
    };
    auto waiter = std::make_unique<SelfWaiter>();
    ASSERT_TRUE(waiter->startThread());
    ASSERT_EQ(fCondTimedWait(waiter->done, kLong), 1);
    // pthread_join reports EDEADLK when a thread joins itself, and waitForThread() passes that
    // code on.
    EXPECT_EQ(waiter->result.load(), EDEADLK);
    // The handle was left alone, so the destructor still releases it.
    waiter.reset();
}

namespace {

// The typical worker: loops on a timed wait of its stop condition.
class Worker : public FInlineThread<Worker> {
public:
    ~Worker() override
    {
        // The stop has to come before the join, or the join would wait for a loop that never ends.
        // The join in turn has to come before the members are destroyed, since the loop uses all
        // three.
        m_stop.set();
        waitForThread();
    }
    void ThreadEntryPoint() override
    {
        // 0 means the wait timed out, which makes one round; once m_stop is set the wait returns 1
        // and the loop ends. A stop set before the first wait gives no rounds.
        while (fCondTimedWait(m_stop, 5) == 0) {
            ++m_rounds;
            m_working.set();
        }
    }
    FThreadCondition_T<F_COND_HANDLE> m_stop;
    FThreadCondition_T<F_COND_HANDLE> m_working;
    std::atomic<int> m_rounds{0};
};

}  // namespace

TEST(InlineThread, StartStopAndJoin)
{
    Worker worker;
    EXPECT_FALSE(worker.isRunning());
    ASSERT_TRUE(worker.startThread());
    EXPECT_TRUE(worker.isRunning());
    ASSERT_EQ(fCondTimedWait(worker.m_working, kLong), 1);
    worker.m_stop.set();
    EXPECT_EQ(worker.waitForThread(), 0);
    EXPECT_FALSE(worker.isRunning());
    const int rounds = worker.m_rounds.load();
    EXPECT_GE(rounds, 1);

    // Restart after a join.
    worker.m_stop.reset();
    // Conditions stay set until they are reset. A stale m_stop would end the new loop at once, and
    // a stale m_working would let the wait below pass before a new round was counted.
    worker.m_working.reset();
    ASSERT_TRUE(worker.startThread());
    ASSERT_EQ(fCondTimedWait(worker.m_working, kLong), 1);
    // A restart does not clear m_rounds, so the count goes on from the earlier total.
    EXPECT_GT(worker.m_rounds.load(), rounds);
}

// ---------------------------------------------------------------------------
// Executors

namespace {

struct Target {
    int calls = 0;
    int sum = 0;
    int dirty = 0;
    const unsigned char* seen[2] = {nullptr, nullptr};

    void none() { ++calls; }
    void one(int a) { sum += a, ++calls; }
    void two(int a, long b) { sum += a + static_cast<int>(b), ++calls; }
    void three(int a, int b, int c) { sum += a + b + c, ++calls; }
    void five(int a, int b, int c, int d, int e) { sum += a + b + c + d + e, ++calls; }
    int twice(int a) { return ++calls, 2 * a; }

    // Scribbles over its argument: only its own copy may change.
    void buffer(TFBinary<unsigned char> data)
    {
        // The index uses calls before the increment: the first two calls fill slots 0 and 1, and
        // the third overwrites slot 0.
        seen[calls++ % 2] = data.Data();
        if (data.Size() > 0 && data.Data()[0] == 0xee) {
            ++dirty;
        }
        for (long i = 0; i < data.Size(); ++i) {
            data.Data()[i] = 0xee;
        }
    }
};

}  // namespace

TEST(Executor, CallsTheDelegateWithTheBoundArguments)
{
    Target t;
    // sum is the total of a single call, and the checks scale it. The 2V row binds 2 and 3L: 5 for
    // one call, 10 after execute() and invoke(), 15 after the clone's call.
    struct Case {
        const char* name;
        std::unique_ptr<FExecutor<void>> executor;
        int params;
        int sum;
    };
    Case cases[] = {
        {"0V", std::make_unique<FExecutor0V<void>>(new FDelegator0V<Target>(&t, &Target::none)), 0, 0},
        {"1V", std::make_unique<FExecutor1V<int>>(new FDelegator1V<Target, int>(&t, &Target::one), 1), 1, 1},
        {"2V", std::make_unique<FExecutor2V<int, long>>(new FDelegator2V<Target, int, long>(&t, &Target::two), 2, 3L), 2,
         5},
        {"3V",
         std::make_unique<FExecutor3V<int, int, int>>(new FDelegator3V<Target, int, int, int>(&t, &Target::three), 1, 2, 3),
         3, 6},
        {"5V",
         std::make_unique<FExecutor5V<int, int, int, int, int>>(
             new FDelegator5V<Target, int, int, int, int, int>(&t, &Target::five), 1, 2, 3, 4, 5),
         5, 15},
    };
    for (Case& c : cases) {
        t.calls = 0;
        t.sum = 0;
        EXPECT_EQ(c.executor->ParamCount(), c.params) << c.name;
        c.executor->execute();
        c.executor->invoke();
        EXPECT_EQ(t.calls, 2) << c.name;
        EXPECT_EQ(t.sum, 2 * c.sum) << c.name;

        // A clone is deep: it outlives the original and its delegate.
        std::unique_ptr<FExecutor<void>> copy(c.executor->clone());
        // With the original gone, a clone that shared its delegate would call through freed
        // memory.
        c.executor.reset();
        copy->execute();
        EXPECT_EQ(t.calls, 3) << c.name;
        EXPECT_EQ(t.sum, 3 * c.sum) << c.name;
    }
}

namespace {
int doubled(int a)
{
    return 2 * a;
}
}  // namespace

TEST(Executor, OneArgumentCallReturnsTheResult)
{
    FExecutor1<int, int> executor(new FDelegatorStd1<int, int>(&doubled), 21);
    EXPECT_EQ(executor.ParamCount(), 1);
    EXPECT_EQ(executor.execute(), 42);
    std::unique_ptr<FExecutor<int>> copy(executor.clone());
    EXPECT_EQ(copy->execute(), 42);
}

TEST(Executor, UnboundDelegateIsNotCalled)
{
    // Each part that can be missing is left out in turn: object, method, whole delegate, free
    // function. execute() then does nothing, or returns 0 where a result is due.
    Target t;
    FExecutor0V<void> noObject(new FDelegator0V<Target>(nullptr, &Target::none));
    noObject.execute();
    FExecutor1V<int> noMethod(new FDelegator1V<Target, int>(&t, nullptr), 1);
    noMethod.execute();
    FExecutor0V<void> noDelegate(nullptr);
    noDelegate.execute();
    std::unique_ptr<FExecutor<void>> copy(noDelegate.clone());
    copy->execute();
    FExecutor1<int, int> noFunction(new FDelegatorStd1<int, int>(nullptr), 1);
    EXPECT_EQ(noFunction.execute(), 0);
    EXPECT_EQ(t.calls, 0);
}

TEST(Executor, ByteBufferArgumentIsTheDelegatesOwnCopy)
{
    const unsigned char bytes[] = {1, 2, 3, 4};
    TFBinary<unsigned char> data(bytes, 4);
    Target t;
    FExecutor1V<TFBinary<unsigned char>> executor(
        new FDelegator1V<Target, TFBinary<unsigned char>>(&t, &Target::buffer), data);
    executor.execute();
    executor.execute();
    ASSERT_EQ(t.calls, 2);
    // Neither the caller's buffer nor the executor's stored one saw the scribbles,
    // and each call had a block of its own.
    EXPECT_NE(t.seen[0], data.Data());
    EXPECT_NE(t.seen[1], data.Data());
    EXPECT_EQ(std::memcmp(data.Data(), bytes, 4), 0);
    // This call reuses seen[0], so the address checks come before it. A scribble on the executor's
    // stored buffer would show only in a later call, so dirty is read after it.
    executor.execute();
    EXPECT_EQ(t.calls, 3);
    EXPECT_EQ(t.dirty, 0);

    // The same on a thread.
    FThreadObject_T<pthread_t*> thread;
    thread.setRunning(true);
    // The thread destroys what it is given, so it gets a heap clone and not the local executor.
    // The clone still points to the same t, whose call count goes on to 4.
    ASSERT_TRUE(thread.execute(executor.clone()));
    EXPECT_EQ(thread.waitForThread(), 0);
    EXPECT_EQ(t.calls, 4);
    EXPECT_EQ(t.dirty, 0);
    EXPECT_EQ(std::memcmp(data.Data(), bytes, 4), 0);
}
