// The state map under several threads: hooks that call back into the map
// while other threads write, and interfaces that come and go while changes
// are being told.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionStateMap.h"
#include "session_support.h"

namespace FSpace {
namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 300;
constexpr int kRequested = 1;
constexpr int kAccepted = 2;

FComSessionStateKey keyOf(int thread, int round)
{
    const std::wstring name = L"obj" + std::to_wstring(thread) + L":" + std::to_wstring(round % 7);
    return makeStateKey(name.c_str(), thread, round % 3);
}

// Accepts every request it hears of, from inside the hook, the way the
// permission handlers answer: it reads the key back and writes another state.
class Acceptor : public FComSessionStateInterface {
public:
    explicit Acceptor(const FComSessionStateInterface& other) : FComSessionStateInterface(Unconnected{})
    {
        connectTo(other);
    }
    ~Acceptor() override
    {
        disconnect();
        m_alive.store(false);
    }

    void onChanged(const FComSessionStateKey& key, const int& state, bool value) override
    {
        if (!m_alive.load()) {
            late.fetch_add(1);
        }
        changes.fetch_add(1);
        if (state == kRequested && value && !Map()->get(Id(), key, kAccepted)) {
            Map()->set(Id(), key, kAccepted, true);
        }
    }
    void onCreated(const FComSessionStateKey& key) override
    {
        created.fetch_add(1);
        Map()->hasValue(key, kRequested);
    }
    void onRemoved(const FComSessionStateKey&) override { removed.fetch_add(1); }

    std::atomic<long> changes{0};
    std::atomic<long> created{0};
    std::atomic<long> removed{0};
    static std::atomic<long> late;

private:
    std::atomic<bool> m_alive{true};
};

std::atomic<long> Acceptor::late{0};

TEST(StateMapThreads, HooksCallingBackWhileOtherThreadsWrite)
{
    FComSessionStateInterface root(false);
    Acceptor acceptor(root);
    std::vector<std::unique_ptr<FComSessionStateInterfaceEx>> writers;
    std::vector<std::unique_ptr<std::atomic<long>>> heard;
    for (int t = 0; t < kThreads; ++t) {
        writers.push_back(std::make_unique<FComSessionStateInterfaceEx>(root));
        heard.push_back(std::make_unique<std::atomic<long>>(0));
    }
    // Each writer's change handler also calls back into the map.
    struct Listener {
        FComSessionStateInterfaceEx* ex;
        std::atomic<long>* count;
        void changed(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg& arg)
        {
            count->fetch_add(1);
            ex->Map()->get(ex->Id(), arg.Key, arg.iState);
        }
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int t = 0; t < kThreads; ++t) {
        listeners.push_back(std::make_unique<Listener>(Listener{writers[t].get(), heard[t].get()}));
        writers[t]->Changed.add(
            new FComSessionStateInterfaceExDelegateEvent<Listener>(listeners[t].get(), &Listener::changed));
    }

    std::atomic<bool> stop{false};
    // Interfaces that join and leave during the storm; a hook may not run
    // once its interface is gone.
    std::thread churn([&] {
        while (!stop.load()) {
            Acceptor passing(root);
            FComSessionStateInterfaceEx ex(passing);
            ex.Map()->get(ex.Id(), keyOf(0, 0), kRequested);
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            FComSessionStateInterfaceEx& me = *writers[t];
            for (int r = 0; r < kRounds; ++r) {
                const FComSessionStateKey key = keyOf(t, r);
                me.Map()->createEntry(me.Id(), key);
                me.Map()->set(me.Id(), key, kRequested, true);
                if (r % 5 == 4) {
                    me.Map()->removeEntry(me.Id(), keyOf(t, r - 1));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stop.store(true);
    churn.join();

    EXPECT_EQ(Acceptor::late.load(), 0);
    // Every request that is still there was accepted by the acceptor's hook.
    FComSessionStateMap& map = *root.Map();
    const FList<FComSessionStateKey> keys = map.Keys();
    EXPECT_GT(keys.getCount(), 0);
    for (const FComSessionStateKey& key : keys) {
        if (map.hasValue(key, kRequested)) {
            EXPECT_TRUE(map.get(root.Id(), key, kAccepted));
        }
    }
    EXPECT_GT(acceptor.changes.load(), 0);
    EXPECT_GT(acceptor.created.load(), 0);
    EXPECT_GT(acceptor.removed.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_GT(heard[t]->load(), 0) << t;
    }
}

// Two threads that each write from inside hooks of the other's changes: the
// map lock is never held while a hook runs, so neither waits on the other.
TEST(StateMapThreads, CrossWritingHooksDoNotDeadlock)
{
    FComSessionStateInterface root(false);
    class Echo : public FComSessionStateInterface {
    public:
        Echo(const FComSessionStateInterface& other, int state) : FComSessionStateInterface(Unconnected{}), m_state(state)
        {
            connectTo(other);
        }
        ~Echo() override { disconnect(); }
        void onChanged(const FComSessionStateKey& key, const int& state, bool value) override
        {
            if (state != m_state) {
                Map()->set(Id(), key, m_state, value);
            }
        }

    private:
        int m_state;
    };
    Echo left(root, 10);
    Echo right(root, 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            FComSessionStateInterface me(root);
            for (int r = 0; r < kRounds; ++r) {
                me.Map()->set(me.Id(), keyOf(t, r), 1, (r & 1) != 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every key's echoes ended on the value last written to it.
    FComSessionStateMap& map = *root.Map();
    const FList<FComSessionStateKey> keys = map.Keys();
    EXPECT_EQ(keys.getCount(), 4 * 21);
    for (const FComSessionStateKey& key : keys) {
        const bool value = map.get(root.Id(), key, 1);
        EXPECT_EQ(map.get(root.Id(), key, 10), value);
        EXPECT_EQ(map.get(root.Id(), key, 20), value);
    }
    const bool last = ((kRounds - 1) & 1) != 0;
    EXPECT_EQ(map.get(root.Id(), keyOf(3, kRounds - 1), 1), last);
}


// The map outlives its session through other interfaces: a session let go
// while another thread keeps changing the map is never called again, not
// even its derived part while that goes first.
TEST(StateMapThreads, ASessionLetGoWhileAnotherThreadWrites)
{
    for (int round = 0; round < 5; ++round) {
        Testing::ScriptedSession s = Testing::makeScriptedSession(Testing::shortTiming(600000));
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(FComSession::StateOnline);
        FComSessionStateInterface kept(s.session->StateMap());
        std::atomic<int> written{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int r = 0; !stop.load(); ++r) {
                kept.Map()->set(kept.Id(), keyOf(round, r), 1, (r & 1) != 0);
                written.fetch_add(1);
            }
        });
        // Some changes reach the session before it goes.
        EXPECT_TRUE(s.session->waitForPrefix("Call:setSlotData", 20000));
        s.session = nullptr;
        s.packager = nullptr;
        s.tunnel = nullptr;
        // And more changes after it: the writer is not held up by it.
        const int after = written.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (written.load() < after + 100 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(written.load(), after + 100);
        stop.store(true);
        writer.join();
        EXPECT_EQ(kept.Map()->Owner(), nullptr);
    }
}

}  // namespace
}  // namespace FSpace
