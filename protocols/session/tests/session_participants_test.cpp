// Participants: client objects built from "Client" records, the participant
// map kept by the server's participant messages in states 25 and 40, the
// list accessors, the moderator requests and the connection facts that the
// local participant answers.

#include <gtest/gtest.h>

#include "session_participant_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Builds participants without a session, so what is checked comes from the record alone: the
// fallback name, the platform derived from the connection type, the viewer-only flag and the
// moderator right.
TEST(SessionParticipants, ClientObjectFromRecord)
{
    struct Case {
        const char* name;
        ClientSpec spec;
        const char* displayname;
        const char* platform;
        bool viewerOnly;
        bool master;
    };
    // Type 4 gives "Browser" and type 5 "iOS", but a platform in the record wins: type 4 with
    // "Linux" stays "Linux" and is still viewer-only. The canpresent property can take presenting
    // away from type 1, yet setting it to true does not give it to type 4.
    const Case cases[] = {
        {"no name", {7}, "{Client 7}", "", false, false},
        {"negative id", {-3}, "{Client -3}", "", false, false},
        {"named", {7, L"Ann"}, "Ann", "", false, false},
        {"browser", {8, L"", false, 4}, "{Client 8}", "Browser", true, false},
        {"browser that says it can present",
         {8, L"", false, 4, L"", L"", L"kmo.engine.canpresent=true"},
         "{Client 8}",
         "Browser",
         true,
         false},
        {"iOS", {9, L"", false, 5}, "{Client 9}", "iOS", false, false},
        {"type 3 has no platform", {9, L"", false, 3}, "{Client 9}", "", false, false},
        {"own platform kept", {9, L"", false, 4, L"", L"", L"", L"Linux"}, "{Client 9}", "Linux", true, false},
        {"cannot present", {2, L"", false, 1, L"", L"", L"kmo.engine.canpresent=false"}, "{Client 2}", "", true,
         false},
        {"moderator", {1, L"Mod", true}, "Mod", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Structs::Client record = clientRecord(c.spec);
        S::Client client(nullptr, record);
        EXPECT_EQ(client.ClientId(), c.spec.id);
        EXPECT_EQ(narrowText(client.Displayname()), c.displayname);
        EXPECT_EQ(narrowText(client.Platform()), c.platform);
        EXPECT_EQ(client.ViewerOnly(), c.viewerOnly);
        EXPECT_EQ(client.hasPermission(S::PermissionMaster), c.master);
        // Holds for moderators and others alike, because asking for no permission is always
        // granted.
        EXPECT_TRUE(client.hasPermission(S::PermissionNone));
        EXPECT_FALSE(client.isDead());
        EXPECT_EQ(client.OutstandingSize(), -1);
        EXPECT_EQ(client.SendBufferSize(), -1);
        // The one-lock read gives what the single getters give.
        const std::string username = narrowText(client.Username());
        // Read before the callback, as the name is, so that no getter of the same client is called
        // from inside readFields.
        const std::string telephone = narrowText(client.TelephoneNo());
        client.readFields([&](const S::Client::Fields& fields) {
            EXPECT_EQ(fields.id, c.spec.id);
            EXPECT_EQ(fields.connectionType, c.spec.connType);
            EXPECT_EQ(fields.viewerOnly, c.viewerOnly);
            EXPECT_EQ(fields.master, c.master);
            EXPECT_FALSE(fields.dead);
            EXPECT_FALSE(fields.audioControls);
            EXPECT_EQ(narrowText(fields.username), username);
            EXPECT_EQ(narrowText(fields.telephoneNo), telephone);
        });
    }
}

// The participant version moves exactly when the map gains an entry, marks
// one dead or is released, or the own id changes (the local participant is
// then another entry); an update of a known participant leaves it.
TEST(SessionParticipants, TheParticipantsVersionMovesOnJoinLeaveAndRelease)
{
    // Lists are dropped in other states, so the session has to be online before the first step can
    // move the version.
    ScriptedSession s = quietScriptedSession();
    s.session->updateState(S::StateOnline);
    ClientSpec renamed{5, L"A2"};
    struct Step {
        const char* name;
        std::string header;  // empty: release the session's data, or set the own id
        bool moves;
        int ownId = 0;  // set as the own id when not 0
    };
    // The steps build on each other. When the list naming only id 5 arrives, 7 has already left,
    // so the move comes from 6 alone being marked dead; "left again" finds 7 dead already and
    // changes nothing.
    const Step steps[] = {
        {"first list", infoXml({{5, L"A"}, {6, L"B"}}), true},
        {"own id set", "", true, 5},
        {"same own id again", "", false, 5},
        {"update of a known one", updateXml({5, L"A"}), false},
        {"rename of a known one", updateXml(renamed), false},
        {"same list again", infoXml({renamed, {6, L"B"}}), false},
        {"own id changed", "", true, 6},
        {"new one by update", updateXml({7, L"C"}), true},
        {"left", leftXml(7), true},
        {"left again", leftXml(7), false},
        {"missing from the list", infoXml({renamed}), true},
        {"release", "", true},
    };
    uint64_t last = s.session->participantsVersion();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The own id is tested first because those steps have an empty header too; an empty header
        // with ownId 0 means release.
        if (step.ownId != 0) {
            s.session->setIdentity(1, 2, step.ownId);
        } else if (step.header.empty()) {
            s.session->releaseSessionData();
        } else {
            receive(s, step.header);
        }
        const uint64_t now = s.session->participantsVersion();
        // Only a difference from the previous step counts. The test does not ask for a step of one
        // or for a rising number.
        EXPECT_EQ(now != last, step.moves);
        last = now;
    }
    // Another session never starts where this one has been.
    ScriptedSession other = quietScriptedSession();
    other.session->updateState(S::StateOnline);
    receive(other, infoXml({{5, L"A"}}));
    // Keeps a reader that remembers a version from taking another session's participants for the
    // ones it has already seen.
    EXPECT_NE(other.session->participantsVersion(), last);
}

