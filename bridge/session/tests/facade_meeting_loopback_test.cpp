// A moderator and three participants, each a session controller with its
// facade, window manager and recorded user interface, on the loopback
// session server over TCP, plain HTTP and Fast HTTPS: the information table,
// renames, role changes with the groups' defaults, the sharer and a
// disconnect, the key operations and the coalesced permission notice, seen
// from every facade, and the local id a facade reads again after a rejoin.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AbstractSessionController.h"
#include "FComSessionPermissionKmo.h"
#include "FComSettingsFile.h"
#include "FOCClient.h"
#include "FOCNotificationCenter.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionUIController.h"
#include "SessionQueries.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "controller_meeting_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Way = ExtendedRoom::Way;
using Policy = FComSessionPermissionManagerKmo;
using kmo_bridge_test::waitUntil;

using Member = kmo_bridge_test::ControllerMember;

const wchar_t* const kEngine = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}";

class FacadeMeeting : public kmo_bridge_test::ControllerMeeting {
protected:
    void SetUp() override
    {
        // Coalescing timers fire when a case says.
        loop->holdDelayed(true);
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        Customization& config = settings->getSettingsClass();
        kmo_bridge_test::pointAtRoom(config, room);
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(config, room, GetParam(), relay));

        Member& moderator = add();
        moderator.session = moderator.controller->createMasterSessionFor_password_type_connection(
            "moderator", "", FComSettingsFile::SessionConference, "");
        // Nothing known before the start.
        EXPECT_EQ(moderator.session->getLocalClientId(), static_cast<unsigned>(-1));
        start(moderator);
        number = moderator.session->sessionId();
        ASSERT_GT(number, 0);
        for (const char* name : {"bob", "carol", "dave"}) {
            Member& m = add();
            m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
                name, std::to_string(number), narrowOf(room.meetings.session(number)->password.c_str()), "", "");
            EXPECT_EQ(m.session->getLocalClientId(), static_cast<unsigned>(-1));
            start(m);
        }
        // Everybody sees everybody.
        for (Member& m : members) {
            ASSERT_TRUE(waitUntil([&] { return m.session->getClients().size() == members.size(); }));
        }
    }
    void start(Member& m)
    {
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        ASSERT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        ASSERT_TRUE(waitUntil([&] { return static_cast<int32_t>(m.session->getLocalClientId()) > 0; }));
        m.id = static_cast<int32_t>(m.session->getLocalClientId());
    }
    FRef<Policy> policyOf(const Member& m) { return productPolicy(*m.session->getFComSession()); }
    // Holds on every facade.
    bool everywhere(const std::function<bool(const FOCSession&)>& check)
    {
        return std::all_of(members.begin(), members.end(),
                           [&](const Member& m) { return waitUntil([&] { return check(*m.session); }); });
    }

    int32_t number = 0;
};

TEST_P(FacadeMeeting, EveryFacadeShowsTheServersNumberAddressAndConnector)
{
    // The server as the list names it: over TCP the server itself, on the
    // default port, which the list leaves out; otherwise its relay.
    const struct {
        Way way;
        std::string server;
        const char* connector;
    } rows[] = {
        {Way::Tcp, room.server.address(), "TCP Socket"},
        {Way::Http, "127.0.0.1:" + std::to_string(relay.port()), "HTTP"},
        {Way::FastHttps, "127.0.0.1:" + std::to_string(relay.port()), "Fast HTTPS"},
    };
    const Way way = GetParam();
    const auto row = std::find_if(std::begin(rows), std::end(rows), [way](const auto& r) { return r.way == way; });
    ASSERT_NE(row, std::end(rows));
    const std::string& server = row->server;
    const std::string connector = row->connector;
    for (Member& m : members) {
        SCOPED_TRACE(m.id);
        const std::map<std::string, std::string> info = m.session->getSessionInformation();
        EXPECT_EQ(info.size(), 11u);
        EXPECT_EQ(info.at("SessionID"), std::to_string(number));
        EXPECT_EQ(info.at("TelephonePinCode"), "0" + std::to_string(number));
        EXPECT_EQ(info.at("ServerAdress"), server);
        EXPECT_EQ(info.at("ConnectionType").rfind(connector, 0), 0u) << info.at("ConnectionType");
        // The first rates after the start; the totals count what came.
        EXPECT_EQ(info.at("BytesReceivedPerSec"), "0 Byte/s");
        EXPECT_EQ(info.at("BytesSentPerSec"), "0 Byte/s");
        EXPECT_NE(info.at("BytesReceived"), "0 Byte");
        EXPECT_EQ(m.session->serverURL(), info.at("ServerAdress"));
        EXPECT_EQ(static_cast<int32_t>(m.session->getLocalClientId()), m.session->getFComSession()->ClientId());
    }
}

