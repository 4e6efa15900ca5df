// Opening, joining, leaving and closing sessions over the real packager and
// TCP transporters against the loopback server's meetings: the states and
// results each client reports, the records the server received (checked
// against text written out by hand), the key relayed between clients, and
// what a client does with refusals, replies out of place and drops.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature, GCC through the macro tested below.
// Both end in the same switch, which heapInUse() uses to pick its counter.
#define KMO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KMO_ASAN 1
#endif
#ifdef KMO_ASAN
// The sanitizer runtime's count of live heap bytes (its header ships with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "FComStructs.h"
#include "FEncCryptAes.h"
#include "FEncStruct.h"
#include "session_meetings_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using M = LoopbackSessionMeetings;

// The participant events are the participants tests' business: these
// follow the meetings alone.
std::vector<std::string> events(const FComSessionTestDriver& session)
{
    // Keeps the order of the remaining events, since most tests compare the whole list. The space
    // at the end of each prefix limits the filter to exactly those event names.
    std::vector<std::string> out;
    for (const std::string& event : session.recordsWithPrefix("Event:")) {
        if (event.rfind("Event:ClientJoined ", 0) != 0 && event.rfind("Event:ClientUpdated ", 0) != 0 &&
            event.rfind("Event:ClientLeft ", 0) != 0) {
            out.push_back(event);
        }
    }
    return out;
}

// Gives the same lowercase text form as the server's helper, so a client key can be placed in an
// expected record.
std::string hexOf(const TFBinary<unsigned char>& bytes)
{
    return M::hexOf(M::Bytes(bytes.Data(), bytes.Data() + bytes.Size()));
}

// Spells out the identity element that most records sent inside a session begin with, so that the
// expected text does not come from the code under test.
std::string baseXml(int session, int key, int client)
{
    return "<base><iSession>" + std::to_string(session) + "</iSession><iSessionKey>" + std::to_string(key) +
           "</iSessionKey><iClientId>" + std::to_string(client) + "</iClientId></base>";
}

// The position of the first record equal to text; the size when none.
size_t at(const std::vector<std::string>& records, const std::string& text)
{
    // A missing record ranks behind every record that is present. In EXPECT_LT(at(a), at(b)) a
    // missing a therefore always fails, while a missing b goes unnoticed unless another check
    // covers it.
    return static_cast<size_t>(std::find(records.begin(), records.end(), text) - records.begin());
}

// Opens a session and follows the join the creator sends by itself, first through the events and
// then through the records the server received.
TEST(SessionMeetings, CreatorOpensAndJoinsAtOnce)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    creator.session->clearRecords();
    const int id = room.open(creator);
    ASSERT_GE(id, 10000);
    ASSERT_TRUE(creator.session->waitForRecord("Event:OperationResult 16 0 JOIN request succeeded", 20000));
    EXPECT_TRUE(creator.session->isCreator());
    EXPECT_EQ(creator.session->ClientId(), 1);
    EXPECT_EQ(events(*creator.session),
              (std::vector<std::string>{"Event:StateChange 25", "Event:OperationResult 4 0 OPEN request succeeded",
                                        "Event:OperationResult 16 0 JOIN request succeeded",
                                        "Event:StateChange 40"}));
    // The join went out before the opened hook and the open result.
    const auto records = creator.session->records();
    // The 25 is the state at the moment of the hook: the creator is already joining when it learns
    // that the session is open.
    const std::string opened = "Hook:onSessionOpened " + std::to_string(id) + " 25";
    EXPECT_LT(at(records, "Event:StateChange 25"), at(records, opened));
    EXPECT_LT(at(records, opened), at(records, "Event:OperationResult 4 0 OPEN request succeeded"));

    // What the server received, written out from the record tables.
    ASSERT_TRUE(room.waitReceived(creator.link, "SessionConnect"));
    // A plain session says false and sends an all-zero service GUID;
    // RemoteAccessSessionSaysSoWhenItOpens has the counterpart.
    EXPECT_EQ(room.received(creator.link, "SessionOpen"),
              std::vector<std::string>{
                  "<SessionOpen><strVersion>4.1</strVersion><strClientVersion>3.30.0001</strClientVersion>"
                  "<iMaxClients>25</iMaxClients><strSessionPassword>pw</strSessionPassword>"
                  "<bIsRemoteEdition>false</bIsRemoteEdition>"
                  "<guidREService>{00000000-0000-0000-0000-000000000000}</guidREService>"
                  "<iEncryptionType>1</iEncryptionType></SessionOpen>"});
    // Built in pieces because the session number, the public key and the country differ from run
    // to run.
    std::string connect = "<SessionConnect><iSessionId>" + std::to_string(id) +
                          "</iSessionId><strSessionPassword>pw</strSessionPassword>"
                          "<strSessionUsername>creator</strSessionUsername><strVersion>4.1</strVersion>"
                          "<strClientVersion>3.30.0001</strClientVersion>"
                          "<bOmitOptionalUpdate>true</bOmitOptionalUpdate><strRSAPK>" +
                          hexOf(creator.session->PublicKey()) +
                          "</strRSAPK><bJoinAsMaster>false</bJoinAsMaster>";
    const std::string country = narrowText(creator.session->SettingsText());
    // The element is left out when there is no country, not sent empty, so the expected text has
    // to do the same.
    if (!country.empty()) {
        connect += "<strCountryID>" + country + "</strCountryID>";
    }
    EXPECT_EQ(room.received(creator.link, "SessionConnect"), std::vector<std::string>{connect + "</SessionConnect>"});
}

