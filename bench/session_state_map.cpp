// A receiver applying 1,000 "map:" slot updates (200 keys, five states each,
// the values flipping every pass) while its slot table holds 1,000 other
// slots: the session's own receive path (slot table, name decoding, state
// map, one event interface listening), against std::unordered_map plus
// std::vector doing the same work (stored slots in order with a hashed index,
// the name split at its first three ":", map entries in order with a hashed
// index, the state stored and a listener called with a copy of the key).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../testing/FComRecordingTunnel.h"
#include "../testing/FComScriptedPackager.h"
#include "FComSession.h"
#include "FComSessionStateMap.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// One pass is kKeys * kStates = 1,000 updates, and both benchmarks build their names, clients and
// item counts from these constants, so a change here reaches both sides alike. The printed row and
// the file's opening text spell the numbers out and have to be changed by hand.
constexpr int kHeld = 1000;
constexpr int kKeys = 200;
constexpr int kStates = 5;

// The session with nothing running: no threads, a packager that sends nowhere.
class ReceiverSession : public FComSession {
public:
    // The base class takes its components as a constructor argument, so components() has to be
    // static: it runs before any part of this object exists.
    explicit ReceiverSession(FSessionSettings& settings)
        : FComSession(nullptr, settings, nullptr, TFBinary<unsigned char>(), components())
    {
    }
    // The stop happens here, while the derived object is still whole, and not in the base
    // destructor.
    ~ReceiverSession() override { stopSessionThreads(); }

private:
    static FComSessionComponents components()
    {
        // Starts from the production set and replaces only what would reach outside: both
        // factories ignore the session's wishes and hand back test doubles, and no threads are
        // started. The receive path under measurement stays the real one.
        FComSessionComponents c = FComSessionComponents::production();
        c.packager = [](FComTransporter*, FRef<FEncProvider>, bool) { return FRef<IFComPackager>(new FComScriptedPackager()); };
        c.tunnel = [] { return FRef<FComSessionTunnel>(new FComRecordingTunnel()); };
        c.startThreads = false;
        return c;
    }
};

// These names do not start with "map:", so the slots only make the table larger and never become
// map entries.
std::wstring heldName(int i)
{
    return L"GUID:{held}:slot" + std::to_wstring(i);
}

// Update u of the pass: key u / kStates, state u % kStates + 1.
std::wstring mapName(int u)
{
    // For u = 37 the key is 7 and the state 3, giving "map:0:4:3:GUID:{perm}#control:7". The key
    // number at the end keeps all 200 entries distinct, although the two numbers in front repeat.
    const int key = u / kStates;
    return L"map:" + std::to_wstring(key % 7) + L":" + std::to_wstring(2 + key % 5) + L":" +
           std::to_wstring(u % kStates + 1) + L":GUID:{perm}#control:" + std::to_wstring(key);
}

int mapClient(int u)
{
    // Gives the same value as the second number in mapName: u = 37 has key 7 and so client 4. Both
    // formulas must change together, or the sending client and the name no longer agree.
    return 2 + (u / kStates) % 5;
}

// All three callbacks do no more than count, so the time measured is that of delivering the events
// and not of handling them.
struct Listener {
    long heard = 0;
    void created(FComSessionStateInterfaceEx*, FComSessionStateKey&) { ++heard; }
    void removed(FComSessionStateInterfaceEx*, FComSessionStateKey&) { ++heard; }
    void changed(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg&) { ++heard; }
};

