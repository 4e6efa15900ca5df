// Access requests, the permission helper and session settings between real
// client sessions (FComExtendedSession) of the loopback server: a moderator
// over TCP, a participant over plain HTTP through the HTTP relay and a late
// participant over Fast HTTPS through the TLS relay. Each client sets up its
// access control and helper before it connects, as the client program does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComPermissionHelper.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "extended_session_support.h"
#include "permission_support.h"

namespace FSpace {
using Server::LoopbackSessionSlots;
namespace {

using Testing::AccessEventLog;
using Testing::ExtendedMember;
using Testing::ExtendedRoom;
using Testing::HttpRelay;
using FSpace::Server::LoopbackSessionSlots;
using Testing::PermissionEventLog;
using Manager = FComSessionPermissionManager;
using Key = Manager::PermissionKey;
using S = FComSession;
using V = std::vector<std::string>;

constexpr int kWaitMs = 60000;
const wchar_t* const kEngine = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}";
const std::string kDesktop = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";

// The slot of a state of the desktop key of the client.
std::wstring desktopSlot(int client, int state)
{
    return L"map:0:" + std::to_wstring(client) + L":" + std::to_wstring(state) + L":GUID:" + std::wstring(kEngine) +
           L"#SHAREDESKTOP";
}

// An access event about the desktop key of the client.
std::string desktopLine(int action, uint32_t id, int client)
{
    return AccessEventLog::line(action, id, kDesktop, 0, client);
}

Key desktopOf(int client)
{
    return Manager::Key_EveryoneAccessToClient(FGUID(FStrToken<wchar_t>(kEngine)), L"SHAREDESKTOP", client);
}

// Only the lines about the key: a policy may write states of its own.
V about(const V& lines, const std::string& text)
{
    V out;
    for (const std::string& line : lines) {
        if (line.find(" " + text + " ") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

using Way = ExtendedRoom::Way;

// One client: its session, access control and helper, and once it is in
// the session a recorder of its manager's events.
struct Member {
    ExtendedMember* member = nullptr;
    FRef<FComAccessControl> control;
    std::unique_ptr<AccessEventLog> access;
    FRef<FComPermissionHelper> helper;
    std::atomic<int> changes{0};
    std::unique_ptr<PermissionEventLog> events;

    S& session() { return *member->session; }
    Manager& manager() { return events->manager(); }
    int id() { return session().ClientId(); }
    void countChange(FComPermissionHelper*, FComPermissionHelper::PermissionChangedArg&) { ++changes; }
    int takeChanges() { return changes.exchange(0); }
};

class AccessRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plain.start(false));
        // The relays reach the room at an address of its own: on 127.0.0.1
        // it would also take the handshake of any other process's client
        // that tries the default address, and a stranger's link would take
        // a member's link number (the port lock keeps out servers only).
        const std::string target =
            "target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address();
        ASSERT_TRUE(plain.configure(target + "&poll_ms=50"));
        ASSERT_TRUE(secure.start(true));
        ASSERT_TRUE(secure.configure(target));
        sessionId = room.meetings.openSession(L"pw");
        join(Way::Tcp);
        join(Way::Http);
        // The cases use both members' managers: without them a case would
        // only crash, and hide what the join saw.
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override
    {
        for (auto& m : members) {
            m->events.reset();
            m->helper->PermissionChanged.remove(
                new FComPermissionHelper::PermissionChangedDelegate<Member>(m.get(), &Member::countChange));
            m->helper = nullptr;
            m->access.reset();
            m->control = nullptr;
        }
        EXPECT_EQ(slots.violations(), V());
        // The links end before the slots they use, and those before the
        // meetings they watch.
        for (ExtendedMember& m : room.members) {
            const S::StateType state = m.session->State();
            if (state != S::StateIdle && state != S::StateDisconnected) {
                m.session->disconnectServer();
                EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == S::StateDisconnected; }, kWaitMs));
            }
        }
        for (const auto& layer : room.layers) {
            EXPECT_EQ(layer->violations(), V());
        }
        room.layers.clear();
        slotsOwned.reset();
        owned.reset();
    }

    Member& join(Way way)
    {
        FSessionSettings settings = room.settings();
        std::wstring list;
        room.route(way, settings, list, plain.port(), secure.port());
        ExtendedMember& m = room.add(true, settings, list);
        room.layers[m.link]->useSlots(slotsOwned.get());
        m.session->ID(sessionId);
        m.session->ClientName(L"member");
        m.session->ClientPassword(L"pw");
        Member& out = *members.emplace_back(std::make_unique<Member>());
        out.member = &m;
        const FReference<FComSession> session(m.session.get());
        out.control = FRef<FComAccessControl>(new FComAccessControl(session->StateMap()));
        out.access = std::make_unique<AccessEventLog>(out.control);
        out.helper = FRef<FComPermissionHelper>(new FComPermissionHelper(session));
        out.helper->PermissionChanged.add(
            new FComPermissionHelper::PermissionChangedDelegate<Member>(&out, &Member::countChange));
        EXPECT_TRUE(m.session->initConnection());
        EXPECT_TRUE(m.session->waitForRecord("Joined", kWaitMs)) << recordsOf(m);
        const FRef<Manager> manager = m.session->PermissionManager();
        EXPECT_TRUE(manager);
        if (manager) {
            out.events = std::make_unique<PermissionEventLog>(manager);
        }
        EXPECT_TRUE(room.meetings.waitFor([&] { return out.helper->HeldManager() == manager; }, kWaitMs));
        return out;
    }

    // What the member's session recorded and how many links the server
    // took (one per member, unless something else reached it), for a
    // failed wait.
    std::string recordsOf(const ExtendedMember& m) const
    {
        const size_t links = room.server.linkCount();
        std::string out = "link " + std::to_string(m.link) + " of " + std::to_string(links) + ":";
        for (size_t i = 0; i < links; ++i) {
            const auto stats = room.server.stats(i);
            out += " [" + std::to_string(i) + ": " + std::to_string(stats.accepted) + " packages, " +
                   std::to_string(stats.resumes) + " resumes]";
        }
        out += "; ";
        for (const std::string& r : m.session->records()) {
            out += r + "; ";
        }
        return out;
    }

    // The moderator requests the participant's desktop, which the
    // participant lists as a pending request.
    Key requestDesktop()
    {
        const Key key = desktopOf(participant().id());
        moderator().manager().request(key);
        EXPECT_EQ(participant().access->take(2).size(), 2u);
        return key;
    }

    // Whether the server relayed the moderator's bool true for that slot of
    // the client the slot names.
    bool relayed(const std::wstring& name)
    {
        for (const LoopbackSessionSlots::Relayed& r : slots.relayed(sessionId)) {
            if (r.writerId == moderator().id() && r.slot.name == name &&
                r.slot.dataType == LoopbackSessionSlots::Bool && r.slot.boolValue &&
                name.rfind(L"map:0:" + std::to_wstring(r.slot.clientId) + L":", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    Member& moderator() { return *members[0]; }
    Member& participant() { return *members[1]; }

    // Every state of the key on every client reads as given.
    bool statesEverywhere(const Key& key, bool requested, bool accepted, bool rejected)
    {
        return room.meetings.waitFor([&] {
            for (auto& m : members) {
                if (m->manager().getRequested(key) != requested || m->manager().getAccepted(key) != accepted) {
                    return false;
                }
                FComSessionStateInterface map(m->session().StateMap());
                if (!map.hasValue(key.StateKey(), Manager::StateRejected) ||
                    map.Map()->get(map.Id(), key.StateKey(), Manager::StateRejected) != rejected) {
                    return false;
                }
            }
            return true;
        }, kWaitMs);
    }

    std::unique_ptr<ExtendedRoom> owned = std::make_unique<ExtendedRoom>();
    ExtendedRoom& room = *owned;
    std::unique_ptr<LoopbackSessionSlots> slotsOwned = std::make_unique<LoopbackSessionSlots>(room.meetings);
    LoopbackSessionSlots& slots = *slotsOwned;
    HttpRelay plain;
    HttpRelay secure;
    int sessionId = 0;
    std::vector<std::unique_ptr<Member>> members;
};

TEST_F(AccessRoom, ARequestIsShownAcceptedAndWithdrawnOnTheNextWrite)
{
    Member& mod = moderator();
    Member& part = participant();
    const int p = part.id();
    const Key key = desktopOf(p);
    const std::string k = kDesktop + " 0 " + std::to_string(p);
    mod.manager().request(key);

    ASSERT_TRUE(room.meetings.waitFor([&] { return relayed(desktopSlot(p, 1)); }, kWaitMs));
    EXPECT_EQ(about(part.events->take(2), kDesktop),
              (V{"Requested " + k + " s0=1 own", "ClientRequestedChanged " + k + " s0=1"}));
    EXPECT_EQ(part.access->take(2), (V{desktopLine(1, 1, p), desktopLine(1, 1, p)}));
    EXPECT_EQ(about(mod.events->take(1), kDesktop), (V{"ClientRequestedChanged " + k + " s0=1"}));
    EXPECT_TRUE(room.meetings.waitFor([&] { return part.changes >= 2; }, kWaitMs));

    ASSERT_TRUE(part.control->setObjectAccepted(1, false));
    const V modSaw = about(mod.events->take(2), kDesktop);
    EXPECT_NE(std::find(modSaw.begin(), modSaw.end(), "ClientAccepted " + k + " s1=1"), modSaw.end());
    EXPECT_NE(std::find(modSaw.begin(), modSaw.end(), "ClientRequestedChanged " + k + " s0=0"), modSaw.end());
    const V partSaw = about(part.events->take(), kDesktop);
    EXPECT_NE(std::find(partSaw.begin(), partSaw.end(), "Accepted " + k + " s1=1"), partSaw.end());
    EXPECT_TRUE(statesEverywhere(key, false, true, false));
    // Still listed until the moderator writes the key again.
    EXPECT_EQ(part.access->take(), V());
    EXPECT_EQ(part.control->EntryIds().getCount(), 1);
    mod.manager().setActive(key);
    EXPECT_EQ(part.access->take(1), (V{desktopLine(2, 1, part.id())}));
    EXPECT_EQ(part.control->EntryIds().getCount(), 0);
}

TEST_F(AccessRoom, AcceptedAlwaysGrantsTheNextRequestUnasked)
{
    Member& mod = moderator();
    Member& part = participant();
    const Key key = requestDesktop();
    ASSERT_TRUE(part.control->setObjectAccepted(1, true));
    mod.manager().setActive(key);
    ASSERT_EQ(part.access->take(1), (V{desktopLine(2, 1, part.id())}));
    ASSERT_TRUE(room.meetings.waitFor(
        [&] { return mod.manager().getActive(key) && !mod.manager().getRequested(key); }, kWaitMs));

    mod.manager().request(key);
    EXPECT_TRUE(statesEverywhere(key, false, true, false));
    EXPECT_EQ(part.access->take(), V());
    EXPECT_EQ(part.control->EntryIds().getCount(), 0);
}

TEST_F(AccessRoom, ARejectionWithdrawsTheRequestEverywhere)
{
    Member& mod = moderator();
    Member& part = participant();
    const Key key = requestDesktop();
    part.events->take(2);
    ASSERT_TRUE(part.control->setObjectRejected(1));
    EXPECT_TRUE(statesEverywhere(key, false, false, false));
    const V partSaw = about(part.events->take(), kDesktop);
    const std::string rejected = "ClientRejected " + kDesktop + " 0 " + std::to_string(part.id()) + " s2=1";
    EXPECT_EQ(std::count(partSaw.begin(), partSaw.end(), rejected), 1);
    // The manager's reset of the rejection withdrew the entry at once.
    EXPECT_EQ(part.access->take(1), (V{desktopLine(2, 1, part.id())}));
    EXPECT_FALSE(mod.manager().getAccepted(key));
}

TEST_F(AccessRoom, SettingsReachEveryParticipant)
{
    Member& mod = moderator();
    Member& part = participant();
    Member& late = join(Way::FastHttps);
    FMStr<wchar_t> name;
    name.appendValueOf(L"KMO_TEST_FLAG");
    mod.manager().setSettingBool(name, 0, true);
    for (Member* m : {&part, &late}) {
        EXPECT_TRUE(room.meetings.waitFor([&] { return m->manager().getSettingBool(name, 0); }, kWaitMs)) << m->id();
    }
    // An own-id slot changes that participant's answer only.
    mod.manager().setSettingBool(name, part.id(), false);
    EXPECT_TRUE(room.meetings.waitFor([&] { return !part.manager().getSettingBool(name, 0); }, kWaitMs));
    // The late participant hears of it on its own link, in its own time.
    EXPECT_TRUE(room.meetings.waitFor([&] { return !late.manager().getSettingBool(name, part.id()); }, kWaitMs));
    EXPECT_TRUE(late.manager().getSettingBool(name, 0));
    EXPECT_TRUE(mod.manager().getSettingBool(name, 0));
}

TEST_F(AccessRoom, ALateParticipantSeesTheRequestPendingBeforeItJoined)
{
    Member& mod = moderator();
    // The loopback server numbers the members in the order they join.
    const int next = participant().id() + 1;
    const Key key = desktopOf(next);
    mod.manager().request(key);
    // Stored by the server before the late participant joins.
    ASSERT_TRUE(room.meetings.waitFor([&] { return relayed(desktopSlot(next, 1)); }, kWaitMs));
    Member& late = join(Way::FastHttps);
    ASSERT_EQ(late.id(), next);
    EXPECT_EQ(late.access->take(2), (V{desktopLine(1, 1, next), desktopLine(1, 1, next)}));
    EXPECT_TRUE(late.manager().getRequested(key));
}

TEST_F(AccessRoom, AnIntUpdateForAPendingKeyWithdrawsIt)
{
    Member& mod = moderator();
    Member& part = participant();
    requestDesktop();
    LoopbackSessionSlots::Slot slot;
    slot.clientId = part.id();
    slot.name = desktopSlot(part.id(), 1);
    slot.dataType = LoopbackSessionSlots::Int;
    slot.intValue = 1;
    ASSERT_TRUE(slots.writeAs(mod.member->link, slot));
    EXPECT_EQ(part.access->take(1), (V{desktopLine(2, 1, part.id())}));
    EXPECT_EQ(part.control->EntryIds().getCount(), 0);
}

TEST_F(AccessRoom, AfterLeavingAndJoiningAgainTheHelperFollowsTheNewManager)
{
    Member& part = participant();
    const FRef<Manager> first = part.session().PermissionManager();
    part.events.reset();
    ASSERT_TRUE(part.member->session->leave());
    ASSERT_TRUE(part.member->session->waitFor([&] { return part.session().State() == S::StateOffline; }, kWaitMs));
    part.member->session->OpenOrJoinSession();
    ASSERT_TRUE(part.member->session->waitFor([&] { return part.member->session->countOf("Joined") == 2; }, kWaitMs));
    const FRef<Manager> second = part.session().PermissionManager();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(room.meetings.waitFor([&] { return part.helper->HeldManager() == second; }, kWaitMs));
    part.events = std::make_unique<PermissionEventLog>(second);

    part.takeChanges();
    Manager::PermissionArgs args;
    first->Accepted.raise(first.get(), args);
    EXPECT_EQ(part.takeChanges(), 0);
    moderator().manager().request(desktopOf(part.id()));
    EXPECT_EQ(part.events->take(2).size(), 2u);
    EXPECT_TRUE(room.meetings.waitFor([&] { return part.changes == 2; }, kWaitMs));
}

}  // namespace
}  // namespace FSpace