// Linux lists one directory per thread of the process under this path, named by thread id. The two
// entries starting with a dot are not threads.
size_t threadCount()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// Bytes of the heap in use by the program.
size_t heapInUse()
{
#ifdef KMO_ASAN
    // The sanitizer replaces malloc, so the C library's own statistics would not describe the
    // program's allocations in such a build.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Counts allocated bytes and leaves out free memory the allocator is holding, so a freed block
    // does not look like a leak.
    return mallinfo2().uordblks;
#endif
}

// What one tunnel's encrypting stream makes, read through another's
// decrypting stream.
std::string throughTunnels(const MeetingClient& from, const MeetingClient& to, const std::string& plain)
{
    // The text comes back unchanged only if both tunnels have the same key, without the test
    // having to look at the key. Failures are returned as marker texts, so the comparison in the
    // caller shows which step went wrong.
    const auto encoder = from.tunnel->Encryptor();
    const auto decoder = to.tunnel->Decryptor();
    if (!encoder || !decoder) {
        return "<no streams>";
    }
    long count = 0;
    if (encoder->write(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<long>(plain.size()),
                       count) != 0) {
        return "<write refused>";
    }
    // The texts passed in are a few characters long; a longer one would need a loop over write and
    // read.
    unsigned char cipher[4096];
    long cipherCount = 0;
    encoder->read(cipher, sizeof cipher, cipherCount);
    decoder->write(cipher, cipherCount, count);
    unsigned char out[4096];
    long outCount = 0;
    decoder->read(out, sizeof out, outCount);
    // A negative count from the read becomes an empty string instead of a huge size.
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(std::max(outCount, 0L)));
}

// A creator in 40 and a second client joined by number and password.
struct Pair {
    // The clients belong to the room, so a Pair must not be used after its room is gone.
    MeetingClient* creator = nullptr;
    MeetingClient* second = nullptr;
    int id = 0;
};

// The creator connects and joins first, which makes it client 1 and the second one client 2;
// several expected records depend on that. The checks are EXPECT because gtest's ASSERT cannot be
// used in a function that returns a value.
Pair openPair(MeetingRoom& room)
{
    Pair out;
    out.creator = &room.connect();
    out.id = room.open(*out.creator);
    EXPECT_GT(out.id, 0);
    out.second = &room.connect();
    EXPECT_TRUE(room.join(*out.second, out.id));
    return out;
}

TEST(SessionMeetings, SecondClientJoinsWithTheKeyOfTheCreatorsPermit)
{
    MeetingRoom room;
    M::JoinScript script;
    // Set to false so that the value can be recognised in the creator's permit further down.
    script.useDirect = false;
    room.meetings.setJoinScript(script);
    const Pair pair = openPair(room);
    EXPECT_FALSE(pair.second->session->isCreator());
    EXPECT_EQ(pair.second->session->ClientId(), 2);
    EXPECT_EQ(pair.second->session->SessionId().iSessionId, pair.id);
    EXPECT_EQ(pair.second->session->SessionId().iSessionKey, pair.creator->session->SessionId().iSessionKey);
    // One request for two joins: the creator's own join is not relayed to anybody, only the second
    // client's is.
    const M::RelayStats stats = room.meetings.relayStats();
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.permits, 1u);
    EXPECT_EQ(stats.waiting, 0u);

    // The permit as the server received it: the creator's identity, the
    // request's identifier, 128 key bytes in hexadecimal, the direct flag.
    ASSERT_TRUE(room.waitReceived(pair.creator->link, "ClientPermitJoin"));
    const std::string permit = room.received(pair.creator->link, "ClientPermitJoin").at(0);
    const std::string head = "<ClientPermitJoin>" +
                             baseXml(pair.id, pair.creator->session->SessionId().iSessionKey, 1) +
                             "<identifier>1</identifier><strAESEncrypted>";
    const std::string tail = "</strAESEncrypted><bUseDirect>false</bUseDirect></ClientPermitJoin>";
    // 128 bytes make 256 hexadecimal digits, so the exact length is known although the encrypted
    // key itself changes with each run.
    ASSERT_EQ(permit.size(), head.size() + 256 + tail.size()) << permit;
    EXPECT_EQ(permit.substr(0, head.size()), head);
    EXPECT_EQ(permit.substr(permit.size() - tail.size()), tail);
    const std::string hex = permit.substr(head.size(), 256);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;

    // Both tunnels hold streams over the same key.
    EXPECT_EQ(throughTunnels(*pair.creator, *pair.second, "hello"), "hello");
    EXPECT_EQ(throughTunnels(*pair.second, *pair.creator, "back"), "back");
}

// The server option switches client-to-client encryption off for the room. The absence shows as
// null streams, not as streams that pass data through.
TEST(SessionMeetings, SemiEncryptionGivesNeitherClientStreams)
{
    MeetingRoom room("kmo.server.semiencryption=true;");
    const Pair pair = openPair(room);
    for (const MeetingClient* client : {pair.creator, pair.second}) {
        EXPECT_FALSE(client->session->UseClient2ClientEncryption());
        EXPECT_FALSE(client->tunnel->Encryptor());
        EXPECT_FALSE(client->tunnel->Decryptor());
    }
    // The creator still answered the request, with no key.
    ASSERT_TRUE(room.waitReceived(pair.creator->link, "ClientPermitJoin"));
    // The key element is missing altogether, not present with an empty value.
    EXPECT_EQ(room.received(pair.creator->link, "ClientPermitJoin").at(0).find("strAESEncrypted"),
              std::string::npos);
}

