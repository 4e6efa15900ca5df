// The loopback server's meetings on their own: raw packagers on loopback TCP
// send the records a client would send, and the tests read what the server
// pushed back to each link and what it kept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComMessage.h"
#include "FComPackager.h"
#include "FComStructs.h"
#include "FEncCryptRsa.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "raw_meeting_room.h"
#include "QuietPackagerListener.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using namespace FSpace::Testing::RawMeetings;

// The member changes from cursor on as "+client" (admitted) and "-client"
// (gone), in order; cursor moves past them.
std::vector<std::string> memberChanges(const LoopbackSessionMeetings& meetings, size_t& cursor)
{
    std::vector<LoopbackSessionMeetings::MemberChange> changes;
    // The call reports false when no changes are being kept, so a test that forgot to switch
    // keeping on fails here instead of comparing an empty list.
    EXPECT_TRUE(meetings.memberChangesFrom(cursor, changes));
    std::vector<std::string> out;
    for (const auto& change : changes) {
        // A change with joined set and clientId 2 becomes "+2", and the same client's departure
        // becomes "-2".
        out.push_back((change.joined ? "+" : "-") + std::to_string(change.clientId));
    }
    return out;
}


// Four opens go out on one link, two without a wish and two asking for 4711. Each reply is checked
// against the session the server then holds under that number.
TEST(LoopbackMeetings, OpenNumbersSessionsAndKeepsWhatTheCreatorSent)
{
    Room room;
    const size_t link = room.add();
    struct Case {
        int desired;
        bool expectDesired;
    };
    // The second 4711 is taken by then: it gets a number of the range.
    const Case cases[] = {{0, false}, {0, false}, {4711, true}, {4711, false}};
    std::vector<int> seen;
    for (const Case& c : cases) {
        // The count is taken before sending, so that asking for one record more and reading the
        // last gives this round's reply and not an earlier one.
        const size_t before = room.records(link).size();
        room.send(link, openHeader(c.desired, "secret", 12));
        const auto reply = parse<Structs::SessionOpenReply>(room.pushed(link, before + 1).back());
        EXPECT_TRUE(reply.base.Value().bSuccess.Value());
        EXPECT_EQ(reply.iMaxClients.Value(), 12);
        const int id = reply.iSessionId.Value();
        if (c.expectDesired) {
            EXPECT_EQ(id, c.desired);
        } else {
            // 4711 lies outside this range, so a number the server picks itself cannot happen to
            // match the desired one.
            EXPECT_GE(id, 10000);
            EXPECT_LE(id, 99999);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << id;
        seen.push_back(id);
        const auto kept = room.meetings.session(id);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->password, L"secret");
        EXPECT_EQ(kept->maxClients, 12);
        EXPECT_EQ(kept->creatorVersion, L"4.1");
        EXPECT_EQ(kept->creatorClientVersion, L"3.30.0001");
        // The server ties the session to the link that opened it, even though that link has not
        // joined yet.
        ASSERT_TRUE(kept->creatorLink.has_value());
        EXPECT_EQ(*kept->creatorLink, link);
    }
    EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
}

// The sessions a client can make the server keep are bounded.
TEST(LoopbackMeetings, OpensPastTheSessionBoundAreRefused)
{
    Room room;
    const size_t link = room.add();
    // Filling stops one short of the bound, so the first open sent over the link takes the last
    // place and the second finds none.
    while (room.meetings.sessionIds().size() < M::MaxSessions - 1) {
        room.meetings.openSession(L"pw");
    }
    for (bool accepted : {true, false}) {
        const size_t before = room.records(link).size();
        room.send(link, openHeader(0, "pw"));
        const auto reply = parse<Structs::SessionOpenReply>(room.pushed(link, before + 1).back());
        EXPECT_EQ(reply.base.Value().bSuccess.Value(), accepted);
        if (!accepted) {
            EXPECT_EQ(reply.base.Value().iErrorCode.Value(), 3);
        }
    }
    // The count stands exactly at the bound: the accepted open added one session and the refused
    // one added nothing.
    EXPECT_EQ(room.meetings.sessionIds().size(), M::MaxSessions);
}

