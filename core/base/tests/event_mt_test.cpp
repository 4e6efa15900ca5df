// Events raised, changed and torn down from several threads at once. These
// cases also run under ThreadSanitizer; under AddressSanitizer a call into a
// destroyed handler shows up as a use after free.

#include "FTypeEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace FSpace;

namespace {

// Upper bound for waits that should succeed. A wait ends as soon as its signal is set, so the full
// time passes only when something hangs.
constexpr unsigned int kLong = 60000;

// Set by one thread, awaited with a bound by another.
struct Signal {
    // The tests need a set() that comes before the await() to count: the setting thread may well
    // finish first.
    FThreadCondition_T<F_COND_HANDLE> cond;
    void set() { cond.set(); }
    // Only a result of 1 counts as signalled. A timeout gives false, which several tests expect
    // after 50 ms as proof that another thread is still blocked.
    bool await(unsigned int ms = kLong) { return fCondTimedWait(cond, ms) == 1; }
    bool isSet() { return fCondTimedWait(cond, 0) == 1; }
};

// Runs body on a thread until stop() and joins it.
class Loop {
public:
    // The body is copied into the thread's lambda, but what it captures by reference must outlive
    // the Loop. The tests declare a Loop after the event source it raises, so it is joined before
    // that source dies.
    template <class F>
    explicit Loop(F body)
        : m_thread([this, body] {
              while (!m_stop.load()) {
                  body();
                  // Counted only after the body has returned, so awaitRounds() waits for completed
                  // calls. The first of them may have begun before the wait did.
                  ++m_rounds;
              }
          })
    {
    }
    ~Loop() { stop(); }
    // May be called again by the destructor after an explicit stop: the thread is then no longer
    // joinable and nothing happens. The body must not call it, since a thread cannot join itself.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Waits until the body has run at least n more times.
    void awaitRounds(long n)
    {
        const long target = m_rounds.load() + n;
        while (m_rounds.load() < target) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_rounds{0};
    // Declared last because members are initialised in this order: the thread starts at once and
    // reads m_stop and m_rounds, which must exist by then.
    std::thread m_thread;
};

// A handler whose memory is checked on every call.
constexpr unsigned kAlive = 0xa11fe;
constexpr unsigned kDead = 0xdead;

}  // namespace

// ---------------------------------------------------------------------------
// FEvent

namespace {

struct Sender {
    FEvent<Sender, int> changed{true};
};

struct Subscriber {
    explicit Subscriber(Sender& s) : sender(s)
    {
        // The event takes over the delegate. The destructor can remove it without keeping this
        // pointer because removal matches object and method, so a second delegate with the same
        // binding finds it.
        sender.changed.add(new FEventDelegate<Subscriber, Sender, int>(this, &Subscriber::on));
    }
    ~Subscriber()
    {
        // Must come before anything else in the destructor: until remove() returns, a raise on
        // another thread may be inside on() and using the members.
        sender.changed.remove(new FEventDelegate<Subscriber, Sender, int>(this, &Subscriber::on));
        magic = kDead;
    }
    void on(Sender*, int& v)
    {
        EXPECT_EQ(magic, kAlive);
        ++calls;
        // The argument is shared by the whole raise, so the caller's v ends up as the number of
        // subscribers reached.
        v += 1;
    }
    Sender& sender;
    unsigned magic = kAlive;
    // Atomic because raises on other threads increment it while the test thread reads it.
    std::atomic<long> calls{0};
};

}  // namespace

TEST(EventMt, RaiseInALoopWhileHandlersAreDestroyed)
{
    Sender sender;
    Loop raiser([&] {
        int v = 0;
        sender.changed.raise(&sender, v);
    });
    for (int i = 0; i < 500; ++i) {
        auto sub = std::make_unique<Subscriber>(sender);
        // Rounds 0, 50, up to 450 hold the subscriber until a raise has completed; the others
        // destroy it at once and so hit add and remove at arbitrary points of the walk.
        if (i % 50 == 0) {
            raiser.awaitRounds(1);
        }
        sub.reset();
    }
    // Stopped before the counting below, as raises from the loop would also add to probe.calls.
    raiser.stop();
    // Every subscriber is gone: a raise reaches nobody, and a new subscriber
    // is reached exactly once.
    int v = 0;
    sender.changed.raise(&sender, v);
    EXPECT_EQ(v, 0);
    Subscriber probe(sender);
    sender.changed.raise(&sender, v);
    // v goes on from 0 and is raised by one call. A stale or doubled entry would give a larger
    // number.
    EXPECT_EQ(v, 1);
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST(EventMt, ConcurrentAddRemoveRaise)
{
    Sender sender;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Subscriber sub(sender);
                // Once add has returned, every later raise calls the handler.
                int v = 0;
                sender.changed.raise(&sender, v);
                // The count may exceed 1 because the other threads and the loop raise the same
                // event. Only zero would mean that this thread's own raise missed its handler.
                if (sub.calls.load() < 1) {
                    ++failures;
                }
            }
        });
    }
    Loop raiser([&] {
        int v = 0;
        sender.changed.raise(&sender, v);
    });
    for (auto& t : threads) {
        t.join();
    }
    raiser.stop();
    EXPECT_EQ(failures.load(), 0);
}

