#pragma once

// The session's replicated state map: per key (a text and two numbers) a
// small set of numbered boolean states, seen by several local components
// through interfaces. A change made through one interface is told to every
// other connected interface; the session's own interface,
// FComSessionManagerStateMap, turns each local change into a "map:" slot so
// that every participant's map follows.
//
// Threads: map operations on any thread. Each holds the map lock only while
// it reads or changes entries and picks the interfaces to tell; the hooks run
// afterwards, on the caller's thread, with no map lock held, so a hook may
// call back into the map.
//
// Locks: the map lock (recursive) guards entries, relations, the interface
// list, the last id and the owner. An interface's own members (its map
// reference and id) are changed only by connectTo and destruction, which its
// user must not run while another thread uses that interface.
//
// Lifetimes: the map ends with its last interface. Disconnecting an
// interface waits until no other thread is still inside one of its hooks, so
// once an interface is gone no hook of it runs. A derived interface with
// hooks of its own starts unconnected (Unconnected) and connects at the end
// of its own constructor (connectTo), and disconnects first thing in its
// destructor (disconnect()): its hooks are reached only while it is whole.
// So an interface is never let go while holding a lock its own hooks take.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FComSessionSlot.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSession;

// Texts of state keys compare by length and every unit, embedded zeros too.
template <class T>
bool sameStateText(const FMStr<T>& a, const FMStr<T>& b) noexcept
{
    if (a.length() != b.length()) {
        return false;
    }
    const T* x = a.c_str();
    const T* y = b.c_str();
    for (long i = 0; i < a.length(); ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

template <class N>
bool sameStateText(const N& a, const N& b)
{
    return a == b;
}

template <class T>
size_t stateTextHash(const FMStr<T>& text) noexcept
{
    return std::hash<std::basic_string_view<T>>()(
        std::basic_string_view<T>(text.c_str(), static_cast<size_t>(text.length())));
}

// A key of the map: a text and two numbers, handled by position ("first",
// "second"); the second is also the client under whose id the key's "map:"
// slots are published. Equal when both numbers are equal and the texts have
// the same length and units (case-sensitive).
template <class N, class A, class B>
class TFComSessionStateKey {
public:
    TFComSessionStateKey() = default;
    TFComSessionStateKey(const N& name, const A& first, const B& second) : m_name(name), m_first(first), m_second(second)
    {
    }

    const N& Name() const noexcept { return m_name; }
    const A& First() const noexcept { return m_first; }
    const B& Second() const noexcept { return m_second; }

    bool operator==(const TFComSessionStateKey& other) const
    {
        return m_first == other.m_first && m_second == other.m_second && sameStateText(m_name, other.m_name);
    }

    size_t hash() const noexcept
    {
        size_t h = stateTextHash(m_name);
        h ^= std::hash<A>()(m_first) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<B>()(m_second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }

private:
    N m_name;
    A m_first{};
    B m_second{};
};

template <class K, class S, class V>
class TFComSessionStateInterface;

// The shared map. Users reach it through an interface (Map()) and pass that
// interface's Id() as the source of every call: the source is not told of
// its own change.
template <class K, class S, class V>
class TFComSessionStateMap {
public:
    using Interface = TFComSessionStateInterface<K, S, V>;

    explicit TFComSessionStateMap(V defaultFlag) : m_default(defaultFlag) {}
    TFComSessionStateMap(const TFComSessionStateMap&) = delete;
    TFComSessionStateMap& operator=(const TFComSessionStateMap&) = delete;
    // Frees entries, relations and the interface list; tells nobody.
    virtual ~TFComSessionStateMap() = default;

    // Enters the key with no states and tells the other interfaces through
    // onCreated. Nothing happens when the key exists.
    void createEntry(int source, const K& key)
    {
        Targets targets;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
            if (find(key) != nullptr) {
                return;
            }
            append(key);
            collect(source, targets);
        }
        tell(targets, [&key](Interface& target) { target.onCreated(key); });
    }

    // Sets one state of the key, entering the key first when it is missing
    // (without onCreated). A state that already holds the value tells
    // nobody; otherwise the other interfaces hear onChanged.
    void set(int source, const K& key, const S& state, V value)
    {
        Targets targets;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
            Entry* entry = find(key);
            if (entry == nullptr) {
                entry = append(key);
            }
            long at = -1;
            if (entry->states.contains(state, at)) {
                if (entry->states[at].value == value) {
                    return;
                }
                entry->states[at].value = value;
            } else {
                entry->states.add(state, value);
            }
            collect(source, targets);
        }
        tell(targets, [&key, &state, value](Interface& target) { target.onChanged(key, state, value); });
    }

    // Takes the key and its states out and tells the other interfaces
    // through onRemoved. Nothing happens when the key is missing.
    void removeEntry(int source, const K& key)
    {
        Targets targets;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
            Entry* entry = find(key);
            if (entry == nullptr) {
                return;
            }
            erase(entry);
            collect(source, targets);
        }
        tell(targets, [&key](Interface& target) { target.onRemoved(key); });
    }

    // The state's value, or the default flag when it was never set. A
    // missing key is entered, empty and silently.
    V get(int /*source*/, const K& key, const S& state)
    {
        const V fallback = m_default;
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        Entry* entry = find(key);
        if (entry == nullptr) {
            append(key);
            return fallback;
        }
        return entry->states.Item(state, fallback);
    }

    // Whether the key holds a value (true or false) for the state; enters
    // nothing.
    bool hasValue(const K& key, const S& state)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        const Entry* entry = find(key);
        long at = -1;
        return entry != nullptr && entry->states.contains(state, at);
    }

    // Whether the key has an entry; enters nothing.
    bool hasEntry(const K& key)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        return find(key) != nullptr;
    }

    // Links a child key to a parent key. Nothing in the client makes links;
    // tests do, to reach the readers below.
    void addRelation(const K& parent, const K& child)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        m_relations.add(Relation{parent, child});
    }

    // The parent of the first relation whose child equals the key.
    bool getParentKey(int /*source*/, const K& child, K& parent)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        for (long i = 0; i < m_relations.getCount(); ++i) {
            if (m_relations[i].child == child) {
                parent = m_relations[i].parent;
                return true;
            }
        }
        return false;
    }

    // Copies of the children of every relation whose parent equals the key,
    // in relation order.
    FList<K> getChildrenOf(int /*source*/, const K& parent)
    {
        FList<K> children;
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        for (long i = 0; i < m_relations.getCount(); ++i) {
            if (m_relations[i].parent == parent) {
                children.add(m_relations[i].child);
            }
        }
        return children;
    }

    // The session that holds the map; null for a private map and once that
    // session has let go of it.
    FComSession* Owner()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        return m_pOwner;
    }
    void setOwner(FComSession* owner)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        m_pOwner = owner;
    }

    V DefaultFlag() const noexcept { return m_default; }

    // Number of entries; a test and diagnostics aid.
    long EntryCount()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        return m_entries.getCount();
    }
    // The keys in creation order.
    FList<K> Keys()
    {
        FList<K> keys;
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        for (long i = 0; i < m_entries.getCount(); ++i) {
            keys.add(m_entries[i].key);
        }
        return keys;
    }

    // For readers that must see the owner and act on it atomically with
    // respect to setOwner (recursive: map operations may run inside).
    void lock() noexcept { m_lock.lock(); }
    void unlock() noexcept { m_lock.unlock(); }