TEST(SessionMeetings, AKeyTheServerHoldsReachesTheJoinersTunnel)
{
    MeetingRoom room;
    // The server opens this session itself, with no creator connected, so nobody could answer a
    // relayed request and the key has to come from the server.
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& client = room.connect();
    ASSERT_TRUE(room.join(client, id));
    const M::Bytes key = room.meetings.session(id)->serverKey;
    // The test encrypts with the server's own copy of the key. The client's decryptor returns the
    // text only if the join delivered the same bytes.
    FEncCryptAesEncStream encoder(false, key.data(), static_cast<long>(key.size()), nullptr);
    const std::string plain = "made in the server's key";
    long count = 0;
    ASSERT_EQ(encoder.write(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<long>(plain.size()),
                            count),
              0);
    unsigned char cipher[256];
    long cipherCount = 0;
    encoder.read(cipher, sizeof cipher, cipherCount);
    const auto decoder = client.tunnel->Decryptor();
    ASSERT_TRUE(decoder);
    decoder->write(cipher, cipherCount, count);
    unsigned char out[256];
    long outCount = 0;
    decoder->read(out, sizeof out, outCount);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(std::max(outCount, 0L))), plain);
}

TEST(SessionMeetings, AnUnusableKeyFromAnOlderCreatorRefusesAllData)
{
    using F = M::KeyFault;
    for (F fault : {F::Empty, F::Corrupt, F::WrongSize}) {
        SCOPED_TRACE(static_cast<int>(fault));
        MeetingRoom room;
        M::JoinScript script;
        // With this creator version an unusable key does not end the join, so the client gets as
        // far as having a tunnel to test. CreatorVersionDecidesWhetherAMissingKeyIsFatal covers
        // where that changes.
        script.appVersion = L"3.10.0100";
        room.meetings.setJoinScript(script);
        room.meetings.setKeyFault(fault);
        const int id = room.meetings.openSession(L"pw");
        MeetingClient& client = room.connect();
        ASSERT_TRUE(room.join(client, id));
        EXPECT_EQ(client.session->countOf("Event:OperationResult 16 0 JOIN request succeeded"), 1u);
        const auto encoder = client.tunnel->Encryptor();
        const auto decoder = client.tunnel->Decryptor();
        // The streams must exist here. Null streams are what a session without client-to-client
        // encryption has, and a client with a bad key must not look like one of those.
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(decoder);
        const unsigned char data[32] = {1, 2, 3};
        long count = 0;
        // Nothing may go out: the encryptor reports an error instead of accepting the bytes.
        EXPECT_NE(encoder->write(data, sizeof data, count), 0);
        decoder->write(data, sizeof data, count);
        unsigned char out[64];
        long outCount = 0;
        decoder->read(out, sizeof out, outCount);
        // The decryptor takes the write but hands nothing on.
        EXPECT_LE(outCount, 0);
        EXPECT_EQ(client.book->linesStarting("SessionManager", "Client-to-client key unusable").size(), 1u);
    }
}

TEST(SessionMeetings, JoinReplyFieldsReachTheSession)
{
    MeetingRoom room;
    M::JoinScript script;
    script.maxSendBuffer = 12345;
    script.clientUrl = L"http://127.0.0.1/client/";
    // Left empty on purpose: the reply has to replace the value set before the join even with an
    // empty one.
    script.webclientUrl = L"";
    script.sessioninfoUrl = L"http://127.0.0.1/info/";
    script.customerFields = {L"one", L"two", L"", L"four", L"five"};
    script.createTime = FTime(2020, 1, 1, 0, 0, 0, 0);
    script.joinTime = FTime(2020, 1, 1, 1, 0, 0, 0);
    room.meetings.setJoinScript(script);
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& client = room.connect();
    // Placeholders that differ from the reply, so that a field which was never stored would be
    // noticed.
    client.session->setUrlBases(L"x", L"y", L"z");
    ASSERT_TRUE(room.join(client, id));
    EXPECT_EQ(narrowText(client.session->getClientUrlBase()), "http://127.0.0.1/client/");
    EXPECT_EQ(narrowText(client.session->getWebclientUrlBase()), "");
    EXPECT_EQ(narrowText(client.session->getSessioninfoUrlBase()), "http://127.0.0.1/info/");
    const std::vector<std::string> fields = {"one", "two", "", "four", "five"};
    for (int i = 1; i <= 5; ++i) {
        // CustomerField() counts from 1, the vector from 0. The empty third field also shows that
        // a gap does not shift the later ones.
        EXPECT_EQ(narrowText(client.session->CustomerField(i)), fields[static_cast<size_t>(i - 1)]) << i;
    }
    EXPECT_EQ(client.book->linesStarting("SessionManager", "<SessionOpenReply> CustomerField 2").size(), 1u);
    EXPECT_EQ(client.session->MaxBufferSize(), 12345u);
    // Right after the join nothing takes up the send buffer, so the free size equals the maximum
    // from the reply.
    EXPECT_EQ(client.session->AvailableBufferSize(), 12345);
    // An hour between the session's creation and the join, plus the local time since.
    const int64_t local = client.session->SessionTimeLocal();
    const int64_t age = client.session->SessionTime();
    EXPECT_GE(local, 0);
    EXPECT_NEAR(static_cast<double>(age - local), 3600000.0, 1000.0);
}

TEST(SessionMeetings, RemoteAccessSessionSaysSoWhenItOpens)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    // Groups of equal digits make it easy to see in the expected text that every field lands in
    // its place.
    const FGUID host(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
    // Both settings go in before the open, because the SessionOpen record is built from them at
    // that point.
    creator.session->IsRESession(true);
    creator.session->REClientGUID(host);
    ASSERT_GT(room.open(creator), 0);
    EXPECT_EQ(room.received(creator.link, "SessionOpen"),
              std::vector<std::string>{
                  "<SessionOpen><strVersion>4.1</strVersion><strClientVersion>3.30.0001</strClientVersion>"
                  "<iMaxClients>25</iMaxClients><strSessionPassword>pw</strSessionPassword>"
                  "<bIsRemoteEdition>true</bIsRemoteEdition>"
                  "<guidREService>{11111111-2222-3333-4444-555555555555}</guidREService>"
                  "<iEncryptionType>1</iEncryptionType></SessionOpen>"});
}

