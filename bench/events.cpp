// FEvent::raise against a plain loop over std::function doing the same calls.
// A raise takes the event's recursive lock, two reference counts and one
// virtual call per handler; the second standard form adds a std::mutex so the
// price of the lock and of the dispatch can be told apart.
#include "FTypeEvent.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

using namespace FSpace;

namespace {

// With the multiplier of 8 used at registration, these bounds give runs at 1, 8 and 64 handlers.
// printRatios steps through the same sizes by itself, so a new bound or multiplier has to suit
// both places.
constexpr int kMinHandlers = 1;
constexpr int kMaxHandlers = 64;

struct Sender {
    FEvent<Sender, long> changed{true};
};

struct Handler {
    long sum = 0;
    void on(Sender*, long& v) { sum += v; }
};

void BM_FEvent_Raise(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Sender sender;
    std::vector<Handler> handlers(static_cast<size_t>(n));
    for (Handler& h : handlers) {
        // The delegate keeps the address of a vector element, so the vector gets its full size
        // first and must not grow while the event can still be raised.
        sender.changed.add(new FEventDelegate<Handler, Sender, long>(&h, &Handler::on));
    }
    long v = 1;
    for (auto _ : state) {
        sender.changed.raise(&sender, v);
        benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(handlers[0].sum);
    // Items are handler calls, not raises: 1000 iterations with 64 handlers count as 64000, which
    // keeps the rates of different sizes comparable.
    state.SetItemsProcessed(state.iterations() * n);
}

std::vector<std::function<void(Sender*, long&)>> functions(std::vector<Handler>& handlers)
{
    std::vector<std::function<void(Sender*, long&)>> list;
    for (Handler& h : handlers) {
        // Each closure holds a reference to its handler, so the returned list is usable only while
        // the caller's vector lives and is not reallocated.
        list.emplace_back([&h](Sender* s, long& v) { h.on(s, v); });
    }
    return list;
}

void BM_StdFunction_Loop(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Sender sender;
    std::vector<Handler> handlers(static_cast<size_t>(n));
    const auto list = functions(handlers);
    long v = 1;
    for (auto _ : state) {
        for (const auto& f : list) {
            f(&sender, v);
        }
        benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(handlers[0].sum);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_StdFunction_LockedLoop(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Sender sender;
    std::vector<Handler> handlers(static_cast<size_t>(n));
    const auto list = functions(handlers);
    std::recursive_mutex mutex;
    long v = 1;
    for (auto _ : state) {
        // Taken once per pass and released at the end of the iteration, so both lock and unlock
        // are timed. Their cost is shared by n calls and weighs most at one handler.
        std::lock_guard<std::recursive_mutex> guard(mutex);
        for (const auto& f : list) {
            f(&sender, v);
        }
        benchmark::DoNotOptimize(v);
    }
    // Reading a sum after the loop keeps the additions in the handlers from being discarded as
    // unused work.
    benchmark::DoNotOptimize(handlers[0].sum);
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_FEvent_Raise)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);
BENCHMARK(BM_StdFunction_Loop)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);
BENCHMARK(BM_StdFunction_LockedLoop)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);

// Ours/theirs for every standard form measured at the same size.
void printRatios(const FBench::RatioReporter& times)
{
    static const char* const theirs[] = {"BM_StdFunction_Loop", "BM_StdFunction_LockedLoop"};
    FBench::printStdRatioHeading();
    for (const char* other : theirs) {
        for (int n = kMinHandlers; n <= kMaxHandlers; n *= 8) {
            // A pair without a ratio yields an empty optional and its row is left out.
            if (const auto r = times.ratio(FBench::runName("BM_FEvent_Raise", n), FBench::runName(other, n))) {
                std::printf("  %-16s vs %-26s handlers=%-3d %8.2f\n", "BM_FEvent_Raise", other, n, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
