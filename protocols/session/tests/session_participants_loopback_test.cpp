// Participants, their requests, log entries, the recording state, the
// presenter and controller and channel data, between several real clients
// and the loopback server's meetings over the packager and TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "FComIpAddress.h"
#include "FComStructs.h"
#include "FEncStruct.h"
#include "session_core_events.h"
#include "session_meetings_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using M = LoopbackSessionMeetings;

// Runs whole meetings between real clients and the loopback server and compares what the clients
// list, record and log with what the server sent or received. A Party opens a session and joins
// its clients one by one, so ids follow the order of names, and its converged() brings all of them
// to a known state. A test then sends a request or pushes a record and waits for the trace it
// leaves. Where nothing more may come, an echo round on the same link serves as a fence before the
// check. Tests that compare exact events after a change clear the records first.
std::vector<std::string> participantEvents(const FComSessionTestDriver& session)
{
    std::vector<std::string> out;
    for (const std::string& event : session.recordsWithPrefix("Event:Client")) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // autoupdate notice shares the prefix "Event:Client" but tells nothing about a
        // participant, so it would spoil the exact comparisons.
        if (event.rfind("Event:ClientPerformingAutoupdate", 0) != 0) {
            out.push_back(event);
        }
    }
    return out;
}

// Clients() leaves out participants who have left, although getClient() still finds them. The ids
// are sorted so that callers can compare with a plain ascending vector whatever order the list
// has.
std::vector<int> liveIds(const FComSessionTestDriver& session)
{
    std::vector<int> out;
    const S::ClientList clients = session.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        out.push_back(clients[i]->ClientId());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string displayName(const FComSessionTestDriver& session, int id)
{
    FRef<S::Client> client = session.getClient(id);
    return client ? narrowText(client->Displayname()) : std::string("<none>");
}

// Ids holding PermissionMaster, sorted like those of liveIds(). An empty result is the normal
// start: joining first does not make a client moderator.
std::vector<int> moderators(const FComSessionTestDriver& session)
{
    std::vector<int> out;
    const S::ClientList clients = session.PermittedClients(S::PermissionMaster);
    for (long i = 0; i < clients.getCount(); ++i) {
        out.push_back(clients[i]->ClientId());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The message text is the second field of a log line, and shorter lines are passed over. The whole
// field must be equal, so a part of a message does not match.
bool logged(const MeetingClient& client, const std::string& text)
{
    for (const auto& line : client.book->lines()) {
        if (line.size() >= 2 && line[1] == text) {
            return true;
        }
    }
    return false;
}

// A request call returns true even when the server goes on to refuse it. The outcome shows in the
// line logged for the reply, so tests poll for that line to learn that the server has answered and
// how.
bool waitLogged(MeetingRoom& room, const MeetingClient& client, const std::string& text)
{
    return room.meetings.waitFor([&] { return logged(client, text); });
}

// A session the server opened (and holds the key of), joined by clients of
// these names in order: ids 2, 3, ...
struct Party {
    // Each client must have its onSessionJoined hook before the next one connects; this is what
    // ties names[0] to id 2, names[1] to id 3 and so on. The checks are EXPECT because the fatal
    // ASSERT forms return from the function and cannot be used in a constructor. A join that
    // failed here shows again when converged() gives false.
    explicit Party(std::vector<std::wstring> names, std::vector<M::LinkProfile> profiles = {},
                   std::string serverCaps = std::string())
        : room(std::move(serverCaps))
    {
        id = room.meetings.openSession(L"pw");
        for (size_t i = 0; i < names.size(); ++i) {
            if (i < profiles.size()) {
                // The profile must be in place before the connection is made. The number of layers
                // so far is the link number the next connect() gets. With fewer profiles than
                // names, the remaining clients join without one.
                room.meetings.setLinkProfile(room.layers.size(), profiles[i]);
            }
            MeetingClient& client = room.connect();
            const size_t joined = client.session->countOf("Hook:onSessionJoined");
            EXPECT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", names[i].c_str(), L"pw", false, false,
                                             nullptr));
            EXPECT_TRUE(client.session->waitForCount("Hook:onSessionJoined", joined + 1, 20000));
            members.push_back(&client);
        }
    }

    // Every member lists exactly these live ids, and the events raised behind
    // the stored list have landed: an echo round follows them on each link.
    bool converged(const std::vector<int>& ids)
    {
        // The lists must be equal to ids, not just contain them, so ids has to be ascending and
        // free of participants who have left.
        if (!room.meetings.waitFor([&] {
                return std::all_of(members.begin(), members.end(),
                                   [&](MeetingClient* m) { return liveIds(*m->session) == ids; });
            })) {
            return false;
        }
        for (MeetingClient* m : members) {
            // The first echo is 1001 and each later one is one higher, also across calls, so a
            // reply recorded earlier cannot satisfy this wait. The echoes the tests send
            // themselves, such as 77 or 11, stay below this range.
            const int echo = ++echoes;
            if (!m->session->sendEcho(echo) ||
                !m->session->waitForRecord("Event:EchoReplyReceived " + std::to_string(echo), 20000)) {
                return false;
            }
        }
        return true;
    }

    // The <base> element a request of this client must carry, put together from the server's own
    // records: the key from its session, the client id from the membership of the link. A match
    // therefore shows that the client uses the identity and key the server holds for it. Call it
    // while the client is still a member, since the id is looked up by link.
    std::string base(const MeetingClient& client) const
    {
        const auto session = room.meetings.session(id);
        int sessionId = 0;
        int clientId = 0;
        room.meetings.membership(client.link, sessionId, clientId);
        return "<base><iSession>" + std::to_string(id) + "</iSession><iSessionKey>" + std::to_string(session->key) +
               "</iSessionKey><iClientId>" + std::to_string(clientId) + "</iClientId></base>";
    }

    MeetingRoom room;
    int id = 0;
    // In joining order, so members[i] has client id i + 2. Clients connected later through room
    // itself are not in here, and converged() does not ask them.
    std::vector<MeetingClient*> members;
    int echoes = 1000;
};

TEST(ParticipantsLoopback, JoinerGetsTheListAndTheOthersTheNewcomer)
{
    // A profile is the connection type, the external and the internal address. All three differ
    // between the two links, so values taken from the wrong link would show in the checks below.
    Party party({L"alice", L"bob"}, {{1, L"203.0.113.7", L"10.0.0.1"}, {4, L"198.51.100.2", L"10.0.0.2"}});
    MeetingClient& alice = *party.members[0];
    MeetingClient& bob = *party.members[1];
    ASSERT_TRUE(party.converged({2, 3}));
    // Alice's own list first, then bob as an update in 40: joined only.
    EXPECT_EQ(participantEvents(*alice.session),
              (std::vector<std::string>{"Event:ClientJoined 2", "Event:ClientUpdated 2", "Event:ClientJoined 3"}));
    // Bob's first list already holds alice and himself, so both come as a pair of joined and
    // updated, unlike the single event alice had for him.
    EXPECT_EQ(participantEvents(*bob.session),
              (std::vector<std::string>{"Event:ClientJoined 2", "Event:ClientUpdated 2", "Event:ClientJoined 3",
                                        "Event:ClientUpdated 3"}));
    // What each client sent, with what the test set for its link.
    for (MeetingClient* viewer : party.members) {
        FRef<S::Client> a = viewer->session->getClient(2);
        FRef<S::Client> b = viewer->session->getClient(3);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(narrowText(a->Displayname()), "alice");
        EXPECT_EQ(narrowText(b->Displayname()), "bob");
        EXPECT_EQ(narrowText(a->Version()), "3.30.0002");
        EXPECT_EQ(a->ConnectionType(), 1);
        EXPECT_EQ(b->ConnectionType(), 4);
        // The platform and system the client's handshake gave.
        const auto handshake = party.room.layers.at(bob.link)->handshakes().at(0);
        EXPECT_EQ(narrowText(b->Platform()), handshake.platform);
        EXPECT_EQ(narrowText(b->OSDesc()), handshake.osDescription);
        // Without this the two comparisons above would also pass if nothing had been sent and both
        // sides were empty.
        EXPECT_FALSE(handshake.platform.empty());
        EXPECT_TRUE(a->ExternalAddress() == FComIpAddress4(L"203.0.113.7"));
        EXPECT_TRUE(a->InternalAddress() == FComIpAddress4(L"10.0.0.1"));
        EXPECT_TRUE(b->ExternalAddress() == FComIpAddress4(L"198.51.100.2"));
        EXPECT_TRUE(b->InternalAddress() == FComIpAddress4(L"10.0.0.2"));
        EXPECT_FALSE(a->isDead());
    }
}

// A repeated list: unchanged participants raise nothing, a changed one
// ClientUpdated, one no longer listed ClientLeft; an update for a known id
// raises ClientUpdated.
TEST(ParticipantsLoopback, SessionInfoAndUpdatesAsTheClientsSeeThem)
{
    Party party({L"alice", L"bob", L"carol"});
    MeetingClient& alice = *party.members[0];
    MeetingClient& carol = *party.members[2];
    ASSERT_TRUE(party.converged({2, 3, 4}));
    // A participant is stored before ClientJoined is raised: wait for the
    // event too, so that none lands after the records are cleared.
    for (size_t i = 0; i < 2; ++i) {
        // Only the first two members are checked further down, because carol leaves on the way.
        ASSERT_TRUE(party.members[i]->session->waitForRecord("Event:ClientJoined 4", 20000)) << i;
    }
    for (MeetingClient* m : party.members) {
        m->session->clearRecords();
    }
    // The lock sends every member the list again, unchanged.
    ASSERT_TRUE(alice.session->setSessionLock(true));
    // The reply also shows that the lock has gone through before anything is withheld. If the
    // unchanged list had raised an event, it would stand in front of the two expected below.
    ASSERT_TRUE(waitLogged(party.room, alice, "<SessionLockReply> has notified a successful session-lock operation"));
    // Then a name changed behind the clients' backs and carol gone unheard:
    // the next list tells both.
    party.room.meetings.withhold("ClientUpdateNotification", true);
    // With both messages held back, the rename and the leaving can reach alice and bob only
    // through the next full list, which is the path under test.
    party.room.meetings.withhold("ClientLeftNotification", true);
    ASSERT_TRUE(alice.session->setUsername(L"bobby", 3));
    ASSERT_TRUE(waitLogged(party.room, alice,
                           "<SessionSetUsernameReply> has notified a successful username-change operation"));
    ASSERT_TRUE(carol.session->leave());
    // Her closure shows that the server has dealt with the leaving, so the list sent next no
    // longer has her. Unlocking sooner could send a list with carol still in it.
    ASSERT_TRUE(carol.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    // Unlocking serves as the trigger for a fresh list. Compared with the stored one, it has a new
    // name for id 3 and lacks id 4, which gives ClientUpdated 3 and then ClientLeft 4.
    ASSERT_TRUE(alice.session->setSessionLock(false));
    for (int i = 0; i < 2; ++i) {
        MeetingClient& m = *party.members[static_cast<size_t>(i)];
        ASSERT_TRUE(m.session->waitForRecord("Event:ClientLeft 4", 20000));
        EXPECT_EQ(participantEvents(*m.session), (std::vector<std::string>{"Event:ClientUpdated 3", "Event:ClientLeft 4"}))
            << i;
        EXPECT_EQ(displayName(*m.session, 3), "bobby");
        // Gone, yet still known.
        ASSERT_TRUE(m.session->getClient(4));
        EXPECT_TRUE(m.session->getClient(4)->isDead());
        // Two live participants and carol, who is gone but still counted.
        EXPECT_EQ(m.session->getClientCount(), 3);
    }
    // An update for a known id, even one that changes nothing.
    party.room.meetings.withhold("ClientUpdateNotification", false);
    alice.session->clearRecords();
    ASSERT_TRUE(alice.session->setUsername(L"bobby", 3));
    ASSERT_TRUE(alice.session->waitForRecord("Event:ClientUpdated 3", 20000));
    EXPECT_EQ(participantEvents(*alice.session), std::vector<std::string>{"Event:ClientUpdated 3"});
}

// Before notification 4 the client is in 25: the list and the updates that
// come then change the participants without a word.
TEST(ParticipantsLoopback, ParticipantMessagesBeforeTheSessionIsOnlineAreSilent)
{
    Party party({L"alice"});
    MeetingClient& alice = *party.members[0];
    // Set after alice is online, so it holds back only the newcomers. Bob and carol stop in state
    // 25, and so the test waits for that state change and not for a completed join as Party does.
    party.room.meetings.withhold("SessionNotification", true);
    MeetingClient& bob = party.room.connect();
    ASSERT_TRUE(bob.session->join(party.id, L"4.1", L"3.30.0002", L"bob", L"pw", false, false, nullptr));
    ASSERT_TRUE(bob.session->waitForRecord("Event:StateChange 25", 20000));
    MeetingClient& carol = party.room.connect();
    ASSERT_TRUE(carol.session->join(party.id, L"4.1", L"3.30.0002", L"carol", L"pw", false, false, nullptr));
    ASSERT_TRUE(carol.session->waitForRecord("Event:StateChange 25", 20000));
    // Bob had the list of alice and himself, then carol as an update.
    ASSERT_TRUE(party.room.meetings.waitFor([&] { return liveIds(*bob.session) == std::vector<int>{2, 3, 4}; }));
    // His list already has all three ids, so the silence is not for want of messages.
    EXPECT_TRUE(participantEvents(*bob.session).empty());
    EXPECT_EQ(displayName(*bob.session, 4), "carol");
    EXPECT_EQ(bob.session->State(), S::StateJoining);
    // Alice, online, heard of both.
    EXPECT_TRUE(alice.session->waitForRecord("Event:ClientJoined 4", 20000));
    EXPECT_EQ(alice.session->recordsWithPrefix("Event:ClientJoined 3"), std::vector<std::string>{"Event:ClientJoined 3"});
    // Online now, bob hears of changes.
    party.room.meetings.withhold("SessionNotification", false);
    // Goes to bob's link alone: carol stays in 25 while his step to 40 ends his silence.
    party.room.meetings.notify(bob.link, 4);
    ASSERT_TRUE(bob.session->waitForRecord("Event:StateChange 40", 20000));
    party.room.meetings.dropLink(carol.link);
    EXPECT_TRUE(bob.session->waitForRecord("Event:ClientLeft 4", 20000));
    // Exactly one event: the joins of alice, bob and carol that he took in silently are not raised
    // afterwards.
    EXPECT_EQ(participantEvents(*bob.session), std::vector<std::string>{"Event:ClientLeft 4"});
}

TEST(ParticipantsLoopback, TwentyClientsConvergeWithEqualEvents)
{
    std::vector<std::wstring> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back(L"member" + std::to_wstring(i));
    }
    Party party(names);
    std::vector<int> ids;
    // Twenty clients have the ids 2 to 21.
    for (int i = 2; i < 22; ++i) {
        ids.push_back(i);
    }
    ASSERT_TRUE(party.converged(ids));
    for (size_t i = 0; i < party.members.size(); ++i) {
        const FComSessionTestDriver& session = *party.members[i]->session;
        // Every participant joined once on every client; nobody left.
        for (int id : ids) {
            // The first client hears of the other 19 one by one as they join, the last gets them
            // together in its first list. Both ways must end with one ClientJoined per id, neither
            // missing nor doubled.
            EXPECT_EQ(session.countOf("Event:ClientJoined " + std::to_string(id)), 1u) << i << " " << id;
            // Ids start at 2 and names at 0, so id 21 must be shown as "member19".
            EXPECT_EQ(displayName(session, id), "member" + std::to_string(id - 2)) << i;
        }
        EXPECT_TRUE(session.recordsWithPrefix("Event:ClientLeft").empty()) << i;
        EXPECT_EQ(session.getClientCount(), 20) << i;
    }
}

TEST(ParticipantsLoopback, RequestsReachTheServerAsWrittenAndChangeEveryList)
{
    Party party({L"alice", L"bob"});
    MeetingClient& alice = *party.members[0];
    MeetingClient& bob = *party.members[1];
    ASSERT_TRUE(party.converged({2, 3}));
    const std::string base = party.base(alice);
    // The newest message with this root element on alice's link. If there is none the result is
    // empty, and the test fails as a text mismatch instead of reading past the end.
    auto lastReceived = [&](const std::string& root) {
        const auto headers = party.room.received(alice.link, root);
        return headers.empty() ? std::string() : headers.back();
    };

    ASSERT_TRUE(alice.session->setUsername(L"Bea", 3));
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionSetUsername"));
    // Two ids are in play: the one inside base is the sender, alice with 2, while iUserClientId
    // names the participant to be changed, bob with 3.
    EXPECT_EQ(lastReceived("SessionSetUsername"), "<SessionSetUsername>" + base +
                                                      "<iUserClientId>3</iUserClientId><username>Bea</username>"
                                                      "</SessionSetUsername>");
    for (MeetingClient* m : party.members) {
        EXPECT_TRUE(party.room.meetings.waitFor([&] { return displayName(*m->session, 3) == "Bea"; }));
    }

    EXPECT_TRUE(moderators(*bob.session).empty());
    // The second argument means remove and goes out as bRemove: false makes bob a moderator, true
    // further down takes it from him again.
    ASSERT_TRUE(alice.session->setMaster(3, false));
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionSetMaster"));
    EXPECT_EQ(lastReceived("SessionSetMaster"),
              "<SessionSetMaster>" + base + "<iClientId>3</iClientId><bRemove>false</bRemove></SessionSetMaster>");
    for (MeetingClient* m : party.members) {
        // Both members are polled, since the change reaches each on its own link and alice gets no
        // shortcut for having asked.
        EXPECT_TRUE(party.room.meetings.waitFor([&] { return moderators(*m->session) == std::vector<int>{3}; }));
    }
    ASSERT_TRUE(alice.session->setMaster(3, true));
    for (MeetingClient* m : party.members) {
        EXPECT_TRUE(party.room.meetings.waitFor([&] { return moderators(*m->session).empty(); }));
    }

    ASSERT_TRUE(alice.session->setSessionLock(true));
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionLock"));
    EXPECT_EQ(lastReceived("SessionLock"), "<SessionLock>" + base + "<lock>true</lock></SessionLock>");
    EXPECT_TRUE(waitLogged(party.room, alice, "<SessionLockReply> has notified a successful session-lock operation"));
    // Needs no wait: the reply has been logged, so the server has already set its state.
    EXPECT_TRUE(party.room.meetings.session(party.id)->locked);

    ASSERT_TRUE(alice.session->disconnectClient(3));
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionDisconnectClient"));
    EXPECT_EQ(lastReceived("SessionDisconnectClient"),
              "<SessionDisconnectClient>" + base + "<iClientId>3</iClientId></SessionDisconnectClient>");
    // The removed client learns of it by a closure with code 7, the one who asked by an ordinary
    // ClientLeft, the same event as when somebody leaves by himself.
    EXPECT_TRUE(bob.session->waitForRecord("Event:Closure 7 7 Client kicked", 20000));
    EXPECT_TRUE(alice.session->waitForRecord("Event:ClientLeft 3", 20000));
    EXPECT_TRUE(waitLogged(party.room, alice, "<SessionDisconnectClientReply> was successful"));
    EXPECT_EQ(liveIds(*alice.session), std::vector<int>{2});
}

// A name the server keeps is cut to its bound; every list shows the cut one.
TEST(ParticipantsLoopback, TheServerKeepsNamesUpToItsBound)
{
    Party party({L"alice", L"bob"});
    ASSERT_TRUE(party.converged({2, 3}));
    // Four times the bound, so the name cannot pass uncut; the lists must then show exactly
    // MaxNameChars letters, neither fewer nor more.
    const std::wstring longName(M::MaxNameChars * 4, L'n');
    ASSERT_TRUE(party.members[0]->session->setUsername(longName.c_str(), 3));
    const std::string kept(M::MaxNameChars, 'n');
    for (MeetingClient* m : party.members) {
        EXPECT_TRUE(party.room.meetings.waitFor([&] { return displayName(*m->session, 3) == kept; }));
    }
    int sessionId = 0;
    int clientId = 0;
    // Makes sure that bob is still a member before his entry is read; the two ids it fills in are
    // not used. He joined second, so his entry is members.at(1).
    ASSERT_TRUE(party.room.meetings.membership(party.members[1]->link, sessionId, clientId));
    // The server's own copy must be cut as well, not just the text it sends out.
    EXPECT_EQ(party.room.meetings.session(party.id)->members.at(1).username.size(), M::MaxNameChars);
}

TEST(ParticipantsLoopback, RefusedRequestsChangeNothing)
{
    // One row per request: the kind the server is told to refuse, the call that sends it, and the
    // line the client logs for a refused reply. The calls name id 3, which is bob in each new
    // Party.
    struct Case {
        const char* name;
        M::Request request;
        std::function<bool(FComSessionTestDriver&)> send;
        const char* failureLine;
    };
    const std::vector<Case> cases = {
        {"name", M::Request::Username, [](FComSessionTestDriver& s) { return s.setUsername(L"Bea", 3); },
         "<SessionSetUsernameReply> has notified a failure during username-change operation"},
        {"moderator", M::Request::Master, [](FComSessionTestDriver& s) { return s.setMaster(3, false); },
         "<SessionSetMasterReply> has failed"},
        {"lock", M::Request::Lock, [](FComSessionTestDriver& s) { return s.setSessionLock(true); },
         "<SessionLockReply> has notified a failure in the requested session-lock operation"},
        {"removal", M::Request::Kick, [](FComSessionTestDriver& s) { return s.disconnectClient(3); },
         "<SessionDisconnectClientReply> has failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each row, so that a refusal set for one kind of request does not
        // carry over and the ids start at 2 again.
        Party party({L"alice", L"bob"});
        MeetingClient& alice = *party.members[0];
        MeetingClient& bob = *party.members[1];
        ASSERT_TRUE(party.converged({2, 3}));
        alice.session->clearRecords();
        bob.session->clearRecords();
        party.room.meetings.refuse(c.request, M::Refusal{});
        // True here means that the request went out; the refusal comes with the reply.
        ASSERT_TRUE(c.send(*alice.session));
        EXPECT_TRUE(waitLogged(party.room, alice, c.failureLine));
        // An echo after the reply: anything the request changed would have
        // arrived before it.
        ASSERT_TRUE(bob.session->sendEcho(77));
        ASSERT_TRUE(bob.session->waitForRecord("Event:EchoReplyReceived 77", 20000));
        EXPECT_EQ(participantEvents(*alice.session), std::vector<std::string>{});
        EXPECT_EQ(participantEvents(*bob.session), std::vector<std::string>{});
        // The checks from here on cover the effects of all four requests together: the name for
        // the rename, the moderators for the grant, the online state for the removal and the flag
        // on the server for the lock.
        EXPECT_EQ(displayName(*bob.session, 3), "bob");
        EXPECT_TRUE(moderators(*bob.session).empty());
        EXPECT_EQ(bob.session->State(), S::StateOnline);
        EXPECT_FALSE(party.room.meetings.session(party.id)->locked);
    }
}

// Keeps each log entry as one line of text: service, source id, target id, key, both names, the
// parameters in brackets, and whether it was received or local. An entry from alice to bob reads
// "4 2 3 KEY alice bob [1|2|3|4|5] received". The flags are left out of the text. Entries can
// arrive on another thread than the one that reads them, hence the mutex.
class Lines : public FComSessionLogger {
public:
    void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FGStr<wchar_t> messageKey,
                       uint32_t, FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                       FList<FGStr<wchar_t>> parameters, bool received) override
    {
        // The line is built before the lock is taken, from arguments and locals only. Empty names
        // leave their spaces standing, so the number of blanks in an expected line matters.
        std::string line = std::to_string(serviceId) + " " + std::to_string(sourceClientId) + " " +
                           std::to_string(targetClientId) + " " + narrowText(messageKey) + " " +
                           narrowText(sourceName) + " " + narrowText(targetName) + " [";
        for (long i = 0; i < parameters.getCount(); ++i) {
            line += (i > 0 ? "|" : "") + narrowText(parameters[i]);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line + "]" + (received ? " received" : " local"));
    }
    // Returns a copy made under the lock, so a caller can walk through it while new entries come
    // in.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

TEST(ParticipantsLoopback, LogEntryFromOneClientReachesTheOthersWithTheNames)
{
    Party party({L"alice", L"bob", L"carol"});
    ASSERT_TRUE(party.converged({2, 3, 4}));
    // An entry sent past the log manager is no entry of its own: without
    // the echo its sender hears nothing back.
    party.room.meetings.setLogEntryEcho(M::LogEcho::None);
    MeetingClient& alice = *party.members[0];
    std::vector<Lines*> loggers;
    for (MeetingClient* m : party.members) {
        // The FRef passed to attachLogger carries the ownership. The plain pointer kept in loggers
        // is for reading, and holds good as long as the session keeps its logger.
        loggers.push_back(new Lines());
        m->session->attachLogger(FRef<FComSessionLogger>(loggers.back()));
    }
    const FGUID guid(0x01020304, 0x0506, 0x0708, 0x090a, 11, 12, 13, 14, 15, 16);
    FList<FGStr<wchar_t>> params;
    // Seven parameters go in, but the entry has room for strParam1 to strParam5, so "6" and "7"
    // must be missing both on the wire and at the receivers.
    for (const wchar_t* p : {L"1", L"2", L"3", L"4", L"5", L"6", L"7"}) {
        params.add(FGStr<wchar_t>(p));
    }
    // Passed in as 0: the call writes the sender's own id back, and fills in both names from the
    // ids.
    int source = 0;
    FGStr<wchar_t> sourceName, targetName;
    alice.session->sendLogEntry(guid, FComSessionLogManager::ServiceDesktopSharing, source, 3, FGStr<wchar_t>(L"KEY"),
                                FComSessionLogManager::FlagWindowSharing, sourceName, targetName, params);
    EXPECT_EQ(source, 2);
    EXPECT_EQ(narrowText(sourceName), "alice");
    EXPECT_EQ(narrowText(targetName), "bob");
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SendSessionLogEntry"));
    // The entry carries ids and no names, yet the other members must get "alice" and "bob" with
    // it, as the next loop checks.
    EXPECT_EQ(party.room.received(alice.link, "SendSessionLogEntry").at(0),
              "<SendSessionLogEntry>" + party.base(alice) + "<entry><guidEntry>" + std::string(guid.toCString().c_str()) +
                  "</guidEntry><iSourceClientId>2</iSourceClientId><iTargetClientId>3</iTargetClientId><iServiceId>4"
                  "</iServiceId><iOptionFlags>128</iOptionFlags><strMessageKey>KEY</strMessageKey><strParam1>1"
                  "</strParam1><strParam2>2</strParam2><strParam3>3</strParam3><strParam4>4</strParam4><strParam5>5"
                  "</strParam5></entry></SendSessionLogEntry>");
    // Starts at 1 to pass over the sender. Bob is the target, but carol must get the very same
    // line.
    for (size_t i = 1; i < loggers.size(); ++i) {
        EXPECT_TRUE(party.room.meetings.waitFor([&] { return !loggers[i]->lines().empty(); })) << i;
        EXPECT_EQ(loggers[i]->lines(), std::vector<std::string>{"4 2 3 KEY alice bob [1|2|3|4|5] received"}) << i;
    }
    // The sender heard nothing back from the server.
    ASSERT_TRUE(alice.session->sendEcho(5));
    ASSERT_TRUE(alice.session->waitForRecord("Event:EchoReplyReceived 5", 20000));
    // Lines marked local are allowed for the sender; a received one would be her own entry coming
    // back.
    for (const std::string& line : loggers[0]->lines()) {
        EXPECT_EQ(line.find("received"), std::string::npos) << line;
    }
}

TEST(ParticipantsLoopback, ScriptedLogEntriesReachOneMemberOrAll)
{
    Party party({L"alice", L"bob"});
    ASSERT_TRUE(party.converged({2, 3}));
    std::vector<Lines*> loggers;
    for (MeetingClient* m : party.members) {
        loggers.push_back(new Lines());
        m->session->attachLogger(FRef<FComSessionLogger>(loggers.back()));
    }
    // The target 9 is nobody in this session, and "Ann" is not the name of id 2. Both names must
    // come through as given, which shows that they are taken from the entry and not looked up in
    // the participant list. The sixth parameter is dropped as it is for entries sent by clients.
    M::ScriptedLogEntry toAll;
    toAll.service = 7;
    toAll.source = 2;
    toAll.target = 9;
    toAll.key = L"KEY_ALL";
    toAll.flags = 0x80;
    toAll.sourceName = L"Ann";
    toAll.targetName = L"Nobody";
    toAll.parameters = {L"p1", L"p2", L"p3", L"p4", L"p5", L"p6"};
    M::ScriptedLogEntry toBob;
    toBob.source = 3;
    toBob.key = L"KEY_BOB";
    toBob.parameters = {L"only"};
    // The result counts deliveries: one entry to two members gives 2, and so do two entries to the
    // single member 3 in the next call.
    EXPECT_EQ(party.room.meetings.pushLogEntries(party.id, {toAll}), 2u);
    EXPECT_EQ(party.room.meetings.pushLogEntries(party.id, {toBob, toBob}, 3), 2u);
    // Unknown sessions and members get nothing.
    EXPECT_EQ(party.room.meetings.pushLogEntries(party.id + 1, {toAll}), 0u);
    EXPECT_EQ(party.room.meetings.pushLogEntries(party.id, {toAll}, 42), 0u);

    const std::string all = "7 2 9 KEY_ALL Ann Nobody [p1|p2|p3|p4|p5] received";
    // toBob sets neither service, target nor names. The service then comes as 4, the target as 0,
    // and the two empty names leave three blanks in a row. The one parameter is followed by four
    // empty ones, since a received entry has five.
    const std::string bob = "4 3 0 KEY_BOB   [only||||] received";
    // One entry meant for all and two meant for bob.
    ASSERT_TRUE(party.room.meetings.waitFor([&] { return loggers[1]->lines().size() == 3; }));
    EXPECT_EQ(loggers[1]->lines(), (std::vector<std::string>{all, bob, bob}));
    // Alice's entry went first on her link too: an echo round behind it
    // shows that nothing else followed.
    ASSERT_TRUE(party.members[0]->session->sendEcho(11));
    ASSERT_TRUE(party.members[0]->session->waitForRecord("Event:EchoReplyReceived 11", 20000));
    EXPECT_EQ(loggers[0]->lines(), std::vector<std::string>{all});
}

TEST(ParticipantsLoopback, RecordingStateRoundTripsToEveryMember)
{
    Party party({L"alice", L"bob"});
    ASSERT_TRUE(party.converged({2, 3}));
    MeetingClient& alice = *party.members[0];
    const std::string base = party.base(alice);
    for (bool record : {true, false}) {
        SCOPED_TRACE(record);
        const std::string text = record ? "true" : "false";
        // Taken before the request goes out, so the wait asks for the message of this round: the
        // first in the round for true, the second in the round for false.
        const size_t sent = party.room.received(alice.link, "SessionSetRecording").size();
        alice.session->setServerSideRecordState(record);
        ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionSetRecording", sent + 1));
        EXPECT_EQ(party.room.received(alice.link, "SessionSetRecording").back(),
                  "<SessionSetRecording>" + base + "<bRecord>" + text + "</bRecord></SessionSetRecording>");
        for (MeetingClient* m : party.members) {
            EXPECT_TRUE(m->session->waitForRecord("Event:ServerRecordStateChanged " + text, 20000));
            // Read after the event has been recorded, so the new state is already stored. Alice
            // gets it the same way as bob, through the server.
            EXPECT_EQ(m->session->getServerSideRecordState(), record);
        }
    }
    // Refused: the server says nothing, and the others keep their state.
    party.room.meetings.refuse(M::Request::Recording, M::Refusal{});
    // Bob's events from the two rounds above would otherwise be found by the last check.
    party.members[1]->session->clearRecords();
    alice.session->setServerSideRecordState(true);
    // The third message: two were sent in the loop. A refused recording request has no reply to
    // wait for, so its arrival at the server is the sign used instead. Bob's echo after it then
    // shows that nothing was sent on to him.
    ASSERT_TRUE(party.room.waitReceived(alice.link, "SessionSetRecording", 3));
    ASSERT_TRUE(party.members[1]->session->sendEcho(9));
    ASSERT_TRUE(party.members[1]->session->waitForRecord("Event:EchoReplyReceived 9", 20000));
    // Still false from the second round, although alice asked for true.
    EXPECT_FALSE(party.members[1]->session->getServerSideRecordState());
    EXPECT_TRUE(party.members[1]->session->recordsWithPrefix("Event:ServerRecordStateChanged").empty());
}

TEST(ParticipantsLoopback, PresenterAndControllerReachEveryMember)
{
    Party party({L"alice", L"bob"});
    ASSERT_TRUE(party.converged({2, 3}));
    Structs::RPCSetPresentator presenter;
    presenter.iPresentatorId = 3;
    Structs::RPCSetController controller;
    controller.iControllerId = 2;
    FMStr<char> presenterXml, controllerXml;
    FEncXmlTools<char>::serializeStructure(presenter, presenterXml, true);
    FEncXmlTools<char>::serializeStructure(controller, controllerXml, true);
    party.room.meetings.pushToSession(party.id, presenterXml.c_str());
    party.room.meetings.pushToSession(party.id, controllerXml.c_str());
    for (MeetingClient* m : party.members) {
        // The controller is pushed second, so once it is recorded the presenter must be there as
        // well, and the exact pair can be compared in order without a further wait.
        EXPECT_TRUE(m->session->waitForRecord("Event:RPCSetControllerReceived 2", 20000));
        EXPECT_EQ(m->session->recordsWithPrefix("Event:RPC"),
                  (std::vector<std::string>{"Event:RPCSetPresentatorReceived 3", "Event:RPCSetControllerReceived 2"}));
    }
}

// Notices the server sends every member at once, and what each member makes
// of them.
TEST(ParticipantsLoopback, NoticesToEveryMember)
{
    // A notification code and the record it must leave on each member. Codes 9 and 10 raise the
    // same event with its two flags swapped.
    struct Case {
        int code;
        const char* event;
    };
    // Code 3 has to stay last: it closes the clients' sessions, and notices sent after it would
    // find nobody to take them.
    const Case cases[] = {
        {8, "Event:ClientPerformingAutoupdate"},
        {9, "Event:SessionFlushed true false"},
        {10, "Event:SessionFlushed false true"},
        {3, "Event:Closure -1 3 Buffer overflow"},
    };
    Party party({L"alice", L"bob"});
    ASSERT_TRUE(party.converged({2, 3}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Structs::SessionNotification notice;
        notice.code = c.code;
        FMStr<char> xml;
        FEncXmlTools<char>::serializeStructure(notice, xml, true);
        party.room.meetings.pushToSession(party.id, xml.c_str());
        for (MeetingClient* m : party.members) {
            EXPECT_TRUE(m->session->waitForRecord(c.event, 20000));
        }
    }
}

TEST(ParticipantsLoopback, LeavingAndDroppedParticipantsAreToldToTheOthers)
{
    Party party({L"alice", L"bob", L"carol"});
    ASSERT_TRUE(party.converged({2, 3, 4}));
    MeetingClient& alice = *party.members[0];
    MeetingClient& bob = *party.members[1];
    MeetingClient& carol = *party.members[2];
    // Bob says that he leaves, while carol's link is simply cut further down. The others must be
    // told of both with the same event.
    ASSERT_TRUE(bob.session->leave());
    EXPECT_TRUE(alice.session->waitForRecord("Event:ClientLeft 3", 20000));
    // Carol must have heard of bob before her own link is cut, or this record could not come any
    // more.
    EXPECT_TRUE(carol.session->waitForRecord("Event:ClientLeft 3", 20000));
    party.room.meetings.dropLink(carol.link);
    EXPECT_TRUE(alice.session->waitForRecord("Event:ClientLeft 4", 20000));
    EXPECT_EQ(liveIds(*alice.session), std::vector<int>{2});
    // Alice herself and the two who are gone: leaving takes a participant off the live list, not
    // out of the count.
    EXPECT_EQ(alice.session->getClientCount(), 3);
    int sessionId = 0;
    int clientId = 0;
    // The server has let go of the link too, not just told the others.
    EXPECT_FALSE(party.room.meetings.membership(carol.link, sessionId, clientId));
}

// The server's data, encrypted with the session key it holds or plain (a
// server that switches client-to-client encryption off), cut inside cipher
// blocks, read back equal from the FIFO of (sender, channel).
TEST(ParticipantsLoopback, ChannelDataFromTheServerReadsBackEqual)
{
    // The size of the data, whether it is sent encrypted, and the offsets at which it is cut.
    // Empty cuts send it without extra splitting.
    struct Case {
        size_t size;
        bool encrypted;
        std::vector<size_t> cuts;
    };
    const std::vector<Case> cases = {
        {1024, true, {}},
        {1024, true, {1, 7, 15, 17, 500}},
        {4096 + 5, false, {100, 2000}},
        {65536, true, {9, 30001, 65000}},
        {1 << 20, true, {13, 1 << 19}},
        {1 << 20, false, {}},
    };
    // Whether client data is encrypted is settled by the server's capabilities when a session is
    // joined, so each mode needs a Party of its own, and every case picks the one that fits. The
    // two checks below make sure that the modes really differ; otherwise half the cases would test
    // the wrong path.
    Party encrypted({L"alice", L"bob"});
    Party plain({L"alice", L"bob"}, {}, "kmo.server.semiencryption=true;");
    ASSERT_TRUE(encrypted.converged({2, 3}));
    ASSERT_TRUE(plain.converged({2, 3}));
    ASSERT_TRUE(encrypted.members[1]->session->UseClient2ClientEncryption());
    ASSERT_FALSE(plain.members[1]->session->UseClient2ClientEncryption());
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    int channel = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.encrypted ? " encrypted" : " plain"));
        Party& party = c.encrypted ? encrypted : plain;
        MeetingClient& bob = *party.members[1];
        M::Bytes data(c.size);
        std::generate(data.begin(), data.end(), [&] { return static_cast<uint8_t>(rng()); });
        M::DataScript script;
        script.sender = 2;
        // Raised before use, so the first case has channel 11. With a channel of its own, no case
        // can read bytes left over from an earlier one. The sender is alice's id, though the
        // server makes up the data itself.
        script.channel = ++channel;
        script.encrypted = c.encrypted;
        script.cuts = c.cuts;
        ASSERT_GT(party.room.meetings.pushData(bob.link, data, script), 0u);
        std::string got;
        EXPECT_TRUE(party.room.meetings.waitFor([&] {
            // Reading takes the bytes out of the FIFO, so they are collected over several calls.
            // The test for >= ends the wait on surplus bytes too, and the comparison below then
            // fails on them.
            got += bob.session->takeReceived(2, channel);
            return got.size() >= data.size();
        }));
        // Compared inside EXPECT_TRUE so that a failure prints the length that was read and not up
        // to a megabyte of random bytes.
        EXPECT_TRUE(got == std::string(data.begin(), data.end())) << got.size();
    }
}