private:
    friend class TFComSessionStateInterface<K, S, V>;

    struct Entry {
        explicit Entry(const K& k) : key(k) {}
        K key;
        FMap<S, V> states;
    };
    struct Relation {
        K parent;
        K child;
    };
    struct KeyHash {
        size_t operator()(const K* key) const noexcept { return key->hash(); }
    };
    struct KeyEqual {
        bool operator()(const K* a, const K* b) const { return *a == *b; }
    };
    using Targets = std::vector<std::pair<int, Interface*>>;

    // The index beside the ordered list: every received update looks up a
    // name a peer chose. Its keys point into the entries, which keep their
    // addresses while listed.
    Entry* find(const K& key) const
    {
        const auto it = m_index.find(&key);
        return it == m_index.end() ? nullptr : it->second;
    }
    Entry* append(const K& key)
    {
        Entry* entry = m_entries.add(Entry(key));
        try {
            m_index.emplace(&entry->key, entry);
        } catch (...) {
            m_entries.il_removeAt(m_entries.getCount() - 1);
            throw;
        }
        return entry;
    }
    void erase(Entry* entry)
    {
        m_index.erase(&entry->key);
        for (long i = m_entries.getCount() - 1; i >= 0; --i) {
            if (&m_entries[i] == entry) {
                m_entries.il_removeAt(i);
                break;
            }
        }
    }
    void collect(int source, Targets& targets) const
    {
        targets.reserve(static_cast<size_t>(m_interfaces.getCount()));
        for (long i = 0; i < m_interfaces.getCount(); ++i) {
            if (m_interfaces[i].key != source) {
                targets.emplace_back(m_interfaces[i].key, m_interfaces[i].value);
            }
        }
    }
    // Calls each target that is still connected when its turn comes, in
    // connection order, with no map lock held.
    template <class Call>
    void tell(const Targets& targets, const Call& call)
    {
        for (const auto& [id, target] : targets) {
            FEventCallScope scope;
            m_lock.lock();
            long at = -1;
            if (m_interfaces.contains(id, at) && m_interfaces[at].value == target) {
                scope.enter(m_gate, target);
            }
            m_lock.unlock();
            if (scope.entered()) {
                call(*target);
            }
        }
    }

    // Called by the interfaces. The id is written under the lock, so a hook
    // already running on another thread reads it whole.
    void connect(Interface* target, int& id)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        id = ++m_iLastId;
        m_interfaces.add(id, target);
    }
    void disconnect(int id)
    {
        const void* gone = nullptr;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
            long at = -1;
            if (m_interfaces.contains(id, at)) {
                gone = m_interfaces[at].value;
                m_interfaces.il_removeAt(at);
            }
        }
        if (gone != nullptr) {
            m_gate.waitIdle(gone);
        }
    }
    bool isConnected(int id, const Interface* target)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
        long at = -1;
        return m_interfaces.contains(id, at) && m_interfaces[at].value == target;
    }

    FThreadLock_T<pthread_mutex_t> m_lock;
    FList<Entry> m_entries;
    std::unordered_map<const K*, Entry*, KeyHash, KeyEqual> m_index;
    FList<Relation> m_relations;
    FMap<int, Interface*> m_interfaces;
    int m_iLastId = 0;
    const V m_default;
    FComSession* m_pOwner = nullptr;
    FEventCallGate m_gate;
};

