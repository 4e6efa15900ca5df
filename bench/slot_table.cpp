// 10,000 received slot updates applied to a session's slot table holding 100,
// 1,000 and 10,000 slots (service-slot names of five clients; int, text and
// binary values; one update in ten names a slot the table does not hold yet),
// against a std::unordered_map index beside a std::vector of entries doing
// the same work: find the key, compare the value, replace it or append.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../protocols/session/FComSessionSlot.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

constexpr int Updates = 10000;

std::wstring nameOf(long i)
{
    return L"{8d1c2b7e-61aa-4f0e-9c3d-5b2a71e4c900}:Slot" + std::to_wstring(i);
}

int clientOf(long i)
{
    return 2 + static_cast<int>(i % 5);
}

// What one update carries, built once for both sides.
struct Update {
    int clientId = 0;
    std::wstring name;
    int type = Slot::TypeInt;
    int number = 0;
    std::wstring text;
    std::string bytes;
};

std::vector<Update> updatesFor(long held)
{
    std::mt19937 random(11);
    std::vector<Update> out(Updates);
    long fresh = held;
    for (int k = 0; k < Updates; ++k) {
        Update& u = out[static_cast<size_t>(k)];
        const long i = random() % 10 == 0 ? fresh++ : static_cast<long>(random() % static_cast<unsigned>(held));
        u.clientId = clientOf(i);
        u.name = nameOf(i);
        switch (k % 10) {
        case 0:
            u.type = Slot::TypeText;
            u.text = L"title " + std::to_wstring(k);
            break;
        case 1:
            u.type = Slot::TypeBinary;
            u.bytes.assign(64, static_cast<char>(k));
            break;
        default:
            u.number = k;
            break;
        }
    }
    return out;
}

Slot slotOf(const Update& u)
{
    Slot slot{FComSessionSlotKey(u.name.c_str(), u.clientId)};
    if (u.type == Slot::TypeText) {
        slot = FGStr<wchar_t>(u.text.c_str());
    } else if (u.type == Slot::TypeBinary) {
        slot = TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(u.bytes.data()),
                                       static_cast<long>(u.bytes.size()));
    } else {
        slot = u.number;
    }
    return slot;
}

void BM_Session_SlotUpdates(benchmark::State& state)
{
    const long held = state.range(0);
    const std::vector<Update> updates = updatesFor(held);
    std::vector<Slot> received;
    for (const Update& u : updates) {
        received.push_back(slotOf(u));
    }
    for (auto _ : state) {
        state.PauseTiming();
        FComSessionSlotTable table;
        for (long i = 0; i < held; ++i) {
            Slot slot{FComSessionSlotKey(nameOf(i).c_str(), clientOf(i))};
            slot = -1;
            table.store(slot);
        }
        state.ResumeTiming();
        long changed = 0;
        for (const Slot& slot : received) {
            changed += table.store(slot) ? 1 : 0;
        }
        benchmark::DoNotOptimize(changed);
        state.PauseTiming();
        if (table.Count() < held) {
            state.SkipWithError("table lost slots");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Updates);
}

// The same table built from the standard containers: entries hold what an
// update carries.
using Entry = Update;

bool sameValue(const Entry& stored, const Update& u)
{
    if (stored.type != u.type) {
        return false;
    }
    switch (stored.type) {
    case Slot::TypeText:
        return stored.text == u.text;
    case Slot::TypeBinary:
        return stored.bytes == u.bytes;
    default:
        return stored.number == u.number;
    }
}

struct KeyHash {
    size_t operator()(const std::pair<int, std::wstring>& key) const noexcept
    {
        return std::hash<std::wstring>()(key.second) ^ static_cast<size_t>(key.first) * 0x9E3779B97F4A7C15ull;
    }
};

void BM_Std_SlotUpdates(benchmark::State& state)
{
    const long held = state.range(0);
    const std::vector<Update> updates = updatesFor(held);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Entry> entries;
        std::unordered_map<std::pair<int, std::wstring>, size_t, KeyHash> index;
        for (long i = 0; i < held; ++i) {
            Entry entry;
            entry.clientId = clientOf(i);
            entry.name = nameOf(i);
            entry.type = Slot::TypeInt;
            entry.number = -1;
            index.emplace(std::make_pair(entry.clientId, entry.name), entries.size());
            entries.push_back(std::move(entry));
        }
        state.ResumeTiming();
        long changed = 0;
        for (const Update& u : updates) {
            const auto found = index.find(std::make_pair(u.clientId, u.name));
            if (found != index.end()) {
                Entry& stored = entries[found->second];
                if (sameValue(stored, u)) {
                    continue;
                }
                stored.type = u.type;
                stored.number = u.number;
                stored.text = u.text;
                stored.bytes = u.bytes;
            } else {
                index.emplace(std::make_pair(u.clientId, u.name), entries.size());
                entries.push_back(u);
            }
            ++changed;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * Updates);
}

BENCHMARK(BM_Session_SlotUpdates)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_SlotUpdates)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);

void printRatios(const FBench::RatioReporter& times)
{
    FBench::printStdRatioHeading();
    for (int n = 100; n <= 10000; n *= 10) {
        if (const auto r =
                times.ratio(FBench::runName("BM_Session_SlotUpdates", n), FBench::runName("BM_Std_SlotUpdates", n))) {
            std::printf("  10,000 updates into %5d slots: session table vs unordered_map+vector %8.2f\n", n, *r);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