TEST(EventMt, RaiseOnAnotherThreadWaitsForTheRunningHandlers)
{
    Sender sender;
    Signal inside, release, otherDone;
    struct Blocking {
        Signal* inside;
        Signal* release;
        void on(Sender*, int& v)
        {
            // Only the raise with v == 1 parks here. The second raise passes 2 and would return
            // from the handler at once, so any delay it shows comes from waiting for the first
            // raise.
            if (v == 1) {
                inside->set();
                release->await();
            }
        }
    } blocking{&inside, &release};
    sender.changed.add(new FEventDelegate<decltype(blocking), Sender, int>(&blocking, &decltype(blocking)::on));

    std::thread first([&] {
        int v = 1;
        sender.changed.raise(&sender, v);
    });
    // Makes sure that the first raise is inside its handler before the second thread starts;
    // otherwise the second could run first and set otherDone early.
    ASSERT_TRUE(inside.await());
    std::thread second([&] {
        int v = 2;
        sender.changed.raise(&sender, v);
        otherDone.set();
    });
    // The second raise cannot start while the first one's handler runs.
    EXPECT_FALSE(otherDone.await(50));
    release.set();
    EXPECT_TRUE(otherDone.await());
    first.join();
    second.join();
}

TEST(EventMt, EventDestroyedOnAnotherThreadWaitsForTheRaise)
{
    auto sender = std::make_unique<Sender>();
    Signal inside, release, destroyed;
    struct Blocking {
        Signal* inside;
        Signal* release;
        Signal* destroyed;
        void on(Sender*, int&)
        {
            inside->set();
            release->await();
            // The event is still alive: its destruction waits for this raise.
            EXPECT_FALSE(destroyed->isSet());
        }
    } blocking{&inside, &release, &destroyed};
    sender->changed.add(new FEventDelegate<decltype(blocking), Sender, int>(&blocking, &decltype(blocking)::on));
    std::thread raiser([&] {
        int v = 0;
        sender->changed.raise(sender.get(), v);
    });
    ASSERT_TRUE(inside.await());
    // The destroyer deletes through this plain pointer, so the unique_ptr has to give up its
    // ownership at the end or the sender would be deleted twice.
    Sender* raw = sender.get();
    std::thread destroyer([&] {
        delete raw;
        destroyed.set();
    });
    // The raise is parked in its handler, so the delete has to be blocked in the event's
    // destructor at this point.
    EXPECT_FALSE(destroyed.await(50));
    release.set();
    EXPECT_TRUE(destroyed.await());
    raiser.join();
    destroyer.join();
    (void)sender.release();
}

// ---------------------------------------------------------------------------
// FEventSource / FEventHandler

namespace {

struct Transport;
struct Message {
    int kind = 0;
};

struct Transport : FEventSource<Transport, Message> {};

struct Listener : FEventHandler<Transport, Message> {
    ~Listener() override
    {
        // Unregister first: the hooks below use this object's members.
        stopHandler(nullptr);
        magic = kDead;
    }
    bool onEvent(Transport*, Message& m) override
    {
        EXPECT_EQ(magic, kAlive);
        ++calls;
        // Parks only for kind 1 and only when a test has supplied the signals; the looping tests
        // send kind 0 and pass straight through.
        if (m.kind == 1 && inside != nullptr) {
            inside->set();
            release->await();
        }
        return true;
    }
    unsigned magic = kAlive;
    std::atomic<long> calls{0};
    Signal* inside = nullptr;
    Signal* release = nullptr;
};

}  // namespace

TEST(EventSourceMt, RaiseInALoopWhileHandlersAreDestroyed)
{
    Transport source;
    // Stays registered for the whole loop and returns true from its hook, so each raise must
    // report true however the short-lived listeners come and go.
    Listener steady;
    source.registerHandler(&steady);
    Loop raiser([&] {
        Message m;
        EXPECT_TRUE(source.raiseEvent(&source, m));
    });
    for (int i = 0; i < 500; ++i) {
        auto l = std::make_unique<Listener>();
        source.registerHandler(l.get());
        if (i % 50 == 0) {
            // Waits for a further call of this very listener, which proves that the loop reaches
            // it before it is destroyed under a running raise.
            const long seen = l->calls.load();
            while (l->calls.load() == seen) {
                std::this_thread::yield();
            }
        }
        l.reset();
    }
    raiser.stop();
}

TEST(EventSourceMt, UnregisterWaitsForACallInProgressOnAnotherThread)
{
    Transport source;
    Signal inside, release, unregistered;
    Listener l;
    l.inside = &inside;
    l.release = &release;
    source.registerHandler(&l);
    std::thread raiser([&] {
        Message m{1};
        source.raiseEvent(&source, m);
    });
    ASSERT_TRUE(inside.await());
    std::thread remover([&] {
        // True because the listener is still registered. The call may return only after onEvent
        // has finished, which the three checks below establish.
        EXPECT_TRUE(source.unregisterHandler(&l));
        unregistered.set();
    });
    EXPECT_FALSE(unregistered.await(50));
    release.set();
    EXPECT_TRUE(unregistered.await());
    raiser.join();
    remover.join();
    // Taken after both joins, so the count is final. The raise that follows must leave it
    // unchanged and report false, since nobody is left to handle the message.
    const long calls = l.calls.load();
    Message m;
    EXPECT_FALSE(source.raiseEvent(&source, m));
    EXPECT_EQ(l.calls.load(), calls);
}

