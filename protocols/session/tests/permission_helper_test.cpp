// The permission helper on a session driven by the test (local id 7): which
// manager events become PermissionChanged, and how the helper follows the
// session's current manager across entries into the in-session state.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "FComPermissionHelper.h"
#include "FComRecordingPermissionManager.h"
#include "permission_support.h"

namespace FSpace {
namespace {

using Manager = FComSessionPermissionManager;
using Testing::FComRecordingPermissionManager;
using Testing::ScriptedSession;
using S = FComSession;

// Drives FComPermissionHelper from two sides and counts the PermissionChanged it raises. Flags
// written to the session's state map test the path through the real manager, while raiseEach fires
// the manager's events directly to show which subscriptions exist. A count of 6 means one
// subscription per followed event, 12 would mean doubled ones, and 0 means the helper has let go.
// The manager appears when the session goes online, so goOnline comes before any check that needs
// one. This message is what moves a joining session to online.
const char* const kOnline = "<SessionNotification><code>4</code></SessionNotification>";

// Counts the helper's PermissionChanged.
class ChangeCounter {
public:
    // The counter keeps a plain reference and uses it again in its destructor, so the helper must
    // outlive it; the tests declare the helper first or end the counter's scope early.
    explicit ChangeCounter(FComPermissionHelper& helper) : m_helper(helper)
    {
        m_helper.PermissionChanged.add(
            new FComPermissionHelper::PermissionChangedDelegate<ChangeCounter>(this, &ChangeCounter::changed));
    }
    ~ChangeCounter()
    {
        // A new delegate is passed here, not the one that was added, so the removal relies on
        // matching object and method instead of the pointer.
        m_helper.PermissionChanged.remove(
            new FComPermissionHelper::PermissionChangedDelegate<ChangeCounter>(this, &ChangeCounter::changed));
    }
    // The subscription is bound to this object's address; a copy would have none, yet its
    // destructor would still try to remove one.
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;

    // The count since the last call.
    int take() { return m_count.exchange(0); }

private:
    void changed(FComPermissionHelper*, FComPermissionHelper::PermissionChangedArg&) { ++m_count; }

    FComPermissionHelper& m_helper;
    // take() reads and clears this in one exchange, so an increment from another thread lands in
    // one count or the next and is not lost.
    std::atomic<int> m_count{0};
};

// Raises each of the manager's six followed events and ClientRejected, which
// it leaves.
void raiseEach(Manager& manager)
{
    Manager::PermissionArgs args;
    // Seven events are raised but six are expected to be counted; the last one shows that a
    // rejection does not reach the listeners.
    for (FEvent<Manager, Manager::PermissionArgs>* event :
         {&manager.Accepted, &manager.ClientRequestedChanged, &manager.ClientAccepted, &manager.Requested,
          &manager.ClientActiveChanged, &manager.ActiveChanged, &manager.ClientRejected}) {
        event->raise(&manager, args);
    }
}

// How many PermissionChanged the followed events of the manager gave.
int raisedBy(Manager& manager, ChangeCounter& counter)
{
    // Drops whatever was counted earlier, such as changes raised while going online, so the result
    // covers these raises alone.
    counter.take();
    raiseEach(manager);
    return counter.take();
}

class HelperOnSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = Testing::makeScriptedSession(Testing::shortTiming(600000), TFBinary<unsigned char>(), FSessionSettings(),
                                         nullptr, FRef<Manager>(new FComRecordingPermissionManager()));
        // The third number is the local id; the tables rely on it, since a key whose second number
        // is 7 concerns this participant and 5 somebody else.
        s.session->setIdentity(11, 22, 7);
        // A second interface on the session's own map, so that peerSet writes flags under an id of
        // its own without calling the manager.
        peer = std::make_unique<FComSessionStateInterface>(s.session->StateMap());
    }
    void TearDown() override { peer.reset(); }

    void goOnline()
    {
        s.session->updateState(S::StateJoining);
        Testing::receive(s, kOnline);
        // A failed ASSERT here leaves goOnline but not the calling test, which carries on with its
        // next statement.
        ASSERT_EQ(s.session->State(), S::StateOnline);
        ASSERT_TRUE(s.session->PermissionManager());
    }
    void peerSet(const wchar_t* text, int first, int second, int state, bool value)
    {
        // The state number selects the flag under the key; by the table below, 1 is a request, 2
        // accepted, 3 rejected, 4 active and 5 accepted always.
        peer->Map()->set(peer->Id(), makeStateKey(text, first, second), state, value);
    }
    FReference<FComSession> session() { return FReference<FComSession>(s.session.get()); }

    ScriptedSession s;
    // Built on the map of the session in s, so it is released first, both in TearDown and by the
    // order of the members.
    std::unique_ptr<FComSessionStateInterface> peer;
};

TEST(PermissionHelper, WithoutASessionHoldsAndRaisesNothing)
{
    FRef<FComPermissionHelper> helper(new FComPermissionHelper(FReference<FComSession>()));
    ChangeCounter counter(*helper);
    EXPECT_FALSE(helper->HeldSession());
    EXPECT_FALSE(helper->HeldManager());
    helper->Session(FReference<FComSession>());
    EXPECT_FALSE(helper->HeldSession());
    EXPECT_EQ(counter.take(), 0);
}

