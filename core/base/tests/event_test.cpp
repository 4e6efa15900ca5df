/*
 * Checks how delegates compare, clone and call, and then how the three kinds of event source built
 * on FTypeEvent.h treat their handlers. Handlers append a digit or a mark to a string, so one
 * expected string states both who was called and in which order. Many tests store an action that
 * runs inside a handler and there adds, removes, raises again, throws or destroys an object,
 * because changes in the middle of a walk are the hard part. For FEvent, a counter of live
 * delegates checks ownership as well: add() and remove() both take over the delegate they are
 * given, and the count must be back at zero once the sender is gone.
 */
#include "FTypeEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;

// ---------------------------------------------------------------------------
// Delegates

namespace {

struct Base {
    virtual ~Base() = default;
    // Virtual, with a different result in Derived, so that a call through a pointer to Base::which
    // shows whether the object's own override is used.
    virtual int which(int, int) { return 1; }
    int plus(int a, int b) { return a + b; }
    int minus(int a, int b) { return a - b; }
};

struct Derived : Base {
    int which(int, int) override { return 2; }
};

int add3(int a)
{
    return a + 3;
}
int add4(int a)
{
    return a + 4;
}

// A plain function has no object to record into, so the calls are summed in a global, which the
// test clears before use.
int g_cdecl = 0;
void cdecl0()
{
    ++g_cdecl;
}
void cdecl3(int a, int b, int c)
{
    g_cdecl += a + b + c;
}

}  // namespace

TEST(Delegate, EqualityOfTargets)
{
    Base a, b;
    using D = FDelegator2<Base, int, int, int>;
    // Both sides are held through the base class, so the comparison goes through the interface and
    // not through the concrete type.
    struct Case {
        const char* name;
        std::unique_ptr<FDelegate2<int, int, int>> left, right;
        bool equal;
    };
    Case cases[] = {
        {"same object and function", std::make_unique<D>(&a, &Base::plus), std::make_unique<D>(&a, &Base::plus), true},
        {"other function", std::make_unique<D>(&a, &Base::plus), std::make_unique<D>(&a, &Base::minus), false},
        {"other object", std::make_unique<D>(&a, &Base::plus), std::make_unique<D>(&b, &Base::plus), false},
        {"virtual function", std::make_unique<D>(&a, &Base::which), std::make_unique<D>(&a, &Base::which), true},
        {"two null functions", std::make_unique<D>(&a, nullptr), std::make_unique<D>(&a, nullptr), true},
        {"null and bound function", std::make_unique<D>(&a, nullptr), std::make_unique<D>(&a, &Base::plus), false},
        {"two null objects", std::make_unique<D>(nullptr, &Base::plus), std::make_unique<D>(nullptr, &Base::plus), true},
    };
    for (Case& c : cases) {
        EXPECT_EQ(*c.left == *c.right, c.equal) << c.name;
        // Repeated with the sides exchanged, as equality has to be symmetric even when one side
        // holds a null function.
        EXPECT_EQ(*c.right == *c.left, c.equal) << c.name;
    }
}

TEST(Delegate, DelegatorsOfOneBindingCompareAcrossKinds)
{
    struct Handler {
        void on(Base*, int&) {}
        void other(Base*, int&) {}
    } h;
    // Three delegate types bound to the same object and method. Equality depends on the binding
    // and not on the type of the wrapper, which lets an event find an entry with any of them.
    FDelegator2<Handler, void, Base*, int&> plain(&h, &Handler::on);
    FEventDelegate<Handler, Base, int> event(&h, &Handler::on);
    FDelegator2V<Handler, Base*, int&> byValue(&h, &Handler::on);
    FEventDelegate<Handler, Base, int> other(&h, &Handler::other);
    // Called as members: C++20's reversed candidates make "a == b" ambiguous between
    // two bindings, and the comparison under test is the bindings' own.
    EXPECT_TRUE(plain.operator==(event));
    EXPECT_TRUE(event.operator==(plain));
    EXPECT_TRUE(byValue.operator==(event));
    EXPECT_FALSE(other.operator==(event));
    // A plain function never equals a member binding.
    FDelegatorStd1<int, int> f(&add3);
    // Two separate delegates for one function are equal, since the function address decides; add4
    // has the same signature and still differs.
    FDelegatorStd1<int, int> g(&add3);
    FDelegatorStd1<int, int> h4(&add4);
    EXPECT_TRUE(f.operator==(g));
    EXPECT_FALSE(f.operator==(h4));
}

