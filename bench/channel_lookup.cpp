// Receive-FIFO lookups by (channel, sender) over 10 to 10,000 channel ids:
// the session's hashed index (FComSessionDataIdMap) and the walked FMap it
// replaced, against std::unordered_map holding the same references under the
// same keys with a plain hash of channel and sender.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "../protocols/session/FComSessionDataId.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

using Fifo = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;

// The channel fills the upper 32 bits and the client the lower, so channel 1003 with client 5
// hashes 1003 * 2^32 + 5. Casting to uint32_t first keeps a negative client id from spreading its
// sign into the channel's half.
struct IdHash {
    size_t operator()(const FComSessionDataId& id) const noexcept
    {
        return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(id.ChannelId())) << 32) ^
                                     static_cast<uint32_t>(id.ClientId()));
    }
};

// The channel 1000 + i alone makes each key distinct, while the sender cycles through 2 to 6. For
// i = 7 the key is channel 1007, sender 4.
FComSessionDataId keyOf(int i)
{
    return FComSessionDataId(1000 + i, 2 + i % 5, FComSessionDataId::DataReceived, 0);
}

std::vector<int> probes(int n)
{
    // The fixed seed gives all three containers the same probe order for a given n. Values stay
    // within 0 to n - 1, so every lookup hits; n must not be 0, as it is the divisor.
    std::mt19937 random(7);
    std::vector<int> out(4096);
    for (int& p : out) {
        p = static_cast<int>(random() % static_cast<unsigned>(n));
    }
    return out;
}

void BM_FMap_FifoLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    FMap<FComSessionDataId, FRef<Fifo>> map;
    for (int i = 0; i < n; ++i) {
        map.add(keyOf(i), FRef<Fifo>(new Fifo()));
    }
    const std::vector<int> at = probes(n);
    size_t k = 0;
    for (auto _ : state) {
        // The mask works as a modulo because probes returns 4096 entries, a power of two: after
        // 4095 comes 0. Building the key is inside the timed loop here and in the other two
        // benchmarks, so it adds the same work to each.
        FRef<Fifo> fifo = map.Item(keyOf(at[k++ & 4095]), FRef<Fifo>());
        benchmark::DoNotOptimize(fifo.get());
    }
}

void BM_Session_FifoLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    FComSessionDataIdMap<FRef<Fifo>> map;
    for (int i = 0; i < n; ++i) {
        map.emplace(keyOf(i), FRef<Fifo>(new Fifo()));
    }
    const std::vector<int> at = probes(n);
    size_t k = 0;
    for (auto _ : state) {
        const auto found = map.find(keyOf(at[k++ & 4095]));
        // The reference is taken into a local FRef, as the FMap benchmark does, so that all three
        // time a lookup plus handing out a reference.
        FRef<Fifo> fifo = found == map.end() ? FRef<Fifo>() : found->second;
        benchmark::DoNotOptimize(fifo.get());
    }
}

void BM_UMap_FifoLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::unordered_map<FComSessionDataId, FRef<Fifo>, IdHash> map;
    for (int i = 0; i < n; ++i) {
        map.emplace(keyOf(i), FRef<Fifo>(new Fifo()));
    }
    const std::vector<int> at = probes(n);
    size_t k = 0;
    for (auto _ : state) {
        const auto found = map.find(keyOf(at[k++ & 4095]));
        FRef<Fifo> fifo = found == map.end() ? FRef<Fifo>() : found->second;
        benchmark::DoNotOptimize(fifo.get());
    }
}

// This registers 10, 100, 1000 and 10000 for each container. printRatios steps through the same
// sizes, so change both together or rows will go missing.
BENCHMARK(BM_FMap_FifoLookup)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_Session_FifoLookup)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_UMap_FifoLookup)->RangeMultiplier(10)->Range(10, 10000);

void printRatios(const FBench::RatioReporter& times)
{
    FBench::printStdRatioHeading();
    // Both rows divide by the std::unordered_map time at the same n, so they can be compared with
    // each other directly.
    for (int n = 10; n <= 10000; n *= 10) {
        if (const auto r =
                times.ratio(FBench::runName("BM_Session_FifoLookup", n), FBench::runName("BM_UMap_FifoLookup", n))) {
            std::printf("  session FIFO index vs std::unordered_map n=%-5d %8.2f\n", n, *r);
        }
        if (const auto r = times.ratio(FBench::runName("BM_FMap_FifoLookup", n), FBench::runName("BM_UMap_FifoLookup", n))) {
            std::printf("  walked FMap (before) vs std::unordered_map n=%-5d %8.2f\n", n, *r);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
