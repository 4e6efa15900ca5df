// The data channels under threads: eight senders, the receiving thread with
// credit and data, and the ready-to-send thread on one session; services
// started and stopped while the session state changes; and the tunnel's job
// completing under a lock that a ready-to-send hook takes.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Walks a scripted session through offline, joining and online, with the join reply granting the
// given credit. The frames sent on the way are cleared, so the tests count only what they cause
// themselves.
ScriptedSession threadedSession(int grant, unsigned int readyToSendMs)
{
    // The ready-to-send period is set per test: 2 keeps that thread busy among the others, while
    // 600000 puts its own passes out of reach, so a pass must have another cause.
    FComSessionTiming timing = shortTiming(600000);
    timing.readyToSendMs = readyToSendMs;
    ScriptedSession s = makeScriptedSession(timing);
    s.session->updateState(S::StateOffline);
    s.session->updateState(S::StateJoining);
    s.session->setIdentity(11, 0, 0);
    receive(s, joinReplyXml(1, grant));
    s.session->updateState(S::StateOnline);
    s.packager->clearSent();
    return s;
}

TEST(SessionChannelsThreads, EightSendersTheReceiverAndTheReadyToSendThread)
{
    // Declared first: the session's threads may still call the service until
    // the session is gone.
    Journal journal;
    ScriptedSession s = threadedSession(16384, 2);
    FReference<ChannelService> service(new ChannelService("a", 1, 3, 6, journal));
    service->start();
    s.session->attachService(service);
    std::atomic<bool> stop{false};
    // The receiving thread: credit back for what went, and data in.
    std::thread receiver([&] {
        // The index outlives the loop's rounds, so each frame is decoded and credited once
        // although sentFrames() returns the whole list again.
        size_t seen = 0;
        while (!stop.load()) {
            // The wait is bounded and its result ignored; the loop must come round to see the stop
            // flag even when nothing more is sent.
            s.packager->waitForSent(seen + 1, 20);
            long returned = 0;
            const std::vector<FComScriptedPackager::SentFrame> frames = s.packager->sentFrames();
            for (; seen < frames.size(); ++seen) {
                std::string header, content;
                if (decodeFrame(frames[seen].bytes, header, content)) {
                    returned += static_cast<long>(content.size());
                }
            }
            // Credit comes back as a negative number, so 500 content bytes return as -500. Without
            // it the senders' 72240 bytes could not pass a grant of 16384.
            if (returned > 0) {
                s.packager->deliver(makeFrame(creditXml(true, std::to_string(-returned))));
            }
            s.packager->deliver(makeFrame(
                "<SessionData><iSourceClientId>9</iSourceClientId><iChannelId>3</iChannelId><iDataLen>8</iDataLen>"
                "</SessionData>",
                "12345678"));
            s.packager->waitIdle();
        }
    });
    std::vector<std::thread> senders;
    // Sized before the threads start, so no element moves. Each sender appends to its own string,
    // and the test reads them only after the joins, so no lock is needed.
    std::vector<std::string> expected(8);
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Pieces grow from 100 to 803 bytes, 9030 per sender, in a letter of its own. The
                // string dies with the iteration while its bytes may still be queued, so the final
                // comparison also relies on sendData keeping a copy.
                const std::string piece(static_cast<size_t>(100 + 37 * i), static_cast<char>('a' + t));
                expected[static_cast<size_t>(t)] += piece;
                // A sender keeps one target and one priority throughout, so its pieces must arrive
                // in the order sent, even though several targets share a priority.
                EXPECT_TRUE(s.session->sendData(100 + t, 3, piece.data(), static_cast<long>(piece.size()), nullptr,
                                                static_cast<unsigned>(t % 3)));
                const void* data = nullptr;
                // All eight threads read the same FIFO, so which of them gets the bytes is chance
                // and the results are ignored. The peeked pointer is not followed, as another
                // thread may already have taken the data.
                s.session->peekData(9, 3, &data, 0);
                char buffer[8];
                s.session->receiveData(9, 3, buffer, 8);
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    // Everything queued leaves once credit keeps coming.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.session->LocalSendBufferSize(12) > 0 && std::chrono::steady_clock::now() < deadline) {
        s.packager->waitForSent(sentData(*s.packager).size() + 1, 50);
    }
    // The receiver may stop only after the queue has drained or the deadline has passed, since it
    // is what returns the credit.
    stop.store(true);
    receiver.join();
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
    std::map<int, std::string> got;
    for (const SentData& d : sentData(*s.packager)) {
        got[d.target] += d.content;
    }
    for (int t = 0; t < 8; ++t) {
        // Comparing to a bool keeps a failure message to the target number instead of printing two
        // strings of 9030 bytes.
        EXPECT_EQ(got[100 + t] == expected[static_cast<size_t>(t)], true) << "target " << 100 + t;
    }
    s.session->detachAllServices();
}