TEST_P(FacadeMeeting, RenamesRoleChangesAndADisconnectReachEveryFacade)
{
    Member& moderator = members[0];
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    const int32_t dave = members[3].id;
    EXPECT_TRUE(moderator.session->changeName_forClient("Robert", bob));
    EXPECT_TRUE(everywhere([&](const FOCSession& s) { return s.getDisplayNameOfClient(bob) == "Robert"; }));

    EXPECT_TRUE(moderator.session->makeClientMaster(bob));
    EXPECT_TRUE(everywhere([&](const FOCSession& s) { return s.isClientMaster(static_cast<unsigned>(bob)); }));

    // The groups' defaults: active users join muted, passive ones parked.
    moderator.session->setPermission_forKey_forGroup(true, "NewClientsMuted", "ActiveUser");
    moderator.session->setPermission_forKey_forGroup(true, "NewClientsParked", "PassiveUser");
    EXPECT_TRUE(everywhere([&](const FOCSession& s) {
        return s.getPermissionForKey_forGroup("NewClientsMuted", "ActiveUser") &&
               s.getPermissionForKey_forGroup("NewClientsParked", "PassiveUser");
    }));
    EXPECT_TRUE(moderator.session->makeClientActive(bob));
    EXPECT_TRUE(moderator.session->makeClientPassive(carol));
    EXPECT_TRUE(everywhere([&](const FOCSession& s) {
        return !s.isClientMaster(static_cast<unsigned>(bob)) && s.isClientActive(bob) &&
               s.getPermissionWithKey_forClient("ClientMuted", bob) &&
               !s.getPermissionWithKey_forClient("ClientParked", bob) && s.isClientPassive(carol) &&
               s.getPermissionWithKey_forClient("ClientParked", carol) &&
               !s.getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    // The snapshots agree.
    for (const Member& m : members) {
        const auto snapshot = m.session->getClient(bob);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->name(), "Robert");
        EXPECT_TRUE(snapshot->isActive());
        EXPECT_FALSE(snapshot->isMaster());
    }

    // Dave shows his desktop; every facade names him as the one sharing.
    EXPECT_EQ(moderator.session->getSharingClient(), nullptr);
    moderator.session->getFComSession()->PermissionManager()->setActive(
        FComSessionPermissionManager::Key_EveryoneAccessToClient(FGUID(FStrToken<wchar_t>(kEngine)), L"SHAREDESKTOP",
                                                                 dave));
    EXPECT_TRUE(everywhere([&](const FOCSession& s) {
        const auto sharing = s.getSharingClient();
        return sharing && sharing->clientId() == dave;
    }));

    EXPECT_TRUE(moderator.session->disconnectClient(dave));
    // Dave hears that his session is over; the server has let him go, so he
    // closes without a leave request.
    EXPECT_TRUE(members[3].ui->waitFor([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.text.rfind("session_sessionClosure", 0) == 0; });
    }));
    EXPECT_TRUE(members[3].session->closeSession(false));
    for (size_t i = 0; i < 3; ++i) {
        const FOCSession& s = *members[i].session;
        SCOPED_TRACE(members[i].id);
        EXPECT_TRUE(waitUntil([&] { return s.isClientDead(dave); }));
        // The list skips him; his snapshot is gone too.
        const auto clients = s.getClients();
        EXPECT_EQ(clients.size(), 3u);
        EXPECT_TRUE(std::none_of(clients.begin(), clients.end(), [&](const auto& c) { return c->clientId() == dave; }));
        EXPECT_EQ(s.getClient(dave), nullptr);
        EXPECT_EQ(s.getDisplayNameOfClient(dave), std::nullopt);
        EXPECT_FALSE(s.isClientDead(bob));
        // An unknown id counts as dead.
        EXPECT_TRUE(s.isClientDead(dave + 1000));
        // His sharing stays recorded, but the sharer is looked for among the
        // participants the core lists, and it lists the living only.
        bool requested = false;
        EXPECT_TRUE(policyOf(members[i])->isSharing(dave, requested));
        EXPECT_EQ(s.getSharingClient(), nullptr);
    }
}

