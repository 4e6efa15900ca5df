// Access requests aimed at the local participant (id 7) of a session driven
// by the test: the entries and AccessChanged events that changes of the
// state map give, the answers and the states they write, parent keys, and
// the accepted-always mark that only the user's own answer sets.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComRecordingPermissionManager.h"
#include "permission_support.h"
#include "session_participant_support.h"
#include "session_support.h"

namespace FSpace {
namespace {

using Manager = FComSessionPermissionManager;
using Testing::AccessEventLog;
using Testing::FComRecordingPermissionManager;
using Testing::ScriptedSession;
using S = FComSession;
using V = std::vector<std::string>;

std::string line(int action, uint32_t id, const std::string& text, int first, int second)
{
    return AccessEventLog::line(action, id, text, first, second);
}

std::vector<uint32_t> idsOf(const FList<uint32_t>& list)
{
    std::vector<uint32_t> out;
    for (const uint32_t id : list) {
        out.push_back(id);
    }
    return out;
}

// A session online as client 7, holding a clone of the recording manager; an
// access control on its map, a recorder of its events, and a peer interface
// that writes as another participant's update would.
class AccessRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = Testing::onlineSession(7);
        ASSERT_EQ(s.session->State(), S::StateOnline);
        ASSERT_TRUE(s.session->PermissionManager());
        peer = std::make_unique<FComSessionStateInterfaceEx>(s.session->StateMap());
        control = FRef<FComAccessControl>(new FComAccessControl(s.session->StateMap()));
        log = std::make_unique<AccessEventLog>(control);
    }
    void TearDown() override
    {
        log.reset();
        control = nullptr;
        peer.reset();
    }

    static FComSessionStateKey key(const wchar_t* text, int first, int second)
    {
        return makeStateKey(text, first, second);
    }
    void peerSet(const FComSessionStateKey& k, int state, bool value)
    {
        peer->Map()->set(peer->Id(), k, state, value);
    }
    bool stateOf(const FComSessionStateKey& k, int state) { return peer->Map()->get(peer->Id(), k, state); }
    V take() { return log->take(); }

    // The writes the peer hears while run runs, as "state=value".
    V writesDuring(const std::function<void()>& run)
    {
        struct Recorder {
            V seen;
            void onChanged(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg& a)
            {
                seen.push_back(std::to_string(a.iState) + "=" + (a.bValue ? "1" : "0"));
            }
        } recorder;
        peer->Changed.add(new FComSessionStateInterfaceExDelegateEvent<Recorder>(&recorder, &Recorder::onChanged));
        run();
        peer->Changed.remove(new FComSessionStateInterfaceExDelegateEvent<Recorder>(&recorder, &Recorder::onChanged));
        return recorder.seen;
    }

    ScriptedSession s;
    std::unique_ptr<FComSessionStateInterfaceEx> peer;
    FRef<FComAccessControl> control;
    std::unique_ptr<AccessEventLog> log;
};

TEST_F(AccessRequests, KeysAimedAtOthersAreIgnored)
{
    for (const int target : {5, 0, 8}) {
        SCOPED_TRACE(target);
        const FComSessionStateKey k = key(L"o#p", 0, target);
        peer->Map()->createEntry(peer->Id(), k);
        peerSet(k, 1, true);
        peerSet(k, 4, true);
        peerSet(k, 1, false);
        peer->Map()->removeEntry(peer->Id(), k);
        EXPECT_EQ(take(), V());
        EXPECT_EQ(control->EntryIds().getCount(), 0);
    }
}

TEST_F(AccessRequests, ARequestIsListedWithTwoEventsOfOneId)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    // A created key without a request lists nothing.
    peer->Map()->createEntry(peer->Id(), k);
    EXPECT_EQ(take(), V());
    peerSet(k, 1, true);
    EXPECT_EQ(take(), (V{line(1, 1, "o#p", 3, 7), line(1, 1, "o#p", 3, 7)}));
    EXPECT_EQ(idsOf(control->EntryIds()), std::vector<uint32_t>{1});
    // Another state of the pending key shows it again under its id.
    peerSet(k, 4, true);
    EXPECT_EQ(take(), (V{line(1, 1, "o#p", 3, 7)}));
    // The requester withdraws.
    peerSet(k, 1, false);
    EXPECT_EQ(take(), (V{line(2, 1, "o#p", 3, 7)}));
    EXPECT_EQ(control->EntryIds().getCount(), 0);
    // A change of a key with no request and no entry says nothing.
    peerSet(k, 4, false);
    EXPECT_EQ(take(), V());
}

