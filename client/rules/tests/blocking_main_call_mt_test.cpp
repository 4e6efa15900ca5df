// The blocking main-thread call over the core's test loop: the same hand-off
// the dialogs use under Qt, here with a loop ThreadSanitizer can see.
#include "BlockingMainCall.h"
#include "TestMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using FSpace::Client::BlockingMainCall;
using FSpace::Platform::PlatMainLoop;
using FSpace::Testing::ScopedTestMainLoop;
using namespace std::chrono_literals;

namespace {

using Gate = BlockingMainCall<std::string>;

// Waits on a condition other threads change, with a generous deadline.
class Flag {
public:
    void set()
    {
        // Notified under the lock: the waiter may destroy the flag as soon as it sees it set.
        std::lock_guard<std::mutex> guard(m_lock);
        m_set = true;
        m_changed.notify_all();
    }
    bool wait(std::chrono::seconds limit = 60s)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_set; });
    }
    bool isSet() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_set;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

// A question that stays open across loop jobs, as a dialog's own loop does:
// it replies from a later job, so a second question of the same gate posted
// meanwhile would start while the first is still open.
struct OpenQuestionLog {
    std::mutex lock;
    std::map<std::string, int> open;      // gate -> questions started and not replied
    std::map<std::string, int> asked;     // gate -> questions started
    int overlaps = 0;

    Gate::Question ask(const std::string& gate, const std::string& answer)
    {
        return [this, gate, answer](const Gate::Reply& reply) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (open[gate]++ != 0)
                    ++overlaps;
                ++asked[gate];
            }
            PlatMainLoop::post([this, gate, answer, reply] {
                // One more round through the loop before the answer.
                PlatMainLoop::post([this, gate, answer, reply] {
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        --open[gate];
                    }
                    reply(answer);
                });
            });
        };
    }
};

TEST(BlockingMainCallThreads, EightWorkersOnThreeGatesAreServedOneAtATimeAndEachGetsItsOwnAnswer)
{
    ScopedTestMainLoop loop;
    Gate login("Login"), proxy("Proxy"), change("Password change");
    OpenQuestionLog log;
    constexpr int workers = 8;
    std::vector<std::map<std::string, std::optional<std::string>>> answers(workers);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < workers)
                std::this_thread::yield();
            const std::string me = std::to_string(i);
            // Each worker takes the gates in its own order so they are contended together.
            const std::vector<std::pair<std::string, Gate*>> order =
                i % 2 ? std::vector<std::pair<std::string, Gate*>>{{"login", &login}, {"proxy", &proxy}, {"change", &change}}
                      : std::vector<std::pair<std::string, Gate*>>{{"change", &change}, {"proxy", &proxy}, {"login", &login}};
            for (const auto& [name, gate] : order)
                answers[i][name] = gate->call(log.ask(name, name + " " + me));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(log.overlaps, 0);
    for (const char* gate : {"login", "proxy", "change"})
        EXPECT_EQ(log.asked[gate], workers) << gate;
    for (int i = 0; i < workers; ++i) {
        for (const char* gate : {"login", "proxy", "change"}) {
            ASSERT_TRUE(answers[i][gate].has_value()) << gate << " " << i;
            EXPECT_EQ(*answers[i][gate], std::string(gate) + " " + std::to_string(i));
        }
    }
}

TEST(BlockingMainCallThreads, ClosingAnswersTheRunningAndTheWaitingCallersWithNone)
{
    ScopedTestMainLoop loop;
    Gate gate("Login");
    std::mutex lock;
    std::vector<Gate::Reply> kept;
    Flag started;
    const Gate::Question neverAnswered = [&](const Gate::Reply& reply) {
        std::lock_guard<std::mutex> guard(lock);
        kept.push_back(reply);
        started.set();
    };
    std::atomic<int> returned{0};
    std::atomic<int> answeredSomething{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            if (gate.call(neverAnswered))
                ++answeredSomething;
            ++returned;
        });
    }
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(returned.load(), 0);
    gate.close();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(answeredSomething.load(), 0);
    EXPECT_TRUE(loop->drain());
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the first question ever ran; a late reply changes nothing.
        EXPECT_EQ(kept.size(), 1u);
        kept.front()(std::string("late"));
    }
    std::optional<std::string> after = std::string("unset");
    std::thread later([&] { after = gate.call([](const Gate::Reply& reply) { reply(std::string("x")); }); });
    later.join();
    EXPECT_FALSE(after.has_value());
}

// A loop under the test's hand: it parks posted jobs until the test runs or
// drops them, runs them at once on the posting thread, or refuses them.
class HandLoop : public PlatMainLoop::Backend {
public:
    enum class Mode { Park, AtOnce, Refuse };
    explicit HandLoop(Mode mode) : m_mode(mode) {}
    bool post(PlatMainLoop::Job job) override
    {
        if (m_mode == Mode::Refuse)
            return false;
        if (m_mode == Mode::AtOnce) {
            job();
            return true;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_parked.push_back(std::move(job));
        }
        m_changed.notify_all();
        return true;
    }
    bool postAfter(PlatMainLoop::Clock::duration, PlatMainLoop::Job job) override { return post(std::move(job)); }
    bool isMainThread() const override { return false; }
    bool waitParked(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, 60s, [&] { return m_parked.size() >= count; });
    }
    void dropParked()
    {
        std::vector<PlatMainLoop::Job> dropped;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            dropped.swap(m_parked);
        }
    }

