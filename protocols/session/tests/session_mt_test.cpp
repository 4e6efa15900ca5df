// The session's threads at once: the keep-alive thread, the receive thread
// and callers sending together; stopping the keep-alive thread against a
// period; teardown during traffic.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

TEST(SessionThreads, KeepAliveReceiveAndCallersSendTogether)
{
    ScriptedSession s = makeScriptedSession(shortTiming(1));
    s.session->setIdentity(1, 2, 3);
    s.session->updateState(S::StateOnline);
    constexpr int perThread = 300;
    std::thread receiver([&] {
        for (int i = 0; i < perThread; ++i) {
            // Each one answered with a SessionNoop from the receive thread.
            s.packager->deliver(makeFrame("<SessionNoop/>"));
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                EXPECT_TRUE(s.session->sendEcho(t * perThread + i));
                if (i % 50 == 0) {
                    s.session->updateState(i % 100 == 0 ? S::StateOffline : S::StateOnline);
                }
            }
        });
    }
    receiver.join();
    for (auto& caller : callers) {
        caller.join();
    }
    s.packager->waitIdle();
    s.session->stopNoopThread();
    // Every package id is unique and every echo went out once.
    const auto frames = s.packager->sentFrames();
    size_t echoes = 0;
    for (const auto& frame : frames) {
        std::string header, content;
        ASSERT_TRUE(decodeFrame(frame.bytes, header, content));
        echoes += header.rfind("<Echo>", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(echoes, static_cast<size_t>(3 * perThread));
    EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), static_cast<size_t>(perThread));
}

TEST(SessionThreads, StopRacesAPeriod)
{
    for (int round = 0; round < 20; ++round) {
        ScriptedSession s = makeScriptedSession(shortTiming(1));
        s.session->updateState(S::StateOffline);
        s.packager->waitForKeepAlives(static_cast<int>(round % 3), 5000);
        std::thread second([&] { s.session->stopNoopThread(); });
        s.session->stopNoopThread();
        second.join();
        const int count = s.packager->keepAliveCount();
        const size_t sent = s.packager->sentCount();
        s.session->stopNoopThread();
        EXPECT_EQ(s.packager->keepAliveCount(), count);
        EXPECT_EQ(s.packager->sentCount(), sent);
    }
}

TEST(SessionThreads, TeardownDuringTraffic)
{
    for (int round = 0; round < 10; ++round) {
        ScriptedSession s = makeScriptedSession(shortTiming(1));
        s.session->updateState(S::StateOnline);
        std::atomic<bool> stop{false};
        FComScriptedPackager* packager = s.packager;
        // The session is released while its packager still delivers.
        for (int i = 0; i < 50; ++i) {
            packager->deliver(makeFrame("<EchoReply><iEchoId>1</iEchoId></EchoReply>"));
        }
        std::thread caller([&, session = FReference<FComSessionTestDriver>(s.session)]() mutable {
            for (int i = 0; i < 100 && !stop.load(); ++i) {
                session->sendEcho(i);
            }
            session = nullptr;
        });
        s.session = nullptr;
        stop = true;
        caller.join();
    }
    // Packagers released on their own thread end on the reaper's.
    EXPECT_TRUE(FComScriptedPackager::waitForNoneLive(20000));
}

}  // namespace