TEST(SessionChannelsThreads, ServicesStartAndStopWhileTheSessionStateChanges)
{
    Journal journal;
    ScriptedSession s = threadedSession(4096, 600000);
    std::vector<FReference<ChannelService>> services;
    // All three share channel 3 and priority 6, and are attached without having been started; the
    // wishes thread gives the first start.
    for (unsigned int n = 1; n <= 3; ++n) {
        services.emplace_back(new ChannelService("s" + std::to_string(n), n, 3, 6, journal));
        s.session->attachService(services.back());
    }
    std::atomic<bool> stop{false};
    std::thread states([&] {
        // Even rounds leave and odd rounds go online, so round 199 ends online. Only then is the
        // flag set that ends the other thread.
        for (int i = 0; i < 200; ++i) {
            s.session->updateState(i % 2 == 0 ? S::StateLeaving : S::StateOnline);
        }
        stop.store(true);
    });
    std::thread wishes([&] {
        for (int i = 0; !stop.load(); ++i) {
            for (auto& service : services) {
                if (i % 2 == 0) {
                    service->start();
                } else {
                    service->stop();
                }
            }
        }
    });
    states.join();
    wishes.join();
    s.session->updateState(S::StateOnline);
    for (auto& service : services) {
        // The last round may have left the services started or stopped. Stopping first gives a
        // known state, from which a start must succeed and show as running at once.
        service->stop();
        EXPECT_EQ(service->State(), FComSessionService::ServiceStopped);
        EXPECT_TRUE(service->start());
        EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
    }
    s.session->detachAllServices();
}

// The tunnel reports its forwarded job holding its own lock; a service's
// ready-to-send hook takes that lock too. The report only wakes the
// ready-to-send thread, whose pass then reaches the hook.
TEST(SessionChannelsThreads, TheTunnelsJobWakesAPassWithoutTakingTheReadyToSendLock)
{
    // The lock, the journal and the counter are used by hooks that the session's threads run, so
    // they are declared before the session and destroyed after it.
    std::mutex tunnelLock;
    Journal journal;
    std::atomic<int> ready{0};
    ScriptedSession s = threadedSession(4096, 600000);
    FReference<ChannelService> service(new ChannelService("a", 1, 3, 6, journal));
    service->onReady = [&] {
        std::lock_guard<std::mutex> guard(tunnelLock);
        ready.fetch_add(1);
    };
    service->start();
    s.session->attachService(service);
    s.session->setTunnelJobId(4242);
    // These passes reach the hook from inside notifyReadyToSend and then want the tunnel lock,
    // while the loop below holds that lock and reports the job. If the report waited for a running
    // pass, the two orders would deadlock.
    std::thread passes([&] {
        for (int i = 0; i < 50; ++i) {
            s.session->notifyReadyToSend();
        }
    });
    for (int i = 0; i < 50; ++i) {
        std::lock_guard<std::mutex> guard(tunnelLock);
        // Running the hook on this thread would also hang, because the mutex is already held here
        // and is not recursive.
        s.session->notifyJobCompleted(4242);
    }
    passes.join();
    // The passes thread is joined and the period is far off, so a further rise of the counter has
    // to come from a job report.
    const int before = ready.load();
    {
        // The lock is released before the wait below; held any longer, it would keep the hook from
        // ever counting.
        std::lock_guard<std::mutex> guard(tunnelLock);
        s.session->notifyJobCompleted(4242);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ready.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GT(ready.load(), before);
    // The tunnel's job never reaches the services' job hook.
    EXPECT_TRUE(journal.starting("a job").empty());
    s.session->detachAllServices();
}

}  // namespace
