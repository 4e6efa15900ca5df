// Real client sessions against the loopback session server: opening and
// joining as the client program does it, the decisions of OpenOrJoinSession
// seen in the server's record log, log entries and their echo, and the
// faults of the server side.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FComSessionLogger.h"
#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "PeerProcess.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using M = LoopbackSessionMeetings;

// Plain text search for the first element of that name, not an XML parser. The closing bracket is
// part of the search, so a longer name with the same beginning does not match. A missing element
// and one without an end give two different marker texts, which no expected value equals.
std::string member(const std::string& xml, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) {
        return "<absent>";
    }
    const size_t end = xml.find("</" + name + ">", at);
    return end == std::string::npos ? "<open>" : xml.substr(at + open.size(), end - at - open.size());
}

std::vector<int> liveIds(const ExtendedClient& session)
{
    // Sorted, because the tests compare this with the server's ids, which are ascending as well.
    std::vector<int> out;
    const S::ClientList clients = session.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        out.push_back(clients[i]->ClientId());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// In the meeting, its joined event raised.
bool online(const ExtendedMember& m) { return m.session->waitForRecord("Joined"); }

// A member as the record writes it: absent when it holds its default.
std::string memberOr(const std::string& xml, const std::string& name, const std::string& fallback)
{
    // Needed for members left out of the record at their default: a plain member() would give the
    // absent marker where the test means 0, false or an empty text.
    const std::string value = member(xml, name);
    return value == "<absent>" ? fallback : value;
}

// The client ids the server gave these members, ascending.
std::vector<int> serverIds(const ExtendedRoom& room, const std::vector<const ExtendedMember*>& members)
{
    std::vector<int> out;
    for (const ExtendedMember* m : members) {
        // Both start at 0, so no uninitialised value gets into the list.
        int sessionId = 0;
        int clientId = 0;
        room.meetings.membership(m->link, sessionId, clientId);
        out.push_back(clientId);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A moderator that opened a session through the room; its number.
int openSession(ExtendedRoom& room, ExtendedMember*& moderator)
{
    // Returns 0 if the connection or the join fails, so callers check for a number above 0 before
    // they go on. The moderator pointer is set either way and refers to a member the room owns.
    moderator = &room.add(false);
    moderator->session->ClientName(L"moderator");
    if (!moderator->session->initConnection() || !online(*moderator)) {
        return 0;
    }
    return moderator->session->SessionId().iSessionId;
}

}  // namespace

TEST(ExtendedSessionLoopback, ModeratorOpensAndJoinsThenAParticipantJoinsByNumber)
{
    ExtendedRoom room;
    ExtendedMember* moderator = nullptr;
    const int id = openSession(room, moderator);
    ASSERT_GT(id, 0);
    // The open came first, then the join: each event once, in that order.
    EXPECT_EQ(moderator->session->recordsWithPrefix("Opened").size(), 1u);
    EXPECT_EQ(moderator->session->countOf("Joined"), 1u);
    const auto records = moderator->session->records();
    // The record carries the session number and the limit after the word, so it is found by its
    // prefix, while Joined is matched whole.
    const auto opened = std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.rfind("Opened", 0) == 0; });
    const auto joined = std::find(records.begin(), records.end(), "Joined");
    // Both iterators point into the same copy of the records, so comparing them compares the order
    // of the events.
    EXPECT_LT(opened, joined);
    EXPECT_EQ(*opened, "Opened " + std::to_string(id) + " 100");
    EXPECT_FALSE(moderator->session->StartedAsClient());
    const auto opens = room.received(moderator->link, "SessionOpen");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(member(opens[0], "strVersion"), "3.00.0017");
    EXPECT_EQ(member(opens[0], "strClientVersion"), "3.20.0062");
    EXPECT_EQ(member(opens[0], "iMaxClients"), "100");
    EXPECT_EQ(memberOr(opens[0], "iDesiredSessionId", "0"), "0");
    EXPECT_EQ(memberOr(opens[0], "strSessionPassword", ""), "");
    // The session core joins what it opened, under the name it kept.
    ASSERT_TRUE(room.meetings.waitFor([&] { return !room.received(moderator->link, "SessionConnect").empty(); }));
    const auto ownJoin = room.received(moderator->link, "SessionConnect");
    ASSERT_EQ(ownJoin.size(), 1u);
    EXPECT_EQ(member(ownJoin[0], "strSessionUsername"), "moderator");

    ExtendedMember& participant = room.add(true);
    participant.session->ID(id);
    participant.session->ClientName(L"alice");
    // The open carried no password, as checked above, so the joiner takes the one the server keeps
    // for this session.
    participant.session->ClientPassword(room.meetings.session(id)->password.c_str());
    ASSERT_TRUE(participant.session->initConnection());
    ASSERT_TRUE(online(participant));
    EXPECT_TRUE(participant.session->waitForRecord("Joined"));
    EXPECT_TRUE(participant.session->recordsWithPrefix("Opened").empty());
    const auto joins = room.received(participant.link, "SessionConnect");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(member(joins[0], "iSessionId"), std::to_string(id));
    EXPECT_EQ(member(joins[0], "strVersion"), "3.00.0017");
    EXPECT_EQ(member(joins[0], "strClientVersion"), "3.20.0062");
    EXPECT_EQ(member(joins[0], "strSessionUsername"), "alice");
    EXPECT_EQ(member(joins[0], "bOmitOptionalUpdate"), "true");
    EXPECT_EQ(memberOr(joins[0], "bJoinAsMaster", "false"), "false");
    // The complete list of requests on this link: the participant sent its join and no open or
    // login.
    EXPECT_EQ(room.requests(participant.link), std::vector<std::string>{"SessionConnect"});
    // Both see both.
    const std::vector<int> ids = serverIds(room, {moderator, &participant});
    // The list is sorted, so unequal neighbours mean that the two members have different ids.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(participant.session->waitFor([&] { return liveIds(*participant.session) == ids; }));
    EXPECT_TRUE(moderator->session->waitFor([&] { return liveIds(*moderator->session) == ids; }));
    // The TCP transporter carried it, on the finder's host at port 5000.
    EXPECT_EQ(narrowOf(participant.session->Server()), room.server.address());
}