// Most cases take a header the server accepts and change a single field, so a violation can be
// traced to that field. The two unchanged headers show that the starting point itself is accepted.
TEST(LoopbackMeetings, OpenAndConnectBreakingTheRulesAreViolations)
{
    struct Case {
        const char* name;
        // The header is built by a function because the session number exists only once the case's
        // own room has opened a session.
        std::function<std::string(int session)> header;
        bool violation;
    };
    const Case cases[] = {
        {"open as sent", [](int) { return openHeader(); }, false},
        {"open, encryption 0",
         [](int) {
             auto open = parse<Structs::SessionOpen>(openHeader());
             open.iEncryptionType = 0;
             return xmlOf(open);
         },
         true},
        {"open with information",
         [](int) {
             auto open = parse<Structs::SessionOpen>(openHeader());
             open.strInformation = L"x";
             return xmlOf(open);
         },
         true},
        {"connect as sent", [](int session) { return connectHeader(session, "pw"); }, false},
        {"connect with strIP",
         [](int session) {
             auto connect = parse<Structs::SessionConnect>(connectHeader(session, "pw"));
             connect.strIP = L"10.0.0.1";
             return xmlOf(connect);
         },
         true},
        {"connect, upper-case key",
         [](int session) {
             auto connect = parse<Structs::SessionConnect>(connectHeader(session, "pw"));
             // The same key in upper-case digits decodes to the same bytes, so what is refused
             // here is the spelling and not the key.
             std::string hex = publicKeyHex(0);
             for (char& c : hex) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             connect.strRSAPK = wide(hex);
             return xmlOf(connect);
         },
         true},
        {"connect, key that is no DER",
         [](int session) {
             auto connect = parse<Structs::SessionConnect>(connectHeader(session, "pw"));
             // These are valid hex digits in an even count, so the text decodes to bytes and fails
             // only as a key.
             connect.strRSAPK = L"00112233";
             return xmlOf(connect);
         },
         true},
        {"connect, odd digit count",
         [](int session) {
             auto connect = parse<Structs::SessionConnect>(connectHeader(session, "pw"));
             // One digit more leaves half a byte at the end, so the text cannot be split into
             // whole bytes.
             connect.strRSAPK = wide(publicKeyHex(0) + "0");
             return xmlOf(connect);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case starts with no violations, which lets the check below expect
        // exactly one or none.
        Room room;
        const int session = room.meetings.openSession(L"pw");
        const size_t link = room.add();
        room.send(link, c.header(session));
        EXPECT_EQ(room.meetings.violations().size(), c.violation ? 1u : 0u);
    }
}

TEST(LoopbackMeetings, RefusedOpenMakesNoSession)
{
    Room room;
    const size_t link = room.add();
    // The refusal is set before the open is sent, and its code and text must come back in the
    // reply unchanged.
    room.meetings.refuse(M::Request::Open, {7, L"no more sessions", L""});
    room.send(link, openHeader());
    const auto reply = parse<Structs::SessionOpenReply>(room.pushed(link, 1).back());
    EXPECT_FALSE(reply.base.Value().bSuccess.Value());
    EXPECT_EQ(reply.base.Value().iErrorCode.Value(), 7);
    EXPECT_EQ(narrowText(reply.base.Value().strError.Value()), "no more sessions");
    // A refusal must also leave nothing behind: the open is turned down before a session is kept.
    EXPECT_TRUE(room.meetings.sessionIds().empty());
}

// Three clients join one session in turn. The creator gets in without a key, the second waits for
// the creator's permit, and the third is asked of both holders. The relay counters are then added
// up over all of it.
TEST(LoopbackMeetings, JoinsAreNumberedAndTheKeyIsRelayedFromTheHolders)
{
    Room room;
    // The script sets values the server would hand out in a join reply. They are chosen to be
    // recognisable, with some empty, so the reply shows that each comes through as set.
    M::JoinScript script;
    script.maxSendBuffer = 9000;
    script.customerFields = {L"c1", L"c2", L"", L"c4", L"c5"};
    script.clientUrl = L"http://127.0.0.1/client/";
    script.webclientUrl = L"";
    script.useDirect = false;
    room.meetings.setJoinScript(script);
    const Opened creator = openAndJoin(room);

    // The creator's reply: client 1, no key, the creator's own texts; then 4.
    const auto creatorPushed = room.pushed(creator.link, 3);
    EXPECT_EQ(room.roots(creator.link),
              (std::vector<std::string>{"SessionOpenReply", "SessionConnectReply", "SessionNotification"}));
    const auto accepted = parse<Structs::SessionConnectReply>(creatorPushed[1]);
    EXPECT_TRUE(accepted.base.Value().bSuccess.Value());
    EXPECT_EQ(accepted.iClientId.Value(), 1);
    EXPECT_GT(accepted.iSessionKey.Value(), 0);
    EXPECT_EQ(accepted.iMaxSendBuffer.Value(), 9000);
    // The creator is the first one in, so nobody could have wrapped a key for it and the field
    // stays empty.
    EXPECT_EQ(narrowText(accepted.strAESEncrypted.Value()), "");
    EXPECT_EQ(narrowText(accepted.strSessionAppVersion.Value()), "3.30.0001");
    EXPECT_EQ(narrowText(accepted.strSessionProtoVersion.Value()), "4.1");
    EXPECT_EQ(narrowText(accepted.strCreatorCaps.Value()), CreatorCaps);
    EXPECT_EQ(narrowText(accepted.strClientURL.Value()), "http://127.0.0.1/client/");
    EXPECT_EQ(narrowText(accepted.strWebclientURL.Value()), "");
    EXPECT_EQ(narrowText(accepted.strCustomerField2.Value()), "c2");
    EXPECT_EQ(narrowText(accepted.strCustomerField5.Value()), "c5");
    EXPECT_FALSE(accepted.bUseDirect.Value());
    EXPECT_EQ(narrowText(accepted.strFastTunnelServer.Value()), "");
    EXPECT_FALSE(accepted.dtJoinTime.Value() == FTime());
    EXPECT_EQ(parse<Structs::SessionNotification>(creatorPushed[2]).code.Value(), 4);

    // The second client waits for the creator's permit.
    const size_t second = room.add();
    // The last argument picks the key pair, so the request relayed to the creator must carry the
    // public key of pair 1.
    room.send(second, connectHeader(creator.id, "pw", 1));
    const auto request = parse<Structs::ClientRequestingJoin>(room.pushed(creator.link, 4).back());
    EXPECT_GT(request.identifier.Value(), 0);
    EXPECT_EQ(narrowText(request.strRSAPK.Value()), publicKeyHex(1));
    // Nothing may reach the joiner while its permit is outstanding. The join is held as one
    // waiting entry until then.
    EXPECT_TRUE(room.records(second).empty());
    EXPECT_EQ(room.meetings.relayStats().waiting, 1u);
    // The identifier ties the permit to the waiting join. The key text "00aa11" is passed on as it
    // stands, so it need not be a real wrapped key here.
    room.send(creator.link, permitHeader(creator.id, creator.key, 1, request.identifier.Value(), "00aa11"));
    const auto secondPushed = room.pushed(second, 2);
    const auto secondReply = parse<Structs::SessionConnectReply>(secondPushed[0]);
    EXPECT_EQ(secondReply.iClientId.Value(), 2);
    EXPECT_EQ(secondReply.iSessionKey.Value(), creator.key);
    EXPECT_EQ(narrowText(secondReply.strAESEncrypted.Value()), "00aa11");
    EXPECT_EQ(parse<Structs::SessionNotification>(secondPushed[1]).code.Value(), 4);

    // The third asks both holders; the first permit decides, the second is
    // an answer all the same.
    const size_t third = room.add();
    room.send(third, connectHeader(creator.id, "pw", 2));
    const auto toCreator = parse<Structs::ClientRequestingJoin>(room.pushed(creator.link, 5).back());
    const auto toSecond = parse<Structs::ClientRequestingJoin>(room.pushed(second, 3).back());
    // One join uses one identifier for every holder asked, while a different join gets a different
    // one.
    EXPECT_EQ(toCreator.identifier.Value(), toSecond.identifier.Value());
    EXPECT_NE(toCreator.identifier.Value(), request.identifier.Value());
    // The second client answers first with "bb" and the creator after it with "cc", so the reply's
    // text tells which permit was used.
    room.send(second, permitHeader(creator.id, creator.key, 2, toSecond.identifier.Value(), "bb"));
    room.send(creator.link, permitHeader(creator.id, creator.key, 1, toCreator.identifier.Value(), "cc"));
    const auto thirdReply = parse<Structs::SessionConnectReply>(room.pushed(third, 2)[0]);
    EXPECT_EQ(thirdReply.iClientId.Value(), 3);
    EXPECT_EQ(narrowText(thirdReply.strAESEncrypted.Value()), "bb");
    // Still two records, the reply and the notification: the late permit did not set off another
    // acceptance.
    EXPECT_EQ(room.records(third).size(), 2u);
    const M::RelayStats stats = room.meetings.relayStats();
    // One request went out for the second client and two for the third, which makes 3. The late
    // permit counts as an answer, so permits come to 3 as well.
    EXPECT_EQ(stats.requests, 3u);
    EXPECT_EQ(stats.permits, 3u);
    EXPECT_EQ(stats.strayPermits, 0u);
    EXPECT_EQ(stats.waiting, 0u);

    // A permit for an identifier never sent to that client is stray.
    room.send(third, permitHeader(creator.id, creator.key, 3, toCreator.identifier.Value(), "dd"));
    EXPECT_EQ(room.meetings.relayStats().strayPermits, 1u);
    EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
}

// A creator and a second client both hold the key before a third asks to join. The cases then
// compare who is asked and which public key they are shown.
TEST(LoopbackMeetings, RelaySwitches)
{
    struct Case {
        const char* name;
        int relayTo;
        bool corruptKey;
    };
    const Case cases[] = {{"to every holder", 0, false}, {"to client 2 alone", 2, false}, {"no key", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        const Opened creator = openAndJoin(room);
        const size_t second = room.add();
        room.send(second, connectHeader(creator.id, "pw", 1));
        const auto request = parse<Structs::ClientRequestingJoin>(room.pushed(creator.link, 4).back());
        room.send(creator.link, permitHeader(creator.id, creator.key, 1, request.identifier.Value(), "aa"));
        room.pushed(second, 2);
        // The switches are set after the second client is in, because its own join had to be
        // relayed to the creator with a usable key.
        room.meetings.setRelayTo(c.relayTo);
        room.meetings.setCorruptRelayedKey(c.corruptKey);
        const size_t third = room.add();
        room.send(third, connectHeader(creator.id, "pw", 2));
        const auto toSecond = parse<Structs::ClientRequestingJoin>(room.pushed(second, 3).back());
        // The creator has 4 records by now: three from opening and joining and one request for the
        // second client. The third client's request is a fifth, unless it goes to client 2 alone.
        EXPECT_EQ(room.records(creator.link).size(), c.relayTo == 2 ? 4u : 5u);
        if (c.corruptKey) {
            FEncCryptRsa::PublicKeyType key;
            const M::Bytes bytes = unhex(narrowText(toSecond.strRSAPK.Value()));
            // The altered key must still decode from hex but fail to load, so that a client meets
            // the fault when it reads the key.
            EXPECT_THROW(key.deserialize(bytes.data(), static_cast<long>(bytes.size())), std::exception);
        } else {
            EXPECT_EQ(narrowText(toSecond.strRSAPK.Value()), publicKeyHex(2));
        }
    }
}

// The table fixes the order of the checks: number first, then password, then the scripted refusal.
// With a code 6 script in place, a wrong number still gives 1 and a wrong password still gives 2.
TEST(LoopbackMeetings, JoinRefusals)
{
    struct Case {
        const char* name;
        bool scripted;
        M::Refusal refusal;
        bool wrongNumber;
        std::string password;
        int code;
        std::string updateUrl;
    };
    const Case cases[] = {
        {"wrong password", false, {}, false, "nope", 2, ""},
        {"wrong number", false, {}, true, "pw", 1, ""},
        {"scripted code 5", true, {5, L"full", L""}, false, "pw", 5, ""},
        {"update required", true, {6, L"update", L"/u.dmg"}, false, "pw", 6, "/u.dmg"},
        // An update is asked only of a client the password lets in.
        {"update after a wrong password", true, {6, L"update", L"/u.dmg"}, false, "nope", 2, ""},
        {"update for an unknown number", true, {6, L"update", L"/u.dmg"}, true, "pw", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        const int session = room.meetings.openSession(L"pw");
        if (c.scripted) {
            room.meetings.refuse(M::Request::Join, c.refusal);
        }
        const size_t link = room.add();
        // Just one session is open in this room, so the number after it belongs to none.
        room.send(link, connectHeader(c.wrongNumber ? session + 1 : session, c.password));
        const auto pushed = room.pushed(link, 1);
        // A refusal is a single record; the notification that follows an accepted join must not be
        // sent.
        ASSERT_EQ(pushed.size(), 1u);
        const auto reply = parse<Structs::SessionConnectReply>(pushed[0]);
        EXPECT_FALSE(reply.base.Value().bSuccess.Value());
        EXPECT_EQ(reply.base.Value().iErrorCode.Value(), c.code);
        EXPECT_EQ(narrowText(reply.strUpdateUrl.Value()), c.updateUrl);
        int sessionId = 0, clientId = 0;
        // The link must hold no membership afterwards, whichever check turned it away.
        EXPECT_FALSE(room.meetings.membership(link, sessionId, clientId));
    }
}

// A session opened on the server has no client holding its key, so the server wraps its own copy
// to the joiner's public key. The faults spoil that copy in different ways.
TEST(LoopbackMeetings, ServerHeldKeyIsWrappedToTheJoiner)
{
    using F = M::KeyFault;
    struct Case {
        F fault;
        bool decrypts;
        size_t length;
    };
    // WrongSize still decrypts but yields 20 bytes instead of 32, while Corrupt sends text that is
    // present and does not decrypt. The two therefore fail at different stages on the receiving
    // side.
    const Case cases[] = {{F::None, true, 32}, {F::WrongSize, true, 20}, {F::Empty, false, 0}, {F::Corrupt, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        Room room;
        const int id = room.meetings.openSession(L"pw");
        room.meetings.setKeyFault(c.fault);
        const size_t link = room.add();
        room.send(link, connectHeader(id, "pw", 1));
        const auto reply = parse<Structs::SessionConnectReply>(room.pushed(link, 2)[0]);
        // The first joiner is client 2, as number 1 goes to a creator and this session was opened
        // without one.
        EXPECT_EQ(reply.iClientId.Value(), 2);
        const std::string text = narrowText(reply.strAESEncrypted.Value());
        EXPECT_EQ(text.empty(), c.fault == F::Empty);
        const M::Bytes wrapped = unhex(text);
        TFBinary<unsigned char> plain;
        // Decoding uses the private half of pair 1, the pair whose public key went out with the
        // join. A result of 0 means it worked.
        const int result = keyPair(1).decode(wrapped.data(), static_cast<long>(wrapped.size()), plain);
        EXPECT_EQ(result == 0, c.decrypts) << result;
        if (c.decrypts) {
            EXPECT_EQ(static_cast<size_t>(plain.Size()), c.length);
            if (c.fault == F::None) {
                const auto session = room.meetings.session(id);
                EXPECT_EQ(M::Bytes(plain.Data(), plain.Data() + plain.Size()), session->serverKey);
            }
        }
        // No other client was asked, so the key can have come from the server alone.
        EXPECT_EQ(room.meetings.relayStats().requests, 0u);
    }
}

// Two clients are in the session and the second leaves. The cases swap the order of reply and
// notice, or refuse the leave, and look at what both clients receive and at the membership.
TEST(LoopbackMeetings, LeaveAnswersNotifiesAndTellsTheOthers)
{
    struct Case {
        const char* name;
        bool noticeFirst;
        bool refused;
    };
    const Case cases[] = {{"reply first", false, false}, {"notice first", true, false}, {"refused", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.meetings.keepMemberChanges(true);
        const int id = room.meetings.openSession(L"pw");
        const size_t first = room.add();
        room.send(first, connectHeader(id, "pw", 0));
        // Both of the first client's records are awaited before the second connects, which fixes
        // the numbers: the first is client 2 and the second client 3.
        room.pushed(first, 2);
        const size_t second = room.add();
        room.send(second, connectHeader(id, "pw", 1));
        const auto joined = parse<Structs::SessionConnectReply>(room.pushed(second, 2)[0]);
        // The session key has to be taken from the join reply, because a leave with any other
        // identity would be a violation and get no answer.
        const int key = joined.iSessionKey.Value();
        room.meetings.setLeaveNoticeFirst(c.noticeFirst);
        if (c.refused) {
            room.meetings.refuse(M::Request::Leave, {9, L"stay", L""});
        }
        room.send(second, "<SessionDisconnect>" + baseXml(id, key, 3) + "</SessionDisconnect>");
        // Two records are there from the join. A refusal adds its reply, making 3, and an accepted
        // leave adds a reply and a notice, making 4.
        room.pushed(second, c.refused ? 3 : 4);
        const auto roots = room.roots(second);
        int sessionId = 0, clientId = 0;
        if (c.refused) {
            EXPECT_EQ(roots.back(), "SessionDisconnectReply");
            const auto reply = parse<Structs::SessionDisconnectReply>(room.records(second).back());
            EXPECT_FALSE(reply.base.Value().bSuccess.Value());
            EXPECT_EQ(reply.base.Value().iErrorCode.Value(), 9);
            EXPECT_TRUE(room.meetings.membership(second, sessionId, clientId));
            // The client that stayed has just its own join's records, so a refused leave is not
            // announced to anyone else.
            EXPECT_EQ(room.records(first).size(), 2u);
            continue;
        }
        const std::vector<std::string> expected =
            c.noticeFirst ? std::vector<std::string>{"SessionNotification", "SessionDisconnectReply"}
                          : std::vector<std::string>{"SessionDisconnectReply", "SessionNotification"};
        EXPECT_EQ(std::vector<std::string>(roots.end() - 2, roots.end()), expected);
        const auto pushed = room.records(second);
        // Positions 0 and 1 belong to the join, so the leave's pair sits at 2 and 3 and swaps
        // places with the notice order.
        EXPECT_EQ(parse<Structs::SessionNotification>(pushed[c.noticeFirst ? 2 : 3]).code.Value(), 1);
        EXPECT_TRUE(parse<Structs::SessionDisconnectReply>(pushed[c.noticeFirst ? 3 : 2]).base.Value().bSuccess.Value());
        const auto left = parse<Structs::ClientLeftNotification>(room.pushed(first, 3).back());
        EXPECT_EQ(left.idClient.Value(), 3);
        EXPECT_FALSE(room.meetings.membership(second, sessionId, clientId));
        size_t cursor = 0;
        // Both admissions come first and the departure after them, with client 3 listed as gone
        // once.
        EXPECT_EQ(memberChanges(room.meetings, cursor), (std::vector<std::string>{"+2", "+3", "-3"}));
        EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
    }
}

// A server nobody watches keeps no member changes: a long-running one would
// hold the last 65,536 of them for no one.
TEST(LoopbackMeetings, MemberChangesAreKeptOnlyWhileAWatcherAsks)
{
    Room room;
    // This join happens before anyone asks for changes, so it must not turn up later.
    openAndJoin(room);
    size_t cursor = 0;
    std::vector<LoopbackSessionMeetings::MemberChange> changes;
    EXPECT_FALSE(room.meetings.memberChangesFrom(cursor, changes));
    EXPECT_TRUE(changes.empty());
    room.meetings.keepMemberChanges(true);
    openAndJoin(room);
    // Each session numbers its own clients, so the new creator is client 1 again. The single "+1"
    // shows that the earlier join was not kept.
    EXPECT_EQ(memberChanges(room.meetings, cursor), (std::vector<std::string>{"+1"}));
    room.meetings.keepMemberChanges(false);
    openAndJoin(room);
    // With keeping switched off again, the call reports false and leaves the output empty even
    // though another client has just joined.
    EXPECT_FALSE(room.meetings.memberChangesFrom(cursor, changes));
    EXPECT_TRUE(changes.empty());
}

// Each record names a session, a key and a client, and all of them must match what the server gave
// that link. The deltas shift one or all of them; the last row shifts none and shows the same
// record being accepted.
TEST(LoopbackMeetings, ABaseThatIsNotTheGivenIdentityIsAViolation)
{
    struct Case {
        const char* root;
        int sessionDelta, keyDelta, clientDelta;
    };
    const Case cases[] = {{"SessionDisconnect", 1, 0, 0},      {"SessionClose", 0, 1, 0},
                          {"SessionSetPassword", 0, 0, 1},     {"SessionTunnelConnected", 1, 1, 1},
                          {"SessionDisconnect", 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.sessionDelta + c.keyDelta + c.clientDelta));
        Room room;
        const Opened creator = openAndJoin(room);
        const bool right = c.sessionDelta == 0 && c.keyDelta == 0 && c.clientDelta == 0;
        room.send(creator.link, std::string("<") + c.root + ">" +
                                    baseXml(creator.id + c.sessionDelta, creator.key + c.keyDelta,
                                            1 + c.clientDelta) +
                                    "</" + c.root + ">");
        EXPECT_EQ(room.meetings.violations().size(), right ? 0u : 1u);
        // A record with a foreign identity changes nothing and gets no answer.
        EXPECT_EQ(room.records(creator.link).size(), right ? 5u : 3u);
    }
    // From a link in no session at all.
    Room room;
    const size_t link = room.add();
    // A link that never joined has been given no identity, so whatever numbers it names are a
    // violation.
    room.send(link, "<SessionTunnelConnected>" + baseXml(1, 2, 3) + "</SessionTunnelConnected>");
    EXPECT_EQ(room.meetings.violations().size(), 1u);
}

TEST(LoopbackMeetings, CloseAnswersTheCloserThenEndsEveryMember)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        Room room;
        room.meetings.keepMemberChanges(true);
        const Opened creator = openAndJoin(room);
        const size_t second = room.add();
        room.send(second, connectHeader(creator.id, "pw", 1));
        const auto request = parse<Structs::ClientRequestingJoin>(room.pushed(creator.link, 4).back());
        // An empty key text still admits the second client: the permit's arrival is what lets the
        // join go on.
        room.send(creator.link, permitHeader(creator.id, creator.key, 1, request.identifier.Value(), ""));
        room.pushed(second, 2);
        if (refused) {
            room.meetings.refuse(M::Request::Close, {4, L"not yours", L""});
        }
        // The second client sends the close, not the creator, which shows that any member may end
        // the session unless the server refuses.
        room.send(second, "<SessionClose>" + baseXml(creator.id, creator.key, 2) + "</SessionClose>");
        if (refused) {
            const auto reply = parse<Structs::SessionCloseReply>(room.pushed(second, 3).back());
            EXPECT_FALSE(reply.base.Value().bSuccess.Value());
            EXPECT_EQ(reply.base.Value().iErrorCode.Value(), 4);
            EXPECT_TRUE(room.meetings.session(creator.id).has_value());
            continue;
        }
        // After the join's two records the closer gets the close reply, then code 2, then code 1.
        // The reply must come first.
        const auto closer = room.pushed(second, 5);
        EXPECT_EQ(room.roots(second), (std::vector<std::string>{"SessionConnectReply", "SessionNotification",
                                                                 "SessionCloseReply", "SessionNotification",
                                                                 "SessionNotification"}));
        EXPECT_EQ(parse<Structs::SessionNotification>(closer[3]).code.Value(), 2);
        EXPECT_EQ(parse<Structs::SessionNotification>(closer[4]).code.Value(), 1);
        // The creator had 4 records: three from opening and joining and the request to admit the
        // second client. Codes 2 and 1 follow at positions 4 and 5, with no close reply, since it
        // asked for none.
        const auto other = room.pushed(creator.link, 6);
        EXPECT_EQ(parse<Structs::SessionNotification>(other[4]).code.Value(), 2);
        EXPECT_EQ(parse<Structs::SessionNotification>(other[5]).code.Value(), 1);
        EXPECT_FALSE(room.meetings.session(creator.id).has_value());
        // The close takes every member: each is gone, once.
        size_t cursor = 0;
        EXPECT_EQ(memberChanges(room.meetings, cursor), (std::vector<std::string>{"+1", "+2", "-1", "-2"}));
        // The first read moved the cursor to the end, so an empty second read means no member was
        // reported gone twice.
        EXPECT_EQ(memberChanges(room.meetings, cursor), std::vector<std::string>());
        EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
    }
}

TEST(LoopbackMeetings, ACountedRefusalRefusesThatManyRequests)
{
    Room room;
    const Opened creator = openAndJoin(room, "old");
    // The last value is how many requests to refuse. Of the three changes, "a" and "b" are turned
    // down and "c" goes through, so "c" is what the server keeps.
    M::Refusal twice{3, L"no", L"", 2};
    room.meetings.refuse(M::Request::Password, twice);
    std::vector<bool> results;
    for (const char* pwd : {"a", "b", "c"}) {
        room.send(creator.link, "<SessionSetPassword>" + baseXml(creator.id, creator.key, 1) + "<pwd>" + pwd +
                                    "</pwd></SessionSetPassword>");
        // The last record is read without asking for a count, so this relies on the reply being
        // there when send returns.
        results.push_back(parse<Structs::SessionSetPasswordReply>(room.records(creator.link).back())
                              .base.Value()
                              .bSuccess.Value());
    }
    EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(room.meetings.session(creator.id)->password, L"c");
}

TEST(LoopbackMeetings, PasswordChangesAreKeptUnlessRefused)
{
    Room room;
    const Opened creator = openAndJoin(room, "old");
    // Sends one password change as the creator, client 1, and hands back the reply so each step
    // can check its outcome next to what the server kept.
    const auto change = [&](const std::string& pwd) {
        room.send(creator.link, "<SessionSetPassword>" + baseXml(creator.id, creator.key, 1) + "<pwd>" + pwd +
                                    "</pwd></SessionSetPassword>");
        return parse<Structs::SessionSetPasswordReply>(room.records(creator.link).back());
    };
    EXPECT_TRUE(change("new").base.Value().bSuccess.Value());
    EXPECT_EQ(room.meetings.session(creator.id)->password, L"new");
    room.meetings.refuse(M::Request::Password, {3, L"too short", L""});
    const auto refused = change("x");
    EXPECT_FALSE(refused.base.Value().bSuccess.Value());
    EXPECT_EQ(refused.base.Value().iErrorCode.Value(), 3);
    // The refused "x" left the earlier accepted password in place.
    EXPECT_EQ(room.meetings.session(creator.id)->password, L"new");
    // A join now needs the password the server kept.
    const size_t other = room.add();
    // The creator's original password no longer opens the session, so joins are checked against
    // the current one and not the one sent at opening.
    room.send(other, connectHeader(creator.id, "old", 1));
    EXPECT_FALSE(parse<Structs::SessionConnectReply>(room.pushed(other, 1)[0]).base.Value().bSuccess.Value());
}

// The notice is sent twice on purpose: it is counted each time, and the creator's 3 records stay 3
// because it gets no reply.
TEST(LoopbackMeetings, TunnelNoticesAreCounted)
{
    Room room;
    const Opened creator = openAndJoin(room);
    for (int i = 0; i < 2; ++i) {
        room.send(creator.link, "<SessionTunnelConnected>" + baseXml(creator.id, creator.key, 1) +
                                    "</SessionTunnelConnected>");
    }
    // The creator is the sole member, so it is the entry at index 0.
    EXPECT_EQ(room.meetings.session(creator.id)->members.at(0).tunnelNotices, 2u);
    EXPECT_EQ(room.records(creator.link).size(), 3u);
}

// Covers the switches that let a test disturb the stream to a client: holding a record back,
// sending the last one again, and pushing notifications with arbitrary codes.
TEST(LoopbackMeetings, WithheldRepeatedAndScriptedRecords)
{
    Room room;
    room.meetings.withhold("SessionConnectReply", true);
    const int id = room.meetings.openSession(L"pw");
    const size_t link = room.add();
    room.send(link, connectHeader(id, "pw"));
    // The acceptance is withheld with the notification that follows it.
    EXPECT_TRUE(room.records(link).empty());
    room.meetings.withhold("SessionConnectReply", false);
    // The withheld reply never went out, so there is nothing of that name to repeat and the call
    // reports false.
    EXPECT_FALSE(room.meetings.repeatLast(link, "SessionConnectReply"));
    // The same link joins again, and this time the reply and its notification come through.
    room.send(link, connectHeader(id, "pw"));
    room.pushed(link, 2);
    EXPECT_TRUE(room.meetings.repeatLast(link, "SessionConnectReply"));
    // The codes go out as given, including the negative one; the server does not filter them.
    for (int code : {0, 3, 99, -1}) {
        room.meetings.notify(link, code);
    }
    // Two records from the join, one repeat and four notifications make 7. The repeat is at
    // position 2 and the codes 0, 3, 99 and -1 are at 3 to 6.
    const auto pushed = room.pushed(link, 7);
    EXPECT_EQ(pushed[2], pushed[0]);
    EXPECT_EQ(parse<Structs::SessionNotification>(pushed[5]).code.Value(), 99);
    EXPECT_EQ(parse<Structs::SessionNotification>(pushed[6]).code.Value(), -1);
    // A repeated join keeps its client id.
    EXPECT_EQ(parse<Structs::SessionConnectReply>(pushed[0]).iClientId.Value(), 2);
}

// A join that waits on a holder must not hang when that holder goes. It is accepted, but without a
// key, as nobody is left to wrap one.
TEST(LoopbackMeetings, AHolderThatLeavesLetsTheWaitingJoinGoOnWithoutAKey)
{
    Room room;
    const Opened creator = openAndJoin(room);
    const size_t second = room.add();
    room.send(second, connectHeader(creator.id, "pw", 1));
    // The request has to reach the creator before it leaves; otherwise the join might not yet be
    // waiting on it and the case would not arise.
    room.pushed(creator.link, 4);
    EXPECT_TRUE(room.records(second).empty());
    room.send(creator.link, "<SessionDisconnect>" + baseXml(creator.id, creator.key, 1) + "</SessionDisconnect>");
    const auto reply = parse<Structs::SessionConnectReply>(room.pushed(second, 2)[0]);
    EXPECT_TRUE(reply.base.Value().bSuccess.Value());
    EXPECT_EQ(narrowText(reply.strAESEncrypted.Value()), "");
    // The entry must be cleared along with the reply, or the join would still count as waiting
    // after it was accepted.
    EXPECT_EQ(room.meetings.relayStats().waiting, 0u);
}

}  // namespace