void BM_Session_MapUpdates(benchmark::State& state)
{
    FSessionSettings settings;
    auto session = std::make_unique<ReceiverSession>(settings);
    // The held slots are stored before the interface exists, spread over clients 2 to 6 as the
    // updates are.
    for (int i = 0; i < kHeld; ++i) {
        const std::wstring name = heldName(i);
        TFComSessionSlot<FComSessionSlotKey> slot(FComSessionSlotKey(name.c_str(), 2 + i % 5));
        slot = i;
        session->setLocalSlotData(slot);
    }
    // Declared outside the block below, so that it outlives the interface whose delegates are
    // given its address.
    Listener listener;
    {
        FComSessionStateInterfaceEx permission(session->StateMap());
        permission.Created.add(new FComSessionStateInterfaceExDelegate<Listener>(&listener, &Listener::created));
        permission.Removed.add(new FComSessionStateInterfaceExDelegate<Listener>(&listener, &Listener::removed));
        permission.Changed.add(new FComSessionStateInterfaceExDelegateEvent<Listener>(&listener, &Listener::changed));

        // Both value sets are built before timing starts, so formatting names and building slots
        // is not measured. Set 0 carries false throughout and set 1 true.
        std::vector<TFComSessionSlot<FComSessionSlotKey>> updates[2];
        for (int v = 0; v < 2; ++v) {
            for (int u = 0; u < kKeys * kStates; ++u) {
                const std::wstring name = mapName(u);
                TFComSessionSlot<FComSessionSlotKey> slot(FComSessionSlotKey(name.c_str(), mapClient(u)));
                slot = v == 1;
                updates[v].push_back(slot);
            }
        }
        int pass = 0;
        for (auto _ : state) {
            // Alternating the sets makes every update after the first pass differ from the value
            // stored by the pass before. Replaying a single set would measure updates that change
            // nothing.
            for (const auto& slot : updates[pass & 1]) {
                session->updateSlotData(slot);
            }
            ++pass;
        }
        // Updates that were dropped or decoded wrongly could look fast, so a wrong entry count
        // reports an error in place of a time.
        if (permission.Map()->EntryCount() != kKeys) {
            state.SkipWithError("the map does not hold every key");
        }
    }
    benchmark::DoNotOptimize(listener.heard);
    state.SetItemsProcessed(state.iterations() * kKeys * kStates);
}

// The same work on std containers.
struct StdReceiver {
    struct SlotKeyHash {
        // The standard library has no hash for pairs. Multiplying the small client id by a large
        // odd constant spreads it over the high bits, so one name under two clients hashes
        // differently.
        size_t operator()(const std::pair<int, std::wstring>& k) const noexcept
        {
            return std::hash<std::wstring>()(k.second) ^ (static_cast<size_t>(k.first) * 0x9e3779b97f4a7c15ull);
        }
    };
    struct Slot {
        int clientId;
        std::wstring name;
        int type;
        bool flag;
        int number;
    };
    using MapKey = std::tuple<std::wstring, int, int>;
    struct MapKeyHash {
        size_t operator()(const MapKey& k) const noexcept
        {
            // The shift keeps the two numbers in separate bits: (3, 5) and (5, 3) would cancel to
            // the same value if they were simply combined by exclusive or.
            return std::hash<std::wstring>()(std::get<0>(k)) ^ (static_cast<size_t>(std::get<1>(k)) << 20) ^
                   static_cast<size_t>(std::get<2>(k));
        }
    };
    struct Entry {
        MapKey key;
        // Searched from front to back, which suits the five states a key has here.
        std::vector<std::pair<int, bool>> states;
    };

    std::vector<Slot> slots;
    // Holds positions in slots, not pointers, so growth of the vector does no harm. The positions
    // stay right because nothing is ever erased; entryIndex and entries follow the same rule.
    std::unordered_map<std::pair<int, std::wstring>, size_t, SlotKeyHash> slotIndex;
    std::vector<Entry> entries;
    std::unordered_map<MapKey, size_t, MapKeyHash> entryIndex;
    // Both callbacks must be set before apply() meets a map name, since calling an empty
    // std::function throws.
    std::function<void(const MapKey&, int, bool)> changed;
    std::function<void(const MapKey&)> created;

    bool store(const Slot& slot)
    {
        // slots.size() is read before the push_back below, so a new key is given exactly the
        // position its slot is about to take. For a known key emplace changes nothing and returns
        // the existing position.
        const auto [it, added] = slotIndex.emplace(std::make_pair(slot.clientId, slot.name), slots.size());
        if (added) {
            slots.push_back(slot);
            return true;
        }
        Slot& stored = slots[it->second];
        // Compared before the overwrite, as afterwards the two would always be equal.
        const bool same = stored.type == slot.type && stored.flag == slot.flag && stored.number == slot.number;
        stored = slot;
        return !same;
    }