// What OpenOrJoinSession sends for what the bridge put in, as the server
// received it; nothing else is sent.
TEST(ExtendedSessionLoopback, DecisionsAsTheServerSeesThem)
{
    // One row is what is put into the session before it connects and what the server must then
    // have received. roots lists the requests in their exact order; fields picks single values out
    // of them.
    struct Case {
        const char* name;
        bool client;
        int number;  // -1: none
        std::wstring reservationId;
        std::wstring joinV2;
        bool withoutNumber;
        bool login;
        std::vector<std::string> roots;
        std::vector<std::array<std::string, 3>> fields;  // record, member, value
    };
    // In the moderator's text only the part before the first underscore reaches the server as the
    // reservation. The last row's check digits do not fit by the rule of joinText in the HTTP
    // test: the codes of 12345678 add up to 420, with 63 that is 483, or E3 modulo 256, and the
    // text ends in E4.
    const std::vector<Case> cases = {
        {"LoginFirstThenOpen", false, -1, L"", L"", true, true, {"LoginUser", "SessionOpen", "SessionConnect"},
         {{"SessionOpen", "iMaxClients", "100"}, {"LoginUser", "strToken", "Kalmo"}}},
        {"Reservation", true, -1, L"r4711", L"", true, false, {"JoinReservation"},
         {{"JoinReservation", "strReservation", "r4711"}}},
        {"ModeratorReservationTextOpens", true, -1, L"", L"r4711_ab_m19D", true, false, {"SessionOpen", "SessionConnect"},
         {{"SessionOpen", "strReservation", "r4711"}}},
        {"ParticipantTextWithoutNumberOpens", true, -1, L"", L"X0A1B2C", true, false, {"SessionOpen", "SessionConnect"},
         {{"SessionOpen", "strReservation", "X0A1B2C"}}},
        {"ParticipantTextWithNumberJoins", true, 12345678, L"", L"X0A1B2C", false, false, {"SessionConnect"},
         {{"SessionConnect", "iSessionId", "12345678"}, {"SessionConnect", "strParticipant", "X0A1B2C"}}},
        {"UnreadableTextDoesNothing", true, -1, L"", L"12345678E4", true, false, {}, {}},
    };
    ExtendedRoom room;
    // The joins are refused because these cases look at what is sent, not at getting in; 12345678
    // is a number no one opened here.
    room.meetings.refuse(M::Request::Join, M::Refusal{1, L"no such session", L"", -1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtendedMember& m = room.add(c.client);
        // Each input is handed over only if the row has it, so a row exercises just the
        // combination it names.
        if (c.number > 0) {
            m.session->ID(c.number);
        }
        if (!c.reservationId.empty()) {
            m.session->ReservationID(FGStr<wchar_t>(c.reservationId.c_str()));
        }
        if (!c.joinV2.empty()) {
            m.session->JoinV2Text(c.joinV2.c_str(), c.withoutNumber);
        }
        if (c.login) {
            // The reply is put in place before the connection starts, so it is ready when the
            // login request arrives. Its token is what the first row expects back.
            room.layers[m.link]->answer("LoginUser",
                                        "<LoginUserReply><base><bSuccess>true</bSuccess></base><strToken>Kalmo</strToken>"
                                        "</LoginUserReply>");
            m.session->registerUserLoginInfo(FGStr<wchar_t>(L"admin"), FGStr<wchar_t>(L"login-secret"));
        }
        ASSERT_TRUE(m.session->initConnection());
        ASSERT_TRUE(m.session->waitForRecord("Capability"));
        // Waits for the last expected request before the echo goes out. The row without requests
        // has nothing to wait for and relies on the echo alone.
        if (!c.roots.empty()) {
            ASSERT_TRUE(room.meetings.waitFor([&] { return room.received(m.link, c.roots.back()).size() == 1; }));
        }
        // An echo answered after the decision: nothing more was in flight.
        ASSERT_TRUE(m.session->sendEcho(77));
        ASSERT_TRUE(room.meetings.waitFor([&] { return !room.received(m.link, "Echo").empty(); }));
        // The echo has arrived by now and is not among the expected roots, so this relies on
        // requests() leaving echoes out.
        EXPECT_EQ(room.requests(m.link), c.roots);
        if (c.login) {
            const auto logins = room.received(m.link, "LoginUser");
            ASSERT_EQ(logins.size(), 1u);
            EXPECT_EQ(member(logins[0], "strUsername"), "admin");
            EXPECT_TRUE(m.session->waitForRecord("Login 1 3"));
        }
        for (const auto& [root, name, value] : c.fields) {
            const auto records = room.received(m.link, root);
            ASSERT_FALSE(records.empty()) << root;
            // Looks at the latest record of that kind.
            EXPECT_EQ(member(records.back(), name), value) << root << " " << name;
        }
        // All rows share one room, so each session is taken down before the next member is added.
        m.session->disconnectServer();
        EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == S::StateDisconnected; }));
    }
}

