#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "FType.h"

namespace FSpace {

// Counting policy: one 64-bit word changed only by atomic read-modify-write.
// The caller acts on the value the operation produced, never on a second
// read, so exactly one holder sees the count reach zero.
template <typename I>
struct TFRefCounter {
    using Count = std::atomic<int64_t>;

    static int64_t increment(Count& count) noexcept { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // acq_rel: the destroying holder must see every write of the others.
    static int64_t decrement(Count& count) noexcept { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    static int64_t read(const Count& count) noexcept { return count.load(std::memory_order_acquire); }
    // Adds a holder only while there is one: a count that reached zero stays
    // there, as its object is already being destroyed.
    static bool incrementIfHeld(Count& count) noexcept
    {
        int64_t seen = count.load(std::memory_order_relaxed);
        while (seen > 0) {
            if (count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    // Drops a holder only while another remains: the last one stays, so its
    // holder chooses where the object ends.
    static bool decrementIfShared(Count& count) noexcept
    {
        int64_t seen = count.load(std::memory_order_relaxed);
        while (seen > 1) {
            if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
};

namespace detail {

// Both holders report a dereference of an empty reference before it happens.
template <typename T>
T* checkedValue(T* value)
{
    if (!value) {
        F_DBG_ERROR("this->m_ptValue", true);
    }
    return value;
}

}  // namespace detail

// Shared owner of any object; the count lives in a word of its own.
template <typename T, typename C = TFRefCounter<int>>
class FRef {
public:
    using Count = typename C::Count;

    FRef() noexcept = default;
    FRef(std::nullptr_t) noexcept {}

    // Takes ownership. Hand a raw pointer over once; later holders copy the FRef.
    explicit FRef(T* value) { take(value); }

    FRef(const FRef& other) noexcept { copyFrom(other.m_pCount, other.m_ptValue); }
    FRef(FRef&& other) noexcept
        : m_pCount(std::exchange(other.m_pCount, nullptr)), m_ptValue(std::exchange(other.m_ptValue, nullptr))
    {
    }

    // A holder of a derived object may become a holder of its base.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    FRef(const FRef<U, C>& other) noexcept
    {
        static_assert(std::has_virtual_destructor_v<T>, "the last holder deletes through T*");
        copyFrom(other.m_pCount, other.m_ptValue);
    }

    // A holder of a base, as a holder of the derived object it holds: shares
    // the count when the object is a T, else empty.
    template <typename U>
    static FRef dynamicFrom(const FRef<U, C>& other) noexcept
    {
        FRef out;
        if (T* value = dynamic_cast<T*>(other.m_ptValue)) {
            out.copyFrom(other.m_pCount, value);
        }
        return out;
    }

    ~FRef() { release(); }

    FRef& operator=(const FRef& other) noexcept
    {
        if (m_ptValue == other.m_ptValue) {
            return *this;
        }
        // Copy before releasing: the source may live inside the object released.
        FRef copy(other);
        swap(copy);
        return *this;
    }

    FRef& operator=(FRef&& other) noexcept
    {
        if (this != &other) {
            FRef moved(std::move(other));
            swap(moved);
        }
        return *this;
    }

    FRef& operator=(T* value)
    {
        if (value == m_ptValue) {
            return *this;
        }
        FRef taken(value);
        swap(taken);
        return *this;
    }

    FRef& operator=(std::nullptr_t) noexcept
    {
        release();
        return *this;
    }

    // Drops this holder's share. The fields are cleared as well, so a later
    // assignment or the destructor cannot release the same share twice.
    void release() noexcept
    {
        Count* count = std::exchange(m_pCount, nullptr);
        T* value = std::exchange(m_ptValue, nullptr);
        if (count && C::decrement(*count) == 0) {
            // Count first: the object's destructor may release further references.
            delete count;
            delete value;
        }
    }

    T* operator->() const { return detail::checkedValue(m_ptValue); }
    T& operator*() const { return *detail::checkedValue(m_ptValue); }

    T* get() const noexcept { return m_ptValue; }
    bool isNull() const noexcept { return m_ptValue == nullptr; }
    explicit operator bool() const noexcept { return m_ptValue != nullptr; }
    // Number of holders of the object; 0 for an empty reference.
    int64_t getRefCount() const noexcept { return m_pCount ? C::read(*m_pCount) : 0; }

    void swap(FRef& other) noexcept
    {
        std::swap(m_pCount, other.m_pCount);
        std::swap(m_ptValue, other.m_ptValue);
    }

    // Keys are the same when they hold the same object.
    friend bool operator==(const FRef& a, const FRef& b) noexcept { return a.m_ptValue == b.m_ptValue; }
    friend bool operator==(const FRef& a, std::nullptr_t) noexcept { return a.m_ptValue == nullptr; }

private:
    template <typename U, typename D>
    friend class FRef;

    void take(T* value)
    {
        if (!value) {
            return;
        }
        try {
            m_pCount = new Count(1);
        } catch (...) {
            delete value;
            throw;
        }
        m_ptValue = value;
    }

    void copyFrom(Count* count, T* value) noexcept
    {
        if (count) {
            C::increment(*count);
            m_pCount = count;
            m_ptValue = value;
        }
    }

    Count* m_pCount = nullptr;
    T* m_ptValue = nullptr;
};

template <typename C>
class TFReferenceable;

// Intrusive holder of objects derived from TFReferenceable.
template <typename T, typename C = TFRefCounter<int>>
class FReference {
public:
    using Count = typename C::Count;

    FReference() noexcept = default;
    FReference(std::nullptr_t) noexcept {}
    // The count is inside the object, so any number of FReference objects may
    // be made from the same raw pointer.
    FReference(T* value) noexcept { acquire(value); }
    FReference(const FReference& other) noexcept { acquire(other.m_ptValue); }
    FReference(FReference&& other) noexcept
        : m_pCount(std::exchange(other.m_pCount, nullptr)), m_ptValue(std::exchange(other.m_ptValue, nullptr))
    {
    }

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    FReference(const FReference<U, C>& other) noexcept
    {
        acquire(other.get());
    }

    ~FReference() { release(); }

    // A new holder of an object some other holder keeps, or an empty
    // reference once the last one has let go: a call into an object on
    // another thread cannot bring it back while its destructor runs.
    static FReference ifHeld(T* value) noexcept
    {
        FReference out;
        if (value) {
            const TFReferenceable<C>& base = *value;
            if (C::incrementIfHeld(base.m_refCount)) {
                out.m_pCount = &base.m_refCount;
                out.m_ptValue = value;
            }
        }
        return out;
    }

    // The new share is taken before the old one is dropped, so assigning a
    // reference to itself never destroys the object.
    FReference& operator=(const FReference& other) noexcept
    {
        FReference copy(other);
        swap(copy);
        return *this;
    }

    FReference& operator=(FReference&& other) noexcept
    {
        if (this != &other) {
            FReference moved(std::move(other));
            swap(moved);
        }
        return *this;
    }

    void release() noexcept
    {
        Count* count = std::exchange(m_pCount, nullptr);
        T* value = std::exchange(m_ptValue, nullptr);
        if (count && C::decrement(*count) <= 0) {
            delete value;
        }
    }

    // Lets go now only when another holder remains, and says whether it did;
    // the last holder keeps its share, so the object never ends in this call.
    bool releaseUnlessLast() noexcept
    {
        if (!m_pCount || !C::decrementIfShared(*m_pCount)) {
            return false;
        }
        m_pCount = nullptr;
        m_ptValue = nullptr;
        return true;
    }

    T* operator->() const { return detail::checkedValue(m_ptValue); }
    T& operator*() const { return *detail::checkedValue(m_ptValue); }

    T* get() const noexcept { return m_ptValue; }
    bool isNull() const noexcept { return m_ptValue == nullptr; }
    explicit operator bool() const noexcept { return m_ptValue != nullptr; }
    int64_t getRefCount() const noexcept { return m_pCount ? C::read(*m_pCount) : 0; }

    void swap(FReference& other) noexcept
    {
        std::swap(m_pCount, other.m_pCount);
        std::swap(m_ptValue, other.m_ptValue);
    }

    friend bool operator==(const FReference& a, const FReference& b) noexcept { return a.m_ptValue == b.m_ptValue; }
    friend bool operator==(const FReference& a, std::nullptr_t) noexcept { return a.m_ptValue == nullptr; }

private:
    void acquire(T* value) noexcept
    {
        if (!value) {
            return;
        }
        const TFReferenceable<C>& base = *value;
        m_pCount = &base.m_refCount;
        m_ptValue = value;
        C::increment(*m_pCount);
    }

    Count* m_pCount = nullptr;
    T* m_ptValue = nullptr;
};

// Base of objects that carry their own count. A copy of such an object is a
// new object: it starts with no holders instead of copying the count.
template <typename C = TFRefCounter<int>>
class TFReferenceable {
public:
    TFReferenceable() noexcept = default;
    TFReferenceable(const TFReferenceable&) noexcept {}
    TFReferenceable& operator=(const TFReferenceable&) noexcept { return *this; }
    virtual ~TFReferenceable() = default;

    int64_t getRefCount() const noexcept { return C::read(m_refCount); }

private:
    template <typename T, typename D>
    friend class FReference;

    mutable typename C::Count m_refCount{0};
};

// Root of the objects that typed values carry by FReference.
class FObject : public TFReferenceable<TFRefCounter<int>> {
public:
    ~FObject() override = default;
};

}  // namespace FSpace
