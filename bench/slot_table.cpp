// Received slot updates applied to the session's slot table: 10,000 updates
// of int values to tables of 100, 1,000 and 10,000 slots (half of them
// changes, half equal values), and 1,000 "map:" updates decoded and stored
// with 1,000 slots held; each against std::unordered_map plus std::vector
// doing the same work (look the key up, compare, change or append).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../protocols/session/FComSession.h"
#include "../protocols/session/FComSessionSlot.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;
// Also the item count per iteration, so the reported rate is in updates and not in passes.
constexpr int Updates = 10000;
constexpr int MapUpdates = 1000;

std::wstring nameOf(int i)
{
    // All names share their first 43 characters and differ only in the number at the end, so
    // comparing two of them has to read almost the whole text.
    return L"{00000012-0000-0000-0000-000000000000}:slot" + std::to_wstring(i);
}

// The updates, prepared once: key i % n, value alternating between two.
std::vector<Slot> updates(int n)
{
    std::vector<Slot> out;
    out.reserve(Updates);
    for (int u = 0; u < Updates; ++u) {
        // 7919 shares no factor with 100, 1,000 or 10,000, so each run of n updates visits every
        // slot once in scattered order: for n = 100 it starts 0, 19, 38. The largest product, 9999
        // * 7919, still fits an int.
        const int i = (u * 7919) % n;
        Slot slot(FComSessionSlotKey(nameOf(i).c_str(), 2 + i % 5));
        // The value is the parity of the round. With n = 100 there are 100 rounds and the value
        // flips in each; with n = 10,000 there is a single round of zeros, so passes after the
        // first store what is already there.
        slot = (u / n) % 2;
        out.push_back(slot);
    }
    return out;
}

std::vector<Slot> mapUpdates()
{
    std::vector<Slot> out;
    for (int u = 0; u < MapUpdates; ++u) {
        // Names repeat after 600 updates, because u % 3 and u % 200 together fix u modulo 600: 7
        // and 607 both give "map:7:4:1:entry7". Their values agree too, as 600 is even, so from
        // the second pass on these stores change nothing.
        const std::wstring name = L"map:" + std::to_wstring(u % 50) + L":" + std::to_wstring(2 + u % 5) + L":" +
                                  std::to_wstring(u % 3) + L":entry" + std::to_wstring(u % 200);
        Slot slot(FComSessionSlotKey(name.c_str(), 2 + u % 5));
        slot = (u % 2) == 0;
        out.push_back(slot);
    }
    return out;
}

// The same work on standard containers: an index by (client, name) beside
// the ordered list.
struct StdTable {
    struct Hash {
        size_t operator()(const std::pair<int, std::wstring>& key) const noexcept
        {
            return std::hash<std::wstring>()(key.second) ^ (static_cast<size_t>(key.first) * 0x9E3779B97F4A7C15ull);
        }
    };
    // Maps a key to its position in slots. Slots are never removed, so a position stays right once
    // given.
    std::unordered_map<std::pair<int, std::wstring>, size_t, Hash> index;
    std::vector<Slot> slots;
    std::mutex lock;

    // Returns true for a new or changed slot and false for an equal one, which is left as it is.
    bool store(const Slot& slot)
    {
        // Locks on each call, as OurTable does, so both sides pay for one lock per update.
        std::lock_guard<std::mutex> guard(lock);
        auto key = std::make_pair(slot.Key().ClientId(), std::wstring(slot.Key().NameText()));
        const auto found = index.find(key);
        if (found != index.end()) {
            Slot& stored = slots[found->second];
            if (stored == slot) {
                return false;
            }
            stored = slot;
            return true;
        }
        // The index entry comes first, while slots.size() is still the position the new slot will
        // get. Swapping these two lines would make every position one too high.
        index.emplace(std::move(key), slots.size());
        slots.push_back(slot);
        return true;
    }
};

// Gives the session's table the same store() as StdTable, which is all the templates below ask of
// a table.
struct OurTable {
    FComSessionSlotTable table;
    FThreadLock_T<pthread_mutex_t> lock;

    bool store(const Slot& slot)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(lock);
        return table.store(slot);
    }
};

template <class Table>
void fill(Table& table, int n)
{
    // Uses the same names and clients as updates(), so those updates find their slots and never
    // append. The value -1 occurs in no update, so the first update of each slot is a change.
    for (int i = 0; i < n; ++i) {
        Slot slot(FComSessionSlotKey(nameOf(i).c_str(), 2 + i % 5));
        slot = -1;
        table.store(slot);
    }
}