// A join that cannot be handed over (the session is in 40 already) drops
// the connection.
TEST(ExtendedSessionLoopback, ARequestThatCannotBeHandedOverDropsTheConnection)
{
    ExtendedRoom room;
    ExtendedMember* moderator = nullptr;
    const int id = openSession(room, moderator);
    ASSERT_GT(id, 0);
    ExtendedMember& participant = room.add(true);
    participant.session->ID(id);
    participant.session->ClientPassword(room.meetings.session(id)->password.c_str());
    ASSERT_TRUE(participant.session->initConnection());
    ASSERT_TRUE(online(participant));
    // The call itself reports the failure; the drop of the connection shows up later as a state
    // and is waited for.
    EXPECT_FALSE(participant.session->callJoin(static_cast<unsigned int>(id)));
    EXPECT_TRUE(participant.session->waitFor([&] { return participant.session->State() == S::StateDisconnected; }));
    // Still the one join from the start: the second never reached the server.
    EXPECT_EQ(room.received(participant.link, "SessionConnect").size(), 1u);
}

// Turns each entry into one line of source id, key and whether it was received or local, for
// example 3 KEY local. The lock lets the test poll lines() while a session is still writing
// entries.
class EntryLines : public FComSessionLogger {
public:
    void writeLogEntry(int32_t, int sourceClientId, int, FGStr<wchar_t> messageKey, uint32_t, FGStr<wchar_t>,
                       FGStr<wchar_t>, FList<FGStr<wchar_t>>, bool received) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::to_string(sourceClientId) + " " + narrowOf(messageKey) +
                          (received ? " received" : " local"));
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

