// Permission keys and their text form, the permission manager's state
// operations on a bound and an unbound manager, and the events the manager
// raises for changes of the session's state map (local id 7).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FComRecordingPermissionManager.h"
#include "FComSessionPermissionManager.h"
#include "FComSessionService.h"
#include "permission_support.h"
#include "session_participant_support.h"
#include "session_support.h"

namespace FSpace {
namespace {

using Manager = FComSessionPermissionManager;
using Key = Manager::PermissionKey;
using Testing::FComRecordingPermissionManager;
using Testing::ScriptedSession;

// Checks how permission keys turn into text and back, then how a manager bound to a scripted
// session turns state changes into events, hooks and further writes. The key tests need no
// session. The others use the BoundManager fixture, where the manager and a peer interface share
// one state map: the peer's writes stand for another participant, and its reads show what the
// manager stored. Events and hooks are recorded as lines of text and compared in order, and many
// steps build on states left by earlier ones, so their order matters.
const wchar_t* const kEngine = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}";

std::string narrow(const FMStr<wchar_t>& text)
{
    return Testing::narrowText(text);
}

std::string narrow(const wchar_t* text)
{
    std::string out;
    // A null pointer gives an empty string, which the null row of the parsing table needs for its
    // trace. Each character is cut to one byte, so this suits ASCII test text only.
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

FGUID engineGuid()
{
    return FGUID(FStrToken<wchar_t>(kEngine));
}

// ---------------------------------------------------------------------------
// Keys

TEST(PermissionKey, ParsesEveryShapeOfText)
{
    // One text and the parts expected from it. The ids are not part of the text, so they are
    // passed apart and checked alike for each row.
    struct Case {
        const wchar_t* text;
        const char* object;
        const char* permission;
        bool templ;
        bool deflt;
        bool guid;  // the engine GUID was read
    };
    // One leading TEMPLATE# or DEFAULT#, in that exact case, becomes a flag; a second one is
    // ordinary text, so DEFAULT#TEMPLATE#o#p has the object TEMPLATE. The rest splits at its first
    // '#', and later ones stay in the permission. Without any '#' the text is all object, but
    // after a prefix it is all permission: TEMPLATE#abc gives "" and "abc". The GUID is read only
    // from an upper-case GUID: object that a '#' follows, with or without braces, and the object
    // keeps its text either way.
    const Case cases[] = {
        {L"obj#perm", "obj", "perm", false, false, false},
        {L"TEMPLATE#obj#perm", "obj", "perm", true, false, false},
        {L"DEFAULT#obj#perm", "obj", "perm", false, true, false},
        {L"abc", "abc", "", false, false, false},
        {L"", "", "", false, false, false},
        {nullptr, "", "", false, false, false},
        {L"GUID:abc", "GUID:abc", "", false, false, false},
        {L"GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", "", false,
         false, false},
        {L"obj#", "obj", "", false, false, false},
        {L"#perm", "", "perm", false, false, false},
        {L"#obj#perm", "obj", "perm", false, false, false},
        {L"#", "", "", false, false, false},
        {L"##", "", "", false, false, false},
        {L"obj#perm#extra", "obj", "perm#extra", false, false, false},
        {L"TEMPLATE#abc", "", "abc", true, false, false},
        {L"TEMPLATE#", "", "", true, false, false},
        {L"TEMPLATE##perm", "", "perm", true, false, false},
        {L"DEFAULT#", "", "", false, true, false},
        {L"TEMPLATEX#a#b", "TEMPLATEX", "a#b", false, false, false},
        {L"TEMPLAT#a#b", "TEMPLAT", "a#b", false, false, false},
        {L"template#a#b", "template", "a#b", false, false, false},
        {L"DEFAULT#TEMPLATE#o#p", "TEMPLATE", "o#p", false, true, false},
        {L"GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#CONTROL", "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}",
         "CONTROL", false, false, true},
        {L"GUID:a438add2-063c-4d3f-9daa-afb7f0595cd3#CONTROL", "GUID:a438add2-063c-4d3f-9daa-afb7f0595cd3", "CONTROL",
         false, false, true},
        {L"TEMPLATE#GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#CONTROL",
         "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", "CONTROL", true, false, true},
        {L"GUID:#p", "GUID:", "p", false, false, false},
        {L"guid:x#p", "guid:x", "p", false, false, false},
        {L"guid:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#p", "guid:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", "p", false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // The target comes first and the accessor second, the reverse of the order in a state key.
        const Key key(c.text, 3, 4);
        EXPECT_EQ(narrow(key.m_strObject), c.object);
        EXPECT_EQ(narrow(key.m_strPermission), c.permission);
        EXPECT_EQ(key.m_bTemplate, c.templ);
        EXPECT_EQ(key.m_bDefault, c.deflt);
        EXPECT_EQ(key.m_guidObject == engineGuid(), c.guid);
        // Together with the line above this leaves two outcomes only: the engine GUID or an empty
        // one. A partly read GUID would fail both checks.
        EXPECT_EQ(key.m_guidObject.isCleared(), !c.guid);
        EXPECT_EQ(key.m_iTarget, 3);
        EXPECT_EQ(key.m_iAccessor, 4);
    }
}

TEST(PermissionKey, ExampleRowsGiveTheirStateKeys)
{
    Key templ(L"obj", L"perm", 3, 4);
    templ.m_bTemplate = true;
    struct Case {
        Key key;
        const char* text;
        int first;
        int second;
    };
    // The accessor becomes First and the target Second, so templ with target 3 and accessor 4
    // gives 4 and 3. A null permission is written as an empty one and the '#' stays, hence
    // "DEFAULTACTIVE#".
    const Case cases[] = {
        {Key(L"DEFAULTACTIVE", nullptr, 0, 0), "DEFAULTACTIVE#", 0, 0},
        {Key(engineGuid(), L"SHAREDESKTOP", 5, 0), "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP", 0, 5},
        {Key(engineGuid(), L"CONTROL", 0, 5), "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#CONTROL", 5, 0},
        {templ, "TEMPLATE#obj#perm", 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FComSessionStateKey state = c.key.StateKey();
        EXPECT_EQ(narrow(state.Name()), c.text);
        EXPECT_EQ(state.First(), c.first);
        EXPECT_EQ(state.Second(), c.second);
    }
    Key both(L"o", L"p", 0, 0);
    both.m_bTemplate = true;
    both.m_bDefault = true;
    // The text has room for one prefix, and TEMPLATE wins when both flags are set.
    EXPECT_EQ(narrow(both.Text()), "TEMPLATE#o#p");
}

TEST(PermissionKey, WrittenTextParsesBackExceptTheListedShapes)
{
    // A key and what its written text reads back as; the listed exceptions are keys whose text has
    // the shape of another key.
    struct Case {
        Key key;
        bool templ;
        bool deflt;
        // Expected after the round trip; null: the key itself.
        const char* object;
        const char* permission;
        bool backTempl;
        bool backDefault;
    };
    // Sets the flags on a copy, so a flagged key can be written inside the table.
    auto flagged = [](Key k, bool t, bool d) {
        k.m_bTemplate = t;
        k.m_bDefault = d;
        return k;
    };
    // The exceptions come from '#' doing two jobs. Object "a#b" with "perm" is written a#b#perm
    // and splits at the first '#', giving "a" and "b#perm". Object "TEMPLATE" is written
    // TEMPLATE#perm and reads as a prefix. An empty object with "a#b" is written #a#b, whose
    // leading '#' is dropped, giving "a" and "b"; behind a prefix that '#' counts, so the flagged
    // key with "" and "p#q" survives.
    const Case cases[] = {
        {Key(L"obj", L"perm", 3, 4), false, false, nullptr, nullptr, false, false},
        {Key(L"obj", L"", 3, 4), false, false, nullptr, nullptr, false, false},
        {Key(L"", L"perm", 3, 4), false, false, nullptr, nullptr, false, false},
        {Key(L"obj", L"a#b", 3, 4), false, false, nullptr, nullptr, false, false},
        {flagged(Key(L"obj", L"perm", 3, 4), true, false), true, false, nullptr, nullptr, true, false},
        {flagged(Key(L"obj", L"perm", 3, 4), false, true), false, true, nullptr, nullptr, false, true},
        {flagged(Key(L"", L"p#q", 3, 4), true, false), true, false, nullptr, nullptr, true, false},
        {Key(engineGuid(), L"CONTROL", 3, 4), false, false, nullptr, nullptr, false, false},
        // The exceptions.
        {flagged(Key(L"obj", L"perm", 3, 4), true, true), true, true, "obj", "perm", true, false},
        {Key(L"a#b", L"perm", 3, 4), false, false, "a", "b#perm", false, false},
        {Key(L"TEMPLATE", L"perm", 3, 4), false, false, "", "perm", true, false},
        {Key(L"DEFAULT", L"perm", 3, 4), false, false, "", "perm", false, true},
        {Key(L"", L"a#b", 3, 4), false, false, "a", "b", false, false},
    };
    for (const Case& c : cases) {
        const FMStr<wchar_t> text = c.key.Text();
        SCOPED_TRACE(narrow(text));
        const FComSessionStateKey state = c.key.StateKey();
        // The ids are swapped back here: Second is the target, which the key takes first.
        const Key back(state.Name().c_str(), state.Second(), state.First());
        // A null in the table means the part must equal that of the key the text came from.
        EXPECT_EQ(narrow(back.m_strObject), c.object ? c.object : narrow(c.key.m_strObject));
        EXPECT_EQ(narrow(back.m_strPermission), c.permission ? c.permission : narrow(c.key.m_strPermission));
        EXPECT_EQ(back.m_bTemplate, c.backTempl);
        EXPECT_EQ(back.m_bDefault, c.backDefault);
        EXPECT_EQ(back.m_iTarget, 3);
        EXPECT_EQ(back.m_iAccessor, 4);
        EXPECT_TRUE(back.m_guidObject == c.key.m_guidObject);
    }
    // A plain-named "GUID:" object keeps an empty GUID, its parsed text reads one.
    const Key plain(L"GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}", L"CONTROL", 0, 0);
    // The GUID is filled by parsing the text or by the GUID constructor, not by the constructor
    // that takes object and permission apart. Two keys can therefore have equal text and different
    // m_guidObject.
    EXPECT_TRUE(plain.m_guidObject.isCleared());
    const Key parsed(plain.Text().c_str(), 0, 0);
    EXPECT_EQ(narrow(parsed.Text()), narrow(plain.Text()));
    EXPECT_TRUE(parsed.m_guidObject == engineGuid());
}

TEST(PermissionKey, CopiesKeepEachFlagApart)
{
    Key source(L"o", L"p", 1, 2);
    source.m_bDefault = true;
    const Key copy(source);
    Key assigned(L"x", L"y", 0, 0);
    // Set before the assignment so that it must be cleared by it; an assignment that only turned
    // flags on, or mixed the two up, would show below.
    assigned.m_bTemplate = true;
    assigned = source;
    // The cast gives both pointers one type, which the braced list needs for its element type to
    // be deduced.
    for (const Key* k : {&copy, const_cast<const Key*>(&assigned)}) {
        EXPECT_TRUE(k->m_bDefault);
        EXPECT_FALSE(k->m_bTemplate);
        EXPECT_EQ(narrow(k->Text()), "DEFAULT#o#p");
        EXPECT_EQ(k->m_iTarget, 1);
        EXPECT_EQ(k->m_iAccessor, 2);
    }
}

// A service named by the engine GUID, as the base holds it.
class EngineService : public FComSessionService {
public:
    EngineService() : FComSessionService(engineGuid(), 9, 0) {}
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
};

// The two builders fill opposite ids. Access to a client puts the id in the target and leaves the
// accessor 0 for everyone; access to the session puts it in the accessor and leaves the target 0.
// Passing a service or its GUID must give the same key.
TEST(PermissionKey, BuildersFromServiceAndGuidAgree)
{
    EngineService service;
    const Key a = Manager::Key_EveryoneAccessToClient(service, L"SHAREDESKTOP", 5);
    const Key b = Manager::Key_EveryoneAccessToClient(engineGuid(), L"SHAREDESKTOP", 5);
    const Key c = Manager::Key_ClientAccessToSession(service, L"CONTROL", 6);
    const Key d = Manager::Key_ClientAccessToSession(engineGuid(), L"CONTROL", 6);
    const Key e = Manager::Key_ClientAccessToSession(L"DEFAULTACTIVE", nullptr, 6);
    EXPECT_EQ(narrow(a.Text()), narrow(b.Text()));
    EXPECT_EQ(narrow(a.Text()), "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP");
    EXPECT_TRUE(a.m_guidObject == engineGuid());
    EXPECT_TRUE(b.m_guidObject == engineGuid());
    EXPECT_EQ(narrow(c.Text()), narrow(d.Text()));
    EXPECT_TRUE(c.m_guidObject == d.m_guidObject);
    for (const Key* k : {&a, &b}) {
        EXPECT_EQ(k->m_iTarget, 5);
        EXPECT_EQ(k->m_iAccessor, 0);
    }
    for (const Key* k : {&c, &d, &e}) {
        EXPECT_EQ(k->m_iTarget, 0);
        EXPECT_EQ(k->m_iAccessor, 6);
        EXPECT_FALSE(k->m_bTemplate || k->m_bDefault);
    }
    EXPECT_EQ(narrow(e.Text()), "DEFAULTACTIVE#");
    EXPECT_TRUE(e.m_guidObject.isCleared());
}

// ---------------------------------------------------------------------------
// A manager bound to a session driven by the test (local id 7), with a
// recorder of its seven events and a peer interface that writes into the
// same map as another participant's update would.

using EventLog = Testing::PermissionEventLog;

using S = FComSession;

class BoundManager : public ::testing::Test {
protected:
    // The session gets its identity and goes online before the manager is bound, and the log and
    // the peer join after that. Tests therefore start with local id 7 and with no events or hooks
    // recorded.
    void SetUp() override
    {
        s = Testing::makeScriptedSession(Testing::shortTiming(600000));
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(S::StateOnline);
        manager = new FComRecordingPermissionManager();
        // This reference keeps the manager alive. The plain pointer beside it only gives access to
        // the recording methods and is valid no longer than the object held here.
        held = FRef<Manager>(manager);
        manager->setParentSession(FReference<FComSession>(s.session.get()));
        peer = std::make_unique<FComSessionStateInterfaceEx>(s.session->StateMap());
        events = std::make_unique<EventLog>(held);
        // Binding itself calls the "session changed" hook, which would otherwise stand first in
        // each test's list.
        manager->clearHooks();
    }
    void TearDown() override
    {
        // The log goes before the manager whose events it listens to, the reverse of the order in
        // SetUp.
        events.reset();
        peer.reset();
        held = nullptr;
    }

    // A change as another participant's update brings it.
    void peerSet(const wchar_t* text, int accessor, int target, int state, bool value)
    {
        // The write carries the peer's own id, so the manager sees it as somebody else's change.
        // Note the argument order: makeStateKey takes the accessor first, while a permission key
        // takes the target first.
        peer->Map()->set(peer->Id(), makeStateKey(text, accessor, target), state, value);
    }
    bool peerGet(const wchar_t* text, int accessor, int target, int state)
    {
        return peer->Map()->get(peer->Id(), makeStateKey(text, accessor, target), state);
    }
    // Tells a stored false from a state that was never written; peerGet gives false for both.
    bool peerHas(const wchar_t* text, int accessor, int target, int state)
    {
        return peer->hasValue(makeStateKey(text, accessor, target), state);
    }
    std::vector<std::string> take()
    {
        // Hands over the events since the last call and starts afresh, so a test can also call it
        // just to discard the noise of its preparation.
        return events->take();
    }

    ScriptedSession s;
    FComRecordingPermissionManager* manager = nullptr;
    FRef<Manager> held;
    std::unique_ptr<FComSessionStateInterfaceEx> peer;
    std::unique_ptr<EventLog> events;
};

using V = std::vector<std::string>;

TEST_F(BoundManager, StateOperationsWriteInTheirOrder)
{
    // Every write reaches the peer; each line: state=value.
    std::vector<std::string> seen;
    // Writes down each change the peer hears as key text, state number and value, in order of
    // arrival, so the order of two writes made by one call can be checked.
    struct Peer {
        std::vector<std::string>* seen;
        void onChanged(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg& a)
        {
            seen->push_back(narrow(a.Key.Name()) + " " + std::to_string(a.iState) + "=" + (a.bValue ? "1" : "0"));
        }
    } recorder{&seen};
    peer->Changed.add(new FComSessionStateInterfaceExDelegateEvent<Peer>(&recorder, &Peer::onChanged));
    const Key k(L"obj", L"perm", 5, 0);
    struct Step {
        const char* name;
        std::function<void()> run;
        V writes;
    };
    // Each step starts from the states the one before it left. Accepting also writes rejected (3)
    // false, and activating clears accepted (2) before it sets active (4). That is why the later
    // setAccepted false writes nothing: the state is false already. Writing false to a state that
    // was absent does count as a change, as 3=0 and 5=0 show.
    const Step steps[] = {
        {"request", [&] { manager->request(k); }, {"obj#perm 1=1"}},
        {"request again", [&] { manager->request(k); }, {}},
        {"setAccepted true", [&] { manager->setAccepted(k, true); }, {"obj#perm 2=1", "obj#perm 3=0"}},
        {"setActive", [&] { manager->setActive(k); }, {"obj#perm 2=0", "obj#perm 4=1"}},
        {"setAccepted false", [&] { manager->setAccepted(k, false); }, {}},
        {"setInactive", [&] { manager->setInactive(k); }, {"obj#perm 4=0"}},
        {"clearAlways", [&] { manager->clearAlways(k); }, {"obj#perm 5=0"}},
        {"cancelRequest", [&] { manager->cancelRequest(k); }, {"obj#perm 1=0"}},
        {"cancelRequest again", [&] { manager->cancelRequest(k); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        seen.clear();
        step.run();
        EXPECT_EQ(seen, step.writes);
    }
    // The recorder lives on this function's stack while the peer belongs to the fixture, so the
    // handler must be gone before the test returns.
    peer->Changed.remove(new FComSessionStateInterfaceExDelegateEvent<Peer>(&recorder, &Peer::onChanged));
}

TEST_F(BoundManager, ReadsFollowTheStates)
{
    const Key k(L"obj", L"perm", 5, 0);
    EXPECT_FALSE(manager->getRequested(k));
    manager->request(k);
    EXPECT_TRUE(manager->getRequested(k));
    manager->setAccepted(k, true);
    EXPECT_TRUE(manager->getAccepted(k));
    EXPECT_FALSE(peerGet(L"obj#perm", 0, 5, 3));
    // Accepting stored an explicit false for the rejected state, which the read above cannot tell
    // from no state at all.
    EXPECT_TRUE(peerHas(L"obj#perm", 0, 5, 3));
    manager->setActive(k);
    EXPECT_TRUE(manager->getActive(k));
    EXPECT_FALSE(manager->getAccepted(k));
    // Accepted was cleared by setActive, so this answer comes from the active state alone.
    EXPECT_TRUE(manager->getAcceptedOrActive(k));
    // Withdrawing the acceptance must leave an active permission active; only setInactive ends it.
    manager->setAccepted(k, false);
    EXPECT_TRUE(manager->getActive(k));
    manager->setInactive(k);
    EXPECT_FALSE(manager->getActive(k));
    EXPECT_FALSE(manager->getAccepted(k));
    EXPECT_FALSE(manager->getAcceptedOrActive(k));
    // Accepted only.
    manager->setAccepted(k, true);
    EXPECT_TRUE(manager->getAcceptedOrActive(k));

    // Keys differing only in ids or flags are other entries.
    Key templ(k);
    templ.m_bTemplate = true;
    Key deflt(k);
    deflt.m_bDefault = true;
    // The third key is the first with its ids exchanged, so a lookup that mixed up target and
    // accessor would find the entry and fail here.
    for (const Key& other : {Key(L"obj", L"perm", 6, 0), Key(L"obj", L"perm", 5, 1), Key(L"obj", L"perm", 0, 5),
                             templ, deflt}) {
        SCOPED_TRACE(narrow(other.Text()) + " " + std::to_string(other.m_iTarget) + " " +
                     std::to_string(other.m_iAccessor));
        EXPECT_FALSE(manager->getRequested(other));
        EXPECT_FALSE(manager->getAccepted(other));
    }
    // The flag is part of the stored name: the template lands under TEMPLATE#obj#perm, apart from
    // the plain key requested above and from the DEFAULT one.
    manager->request(templ);
    EXPECT_TRUE(peerGet(L"TEMPLATE#obj#perm", 0, 5, 1));
    EXPECT_TRUE(manager->getRequested(templ));
    EXPECT_FALSE(manager->getRequested(deflt));
}

TEST_F(BoundManager, UnboundCloneWritesAndReadsNothing)
{
    const Key k(L"obj", L"perm", 7, 0);
    // The clone is made from a bound manager and still starts without a session.
    FRef<Manager> copy(manager->clone());
    EXPECT_FALSE(copy->ParentSession());
    EventLog copyEvents(copy);
    copy->request(k);
    copy->setActive(k);
    EXPECT_FALSE(copy->getRequested(k));
    EXPECT_FALSE(copy->getAcceptedOrActive(k));
    EXPECT_FALSE(peerHas(L"obj#perm", 0, 7, 1));
    EXPECT_TRUE(copyEvents.take().empty());
    // A change in the map reaches the bound manager only.
    peerSet(L"obj#perm", 0, 7, 1, true);
    EXPECT_TRUE(copyEvents.take().empty());
    // Target 7 is the local id, so one request raises two events on the bound manager: Requested
    // and ClientRequestedChanged.
    EXPECT_EQ(take().size(), 2u);
    // An empty session binds nothing.
    copy->setParentSession(FReference<FComSession>());
    // There is no state map to write to, so the call has to pass without effect.
    copy->request(k);
    EXPECT_FALSE(copy->getActive(k));
}

TEST_F(BoundManager, ChangesRaiseTheirEvents)
{
    // One peer write and the event lines it must raise; an empty list means the change is silent.
    struct Case {
        const char* name;
        const wchar_t* text;
        int accessor;
        int target;
        int state;
        bool value;
        V events;
    };
    // States 1 to 4 raise events whose s number is one less: requested s0, accepted s1, rejected
    // s2, active s3. A key is the participant's own when its target is 7. An own request raises
    // both request events, but its withdrawal only the general one; own active true raises
    // ActiveChanged, while false goes to ClientActiveChanged. State 5, states outside this range
    // and flagged keys are silent. The rows share one map, so a row that repeated a stored value
    // would raise nothing.
    const Case cases[] = {
        {"own request", L"o#p", 0, 7, 1, true,
         {"Requested o#p 0 7 s0=1 own", "ClientRequestedChanged o#p 0 7 s0=1"}},
        {"own request withdrawn", L"o#p", 0, 7, 1, false, {"ClientRequestedChanged o#p 0 7 s0=0"}},
        {"request of another", L"o#p", 0, 5, 1, true, {"ClientRequestedChanged o#p 0 5 s0=1"}},
        {"own accepted", L"o#p", 0, 7, 2, false, {"Accepted o#p 0 7 s1=0"}},
        {"session accepted", L"o#p", 0, 0, 2, false, {"ClientAccepted o#p 0 0 s1=0"}},
        {"another accepted", L"o#p", 3, 5, 2, true, {"ClientAccepted o#p 3 5 s1=1"}},
        {"own active", L"o#p", 0, 7, 4, true, {"ActiveChanged o#p 0 7 s3=1"}},
        {"own inactive", L"o#p", 0, 7, 4, false, {"ClientActiveChanged o#p 0 7 s3=0"}},
        {"another active", L"o#p", 0, 5, 4, true, {"ClientActiveChanged o#p 0 5 s3=1"}},
        {"rejected", L"o#p", 0, 5, 3, true, {"ClientRejected o#p 0 5 s2=1"}},
        {"always", L"o#p", 0, 7, 5, true, {}},
        {"template", L"TEMPLATE#o#p", 0, 7, 1, true, {}},
        {"default", L"DEFAULT#o#p", 0, 7, 2, true, {}},
        {"unknown state", L"o#p", 0, 7, 9, true, {}},
        {"state 0", L"o#p", 0, 7, 0, true, {}},
        {"GUID object", L"GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#CONTROL", 0, 7, 1, false,
         {"ClientRequestedChanged GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#CONTROL 0 7 s0=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerSet(c.text, c.accessor, c.target, c.state, c.value);
        EXPECT_EQ(take(), c.events);
    }
    // The rejection was reset, and the reset raised nothing.
    EXPECT_TRUE(peerHas(L"o#p", 0, 5, 3));
    // The manager writes false back after it has reported a rejection, so a later rejection is a
    // change again and can be heard.
    EXPECT_FALSE(peerGet(L"o#p", 0, 5, 3));
    // The same value again is no change.
    peerSet(L"o#p", 0, 5, 1, true);
    EXPECT_TRUE(take().empty());
    // A bad state index leaves later changes working.
    peerSet(L"x#y", 0, 7, 4, true);
    EXPECT_EQ(take(), (V{"ActiveChanged x#y 0 7 s3=1"}));
    // The manager's own writes reach its events too.
    manager->request(Key(L"m", L"n", 5, 0));
    EXPECT_EQ(take(), (V{"ClientRequestedChanged m#n 0 5 s0=1"}));
}

// No identity is set, so a key with target 0 is taken as the participant's own and raises
// Requested and Accepted. With local id 7, the "session accepted" row above gives ClientAccepted
// for the same target.
TEST(PermissionEvents, BeforeTheLocalIdTheSessionKeysCountAsOwn)
{
    ScriptedSession s = Testing::makeScriptedSession(Testing::shortTiming(600000));
    FRef<Manager> manager(new Manager());
    manager->setParentSession(FReference<FComSession>(s.session.get()));
    EventLog log(manager);
    FComSessionStateInterface peer(s.session->StateMap());
    peer.Map()->set(peer.Id(), makeStateKey(L"o#p", 0, 1), 1, true);
    peer.Map()->set(peer.Id(), makeStateKey(L"o#p", 0, 1), 2, true);
    peer.Map()->set(peer.Id(), makeStateKey(L"o#p", 0, 0), 1, true);
    peer.Map()->set(peer.Id(), makeStateKey(L"o#p", 0, 0), 2, true);
    EXPECT_EQ(log.take(), (V{"ClientRequestedChanged o#p 0 1 s0=1", "ClientAccepted o#p 0 1 s1=1",
                            "Requested o#p 0 0 s0=1 own", "ClientRequestedChanged o#p 0 0 s0=1",
                            "Accepted o#p 0 0 s1=1"}));
}

TEST_F(BoundManager, AutoActiveMakesAnAcceptedKeyActiveAfterItsEvent)
{
    // Without an entry an accepted key stays only accepted.
    peerSet(L"o#p", 0, 7, 2, true);
    EXPECT_EQ(take(), (V{"Accepted o#p 0 7 s1=1"}));
    EXPECT_FALSE(peerHas(L"o#p", 0, 7, 4));

    // Matching goes by object and permission only: the ids 99 and 98 have no influence, which is
    // why one entry also serves target 5 with accessor 3 below. Names must match whole and in
    // case.
    manager->addAutoActive(Key(L"o", L"p", 99, 98));
    EXPECT_TRUE(manager->AutoActive(Key(L"o", L"p", 1, 2)));
    EXPECT_FALSE(manager->AutoActive(Key(L"o", L"P", 1, 2)));
    EXPECT_FALSE(manager->AutoActive(Key(L"o", L"pp", 1, 2)));
    // The active write is made while the accepted change is processed: by
    // the time the accepted handlers run, the active state is still unset.
    std::vector<std::string> activeAtAccept;
    // Runs while an event is being delivered and looks up the active state of that event's key,
    // which the recorded list alone cannot show.
    events->hook = [&](const std::string& name, Manager::PermissionArgs& a) {
        if (name == "Accepted" || name == "ClientAccepted") {
            activeAtAccept.push_back(peerHas(L"o#p", a.Key.m_iAccessor, a.Key.m_iTarget, 4) ? "set" : "unset");
        }
    };
    // Accepted is still true from the first step, so it is cleared first; otherwise the next write
    // would be no change. The false value must not activate anything.
    peerSet(L"o#p", 0, 7, 2, false);
    peerSet(L"o#p", 0, 7, 2, true);
    peerSet(L"o#p", 3, 5, 2, true);
    EXPECT_EQ(take(), (V{"Accepted o#p 0 7 s1=0", "Accepted o#p 0 7 s1=1", "ActiveChanged o#p 0 7 s3=1",
                         "ClientAccepted o#p 3 5 s1=1", "ClientActiveChanged o#p 3 5 s3=1"}));
    EXPECT_EQ(activeAtAccept, (V{"unset", "unset", "unset"}));
    EXPECT_TRUE(peerGet(L"o#p", 0, 7, 4));
    // The automatic step sets only the active state. Accepted stays true here, whereas setActive
    // clears it.
    EXPECT_TRUE(peerGet(L"o#p", 0, 7, 2));
}

TEST_F(BoundManager, DefaultsFillOnlyAbsentStates)
{
    // Source states: accepted true, always false, active unset.
    peerSet(L"TEMPLATE#obj#perm", 0, 0, 2, true);
    peerSet(L"TEMPLATE#obj#perm", 0, 0, 5, false);
    Key source(L"obj", L"perm", 0, 0);
    source.m_bTemplate = true;
    // The entry names the key to copy from. Kind 1 makes the participant the target, so for client
    // 5 the copy goes to obj#perm with accessor 0 and target 5.
    manager->addDefault(source, 1);
    // Participant 5 already holds accepted false.
    peerSet(L"obj#perm", 0, 5, 2, false);
    take();

    EXPECT_TRUE(manager->CopyAndApplyDefaults(5));
    // Accepted was present and keeps its false although the source says true. Active had no source
    // value and is written as false, which raises the one event. Always is copied too, but its
    // state has no event.
    EXPECT_EQ(take(), (V{"ClientActiveChanged obj#perm 0 5 s3=0"}));
    EXPECT_FALSE(peerGet(L"obj#perm", 0, 5, 2));
    EXPECT_TRUE(peerHas(L"obj#perm", 0, 5, 5));
    EXPECT_FALSE(peerGet(L"obj#perm", 0, 5, 5));
    EXPECT_TRUE(peerHas(L"obj#perm", 0, 5, 4));

    // Kind 0 addresses the participant's access to the session; a second
    // pass changes nothing.
    Key deflt(L"d", L"q", 2, 3);
    deflt.m_bDefault = true;
    // The source is read under the entry's own ids, accessor 3 and target 2. Only the copy gets
    // the participant's id.
    peerSet(L"DEFAULT#d#q", 3, 2, 4, true);
    manager->addDefault(deflt, 0);
    take();
    EXPECT_TRUE(manager->CopyAndApplyDefaults(6));
    // The entry added last is handled first. Kind 0 gives d#q accessor 6 and target 0: its
    // accepted state has no source and becomes false, its active state is copied as true. Then
    // obj#perm follows with target 6.
    EXPECT_EQ(take(), (V{"ClientAccepted d#q 6 0 s1=0", "ClientActiveChanged d#q 6 0 s3=1",
                         "ClientAccepted obj#perm 0 6 s1=1", "ClientActiveChanged obj#perm 0 6 s3=0"}));
    EXPECT_TRUE(manager->CopyAndApplyDefaults(6));
    EXPECT_TRUE(take().empty());

    // A kind of 2 ends the pass: entries before it in the walk (the last
    // first) are copied, the ones after are not.
    Key bad(L"b", L"c", 0, 0);
    bad.m_bDefault = true;
    Key first(L"f", L"g", 0, 0);
    first.m_bDefault = true;
    // Walk order: first (last added), bad, deflt, source.
    manager->addDefault(bad, 2);
    manager->addDefault(first, 1);
    // The false result does not undo what was written: f#g was copied for client 8 before the bad
    // entry was reached and stays.
    EXPECT_FALSE(manager->CopyAndApplyDefaults(8));
    EXPECT_TRUE(peerHas(L"f#g", 0, 8, 2));
    EXPECT_FALSE(peerHas(L"obj#perm", 0, 8, 2));
    EXPECT_FALSE(peerHas(L"d#q", 8, 0, 2));
}

TEST_F(BoundManager, SessionEventsReachTheHooks)
{
    // Binding called the session hook once.
    FRef<FComRecordingPermissionManager> fresh(new FComRecordingPermissionManager());
    // A separate manager is bound here because the fixture has already cleared the hook line of
    // its own binding.
    fresh->setParentSession(FReference<FComSession>(s.session.get()));
    EXPECT_EQ(fresh->hooks(), (V{"session changed"}));
    fresh = nullptr;

    int id = 5;
    // The session event is raised directly, so the hook is tested without any message from the
    // server.
    s.session->ClientUpdated.raise(s.session.get(), id);
    EXPECT_EQ(manager->hooks(), (V{"session changed"}));
    EXPECT_TRUE(take().empty());
    manager->clearHooks();

    FComSessionUserLoginReplyArg reply;
    reply.bSuccess = true;
    // An error code beside a success flag shows that the reply is handed on as it is, with neither
    // field derived from the other.
    reply.iErrorCode = 17;
    reply.strDisplayname = FGStr<wchar_t>(L"Ann");
    s.session->UserLoginReply.raise(s.session.get(), reply);
    EXPECT_EQ(manager->hooks(), (V{"login 17"}));
    EXPECT_EQ(narrow(manager->lastLoginReply().strDisplayname.str()), "Ann");
    EXPECT_TRUE(manager->lastLoginReply().bSuccess);
    manager->clearHooks();

    // A join with an empty default list only calls the hook.
    const long before = peer->Map()->EntryCount();
    s.session->ClientJoined.raise(s.session.get(), id);
    EXPECT_EQ(manager->hooks(), (V{"joined 5"}));
    EXPECT_EQ(peer->Map()->EntryCount(), before);
    EXPECT_TRUE(take().empty());
}

TEST_F(BoundManager, AJoinCopiesDefaultsToEveryRemoteParticipant)
{
    peerSet(L"TEMPLATE#obj#perm", 0, 0, 2, true);
    Key source(L"obj", L"perm", 0, 0);
    source.m_bTemplate = true;
    manager->addDefault(source, 1);
    take();
    // The local participant is in the list too but gets no copy, as the check for target 7 shows;
    // defaults go to the others only.
    Testing::receive(s, Testing::updateXml({7, L"Me"}));
    Testing::receive(s, Testing::updateXml({5, L"Five"}));
    EXPECT_TRUE(peerGet(L"obj#perm", 0, 5, 2));
    EXPECT_FALSE(peerHas(L"obj#perm", 0, 7, 2));
    Testing::receive(s, Testing::updateXml({6, L"Six"}));
    EXPECT_TRUE(peerGet(L"obj#perm", 0, 6, 2));
    // The updates call other hooks as well, so the joins are searched for and the list is not
    // compared whole.
    const V hooks = manager->hooks();
    EXPECT_NE(std::find(hooks.begin(), hooks.end(), "joined 5"), hooks.end());
    EXPECT_NE(std::find(hooks.begin(), hooks.end(), "joined 6"), hooks.end());

    // A bad entry stops the join: no hook call.
    manager->addDefault(source, 2);
    manager->clearHooks();
    Testing::receive(s, Testing::updateXml({8, L"Eight"}));
    for (const std::string& line : manager->hooks()) {
        EXPECT_NE(line, "joined 8");
    }
}

TEST_F(BoundManager, ADestroyedManagerHearsNothingAndLeavesItsStates)
{
    manager->request(Key(L"o", L"p", 5, 0));
    // A second manager on the same map is the witness: it can still read the states once the first
    // has ended.
    FRef<Manager> other(new Manager());
    other->setParentSession(FReference<FComSession>(s.session.get()));
    events.reset();
    held = nullptr;  // the manager ends here
    // This write and the ClientJoined below would call into the ended manager if it had left a
    // subscription on the map or on the session.
    peerSet(L"o#p", 0, 5, 2, true);
    int id = 5;
    s.session->ClientJoined.raise(s.session.get(), id);
    EXPECT_TRUE(other->getRequested(Key(L"o", L"p", 5, 0)));
    // Accepted was written after the first manager ended, so the map clearly goes on without it.
    EXPECT_TRUE(other->getAccepted(Key(L"o", L"p", 5, 0)));
}

TEST_F(BoundManager, ASecondBindingDoesNotDoubleTheEvents)
{
    // The fixture has bound this session already. Both kinds of subscription are checked
    // afterwards, the state map by one peer write and the session by one ClientUpdated.
    manager->setParentSession(FReference<FComSession>(s.session.get()));
    peerSet(L"o#p", 0, 5, 1, true);
    EXPECT_EQ(take(), (V{"ClientRequestedChanged o#p 0 5 s0=1"}));
    int id = 5;
    // Cleared so that the list below holds the raise alone and nothing from the rebinding.
    manager->clearHooks();
    s.session->ClientUpdated.raise(s.session.get(), id);
    EXPECT_EQ(manager->hooks(), (V{"session changed"}));
}

// ---------------------------------------------------------------------------
// Session setting flags

FMStr<wchar_t> wide(const wchar_t* text)
{
    FMStr<wchar_t> out;
    out.appendValueOf(text);
    return out;
}

// Client 0 asks for the local participant: slot 7 is looked up first, then the session-wide slot
// 0. Another id looks at its own slot and then at slot 0. With X true in slot 0 and false in slot
// 7, asking for 0 or 7 gives false and asking for 5 gives true.
TEST_F(BoundManager, OwnSettingWinsOverTheSessionWideOne)
{
    const FMStr<wchar_t> name = wide(L"X");
    EXPECT_FALSE(manager->getSettingBool(name, 0));
    manager->setSettingBool(name, 0, true);
    EXPECT_TRUE(manager->getSettingBool(name, 0));
    EXPECT_TRUE(manager->getSettingBool(name, 5));
    // The local participant's own slot, false, wins for it only.
    manager->setSettingBool(name, 7, false);
    EXPECT_FALSE(manager->getSettingBool(name, 0));
    EXPECT_FALSE(manager->getSettingBool(name, 7));
    EXPECT_TRUE(manager->getSettingBool(name, 5));
    // Client 5 never falls back to the local slot.
    manager->setSettingBool(wide(L"Y"), 7, true);
    EXPECT_TRUE(manager->getSettingBool(wide(L"Y"), 0));
    // Y exists in slot 7 only. Client 5 has no slot and there is no session-wide one, so the
    // answer is the default false.
    EXPECT_FALSE(manager->getSettingBool(wide(L"Y"), 5));
    manager->setSettingBool(wide(L"Y"), 5, true);
    EXPECT_TRUE(manager->getSettingBool(wide(L"Y"), 5));
    // A slot of another type counts as absent; the writer's own writes call
    // no hook.
    EXPECT_TRUE(s.session->setSlotData(FComSessionSlotKey(L"SETTING_BOOL_Z", 0), 1));
    EXPECT_FALSE(manager->getSettingBool(wide(L"Z"), 0));
    EXPECT_TRUE(manager->hooks().empty());
    // The slot names as written.
    bool value = false;
    TFComSessionSlot<FComSessionSlotKey> slot;
    // A flag is stored as SETTING_BOOL_ followed by its name, with the client id in the slot key
    // and not in the text.
    ASSERT_TRUE(s.session->findSlotData(FComSessionSlotKey(L"SETTING_BOOL_X", 7), slot));
    EXPECT_EQ(slot.Type(), TFComSessionSlot<FComSessionSlotKey>::TypeBool);
    value = slot.BoolValue();
    EXPECT_FALSE(value);
}

TEST_F(BoundManager, SettingSlotUpdatesReachTheHook)
{
    using Slot = TFComSessionSlot<FComSessionSlotKey>;
    // The value is given as a function because each row assigns a different type, and the
    // assignment is what sets the slot's type.
    struct Case {
        const wchar_t* name;
        int client;
        std::function<void(Slot&)> value;
        std::vector<std::string> hooks;
        std::string strValue;  // for the text case
    };
    // A hook line holds the name, the client and a number for the type word: BOOL 0, INT 1, STR 2.
    // The name is all that follows the type's underscore, so it may be empty or begin with
    // SETTING_ itself. The prefix and the type word must match exactly and in case; SETTING_BOOL
    // without its last underscore is no setting.
    const Case cases[] = {
        {L"SETTING_BOOL_X", 5, [](Slot& sl) { sl = true; }, {"setting X 5 0"}, ""},
        {L"SETTING_INT_", 0, [](Slot& sl) { sl = 42; }, {"setting  0 1"}, ""},
        {L"SETTING_STR_Title", 3, [](Slot& sl) { sl = L"Hello"; }, {"setting Title 3 2"}, "Hello"},
        {L"SETTING_BOOL_SETTING_A", 0, [](Slot& sl) { sl = true; }, {"setting SETTING_A 0 0"}, ""},
        {L"SETTING_BOOL_", 0, [](Slot& sl) { sl = false; }, {"setting  0 0"}, ""},
        {L"SETTINGS_BOOL_X", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"setting_BOOL_X", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"BOOL_X", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"SETTING_", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"SETTING_FLOAT_X", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"SETTING_bool_X", 0, [](Slot& sl) { sl = true; }, {}, ""},
        {L"SETTING_BOOL", 0, [](Slot& sl) { sl = true; }, {}, ""},
    };
    struct Seen {
        bool bValue = false;
        int iValue = 0;
        std::string strValue;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        manager->clearHooks();
        Slot slot(FComSessionSlotKey(c.name, c.client));
        c.value(slot);
        // updateSlotData plays an update that arrives from outside and reaches the hook. Writes
        // through the manager or setSlotData are the participant's own and stay silent.
        s.session->updateSlotData(slot);
        EXPECT_EQ(manager->hooks(), c.hooks);
        if (!c.hooks.empty()) {
            const Manager::SettingsArgs got = manager->lastSetting();
            // Only the field that fits the slot's type carries the value; the other two keep
            // false, 0 or an empty text.
            EXPECT_EQ(got.bValue, slot.Type() == Slot::TypeBool && slot.BoolValue());
            EXPECT_EQ(got.iValue, slot.Type() == Slot::TypeInt ? slot.IntValue() : 0);
            EXPECT_EQ(narrow(got.strValue.str()), c.strValue);
        }
    }
    // An int stored under a BOOL_ name reports false; later updates still work.
    manager->clearHooks();
    Slot wrong(FComSessionSlotKey(L"SETTING_BOOL_W", 0));
    wrong = 1;
    s.session->updateSlotData(wrong);
    // The type reported is the one in the name, 0 for BOOL, even though the slot holds an integer.
    EXPECT_EQ(manager->hooks(), (V{"setting W 0 0"}));
    EXPECT_FALSE(manager->lastSetting().bValue);
    // A state-map slot is no setting.
    manager->clearHooks();
    // The name reads as accessor 0, target 5, state 1 and then the key text, so this is a request
    // aimed at client 5. It goes to the state map and its events, not to the setting hook.
    Slot map(FComSessionSlotKey(L"map:0:5:1:o#p", 5));
    map = true;
    s.session->updateSlotData(map);
    EXPECT_TRUE(manager->hooks().empty());
    EXPECT_EQ(take(), (V{"ClientRequestedChanged o#p 0 5 s0=1"}));
}

TEST_F(BoundManager, MalformedPeerUpdatesRaiseNothingAndLaterOnesWork)
{
    using Slot = TFComSessionSlot<FComSessionSlotKey>;
    // Sends a true flag under any slot name, as an incoming update would, so that only the name
    // decides what happens.
    auto push = [&](const std::wstring& name, int client) {
        Slot slot(FComSessionSlotKey(name.c_str(), client));
        slot = true;
        s.session->updateSlotData(slot);
    };
    // In turn: a state number out of range, an accessor that is no number, a name that stops after
    // the target, a template key, which is well formed but silent, and an unknown type word.
    push(L"map:0:5:9:o#p", 5);
    push(L"map:x:5:1:o#p", 5);
    push(L"map:0:5", 5);
    push(L"map:0:5:1:TEMPLATE#o#p", 5);
    push(L"SETTING_WORD_X", 5);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(manager->hooks().empty());
    // A key of 64 KiB is carried whole.
    const std::wstring object(65536, L'a');
    push(L"map:0:5:1:" + object + L"#p", 5);
    const V got = take();
    ASSERT_EQ(got.size(), 1u);
    // The whole line is 23 + 65536 + 11 = 65570 characters long, so a key cut short anywhere on
    // its way would give a smaller size.
    EXPECT_EQ(got[0].size(), std::string("ClientRequestedChanged ").size() + object.size() + std::string("#p 0 5 s0=1").size());
    EXPECT_TRUE(manager->getRequested(Key((object + L"#p").c_str(), 5, 0)));
    push(L"map:0:5:1:o#p", 5);
    // The template sent above was stored under its own name, so this first request for the plain
    // o#p is a change and is heard.
    EXPECT_EQ(take(), (V{"ClientRequestedChanged o#p 0 5 s0=1"}));
}

}  // namespace
}  // namespace FSpace
