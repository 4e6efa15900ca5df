// Participants changing under real clients while other threads read them:
// joins, renames and leaves from the loopback server racing Clients(),
// getClient and getClientCount, and channel data arriving while another
// thread reads the FIFO.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session_core_events.h"
#include "session_meetings_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using M = LoopbackSessionMeetings;

// Sets a second thread reading one client's participant list or channel FIFO while the main thread
// changes it through the loopback server. Each test opens a session in a MeetingRoom, joins its
// clients through a helper that returns once the onSessionJoined hook is recorded, and then starts
// the reader. Joins, renames and a leave drive the first test, pushed data blocks the second. The
// reader thread is joined before the final checks, so what it gathered is compared when nothing
// writes to it any more.
bool joinAs(MeetingClient& client, int id, const wchar_t* name)
{
    // Counted before join(): a count taken afterwards could already hold the new hook, and the
    // wait would ask for one too many.
    const size_t joined = client.session->countOf("Hook:onSessionJoined");
    return client.session->join(id, L"4.1", L"3.30.0002", name, L"pw", false, false, nullptr) &&
           client.session->waitForCount("Hook:onSessionJoined", joined + 1, 60000);
}

TEST(ParticipantsLoopbackThreads, UpdatesRaceTheReaders)
{
    MeetingRoom room;
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& watcher = room.connect();
    ASSERT_TRUE(joinAs(watcher, id, L"watcher"));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const S::ClientList clients = watcher.session->Clients();
            for (long i = 0; i < clients.getCount(); ++i) {
                // Every field a list update writes.
                (void)clients[i]->Displayname();
                (void)clients[i]->ExternalAddress();
                (void)clients[i]->Platform();
                (void)clients[i]->isDead();
            }
            // The ids here run from 2 to 6, so 7 to 9 are never given out and the higher ones not
            // yet: the lookup must also cope with unknown ids during the joins.
            for (int clientId = 2; clientId < 10; ++clientId) {
                if (FRef<S::Client> client = watcher.session->getClient(clientId)) {
                    (void)client->Displayname();
                }
            }
            (void)watcher.session->getClientCount();
            // Counts whole passes, so the check after the join shows that the reader really ran
            // against the changes.
            reads.fetch_add(1);
        }
    });
    std::vector<MeetingClient*> others;
    for (int i = 0; i < 4; ++i) {
        MeetingClient& other = room.connect();
        ASSERT_TRUE(joinAs(other, id, (L"member" + std::to_wstring(i)).c_str()));
        others.push_back(&other);
    }
    for (MeetingClient* other : others) {
        ASSERT_TRUE(watcher.session->setUsername(L"renamed", other->session->ClientId()));
    }
    ASSERT_TRUE(others[0]->session->leave());
    ASSERT_TRUE(watcher.session->waitForRecord("Event:ClientLeft 3", 20000));
    // The others have ids 3 to 6 and are renamed in that order, so 6 is the last rename.
    EXPECT_TRUE(room.meetings.waitFor([&] { return watcher.session->countOf("Event:ClientUpdated 6") >= 1; }));
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // Five joined and one left: the list holds the 4 live ones, while getClientCount() still
    // counts the one who is gone.
    EXPECT_EQ(watcher.session->Clients().getCount(), 4);
    EXPECT_EQ(watcher.session->getClientCount(), 5);
}

TEST(ParticipantsLoopbackThreads, DataArrivesWhileAnotherThreadReadsTheFifo)
{
    MeetingRoom room;
    const int id = room.meetings.openSession(L"pw");
    MeetingClient& client = room.connect();
    ASSERT_TRUE(joinAs(client, id, L"reader"));
    std::string expected;
    // Block i is 1000 + i bytes of one letter, 66016 bytes in all, so a lost, repeated or swapped
    // block shows in the compare.
    for (int i = 0; i < 64; ++i) {
        expected += std::string(1000 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    }
    std::string got;
    std::thread reader([&] {
        room.meetings.waitFor(
            [&] {
                // Each call may bring a part of a block or several, so the pieces are appended
                // until the full length is there; got belongs to this thread until it is joined.
                got += client.session->takeReceived(5, 9);
                return got.size() >= expected.size();
            },
            60000);
    });
    size_t at = 0;
    for (int i = 0; i < 64; ++i) {
        const size_t size = 1000 + static_cast<size_t>(i);
        M::DataScript script;
        script.sender = 5;
        script.channel = 9;
        script.encrypted = true;
        script.cuts = {7, size / 2};
        EXPECT_GT(room.meetings.pushData(client.link, M::Bytes(expected.begin() + static_cast<long>(at),
                                                                 expected.begin() + static_cast<long>(at + size)),
                                         script),
                  0u);
        at += size;
    }
    reader.join();
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

}  // namespace