// The setters return true only when the stored text really changes, which lets a caller tell a
// rename from a repeat.
TEST(SessionParticipants, ClientTextSettersReportChanges)
{
    Structs::Client record = clientRecord({4, L"A", false, 1, L"", L"", L"", L"", L"555"});
    S::Client client(nullptr, record);
    EXPECT_FALSE(client.setUsername(L"A"));
    EXPECT_TRUE(client.setUsername(L"B"));
    EXPECT_EQ(narrowText(client.Username()), "B");
    EXPECT_TRUE(client.setUsername(nullptr));
    EXPECT_TRUE(client.Username().isEmpty());
    EXPECT_FALSE(client.setUsername(L""));  // null and empty are equal
    // With the name cleared, the display name falls back to the id, just as for a record that
    // never had a name.
    EXPECT_EQ(narrowText(client.Displayname()), "{Client 4}");
    EXPECT_FALSE(client.setTelephoneNo(L"555"));
    EXPECT_TRUE(client.setTelephoneNo(L""));
    EXPECT_FALSE(client.setTelephoneNo(nullptr));
}

// Each step: a message in a state, and the participant events it raises.
TEST(SessionParticipants, MessagesKeepTheMapAndRaiseEventsOnlyOnline)
{
    // The state is set before the message is delivered, and events holds the exact list expected
    // from that one message, in order.
    struct Step {
        S::StateType state;
        std::string header;
        std::vector<std::string> events;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Without the dead ones, in the order in which the ids first arrived.
        std::vector<int> live;   // Clients() afterwards
        // Dead entries count too. If 5, 6 and 7 are known and a list names 5, 6 and 8, then 7
        // dies: three are live and the count is 4.
        int count;               // getClientCount() afterwards
    };
    // The copies below differ from these in one field each, so an expected update event can be
    // traced to the name, the moderator flag or the audio flag.
    const ClientSpec a{5, L"A"}, b{6, L"B"}, c{7, L"C"};
    ClientSpec aRenamed = a;
    aRenamed.name = L"A2";
    ClientSpec bModerator = b;
    bModerator.master = true;
    ClientSpec cAudio = c;
    cAudio.audio = true;
    // In a list message the events for named participants come first, in list order, and
    // departures follow in map order. With arrival order 7, 5, 6 and 5 already gone, an empty list
    // therefore reports 7 and then 6. Dead entries are never revived, whether an update or a list
    // names them again.
    const std::vector<Case> cases = {
        {"joining is silent",
         {{S::StateJoining, infoXml({a, b}), {}},
          {S::StateJoining, updateXml(c), {}},
          {S::StateJoining, leftXml(5), {}}},
         {6, 7},
         3},
        {"new id online: joined only",
         {{S::StateOnline, updateXml(a), {"Event:ClientJoined 5"}}},
         {5},
         1},
        {"known id online: updated even unchanged",
         {{S::StateJoining, updateXml(a), {}}, {S::StateOnline, updateXml(a), {"Event:ClientUpdated 5"}}},
         {5},
         1},
        {"info: joined then updated for new, updated for changed, nothing for unchanged, left for missing",
         {{S::StateJoining, infoXml({a, b, c}), {}},
          {S::StateOnline, infoXml({aRenamed, bModerator, {8}}),
           {"Event:ClientUpdated 5", "Event:ClientUpdated 6", "Event:ClientJoined 8", "Event:ClientUpdated 8",
            "Event:ClientLeft 7"}}},
         {5, 6, 8},
         4},
        {"info: audio change counts, unchanged does not",
         {{S::StateJoining, infoXml({a, c}), {}},
          {S::StateOnline, infoXml({a, cAudio}), {"Event:ClientUpdated 7"}}},
         {5, 7},
         2},
        {"empty info: every living one left in map order",
         {{S::StateJoining, infoXml({c, a, b}), {}},
          {S::StateJoining, leftXml(5), {}},
          {S::StateOnline, infoXml({}), {"Event:ClientLeft 7", "Event:ClientLeft 6"}}},
         {},
         3},
        {"left online, then update of the dead one is ignored",
         {{S::StateJoining, infoXml({a, b}), {}},
          {S::StateOnline, leftXml(5), {"Event:ClientLeft 5"}},
          {S::StateOnline, updateXml(aRenamed), {}},
          {S::StateOnline, leftXml(5), {}},
          {S::StateOnline, leftXml(99), {}}},
         {6},
         2},
        {"a dead one listed again stays dead",
         {{S::StateJoining, infoXml({a, b}), {}},
          {S::StateOnline, leftXml(6), {"Event:ClientLeft 6"}},
          {S::StateOnline, infoXml({a, b}), {}}},
         {5},
         2},
        {"id 0 left: dead, not reported",
         {{S::StateJoining, infoXml({{0}, a}), {}}, {S::StateOnline, leftXml(0), {}}},
         {5},
         2},
        {"other states drop everything",
         {{S::StateOffline, infoXml({a}), {}},
          {S::StateOffline, updateXml(b), {}},
          {S::StateLeaving, updateXml(c), {}},
          {S::StateLeaving, infoXml({a}), {}}},
         {},
         0},
    };
    // Within this loop c is the case and hides the participant c used to build the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietScriptedSession();
        for (const Step& step : c.steps) {
            s.session->updateState(step.state);
            // Cleared after the state change, so that anything the change itself records is not
            // taken for an effect of the message.
            s.session->clearRecords();
            receive(s, step.header);
            // Compares the whole list, so a missing, extra or reordered event fails the step; the
            // header is printed to show which one.
            EXPECT_EQ(eventsOf(*s.session, "Event:Client"), step.events) << step.header;
        }
        EXPECT_EQ(ids(s.session->Clients()), c.live);
        EXPECT_EQ(s.session->getClientCount(), c.count);
    }
}

