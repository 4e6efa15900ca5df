// The connection, the server search and the services under concurrent
// callers: failure reports of several search threads against the finish,
// connection events against a disconnecting caller, and services attached
// and detached while notifications run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FComSessionService.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Six threads report 600 failures while another reports 20 finishes. The totals are exact, so a
// lost or doubled entry shows up whatever the interleaving.
TEST(SessionServerThreads, FailureReportsRaceTheFinish)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    constexpr int threads = 6;
    constexpr int perThread = 100;
    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; ++t) {
        reporters.emplace_back([&, t] {
            // The threads spin until all of them exist. Otherwise the first could be done before
            // the last has started, and nothing would overlap.
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < perThread; ++i) {
                // The code differs for each report, since i stays below 1000: thread 2 at step 5
                // reports 2005.
                s.session->onServerChallengeError(t * 1000 + i, L"candidate", "Http-Error");
            }
        });
    }
    std::thread finisher([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 20; ++i) {
            // Even steps report success, which makes 10 successes out of 20.
            s.session->onServerChallengeFinished(i % 2 == 0, L"winner.test");
        }
    });
    go = true;
    for (auto& t : reporters) {
        t.join();
    }
    finisher.join();
    EXPECT_EQ(s.session->ChallengedServers().getCount(), threads * perThread);
    // One event for each finish and none for the failures. Of the finishes only the 10 successful
    // ones lead to a connection call.
    EXPECT_EQ(s.session->recordsWithPrefix("Event:ServerChallenged").size(), 20u);
    EXPECT_EQ(s.packager->connectionCalls().size(), 10u);
}

TEST(SessionServerThreads, ConnectionEventsRaceADisconnectingCaller)
{
    ScriptedSession s = makeScriptedSession(shortTiming(1));
    constexpr int rounds = 200;
    std::thread caller([&] {
        for (int i = 0; i < rounds; ++i) {
            s.session->updateState(S::StateConnecting);
            s.session->closeConnection();
            s.session->isOnline();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        s.packager->raiseOnThread([](auto* l) { l->onPackagerConnectionOpen(nullptr); });
        s.packager->raiseOnThread([](auto* l) { l->onPackagerConnected(nullptr); });
        // Odd rounds end with a failure, even ones without. The flag is captured by value, so the
        // callback does not depend on a loop variable that has moved on.
        const bool failure = i % 2 != 0;
        s.packager->raiseOnThread([failure](auto* l) { l->onPackagerDisconnected(nullptr, failure); });
    }
    caller.join();
    // The caller is joined first and the packager drained next, so nothing can change the state
    // any more when it is read.
    s.packager->waitIdle();
    // The last event seen was a disconnection, or the caller's step to 4.
    const S::StateType state = s.session->State();
    EXPECT_TRUE(state == S::StateDisconnected || state == S::StateConnecting) << state;
    // Each step into offline sent exactly one handshake.
    size_t handshakes = 0;
    for (const std::string& header : sentHeaders(*s.packager)) {
        handshakes += header.rfind("<CapabilityHandshake>", 0) == 0 ? 1 : 0;
    }
    // How often the session gets offline varies from run to run, so the two counts are compared
    // with each other and not with a fixed number.
    EXPECT_EQ(s.session->countOf("Event:StateChange 24"), handshakes);
}

// Counts notifications in atomics, because they arrive on the notifier's thread. The state
// override does not call the base, which keeps the start and stop logic out of this test, while
// property changes are still passed on to it.
class CountingService : public FComSessionService {
public:
    explicit CountingService(unsigned int n) : FComSessionService(FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0, 6) {}
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
    void onSessionStateChange(FComSession::StateType) override { ++states; }
    void onSessionPropertyChanged(const wchar_t* name) override
    {
        ++properties;
        FComSessionService::onSessionPropertyChanged(name);
    }
    std::atomic<int> states{0};
    std::atomic<int> properties{0};
};

TEST(SessionServerThreads, ServicesComeAndGoWhileNotificationsRun)
{
    ScriptedSession s = makeScriptedSession(shortTiming(1));
    std::vector<FReference<CountingService>> services;
    for (unsigned int n = 1; n <= 4; ++n) {
        services.emplace_back(new CountingService(n));
    }
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
        int i = 0;
        while (!stop.load()) {
            // The counter is raised before the test, so the first pass goes offline and the second
            // online.
            s.session->updateState(++i % 2 == 0 ? S::StateOnline : S::StateOffline);
            s.session->notifyPropertyChanged(L"3#slot");
        }
    });
    std::thread attacher([&] {
        for (int round = 0; round < 200; ++round) {
            auto& service = services[static_cast<size_t>(round) % services.size()];
            // A refused attach means that the service is already there, so it is detached instead.
            // Over the rounds each of the four services is switched in and out, while the detacher
            // may empty the list at any moment.
            if (!s.session->attachService(service)) {
                s.session->detachService(service);
            }
            s.session->getService(-1);
            s.session->ServiceCount();
        }
    });
    std::thread detacher([&] {
        for (int round = 0; round < 50; ++round) {
            s.session->detachAllServices();
        }
    });
    // These two run a fixed number of rounds, while the notifier runs until told to stop. Joining
    // them first keeps notifications coming for as long as services come and go.
    attacher.join();
    detacher.join();
    stop = true;
    notifier.join();
    // The attacher may have finished after the detacher, so services can still be attached at this
    // point.
    s.session->detachAllServices();
    EXPECT_EQ(s.session->ServiceCount(), 0);
    for (auto& service : services) {
        EXPECT_FALSE(service->Session());
    }
}

}  // namespace