private:
    const Mode m_mode;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PlatMainLoop::Job> m_parked;
};

class InstalledHandLoop {
public:
    explicit InstalledHandLoop(HandLoop::Mode mode) : m_loop(std::make_shared<HandLoop>(mode))
    {
        EXPECT_TRUE(PlatMainLoop::install(m_loop));
    }
    ~InstalledHandLoop() { PlatMainLoop::uninstall(m_loop); }
    HandLoop* operator->() const { return m_loop.get(); }

private:
    std::shared_ptr<HandLoop> m_loop;
};

TEST(BlockingMainCallThreads, AQuestionTheLoopDropsOrRefusesAnswersNone)
{
    Gate gate("Proxy");
    {
        InstalledHandLoop loop(HandLoop::Mode::Park);
        std::atomic<bool> asked{false};
        std::optional<std::string> dropped = std::string("unset");
        std::thread worker([&] {
            dropped = gate.call([&](const Gate::Reply& reply) {
                asked = true;
                reply(std::string("never"));
            });
        });
        ASSERT_TRUE(loop->waitParked(1));
        // A stopping loop lets go of what it never ran.
        loop->dropParked();
        worker.join();
        EXPECT_FALSE(asked.load());
        EXPECT_FALSE(dropped.has_value());
    }
    {
        InstalledHandLoop loop(HandLoop::Mode::Refuse);
        std::optional<std::string> refused = std::string("unset");
        std::thread worker([&] { refused = gate.call([](const Gate::Reply& reply) { reply(std::string("x")); }); });
        worker.join();
        EXPECT_FALSE(refused.has_value());
    }
    // The gate is free again afterwards.
    InstalledHandLoop loop(HandLoop::Mode::AtOnce);
    std::optional<std::string> answered;
    std::thread worker([&] { answered = gate.call([](const Gate::Reply& reply) { reply(std::string("y")); }); });
    worker.join();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, "y");
}

TEST(BlockingMainCallThreads, ALimitEndsTheWaitAndTheNextCallerWaitsForTheOpenQuestion)
{
    Gate gate("Reboot consent");
    {
        // Still queued when the limit passes: the question never starts.
        InstalledHandLoop loop(HandLoop::Mode::Park);
        std::optional<std::string> expired = std::string("unset");
        std::atomic<bool> lateStarted{false};
        std::thread first([&] { expired = gate.call([&](const Gate::Reply&) { lateStarted = true; }, 20ms); });
        first.join();
        EXPECT_FALSE(expired.has_value());
        ASSERT_TRUE(loop->waitParked(1));
        loop->dropParked();
        EXPECT_FALSE(lateStarted.load());
    }

    // Started and still open when the limit passes: the caller leaves with
    // none, and the next caller's question starts only after it replied.
    InstalledHandLoop loop(HandLoop::Mode::AtOnce);
    std::mutex lock;
    Gate::Reply openReply;
    std::optional<std::string> timedOut = std::string("unset");
    std::thread second([&] {
        timedOut = gate.call(
            [&](const Gate::Reply& reply) {
                std::lock_guard<std::mutex> guard(lock);
                openReply = reply;
            },
            20ms);
    });
    second.join();
    EXPECT_FALSE(timedOut.has_value());

    std::atomic<bool> firstReplied{false};
    std::atomic<bool> startedBeforeReply{false};
    std::optional<std::string> next;
    std::thread third([&] {
        next = gate.call([&](const Gate::Reply& reply) {
            startedBeforeReply = !firstReplied.load();
            reply(std::string("next"));
        });
    });
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_TRUE(openReply);
        firstReplied = true;
        openReply(std::string("too late"));
    }
    third.join();
    EXPECT_FALSE(startedBeforeReply.load());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "next");
}

TEST(BlockingMainCallThreads, OnTheMainThreadTheQuestionRunsAtOnceAndABusyGateAnswersNone)
{
    ScopedTestMainLoop loop;
    Gate gate("PIN");
    std::optional<std::string> outer, inner = std::string("unset");
    std::thread::id ranOn;
    Flag done;
    PlatMainLoop::post([&] {
        outer = gate.call([&](const Gate::Reply& reply) {
            ranOn = std::this_thread::get_id();
            // The same gate asked again from inside its own question.
            inner = gate.call([](const Gate::Reply& again) { again(std::string("nested")); });
            reply(std::string("4711"));
        });
        done.set();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ranOn, loop->threadId());
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(*outer, "4711");
    EXPECT_FALSE(inner.has_value());
}

}  // namespace