// Slot values and buffer records from the server as a joined client takes
// them: binary slots decrypted per message, the clear notice, the buffer
// credit and the replies.
TEST(ParticipantsLoopback, SlotsAndBufferRecordsFromTheServer)
{
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Party party({L"alice"}, {}, encrypted ? std::string() : std::string("kmo.server.semiencryption=true;"));
        MeetingClient& alice = *party.members[0];
        ASSERT_EQ(alice.session->UseClient2ClientEncryption(), encrypted);
        const M::Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The length in the header is 10 in both runs, that of the plain bytes, even when what
        // travels is encrypted. The value read back must equal the plain bytes either way.
        ASSERT_TRUE(party.room.meetings.pushSealed(
            alice.link,
            "<SessionSlotData><iClientId>7</iClientId><sKey>pic</sKey><dataType>64</dataType><iBinaryDataLength>10"
            "</iBinaryDataLength></SessionSlotData>",
            bytes, encrypted));
        // The driver keeps the slot just after recording the call.
        ASSERT_TRUE(party.room.meetings.waitFor([&] { return !alice.session->updatedSlots().empty(); }));
        const auto slots = alice.session->updatedSlots();
        ASSERT_EQ(slots.size(), 1u);
        // The slot was sent with dataType 64 and must come out as a binary value, so it is
        // unpacked as one before the bytes are compared.
        const TFBinary<unsigned char> value = slots[0].Value().As<TFBinary<unsigned char>>();
        EXPECT_EQ(M::Bytes(value.Data(), value.Data() + value.Size()), bytes);

        // Records from the slot's first arrival must not answer the waits for its clearing, which
        // name the same key 7#pic.
        alice.session->clearRecords();
        party.room.meetings.pushHeader(alice.link,
                                       "<SessionClearSlotNotification><iClientId>7</iClientId><sKey>pic</sKey>"
                                       "</SessionClearSlotNotification>");
        EXPECT_TRUE(alice.session->waitForRecord("Call:removeLocalSlotData 7#pic", 20000));
        EXPECT_TRUE(alice.session->waitForRecord("Event:SessionSlotUpdate 7#pic", 20000));

        // The sign turns on the way: iMyBufSize -3000 must arrive as a change of 3000 in the
        // available buffer. The nested record goes through unchanged, as client 7 with 11
        // outstanding, a send buffer of 22 and the overflow flag set.
        party.room.meetings.pushHeader(alice.link,
                                       "<SessionBufferInfo><iMyBufSize>-3000</iMyBufSize><iSlotRecvSize>0"
                                       "</iSlotRecvSize><ClientBuffers><ClientBufferInfo><iClientId>7</iClientId>"
                                       "<iOutstandingSize>11</iOutstandingSize><iSendBufferSize>22</iSendBufferSize>"
                                       "<bOverflow>true</bOverflow></ClientBufferInfo></ClientBuffers>"
                                       "</SessionBufferInfo>");
        EXPECT_TRUE(alice.session->waitForRecord("Call:changeAvailableBufferSize 3000", 20000));
        EXPECT_TRUE(alice.session->waitForRecord("Call:updateClientBufferInfo 7 11 22 true", 20000));

        party.room.meetings.pushHeader(alice.link,
                                       "<SessionSendDataReply><base><bSuccess>true</bSuccess></base><iMyBufSize>-500"
                                       "</iMyBufSize></SessionSendDataReply>");
        // The text checked ends at the colon, so this shows that the reply was taken as a success
        // and does not check the amount.
        EXPECT_TRUE(waitLogged(party.room, alice,
                               "<SessionSendDataReply> returns success and a buffersize change of:"));
        party.room.meetings.pushHeader(alice.link,
                                       "<SessionUpdateSlotReply><base><bSuccess>true</bSuccess></base><iSlotRecvSize>"
                                       "40</iSlotRecvSize></SessionUpdateSlotReply>");
        // No record is awaited for the slot reply itself. The echo sent behind it shows that the
        // client got past that reply, and the state that it stayed online.
        ASSERT_TRUE(alice.session->sendEcho(3));
        ASSERT_TRUE(alice.session->waitForRecord("Event:EchoReplyReceived 3", 20000));
        EXPECT_EQ(alice.session->State(), S::StateOnline);
    }
}

}  // namespace
