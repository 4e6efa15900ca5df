// Threads around the participant map, the receive FIFOs and the direct
// attempt: the packager's delivery thread changes them while other threads
// read.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session_participant_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Builds the header of one data frame. Sender and channel together pick the FIFO that
// takeReceived(sender, channel) empties, and callers pass the payload's own size as the length.
std::string dataXml(int sender, int channel, size_t length)
{
    return "<SessionData><iSourceClientId>" + std::to_string(sender) + "</iSourceClientId><iChannelId>" +
           std::to_string(channel) + "</iChannelId><iDataLen>" + std::to_string(length) + "</iDataLen></SessionData>";
}

// Two senders share channel 3, so the test also shows that their bytes never mix and that each
// stream keeps its order.
TEST(SessionParticipantsThreads, DataArrivesWhileAnotherThreadReadsTheFifos)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 1);
    s.session->updateState(S::StateOnline);
    constexpr int Pieces = 400;
    std::string sent[2];
    for (int i = 0; i < Pieces; ++i) {
        for (int sender : {7, 8}) {
            // Lengths run from 1 to 300 and the letter changes with every piece, so a swapped or
            // misplaced piece shows in the final comparison. For sender 7, i = 0 gives one 'h' and
            // i = 1 gives 38 times 'i'.
            std::string piece(static_cast<size_t>(1 + (i * 37) % 300), static_cast<char>('a' + (i + sender) % 26));
            sent[sender - 7] += piece;
            s.packager->deliver(makeFrame(dataXml(sender, 3, piece.size()), piece));
        }
    }
    std::string got[2];
    // Starts after the last write to sent, so the thread may read those strings without a lock.
    // The loop compares sizes only; the content is checked after the join, when got has no other
    // user.
    std::thread reader([&] {
        while (got[0].size() < sent[0].size() || got[1].size() < sent[1].size()) {
            got[0] += s.session->takeReceived(7, 3);
            got[1] += s.session->takeReceived(8, 3);
            std::this_thread::yield();
        }
    });
    s.packager->waitIdle();
    reader.join();
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
}

TEST(SessionParticipantsThreads, UpdatesRaceTheListAccessors)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 1);
    s.session->updateState(S::StateOnline);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    auto readLoop = [&] {
        while (!done.load()) {
            for (const FRef<S::Client>& client : s.session->Clients()) {
                (void)client->Displayname();
                (void)client->hasPermission(S::PermissionMaster);
            }
            (void)s.session->RemoteClients();
            (void)s.session->PermittedClients(1);
            // Null until an update or a list has named id 5, hence the test. Later the entry may
            // be found dead, and its getters must still work then.
            if (FRef<S::Client> one = s.session->getClient(5)) {
                (void)one->Username();
                (void)one->isDead();
            }
            (void)s.session->getClientCount();
            reads.fetch_add(1);
        }
    };
    // The readers run before the first update arrives, so the updates meet them.
    std::thread a(readLoop), b(readLoop);
    // Counts finished passes of the two readers together, so both may come from the same thread.
    while (reads.load() < 2) {
        std::this_thread::yield();
    }
    constexpr int Rounds = 150;
    for (int i = 0; i < Rounds; ++i) {
        // Ids cycle through 2 to 21. The lists below add id 1, which makes the 21 entries expected
        // at the end; those that left count too.
        const int id = 2 + i % 20;
        s.packager->deliver(makeFrame(updateXml({id, L"n" + std::to_wstring(i), i % 3 == 0})));
        if (i % 7 == 0) {
            s.packager->deliver(makeFrame(leftXml(id)));
        }
        if (i % 25 == 0) {
            // Participants missing from this short list are marked dead while the readers walk the
            // map.
            s.packager->deliver(makeFrame(infoXml({{1, L"me", true}, {id}, {id + 1}})));
        }
    }
    s.packager->waitIdle();
    done.store(true);
    a.join();
    b.join();
    // Every id ever named stays in the map.
    EXPECT_EQ(s.session->getClientCount(), 21);
}

TEST(SessionParticipantsThreads, DirectAttemptsRaceTheAccessorsOneAtATime)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, 1);
    s.session->setTunnelProperties(true, 6000, 3000, false, false);
    s.tunnel->scriptDirectResult(true);  // success: later triggers try again
    s.session->updateState(S::StateJoining);
    receive(s, infoXml({{1}, {2}}));
    s.session->updateState(S::StateOnline);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> attempts{0};
    // Runs inside a direct attempt and records how many attempts overlap. The yield keeps an
    // attempt open a little longer, giving the other triggers a chance to meet it.
    s.tunnel->duringAttempt = [&] {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        attempts.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    std::atomic<bool> done{false};
    std::thread accessor([&] {
        while (!done.load()) {
            (void)s.session->State();
            (void)s.session->Clients();
            (void)s.session->DirectTried();
            (void)s.session->DirectPort();
        }
    });
    std::vector<std::thread> triggers;
    for (int t = 0; t < 3; ++t) {
        triggers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                s.session->tryDirectConnection();
            }
        });
    }
    for (std::thread& t : triggers) {
        t.join();
    }
    done.store(true);
    accessor.join();
    EXPECT_EQ(most.load(), 1);
    // No exact count is possible, since a trigger may find another attempt running. With 300 calls
    // at least one must get through.
    EXPECT_GE(attempts.load(), 1);
    EXPECT_FALSE(s.session->DirectTried());
}

}  // namespace