TEST(Delegate, StateAndCalls)
{
    Base base;
    Derived derived;
    FDelegator2<Base, int, int, int> plus(&base, &Base::plus);
    // Bound to a Derived object through a pointer to Base::which, to test virtual dispatch.
    FDelegator2<Base, int, int, int> virt(&derived, &Base::which);
    FDelegator2<Base, int, int, int> noObject(nullptr, &Base::plus);
    FDelegator2<Base, int, int, int> noFunction(&base, nullptr);

    EXPECT_EQ(plus.ParamCount(), 2);
    // operator! is true when either half of the binding is missing. Testing it before a call
    // covers a null object as well as a null function.
    EXPECT_FALSE(!plus);
    EXPECT_TRUE(!noObject);
    EXPECT_TRUE(!noFunction);
    EXPECT_EQ(plus.Object(), static_cast<void*>(&base));
    EXPECT_EQ(noObject.Object(), nullptr);
    EXPECT_EQ(plus(2, 5), 7);
    // Dispatches through the object's virtual table.
    EXPECT_EQ(virt(0, 0), 2);
    // FDelegate2 also compares with an object address.
    EXPECT_TRUE(plus == static_cast<const void*>(&base));
    EXPECT_FALSE(plus == static_cast<const void*>(&derived));

    FDelegatorStd1<int, int> f(&add3);
    FDelegatorStd1<int, int> none(nullptr);
    EXPECT_EQ(f.ParamCount(), 1);
    // There is no object behind a plain function, so null is the right answer here and no sign of
    // an unusable delegate: operator! still gives false.
    EXPECT_EQ(f.Object(), nullptr);
    EXPECT_FALSE(!f);
    EXPECT_TRUE(!none);
    EXPECT_EQ(f(4), 7);

    g_cdecl = 0;
    FDelegatorCdecl0<> c0(&cdecl0);
    FDelegatorCdecl3V<int, int, int> c3(&cdecl3);
    EXPECT_EQ(c0.ParamCount(), 0);
    EXPECT_EQ(c3.ParamCount(), 3);
    c0();
    c3(1, 2, 3);
    // One from cdecl0 plus 1 + 2 + 3 from cdecl3.
    EXPECT_EQ(g_cdecl, 7);
}

TEST(Delegate, CloneKeepsKindAndTarget)
{
    struct Handler {
        int hits = 0;
        void on(Base*, int& v) { hits += v; }
    } h;
    std::unique_ptr<FDelegate2<void, Base*, int&>> original(new FEventDelegate<Handler, Base, int>(&h, &Handler::on));
    std::unique_ptr<FDelegate2<void, Base*, int&>> copy(original->clone());
    EXPECT_NE(copy.get(), original.get());
    // clone() is called through the base class, yet the copy must have the full concrete type.
    EXPECT_NE((dynamic_cast<FEventDelegate<Handler, Base, int>*>(copy.get())), nullptr);
    EXPECT_TRUE(*copy == *original);
    // The original dies before the copy is called, so the copy must hold its own binding and not
    // refer back to the original.
    original.reset();
    int v = 5;
    (*copy)(nullptr, v);
    EXPECT_EQ(h.hits, 5);

    // A clone of a plain-function delegate never carries the library flag.
    FDelegatorStd1<int, int> fromLibrary(&add3, true);
    EXPECT_TRUE(fromLibrary.fromLibrary());
    std::unique_ptr<FDelegatorStd1<int, int>> plainCopy(fromLibrary.clone());
    EXPECT_FALSE(plainCopy->fromLibrary());
    // The library flag plays no part in equality: the copy without it still equals the flagged
    // original.
    EXPECT_TRUE(plainCopy->operator==(fromLibrary));
    EXPECT_EQ((*plainCopy)(1), 4);

    FDelegatorCdecl0<unsigned int> empty(nullptr);
    std::unique_ptr<FDelegatorCdecl0<unsigned int>> emptyCopy(empty.clone());
    // Cloning an empty delegate is allowed and gives another empty one.
    EXPECT_TRUE(!*emptyCopy);
}

// ---------------------------------------------------------------------------
// FEvent

namespace {

// Declared ahead because the event type names its sender as a parameter, while the sender contains
// the event by value.
struct Sender;
using Event = FEvent<Sender, int>;

struct Sender {
    Event changed{true};
};

// Delegates that count their own destruction.
int g_liveDelegates = 0;

struct Recorder;
class CountedDelegate : public FEventDelegate<Recorder, Sender, int> {
public:
    CountedDelegate(Recorder* r, void (Recorder::*m)(Sender*, int&)) : FEventDelegate(r, m) { ++g_liveDelegates; }
    // Counted like the other constructor. Otherwise a destroyed clone would lower the count
    // without ever having raised it, and the final check for zero would mean nothing.
    CountedDelegate(const CountedDelegate& other) : FEventDelegate(other) { ++g_liveDelegates; }
    ~CountedDelegate() override { --g_liveDelegates; }
    // Without this override a clone would be made by the base class and escape the count.
    CountedDelegate* clone() const override { return new CountedDelegate(*this); }
};

// Handlers record their calls; actions run inside chosen handlers.
struct Recorder {
    std::string calls;
    // Run at the end of h1 and h2, after the digit is recorded. A handler that removes itself or
    // destroys the sender is therefore still visible in the log.
    std::function<void()> onH1, onH2;

