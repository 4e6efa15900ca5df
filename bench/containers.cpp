// Our containers against the standard ones doing the same work. FList and
// FMap search linearly and allocate every element, so the figures show where
// that trade-off stands against hashing and trees at the sizes they hold.
#include "FTypeContainer.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

using namespace FSpace;

namespace {

// With a multiplier of 8 these bounds give the sizes 8, 64 and 512. The registrations and the loop
// in printRatios both depend on them.
constexpr int kMinSize = 8;
constexpr int kMaxSize = 512;

// Keys in a scrambled but fixed order, so no structure is walked in order.
std::vector<int> probeKeys(int n)
{
    std::vector<int> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The multiplier is odd and the sizes used are powers of two, so the products taken modulo
        // n hit each key from 0 to n - 1 exactly once. For n of 64 the keys begin 0, 49, 34, 19,
        // 4. The arithmetic is unsigned, so overflow wraps in a defined way.
        keys[static_cast<size_t>(i)] = static_cast<int>((static_cast<unsigned>(i) * 2654435761u) % static_cast<unsigned>(n));
    }
    return keys;
}

// The search loop is written out here over the list's index operator. Value i sits at index i, so
// finding key k takes k + 1 comparisons; a pass over 8 keys makes 36.
void BM_FList_Find(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    FList<int> list;
    for (int i = 0; i < n; ++i) {
        list.add(i);
    }
    // The keys are made before the loop, so their cost stays out of the figures.
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        for (int key : keys) {
            long found = -1;
            for (long i = 0; i < list.getCount(); ++i) {
                if (list[i] == key) {
                    found = i;
                    break;
                }
            }
            benchmark::DoNotOptimize(found);
        }
    }
    // One item is one lookup, which makes the rates comparable between sizes.
    state.SetItemsProcessed(state.iterations() * n);
}

// Same values, same keys and the same number of comparisons as the list case, so the difference
// lies in how the elements are reached.
void BM_Vector_Find(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> vec;
    for (int i = 0; i < n; ++i) {
        vec.push_back(i);
    }
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        for (int key : keys) {
            auto it = std::find(vec.begin(), vec.end(), key);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The list is created and destroyed within each round, so the time covers its whole life and not
// just the calls to add.
void BM_FList_Add(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FList<int> list;
        for (int i = 0; i < n; ++i) {
            list.add(i);
        }
        benchmark::DoNotOptimize(list.getItems());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// No reserve is made, so the vector pays for its regrowth as it would when the final size is
// unknown.
void BM_Vector_Add(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<int> vec;
        for (int i = 0; i < n; ++i) {
            vec.push_back(i);
        }
        benchmark::DoNotOptimize(vec.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Serves both standard maps, as either has emplace. The keys are distinct, so no insertion is
// refused and the result holds n entries.
template <typename M>
M filled(int n)
{
    M map;
    for (int i = 0; i < n; ++i) {
        map.emplace(i, i);
    }
    return map;
}

// Every key asked for is present, so this measures hits only. Both the answer and the index are
// handed to DoNotOptimize to keep the compiler from dropping the search.
void BM_FMap_Lookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    FMap<int, int> map;
    for (int i = 0; i < n; ++i) {
        map.add(i, i);
    }
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        for (int key : keys) {
            long index = 0;
            benchmark::DoNotOptimize(map.contains(key, index));
            benchmark::DoNotOptimize(index);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// One body for the tree and the hash map; the type is chosen at registration. The map is const and
// is searched with find, so a lookup cannot insert.
template <typename M>
void BM_Std_Lookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const M map = filled<M>(n);
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        for (int key : keys) {
            auto it = map.find(key);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The keys are distinct at the registered sizes, so the map grows to n entries and no round
// measures the replacing of a value.
void BM_FMap_Add(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        FMap<int, int> map;
        for (int key : keys) {
            map.add(key, key);
        }
        benchmark::DoNotOptimize(map.getItems());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void BM_Std_Add(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto keys = probeKeys(n);
    for (auto _ : state) {
        M map;
        for (int key : keys) {
            // insert_or_assign would replace the value of a key already there. With these keys
            // each call inserts.
            map.insert_or_assign(key, key);
        }
        benchmark::DoNotOptimize(&map);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_FList_Find)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_Vector_Find)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_FList_Add)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_Vector_Add)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_FMap_Lookup)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
// Name replaces the template spelling in the report. printRatios looks the runs up by these short
// names, so the two must be changed together.
BENCHMARK(BM_Std_Lookup<std::map<int, int>>)->Name("BM_Map_Lookup")->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_Std_Lookup<std::unordered_map<int, int>>)->Name("BM_UMap_Lookup")->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_FMap_Add)->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_Std_Add<std::map<int, int>>)->Name("BM_Map_Add")->RangeMultiplier(8)->Range(kMinSize, kMaxSize);
BENCHMARK(BM_Std_Add<std::unordered_map<int, int>>)->Name("BM_UMap_Add")->RangeMultiplier(8)->Range(kMinSize, kMaxSize);

// Ours/theirs for every pair measured at the same size.
void printRatios(const FBench::RatioReporter& times)
{
    // These strings must equal the registered names, or the pair is left out of the table. Each
    // FMap case appears twice, once against the tree and once against the hash map.
    static const struct {
        const char* ours;
        const char* theirs;
    } pairs[] = {
        {"BM_FList_Find", "BM_Vector_Find"}, {"BM_FList_Add", "BM_Vector_Add"},
        {"BM_FMap_Lookup", "BM_Map_Lookup"}, {"BM_FMap_Lookup", "BM_UMap_Lookup"},
        {"BM_FMap_Add", "BM_Map_Add"},       {"BM_FMap_Add", "BM_UMap_Add"},
    };
    FBench::printStdRatioHeading();
    for (const auto& pair : pairs) {
        // Steps through 8, 64 and 512, the same sizes the registrations produce; 4096 ends the
        // loop.
        for (int n = kMinSize; n <= kMaxSize; n *= 8) {
            if (const auto r = times.ratio(FBench::runName(pair.ours, n), FBench::runName(pair.theirs, n))) {
                std::printf("  %-16s vs %-16s n=%-4d %8.2f\n", pair.ours, pair.theirs, n, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