// Checks what is written to the log when a list is refused or accepted, and that a participant who
// left can still be looked up with its last data.
TEST(SessionParticipants, RejectionLinesAndDeadEntriesStayVisible)
{
    ScriptedSession s = quietScriptedSession();
    s.session->updateState(S::StateOffline);
    receive(s, infoXml({{5}}));
    receive(s, updateXml({6}));
    const auto lines = s.book->lines();
    // Two messages were dropped while offline, but just the list leaves this line; the update adds
    // none, so the count is 1 and not 2.
    int rejections = 0;
    for (const auto& line : lines) {
        if (line.size() == 2 && line[0] == "SessionManager" &&
            line[1] == "Rejecting <SessionInfo>, because the session object is not \"online\"") {
            ++rejections;
        }
    }
    EXPECT_EQ(rejections, 1);

    s.session->updateState(S::StateOnline);
    receive(s, infoXml({{5, L"A"}, {6}}));
    // The refused list from the offline part must not have written this line, so a single one is
    // expected.
    EXPECT_EQ(s.book->linesStarting("SessionManager", "<SessionInfo> updates local client-reflections about all "
                                                      "session clients")
                  .size(),
              1u);
    receive(s, leftXml(5));
    // Look-up by id still returns the entry with its name, so code holding only an id can name
    // someone who has left. Clients() leaves it out, and an id that was never seen gives null.
    FRef<S::Client> dead = s.session->getClient(5);
    ASSERT_TRUE(dead);
    EXPECT_TRUE(dead->isDead());
    EXPECT_EQ(narrowText(dead->Displayname()), "A");
    EXPECT_EQ(s.session->getClientCount(), 2);
    EXPECT_EQ(ids(s.session->Clients()), std::vector<int>{6});
    EXPECT_FALSE(s.session->getClient(77));
}