template <class Table>
void applyUpdates(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<Slot> work = updates(n);
    // The table lives through all iterations: each pass starts from the values the last one left.
    Table table;
    fill(table, n);
    for (auto _ : state) {
        long changed = 0;
        for (const Slot& slot : work) {
            changed += table.store(slot) ? 1 : 0;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * Updates);
}

void BM_Session_ApplyUpdates(benchmark::State& state) { applyUpdates<OurTable>(state); }
void BM_Std_ApplyUpdates(benchmark::State& state) { applyUpdates<StdTable>(state); }

// The standard side's decoding of a state-map name: split at ":" into four
// parts, check the number parts, read the numbers.
bool stdDecode(const std::wstring& name, std::wstring& entry, int& first, int& second, int& index)
{
    if (name.compare(0, 4, L"map:") != 0) {
        return false;
    }
    std::wstring text = name.substr(4);
    // One trailing "*" is not part of the entry name and is dropped before splitting.
    if (!text.empty() && text.back() == L'*') {
        text.pop_back();
    }
    int numbers[3] = {};
    size_t at = 0;
    // Each number ends at the next colon. For "map:7:4:1:entry7" the loop reads 7, 4 and 1 and
    // leaves at on "entry7".
    for (int& number : numbers) {
        const size_t colon = text.find(L':', at);
        if (colon == std::wstring::npos) {
            return false;
        }
        const std::wstring part = text.substr(at, colon - at);
        // Points pass this check but end the number in wcstol, so "3.5" reads as 3. An empty part
        // passes as well and reads as 0.
        if (part.find_first_not_of(L"0123456789-.") != std::wstring::npos) {
            return false;
        }
        number = static_cast<int>(std::wcstol(part.c_str(), nullptr, 10));
        at = colon + 1;
    }
    // The results are written only after all three numbers were read, so a failed decode leaves
    // the caller's variables untouched.
    first = numbers[0];
    second = numbers[1];
    index = numbers[2];
    entry = text.substr(at);
    return true;
}

// Each update stored, then its name decoded by decode.
template <class Table, class Decode>
void applyMapUpdates(benchmark::State& state, const Decode& decode)
{
    const std::vector<Slot> work = mapUpdates();
    Table table;
    // The map names differ from these, so the first pass appends its 600 distinct slots to the
    // 1,000 held here.
    fill(table, 1000);
    for (auto _ : state) {
        long decoded = 0;
        for (const Slot& slot : work) {
            table.store(slot);
            // Decodes whether or not the store changed anything, so each iteration always does
            // 1,000 decodes.
            decoded += decode(slot.Key().NameText()) ? 1 : 0;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations() * MapUpdates);
}

void BM_Session_ApplyMapUpdates(benchmark::State& state)
{
    applyMapUpdates<OurTable>(state, [](const wchar_t* name) {
        FGStr<wchar_t> entry;
        int first = 0, second = 0, index = 0;
        const bool decoded = FComSession::decodeStateMapSlotName(name, entry, first, second, index);
        // Keeps the entry text in use, so that building it cannot be removed as dead work.
        benchmark::DoNotOptimize(entry.str());
        return decoded;
    });
}

void BM_Std_ApplyMapUpdates(benchmark::State& state)
{
    applyMapUpdates<StdTable>(state, [](const wchar_t* name) {
        std::wstring entry;
        int first = 0, second = 0, index = 0;
        // The name is turned into a std::wstring for this call, so the standard side's time
        // includes that copy.
        const bool decoded = stdDecode(name, entry, first, second, index);
        benchmark::DoNotOptimize(entry.data());
        return decoded;
    });
}

BENCHMARK(BM_Session_ApplyUpdates)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Std_ApplyUpdates)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Session_ApplyMapUpdates);
BENCHMARK(BM_Std_ApplyMapUpdates);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& reporter) {
        FBench::printStdRatioHeading();
        for (long n : {100L, 1000L, 10000L}) {
            // runName has to yield the name under which the run with this argument was registered,
            // so these sizes must match the Arg values above.
            if (const auto r = reporter.ratio(FBench::runName("BM_Session_ApplyUpdates", n),
                                              FBench::runName("BM_Std_ApplyUpdates", n))) {
                std::printf("10,000 updates, %ld slots: %.2f\n", n, *r);
            }
        }
        if (const auto r = reporter.ratio("BM_Session_ApplyMapUpdates", "BM_Std_ApplyMapUpdates")) {
            std::printf("1,000 map: updates, 1,000 slots: %.2f\n", *r);
        }
    });
}