    // Reads an optional minus and the digits after it, stopping at the first other character:
    // "-12x" gives -12, and a text without leading digits gives 0.
    static int integerOf(const std::wstring& part)
    {
        size_t at = 0;
        const bool negative = !part.empty() && part[0] == L'-';
        at = negative ? 1 : 0;
        long value = 0;
        while (at < part.size() && part[at] >= L'0' && part[at] <= L'9') {
            value = value * 10 + (part[at++] - L'0');
        }
        return static_cast<int>(negative ? -value : value);
    }

    void apply(const Slot& slot)
    {
        // The slot is stored whatever its name is, and the result is not used: whether a listener
        // is called depends on the state kept in the entry.
        store(slot);
        if (slot.name.compare(0, 4, L"map:") != 0) {
            return;
        }
        size_t cut[3];
        size_t from = 4;
        // Only the first three colons count, as the entry name may hold more. In
        // "map:0:4:3:GUID:{perm}#control:7" the cuts are 5, 7 and 9, which leaves the numbers 0, 4
        // and 3 and the rest from position 10. With fewer colons the slot stays stored but the map
        // is untouched.
        for (size_t& c : cut) {
            c = slot.name.find(L':', from);
            if (c == std::wstring::npos) {
                return;
            }
            from = c + 1;
        }
        const MapKey key(slot.name.substr(cut[2] + 1), integerOf(slot.name.substr(4, cut[0] - 4)),
                         integerOf(slot.name.substr(cut[0] + 1, cut[1] - cut[0] - 1)));
        const int index = integerOf(slot.name.substr(cut[1] + 1, cut[2] - cut[1] - 1));
        auto [it, added] = entryIndex.emplace(key, entries.size());
        if (added) {
            entries.push_back(Entry{key, {}});
            // Called once the entry exists but before its first state, so a new key is heard
            // twice: created, then changed.
            created(key);
        }
        // The reference is taken only after the push_back above, which may move the entries.
        Entry& entry = entries[it->second];
        for (auto& [s, v] : entry.states) {
            if (s == index) {
                if (v != slot.flag) {
                    v = slot.flag;
                    changed(MapKey(key), index, slot.flag);
                }
                return;
            }
        }
        // A state seen for the first time counts as a change even when its flag is false, so the
        // first pass is heard 1,200 times: 200 keys and 1,000 states.
        entry.states.emplace_back(index, slot.flag);
        changed(MapKey(key), index, slot.flag);
    }
};

void BM_Std_MapUpdates(benchmark::State& state)
{
    StdReceiver receiver;
    long heard = 0;
    receiver.changed = [&heard](const StdReceiver::MapKey&, int, bool) { ++heard; };
    receiver.created = [&heard](const StdReceiver::MapKey&) { ++heard; };
    for (int i = 0; i < kHeld; ++i) {
        // Goes through store() and not apply(), as held names have no map part to decode.
        receiver.store(StdReceiver::Slot{2 + i % 5, heldName(i), 4, false, i});
    }
    std::vector<StdReceiver::Slot> updates[2];
    for (int v = 0; v < 2; ++v) {
        for (int u = 0; u < kKeys * kStates; ++u) {
            updates[v].push_back(StdReceiver::Slot{mapClient(u), mapName(u), 2, v == 1, 0});
        }
    }
    int pass = 0;
    for (auto _ : state) {
        for (const auto& slot : updates[pass & 1]) {
            receiver.apply(slot);
        }
        ++pass;
    }
    if (receiver.entries.size() != static_cast<size_t>(kKeys)) {
        state.SkipWithError("the map does not hold every key");
    }
    benchmark::DoNotOptimize(heard);
    state.SetItemsProcessed(state.iterations() * kKeys * kStates);
}

BENCHMARK(BM_Session_MapUpdates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_MapUpdates)->Unit(benchmark::kMicrosecond);

void printRatios(const FBench::RatioReporter& times)
{
    FBench::printStdRatioHeading();
    // The names must match the registered functions; without a ratio the row is left out.
    if (const auto r = times.ratio("BM_Session_MapUpdates", "BM_Std_MapUpdates")) {
        std::printf("  1,000 \"map:\" updates, 1,000 slots held, vs std::unordered_map + std::vector %8.2f\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios);
}
