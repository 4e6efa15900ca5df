// The permission manager under several threads: writes from four threads
// with handlers that answer from inside the events, rebinding while states
// are written, and a manager that ends while another participant's changes
// arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionPermissionManager.h"
#include "session_support.h"

namespace FSpace {
namespace {

using Manager = FComSessionPermissionManager;
using Key = Manager::PermissionKey;
using Testing::ScriptedSession;

// Writes permission states from several threads at once and checks that the events stay exact. A
// write raises its event before the writing call returns, so an Answerer's setAccepted, and the
// activation that follows from the auto-active list, run nested inside request on the writer's own
// thread. Handlers are removed before the manager is let go, and threads are joined before what
// they capture goes out of scope.
constexpr int kThreads = 4;
constexpr int kRounds = 200;

// Keys repeat every five rounds: keyOf(2, 7) and keyOf(2, 12) are both obj2/perm2 with target 3.
// Targets run from 1 to 4, clear of the local id 9, so changes raise the Client events that
// Answerer listens to.
Key keyOf(int thread, int round)
{
    const std::wstring object = L"obj" + std::to_wstring(thread);
    const std::wstring permission = L"perm" + std::to_wstring(round % 5);
    return Key(object.c_str(), permission.c_str(), thread + 1, 0);
}

// Counts the events and accepts every request it hears of, from inside the
// handler, as the access-request list answers.
class Answerer {
public:
    explicit Answerer(Manager& m) : m_manager(m)
    {
        m.ClientRequestedChanged.add(
            new Manager::ClientRequestedChangedDelegate<Answerer>(this, &Answerer::onRequested));
        m.ClientAccepted.add(new Manager::ClientAcceptedDelegate<Answerer>(this, &Answerer::onAccepted));
        m.ClientActiveChanged.add(new Manager::ClientActiveChangedDelegate<Answerer>(this, &Answerer::onActive));
    }
    // Each remove gets a newly built delegate with the same object and method as the one added, so
    // these lines must match the constructor. The manager is held by plain reference and must
    // still exist here.
    ~Answerer()
    {
        m_manager.ClientRequestedChanged.remove(
            new Manager::ClientRequestedChangedDelegate<Answerer>(this, &Answerer::onRequested));
        m_manager.ClientAccepted.remove(new Manager::ClientAcceptedDelegate<Answerer>(this, &Answerer::onAccepted));
        m_manager.ClientActiveChanged.remove(
            new Manager::ClientActiveChangedDelegate<Answerer>(this, &Answerer::onActive));
    }

    // Atomic because the handlers run on whichever thread made the write.
    std::atomic<int> requested{0};
    std::atomic<int> accepted{0};
    std::atomic<int> active{0};

private:
    void onRequested(Manager* m, Manager::PermissionArgs& a)
    {
        // Withdrawals count as well, so one round adds two; only a true value is answered.
        ++requested;
        if (a.bValue) {
            m->setAccepted(a.Key, true);
        }
    }
    void onAccepted(Manager*, Manager::PermissionArgs& a)
    {
        if (a.bValue) {
            ++accepted;
        }
    }
    void onActive(Manager*, Manager::PermissionArgs& a)
    {
        if (a.bValue) {
            ++active;
        }
    }

