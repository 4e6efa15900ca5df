// The aggregator's attempts, fall-backs and reconnections: one table over
// scripted children, and one run over two TCP children and a real listener.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComScriptedTransporter.h"
#include "FComTransporterTcp.h"
#include "LogCapture.h"
#include "TestAggregator.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FComScriptedTransporter;
using FTest::FComTransporterScript;
using FTest::FRecordedEvent;
using FTest::FTestAggregator;
using FTest::FTransporterRecorder;

namespace {

using Codes = std::vector<uint32_t>;

struct Child {
    const char* name;
    bool connects;
};

enum class Action {
    None,
    CloseAfterError,     // the active child's receive loop fails with an error
    CloseWithoutError,   // it ends and disconnects without an error event
    SetProperty,         // a property set on the aggregator while connected
};

struct AggregatorCase {
    const char* name;
    std::vector<Child> children;
    Action action;
    // The aggregator's events up to the end of the scenario. With
    // repeatedConnecting the first code may repeat any number of times.
    Codes expected;
    bool repeatedConnecting;
    int state;
    const char* activeName;
    long long nextIndex;  // -1: not checked
    long garbage;         // clones dropped before the final disconnect; -1: not checked
    unsigned int budgetMs = 10000;
};

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool matches(const Codes& seen, const AggregatorCase& c)
{
    if (!c.repeatedConnecting) {
        return seen == c.expected;
    }
    size_t leading = 0;
    while (leading < seen.size() && seen[leading] == c.expected[0]) {
        ++leading;
    }
    return leading >= 1 && Codes(seen.begin() + static_cast<long>(leading), seen.end()) ==
                               Codes(c.expected.begin() + 1, c.expected.end());
}

class AggregatorTable : public ::testing::TestWithParam<AggregatorCase> {
protected:
    void SetUp() override
    {
        FComTransportTiming timing = FTest::FFastTransportTiming();
        timing.aggregatorBudgetMs = GetParam().budgetMs;
        fast = std::make_unique<FTest::FScopedTransportTiming>(timing);
        for (const Child& child : GetParam().children) {
            scripts.push_back(FRef<FComTransporterScript>(new FComTransporterScript(child.name, child.connects)));
            prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(scripts.back())));
        }
        aggregator = std::make_unique<FTestAggregator>(prototypes);
        recorder.attach(*aggregator);
    }

    bool seenAll(const AggregatorCase& c)
    {
        return recorder.waitUntil([&](const std::vector<FRecordedEvent>& events) {
            Codes seen;
            for (const auto& e : events) {
                if (e.type < EVENT_TRANSMISSION_QUEUED) {
                    seen.push_back(e.type);
                }
            }
            return matches(seen, c);
        });
    }

    std::unique_ptr<FTest::FScopedTransportTiming> fast;
    std::vector<FRef<FComTransporterScript>> scripts;
    FComTransporterAggregator::Children prototypes;
    FTransporterRecorder recorder;
    std::unique_ptr<FTestAggregator> aggregator;
};

}  // namespace

