// The state map between real clients of the loopback server: changes made
// through event interfaces travel as "map:" slots and every client's map
// follows, a late joiner's map included; a removal reaches the others when
// it travels as a "map:" update of another type.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "FComSessionStateMap.h"
#include "LoopbackSessionSlots.h"
#include "session_meetings_support.h"

namespace FSpace {
using Server::LoopbackSessionSlots;
namespace {

using FSpace::Server::LoopbackSessionSlots;
using Testing::MeetingClient;
using Testing::MeetingRoom;
using S = FComSession;

constexpr int kClients = 6;
constexpr int kKeysPerClient = 12;
constexpr int kWaitMs = 60000;

std::wstring wideOf(const FMStr<wchar_t>& text)
{
    return std::wstring(text.c_str(), static_cast<size_t>(text.length()));
}

// (name, first, second) of a key, comparable.
using KeyId = std::tuple<std::wstring, int, int>;
using States = std::map<int, bool>;
using Expected = std::map<KeyId, States>;

KeyId idOf(const FComSessionStateKey& key)
{
    return KeyId(wideOf(key.Name()), key.First(), key.Second());
}

FComSessionStateKey keyOf(const KeyId& id)
{
    return makeStateKey(std::get<0>(id).c_str(), std::get<1>(id), std::get<2>(id));
}

// One client's view: an interface to write through and one that listens,
// whose events wake the test's waits.
class MapView {
public:
    explicit MapView(FComSession& session) : writer(session.StateMap()), listener(session.StateMap())
    {
        listener.Created.add(new FComSessionStateInterfaceExDelegate<MapView>(this, &MapView::created));
        listener.Removed.add(new FComSessionStateInterfaceExDelegate<MapView>(this, &MapView::removed));
        listener.Changed.add(new FComSessionStateInterfaceExDelegateEvent<MapView>(this, &MapView::changed));
    }
    ~MapView()
    {
        listener.Created.remove(new FComSessionStateInterfaceExDelegate<MapView>(this, &MapView::created));
        listener.Removed.remove(new FComSessionStateInterfaceExDelegate<MapView>(this, &MapView::removed));
        listener.Changed.remove(new FComSessionStateInterfaceExDelegateEvent<MapView>(this, &MapView::changed));
    }

    void set(const KeyId& key, int state, bool value) { writer.Map()->set(writer.Id(), keyOf(key), state, value); }
    void remove(const KeyId& key) { writer.Map()->removeEntry(writer.Id(), keyOf(key)); }

    // Whether the map holds exactly the expected keys with the expected states.
    bool holds(const Expected& expected)
    {
        FComSessionStateMap& map = *writer.Map();
        const FList<FComSessionStateKey> keys = map.Keys();
        if (keys.getCount() != static_cast<long>(expected.size())) {
            return false;
        }
        for (const FComSessionStateKey& key : keys) {
            const auto it = expected.find(idOf(key));
            if (it == expected.end()) {
                return false;
            }
            for (const auto& [state, value] : it->second) {
                if (!map.hasValue(key, state) || map.get(writer.Id(), key, state) != value) {
                    return false;
                }
            }
        }
        return true;
    }

    bool waitHolds(const Expected& expected)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_wake.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return holds(expected); });
    }

    // The events the listener heard of one key, in order.
    std::vector<std::string> eventsOf(const KeyId& key)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const auto& [id, text] : m_events) {
            if (id == key) {
                out.push_back(text);
            }
        }
        return out;
    }
    size_t eventCount()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events.size();
    }

    FComSessionStateInterfaceEx writer;
    FComSessionStateInterfaceEx listener;

private:
    void note(const FComSessionStateKey& key, std::string text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.emplace_back(idOf(key), std::move(text));
        m_wake.notify_all();
    }
    void created(FComSessionStateInterfaceEx*, FComSessionStateKey& key) { note(key, "Created"); }
    void removed(FComSessionStateInterfaceEx*, FComSessionStateKey& key) { note(key, "Removed"); }
    void changed(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg& arg)
    {
        note(arg.Key, "Changed " + std::to_string(arg.iState) + "=" + (arg.bValue ? "1" : "0"));
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::pair<KeyId, std::string>> m_events;
};

class StateMapRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < kClients; ++i) {
            MeetingClient& client = room->connect();
            room->layers[client.link]->useSlots(slots.get());
        }
        sessionId = room->open(room->clients[0]);
        ASSERT_NE(sessionId, 0);
        // The last client joins late, after the first changes.
        for (int i = 1; i < kClients - 1; ++i) {
            ASSERT_TRUE(room->join(room->clients[i], sessionId)) << i;
        }
        for (int i = 0; i < kClients; ++i) {
            views.push_back(std::make_unique<MapView>(*room->clients[i].session));
        }
    }
    void TearDown() override
    {
        // The views go before their sessions; the links end before the slot
        // tables their layers hand every record to.
        views.clear();
        for (MeetingClient& client : room->clients) {
            const S::StateType state = client.session->State();
            if (state != S::StateIdle && state != S::StateDisconnected) {
                client.session->clearRecords();
                client.session->disconnectServer();
                EXPECT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
            }
        }
        for (const auto& layer : room->layers) {
            EXPECT_EQ(layer->violations(), std::vector<std::string>());
        }
        room->layers.clear();
        EXPECT_EQ(slots->violations(), std::vector<std::string>());
        slots.reset();
        room.reset();
    }

    FComSession& session(int i) { return *room->clients[i].session; }
    int clientId(int i) { return session(i).ClientId(); }

    // Key r of client i: a name with ":" in it, aimed at the next client.
    KeyId keyFor(int i, int r)
    {
        const std::wstring name = L"GUID:{" + std::to_wstring(i) + L"}#perm:" + std::to_wstring(r);
        return KeyId(name, clientId(i), clientId((i + 1) % kClients));
    }

    void waitAll(const Expected& expected, int clients = kClients)
    {
        for (int i = 0; i < clients; ++i) {
            EXPECT_TRUE(views[i]->waitHolds(expected)) << "client " << i;
        }
    }

    std::unique_ptr<MeetingRoom> room = std::make_unique<MeetingRoom>();
    std::unique_ptr<LoopbackSessionSlots> slots = std::make_unique<LoopbackSessionSlots>(room->meetings);
    int sessionId = 0;
    std::vector<std::unique_ptr<MapView>> views;
};