TEST_F(HelperOnSession, RequestsGrantsAndActivationsRaiseOncePerManagerEvent)
{
    goOnline();
    // Created when the session is already online, the helper must pick up the existing manager at
    // once instead of waiting for the next entry.
    FRef<FComPermissionHelper> helper(new FComPermissionHelper(session()));
    ChangeCounter counter(*helper);
    EXPECT_EQ(helper->HeldManager(), s.session->PermissionManager());
    struct Case {
        const char* name;
        const wchar_t* text;
        int first;
        int second;
        int state;
        bool value;
        int raised;
    };
    // The rows share one session and run in order: the second withdraws the request made by the
    // first. Counts are per manager event, not per flag, so one's own request gives 2 and its
    // withdrawal 1. A rejection, the accepted-always flag and a template key give 0.
    const Case cases[] = {
        {"own request", L"o#p", 0, 7, 1, true, 2},
        {"own request withdrawn", L"o#p", 0, 7, 1, false, 1},
        {"request of another", L"o#p", 0, 5, 1, true, 1},
        {"rejection alone", L"o#p", 0, 5, 3, true, 0},
        {"accepted for another", L"o#p", 0, 5, 2, true, 1},
        {"own accepted", L"o#p", 0, 7, 2, true, 1},
        {"own active", L"o#p", 0, 7, 4, true, 1},
        {"active of another", L"o#p", 0, 5, 4, true, 1},
        {"accepted always", L"o#p", 0, 7, 5, true, 0},
        {"template key", L"TEMPLATE#o#p", 0, 7, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerSet(c.text, c.first, c.second, c.state, c.value);
        EXPECT_EQ(counter.take(), c.raised);
    }
    // Binding again does not double the subscriptions.
    helper->Session(session());
    EXPECT_EQ(counter.take(), 0);
    // Had the second binding subscribed again, each followed event would count twice and this
    // would be 12.
    EXPECT_EQ(raisedBy(*s.session->PermissionManager(), counter), 6);
}

TEST_F(HelperOnSession, FollowsTheManagerOfEachEntryIntoTheSession)
{
    // No manager yet: nothing is held until the session goes online.
    FRef<FComPermissionHelper> helper(new FComPermissionHelper(session()));
    ChangeCounter counter(*helper);
    EXPECT_EQ(helper->HeldSession(), session());
    EXPECT_FALSE(helper->HeldManager());
    peerSet(L"o#p", 0, 7, 1, true);
    EXPECT_EQ(counter.take(), 0);

    goOnline();
    // This reference keeps the first manager alive after the session has replaced it, so its
    // events can still be raised further down.
    const FRef<Manager> first = s.session->PermissionManager();
    EXPECT_EQ(helper->HeldManager(), first);
    EXPECT_EQ(raisedBy(*first, counter), 6);

    // The session goes online again with a new clone; until then the old
    // one is followed.
    s.session->updateState(S::StateJoining);
    EXPECT_EQ(helper->HeldManager(), first);
    EXPECT_EQ(raisedBy(*first, counter), 6);
    Testing::receive(s, kOnline);
    const FRef<Manager> second = s.session->PermissionManager();
    ASSERT_TRUE(second);
    // The two must be different objects, or the checks below could not tell a switch from standing
    // still.
    ASSERT_NE(second, first);
    EXPECT_EQ(helper->HeldManager(), second);
    raiseEach(*first);
    // The last take was before the second entry, so this 0 also shows that switching managers
    // raises nothing by itself.
    EXPECT_EQ(counter.take(), 0);
    EXPECT_EQ(raisedBy(*second, counter), 6);

    // Other state changes move nothing.
    for (const S::StateType state : {S::StateLeaving, S::StateConnected, S::StateDisconnected}) {
        SCOPED_TRACE(static_cast<int>(state));
        s.session->updateState(state);
        EXPECT_EQ(helper->HeldManager(), second);
        EXPECT_EQ(raisedBy(*second, counter), 6);
    }
}

TEST_F(HelperOnSession, LettingGoOfTheSessionEndsEverySubscription)
{
    goOnline();
    const FRef<Manager> manager = s.session->PermissionManager();
    FRef<FComPermissionHelper> helper(new FComPermissionHelper(session()));
    {
        // The inner block ends the counter, which unsubscribes from the helper, before the helper
        // is destroyed below.
        ChangeCounter counter(*helper);
        helper->Session(FReference<FComSession>());
        EXPECT_FALSE(helper->HeldSession());
        EXPECT_FALSE(helper->HeldManager());
        raiseEach(*manager);
        // A full new entry brings a new manager; a state subscription left behind would make the
        // helper pick it up.
        s.session->updateState(S::StateJoining);
        Testing::receive(s, kOnline);
        EXPECT_FALSE(helper->HeldManager());
        EXPECT_EQ(counter.take(), 0);
    }
    // A destroyed helper is called by nobody (the sanitizer would see it).
    helper->Session(session());
    // The rebinding just above gives the destructor live subscriptions to end; without it, an
    // already detached helper would be destroyed and the check would prove little.
    helper = nullptr;
    // The raises reach for leftover manager subscriptions, and the new entry after them for a
    // leftover state subscription.
    raiseEach(*s.session->PermissionManager());
    s.session->updateState(S::StateJoining);
    Testing::receive(s, kOnline);
    EXPECT_TRUE(s.session->PermissionManager());
}

}  // namespace
}  // namespace FSpace