TEST(ExtendedSessionLoopback, ALogEntryReachesEveryLoggerOnceAndItsEchoIsSwallowed)
{
    // A new room for each echo mode, so no entry of one round can show up in the next.
    for (const M::LogEcho echo : {M::LogEcho::None, M::LogEcho::Once, M::LogEcho::Twice}) {
        SCOPED_TRACE(static_cast<int>(echo));
        ExtendedRoom room;
        room.meetings.setLogEntryEcho(echo);
        ExtendedMember* moderator = nullptr;
        const int id = openSession(room, moderator);
        ASSERT_GT(id, 0);
        // The order matters below: 0 is the moderator, 1 is bob, who produces the entry, and 2 is
        // carol.
        std::vector<ExtendedMember*> all{moderator};
        for (const wchar_t* name : {L"bob", L"carol"}) {
            ExtendedMember& m = room.add(true);
            m.session->ID(id);
            m.session->ClientName(name);
            m.session->ClientPassword(room.meetings.session(id)->password.c_str());
            ASSERT_TRUE(m.session->initConnection());
            ASSERT_TRUE(online(m));
            all.push_back(&m);
        }
        std::vector<EntryLines*> loggers;
        for (ExtendedMember* m : all) {
            // The session is given the reference to the logger and the test keeps a bare pointer,
            // so the lines may only be read while the members still exist.
            loggers.push_back(new EntryLines());
            m->session->attachLogger(FRef<FComSessionLogger>(loggers.back()));
        }
        // Bob logs only after all three loggers are attached; one attached later could miss the
        // entry.
        all[1]->session->FComSessionLogManager::log(FComSessionLogManager::ServiceDesktopSharing, 0, FGStr<wchar_t>(L"KEY"),
                             FComSessionLogManager::FlagWindowSharing, FList<FGStr<wchar_t>>());
        // First waits until each logger has something. That alone would not show a surplus line,
        // which is what the echo round trip below is for.
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_TRUE(room.meetings.waitFor([&] { return !loggers[i]->lines().empty(); })) << i;
        }
        // Every echo has arrived once the reply to an echo request sent after it has: the server
        // answers on the same link, behind the entries it sent before.
        for (ExtendedMember* m : all) {
            ASSERT_TRUE(m->session->sendEcho(5));
        }
        for (ExtendedMember* m : all) {
            EXPECT_TRUE(m->session->waitForRecord("EchoReply 5", 60000));
        }
        int sessionId = 0;
        int source = 0;
        // The server's id for bob, which is the source id expected in all three logs.
        room.meetings.membership(all[1]->link, sessionId, source);
        const std::string received = std::to_string(source) + " KEY received";
        const std::string local = std::to_string(source) + " KEY local";
        for (size_t i = 0; i < all.size(); ++i) {
            // Bob's own line is local and the others' is received. With Once his echo must leave
            // no trace; with Twice the first echo is swallowed and the second adds a received line
            // after the local one.
            std::vector<std::string> expected{i == 1 ? local : received};
            // A second echo of the same entry is one the producer has not seen.
            if (i == 1 && echo == M::LogEcho::Twice) {
                expected.push_back(received);
            }
            EXPECT_EQ(loggers[i]->lines(), expected) << i;
        }
    }
}