TEST_F(AccessRequests, IdsCountUpAndAreNeverGivenAgain)
{
    const FComSessionStateKey a = key(L"o#a", 0, 7);
    const FComSessionStateKey b = key(L"o#b", 2, 7);
    peerSet(a, 1, true);
    peerSet(a, 1, false);
    peerSet(a, 1, true);
    peerSet(b, 1, true);
    EXPECT_EQ(take(), (V{line(1, 1, "o#a", 0, 7), line(1, 1, "o#a", 0, 7), line(2, 1, "o#a", 0, 7),
                         line(1, 2, "o#a", 0, 7), line(1, 2, "o#a", 0, 7), line(1, 3, "o#b", 2, 7),
                         line(1, 3, "o#b", 2, 7)}));
    EXPECT_EQ(idsOf(control->EntryIds()), (std::vector<uint32_t>{2, 3}));
}

TEST_F(AccessRequests, ARemovedKeyIsWithdrawnWithItsIdOrNone)
{
    const FComSessionStateKey listed = key(L"o#p", 0, 7);
    const FComSessionStateKey unlisted = key(L"o#q", 0, 7);
    peerSet(listed, 1, true);
    peerSet(unlisted, 4, true);
    take();
    peer->Map()->removeEntry(peer->Id(), listed);
    peer->Map()->removeEntry(peer->Id(), unlisted);
    EXPECT_EQ(take(), (V{line(2, 1, "o#p", 0, 7), line(2, FComAccessControl::NoEntry, "o#q", 0, 7)}));
    EXPECT_EQ(control->EntryIds().getCount(), 0);
}

TEST_F(AccessRequests, AnswersWriteTheirStatesInOrder)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    struct Case {
        const char* name;
        std::function<bool(FComAccessControl&, uint32_t)> answer;
        V writes;
        V events;  // after the writes
        bool listed;
    };
    const Case cases[] = {
        {"accept", [](FComAccessControl& c, uint32_t id) { return c.setObjectAccepted(id, false); },
         {"3=0", "5=0", "2=1", "1=0"}, {}, true},
        {"accept always", [](FComAccessControl& c, uint32_t id) { return c.setObjectAccepted(id, true); },
         {"3=0", "5=1", "2=1", "1=0"}, {}, true},
        // The manager sets state 3 back inside the write, so the peer,
        // connected after it, hears the reset first; that change withdraws
        // the entry.
        {"reject", [](FComAccessControl& c, uint32_t id) { return c.setObjectRejected(id); },
         {"1=0", "2=0", "3=0", "3=1"}, {"a2"}, false},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->Map()->removeEntry(peer->Id(), k);
        take();
        peerSet(k, 1, true);
        ++id;
        EXPECT_EQ(take().size(), 2u);
        const V writes = writesDuring([&] { EXPECT_TRUE(c.answer(*control, id)); });
        EXPECT_EQ(writes, c.writes);
        V events;
        for (const std::string& e : take()) {
            events.push_back(e.substr(0, 2));
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(control->EntryIds().getCount(), c.listed ? 1 : 0);
        EXPECT_FALSE(stateOf(k, 1));
        EXPECT_FALSE(stateOf(k, 3));
        EXPECT_EQ(stateOf(k, 2), c.listed);
        // The entry goes with the requester's next change of the key.
        peerSet(k, 4, true);
        EXPECT_EQ(control->EntryIds().getCount(), 0);
    }
}

TEST_F(AccessRequests, UnknownIdsAndASessionWithoutManagerWriteNothing)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    peerSet(k, 1, true);
    take();
    for (const uint32_t id : {0u, 2u, FComAccessControl::NoEntry}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(writesDuring([&] {
                      EXPECT_FALSE(control->setObjectRejected(id));
                      EXPECT_FALSE(control->setObjectAccepted(id, true));
                  }),
                  V());
    }
    EXPECT_TRUE(control->permissionManager());

    // A session that never went online has no manager: nothing is answered.
    ScriptedSession offline = Testing::makeScriptedSession(Testing::shortTiming(600000));
    offline.session->setIdentity(11, 22, 7);
    FRef<FComAccessControl> other(new FComAccessControl(offline.session->StateMap()));
    AccessEventLog otherLog(other);
    FComSessionStateInterface otherPeer(offline.session->StateMap());
    otherPeer.Map()->set(otherPeer.Id(), k, 1, true);
    EXPECT_EQ(otherLog.take(), (V{line(1, 1, "o#p", 3, 7), line(1, 1, "o#p", 3, 7)}));
    EXPECT_FALSE(other->permissionManager());
    EXPECT_FALSE(other->setObjectAccepted(1, false));
    EXPECT_FALSE(other->setObjectRejected(1));
    EXPECT_TRUE(otherPeer.Map()->get(otherPeer.Id(), k, 1));
    EXPECT_FALSE(otherPeer.hasValue(k, 2));
}