    void h1(Sender*, int&)
    {
        calls += '1';
        // A copy: the action may replace itself.
        if (auto action = onH1) {
            action();
        }
    }
    void h2(Sender*, int&)
    {
        calls += '2';
        if (auto action = onH2) {
            action();
        }
    }
    void h3(Sender*, int&) { calls += '3'; }
    void h4(Sender*, int&) { calls += '4'; }
    void add(int& v) { v += 1; }

    using Method = void (Recorder::*)(Sender*, int&);
    // Makes a new delegate on each call, to be handed to add() or remove(). Passing one to
    // remove() works because entries are matched by target, not by address.
    CountedDelegate* d(Method m) { return new CountedDelegate(this, m); }
};

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { g_liveDelegates = 0; }
    // The sender goes first, since its event owns the remaining delegates. The count is then zero
    // unless one was leaked, which leaves it positive, or freed twice, which leaves it negative.
    void TearDown() override
    {
        sender.reset();
        EXPECT_EQ(g_liveDelegates, 0) << "a delegate leaked or was freed twice";
    }
    // Clears the log first, so the result covers this raise alone. It needs a live sender; tests
    // that destroy the sender in a handler raise through a plain pointer instead.
    std::string raise()
    {
        r.calls.clear();
        int arg = 0;
        sender->changed.raise(sender.get(), arg);
        return r.calls;
    }

public:
    // Public because the case table below reaches these members through an EventTest reference,
    // which protected access would not allow from a derived test.
    Recorder r;
    std::unique_ptr<Sender> sender = std::make_unique<Sender>();
};

}  // namespace

TEST_F(EventTest, RaiseWithoutHandlersCallsNothing)
{
    EXPECT_EQ(raise(), "");
}

TEST_F(EventTest, CallOrderAfterRemoveAndReAdd)
{
    Event& e = sender->changed;
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    e.add(r.d(&Recorder::h3));
    EXPECT_EQ(raise(), "123");
    e.remove(r.d(&Recorder::h2));
    EXPECT_EQ(raise(), "13");
    // Adding again appends: h2 does not get its old place back, hence 132 and not 123.
    e.add(r.d(&Recorder::h2));
    EXPECT_EQ(raise(), "132");
}

TEST_F(EventTest, HasHandlersSeesOnlyEnabledEntries)
{
    Event& e = sender->changed;
    EXPECT_FALSE(e.hasHandlers());
    e.add(r.d(&Recorder::h1));
    EXPECT_TRUE(e.hasHandlers());
    // Removed inside a raise: disabled at once, though still in the table.
    bool seenInside = true;
    r.onH1 = [&] {
        // Runs within h1's own call, so the walk is still using the entry that is being removed.
        e.remove(r.d(&Recorder::h1));
        seenInside = e.hasHandlers();
    };
    EXPECT_EQ(raise(), "1");
    r.onH1 = nullptr;
    EXPECT_FALSE(seenInside);
    EXPECT_FALSE(e.hasHandlers());
}

TEST_F(EventTest, SameTargetTwiceIsCalledTwiceAndRemovedAtOnce)
{
    Event& e = sender->changed;
    e.add(r.d(&Recorder::h1));
    // A second delegate with the same target, not the same object: both entries are kept and both
    // are called.
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    EXPECT_EQ(raise(), "112");
    e.remove(r.d(&Recorder::h1));
    EXPECT_EQ(raise(), "2");
    // One remove() took both h1 entries and deleted the delegate used for the search, which leaves
    // only the one for h2.
    EXPECT_EQ(g_liveDelegates, 1);
}

TEST_F(EventTest, TheVeryDelegateObjectAddedAgainIsOneEntry)
{
    Event& e = sender->changed;
    CountedDelegate* d = r.d(&Recorder::h1);
    e.add(d);
    // The same pointer again. A second entry would make the event delete one object twice, so the
    // repeated add has to be ignored, and without deleting the delegate already held.
    e.add(d);
    EXPECT_EQ(raise(), "1");
    EXPECT_EQ(g_liveDelegates, 1);
}

