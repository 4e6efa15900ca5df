#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "FBlockPool.h"
#include "FTypeRef.h"

namespace FSpace {

namespace detail {

// A list's slot array. Most lists never outgrow the first few capacities
// (1, 3, 7, 15): those arrays come from per-thread pools, since documents and
// records make and drop lists by the thousand.
template <long Capacity>
using ListSlotPool = FBlockPool<sizeof(void*) * Capacity, 1024>;

inline void* takeListSlots(long capacity)
{
    switch (capacity) {
    case 1: return ListSlotPool<1>::take();
    case 3: return ListSlotPool<3>::take();
    case 7: return ListSlotPool<7>::take();
    case 15: return ListSlotPool<15>::take();
    default: return ::operator new(sizeof(void*) * static_cast<size_t>(capacity));
    }
}

inline void giveListSlots(void* slots, long capacity) noexcept
{
    switch (capacity) {
    case 1: ListSlotPool<1>::give(slots); break;
    case 3: ListSlotPool<3>::give(slots); break;
    case 7: ListSlotPool<7>::give(slots); break;
    case 15: ListSlotPool<15>::give(slots); break;
    default: ::operator delete(slots); break;
    }
}

}  // namespace detail

// Key equality of sets and maps. Values compare by operator==: integers,
// enumerations and pointers by value (C-string keys by address), FRef by
// the object held, strings and XML fragments by their own operator==.
// Specialise for a key type that needs another rule.
template <typename K, typename Q = K>
struct FKeyEqual {
    static bool equal(const K& key, const Q& probe) { return key == probe; }
};

template <typename K, typename V>
class FPair;

// What a set compares: the element itself, or a pair's key.
template <typename T>
struct FSetKey {
    using Key = T;
    static const T& of(const T& item) noexcept { return item; }
};

template <typename K, typename V>
struct FSetKey<FPair<K, V>> {
    using Key = K;
    static const K& of(const FPair<K, V>& pair) noexcept { return *pair.m_pKey; }
};

// Walks a list's element pointers; elements are separate allocations.
template <typename T, typename Slot>
class FListIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    FListIterator() noexcept = default;
    explicit FListIterator(Slot* slot) noexcept : m_slot(slot) {}

    T& operator*() const noexcept { return **m_slot; }
    T* operator->() const noexcept { return *m_slot; }
    FListIterator& operator++() noexcept
    {
        ++m_slot;
        return *this;
    }
    FListIterator operator++(int) noexcept { return FListIterator(m_slot++); }
    bool operator==(const FListIterator& other) const noexcept = default;

private:
    Slot* m_slot = nullptr;
};

// Ordered list of separately allocated elements: an element keeps its
// address while it is in the list, only the pointer array moves.
template <typename T>
class FList {
public:
    using iterator = FListIterator<T, T* const>;
    using const_iterator = FListIterator<const T, T* const>;