// The map answers a look-up by id in a large meeting: every entry is found
// under its own id whatever the order ids came in, the lists keep the order
// of first arrival, a known id sent again keeps its place, a left one stays
// found as dead, and after a release no old entry is found while a new list
// is.
TEST(SessionParticipants, LookupsFindEveryEntryInFirstSeenOrder)
{
    ScriptedSession s = quietScriptedSession();
    s.session->updateState(S::StateOnline);
    std::vector<ClientSpec> specs;
    std::vector<int> order;
    for (int i = 0; i < 600; ++i) {
        // Ids out of order, negative ones among them.
        const int id = (i * 7919) % 600 - 50;
        specs.push_back({id, L"P" + std::to_wstring(id)});
        order.push_back(id);
    }
    receive(s, infoXml(specs));
    ASSERT_EQ(s.session->getClientCount(), 600);
    EXPECT_EQ(ids(s.session->Clients()), order);
    // Makes id 250, from the middle of the list, the local participant.
    s.session->setIdentity(1, 2, order[300]);
    for (const int id : order) {
        const FRef<S::Client> client = s.session->getClient(id);
        ASSERT_TRUE(client) << id;
        EXPECT_EQ(client->ClientId(), id);
        EXPECT_EQ(narrowText(client->Displayname()), "P" + std::to_string(id));
        int localId = 0;
        // Returns the entry asked for and gives the own id through the second argument. The loop
        // also asks for the local participant itself, where both ids are the same.
        const FRef<S::Client> beside = s.session->getClientBesideLocal(id, localId);
        ASSERT_TRUE(beside) << id;
        EXPECT_EQ(beside->ClientId(), id);
        EXPECT_EQ(localId, order[300]);
    }
    EXPECT_EQ(s.session->LocalClient()->ClientId(), order[300]);
    // 600 and -51 lie outside the range of ids used, -51 directly below its lowest one.
    EXPECT_FALSE(s.session->getClient(600));
    EXPECT_FALSE(s.session->getClient(-51));

    // Sent again by update, and one new: the known one keeps its place.
    receive(s, updateXml({order[10], L"Renamed"}));
    receive(s, updateXml({9000, L"New"}));
    // A new id goes to the end, while the renamed order[10] stays at its old position, so order
    // needs just this one addition.
    order.push_back(9000);
    EXPECT_EQ(ids(s.session->Clients()), order);
    EXPECT_EQ(narrowText(s.session->getClient(order[10])->Displayname()), "Renamed");
    ASSERT_TRUE(s.session->getClient(9000));

    receive(s, leftXml(order[20]));
    ASSERT_TRUE(s.session->getClient(order[20]));
    EXPECT_TRUE(s.session->getClient(order[20])->isDead());
    // 600 from the list plus id 9000 make 601. The one that left is still counted here but is
    // missing from the live list below, which has 600.
    EXPECT_EQ(s.session->getClientCount(), 601);
    EXPECT_EQ(ids(s.session->Clients()).size(), 600u);

    s.session->releaseSessionData();
    EXPECT_EQ(s.session->getClientCount(), 0);
    // Covers the first and last ids of the list and the one added by update, so a look-up entry
    // surviving the release would show.
    for (const int id : {order[0], order[599], 9000})
        EXPECT_FALSE(s.session->getClient(id)) << id;
    // Set again before the new list, because a list is taken only while joining or online.
    s.session->updateState(S::StateOnline);
    // Reuses one id from before the release. It must come back as a fresh live entry with the new
    // name and in first place.
    receive(s, infoXml({{order[599], L"Again"}, {77}}));
    EXPECT_EQ(ids(s.session->Clients()), (std::vector<int>{order[599], 77}));
    ASSERT_TRUE(s.session->getClient(77));
    EXPECT_EQ(narrowText(s.session->getClient(order[599])->Displayname()), "Again");
    EXPECT_FALSE(s.session->getClient(order[0]));
}