TEST_P(AggregatorTable, Scenario)
{
    const AggregatorCase& c = GetParam();
    // Set before connect: every clone carries it.
    aggregator->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(false));
    ASSERT_TRUE(aggregator->connect(L"server.example", 4711));
    EXPECT_FALSE(aggregator->connect(L"server.example", 4711));

    if (c.action != Action::None) {
        ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
        FRef<FComTransporter> active = aggregator->active();
        ASSERT_TRUE(active);
        EXPECT_FALSE(active->Properties().get(PROPERTY_READY, true));
        if (c.action == Action::CloseAfterError) {
            scripts[0]->endReceiving(2, 0x4242);
        } else if (c.action == Action::CloseWithoutError) {
            scripts[0]->endReceiving(3, 0);
        } else {
            aggregator->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
            EXPECT_TRUE(active->Properties().get(PROPERTY_READY, false));
            for (const auto& prototype : prototypes) {
                EXPECT_TRUE(prototype->Properties().get(PROPERTY_READY, false));
            }
        }
    }
    ASSERT_TRUE(seenAll(c)) << ::testing::PrintToString(recorder.types());
    EXPECT_EQ(recorder.callbackTypes(), recorder.types());
    for (const auto& e : recorder.events()) {
        EXPECT_EQ(e.sender, static_cast<const void*>(static_cast<FComTransporter*>(aggregator.get())));
        if (e.type == EVENT_ERROR) {
            EXPECT_EQ(e.error, FComTransporterAggregator::ErrorNoConnection);
        }
    }
    EXPECT_EQ(aggregator->State(), c.state);
    EXPECT_STREQ(aggregator->Name().c_str(), c.activeName);
    if (c.nextIndex >= 0) {
        EXPECT_EQ(aggregator->nextIndex(), c.nextIndex);
    }
    if (c.garbage >= 0) {
        long made = 0;
        for (const auto& script : scripts) {
            made += script->clones();
        }
        EXPECT_EQ(made - 1, c.garbage);
        // Freed once their teardowns have ended, the aggregator still up.
        EXPECT_TRUE(waitUntil([&] { return aggregator->garbage() == 0; }));
    }

    if (c.state != FComTransporter::STATE_DISCONNECTED) {
        const size_t closedBefore = recorder.count(EVENT_CLOSED);
        ASSERT_TRUE(aggregator->disconnect());
        ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED, closedBefore + 1));
        const Codes all = recorder.types();
        EXPECT_EQ(Codes(all.end() - 2, all.end()), (Codes{EVENT_CLOSING, EVENT_CLOSED}));
    }
    // Detaching the last child brought the state to 0 before closed was raised.
    EXPECT_TRUE(aggregator->isDisconnected());
    EXPECT_STREQ(aggregator->Name().c_str(), "(No primary)");
    EXPECT_EQ(aggregator->garbage(), 0);
    const std::string id = aggregator->LogId().c_str();
    EXPECT_EQ(id.substr(id.size() - 5), "-Aggr");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggregatorTable,
    ::testing::Values(
        // One connecting event per attempt, no connect-failed, and the next
        // attempt would start again at the first prototype.
        AggregatorCase{"FailFailConnect",
                       {{"A", false}, {"B", false}, {"C", true}},
                       Action::None,
                       {1, 1, 1, 2},
                       false,
                       FComTransporter::STATE_CONNECTED,
                       "C",
                       0,
                       2},
        // Reconnecting from the close, then reconnecting and reconnected from
        // the next child. Deliberate difference: the state is connected (2)
        // again before reconnected is raised, where it would stay connecting.
        AggregatorCase{"CloseAfterErrorReconnects",
                       {{"A", true}, {"B", true}},
                       Action::CloseAfterError,
                       {1, 2, 10, 10, 11},
                       false,
                       FComTransporter::STATE_CONNECTED,
                       "B",
                       0,
                       1},
        AggregatorCase{"CloseWithoutErrorConnectsAgain",
                       {{"A", true}, {"B", true}},
                       Action::CloseWithoutError,
                       {1, 2, 10, 1, 2},
                       false,
                       FComTransporter::STATE_CONNECTED,
                       "B",
                       0,
                       1},
        // Attempts cycle until the (shortened) budget is spent.
        AggregatorCase{"NoWorkingChild",
                       {{"A", false}, {"B", false}},
                       Action::None,
                       {1, 6, 4, 5},
                       true,
                       FComTransporter::STATE_DISCONNECTED,
                       "(No primary)",
                       -1,
                       -1,
                       400},
        AggregatorCase{"PropertyReachesActiveChildAndPrototypes",
                       {{"A", true}, {"B", true}},
                       Action::SetProperty,
                       {1, 2},
                       false,
                       FComTransporter::STATE_CONNECTED,
                       "A",
                       1,
                       0}),
    [](const ::testing::TestParamInfo<AggregatorCase>& info) { return std::string(info.param.name); });

TEST(Aggregator, EveryConnectStartsANewBudget)
{
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.aggregatorBudgetMs = 200;
    FTest::FScopedTransportTiming fast(timing);
    FRef<FComTransporterScript> failing(new FComTransporterScript("A", false));
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(failing)));
    FTestAggregator aggregator(prototypes);
    FTransporterRecorder recorder;
    recorder.attach(aggregator);

    ASSERT_TRUE(aggregator.connect(L"server", 1));
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    ASSERT_TRUE(aggregator.isDisconnected());
    const int firstSeries = failing->attempts();
    EXPECT_GE(firstSeries, 1);
    // Long after the first series began, a new connect still gets attempts.
    ASSERT_TRUE(aggregator.connect(L"server", 1));
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED, 2));
    EXPECT_GT(failing->attempts(), firstSeries);
}