TEST_F(EventTest, RemovingAnUnknownTargetChangesNothingAndDeletesTheProbe)
{
    Event& e = sender->changed;
    e.add(r.d(&Recorder::h1));
    e.remove(r.d(&Recorder::h2));
    Recorder other;
    // Same method but another object: a match needs both, so the entry for r stays.
    e.remove(other.d(&Recorder::h1));
    EXPECT_EQ(raise(), "1");
    EXPECT_EQ(g_liveDelegates, 1);
}

// Subscribing and unsubscribing for a long time must not grow the table.
TEST_F(EventTest, RemovedEntriesAreDeletedWhenNoRaiseRuns)
{
    Event& e = sender->changed;
    e.add(r.d(&Recorder::h1));
    for (int i = 0; i < 1000; ++i) {
        e.add(r.d(&Recorder::h2));
        e.remove(r.d(&Recorder::h2));
        // Each round creates two delegates for h2, the entry and the one used for the search, and
        // both must be gone by now. ASSERT stops at the first bad round instead of reporting up to
        // 1000 failures.
        ASSERT_EQ(g_liveDelegates, 1) << "round " << i;
    }
    EXPECT_EQ(raise(), "1");
}

TEST_F(EventTest, RemovedDuringRaiseIsDeletedAfterTheOutermostRaise)
{
    Event& e = sender->changed;
    // Starts at a value that no count can have, so an action that never ran cannot pass the check.
    int liveInside = -1;
    r.onH2 = [&] {
        e.remove(r.d(&Recorder::h2));
        // Reads 3: the entries for h1, h2 and h3 all still exist, while the delegate passed to
        // remove() has already been deleted.
        liveInside = g_liveDelegates;
    };
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    e.add(r.d(&Recorder::h3));
    EXPECT_EQ(raise(), "123");
    // Still in the table while the walk runs; gone once it has ended.
    EXPECT_EQ(liveInside, 3);
    EXPECT_EQ(g_liveDelegates, 2);
    EXPECT_EQ(raise(), "13");
}

TEST_F(EventTest, HandlersChangingTheEventDuringARaise)
{
    // inH1 runs inside the first handler of the first raise. first is the log of that raise, and
    // second is the log of a plain raise afterwards, which shows the lasting effect.
    struct Case {
        const char* name;
        std::function<void(EventTest&)> inH1;
        std::string first, second;
    };
    const Case cases[] = {
        {"add is reached in the same raise",
         [](EventTest& t) {
             t.r.onH1 = nullptr;
             t.sender->changed.add(t.r.d(&Recorder::h4));
         },
         "1234", "1234"},
        {"remove of a later handler skips it", [](EventTest& t) { t.sender->changed.remove(t.r.d(&Recorder::h3)); }, "12",
         "12"},
        {"remove of itself", [](EventTest& t) { t.sender->changed.remove(t.r.d(&Recorder::h1)); }, "123", "23"},
        {"nested raise runs a complete walk first",
         [](EventTest& t) {
             // Cleared before raising, or the nested raise would run this action again and never
             // end. The log is the outer 1, then the nested 123, then the outer walk's remaining
             // 23: together 112323.
             t.r.onH1 = nullptr;
             int arg = 0;
             t.sender->changed.raise(t.sender.get(), arg);
         },
         "112323", "123"},
    };
    for (const Case& c : cases) {
        SetUp();
        sender = std::make_unique<Sender>();
        // Assigned in place, so r keeps its address and new delegates can bind to it, while the
        // log and actions of the previous case are dropped.
        r = Recorder();
        Event& e = sender->changed;
        e.add(r.d(&Recorder::h1));
        e.add(r.d(&Recorder::h2));
        e.add(r.d(&Recorder::h3));
        // c is captured by reference, so the action must not outlive this pass; it is cleared
        // before the second raise.
        r.onH1 = [this, &c] { c.inH1(*this); };
        EXPECT_EQ(raise(), c.first) << c.name;
        r.onH1 = nullptr;
        EXPECT_EQ(raise(), c.second) << c.name;
        sender.reset();
        EXPECT_EQ(g_liveDelegates, 0) << c.name;
    }
    sender = std::make_unique<Sender>();
}

TEST_F(EventTest, OwnerDestroyedInItsOwnHandler)
{
    Event& e = sender->changed;
    // Destroys the event in the middle of its own walk, on the same thread. Waiting for the raise
    // to end, as a destruction on another thread does, would never finish here.
    r.onH2 = [&] { sender.reset(); };
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    e.add(r.d(&Recorder::h3));
    Sender* raw = sender.get();
    r.calls.clear();
    int arg = 0;
    // On return both raw and e refer to a destroyed object, so the checks below use only the
    // fixture's own members.
    raw->changed.raise(raw, arg);
    // h3 is not called and nothing freed is touched (ASan watches).
    EXPECT_EQ(r.calls, "12");
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(g_liveDelegates, 0);
}