// One connection to a map: a counted reference to the map and this
// interface's id in it. The three hooks hear the changes made through the
// other interfaces; the base versions do nothing.
template <class K, class S, class V>
class TFComSessionStateInterface {
public:
    using MapType = TFComSessionStateMap<K, S, V>;
    using MapRef = FRef<MapType, TFRefCounter<int>>;

    // A new, private map with that default flag; this interface gets id 1.
    explicit TFComSessionStateInterface(bool defaultFlag) : m_refMap(new MapType(defaultFlag))
    {
        m_refMap->connect(this, m_iId);
    }
    // Connects to the other interface's map under a fresh id.
    TFComSessionStateInterface(const TFComSessionStateInterface& other) { connectTo(other); }
    TFComSessionStateInterface& operator=(const TFComSessionStateInterface& other)
    {
        connectTo(other);
        return *this;
    }
    virtual ~TFComSessionStateInterface() { disconnect(); }

    virtual void onCreated(const K& /*key*/) {}
    virtual void onRemoved(const K& /*key*/) {}
    virtual void onChanged(const K& /*key*/, const S& /*state*/, V /*value*/) {}

    // Leaves the current map (dropping it when this was its last interface)
    // and joins the other interface's map under a fresh id. Already on that
    // map, the interface stays as it is and keeps its id.
    void connectTo(const TFComSessionStateInterface& other)
    {
        MapRef target = other.m_refMap;
        if (target == m_refMap && !m_refMap.isNull() && m_refMap->isConnected(m_iId, this)) {
            return;
        }
        disconnect();
        if (target.isNull()) {
            return;
        }
        m_refMap = target;
        m_refMap->connect(this, m_iId);
    }

    // The map, for calls with Id() as the source; empty only for an
    // interface copied from one that had none.
    const MapRef& Map() const noexcept { return m_refMap; }
    int Id() const noexcept { return m_iId; }

    bool hasValue(const K& key, const S& state) const
    {
        return !m_refMap.isNull() && m_refMap->hasValue(key, state);
    }
    bool hasParent(const K& key) const
    {
        K parent;
        return !m_refMap.isNull() && m_refMap->getParentKey(m_iId, key, parent);
    }

protected:
    // Connected to nothing yet: for derived interfaces that build their own
    // members before they connect.
    struct Unconnected {};
    explicit TFComSessionStateInterface(Unconnected) {}

    // Leaves the map: after it returns no hook of this interface runs or is
    // running on another thread. Safe to call more than once.
    void disconnect()
    {
        if (m_refMap.isNull()) {
            return;
        }
        m_refMap->disconnect(m_iId);
        m_refMap = nullptr;
        m_iId = 0;
    }

private:
    MapRef m_refMap;
    int m_iId = 0;
};

// The argument of the Changed event.
template <class K, class S, class V>
struct TFComSessionStateInterfaceExEvent {
    K Key;
    S iState{};
    V bValue{};
};

// An interface that raises its hooks as events, for components that
// subscribe handlers instead of deriving.
template <class K, class S, class V>
class TFComSessionStateInterfaceEx : public TFComSessionStateInterface<K, S, V> {
    using Base = TFComSessionStateInterface<K, S, V>;

public:
    using ChangedArg = TFComSessionStateInterfaceExEvent<K, S, V>;