// Children that fail fall back on their own connect threads, each one
// dropping itself from inside the aggregator's handler: the aggregator goes
// at a different point of that series each round, and none of those threads
// may still be inside it then (ASan and ThreadSanitizer tell).
TEST(Aggregator, GoesWhileItsChildrenFallBackOnTheirOwnThreads)
{
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.aggregatorBudgetMs = 60000;
    FTest::FScopedTransportTiming fast(timing);
    FRef<FComTransporterScript> first(new FComTransporterScript("A", false));
    FRef<FComTransporterScript> second(new FComTransporterScript("B", false));
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(first)));
    prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(second)));
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        auto aggregator = std::make_unique<FTestAggregator>(prototypes);
        const int before = first->attempts() + second->attempts();
        ASSERT_TRUE(aggregator->connect(L"server", 1));
        ASSERT_TRUE(waitUntil([&] { return first->attempts() + second->attempts() >= before + 1 + round % 4; }));
        aggregator.reset();
    }
}

// A disconnect while a failed child's thread waits out the pause before
// the next attempt: that attempt is not made, and the aggregator ends
// disconnected. Before, the attempt put the closing aggregator back to
// connecting, and its owner waited out its whole poll for a disconnected
// state that never came (ten seconds for each closed session).
TEST(Aggregator, ADisconnectDuringTheRetryPauseEndsDisconnected)
{
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.aggregatorBudgetMs = 60000;
    timing.aggregatorRetryWindowMs = 60000;
    timing.aggregatorRetryPauseMs = 100;
    // The clean-up waits for the dropped child, whose thread is the pausing
    // one: the disconnect ends after the pause.
    timing.aggregatorCleanupPassMs = 200;
    FTest::FScopedTransportTiming fast(timing);
    FRef<FComTransporterScript> failing(new FComTransporterScript("A", false));
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(failing)));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        FTestAggregator aggregator(prototypes);
        const int before = failing->attempts();
        ASSERT_TRUE(aggregator.connect(L"server", 1));
        ASSERT_TRUE(waitUntil([&] { return failing->attempts() > before; }));
        ASSERT_TRUE(aggregator.disconnect());
        aggregator.waitForDisconnectThread();
        EXPECT_EQ(aggregator.garbage(), 0);
        EXPECT_EQ(aggregator.State(), FComTransporter::STATE_DISCONNECTED);
        EXPECT_EQ(failing->attempts(), before + 1);
    }
}

// The same teardown held at its worst point: the thread of the first
// clone, whose failure dropped it from inside the aggregator's handler, is
// still adopting the second clone when the aggregator goes. The aggregator
// must wait for it (before, it went and that thread went on in freed memory).
TEST(Aggregator, WaitsForAChildsThreadThatDroppedItsChildFromInside)
{
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.aggregatorBudgetMs = 60000;
    FTest::FScopedTransportTiming fast(timing);
    FRef<FComTransporterScript> failing(new FComTransporterScript("A", false));
    failing->holdTagOfClone(2);
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new FComScriptedTransporter(failing)));
    auto aggregator = std::make_unique<FTestAggregator>(prototypes);
    FSpace::Testing::LogCapture log;
    ASSERT_TRUE(aggregator->connect(L"server", 1));
    ASSERT_TRUE(failing->waitHeld(10000));
    std::thread going([&] { aggregator.reset(); });
    // Released once the aggregator either waits for the held thread or is gone.
    const bool waited = waitUntil([&] {
        return log.contains("waits for 1 calls in progress") || log.contains("d-tor() completed");
    });
    failing->release();
    going.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(log.contains("waits for 1 calls in progress"));
}