TEST_F(EventTest, OwnerDestroyedInANestedRaise)
{
    Event& e = sender->changed;
    int depth = 0;
    r.onH1 = [&] {
        // The outer raise logs 1 and raises again; the nested one logs 1 and destroys the sender
        // at depth 2. Both walks must notice and stop, so h2 is never reached and the log is 11.
        if (++depth == 1) {
            int arg = 0;
            sender->changed.raise(sender.get(), arg);
            EXPECT_EQ(sender, nullptr);
        } else {
            sender.reset();
        }
    };
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    Sender* raw = sender.get();
    r.calls.clear();
    int arg = 0;
    raw->changed.raise(raw, arg);
    EXPECT_EQ(r.calls, "11");
    EXPECT_EQ(g_liveDelegates, 0);
}

TEST_F(EventTest, ThrowingHandlerEndsTheWalkAndReleasesTheLock)
{
    Event& e = sender->changed;
    r.onH2 = [] { throw std::runtime_error("handler failed"); };
    e.add(r.d(&Recorder::h1));
    e.add(r.d(&Recorder::h2));
    e.add(r.d(&Recorder::h3));
    EXPECT_THROW(raise(), std::runtime_error);
    // h2 recorded its digit before it threw, and h3 was not reached.
    EXPECT_EQ(r.calls, "12");
    r.onH2 = nullptr;
    // Another thread gets the lock: it was released on the way out.
    std::string seen;
    // Has to be another thread: a thread may raise again while it is already raising, so a lock
    // left held would go unnoticed on this one.
    std::thread other([&] { seen = raise(); });
    other.join();
    EXPECT_EQ(seen, "123");
    // Entries removed after the throw are still compacted at depth 0.
    e.remove(r.d(&Recorder::h3));
    // Had the throw left the event believing that a raise was still running, the removed entry
    // would only be disabled and the count would be 3.
    EXPECT_EQ(g_liveDelegates, 2);
}

TEST_F(EventTest, HandlersShareTheArgument)
{
    Event& e = sender->changed;
    struct Adder {
        void on(Sender*, int& v) { v += 10; }
    } a;
    e.add(new FEventDelegate<Adder, Sender, int>(&a, &Adder::on));
    e.add(new FEventDelegate<Adder, Sender, int>(&a, &Adder::on));
    int arg = 1;
    e.raise(sender.get(), arg);
    // The argument is passed on by reference: 1 + 10 + 10.
    EXPECT_EQ(arg, 21);
}

TEST_F(EventTest, CopyHasNoHandlers)
{
    Event& e = sender->changed;
    e.add(r.d(&Recorder::h1));
    // Entries are owned by one event, so a copy starts empty instead of sharing delegates that
    // both would delete.
    Event copy(e);
    r.calls.clear();
    int arg = 0;
    copy.raise(sender.get(), arg);
    EXPECT_EQ(r.calls, "");
    copy.add(r.d(&Recorder::h2));
    Event assigned;
    // The right side has h2 registered, so an empty log shows that assignment does not bring
    // handlers along either.
    assigned = copy;
    assigned.raise(sender.get(), arg);
    EXPECT_EQ(r.calls, "");
    // The source of the copy keeps its own handler.
    EXPECT_EQ(raise(), "1");
}

// ---------------------------------------------------------------------------
// FEventSource / FEventHandler

namespace {

struct Transport;
struct Message {
    int kind = 0;
};
using Source = FEventSource<Transport, Message>;

struct Transport : Source {};

struct Listener : FEventHandler<Transport, Message> {
    // A negative accepts takes every kind of message; any other value takes only the equal kind.
    // log may be null, in which case only calls is counted.
    explicit Listener(int accepts = -1, bool result = true, std::string* log = nullptr, char mark = '?')
        : accepts(accepts), result(result), log(log), mark(mark)
    {
    }
    // Unlinks while the hooks can still be called on a complete object, before the members they
    // use are destroyed.
    ~Listener() override { stopHandler(nullptr); }
    bool canHandle(Message& m) override { return accepts < 0 || m.kind == accepts; }
    bool onEvent(Transport*, Message&) override
    {
        ++calls;
        if (log) {
            *log += mark;
        }
        // Works on a copy, since an action may clear or replace itself while it runs. The result
        // is read afterwards, so an action must not destroy its own listener.
        if (auto run = action) {
            run();
        }
        return result;
    }
    int accepts;
    bool result;
    std::string* log;
    char mark;
    int calls = 0;
    std::function<void()> action;
};

}  // namespace