TEST(SessionParticipants, LocalRemoteAndPermittedLists)
{
    ScriptedSession s = quietScriptedSession();
    s.session->updateState(S::StateJoining);
    // Participant 4 is a moderator who leaves at once, so the lists below prove that a dead entry
    // is left out even when its rights would match.
    receive(s, infoXml({{1, L"Mod", true}, {2}, {3, L"Co", true}, {4, L"", true}}));
    receive(s, leftXml(4));
    // Participants are known, but none is local while the own id is unset. The moderator list is
    // empty as well, although 1 and 3 hold the right.
    EXPECT_FALSE(s.session->LocalClient());
    EXPECT_TRUE(ids(s.session->PermittedClients(1)).empty());  // own id still 0
    // Setting the own id is enough to make the entry that already exists the local one; no further
    // message is needed.
    s.session->setIdentity(11, 22, 2);
    ASSERT_TRUE(s.session->LocalClient());
    EXPECT_EQ(s.session->LocalClient()->ClientId(), 2);
    EXPECT_EQ(ids(s.session->Clients()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ids(s.session->RemoteClients()), (std::vector<int>{1, 3}));
    EXPECT_EQ(ids(s.session->PermittedClients(1)), (std::vector<int>{1, 3}));
    // Asking for permission 0 returns every living participant, the local one included, whereas 1
    // keeps the moderators.
    EXPECT_EQ(ids(s.session->PermittedClients(0)), (std::vector<int>{1, 2, 3}));
    // A moderator flag withdrawn by a notification.
    s.session->updateState(S::StateOnline);
    receive(s, updateXml({3, L"Co", false}));
    EXPECT_EQ(ids(s.session->PermittedClients(1)), (std::vector<int>{1}));
    // Releasing the session data forgets them without a word.
    s.session->clearRecords();
    s.session->releaseSessionData();
    EXPECT_EQ(s.session->getClientCount(), 0);
    EXPECT_TRUE(eventsOf(*s.session, "Event:Client").empty());
}

// Compares the exact XML of each request, and checks that a request made in the wrong state
// returns false and sends nothing.
TEST(SessionParticipants, ModeratorRequestsGoldenXmlAndStates)
{
    struct Case {
        const char* name;
        S::StateType state;
        std::function<bool(S&)> request;
        bool result;
        const char* xml;  // null: nothing sent
    };
    // Names the requester, here participant 3. The iClientId that follows the base in some
    // requests is a different field and names the participant acted on.
    const char* base = "<base><iSession>11</iSession><iSessionKey>22</iSessionKey><iClientId>3</iClientId></base>";
    // Ids 0 and -1 both mean the own participant and are sent as 3. An empty name leaves the
    // username element out altogether. Renaming oneself while offline returns true without
    // sending, as the name is merely stored; renaming another one while joining fails.
    const std::vector<Case> cases = {
        {"rename other", S::StateOnline, [](S& s) { return s.setUsername(L"Bob", 7); }, true,
         "<SessionSetUsername>{base}<iUserClientId>7</iUserClientId><username>Bob</username></SessionSetUsername>"},
        {"rename self with 0", S::StateOnline, [](S& s) { return s.setUsername(L"Me", 0); }, true,
         "<SessionSetUsername>{base}<iUserClientId>3</iUserClientId><username>Me</username></SessionSetUsername>"},
        {"rename to empty", S::StateOnline, [](S& s) { return s.setUsername(static_cast<const wchar_t*>(nullptr), -1); },
         true, "<SessionSetUsername>{base}<iUserClientId>3</iUserClientId></SessionSetUsername>"},
        {"narrow name widened", S::StateOnline, [](S& s) { return s.setUsername("J\xe9r", 7); }, true,
         "<SessionSetUsername>{base}<iUserClientId>7</iUserClientId><username>J\xe9r</username></SessionSetUsername>"},
        {"rename other outside", S::StateJoining, [](S& s) { return s.setUsername(L"Bob", 7); }, false, nullptr},
        {"rename self outside stores", S::StateOffline, [](S& s) { return s.setUsername(L"Me", 0); }, true, nullptr},
        {"make moderator", S::StateOnline, [](S& s) { return s.setMaster(7, false); }, true,
         "<SessionSetMaster>{base}<iClientId>7</iClientId><bRemove>false</bRemove></SessionSetMaster>"},
        {"withdraw moderator", S::StateOnline, [](S& s) { return s.setMaster(7, true); }, true,
         "<SessionSetMaster>{base}<iClientId>7</iClientId><bRemove>true</bRemove></SessionSetMaster>"},
        {"moderator outside", S::StateJoining, [](S& s) { return s.setMaster(7, false); }, false, nullptr},
        {"remove participant", S::StateOnline, [](S& s) { return s.disconnectClient(9); }, true,
         "<SessionDisconnectClient>{base}<iClientId>9</iClientId></SessionDisconnectClient>"},
        {"remove outside", S::StateLeaving, [](S& s) { return s.disconnectClient(9); }, false, nullptr},
        {"lock", S::StateOnline, [](S& s) { return s.setSessionLock(true); }, true,
         "<SessionLock>{base}<lock>true</lock></SessionLock>"},
        {"unlock", S::StateOnline, [](S& s) { return s.setSessionLock(false); }, true,
         "<SessionLock>{base}<lock>false</lock></SessionLock>"},
        {"lock outside", S::StateOffline, [](S& s) { return s.setSessionLock(true); }, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietScriptedSession();
        s.session->setIdentity(11, 22, 3);
        s.session->updateState(c.state);
        EXPECT_EQ(c.request(*s.session), c.result);
        const std::vector<std::string> sent = sentHeaders(*s.packager);
        // A null xml means that nothing may be sent, whatever the request returned.
        if (c.xml == nullptr) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        std::string expected = c.xml;
        // The 6 is the length of "{base}". Each expected text must contain that marker, because
        // replace throws if find does not locate it.
        expected.replace(expected.find("{base}"), 6, base);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], expected);
        // The map changes only through the server's messages.
        EXPECT_EQ(s.session->getClientCount(), 0);
    }
}