// Carol, excluded by the server, joins again on the same core session and
// gets a new id: her facade has no local participant in between, keeps the
// id it read until then, and answers the new one after the rejoin (the old
// one may be another participant's by then).
TEST_P(FacadeMeeting, TheLocalIdIsKeptUntilARejoinGivesANewOne)
{
    Member& carol = members[2];
    const FReference<FComExtendedSession> core = carol.session->getFComSession();
    size_t link = room.layers.size();
    for (size_t l = 0; l < room.layers.size(); ++l) {
        int sessionId = 0;
        int clientId = 0;
        if (room.meetings.membership(l, sessionId, clientId) && clientId == carol.id) {
            link = l;
        }
    }
    ASSERT_LT(link, room.layers.size());
    // Her answers to the key requests of later joins may still be on their
    // way; after she is out, the server would take them for strays.
    ASSERT_TRUE(waitUntil([&] {
        const auto pushed = room.meetings.pushed(link);
        const auto asked = std::count_if(pushed.begin(), pushed.end(), [](const std::string& header) {
            return header.rfind("<ClientRequestingJoin>", 0) == 0;
        });
        return room.received(link, "ClientPermitJoin").size() == static_cast<size_t>(asked);
    }));
    room.meetings.dropLink(link);
    room.meetings.notify(link, 1);
    // Out of the session, her session data released: nobody is local.
    EXPECT_TRUE(waitUntil([&] {
        return core->State() == FComSession::StateOffline &&
               carol.session->getLocalClientId() == static_cast<unsigned>(-1);
    }));

    carol.session->repeatJoinWithPassword(narrowOf(room.meetings.session(number)->password.c_str()));
    ASSERT_TRUE(waitUntil([&] {
        const FRef<FComSession::Client> local = core->LocalClient();
        return core->State() == FComSession::StateOnline && local && local->ClientId() > 0;
    }));
    ASSERT_EQ(carol.session->getFComSession().get(), core.get());
    const int rejoined = core->ClientId();
    EXPECT_NE(rejoined, carol.id);
    EXPECT_EQ(static_cast<int32_t>(carol.session->getLocalClientId()), rejoined);
    const auto local = carol.session->getLocalClient();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->clientId(), rejoined);
}