TEST(EventSource, RegistrationRules)
{
    Transport t;
    Listener a, b;
    EXPECT_FALSE(t.registerHandler(nullptr));
    EXPECT_TRUE(t.registerHandler(&a));
    // Unlike FEvent, which keeps a second entry for the same target, this source refuses a handler
    // it already has.
    EXPECT_FALSE(t.registerHandler(&a));
    EXPECT_FALSE(t.unregisterHandler(&b));
    EXPECT_TRUE(t.unregisterHandler(&a));
    EXPECT_FALSE(t.unregisterHandler(&a));
    Message m;
    // With no handler left the message counts as unhandled, so the result is false.
    EXPECT_FALSE(t.raiseEvent(&t, m));
    EXPECT_EQ(a.calls, 0);
}

TEST(EventSource, FilterAndResult)
{
    struct Case {
        const char* name;
        int acceptsA, acceptsB;
        bool resultA, resultB;
        int kind;
        // The expected result of raiseEvent: true if at least one handler that accepts the kind
        // returns true. In the third case a returns false and b true, so the first answer must not
        // settle the result.
        bool handled;
        int callsA, callsB;
    };
    const Case cases[] = {
        {"nobody accepts", 1, 2, true, true, 3, false, 0, 0},
        {"one accepts and handles", 1, 2, true, true, 2, true, 0, 1},
        {"both accept, one handles", -1, -1, false, true, 0, true, 1, 1},
        {"both accept, none handles", -1, -1, false, false, 0, false, 1, 1},
    };
    for (const Case& c : cases) {
        Transport t;
        Listener a(c.acceptsA, c.resultA), b(c.acceptsB, c.resultB);
        t.registerHandler(&a);
        t.registerHandler(&b);
        Message m{c.kind};
        EXPECT_EQ(t.raiseEvent(&t, m), c.handled) << c.name;
        EXPECT_EQ(a.calls, c.callsA) << c.name;
        EXPECT_EQ(b.calls, c.callsB) << c.name;
    }
}

TEST(EventSource, TwoSidedUnlinking)
{
    Message m;
    {
        // Handler destroyed first: the source no longer calls it.
        Transport t;
        // Held by pointer so that it can be destroyed while the source is still alive, the reverse
        // of the usual scope order.
        auto a = std::make_unique<Listener>();
        Listener b;
        t.registerHandler(a.get());
        t.registerHandler(&b);
        a.reset();
        EXPECT_TRUE(t.raiseEvent(&t, m));
        EXPECT_EQ(b.calls, 1);
        // Refused as a duplicate, which shows that destroying a left the registration of b alone.
        EXPECT_FALSE(t.registerHandler(&b));
    }
    {
        // Source destroyed first: the handler's destructor touches nothing freed.
        Listener a;
        auto t1 = std::make_unique<Transport>();
        Transport t2;
        t1->registerHandler(&a);
        t2.registerHandler(&a);
        // Must remove itself from the list kept in a, or a's destructor would later reach into a
        // dead source.
        t1.reset();
        EXPECT_TRUE(t2.raiseEvent(&t2, m));
        EXPECT_EQ(a.calls, 1);
    }
    {
        // stopHandler of one source unlinks both sides of that link only.
        Listener a;
        Transport t1, t2;
        t1.registerHandler(&a);
        t2.registerHandler(&a);
        a.stopHandler(&t1);
        EXPECT_FALSE(t1.raiseEvent(&t1, m));
        // Accepted again, so t1 has really forgotten the handler; a leftover entry would make this
        // a refused duplicate.
        EXPECT_TRUE(t1.registerHandler(&a));
        EXPECT_TRUE(t2.raiseEvent(&t2, m));
    }
    {
        // unregisterHandler(null) empties the source and unlinks every handler.
        Transport t;
        Listener a, b;
        t.registerHandler(&a);
        t.registerHandler(&b);
        EXPECT_TRUE(t.unregisterHandler(nullptr));
        EXPECT_FALSE(t.raiseEvent(&t, m));
        // Succeeds only if the null call removed the entry as a whole and did not merely silence
        // it.
        EXPECT_TRUE(t.registerHandler(&a));
    }
}