    Manager& m_manager;
};

// Auto-active list filled, as a policy that needs it would.
class AutoManager : public Manager {
public:
    // Lists all 20 keys that keyOf can give for the four threads: 4 objects times 5 permissions.
    AutoManager()
    {
        for (int t = 0; t < kThreads; ++t) {
            for (int p = 0; p < 5; ++p) {
                addAutoActive(keyOf(t, p));
            }
        }
    }
};

ScriptedSession boundSession()
{
    ScriptedSession s = Testing::makeScriptedSession(Testing::shortTiming(600000));
    s.session->setIdentity(11, 22, 9);
    return s;
}

TEST(PermissionManagerThreads, WritesFromFourThreadsAreAnsweredInsideTheirEvents)
{
    ScriptedSession s = boundSession();
    FRef<Manager> manager(new AutoManager());
    manager->setParentSession(FReference<FComSession>(s.session.get()));
    Answerer answerer(*manager);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const Key key = keyOf(t, r);
                manager->request(key);
                // Answered, and made active, before request returned.
                EXPECT_TRUE(manager->getActive(key));
                // All three states go back to false because the key returns five rounds later; a
                // state left true would make that write no change, raise no event and leave the
                // totals short.
                manager->cancelRequest(key);
                manager->setInactive(key);
                manager->setAccepted(key, false);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Each round: request true and false, one accept, one activation.
    EXPECT_EQ(answerer.requested.load(), 2 * kThreads * kRounds);
    // With 4 threads of 200 rounds, 1600 request events, 800 accepts and 800 activations are
    // expected; onAccepted and onActive skip the false changes of the clean-up.
    EXPECT_EQ(answerer.accepted.load(), kThreads * kRounds);
    EXPECT_EQ(answerer.active.load(), kThreads * kRounds);
}

TEST(PermissionManagerThreads, RebindingRacesStateWrites)
{
    ScriptedSession s = boundSession();
    FRef<Manager> manager(new Manager());
    manager->setParentSession(FReference<FComSession>(s.session.get()));
    std::atomic<bool> stop{false};
    std::atomic<int> heard{0};
    struct Counter {
        std::atomic<int>* heard;
        void on(Manager*, Manager::PermissionArgs&) { ++*heard; }
    } counter{&heard};
    manager->ClientRequestedChanged.add(
        new Manager::ClientRequestedChangedDelegate<Counter>(&counter, &Counter::on));
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            int r = 0;
            while (!stop.load()) {
                const Key key = keyOf(t, r++);
                manager->request(key);
                (void)manager->getRequested(key);
                manager->cancelRequest(key);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // The same session is bound each time, so a rebinding that kept its old subscriptions
        // would show up below as more than one event per change.
        manager->setParentSession(FReference<FComSession>(s.session.get()));
    }
    stop.store(true);
    for (std::thread& t : writers) {
        t.join();
    }
    // Still bound once: one new change is heard exactly once.
    const int before = heard.load();
    manager->request(Key(L"last", L"p", 1, 0));
    EXPECT_EQ(heard.load(), before + 1);
    EXPECT_TRUE(manager->getRequested(Key(L"last", L"p", 1, 0)));
    manager->ClientRequestedChanged.remove(
        new Manager::ClientRequestedChangedDelegate<Counter>(&counter, &Counter::on));
}

TEST(PermissionManagerThreads, AManagerEndsWhileChangesArrive)
{
    ScriptedSession s = boundSession();
    FComSessionStateInterface peer(s.session->StateMap());
    for (int round = 0; round < 20; ++round) {
        FRef<Manager> manager(new AutoManager());
        manager->setParentSession(FReference<FComSession>(s.session.get()));
        auto answerer = std::make_unique<Answerer>(*manager);
        std::atomic<bool> stop{false};
        std::thread arriving([&] {
            int r = 0;
            while (!stop.load()) {
                const Key key = keyOf(r % kThreads, r);
                // Each key comes round after 20 steps with the opposite value, so the writes keep
                // being real changes: r=0 sets obj0/perm0 to true, r=20 sets it to false since
                // 20/4 is odd.
                peer.Map()->set(peer.Id(), key.StateKey(), Manager::StateRequested, (r / kThreads) % 2 == 0);
                ++r;
            }
        });
        std::thread ending([&] {
            // The answerer's destructor uses the manager, so it must run before the reference is
            // dropped.
            answerer.reset();
            manager = nullptr;
        });
        // The writer is stopped only after this join, so changes keep arriving through the whole
        // teardown.
        ending.join();
        stop.store(true);
        arriving.join();
    }
    // The states stay in the map for the next manager.
    FRef<Manager> next(new Manager());
    next->setParentSession(FReference<FComSession>(s.session.get()));
    next->request(Key(L"n", L"p", 1, 0));
    EXPECT_TRUE(next->getRequested(Key(L"n", L"p", 1, 0)));
}

}  // namespace
}  // namespace FSpace