// Runs once for the open and once for the join. The reply is held back so that the link can be cut
// at a known point: after the server has the request and before the client has an answer.
TEST(ExtendedSessionLoopback, ServerDropsTheLinkDuringTheOpenAndDuringTheJoin)
{
    for (const char* withheld : {"SessionOpenReply", "SessionConnectReply"}) {
        SCOPED_TRACE(withheld);
        ExtendedRoom room;
        const bool join = std::string(withheld) == "SessionConnectReply";
        // A join needs a session to go to, so the server opens one itself; the other round starts
        // with none.
        const int id = join ? room.meetings.openSession(L"pw") : 0;
        room.meetings.withhold(withheld, true);
        ExtendedMember& m = room.add(join);
        if (join) {
            m.session->ID(id);
            m.session->ClientPassword(L"pw");
        }
        ASSERT_TRUE(m.session->initConnection());
        const std::string request = join ? "SessionConnect" : "SessionOpen";
        // Cutting the link before the request has arrived would test a lost connection during the
        // handshake instead.
        ASSERT_TRUE(room.meetings.waitFor([&] { return room.received(m.link, request).size() == 1; }));
        room.server.forgetLinks();
        // The session does not reach the meeting and reports the loss.
        EXPECT_TRUE(m.session->waitForPrefix("Change 9"));
        // Checked after the loss was reported, so the attempt is over and neither record is just
        // late.
        EXPECT_EQ(m.session->countOf("State 40"), 0u);
        EXPECT_EQ(m.session->countOf("Joined"), 0u);
        // The session is then closed from the client's side, which must still work after the link
        // was lost.
        m.session->disconnectServer();
        EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == S::StateDisconnected; }));
    }
}

TEST(ExtendedSessionLoopback, ASilentServerNeverTakesTheSessionOnline)
{
    ExtendedRoom room;
    // Set before the member is added, so that even its first message gets no answer.
    room.server.setSilent(true);
    ExtendedMember& m = room.add(false);
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitForPrefix("Change 4"));
    // The transport connects; the key exchange is never answered.
    ASSERT_TRUE(m.session->waitForRecord("State 8"));
    // The server counts a link only after its handshake, so a connected transport alone leaves
    // this at 0.
    EXPECT_EQ(room.server.linkCount(), 0u);
    EXPECT_EQ(m.session->countOf("Capability"), 0u);
    EXPECT_EQ(m.session->countOf("State 40"), 0u);
    // Without an answer the attempt would not come to an end here, so the test ends it and checks
    // that the client can still disconnect.
    m.session->disconnectServer();
    EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == S::StateDisconnected; }));
    EXPECT_TRUE(room.requests(m.link).empty());
}