TEST(EventSource, HandlerChangesDuringARaise)
{
    std::string log;
    Message m;
    {
        // Unregistering itself from its own hook returns at once.
        Transport t;
        Listener a(-1, true, &log, 'a'), b(-1, true, &log, 'b');
        // The hook is part of the very call that unregisterHandler() waits for on other threads,
        // so waiting here would never end. The first raise still goes on to b and the second calls
        // b alone: abb.
        a.action = [&] { EXPECT_TRUE(t.unregisterHandler(&a)); };
        t.registerHandler(&a);
        t.registerHandler(&b);
        t.raiseEvent(&t, m);
        t.raiseEvent(&t, m);
        EXPECT_EQ(log, "abb");
    }
    log.clear();
    {
        // A handler unregistered by an earlier one is not called any more.
        Transport t;
        Listener a(-1, true, &log, 'a'), b(-1, true, &log, 'b');
        // b was in the list when the walk began, but its removal takes effect before its turn, so
        // only a is logged.
        a.action = [&] { t.unregisterHandler(&b); };
        t.registerHandler(&a);
        t.registerHandler(&b);
        t.raiseEvent(&t, m);
        EXPECT_EQ(log, "a");
    }
    log.clear();
    {
        // A handler registered during the walk is first called by the next raise.
        Transport t;
        Listener a(-1, true, &log, 'a'), b(-1, true, &log, 'b');
        a.action = [&] {
            // Cleared so that the second raise does not register b again. The log is a from the
            // first raise and ab from the second, whereas an FEvent reaches a handler added during
            // a raise in that same raise.
            a.action = nullptr;
            t.registerHandler(&b);
        };
        t.registerHandler(&a);
        t.raiseEvent(&t, m);
        t.raiseEvent(&t, m);
        EXPECT_EQ(log, "aab");
    }
    log.clear();
    {
        // Handlers that destroy each other and the source itself.
        auto t = std::make_unique<Transport>();
        auto a = std::make_unique<Listener>(-1, true, &log, 'a');
        auto b = std::make_unique<Listener>(-1, true, &log, 'b');
        auto c = std::make_unique<Listener>(-1, true, &log, 'c');
        // Destroys a handler that the current walk has not reached yet; the walk must drop it and
        // not follow its pointer.
        a->action = [&] { b.reset(); };
        c->action = [&] { t.reset(); };
        t->registerHandler(a.get());
        t->registerHandler(b.get());
        t->registerHandler(c.get());
        Transport* raw = t.get();
        // The source is destroyed by c during this call, and the result still has to come back
        // correctly.
        EXPECT_TRUE(raw->raiseEvent(raw, m));
        EXPECT_EQ(t, nullptr);
        // FQList swap-removal may change the order; both remaining ran once.
        EXPECT_EQ(log.size(), 2u);
        EXPECT_NE(log.find('a'), std::string::npos);
        EXPECT_NE(log.find('c'), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// FEventInterfaceSource / FEventInterfaceHandler

namespace {

struct Counted {
    int n = 0;
};

struct IChat {
    virtual ~IChat() = default;
    virtual void onText(const std::string& text) = 0;
    virtual void onPair(int a, long b) = 0;
    virtual void onThree(int a, std::string b, FRef<Counted> c) = 0;
};

struct ChatView : FEventInterfaceHandler<IChat> {
    explicit ChatView(std::string* log = nullptr, char mark = '?') : log(log), mark(mark) {}
    ~ChatView() override { stopEventHandler(); }
    void onText(const std::string& text) override { note("t:" + text); }
    void onPair(int a, long b) override { note("p:" + std::to_string(a + b)); }
    void onThree(int a, std::string b, FRef<Counted> c) override
    {
        // Read while the by-value parameter is alive, so this call's own copy of the reference is
        // included.
        holders = c.getRefCount();
        note("3:" + std::to_string(a) + b + std::to_string(c->n));
    }
    void note(const std::string& s)
    {
        if (log) {
            *log += mark;
            *log += s;
            *log += ';';
        }
        ++calls;
        // Runs after the text is logged and from a copy, so an action may reset itself or
        // unregister its own view.
        if (auto run = action) {
            run();
        }
    }
    std::string* log;
    char mark;
    int calls = 0;
    int64_t holders = 0;
    std::function<void()> action;
};

// The source inherits the interface's pure functions and must define them to be instantiable. They
// stay empty because the tests raise through raiseEvent1 to raiseEvent3 directly.
struct ChatService : FEventInterfaceSource<IChat> {
    void onText(const std::string&) override {}
    void onPair(int, long) override {}
    void onThree(int, std::string, FRef<Counted>) override {}
};

}  // namespace

TEST(EventInterface, RaisesCallTheHookOnEveryHandlerInOrder)
{
    std::string log;
    ChatService s;
    ChatView a(&log, 'a'), b(&log, 'b');
    s.registerEventHandler(&a);
    s.registerEventHandler(&b);
    s.raiseEvent1(&IChat::onText, std::string("hi"));
    s.raiseEvent2(&IChat::onPair, 1, 2L);
    FRef<Counted> counted(new Counted{7});
    // Each handler logs its mark, the hook's number, the int, the string and the counted value:
    // a3:4x7 for a.
    s.raiseEvent3(&IChat::onThree, 4, std::string("x"), counted);
    EXPECT_EQ(log, "at:hi;bt:hi;ap:3;bp:3;a3:4x7;b3:4x7;");

    log.clear();
    {
        // Keeps its own copies of the arguments so that it can be run several times. The inner
        // scope ends its life before the last count is checked.
        FMultiExecutor3V<IChat, int, std::string, FRef<Counted>> call(&IChat::onThree, 5, "y", counted);
        EXPECT_EQ(call.ParamCount(), 3);
        // One reference is held by the local variable and one by the stored call.
        EXPECT_EQ(counted.getRefCount(), 2);
        s.raise(call);
        // The stored reference is copied for the call: three holders during it.
        EXPECT_EQ(a.holders, 3);
        // invoke() works on a plain array without a source and follows its order, so b comes
        // before a here.
        IChat* both[] = {&b, &a};
        call.invoke(both, 2);
    }
    EXPECT_EQ(log, "a3:5y7;b3:5y7;b3:5y7;a3:5y7;");
    // The destroyed call has released its stored reference, and no handler kept one.
    EXPECT_EQ(counted.getRefCount(), 1);
}

TEST(EventInterface, RegistrationRulesAndTwoSidedUnlinking)
{
    std::string log;
    {
        // No duplicate test: twice registered, twice called; one unregister takes one.
        ChatService s;
        ChatView a(&log, 'a');
        s.registerEventHandler(&a);
        s.registerEventHandler(&a);
        // Null is ignored: the raises that follow neither fail nor log anything extra.
        s.registerEventHandler(nullptr);
        s.raiseEvent1(&IChat::onText, std::string("1"));
        s.unregisterEventHandler(&a);
        s.raiseEvent1(&IChat::onText, std::string("2"));
        s.unregisterEventHandler(&a);
        s.unregisterEventHandler(&a);  // absent: nothing happens
        s.raiseEvent1(&IChat::onText, std::string("3"));
        // Two registrations give two calls for the first text, one is left for the second and none
        // for the third.
        EXPECT_EQ(log, "at:1;at:1;at:2;");
    }
    log.clear();
    {
        // A destroyed handler leaves every source it was registered with.
        ChatService s1, s2;
        auto a = std::make_unique<ChatView>(&log, 'a');
        ChatView b(&log, 'b');
        s1.registerEventHandler(a.get());
        s2.registerEventHandler(a.get());
        s1.registerEventHandler(&b);
        // Has to leave both s1 and s2; afterwards only b on s1 still answers.
        a.reset();
        s1.raiseEvent1(&IChat::onText, std::string("x"));
        s2.raiseEvent1(&IChat::onText, std::string("y"));
        EXPECT_EQ(log, "bt:x;");
    }
    log.clear();
    {
        // A destroyed source leaves the list of every handler.
        ChatView a(&log, 'a');
        auto s1 = std::make_unique<ChatService>();
        ChatService s2;
        s1->registerEventHandler(&a);
        s2.registerEventHandler(&a);
        // Once s1 is gone, a must no longer list it, as its destructor at the end of the scope
        // would otherwise touch freed memory.
        s1.reset();
        s2.raiseEvent1(&IChat::onText, std::string("z"));
        EXPECT_EQ(log, "at:z;");
    }
}

TEST(EventInterface, HandlerChangesDuringARaise)
{
    std::string log;
    ChatService s;
    ChatView a(&log, 'a'), b(&log, 'b'), c(&log, 'c');
    // Runs inside a's hook and changes the list on both sides of the current position: b is
    // dropped before its turn, c is appended and a removes itself. The second raise therefore
    // finds c alone.
    a.action = [&] {
        a.action = nullptr;
        s.unregisterEventHandler(&b);
        s.registerEventHandler(&c);
        s.unregisterEventHandler(&a);
    };
    s.registerEventHandler(&a);
    s.registerEventHandler(&b);
    s.raiseEvent1(&IChat::onText, std::string("1"));
    s.raiseEvent1(&IChat::onText, std::string("2"));
    // b unregistered before its turn; c registered during the walk waits for the next raise.
    EXPECT_EQ(log, "at:1;ct:2;");
}