TEST(EventSourceMt, ConcurrentRegisterUnregisterRaise)
{
    Transport source;
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    Loop raiser([&] {
        Message m;
        source.raiseEvent(&source, m);
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                Listener l;
                // Listeners of successive rounds may occupy the same stack address. A link left by
                // an earlier one would then be taken for a duplicate and refused, so true also
                // shows that the last round unlinked fully.
                EXPECT_TRUE(source.registerHandler(&l));
                if (i % 3 == 0) {
                    EXPECT_TRUE(source.unregisterHandler(&l));
                }
                // Otherwise the destructor unlinks it.
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    raiser.stop();
    Message m;
    EXPECT_FALSE(source.raiseEvent(&source, m));
}

// ---------------------------------------------------------------------------
// FEventInterfaceSource / FEventInterfaceHandler

namespace {

struct IProgress {
    virtual ~IProgress() = default;
    virtual void onProgress(int percent) = 0;
};

struct ProgressView : FEventInterfaceHandler<IProgress> {
    ~ProgressView() override
    {
        // Has to run in this destructor: once it ends, the override of onProgress is gone, and a
        // raise still walking to this view would find no implementation.
        stopEventHandler();
        magic = kDead;
    }
    void onProgress(int percent) override
    {
        EXPECT_EQ(magic, kAlive);
        ++calls;
        ++reached;
        // Percent 1 is reserved for the blocking test; the other raises use 2, 3 and 50 and never
        // park.
        if (percent == 1 && inside != nullptr) {
            inside->set();
            release->await();
        }
    }
    unsigned magic = kAlive;
    std::atomic<long> calls{0};
    Signal* inside = nullptr;
    Signal* release = nullptr;
    // Calls of every view.
    static inline std::atomic<long> reached{0};
};

struct Download : FEventInterfaceSource<IProgress> {
    // The source implements the interface too: calling its method passes the call on to the
    // registered views.
    void onProgress(int percent) override { raiseEvent1(&IProgress::onProgress, percent); }
};

// After a run whose views are all gone, one raise reaches a new view once
// and nothing else: no registration outlived its view.
void expectOnlyANewViewIsReached(Download& source)
{
    ProgressView probe;
    source.registerEventHandler(&probe);
    // The counter covers views of earlier tests and of the loop, so it is cleared here. The loop
    // must be stopped before this function is called, or its raises would be counted as well.
    ProgressView::reached = 0;
    source.onProgress(3);
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(ProgressView::reached.load(), 1);
}

}  // namespace

TEST(EventInterfaceMt, RaiseInALoopWhileHandlersAreDestroyed)
{
    Download source;
    Loop raiser([&] { source.onProgress(50); });
    for (int i = 0; i < 500; ++i) {
        auto v = std::make_unique<ProgressView>();
        source.registerEventHandler(v.get());
        if (i % 50 == 0) {
            // As the view counts its own calls, a change proves that a raise has reached this view
            // and not just some other one.
            const long seen = v->calls.load();
            while (v->calls.load() == seen) {
                std::this_thread::yield();
            }
        }
        v.reset();
    }
    raiser.stop();
    expectOnlyANewViewIsReached(source);
}

TEST(EventInterfaceMt, HandlerDestructorWaitsForACallInProgressOnAnotherThread)
{
    Download source;
    Signal inside, release, destroyed;
    auto view = std::make_unique<ProgressView>();
    view->inside = &inside;
    view->release = &release;
    source.registerEventHandler(view.get());
    std::thread raiser([&] { source.onProgress(1); });
    ASSERT_TRUE(inside.await());
    std::thread destroyer([&] {
        // Blocks in the view's destructor, at stopEventHandler(), while the raiser is parked
        // inside onProgress.
        view.reset();
        destroyed.set();
    });
    EXPECT_FALSE(destroyed.await(50));
    release.set();
    EXPECT_TRUE(destroyed.await());
    raiser.join();
    destroyer.join();
}

TEST(EventInterfaceMt, ConcurrentRegisterUnregisterRaise)
{
    Download source;
    std::vector<std::thread> threads;
    Loop raiser([&] { source.onProgress(2); });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                ProgressView v;
                source.registerEventHandler(&v);
                // Registrations are not deduplicated, and one unregister takes one away. Round 0
                // therefore leaves one for the destructor (2 - 1), round 1 leaves one, round 2
                // leaves two and round 3 none, so the destructor is tried with each of these
                // counts.
                if (i % 2 == 0) {
                    source.registerEventHandler(&v);
                }
                if (i % 3 == 0) {
                    source.unregisterEventHandler(&v);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    raiser.stop();
    expectOnlyANewViewIsReached(source);
}