// Dave, asked like everyone for the key of Erin's join, has sent his leave
// when the request reaches him: he does not answer it, as the server has
// let him go, and the server sees no record of a client outside the
// session; the others' answers let Erin in.
TEST_P(FacadeMeeting, AKeyRequestThatReachesALeavingParticipantGetsNoAnswer)
{
    Member& dave = members[3];
    const size_t daveLink = 3;
    int sessionId = 0;
    int clientId = 0;
    ASSERT_TRUE(room.meetings.membership(daveLink, sessionId, clientId));
    ASSERT_EQ(clientId, dave.id);
    const FReference<FComExtendedSession> core = dave.session->getFComSession();
    const size_t permits = room.received(daveLink, "ClientPermitJoin").size();
    const std::string password = narrowOf(room.meetings.session(number)->password.c_str());

    room.meetings.holdBack("ClientRequestingJoin");
    const size_t requests = room.meetings.relayStats().requests;
    Member& erin = add();
    erin.session = erin.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
        "erin", std::to_string(number), password, "", "");
    erin.controller->setupSession_withAppFilter(erin.session, nullptr);
    erin.controller->startSession();
    ASSERT_TRUE(waitUntil([&] { return room.meetings.relayStats().requests == requests + members.size() - 1; }));

    // His leave reply comes, the notice that ends it waits: he is leaving.
    room.meetings.holdBack("SessionNotification");
    ASSERT_TRUE(core->leave());
    ASSERT_TRUE(waitUntil([&] { return !room.meetings.membership(daveLink, sessionId, clientId); }));
    EXPECT_EQ(core->State(), FComSession::StateLeaving);
    EXPECT_EQ(room.meetings.release("ClientRequestingJoin"), members.size() - 1);
    room.meetings.release("SessionNotification");
    ASSERT_TRUE(waitUntil([&] { return core->State() == FComSession::StateOffline; }));
    ASSERT_TRUE(waitUntil([&] { return erin.session->isOnline(); }));

    // His join after the request: the server has read all he sent before.
    const size_t connects = room.received(daveLink, "SessionConnect").size();
    dave.session->repeatJoinWithPassword(password);
    ASSERT_TRUE(waitUntil([&] { return room.received(daveLink, "SessionConnect").size() == connects + 1; }));
    ASSERT_TRUE(waitUntil([&] { return core->State() == FComSession::StateOnline; }));
    EXPECT_EQ(room.received(daveLink, "ClientPermitJoin").size(), permits);
    EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
}

TEST_P(FacadeMeeting, EachKeyOperationReachesThePolicy)
{
    Member& moderator = members[0];
    const int32_t bob = members[1].id;
    const FRef<Policy> mine = policyOf(moderator);
    ASSERT_TRUE(mine);
    // One row each: the facade's operation and the policy's own answer.
    moderator.session->setPermission_withKey_forClient(true, "ClientMuted", bob);
    EXPECT_TRUE(mine->Muted(bob));
    EXPECT_TRUE(moderator.session->getPermissionWithKey_forClient("ClientMuted", bob));
    moderator.session->setPermission_forKey_forGroup(true, "ChatAllowed", "PassiveUser");
    EXPECT_TRUE(mine->ChatAllowed(false));
    EXPECT_TRUE(moderator.session->getPermissionForKey_forGroup("ChatAllowed", "PassiveUser"));
    mine->bindableAlwaysConfirm()->setValue(true);
    EXPECT_TRUE(moderator.session->getPermissionForKey("SessionAlwaysConfirm"));
    mine->bindableDesktopSharing_AllowZoom()->setValue(true);
    EXPECT_TRUE(moderator.session->isZoomAllowed());
    mine->bindableDesktopSharing_AllowZoom()->setValue(false);
    EXPECT_FALSE(moderator.session->isZoomAllowed());
    EXPECT_FALSE(moderator.session->getPermissionForKey("ClientHasWhiteboard"));
    // The participants' own views follow the moderator's writes.
    EXPECT_TRUE(waitUntil([&] { return members[1].session->getPermissionWithKey_forClient("ClientMuted", 0); }));
    // A participant's write is refused by the policy and changes nothing.
    members[2].session->setPermission_withKey_forClient(false, "ClientMuted", bob);
    EXPECT_TRUE(mine->Muted(bob));
}

TEST_P(FacadeMeeting, RenamingNeedsTheSwitchAndThenTheModeratorOrOneself)
{
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    const struct {
        size_t asker;
        bool allowed;
        int32_t target;
        bool expected;
    } cases[] = {
        {0, false, bob, false},  {0, false, members[0].id, false}, {1, false, bob, false},
        {0, true, bob, true},    {0, true, carol, true},           {1, true, bob, true},
        {1, true, carol, false}, {1, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.asker) + " " + std::to_string(c.target) + (c.allowed ? " on" : " off"));
        policyOf(members[c.asker])->bindableRenameAllowed()->setValue(c.allowed);
        EXPECT_EQ(members[c.asker].session->canRenameClient(c.target), c.expected);
    }
}