TEST(SessionMeetings, FastTunnelConnectedOrNot)
{
    // Runs the same join twice, changing only what the scripted tunnel answers to the connect
    // attempt.
    for (bool connects : {true, false}) {
        SCOPED_TRACE(connects);
        MeetingRoom room;
        M::JoinScript script;
        script.fastTunnelServer = L"127.0.0.1";
        script.fastTunnelPort = 5999;
        script.fastTunnelGuid = FGUID(0xaaaaaaaau, 0xbbbb, 0xcccc, 0xdddd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);
        room.meetings.setJoinScript(script);
        const int id = room.meetings.openSession(L"pw");
        MeetingClient& client = room.connect();
        client.tunnel->scriptFastTunnel(connects);
        // Calls join() directly, without the room's helper, because in the second round the client
        // never gets online.
        ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
        if (connects) {
            ASSERT_TRUE(room.waitReceived(client.link, "SessionTunnelConnected"));
            const auto calls = client.tunnel->calls();
            const size_t connect = at(calls, "connectFastTunnel 127.0.0.1 5999 10000");
            // Has to be checked first: for a missing call at() gives the size, and the comparison
            // with connect + 1 would mean nothing.
            ASSERT_LT(connect, calls.size());
            // Forwarding is switched as the very next call on the tunnel, with nothing in between.
            EXPECT_EQ(at(calls, "setDataForwarding 0"), connect + 1);
            ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
            EXPECT_EQ(room.meetings.session(id)->members.at(0).tunnelNotices, 1u);
        } else {
            // A fast tunnel that cannot be reached ends the whole connection: the client goes to 2
            // and sends the server no notice.
            ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
            EXPECT_EQ(room.received(client.link, "SessionTunnelConnected").size(), 0u);
        }
    }
}

