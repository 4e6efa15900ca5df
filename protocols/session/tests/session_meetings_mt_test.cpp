// Sessions of many clients at once against the loopback server's meetings:
// twenty clients joining together, a leave racing the server's notice, and
// password changes from two threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session_meetings_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using M = LoopbackSessionMeetings;

// Nineteen joins started on separate threads must leave every client with its own number and the
// creator's session key. The tunnels and the relay counters are then checked once all the joins
// have settled.
TEST(SessionMeetingsThreads, TwentyClientsJoinOneSessionTogether)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    const int id = room.open(creator);
    ASSERT_GT(id, 0);
    std::vector<MeetingClient*> joiners;
    // Nineteen joiners plus the creator make the twenty. All of them are connected here on one
    // thread, so the joins alone run in parallel.
    for (int i = 0; i < 19; ++i) {
        joiners.push_back(&room.connect());
    }
    std::vector<std::thread> threads;
    for (MeetingClient* client : joiners) {
        threads.emplace_back([client, id] {
            client->session->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The set starts with the creator's number, so a number given out twice would leave it with
    // fewer than 20 entries.
    std::set<int> clientIds{creator.session->ClientId()};
    for (MeetingClient* client : joiners) {
        // The threads drop what join returns, so this record is the sign that the join went
        // through. The ids and the key below are read after it.
        ASSERT_TRUE(client->session->waitForRecord("Event:StateChange 40", 60000));
        EXPECT_EQ(client->session->SessionId().iSessionId, id);
        EXPECT_EQ(client->session->SessionId().iSessionKey, creator.session->SessionId().iSessionKey);
        clientIds.insert(client->session->ClientId());
    }
    EXPECT_EQ(clientIds.size(), 20u);
    // All hold the creator's key: what the creator's tunnel encrypts, each
    // joiner's tunnel reads.
    for (MeetingClient* client : joiners) {
        const auto encoder = creator.tunnel->Encryptor();
        const auto decoder = client->tunnel->Decryptor();
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(decoder);
        const std::string plain = "client " + std::to_string(client->session->ClientId());
        long count = 0;
        ASSERT_EQ(encoder->write(reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<long>(plain.size()), count),
                  0);
        unsigned char cipher[256];
        long cipherCount = 0;
        encoder->read(cipher, sizeof cipher, cipherCount);
        decoder->write(cipher, cipherCount, count);
        unsigned char out[256];
        long outCount = 0;
        decoder->read(out, sizeof out, outCount);
        // The count is clamped at 0 because a negative long cast to size_t would become a huge
        // length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(std::max(outCount, 0L))),
                  plain);
    }
    // Twenty distinct numbers with lowest 1 and highest 20 can be nothing but 1 to 20 without a
    // gap.
    EXPECT_EQ(*clientIds.begin(), 1);
    EXPECT_EQ(*clientIds.rbegin(), 20);
    // Every request the server relayed was answered by the client it went to.
    ASSERT_TRUE(room.meetings.waitFor([&] {
        // A join can be decided by its first permit while other holders still owe theirs, so the
        // counters are polled until they agree.
        const M::RelayStats stats = room.meetings.relayStats();
        return stats.permits == stats.requests;
    }));
    const M::RelayStats stats = room.meetings.relayStats();
    EXPECT_GE(stats.requests, 19u);
    EXPECT_EQ(stats.strayPermits, 0u);
    EXPECT_EQ(stats.waiting, 0u);
}

TEST(SessionMeetingsThreads, LeaveRacingTheServersExclusion)
{
    MeetingRoom room;
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& client = room.connect();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Cleared before the join, so that no record of an earlier round can pass for one of this
        // round.
        client.session->clearRecords();
        ASSERT_TRUE(room.join(client, id));
        client.session->clearRecords();
        // Code 1 also ends a membership, so it competes with the leave below. Either may reach the
        // client first, and both must end in the offline state.
        std::thread notice([&] { room.meetings.notify(client.link, 1); });
        const bool sent = client.session->leave();
        // Joined before the next ASSERT, because a failing ASSERT returns from the test and
        // destroying a thread that is still joinable terminates the process.
        notice.join();
        ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 24", 20000));
        // The server answers in order: once the echo is back, the leave's
        // reply and notice (when the leave went out) have come too.
        ASSERT_TRUE(client.session->sendEcho(round));
        ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived " + std::to_string(round), 20000));
        if (sent) {
            EXPECT_EQ(client.session->countOf("Event:OperationResult 32 0 LEAVE request succeeded"), 1u);
        }
        EXPECT_EQ(client.session->State(), S::StateOffline);
    }
}

TEST(SessionMeetingsThreads, PasswordChangesFromTwoThreadsEndWithTheServersLast)
{
    MeetingRoom room;
    MeetingClient& creator = room.connect();
    const int id = room.open(creator, L"start");
    ASSERT_GT(id, 0);
    std::vector<std::thread> threads;
    // The pointers refer to string literals, which outlive the threads, so capturing who by value
    // is enough.
    for (const char* who : {"a", "b"}) {
        threads.emplace_back([&creator, who] {
            for (int i = 0; i < 20; ++i) {
                const std::string text = std::string(who) + std::to_string(i);
                const std::wstring wide(text.begin(), text.end());
                creator.session->setPassword(wide.c_str());
                // Reading between the changes sets a reader against the other thread's writer. The
                // value is dropped, since either thread's text may be current.
                creator.session->getPassword();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Two threads with 20 changes each make 40 records. The echo after them shows that the replies
    // have come back too.
    ASSERT_TRUE(room.waitReceived(creator.link, "SessionSetPassword", 40));
    ASSERT_TRUE(creator.session->sendEcho(1));
    ASSERT_TRUE(creator.session->waitForRecord("Event:EchoReplyReceived 1", 20000));
    const std::wstring kept = room.meetings.session(id)->password;
    EXPECT_EQ(narrowText(creator.session->getPassword()), std::string(kept.begin(), kept.end()));
    // Each thread sends its texts in rising order, so the last change to arrive is one thread's
    // final text, a19 or b19.
    EXPECT_TRUE(kept == L"a19" || kept == L"b19");
}

}  // namespace