TEST_F(StateMapRoom, SixClientsConvergeAndRemovalsTravelAsUpdatesOfAnotherType)
{
    const int late = kClients - 1;
    Expected expected;
    // Each client writes its own keys: states 1 to 3 of each, some false.
    for (int i = 0; i < late; ++i) {
        for (int r = 0; r < kKeysPerClient; ++r) {
            const KeyId key = keyFor(i, r);
            for (int state = 1; state <= 3; ++state) {
                const bool value = (r + state) % 3 != 0;
                views[i]->set(key, state, value);
                expected[key][state] = value;
            }
        }
    }
    waitAll(expected, late);

    // A key new to a receiver arrived as Created, then one Changed per state;
    // the writer's own listener heard only the changes.
    const KeyId sample = keyFor(2, 4);
    EXPECT_EQ(views[0]->eventsOf(sample), (std::vector<std::string>{"Created", "Changed 1=1", "Changed 2=0", "Changed 3=1"}));
    EXPECT_EQ(views[2]->eventsOf(sample), (std::vector<std::string>{"Changed 1=1", "Changed 2=0", "Changed 3=1"}));

    // The late joiner receives the table and builds the same map.
    ASSERT_TRUE(room->join(room->clients[late], sessionId));
    EXPECT_TRUE(views[late]->waitHolds(expected));
    for (int r = 0; r < kKeysPerClient; ++r) {
        const KeyId key = keyFor(late, r);
        views[late]->set(key, 5, true);
        expected[key][5] = true;
    }
    // Every client flips one state of every key of its own.
    for (int i = 0; i < late; ++i) {
        for (int r = 0; r < kKeysPerClient; ++r) {
            const KeyId key = keyFor(i, r);
            const bool flipped = !expected[key][2];
            views[i]->set(key, 2, flipped);
            expected[key][2] = flipped;
        }
    }
    waitAll(expected);
    EXPECT_EQ(views[3]->eventsOf(keyFor(1, 0)).back(), expected[keyFor(1, 0)][2] ? "Changed 2=1" : "Changed 2=0");

    // A removal on one client: its interfaces hear Removed, its "map:" slots
    // are cleared from the server and every client's slot table. The other
    // maps keep the key: a cleared slot does not change a map.
    const KeyId removedHere = keyFor(0, 0);
    views[0]->remove(removedHere);
    EXPECT_EQ(views[0]->eventsOf(removedHere).back(), "Removed");
    const FComSessionStateKey gone = keyOf(removedHere);
    const FGStr<wchar_t> prefix = FComSessionManagerStateMap::slotPrefix(gone);
    auto slotsOfKey = [&](FComSession& client) {
        long n = 0;
        for (const FComSessionSlotKey& slot : client.getSlots(prefix.c_str(), gone.Second(), -1)) {
            n += FComSessionManagerStateMap::isSlotOfKey(slot.Name().c_str(), gone) ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(slots->waitFor([&] {
        for (const auto& slot : slots->table(sessionId)) {
            if (slot.clientId == gone.Second() && FComSessionManagerStateMap::isSlotOfKey(slot.name.c_str(), gone)) {
                return false;
            }
        }
        return true;
    }));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(slots->waitFor([&] { return slotsOfKey(session(i)) == 0; })) << i;
        // The other keys under the same prefix keep theirs.
        EXPECT_EQ(session(i).getSlots(prefix.c_str(), gone.Second(), -1).getCount(), kKeysPerClient * 3 - 3) << i;
        if (i != 0) {
            EXPECT_TRUE(views[i]->holds(expected)) << i;
        }
    }

    // A removal that travels: an empty "map:" update of one state of the key
    // removes it on every receiver (Removed to all their interfaces), and the
    // writer removes it locally, which clears the key's slots.
    const KeyId removedEverywhere = keyFor(3, 7);
    const FGStr<wchar_t> name = FComSessionManagerStateMap::slotName(keyOf(removedEverywhere), 1);
    TFComSessionSlot<FComSessionSlotKey> empty(FComSessionSlotKey(name.c_str(), std::get<2>(removedEverywhere)));
    EXPECT_TRUE(session(3).setSlotData(empty, 6, nullptr));
    views[3]->remove(removedEverywhere);
    expected.erase(removedEverywhere);
    const Expected othersExpected = expected;
    expected.erase(removedHere);
    EXPECT_TRUE(views[0]->waitHolds(expected));
    for (int i = 1; i < kClients; ++i) {
        EXPECT_TRUE(views[i]->waitHolds(othersExpected)) << i;
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(views[i]->eventsOf(removedEverywhere).back(), "Removed") << i;
    }
    EXPECT_TRUE(slots->waitFor([&] {
        const auto table = slots->table(sessionId);
        return std::none_of(table.begin(), table.end(), [&](const LoopbackSessionSlots::Slot& slot) {
            return FComSessionManagerStateMap::isSlotOfKey(slot.name.c_str(), keyOf(removedEverywhere));
        });
    }));
}

}  // namespace
}  // namespace FSpace