// A whole meeting with a login, a session password and a joiner, with a file
// log book on one client and a memory one on the other: no password appears
// in any log file, log book or transfer log.
TEST(ExtendedSessionLoopback, NoPasswordReachesAnyLog)
{
    // Both texts share one word in the middle, so the single search in the session error string
    // further down covers them both.
    const std::string loginSecret = "Login-Secret-5521";
    const std::string sessionSecret = "Sess-Secret-7781";
    TempDir dir("kmo-logs");
    const std::string folder = dir.path() + "/";
    // Redirected before any log book is made, so the file log book lands in the temporary folder
    // and the files found there are this test's own.
    FSysInfoPaths::setUserLogDirW(wideOf(folder).c_str());
    // Declared outside the block so that it can be read after the room and its sessions are gone.
    FRef<FLogBook> memoryBook;
    {
        ExtendedRoom room;
        ExtendedMember& moderator = room.add(false);
        // The type is a setting of the class and decides what the next createLogbook() makes. It
        // is therefore switched twice: file for the moderator, then memory for the participant.
        FComSession::setLogBookType(FComSession::LogBookTypeFile);
        moderator.session->attachLogBook(moderator.session->createLogbook());
        FComSession::setLogBookType(FComSession::LogBookTypeMemory);
        room.layers[moderator.link]->answer(
            "LoginUser", "<LoginUserReply><base><bSuccess>true</bSuccess></base><strToken>Kalmo</strToken></LoginUserReply>");
        moderator.session->registerUserLoginInfo(FGStr<wchar_t>(L"admin"), FGStr<wchar_t>(wideOf(loginSecret).c_str()));
        ASSERT_TRUE(moderator.session->initConnection());
        ASSERT_TRUE(online(moderator));
        const int id = moderator.session->SessionId().iSessionId;
        // Sends the password through the moderator's logged session, and the wait makes sure that
        // the server has it before the participant joins with it.
        ASSERT_TRUE(moderator.session->setPassword(wideOf(sessionSecret).c_str()));
        ASSERT_TRUE(room.meetings.waitFor([&] { return room.meetings.session(id)->password == wideOf(sessionSecret); }));

        ExtendedMember& participant = room.add(true);
        memoryBook = participant.session->createLogbook();
        participant.session->attachLogBook(memoryBook);
        participant.session->ID(id);
        participant.session->ClientPassword(wideOf(sessionSecret).c_str());
        ASSERT_TRUE(participant.session->initConnection());
        ASSERT_TRUE(online(participant));
        EXPECT_EQ(narrowOf(participant.session->getSessionErrorStr()).find("Secret"), std::string::npos);
    }
    // The transfer log is static as well: it gives up its log book, and the folder setting is
    // undone, before the files are read.
    FTransferLog::useLogBook(FRef<FLogBook>());
    FSysInfoPaths::setUserLogDirW(nullptr);
    std::string everything;
    size_t files = 0;
    // Reads whatever lies in the folder, not one expected name, so a password in a file that
    // should not be there would be found too.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream in(entry.path());
        everything += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ++files;
    }
    // Only the moderator's log book writes to disk; the participant's stays in memory.
    EXPECT_EQ(files, 1u);
    // The file log book holds the meeting, not just its header.
    EXPECT_NE(everything.find("Version Info:"), std::string::npos);
    // These three checks give the search for the passwords its meaning: the requests around the
    // login and the new password were logged, so an empty log cannot pass.
    EXPECT_NE(everything.find("SessionOpen"), std::string::npos);
    EXPECT_NE(everything.find("LoginUser"), std::string::npos);
    EXPECT_NE(everything.find("SessionSetPassword"), std::string::npos);
    FGStr<wchar_t> transfer;
    ASSERT_TRUE(memoryBook->getSessionTransferLog(transfer));
    const std::string memory = narrowOf(transfer);
    // The same for the memory log book: it must hold the join, the request for which the
    // participant was given the password.
    EXPECT_NE(memory.find("SessionConnect"), std::string::npos);
    for (const std::string& secret : {loginSecret, sessionSecret}) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        EXPECT_EQ(memory.find(secret), std::string::npos) << secret;
    }
}

// Without a usable signer key no handshake is trusted: the session never
// reaches the capability handshake.
TEST(ExtendedSessionLoopback, NoUsableSignerKeyFailsClosed)
{
    // The key text goes into the session's own settings, while the process-wide key is overridden
    // in the loop, so neither source offers a usable key.
    struct Case {
        const char* name;
        std::wstring setting;  // the settings' text; empty: the built-in one, which is empty too
    };
    for (const Case& c : std::vector<Case>{{"NoKeyAtAll", L""}, {"NotAKey", L"30820122zz0d06"}}) {
        SCOPED_TRACE(c.name);
        FEncSettings::set(FEncSettings::SignerKey, "");
        ExtendedRoom room;
        FSessionSettings settings = room.settings();
        settings.strSigningKey = FGStr<wchar_t>(c.setting.c_str());
        ExtendedMember& m = room.add(false, settings, room.defaultList());
        ASSERT_TRUE(m.session->initConnection());
        // Makes sure that the handshake reached the server, so the failure that follows is not
        // simply a connection that never came about.
        ASSERT_TRUE(room.server.waitFor([&] { return room.server.handshakeCount() >= 1; }));
        // The key reply is refused and the connection ends.
        EXPECT_TRUE(m.session->waitForRecord("Change 9 0"));
        EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == S::StateDisconnected; }));
        // Checked after the session is disconnected, when these records can no longer arrive late.
        EXPECT_EQ(m.session->countOf("Capability"), 0u);
        EXPECT_EQ(m.session->countOf("State 24"), 0u);
        EXPECT_EQ(room.requests(m.link), std::vector<std::string>());
        // The override applies to the whole process, so it is taken back before the next case and
        // the tests after it.
        FEncSettings::set(FEncSettings::SignerKey, nullptr);
    }
}
