// FEvent::raise against a plain loop over std::function doing the same calls.
// A raise takes the event's recursive lock, two reference counts and one
// virtual call per handler; the second standard form adds a std::mutex so the
// price of the lock and of the dispatch can be told apart.
#include "FTypeEvent.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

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
        sender.changed.add(new FEventDelegate<Handler, Sender, long>(&h, &Handler::on));
    }
    long v = 1;
    for (auto _ : state) {
        sender.changed.raise(&sender, v);
        benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(handlers[0].sum);
    state.SetItemsProcessed(state.iterations() * n);
}

std::vector<std::function<void(Sender*, long&)>> functions(std::vector<Handler>& handlers)
{
    std::vector<std::function<void(Sender*, long&)>> list;
    for (Handler& h : handlers) {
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
        std::lock_guard<std::recursive_mutex> guard(mutex);
        for (const auto& f : list) {
            f(&sender, v);
        }
        benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(handlers[0].sum);
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_FEvent_Raise)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);
BENCHMARK(BM_StdFunction_Loop)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);
BENCHMARK(BM_StdFunction_LockedLoop)->RangeMultiplier(8)->Range(kMinHandlers, kMaxHandlers);

// Prints, after the table, ours/theirs for every pair measured at the same size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the size.
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration && m_times.count(run.run_name.str()) == 0) {
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        static const char* const theirs[] = {"BM_StdFunction_Loop", "BM_StdFunction_LockedLoop"};
        std::printf("\nRatio ours/std (time; above 1 means ours is slower)\n");
        for (const char* other : theirs) {
            for (int n = kMinHandlers; n <= kMaxHandlers; n *= 8) {
                const auto a = m_times.find(runName("BM_FEvent_Raise", n));
                const auto b = m_times.find(runName(other, n));
                if (a != m_times.end() && b != m_times.end() && b->second > 0) {
                    std::printf("  %-16s vs %-26s handlers=%-3d %8.2f\n", "BM_FEvent_Raise", other, n,
                                a->second / b->second);
                }
            }
        }
    }

private:
    static std::string runName(const char* base, int n) { return std::string(base) + '/' + std::to_string(n); }

    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