TEST_F(AccessRequests, AcceptedAlwaysGrantsTheNextRequestAtOnce)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    peerSet(k, 1, true);
    take();
    ASSERT_TRUE(control->setObjectAccepted(1, true));
    // The requester makes it active, then asks again later.
    peerSet(k, 2, false);
    peerSet(k, 4, true);
    EXPECT_EQ(take(), (V{line(2, 1, "o#p", 3, 7)}));
    const V writes = writesDuring([&] { peerSet(k, 1, true); });
    // State 3 already reads false, so its write tells nobody.
    EXPECT_EQ(writes, (V{"2=1", "1=0"}));
    EXPECT_TRUE(peer->hasValue(k, 3));
    EXPECT_EQ(take(), V());
    EXPECT_TRUE(stateOf(k, 2));
    EXPECT_FALSE(stateOf(k, 1));
    EXPECT_EQ(control->EntryIds().getCount(), 0);

    // Once the mark is cleared elsewhere, a state 5 written again by anyone
    // grants nothing.
    peerSet(k, 5, false);
    peerSet(k, 5, true);
    EXPECT_EQ(writesDuring([&] { peerSet(k, 1, true); }), V());
    EXPECT_EQ(take(), (V{line(1, 2, "o#p", 3, 7), line(1, 2, "o#p", 3, 7)}));
}

TEST_F(AccessRequests, AForgedAlwaysStateGrantsNothing)
{
    const FComSessionStateKey k = key(L"GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP", 0, 7);
    peerSet(k, 5, true);
    EXPECT_EQ(take(), V());
    EXPECT_EQ(writesDuring([&] { peerSet(k, 1, true); }), V());
    EXPECT_EQ(take().size(), 2u);
    EXPECT_FALSE(stateOf(k, 2));
    EXPECT_TRUE(stateOf(k, 1));
    EXPECT_EQ(idsOf(control->EntryIds()), std::vector<uint32_t>{1});
}

TEST_F(AccessRequests, ParentKeysMarkTheirChildrenAndTakeThemAlong)
{
    const FComSessionStateKey parent = key(L"o#parent", 0, 7);
    const FComSessionStateKey first = key(L"o#first", 0, 7);
    const FComSessionStateKey second = key(L"o#second", 0, 7);
    const FComSessionStateKey elsewhere = key(L"o#elsewhere", 0, 5);
    const FComSessionStateKey idle = key(L"o#idle", 0, 7);
    for (const FComSessionStateKey* child : {&first, &elsewhere, &second, &idle}) {
        peer->Map()->addRelation(parent, *child);
    }
    peerSet(parent, 1, true);
    peerSet(first, 1, true);
    peerSet(second, 1, true);
    peerSet(elsewhere, 1, true);
    EXPECT_EQ(take(), (V{line(1, 1, "o#parent", 0, 7), line(1, 1, "o#parent", 0, 7), line(0, 2, "o#first", 0, 7),
                         line(1, 2, "o#first", 0, 7), line(0, 3, "o#second", 0, 7), line(1, 3, "o#second", 0, 7)}));
    // The children go first, each with its own event; one that was never
    // listed still says so; one aimed at another participant says nothing.
    peerSet(parent, 1, false);
    EXPECT_EQ(take(), (V{line(2, 2, "o#first", 0, 7), line(2, 3, "o#second", 0, 7),
                         line(2, FComAccessControl::NoEntry, "o#idle", 0, 7), line(2, 1, "o#parent", 0, 7)}));
    EXPECT_EQ(control->EntryIds().getCount(), 0);
}

TEST_F(AccessRequests, AnAnswerFromTheHandlerCompletesInsideIt)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    int answered = 0;
    log->hook = [&](AccessEventLog::Arg& a) {
        if (a.iAction == FComAccessControl::ActionPending && answered == 0) {
            ++answered;
            EXPECT_TRUE(control->setObjectRejected(a.uId));
        }
    };
    peerSet(k, 1, true);
    // The rejection, reset by the manager, withdraws the entry while the
    // first event is still being raised; the request is not shown again
    // after its withdrawal.
    EXPECT_EQ(take(), (V{line(1, 1, "o#p", 3, 7), line(2, 1, "o#p", 3, 7)}));
    EXPECT_EQ(control->EntryIds().getCount(), 0);
    EXPECT_FALSE(stateOf(k, 3));
    EXPECT_FALSE(stateOf(k, 1));
    log->hook = nullptr;
}

TEST_F(AccessRequests, DestroyedControlDropsItsEntriesSilently)
{
    const FComSessionStateKey k = key(L"o#p", 3, 7);
    peerSet(k, 1, true);
    take();
    {
        FRef<FComAccessControl> second(new FComAccessControl(s.session->StateMap()));
        AccessEventLog secondLog(second);
        peerSet(k, 4, true);
        // The second control hears the change of the still pending request.
        EXPECT_EQ(secondLog.take(), (V{line(1, 1, "o#p", 3, 7), line(1, 1, "o#p", 3, 7)}));
    }
    take();
    log.reset();
    control = nullptr;
    // No hook of the gone controls runs.
    peerSet(k, 1, false);
    peer->Map()->removeEntry(peer->Id(), k);
    EXPECT_FALSE(peer->hasValue(k, 1));
}

}  // namespace
}  // namespace FSpace