// A participant moved from the passive group to the active one, whose new
// participants join muted, is muted on every facade, its own included.
TEST_P(FacadeMeeting, AParticipantMovedIntoAGroupJoiningMutedIsMutedEverywhere)
{
    Member& moderator = members[0];
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientPassive(carol));
    ASSERT_TRUE(everywhere([&](const FOCSession& s) {
        return s.isClientPassive(carol) && !s.getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    moderator.session->setPermission_forKey_forGroup(true, "NewClientsMuted", "ActiveUser");
    EXPECT_TRUE(moderator.session->makeClientActive(carol));
    EXPECT_TRUE(everywhere([&](const FOCSession& s) {
        return s.isClientActive(carol) && s.getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    EXPECT_TRUE(waitUntil([&] { return members[2].session->getPermissionWithKey_forClient("ClientMuted", 0); }));
}

// A feature allowance withdrawn from a participant's group and given back
// reaches every facade, and the participant's own reading (id 0 and its
// own id), in either group.
TEST_P(FacadeMeeting, AGroupsAllowanceReachesItsMembers)
{
    Member& moderator = members[0];
    Member& bob = members[1];
    for (const bool active : {true, false}) {
        const std::string group = active ? "ActiveUser" : "PassiveUser";
        SCOPED_TRACE(group);
        ASSERT_TRUE(active ? moderator.session->makeClientActive(bob.id) : moderator.session->makeClientPassive(bob.id));
        ASSERT_TRUE(everywhere([&](const FOCSession& s) {
            return active ? s.isClientActive(bob.id) : s.isClientPassive(bob.id);
        }));
        for (const bool allowed : {true, false, true}) {
            SCOPED_TRACE(allowed);
            moderator.session->setPermission_forKey_forGroup(allowed, "AudioAllowed", group);
            EXPECT_TRUE(everywhere([&](const FOCSession& s) {
                return s.getPermissionForKey_forGroup("AudioAllowed", group) == allowed &&
                       s.getPermissionWithKey_forClient("AudioAllowed", bob.id) == allowed;
            }));
            EXPECT_TRUE(waitUntil([&] { return bob.session->getPermissionWithKey_forClient("AudioAllowed", 0) == allowed; }));
        }
    }
}

TEST_P(FacadeMeeting, ABurstOfGroupChangesGivesOneNoticePerFacade)
{
    // Quiet first: what the joins changed has been told.
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    std::mutex lock;
    std::map<const void*, int> notices;
    FOCScopedObserver observer(FOCSession::PermissionsChangedNotification,
                               [&](const std::string&, const FOCNotificationCenter::Object& object) {
                                   std::lock_guard<std::mutex> guard(lock);
                                   ++notices[object.get()];
                               });
    std::vector<size_t> before;
    for (const Member& m : members) {
        before.push_back(m.ui->texts("permissionsChangedForSession").size());
    }
    const char* const keys[] = {"ChatAllowed", "FileboardAllowed", "VideoAllowed", "AudioAllowed", "ShowcursorAllowed"};
    for (const char* key : keys) {
        members[0].session->setPermission_forKey_forGroup(true, key, "PassiveUser");
        members[0].session->setPermission_forKey_forGroup(true, key, "ActiveUser");
    }
    // Every facade has every change, and its one timer is held. Waiting for
    // the last one alone proves nothing where it held that value already.
    EXPECT_TRUE(everywhere([&](const FOCSession& s) {
        for (const char* key : keys) {
            if (!s.getPermissionForKey_forGroup(key, "PassiveUser") || !s.getPermissionForKey_forGroup(key, "ActiveUser")) {
                return false;
            }
        }
        return true;
    }));
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].id);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(notices[members[i].session.get()], 1);
        EXPECT_EQ(members[i].ui->texts("permissionsChangedForSession").size(), before[i] + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, FacadeMeeting, ::testing::Values(Way::Tcp, Way::Http, Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

}  // namespace
