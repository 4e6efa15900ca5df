/*
 * Exercises two counted pointers on a single thread: FRef, which can hold even a plain bool, and
 * FReference, which uses a count stored in the object itself. The test types report construction
 * and destruction through static counters, so a test can still see what became of an object after
 * its last holder has gone. The fixtures reset those counters before each test, and the one for
 * FRef also checks afterwards that nothing stayed alive. The closing death test covers the
 * forbidden case, dereferencing an empty holder, which must print one line and abort.
 */
#include "FTypeRef.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include <unistd.h>

using namespace FSpace;

namespace {

// Counts live objects and destructor runs, so a double or missing delete shows.
struct Tracked {
    static inline int alive = 0;
    static inline int destroyed = 0;
    explicit Tracked(int v = 0) : value(v) { ++alive; }
    // Copies are counted as well, because every copy also runs the destructor; left uncounted, a
    // single copy would take alive to -1.
    Tracked(const Tracked& o) : value(o.value) { ++alive; }
    // Virtual, so that a DerivedTracked let go through a Tracked holder is destroyed correctly.
    virtual ~Tracked()
    {
        --alive;
        ++destroyed;
    }
    int value;
};

// Adds no state. It only gives dynamicFrom a distinct dynamic type to tell apart from a plain
// Tracked.
struct DerivedTracked : Tracked {
    using Tracked::Tracked;
};

class RefTest : public ::testing::Test {
protected:
    // The counters are static and carry over from one test to the next in the same process, so
    // each test has to start them from zero.
    void SetUp() override
    {
        Tracked::alive = 0;
        Tracked::destroyed = 0;
    }
    // Runs after the test body's local holders are gone. A positive value means a leak, a negative
    // one a second delete.
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "leaked or over-freed objects"; }
};

TEST_F(RefTest, EmptyReferenceCopiesAndDestroysAsEmpty)
{
    FRef<Tracked> empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(empty.getRefCount(), 0);
    {
        FRef<Tracked> copy(empty);
        EXPECT_TRUE(copy.isNull());
        EXPECT_EQ(copy.getRefCount(), 0);
    }
    // The cast gives the argument the type Tracked*, so this goes through a raw pointer that
    // happens to be null and must end in the same empty state as above.
    FRef<Tracked> fromNull(static_cast<Tracked*>(nullptr));
    EXPECT_TRUE(fromNull.isNull());
    EXPECT_EQ(Tracked::destroyed, 0);
}

TEST_F(RefTest, LastOfTwoHoldersDestroysOnce)
{
    // This holder lives on the heap so that the test can end it with delete while the copy goes
    // on.
    auto* first = new FRef<Tracked>(new Tracked(5));
    EXPECT_EQ(first->getRefCount(), 1);
    FRef<Tracked> copy(*first);
    EXPECT_EQ(copy.getRefCount(), 2);
    EXPECT_EQ(copy.get(), first->get());

    delete first;
    EXPECT_EQ(copy.getRefCount(), 1);
    EXPECT_EQ(Tracked::destroyed, 0);
    EXPECT_EQ(copy->value, 5);

    // Gives up the share and empties the holder in one call, so the destructor of copy later has
    // nothing left to drop.
    copy.release();
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_TRUE(copy.isNull());
}

TEST_F(RefTest, AssigningTheSameObjectKeepsTheCount)
{
    FRef<Tracked> a(new Tracked);
    FRef<Tracked> b(a);
    FRef<Tracked>& alias = a;
    // Source and target are the same holder here, whereas the assignment from b below has two
    // holders of one object. In both cases the count has to stay at 2.
    a = alias;
    EXPECT_EQ(a.getRefCount(), 2);
    a = b;
    EXPECT_EQ(a.getRefCount(), 2);
    // A raw pointer carries no count with it. Treating it as a new object would start a second
    // count, and the object would be deleted twice.
    a = a.get();  // the raw pointer already held
    EXPECT_EQ(a.getRefCount(), 2);
    EXPECT_EQ(Tracked::destroyed, 0);
}