    FList() noexcept = default;
    FList(const FList& other) { add(other); }
    FList(FList&& other) noexcept
        : m_items(std::exchange(other.m_items, nullptr)),
          m_count(std::exchange(other.m_count, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    ~FList() { removeAll(); }

    FList& operator=(const FList& other)
    {
        if (this != &other) {
            removeAll();
            add(other);
        }
        return *this;
    }

    FList& operator=(FList&& other) noexcept
    {
        if (this != &other) {
            removeAll();
            m_items = std::exchange(other.m_items, nullptr);
            m_count = std::exchange(other.m_count, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }

    // Appends a copy; the returned address stays valid until that element is removed.
    T* add(const T& item)
    {
        T* element = new T(item);
        try {
            appendSlot(element);
        } catch (...) {
            delete element;
            throw;
        }
        return element;
    }
    // Appends the item moved into a new element.
    T* add(T&& item)
    {
        T* element = new T(std::move(item));
        try {
            appendSlot(element);
        } catch (...) {
            delete element;
            throw;
        }
        return element;
    }

    // The count is read once, so adding a list to itself doubles it once.
    FList& add(const FList& other)
    {
        const long n = other.m_count;
        for (long i = 0; i < n; ++i) {
            add(*other.m_items[i]);
        }
        return *this;
    }

    bool il_removeAt(const long& index)
    {
        const long at = index;
        if (at < 0 || at >= m_count) {
            return false;
        }
        T* removed = m_items[at];
        std::memmove(m_items + at, m_items + at + 1, sizeof(T*) * static_cast<size_t>(m_count - at - 1));
        --m_count;
        delete removed;
        return true;
    }

    bool removeAll() noexcept
    {
        const bool had = m_count > 0;
        for (long i = m_count - 1; i >= 0; --i) {
            delete m_items[i];
        }
        if (m_items != nullptr) {
            detail::giveListSlots(m_items, m_capacity);
        }
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
        return had;
    }

    bool il_removeAll() noexcept { return removeAll(); }

    long getCount() const noexcept { return m_count; }
    long getCapacity() const noexcept { return m_capacity; }
    bool isEmpty() const noexcept { return m_count == 0; }

    // No range check: the index comes from a search or a walk of this list.
    T& operator[](long index) noexcept { return *m_items[index]; }
    const T& operator[](long index) const noexcept { return *m_items[index]; }
    T* const* getItems() const noexcept { return m_items; }

    iterator begin() noexcept { return iterator(m_items); }
    iterator end() noexcept { return iterator(m_items + m_count); }
    const_iterator begin() const noexcept { return const_iterator(m_items); }
    const_iterator end() const noexcept { return const_iterator(m_items + m_count); }

protected:
    // Capacities run 1, 3, 7, 15, ... and never shrink until the list is emptied.
    void appendSlot(T* element)
    {
        if (m_count >= m_capacity) {
            const long capacity = m_capacity + m_count + 1;
            T** items = static_cast<T**>(detail::takeListSlots(capacity));
            if (m_count > 0) {
                std::memcpy(items, m_items, sizeof(T*) * static_cast<size_t>(m_count));
            }
            if (m_items != nullptr) {
                detail::giveListSlots(m_items, m_capacity);
            }
            m_items = items;
            m_capacity = capacity;
        }
        m_items[m_count++] = element;
    }

    T** m_items = nullptr;
    long m_count = 0;
    long m_capacity = 0;
};

// List whose removal swaps the last element in: constant time, order lost.
template <typename T>
class FQList : public FList<T> {
public:
    using FList<T>::FList;

    // The index must lie in [0, count); it comes from a search of this list.
    bool removeAt(long index)
    {
        T* removed = this->m_items[index];
        this->m_items[index] = this->m_items[this->m_count - 1];
        --this->m_count;
        delete removed;
        return true;
    }
};

// Unsorted list of unique elements, searched from the first.
template <typename T>
class FSet : public FList<T> {
public:
    using Key = typename FSetKey<T>::Key;

    using FList<T>::FList;

    // Takes ownership of item; an equal element gives up its slot to it.
    T* il_add(T* item)
    {
        const long at = find(FSetKey<T>::of(*item));
        if (at < 0) {
            try {
                this->appendSlot(item);
            } catch (...) {
                delete item;
                throw;
            }
            return item;
        }
        T* old = this->m_items[at];
        if (old != item) {
            this->m_items[at] = item;
            delete old;
        }
        return item;
    }

    T* il_add(const T& item)
    {
        const long at = find(FSetKey<T>::of(item));
        if (at < 0) {
            return this->add(item);
        }
        T* existing = this->m_items[at];
        if (existing != &item) {
            *existing = item;
        }
        return existing;
    }

protected:
    template <typename Q>
    long find(const Q& probe) const
    {
        for (long i = 0; i < this->m_count; ++i) {
            if (FKeyEqual<Key, Q>::equal(FSetKey<T>::of(*this->m_items[i]), probe)) {
                return i;
            }
        }
        return -1;
    }
};

// One key/value element of a map. The own-key pointer always points into
// this pair, never into the pair it was copied from.
template <typename K, typename V>
class FPair {
public:
    FPair(const K& k, const V& v) : key(k), value(v), m_pKey(&key) {}
    FPair(const FPair& other) : key(other.key), value(other.value), m_pKey(&key) {}
    FPair& operator=(const FPair& other)
    {
        key = other.key;
        value = other.value;
        return *this;
    }

    K key;
    V value;

private:
    friend struct FSetKey<FPair<K, V>>;
    const K* m_pKey;
};

// Insertion-ordered map with unique keys, searched linearly.
template <typename K, typename V>
class FMap : public FSet<FPair<K, V>> {
public:
    using Pair = FPair<K, V>;

    FMap() noexcept = default;
    FMap(const FMap&) = default;
    FMap(FMap&&) noexcept = default;
    FMap& operator=(const FMap&) = default;
    FMap& operator=(FMap&&) noexcept = default;

    // An existing key keeps its position and takes the new value.
    Pair* add(const K& key, const V& value)
    {
        const long at = this->find(key);
        if (at >= 0) {
            Pair* pair = this->m_items[at];
            pair->value = value;
            return pair;
        }
        Pair* pair = new Pair(key, value);
        try {
            this->appendSlot(pair);
        } catch (...) {
            delete pair;
            throw;
        }
        return pair;
    }

    bool contains(const K& key, long& index) const
    {
        index = this->find(key);
        return index >= 0;
    }

    // Searches by another form of the key (a wide C string for string keys)
    // without building a key object.
    template <typename Q>
    bool containsEqual(const Q& probe, long& index) const
    {
        index = this->find(probe);
        return index >= 0;
    }

    V Item(const K& key, const V& fallback) const
    {
        const long at = this->find(key);
        return at >= 0 ? this->m_items[at]->value : fallback;
    }

    V item(const K& key, const V& fallback) const { return Item(key, fallback); }

    FList<V> getValues() const
    {
        FList<V> values;
        for (long i = 0; i < this->m_count; ++i) {
            values.add(this->m_items[i]->value);
        }
        return values;
    }
};

// Allocation policy: an array whose elements are constructed (zero for
// plain types) and destroyed with the block.
template <typename T>
struct FAllocation {
    static T* allocate(long count) { return new T[static_cast<size_t>(count)](); }
    static void free(T* block) noexcept { delete[] block; }
};

// Allocation policy for plain data: a raw block, only freed. It is zeroed
// so that no new element is read uninitialised.
template <typename T>
struct FAllocationBuf {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "a raw block holds plain data only");
    static T* allocate(long count)
    {
        const size_t bytes = sizeof(T) * static_cast<size_t>(count);
        void* block = ::operator new[](bytes);
        std::memset(block, 0, bytes);
        return static_cast<T*>(block);
    }
    static void free(T* block) noexcept { ::operator delete[](static_cast<void*>(block)); }
};

template <typename T, typename Alloc = FAllocation<T>>
struct FMemory {
    // Moves a block to newCount elements: the first min(oldCount, newCount)
    // are copied, the rest are new default elements; the old block is freed.
    static T* relocate(T* block, long oldCount, long newCount)
    {
        if (oldCount == newCount) {
            return block;
        }
        T* fresh = newCount > 0 ? Alloc::allocate(newCount) : nullptr;
        const long keep = std::min(oldCount, newCount);
        try {
            for (long i = 0; i < keep; ++i) {
                fresh[i] = block[i];
            }
        } catch (...) {
            Alloc::free(fresh);
            throw;
        }
        if (block) {
            Alloc::free(block);
        }
        return fresh;
    }
};

// Contiguous array of exactly count elements, no spare capacity.
template <typename T, typename Alloc = FAllocation<T>>
class FArray {
public:
    FArray() noexcept = default;
    FArray(const FArray& other)
    {
        if (other.m_count > 0) {
            m_items = Alloc::allocate(other.m_count);
            try {
                std::copy(other.m_items, other.m_items + other.m_count, m_items);
            } catch (...) {
                Alloc::free(m_items);
                throw;
            }
            m_count = other.m_count;
        }
    }
    FArray(FArray&& other) noexcept
        : m_items(std::exchange(other.m_items, nullptr)), m_count(std::exchange(other.m_count, 0))
    {
    }
    ~FArray()
    {
        Alloc::free(m_items);
        m_items = nullptr;
    }

    FArray& operator=(const FArray& other)
    {
        if (this != &other) {
            FArray copy(other);
            swap(copy);
        }
        return *this;
    }

    FArray& operator=(FArray&& other) noexcept
    {
        if (this != &other) {
            FArray moved(std::move(other));
            swap(moved);
        }
        return *this;
    }

    // Grows the block by exactly one element.
    T* add(const T& item)
    {
        // The old block is freed on relocation, so an item that lives in it is copied out first.
        if (m_count > 0 && std::less_equal<const T*>()(m_items, &item) && std::less<const T*>()(&item, m_items + m_count)) {
            const T copy(item);
            return add(copy);
        }
        m_items = FMemory<T, Alloc>::relocate(m_items, m_count, m_count + 1);
        ++m_count;
        m_items[m_count - 1] = item;
        return &m_items[m_count - 1];
    }

    // size <= 0 leaves the array as it is; otherwise it holds exactly size elements.
    T* getBuffer(long size)
    {
        if (size > 0) {
            m_items = FMemory<T, Alloc>::relocate(m_items, m_count, size);
            m_count = size;
        }
        return m_items;
    }

    long getCount() const noexcept { return m_count; }
    // No range check: the index comes from a walk of this array.
    T& operator[](long index) noexcept { return m_items[index]; }
    const T& operator[](long index) const noexcept { return m_items[index]; }
    T* begin() noexcept { return m_items; }
    T* end() noexcept { return m_items + m_count; }
    const T* begin() const noexcept { return m_items; }
    const T* end() const noexcept { return m_items + m_count; }

    void swap(FArray& other) noexcept
    {
        std::swap(m_items, other.m_items);
        std::swap(m_count, other.m_count);
    }

private:
    T* m_items = nullptr;
    long m_count = 0;
};

}  // namespace FSpace
