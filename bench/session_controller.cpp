// Participant updates on their way to the user interface: 100,000
// ClientUpdated events of a real moderator session (online on the loopback
// session server) through the bridge, the session controller and the test
// main loop to a user interface that counts them; beside it as many
// std::function jobs through a plain mutex, condition variable and deque to
// a consumer thread. Both end when the last notice has been handled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "FOCClient.h"
#include "bench_ratio.h"
#include "loopback_moderator.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int Events = 100000;

// Takes the participant notices only; counts the updates.
class CountingUI : public QuietSessionUI {
public:
    std::atomic<long> updated{0};
    void client_updatedInSession(const Client&, const Session&) override { updated.fetch_add(1); }
};

// A support moderator online on the loopback server, with his controller,
// user interface and the test main loop.
struct OnlineModerator {
    OnlineModerator() : ui(std::make_shared<CountingUI>()), online(ui, LoopbackModerator::Options{.features = 1})
    {
        core = online.session->getFComSession();
        clientId = core->ClientId();
    }
    ~OnlineModerator() { core = FReference<FComExtendedSession>(); }

    std::shared_ptr<CountingUI> ui;
    LoopbackModerator online;
    ScopedTestMainLoop& loop = online.loop;
    FReference<FComExtendedSession> core;
    int clientId = 0;
};

void BM_ClientUpdated_ThroughController(benchmark::State& state)
{
    OnlineModerator room;
    for (auto _ : state) {
        room.ui->updated.store(0);
        int id = room.clientId;
        // As the core's receive thread raises it.
        for (int i = 0; i < Events; ++i) {
            room.core->ClientUpdated.raise(room.core.get(), id);
        }
        const bool drained = room.loop->drain(std::chrono::minutes(5));
        // The server may update the entry itself meanwhile: at least ours.
        if (!drained || room.ui->updated.load() < Events) {
            std::fprintf(stderr, "drained %d, updates heard %ld of %d\n", drained ? 1 : 0, room.ui->updated.load(),
                         Events);
            state.SkipWithError("not every update reached the user interface");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Events);
}
BENCHMARK(BM_ClientUpdated_ThroughController)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raising thread's share alone: the main loop is held busy while a
// round of updates is raised, so its notices wait in one batch and nothing is
// handed across while the clock runs; the loop then runs them untimed. Rounds
// of 1,000 keep what they make within the caches, as in a steady stream.
// What is left is the work each update needs on the core's thread (the
// snapshot, the handlers, queueing the notice) without a consumer running
// beside it; the snapshots' memory still comes back from the loop's thread,
// as it does in the stream.
void BM_ClientUpdated_RaisingThreadAlone(benchmark::State& state)
{
    constexpr int Round = 1000;
    OnlineModerator room;
    for (auto _ : state) {
        room.ui->updated.store(0);
        std::chrono::steady_clock::duration raising{};
        bool drained = true;
        for (int done = 0; done < Events && drained; done += Round) {
            std::atomic<bool> release{false};
            std::atomic<bool> holding{false};
            room.loop->post([&] {
                holding.store(true);
                while (!release.load()) {
                    std::this_thread::yield();
                }
            });
            while (!holding.load()) {
                std::this_thread::yield();
            }
            int id = room.clientId;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < Round; ++i) {
                room.core->ClientUpdated.raise(room.core.get(), id);
            }
            raising += std::chrono::steady_clock::now() - start;
            release.store(true);
            drained = room.loop->drain(std::chrono::minutes(5));
        }
        state.SetIterationTime(std::chrono::duration<double>(raising).count());
        if (!drained || room.ui->updated.load() < Events) {
            state.SkipWithError("not every update reached the user interface");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Events);
}
BENCHMARK(BM_ClientUpdated_RaisingThreadAlone)->Unit(benchmark::kMillisecond)->UseManualTime();

// The plain hand-over: a producer queues, one consumer thread runs the jobs.
void BM_StdFunction_MutexQueue(benchmark::State& state)
{
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    long done = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
            if (jobs.empty()) {
                idle.notify_all();
            }
        }
    });
    std::atomic<long> counted{0};
    for (auto _ : state) {
        counted.store(0);
        for (int i = 0; i < Events; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock);
                jobs.emplace_back([&counted] { counted.fetch_add(1); });
            }
            wake.notify_one();
        }
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [&] { return jobs.empty() && counted.load() == Events; });
        done += counted.load();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    consumer.join();
    benchmark::DoNotOptimize(done);
    state.SetItemsProcessed(state.iterations() * Events);
}
BENCHMARK(BM_StdFunction_MutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Debug lines off, and none to the system log.
    CNSInitLog(0x1, -1, "bench", nullptr);
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& times) {
        const auto ratio = times.ratio("BM_StdFunction_MutexQueue", "BM_ClientUpdated_ThroughController");
        std::printf("\nThroughput ours/plain queue (plain time / ours; target at least 0.5)\n");
        if (ratio) {
            std::printf("  %-36s vs %-28s %8.3f\n", "BM_ClientUpdated_ThroughController", "BM_StdFunction_MutexQueue",
                        *ratio);
        }
        // Below 0.5 the raising thread's own work already takes more than
        // the whole path may.
        const auto alone = times.ratio("BM_StdFunction_MutexQueue", "BM_ClientUpdated_RaisingThreadAlone");
        std::printf("\nThe raising thread's share alone (plain time / its time; the whole path's ratio stays at or below it)\n");
        if (alone) {
            std::printf("  %-36s vs %-28s %8.3f\n", "BM_ClientUpdated_RaisingThreadAlone", "BM_StdFunction_MutexQueue",
                        *alone);
        }
    });
}