TEST_F(RefTest, AssigningAnotherPointerReleasesTheOldObjectFirst)
{
    FRef<Tracked> a(new Tracked(1));
    a = new Tracked(2);
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_EQ(a->value, 2);
    EXPECT_EQ(a.getRefCount(), 1);

    // With another holder left, re-pointing only drops this share.
    FRef<Tracked> keep(a);
    // Object 2 has two holders at this point, a and keep. Moving a to object 3 takes its count
    // from 2 to 1, so destroyed stays at the 1 left by the first object.
    a = new Tracked(3);
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_EQ(keep.getRefCount(), 1);
    EXPECT_EQ(keep->value, 2);
}

TEST_F(RefTest, ReleaseThenAssignNullReleasesOnlyOnce)
{
    FRef<Tracked> owner(new Tracked);
    FRef<Tracked> other(owner);
    owner.release();
    // The holder is already empty after release, so this must not drop a second share; otherwise
    // the count would fall from 1 to 0 under the remaining holder.
    owner = nullptr;
    EXPECT_EQ(other.getRefCount(), 1);
    EXPECT_EQ(Tracked::destroyed, 0);
    other = nullptr;
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(RefTest, AssignmentFromAReferenceInsideTheReleasedObject)
{
    // a = a->next: the source lives in the object that the assignment releases.
    struct Node {
        FRef<Tracked> payload;
        FRef<Node> next;
    };
    FRef<Node> head(new Node);
    head->next = new Node;
    head->next->payload = new Tracked(9);
    // The first node has only this holder, so it dies here together with its next member. The
    // second node survives only if its new share is taken before that happens; its count then goes
    // from 1 to 2 and back to 1.
    head = head->next;
    ASSERT_FALSE(head.isNull());
    EXPECT_EQ(head.getRefCount(), 1);
    EXPECT_EQ(head->payload->value, 9);
}

TEST_F(RefTest, MoveLeavesTheSourceEmpty)
{
    FRef<Tracked> a(new Tracked);
    FRef<Tracked> b(std::move(a));
    // Reading the moved-from holder is intended. The share changes hands instead of being doubled,
    // so the count stays at 1.
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(b.getRefCount(), 1);
    FRef<Tracked> c;
    c = std::move(b);
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(c.getRefCount(), 1);
}

TEST_F(RefTest, DerivedHolderBecomesBaseHolderSharingTheCount)
{
    FRef<DerivedTracked> derived(new DerivedTracked(4));
    FRef<Tracked> base(derived);
    // The count seen through the derived holder includes the base holder, which shows that both
    // use one count across the two types.
    EXPECT_EQ(derived.getRefCount(), 2);
    EXPECT_EQ(base->value, 4);
    derived = nullptr;
    EXPECT_EQ(Tracked::destroyed, 0);
    base = nullptr;
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(RefTest, BaseHolderBecomesDerivedHolderOnlyForADerivedObject)
{
    FRef<Tracked> base(new DerivedTracked(6));
    // A successful conversion takes a share of its own, which raises the count to 2. A failed one,
    // as with plain below, returns an empty holder and leaves the count at 1.
    FRef<DerivedTracked> derived = FRef<DerivedTracked>::dynamicFrom(base);
    ASSERT_FALSE(derived.isNull());
    EXPECT_EQ(base.getRefCount(), 2);
    EXPECT_EQ(derived->value, 6);

    FRef<Tracked> plain(new Tracked(7));
    EXPECT_TRUE(FRef<DerivedTracked>::dynamicFrom(plain).isNull());
    EXPECT_EQ(plain.getRefCount(), 1);
    EXPECT_TRUE(FRef<DerivedTracked>::dynamicFrom(FRef<Tracked>()).isNull());

    // The last of either kind of holder deletes once.
    base = nullptr;
    EXPECT_EQ(Tracked::destroyed, 0);
    derived = nullptr;
    // The object in plain is still held, so this single destruction is that of the DerivedTracked.
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(RefTest, EqualityIsByObjectNotContents)
{
    FRef<Tracked> a(new Tracked(1));
    FRef<Tracked> b(a);
    // Holds the same value as a but in another object, so it must compare unequal.
    FRef<Tracked> c(new Tracked(1));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(FRef<Tracked>() == FRef<Tracked>());
    EXPECT_TRUE(FRef<Tracked>() == nullptr);
}

TEST(RefPlainValueTest, HoldsPlainValues)
{
    // A bool has no room for a count, so FRef has to keep it outside the value.
    FRef<bool> flag(new bool(true));
    FRef<bool> copy(flag);
    *copy = false;
    EXPECT_FALSE(*flag);
}

// FReference: the count lives in the object.
struct Session : TFReferenceable<TFRefCounter<int>> {
    static inline int destroyed = 0;
    ~Session() override { ++destroyed; }
    // Read back through a holder to show that the object is still usable.
    int id = 3;
};

// Exists to be deleted through a Session holder; its destruction shows in the counter of Session.
struct Engine : Session {};

class ReferenceTest : public ::testing::Test {
protected:
    void SetUp() override { Session::destroyed = 0; }
};

TEST_F(ReferenceTest, CountStartsAtZeroAndTheLastHolderDeletesOnce)
{
    // A new object belongs to nobody yet. The first FReference takes the count from 0 to 1, and
    // from then on the holders decide when it is deleted.
    auto* session = new Session;
    EXPECT_EQ(session->getRefCount(), 0);
    {
        FReference<Session> first(session);
        EXPECT_EQ(session->getRefCount(), 1);
        {
            FReference<Session> second(first);
            FReference<Session> third(session);  // from the raw pointer: same count
            EXPECT_EQ(session->getRefCount(), 3);
        }
        EXPECT_EQ(session->getRefCount(), 1);
        EXPECT_EQ(Session::destroyed, 0);
    }
    // The raw pointer dangles from here on, so only the static counter may be read.
    EXPECT_EQ(Session::destroyed, 1);
}

TEST_F(ReferenceTest, SelfAssignmentOfTheOnlyHolderKeepsTheObject)
{
    FReference<Session> only(new Session);
    FReference<Session>& alias = only;
    // With a count of 1, dropping the old share before taking the new one would delete the object
    // that the source still points to.
    only = alias;
    EXPECT_EQ(Session::destroyed, 0);
    EXPECT_EQ(only.getRefCount(), 1);
    EXPECT_EQ(only->id, 3);
}

TEST_F(ReferenceTest, AssignmentReleasesThePreviousObject)
{
    FReference<Session> a(new Session);
    FReference<Session> b(new Session);
    a = b;
    EXPECT_EQ(Session::destroyed, 1);
    EXPECT_EQ(b.getRefCount(), 2);
    b.release();
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(a.getRefCount(), 1);
}

TEST_F(ReferenceTest, DeletesThroughTheVirtualDestructorOfABaseHolder)
{
    FReference<Engine> engine(new Engine);
    FReference<Session> asSession(engine);
    EXPECT_EQ(engine.getRefCount(), 2);
    engine = nullptr;
    EXPECT_EQ(Session::destroyed, 0);
    asSession = nullptr;
    EXPECT_EQ(Session::destroyed, 1);
}

TEST_F(ReferenceTest, CopiedObjectStartsWithoutHolders)
{
    FReference<Session> held(new Session);
    // A count copied along with the other members would claim a holder that this object does not
    // have.
    Session copy(*held);
    EXPECT_EQ(copy.getRefCount(), 0);
    EXPECT_EQ(held.getRefCount(), 1);
}

// A call into an object may keep it only while somebody else does: an object
// without holders (never held, or its last holder gone) is not taken.
TEST_F(ReferenceTest, IfHeldTakesOnlyAnObjectSomebodyHolds)
{
    // Lives on the stack, so a holder taken on it would end by deleting memory that did not come
    // from new. The refusal by ifHeld prevents that.
    Session unheld;
    EXPECT_TRUE(FReference<Session>::ifHeld(&unheld).isNull());
    EXPECT_EQ(unheld.getRefCount(), 0);
    EXPECT_TRUE(FReference<Session>::ifHeld(nullptr).isNull());

    FReference<Session> held(new Session);
    {
        FReference<Session> more = FReference<Session>::ifHeld(held.get());
        ASSERT_FALSE(more.isNull());
        EXPECT_EQ(more.get(), held.get());
        EXPECT_EQ(held.getRefCount(), 2);
        // Leaves more as the only holder. The count goes from 2 to 1, and the object lasts until
        // the inner block ends.
        held = nullptr;
        EXPECT_EQ(Session::destroyed, 0);
    }
    EXPECT_EQ(Session::destroyed, 1);
    EXPECT_EQ(unheld.getRefCount(), 0);
}

// Letting go only while another holder remains: the only holder keeps its
// share, so the object never ends inside the call.
TEST_F(ReferenceTest, ReleaseUnlessLastKeepsTheOnlyHolder)
{
    const struct {
        const char* name;
        // Counts asked itself, so the vector below gets one fewer.
        int holders;
        bool letGo;
    } cases[] = {
        {"only holder", 1, false},
        {"one of two", 2, true},
        {"one of three", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session::destroyed = 0;
        auto* session = new Session;
        FReference<Session> asked(session);
        std::vector<FReference<Session>> others(static_cast<size_t>(c.holders - 1), asked);
        EXPECT_EQ(asked.releaseUnlessLast(), c.letGo);
        EXPECT_EQ(asked.isNull(), c.letGo);
        // With three holders one share goes and two stay; the only holder keeps its count of 1.
        EXPECT_EQ(session->getRefCount(), c.letGo ? c.holders - 1 : c.holders);
        EXPECT_EQ(Session::destroyed, 0);
        // Does nothing when the share has already been let go, and ends the object when asked was
        // the only holder. Together with the clear below, each row comes to exactly one
        // destruction.
        asked = nullptr;
        others.clear();
        EXPECT_EQ(Session::destroyed, 1);
    }
    FReference<Session> empty;
    // An empty holder gets false just as the only holder does, so false alone does not prove that
    // an object is still held.
    EXPECT_FALSE(empty.releaseUnlessLast());
    EXPECT_TRUE(empty.isNull());
}

// Emptiness is a programming error: one line on stdout, then SIGABRT.
// The line is moved to stderr, where the death test looks.
#define EXPECT_EMPTY_DEREF_DIES(statement)                                                             \
    EXPECT_EXIT(                                                                                       \
        {                                                                                              \
            std::fflush(stdout);                                                                       \
            dup2(2, 1);                                                                                \
            statement;                                                                                 \
        },                                                                                             \
        ::testing::KilledBySignal(SIGABRT), "this->m_ptValue - File: .*FTypeRef\\.h - Line: [0-9]+\n")

// Each statement runs in a child process, so neither the redirected stdout nor the abort reaches
// the test program. The flush before dup2 keeps earlier buffered output from landing in the text
// being matched.
TEST(RefDeathTest, EmptyDereferenceAborts)
{
    FRef<Tracked> ref;
    FReference<Session> reference;
    EXPECT_EMPTY_DEREF_DIES(static_cast<void>(ref->value));
    EXPECT_EMPTY_DEREF_DIES(static_cast<void>((*ref).value));
    EXPECT_EMPTY_DEREF_DIES(static_cast<void>(reference->id));
    EXPECT_EMPTY_DEREF_DIES(static_cast<void>((*reference).id));
}

}  // namespace