// Two TCP children through one listener on the default port: closing the
// first connection makes the aggregator reconnect through the second child.
TEST(AggregatorPort5000, ReconnectsThroughTheSecondChild)
{
    FTest::FPortLock lock(5000);
    FTest::FScopedTransportTiming fast(FTest::FFastTransportTiming());
    FTest::FTestListener listener(5000);
    ASSERT_TRUE(listener.ok());
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new FComTransporterSocket(false, 30, 30)));
    prototypes.add(FRef<FComTransporter>(new FComTransporterSocket(false, 30, 30)));
    FTransporterRecorder recorder;
    FTestAggregator aggregator(prototypes);
    recorder.attach(aggregator);

    // The aggregator's own port is kept, not passed on: the clones use 5000.
    ASSERT_TRUE(aggregator.connect(L"127.0.0.1", 7777));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    ASSERT_TRUE(listener.waitForConnections(1));
    EXPECT_EQ(aggregator.Port(), 7777);
    EXPECT_STREQ(aggregator.Name().c_str(), "TCP Socket");
    EXPECT_EQ(aggregator.active()->Port(), 5000);
    FRef<FComTransporter> first = aggregator.active();
    EXPECT_TRUE(first->Server() == L"127.0.0.1");
    const unsigned char one[] = {'o', 'n', 'e'};
    ASSERT_TRUE(aggregator.send(one, 3));
    EXPECT_EQ(listener.readBytes(0, 3), "one");

    listener.closeConnection(0);
    ASSERT_TRUE(recorder.waitForType(EVENT_RECONNECTED));
    ASSERT_TRUE(listener.waitForConnections(2));
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 10, 10, 11}));
    EXPECT_TRUE(aggregator.isConnected());
    EXPECT_NE(aggregator.active().get(), first.get());
    EXPECT_EQ(aggregator.nextIndex(), 0);

    const unsigned char two[] = {'t', 'w', 'o'};
    ASSERT_TRUE(aggregator.send(two, 3));
    EXPECT_EQ(listener.readBytes(1, 3), "two");
    ASSERT_TRUE(listener.sendAll(1, "back"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 4));
    unsigned char* bytes = nullptr;
    ASSERT_EQ(aggregator.receive(bytes, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "back");
    delete[] bytes;

    first = FRef<FComTransporter>();
    ASSERT_TRUE(aggregator.disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    EXPECT_TRUE(listener.waitForPeerClose(1));
    EXPECT_EQ(aggregator.garbage(), 0);
}

namespace {

// A TCP prototype whose clones connect to the given port.
class PortedSocket : public FComTransporterSocket {
public:
    explicit PortedSocket(unsigned short port) : FComTransporterBase(), FComTransporterSocket(false, 30, 30)
    {
        m_usPort = port;
    }
    ~PortedSocket() override { waitForDisconnection(); }
};

}  // namespace

// A peer that sends 4 MiB on every connection and then resets it, again and
// again, while nobody reads them: each reconnect drops a child that took
// those bytes (and, once, bytes that the peer never read). The dropped
// children hold no bytes and are freed as their teardowns end, while the
// link stays up.
TEST(Aggregator, DroppedChildrenAreFreedWhileThePeerResetsAgainAndAgain)
{
    FTest::FScopedTransportTiming fast(FTest::FFastTransportTiming());
    FTest::FTestListener peer;
    ASSERT_TRUE(peer.ok());
    FComTransporterAggregator::Children prototypes;
    prototypes.add(FRef<FComTransporter>(new PortedSocket(peer.port())));
    prototypes.add(FRef<FComTransporter>(new PortedSocket(peer.port())));
    FTestAggregator aggregator(prototypes);
    FTransporterRecorder recorder;
    recorder.attach(aggregator);
    ASSERT_TRUE(aggregator.connect(L"127.0.0.1", 1));

    const std::string block(4 << 20, 'x');
    long long mostHeld = 0;
    constexpr size_t kCycles = 100;
    for (size_t cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(peer.waitForConnections(cycle + 1)) << "cycle " << cycle;
        ASSERT_TRUE(peer.sendAll(cycle, block)) << "cycle " << cycle;
        if (cycle == 0) {
            // More than the socket buffers take: most stays in the send queue.
            const std::string unread(32 << 20, 'u');
            ASSERT_TRUE(aggregator.send(reinterpret_cast<const unsigned char*>(unread.data()),
                                        static_cast<long>(unread.size())));
        }
        peer.resetConnection(cycle);
        mostHeld = std::max(mostHeld, aggregator.garbageBytes());
        // Teardowns run on their own threads and may lag on a loaded
        // machine; children that are never freed pile up past any bound.
        ASSERT_TRUE(waitUntil([&] { return aggregator.garbage() <= 3; }))
            << "cycle " << cycle << ": " << aggregator.garbage() << " dropped children";
    }
    ASSERT_TRUE(peer.waitForConnections(kCycles + 1));
    EXPECT_TRUE(waitUntil([&] { return aggregator.garbage() == 0; }));
    EXPECT_EQ(mostHeld, 0);
    EXPECT_TRUE(waitUntil([&] { return aggregator.isConnected(); }));
    EXPECT_EQ(recorder.count(EVENT_CLOSED), 0u);
    ASSERT_TRUE(aggregator.disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
}