TEST(SessionMeetings, JoinRefusalsReportTheServersCode)
{
    struct Case {
        int code;
        std::vector<std::string> events;
    };
    // The error event repeats the server's code, but the operation result may not be 0, since that
    // reads as success. A refusal with code 0 is therefore reported as -1, while 5 is passed on
    // unchanged.
    const Case cases[] = {
        {0,
         {"Event:StateChange 25", "Event:StateChange 41", "Event:StateChange 24", "Event:Error 16 0 refused",
          "Event:OperationResult 16 -1 JOIN request has failed (rejected by server)"}},
        {5,
         {"Event:StateChange 25", "Event:StateChange 41", "Event:StateChange 24", "Event:Error 16 5 refused",
          "Event:OperationResult 16 5 JOIN request has failed (rejected by server)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        MeetingRoom room;
        const int id = room.meetings.openSession(L"pw");
        room.meetings.refuse(M::Request::Join, {c.code, L"refused", L""});
        MeetingClient& client = room.connect();
        client.session->clearRecords();
        ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
        // The operation result is the last event of a refusal, so the list is complete once it has
        // appeared.
        ASSERT_TRUE(client.session->waitForPrefix("Event:OperationResult 16", 20000));
        EXPECT_EQ(events(*client.session), c.events);
        EXPECT_EQ(client.session->State(), S::StateOffline);
    }
}

// Code 6 with an address is a refusal of its own kind: the client goes back to 24 as for any
// other, but raises the update event in place of the error and the operation result.
TEST(SessionMeetings, UpdateRequiredRaisesTheAddressWithoutAResult)
{
    struct Case {
        const wchar_t* url;
        std::string expected;
    };
    const Case cases[] = {{L"http://127.0.0.1/u.dmg", "http://127.0.0.1/u.dmg"},
                          {L"https://127.0.0.1/u.dmg", "https://127.0.0.1/u.dmg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        MeetingRoom room;
        const int id = room.meetings.openSession(L"pw");
        room.meetings.refuse(M::Request::Join, {6, L"too old", c.url});
        MeetingClient& client = room.connect();
        client.session->clearRecords();
        ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
        ASSERT_TRUE(client.session->waitForPrefix("Event:SessionUpdateRequired", 20000));
        EXPECT_EQ(events(*client.session),
                  (std::vector<std::string>{"Event:StateChange 25", "Event:StateChange 41", "Event:StateChange 24",
                                            "Event:SessionUpdateRequired " + c.expected}));
    }
}

TEST(SessionMeetings, LeaveEndsOnNotificationOneWhicheverComesFirst)
{
    // The server answers a leave with a reply and a notification, and the client has to cope with
    // either order.
    for (bool noticeFirst : {false, true}) {
        SCOPED_TRACE(noticeFirst);
        MeetingRoom room;
        const Pair pair = openPair(room);
        room.meetings.setLeaveNoticeFirst(noticeFirst);
        MeetingClient& second = *pair.second;
        second.session->clearRecords();
        ASSERT_TRUE(second.session->leave());
        ASSERT_TRUE(second.session->waitForPrefix("Event:OperationResult 32", 20000));
        // Both records are waited for because the loop changes which of them comes last.
        ASSERT_TRUE(second.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
        // The state 24 and the closure belong to the notification, the result to the reply. When
        // the notice comes first the client is already offline as the reply arrives, and the leave
        // must still be reported as a success.
        const std::vector<std::string> expected =
            noticeFirst ? std::vector<std::string>{"Event:StateChange 41", "Event:StateChange 24",
                                                   "Event:Closure 1 1 Session closed",
                                                   "Event:OperationResult 32 0 LEAVE request succeeded"}
                        : std::vector<std::string>{"Event:StateChange 41",
                                                   "Event:OperationResult 32 0 LEAVE request succeeded",
                                                   "Event:StateChange 24", "Event:Closure 1 1 Session closed"};
        EXPECT_EQ(events(*second.session), expected);
        EXPECT_EQ(second.session->State(), S::StateOffline);
        // The session data is released.
        EXPECT_EQ(second.session->SessionId().iSessionId, 0);
        EXPECT_EQ(second.session->ClientId(), 0);
        ASSERT_TRUE(room.waitReceived(second.link, "SessionDisconnect"));
        // The key is read from the creator, since the second client has already released its own
        // copy.
        EXPECT_EQ(room.received(second.link, "SessionDisconnect"),
                  std::vector<std::string>{"<SessionDisconnect>" +
                                           baseXml(pair.id, pair.creator->session->SessionId().iSessionKey, 2) +
                                           "</SessionDisconnect>"});
        EXPECT_EQ(pair.creator->session->State(), S::StateOnline);
    }
}

TEST(SessionMeetings, RefusedLeaveReturnsToOnlineAndTheSessionGoesOn)
{
    MeetingRoom room;
    const Pair pair = openPair(room);
    // The last value limits the refusal to one request, which is why the second leave below
    // succeeds.
    room.meetings.refuse(M::Request::Leave, {9, L"stay", L"", 1});
    MeetingClient& second = *pair.second;
    second.session->clearRecords();
    ASSERT_TRUE(second.session->leave());
    ASSERT_TRUE(second.session->waitForPrefix("Event:OperationResult 32", 20000));
    // The client goes back to 40 before it reports the refusal. The code 9 appears in the error
    // event only; the result is -1, unlike a refused join, which passes a nonzero code on.
    EXPECT_EQ(events(*second.session),
              (std::vector<std::string>{"Event:StateChange 41", "Event:StateChange 40", "Event:Error 32 9 stay",
                                        "Event:OperationResult 32 -1 LEAVE request has failed (rejected by server)"}));
    EXPECT_EQ(second.session->State(), S::StateOnline);
    // Still a member: the second leave goes through.
    second.session->clearRecords();
    ASSERT_TRUE(second.session->leave());
    ASSERT_TRUE(second.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    EXPECT_EQ(second.session->State(), S::StateOffline);
}

TEST(SessionMeetings, CloseBringsEveryMemberOffline)
{
    MeetingRoom room;
    const Pair pair = openPair(room);
    // Read before the close, because the session data is released once the closure has arrived.
    const int key = pair.creator->session->SessionId().iSessionKey;
    pair.creator->session->clearRecords();
    pair.second->session->clearRecords();
    ASSERT_TRUE(pair.creator->session->close());
    for (MeetingClient* client : {pair.creator, pair.second}) {
        ASSERT_TRUE(client->session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
        EXPECT_EQ(client->session->State(), S::StateOffline);
    }
    // The creator asked for the close, so it passes through 41 and gets a result. The second
    // client did not ask and sees only the move offline and the closure.
    EXPECT_EQ(events(*pair.creator->session),
              (std::vector<std::string>{"Event:StateChange 41", "Event:OperationResult 8 0 CLOSE request succeeded",
                                        "Event:StateChange 24", "Event:Closure 1 1 Session closed"}));
    EXPECT_EQ(events(*pair.second->session),
              (std::vector<std::string>{"Event:StateChange 24", "Event:Closure 1 1 Session closed"}));
    EXPECT_EQ(room.received(pair.creator->link, "SessionClose"),
              std::vector<std::string>{"<SessionClose>" + baseXml(pair.id, key, 1) + "</SessionClose>"});
    // The server has dropped the session itself, not just its members.
    EXPECT_TRUE(room.meetings.sessionIds().empty());
}

TEST(SessionMeetings, RefusedPasswordChangeGivesTheOldPasswordBack)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    const int id = room.open(creator, L"old");
    ASSERT_GT(id, 0);
    const int key = creator.session->SessionId().iSessionKey;
    room.meetings.refuse(M::Request::Password, {3, L"no", L"", 1});
    // The refusal is held back until the new password has been read: it
    // would otherwise race the read.
    room.meetings.holdBack("SessionSetPasswordReply");
    // The new password counts locally as soon as it is sent. Only a refusal takes it back, so the
    // previous one has to be kept until the reply is in.
    ASSERT_TRUE(creator.session->setPassword(L"first"));
    EXPECT_EQ(narrowText(creator.session->getPassword()), "first");
    // Recorded as received once answered: the refusal is held by now.
    ASSERT_TRUE(room.waitReceived(creator.link, "SessionSetPassword"));
    ASSERT_EQ(room.meetings.release("SessionSetPasswordReply"), 1u);
    // The refusal is handled on its own time after the release, so the old value is polled for.
    ASSERT_TRUE(room.meetings.waitFor([&] { return narrowText(creator.session->getPassword()) == "old"; }));

    // Two changes in a row, the first refused: the second stays.
    room.meetings.refuse(M::Request::Password, {3, L"no", L"", 1});
    ASSERT_TRUE(creator.session->setPassword(L"a"));
    ASSERT_TRUE(creator.session->setPassword(L"b"));
    // Three in all: "first" from above, then "a" and "b".
    ASSERT_TRUE(room.waitReceived(creator.link, "SessionSetPassword", 3));
    ASSERT_TRUE(room.meetings.waitFor([&] { return room.meetings.pushed(creator.link).size() >= 6; }));
    // The replies are handled once a later echo comes back.
    ASSERT_TRUE(creator.session->sendEcho(77));
    ASSERT_TRUE(creator.session->waitForRecord("Event:EchoReplyReceived 77", 20000));
    EXPECT_EQ(narrowText(creator.session->getPassword()), "b");
    EXPECT_EQ(room.meetings.session(id)->password, L"b");
    EXPECT_EQ(room.received(creator.link, "SessionSetPassword").back(),
              "<SessionSetPassword>" + baseXml(id, key, 1) + "<pwd>b</pwd></SessionSetPassword>");
}

TEST(SessionMeetings, DropWithTheReconnectRefusedEndsDisconnected)
{
    enum class At { Joining, Online, Leaving };
    // Each round breaks the connection in a different state, and the outcome has to be the same.
    for (At where : {At::Joining, At::Online, At::Leaving}) {
        SCOPED_TRACE(static_cast<int>(where));
        MeetingRoom room;
        const int id = room.meetings.openSession(L"pw");
        MeetingClient& client = room.connect();
        if (where == At::Joining) {
            // Without the reply the client stays in joining, which gives the test a stable moment
            // to drop the link.
            room.meetings.withhold("SessionConnectReply", true);
            ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
            ASSERT_TRUE(room.waitReceived(client.link, "SessionConnect"));
            EXPECT_EQ(client.session->State(), S::StateJoining);
        } else {
            ASSERT_TRUE(room.join(client, id));
        }
        if (where == At::Leaving) {
            // Both are held back, because either one would move the client on from leaving before
            // the drop.
            room.meetings.withhold("SessionDisconnectReply", true);
            room.meetings.withhold("SessionNotification", true);
            ASSERT_TRUE(client.session->leave());
            ASSERT_TRUE(room.waitReceived(client.link, "SessionDisconnect"));
            EXPECT_EQ(client.session->State(), S::StateLeaving);
        }
        client.session->clearRecords();
        // After this the server no longer knows the client's link, so the attempt to come back to
        // it is turned down.
        room.server.forgetLinks();
        ASSERT_TRUE(client.session->waitForRecord("Event:ConnectionChange 9 -1 ", 20000));
        const auto seen = events(*client.session);
        // The last of the three is known to be there from the wait above. As at() ranks a missing
        // record last, the two comparisons together prove that all three are present and in this
        // order.
        EXPECT_LT(at(seen, "Event:ConnectionChange 6 -1 "), at(seen, "Event:StateChange 2"));
        EXPECT_LT(at(seen, "Event:StateChange 2"), at(seen, "Event:ConnectionChange 9 -1 "));
        EXPECT_EQ(client.session->State(), S::StateDisconnected);
        EXPECT_EQ(client.session->SessionId().iSessionId, 0);
        EXPECT_EQ(client.session->ClientId(), 0);
    }
}

TEST(SessionMeetings, WithheldJoinReplyKeepsJoiningUntilTheCallerGivesUp)
{
    MeetingRoom room;
    const int id = room.meetings.openSession(L"pw");
    room.meetings.withhold("SessionConnectReply", true);
    MeetingClient& client = room.connect();
    ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
    ASSERT_TRUE(room.waitReceived(client.link, "SessionConnect"));
    // An echo round trip: anything the server sent for the join came before it.
    ASSERT_TRUE(client.session->sendEcho(5));
    ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived 5", 20000));
    EXPECT_EQ(client.session->State(), S::StateJoining);
    // Nothing in the client ends the join by itself within this test; it is the caller's
    // disconnect that does.
    EXPECT_TRUE(client.session->disconnectServer());
    ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
    EXPECT_EQ(client.session->countOf("Event:StateChange 40"), 0u);
}

TEST(SessionMeetings, EveryNotificationCodeFromTheServer)
{
    struct Case {
        int code;
        const char* logLine;  // null: none
        const char* event;    // null: none
    };
    // Each row gives what one code may cause. Codes 6, 99 and -1 have neither line nor event: they
    // must be ignored without harm.
    const Case cases[] = {
        {0, "<SessionNotification> has notified a No-Op code which will be repeated immediately", nullptr},
        {2, "<SessionNotification> has notified, that the session has been closed", nullptr},
        {3, "<SessionNotification> has notified a buffer overflow warning", "Event:Closure -1 3 Buffer overflow"},
        {5, "<SessionNotification> has notified, that the running session has expired / timed out",
         "Event:Closure 5 5 Session expired"},
        {7, "<SessionNotification> has notified, that the local client was kicked by the server or master client",
         "Event:Closure 7 7 Client kicked"},
        {8, "<SessionNotification> has notified, that a joining client is performing autoupdate",
         "Event:ClientPerformingAutoupdate"},
        {9, nullptr, "Event:SessionFlushed true false"},
        {10, nullptr, "Event:SessionFlushed false true"},
        {6, nullptr, nullptr},
        {99, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    MeetingRoom room;
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& client = room.connect();
    ASSERT_TRUE(room.join(client, id));
    int echo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        client.session->clearRecords();
        // The book is not cleared between rows, so only lines from this index on belong to the
        // current code. The noop count works the same way.
        const size_t linesBefore = client.book->lines().size();
        const size_t noopsBefore = room.received(client.link, "SessionNoop").size();
        room.meetings.notify(client.link, c.code);
        // The echo reply is sent after the notification, so once it is back the notification has
        // been handled. That is what allows the test to say that a code caused nothing.
        ASSERT_TRUE(client.session->sendEcho(++echo));
        ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived " + std::to_string(echo), 20000));
        std::vector<std::string> notices;
        const auto lines = client.book->lines();
        for (size_t i = linesBefore; i < lines.size(); ++i) {
            if (lines[i].size() >= 2 && lines[i][0] == "SessionManager" &&
                lines[i][1].rfind("<SessionNotification>", 0) == 0) {
                notices.push_back(lines[i][1]);
            }
        }
        EXPECT_EQ(notices, c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>());
        std::vector<std::string> expected;
        if (c.event) {
            expected.push_back(c.event);
        }
        expected.push_back("Event:EchoReplyReceived " + std::to_string(echo));
        // The whole list is compared, so an extra event fails as well as a missing one.
        EXPECT_EQ(events(*client.session), expected);
        // Holds for 2, 5 and 7 too: these report or log an end of the session but leave the state
        // alone. Only code 1, tested after the loop, takes the client offline.
        EXPECT_EQ(client.session->State(), S::StateOnline);
        if (c.code == 0) {
            // Code 0 asks for a noop in return. It travels to the server separately from the echo,
            // so its arrival is polled for.
            EXPECT_TRUE(room.meetings.waitFor(
                [&] { return room.received(client.link, "SessionNoop").size() > noopsBefore; }));
        }
    }
    // Code 1 last: the client is out.
    client.session->clearRecords();
    room.meetings.notify(client.link, 1);
    ASSERT_TRUE(client.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    EXPECT_EQ(events(*client.session),
              (std::vector<std::string>{"Event:StateChange 24", "Event:Closure 1 1 Session closed"}));
}

TEST(SessionMeetings, CreatorVersionDecidesWhetherAMissingKeyIsFatal)
{
    struct Case {
        const wchar_t* version;
        bool fatal;
    };
    // The limit lies above 3.10.0100 and no higher than 3.20.0040. An empty version is treated
    // like an old creator, so a missing key is tolerated there.
    const Case cases[] = {{L"3.20.0040", true}, {L"4.0", true}, {L"3.10.0100", false}, {L"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatal);
        MeetingRoom room;
        M::JoinScript script;
        script.appVersion = c.version;
        room.meetings.setJoinScript(script);
        room.meetings.setKeyFault(M::KeyFault::Empty);
        const int id = room.meetings.openSession(L"pw");
        MeetingClient& client = room.connect();
        client.session->clearRecords();
        ASSERT_TRUE(client.session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
        if (c.fatal) {
            ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
            // The fatal case ends with a disconnect and gives the caller no join result, neither
            // success nor failure.
            EXPECT_TRUE(client.session->recordsWithPrefix("Event:OperationResult").empty());
            // The notice that follows the reply finds the client out of joining.
            EXPECT_EQ(client.session->countOf("Event:StateChange 40"), 0u);
            EXPECT_EQ(client.session->countOf("Hook:onSessionJoined"), 0u);
            // The move to 1024 has to come before the connection change with 256.
            EXPECT_LT(at(client.session->records(), "Event:StateChange 1024"),
                      at(client.session->records(), "Event:ConnectionChange 256 -1 "));
        } else {
            ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
            EXPECT_EQ(client.session->countOf("Event:OperationResult 16 0 JOIN request succeeded"), 1u);
        }
    }
}

TEST(SessionMeetings, ARelayedKeyThatIsNoKeyGetsAnEmptyPermit)
{
    MeetingRoom room;
    M::JoinScript script;
    script.useDirect = false;
    // A creator older than the consistency test: the joiner goes on with
    // what came.
    script.appVersion = L"3.10.0100";
    room.meetings.setJoinScript(script);
    // The key the server passes on to the creator is damaged, so the creator has nothing it could
    // encrypt the session key with.
    room.meetings.setCorruptRelayedKey(true);
    const Pair pair = openPair(room);
    ASSERT_TRUE(room.waitReceived(pair.creator->link, "ClientPermitJoin"));
    // The creator still answers, with the identifier but without a key element. No answer at all
    // would leave the joiner waiting.
    EXPECT_EQ(room.received(pair.creator->link, "ClientPermitJoin"),
              std::vector<std::string>{"<ClientPermitJoin>" +
                                       baseXml(pair.id, pair.creator->session->SessionId().iSessionKey, 1) +
                                       "<identifier>1</identifier><bUseDirect>false</bUseDirect></ClientPermitJoin>"});
    // A bad key from another client must not cost the creator its own session.
    EXPECT_EQ(pair.creator->session->State(), S::StateOnline);
    EXPECT_EQ(pair.second->session->State(), S::StateOnline);
}

TEST(SessionMeetings, RepliesOutOfPlace)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    const int id = room.open(creator);
    ASSERT_GT(id, 0);
    int echo = 0;
    // Brings a client up to date: whatever was pushed before the echo has been handled when the
    // reply is in. The counter is shared by all clients, so the expected lists below end in 1, 2
    // and 3.
    const auto settle = [&](MeetingClient& client) {
        ASSERT_TRUE(client.session->sendEcho(++echo));
        ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived " + std::to_string(echo), 20000));
    };

    // A successful open reply in 40: -2 through both events, no join.
    creator.session->clearRecords();
    ASSERT_TRUE(room.meetings.repeatLast(creator.link, "SessionOpenReply"));
    settle(creator);
    EXPECT_EQ(events(*creator.session),
              (std::vector<std::string>{"Event:OperationResult 4 -2 OPEN request failed due to a programming error",
                                        "Event:Error 4 -2 ", "Event:EchoReplyReceived 1"}));
    // Still only the connect from the first open: the repeated reply did not start another join.
    EXPECT_EQ(room.received(creator.link, "SessionConnect").size(), 1u);

    // A refused join reply in 40 moves to 1024; one asking for an update stays.
    MeetingClient& other = room.connect();
    ASSERT_TRUE(room.join(other, id));
    other.session->clearRecords();
    // Code 6 with an address would raise the update event while joining, but in 40 the client
    // ignores it and stays.
    room.meetings.pushHeader(other.link, "<SessionConnectReply><base><bSuccess>false</bSuccess><iErrorCode>6"
                                         "</iErrorCode></base><strUpdateUrl>http://x/u</strUpdateUrl>"
                                         "</SessionConnectReply>");
    settle(other);
    EXPECT_EQ(other.session->State(), S::StateOnline);
    EXPECT_EQ(events(*other.session), std::vector<std::string>{"Event:EchoReplyReceived 2"});
    // The same reply with code 5 is not ignored and takes the client out of the running session.
    room.meetings.pushHeader(other.link, "<SessionConnectReply><base><bSuccess>false</bSuccess><iErrorCode>5"
                                         "</iErrorCode></base></SessionConnectReply>");
    ASSERT_TRUE(other.session->waitForRecord("Event:StateChange 1024", 20000));

    // A join reply after the client left: -2 and nothing stored.
    MeetingClient& third = room.connect();
    ASSERT_TRUE(room.join(third, id));
    // Taken before the leave and checked below, to show that the 0 at the end is a released id and
    // not one that was never given.
    const int clientId = third.session->ClientId();
    ASSERT_TRUE(third.session->leave());
    ASSERT_TRUE(third.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    third.session->clearRecords();
    // This is the server's earlier successful reply, which carries a valid client id. None of it
    // may be stored once the client is offline.
    ASSERT_TRUE(room.meetings.repeatLast(third.link, "SessionConnectReply"));
    settle(third);
    EXPECT_EQ(events(*third.session),
              (std::vector<std::string>{"Event:OperationResult 16 -2 JOIN request has failed due to a programming error",
                                        "Event:EchoReplyReceived 3"}));
    EXPECT_NE(clientId, 0);
    EXPECT_EQ(third.session->ClientId(), 0);
    EXPECT_EQ(third.session->State(), S::StateOffline);
}

TEST(SessionMeetings, TunnelNoticeAsTheServerReceivesIt)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    // Connected but in no session there is no identity to send, so the call reports false. The
    // single notice counted at the end shows that nothing went out for it.
    EXPECT_FALSE(creator.session->sendTunnelConnectedNotification());
    const int id = room.open(creator);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(creator.session->sendTunnelConnectedNotification());
    ASSERT_TRUE(room.waitReceived(creator.link, "SessionTunnelConnected"));
    EXPECT_EQ(room.received(creator.link, "SessionTunnelConnected"),
              std::vector<std::string>{"<SessionTunnelConnected>" +
                                       baseXml(id, creator.session->SessionId().iSessionKey, 1) +
                                       "</SessionTunnelConnected>"});
    EXPECT_EQ(room.meetings.session(id)->members.at(0).tunnelNotices, 1u);
}

// Joining and leaving again and again holds on to nothing: the heap in use
// and the thread count are where they were after the first rounds.
TEST(SessionMeetings, JoinAndLeaveCyclesLeaveMemoryAndThreadsFlat)
{
    MeetingRoom room;
    const Pair pair = openPair(room);
    MeetingClient& client = *pair.second;
    ASSERT_TRUE(client.session->leave());
    ASSERT_TRUE(client.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    // The logs of the test's own peers are emptied every ten cycles (and so
    // never grow past ten cycles' worth), so that only the client's and the
    // server's working state is measured.
    client.session->attachLogBook(FRef<FLogBook>());
    // The joiner has a new id each cycle, and the creator keeps every
    // departed participant it heard of (up to its bound): not told of the
    // joiners, it keeps none of them.
    room.meetings.withhold("ClientUpdateNotification", true);
    size_t heapAfterWarmUp = 0;
    size_t threadsAfterWarmUp = 0;
    for (int cycle = 1; cycle <= 100; ++cycle) {
        // Clears the records first, so that the waits below are satisfied by this cycle's events
        // and not by those of the one before.
        client.session->clearRecords();
        ASSERT_TRUE(room.join(client, pair.id)) << cycle;
        ASSERT_TRUE(client.session->leave());
        // The closure and the leave result can come in either order, so the cycle ends only when
        // both are there.
        ASSERT_TRUE(client.session->waitForRecord("Event:Closure 1 1 Session closed", 20000)) << cycle;
        ASSERT_TRUE(client.session->waitForRecord("Event:OperationResult 32 0 LEAVE request succeeded", 20000));
        // The creator has answered the relayed request of this cycle.
        ASSERT_TRUE(room.meetings.waitFor([&] {
            const auto stats = room.meetings.relayStats();
            // The totals run on over the cycles. Equal counts mean no request is still open that
            // could hold memory when the heap is measured.
            return stats.permits == stats.requests;
        }));
        // 100 is a multiple of ten as well, so the clean-up also runs in the last cycle and the
        // final measurement starts from the same state as the first.
        if (cycle % 10 == 0) {
            for (MeetingClient* each : {&client, pair.creator}) {
                each->session->clearRecords();
                each->tunnel->clearCalls();
            }
            for (const auto& layer : room.layers) {
                layer->clearMessages();
            }
            room.meetings.clearPushed();
            // The raw pointer is cleared before the reference that keeps the book alive, so it
            // does not dangle. In later rounds these lines simply repeat.
            pair.creator->book = nullptr;
            pair.creator->session->attachLogBook(FRef<FLogBook>());
            pair.creator->bookRef = FRef<FLogBook>();
            malloc_trim(0);
            // Ten cycles let one-time allocations and thread starts happen before the reference
            // values are taken.
            if (cycle == 10) {
                heapAfterWarmUp = heapInUse();
                threadsAfterWarmUp = threadCount();
            }
        }
    }
    // Compared exactly: even one thread left over from 90 cycles has to fail.
    EXPECT_EQ(threadCount(), threadsAfterWarmUp);
    const size_t heap = heapInUse();
    // 90 cycles: a few hundred bytes kept per cycle would show.
    EXPECT_LT(heap, heapAfterWarmUp + 16 * 1024) << heap - heapAfterWarmUp;
}

}  // namespace
