// Reading a peer's capability string against the same reading done with the
// standard containers (a hash index beside an insertion-ordered list).
#include "FComSessionHandshakeData.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace FSpace;

namespace {

// n distinct names, as a peer announcing many capabilities would send them.
std::wstring capabilityText(long n)
{
    std::wstring text;
    for (long i = 0; i < n; ++i) {
        // Every third name is false: 0 is false, 1 and 2 are true, 3 is false again. Each entry,
        // the last included, ends in a semicolon.
        text += L"kmo.capability." + std::to_wstring(i) + (i % 3 ? L"=true;" : L"=false;");
    }
    return text;
}

void BM_Handshake_ReadCapabilities(benchmark::State& state)
{
    const std::wstring text = capabilityText(state.range(0));
    for (auto _ : state) {
        // A new object per iteration, so each reading starts without names left from the one
        // before.
        FComSessionHandshakeData data;
        data.setCapabilityString(text.c_str());
        benchmark::DoNotOptimize(data.testCapability(L"kmo.capability.1", false));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Std_ReadCapabilities(benchmark::State& state)
{
    const std::wstring text = capabilityText(state.range(0));
    for (auto _ : state) {
        // The list keeps the order of first appearance, and index maps a name to its position in
        // the list.
        std::vector<std::pair<std::wstring, bool>> list;
        std::unordered_map<std::wstring, size_t> index;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(L';', start);
            // A last entry without a semicolon runs to the end of the text; start then becomes
            // size + 1 and the loop ends.
            if (end == std::wstring::npos) {
                end = text.size();
            }
            const size_t equals = text.find(L'=', start);
            // An entry counts only with exactly one equals sign. npos is the largest size_t, so an
            // entry with no sign fails the first test when none follows, and one found in a later
            // entry lies beyond end. "a=b=c;" fails the second test.
            if (equals < end && text.find(L'=', equals + 1) >= end) {
                std::wstring name(text, start, equals - start);
                const bool value = text.compare(equals + 1, end - equals - 1, L"true") == 0;
                // list.size() is the slot a new name is about to fill. A repeated name keeps its
                // place and takes the later value: "a=true;b=true;a=false;" leaves a first, now
                // false.
                const auto [at, added] = index.try_emplace(name, list.size());
                if (added) {
                    list.emplace_back(std::move(name), value);
                } else {
                    list[at->second].second = value;
                }
            }
            start = end + 1;
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Handshake_ReadCapabilities)->Arg(400)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_ReadCapabilities)->Arg(400)->Arg(40000)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    FBench::printStdRatioHeading();
    for (long n : {400L, 40000L}) {
        const std::string ours = FBench::runName("BM_Handshake_ReadCapabilities", n);
        // A size without a result for both benchmarks gets no row.
        if (const auto r = times.ratio(ours, FBench::runName("BM_Std_ReadCapabilities", n))) {
            std::printf("  %-40s vs %-32s %8.2f\n", ours.c_str(), "BM_Std_ReadCapabilities", *r);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