// Separates the two ways a request can end without a message: a refused send is reported as false,
// while the own name set offline is stored and succeeds.
TEST(SessionParticipants, RequestsReportARefusedSendAndOwnNameIsStored)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 3);
    s.session->updateState(S::StateOnline);
    s.packager->refuseSends(true);
    EXPECT_FALSE(s.session->setUsername(L"X", 7));
    EXPECT_FALSE(s.session->setMaster(7, false));
    EXPECT_FALSE(s.session->disconnectClient(7));
    EXPECT_FALSE(s.session->setSessionLock(true));

    // Sends are still refused here, so the true results below show that storing the own name does
    // not depend on the packager.
    s.session->updateState(S::StateOffline);
    EXPECT_TRUE(s.session->setUsername(L"Joiner", 0));
    EXPECT_EQ(narrowText(s.session->JoinUsername()), "Joiner");
    // A negative id also means the own participant, and an empty name clears what was stored
    // before.
    EXPECT_TRUE(s.session->setUsername(L"", -5));
    EXPECT_TRUE(s.session->JoinUsername().isEmpty());
}

TEST(SessionParticipants, ServerUrlAndConnectorFromTheLocalParticipant)
{
    struct Case {
        int connType;  // -1: no local participant
        unsigned short port;
        int tunnelType;
        const char* url;
        const char* connector;
    };
    // For type 1, port 0 becomes 5005 while 5006 is kept. Type 2 gives an https address with its
    // port, type 3 an http address, without a port when that is 0. The connector suffix follows
    // the tunnel's type instead: 1 adds "/P2P", 2 adds "/Tunnel", 0 and 3 add nothing.
    const Case cases[] = {
        {-1, 5005, 0, "", "tcp"},
        {1, 0, 0, "srv.example:5005", "tcp"},
        {1, 5006, 1, "srv.example:5006", "tcp/P2P"},
        {2, 443, 2, "https://srv.example:443", "tcp/Tunnel"},
        {3, 0, 3, "http://srv.example", "tcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connType);
        ScriptedSession s = quietScriptedSession();
        s.packager->setServer(L"srv.example");
        s.packager->setPort(c.port);
        s.packager->setTransporterName("tcp");
        s.tunnel->scriptConnType(c.tunnelType);
        s.session->setIdentity(11, 22, 4);
        s.session->updateState(S::StateJoining);
        // Without a list the own id 4 matches no entry, and the address stays empty although
        // server and port are set.
        if (c.connType >= 0) {
            // Participant 3 comes first in the list, so the values must be taken from the entry
            // with the own id and not simply from the first one.
            receive(s, infoXml({{3}, {4, L"", false, c.connType}}));
        }
        EXPECT_EQ(narrowText(s.session->ServerURL()), c.url);
        EXPECT_EQ(std::string(s.session->Connector().c_str()), c.connector);
    }
}

TEST(SessionParticipants, JoinAndLeaveHooksReachServicesTunnelAndSlots)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 5);
    s.session->updateState(S::StateJoining);
    receive(s, infoXml({{5}, {6}}));
    s.session->updateState(S::StateOnline);
    // Calls and records made while joining and going online are dropped, so the exact comparisons
    // below cover one message each.
    s.tunnel->clearCalls();
    s.session->clearRecords();
    // A third participant closes a direct link; a departure drops its tunnel
    // state, the link and its slots.
    receive(s, updateXml({7}));
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"closeDirectConnection"});
    s.tunnel->clearCalls();
    receive(s, leftXml(6));
    // The order matters: the tunnel hears of the departure first and closes the direct link after
    // that.
    EXPECT_EQ(s.tunnel->calls(), (std::vector<std::string>{"onClientLeft 6", "closeDirectConnection"}));
    const auto calls = s.session->records();
    // Gives the position of a record, or the number of records if it is absent.
    auto at = [&](const std::string& text) {
        return std::find(calls.begin(), calls.end(), text) - calls.begin();
    };
    // The slots are gone before the event is raised, so a handler of ClientLeft no longer finds
    // data of the participant who left.
    EXPECT_LT(at("Call:removeLocalSlotData 6"), at("Event:ClientLeft 6"));
    // Needed because the check above would also pass without the event: its position would then be
    // the record count, which is higher than that of the slot call.
    EXPECT_LT(at("Event:ClientLeft 6"), static_cast<long>(calls.size()));
}

}  // namespace