    // Joins the other's map under a fresh id once the events exist.
    explicit TFComSessionStateInterfaceEx(const Base& other) : Base(typename Base::Unconnected{}) { this->connectTo(other); }
    TFComSessionStateInterfaceEx(const TFComSessionStateInterfaceEx& other) : Base(typename Base::Unconnected{})
    {
        this->connectTo(other);
    }
    TFComSessionStateInterfaceEx& operator=(const TFComSessionStateInterfaceEx& other)
    {
        this->connectTo(other);
        return *this;
    }
    ~TFComSessionStateInterfaceEx() override { this->disconnect(); }

    void onCreated(const K& key) override
    {
        K copy(key);
        Created.raise(this, copy);
    }
    void onRemoved(const K& key) override
    {
        K copy(key);
        Removed.raise(this, copy);
    }
    void onChanged(const K& key, const S& state, V value) override
    {
        ChangedArg arg{key, state, value};
        Changed.raise(this, arg);
    }

    FEvent<TFComSessionStateInterfaceEx, K> Created{true};
    FEvent<TFComSessionStateInterfaceEx, K> Removed{true};
    FEvent<TFComSessionStateInterfaceEx, ChangedArg> Changed{true};
};

// The one instance the system uses.
using FComSessionStateKey = TFComSessionStateKey<FMStr<wchar_t>, int, int>;
using FComSessionStateMap = TFComSessionStateMap<FComSessionStateKey, int, bool>;
using FComSessionStateInterface = TFComSessionStateInterface<FComSessionStateKey, int, bool>;
using FComSessionStateInterfaceEx = TFComSessionStateInterfaceEx<FComSessionStateKey, int, bool>;
using FComSessionStateInterfaceExArg = TFComSessionStateInterfaceExEvent<FComSessionStateKey, int, bool>;

template <class T>
using FComSessionStateInterfaceExDelegate = FEventDelegate<T, FComSessionStateInterfaceEx, FComSessionStateKey>;
template <class T>
using FComSessionStateInterfaceExDelegateEvent = FEventDelegate<T, FComSessionStateInterfaceEx, FComSessionStateInterfaceExArg>;

// A key from a wide text of length units (embedded zeros kept).
FComSessionStateKey makeStateKey(const wchar_t* name, long length, int first, int second);
// A key from a zero-terminated wide text; null gives an empty name.
FComSessionStateKey makeStateKey(const wchar_t* name, int first, int second);

// The session's own interface to its map, a member of the session: it
// creates the map (default flag false) and publishes every change made
// through the other interfaces as a boolean "map:" slot of the owner session;
// a removed key's "map:" slots are cleared. Received "map:" updates come in
// through applyReceived, with this interface as the source, so they are not
// published back.
//
// Threads: the hooks on the thread that changed the map; applyReceived on
// the session's receiving thread. The owner is read under the map lock and
// called outside it.
class FComSessionManagerStateMap : public FComSessionStateInterface {
public:
    FComSessionManagerStateMap();
    ~FComSessionManagerStateMap() override;
    FComSessionManagerStateMap(const FComSessionManagerStateMap&) = delete;
    FComSessionManagerStateMap& operator=(const FComSessionManagerStateMap&) = delete;

    // The session's constructor makes itself the owner.
    void setOwner(FComSession* owner);
    // The session's destructor, first: no hook reaches the session after it
    // returns, while the map itself lives on with its other interfaces.
    void detach();

    void onChanged(const FComSessionStateKey& key, const int& state, bool value) override;
    void onRemoved(const FComSessionStateKey& key) override;

    // A received "map:" slot, already decoded: a boolean value enters the
    // key (Created for the others) and sets the state (Changed); any other
    // slot type removes the key (Removed). A new key is refused while the
    // map holds MaxReceivedEntries: a clear leaves the entry behind, so
    // peers could otherwise grow the map without end.
    void applyReceived(const FComSessionStateKey& key, int state, const TFComSessionSlot<FComSessionSlotKey>& slot);

    static constexpr long MaxReceivedEntries = 100000;

    // "map:" + first + ":" + second + ":" + state + ":" + name.
    static FGStr<wchar_t> slotName(const FComSessionStateKey& key, int state);
    // "map:" + first + ":" + second + ":".
    static FGStr<wchar_t> slotPrefix(const FComSessionStateKey& key);
    // Whether a slot name is the key's prefix, a decimal state index, ":"
    // and exactly the key's name.
    static bool isSlotOfKey(const wchar_t* slotName, const FComSessionStateKey& key);

private:
    std::atomic<bool> m_bFullLogged{false};
};

}  // namespace FSpace
