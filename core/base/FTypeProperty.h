#pragma once

// Observable state: bindable values that raise an event on every change, and
// thread-safe maps from a property key to a typed value.

#include <pthread.h>

#include <atomic>
#include <type_traits>

#include "FType.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

template <class T>
struct FBindableValueEventArgs {
    T value{};
};

// A value that raises its event, with itself as sender, whenever it changes.
// Comparison and store take no lock: one thread at a time sets it (its owner
// serialises the setters). A scalar value (bool above all) is held in an
// atomic, so readers on other threads may read it at any time.
template <class T>
class FBindableValue : public FEvent<FBindableValue<T>, FBindableValueEventArgs<T>> {
public:
    using EventArgs = FBindableValueEventArgs<T>;
    using Event = FEvent<FBindableValue<T>, EventArgs>;

    template <class Obj>
    class ValueChangedDelegate : public FEventDelegate<Obj, FBindableValue<T>, EventArgs> {
    public:
        ValueChangedDelegate(Obj* object, void (Obj::*method)(FBindableValue<T>*, EventArgs&)) noexcept
            : FEventDelegate<Obj, FBindableValue<T>, EventArgs>(object, method)
        {
        }
        ValueChangedDelegate* clone() const override { return new ValueChangedDelegate(*this); }
    };

    FBindableValue() : Event(true) {}

    // Equal values raise nothing.
    void setValue(const T& value)
    {
        if (value == Value()) {
            return;
        }
        if constexpr (kAtomic) {
            m_value.store(value, std::memory_order_release);
        } else {
            m_value = value;
        }
        EventArgs args{value};
        this->raise(this, args);
    }

    T Value() const noexcept
    {
        if constexpr (kAtomic) {
            return m_value.load(std::memory_order_acquire);
        } else {
            return m_value;
        }
    }

private:
    static constexpr bool kAtomic = std::is_scalar_v<T>;
    std::conditional_t<kAtomic, std::atomic<T>, T> m_value{};
};

template <class K, class Lock = FThreadLock_T<pthread_mutex_t>>
class FValuePropertyOwner {
public:
    virtual ~FValuePropertyOwner() = default;
    virtual void onPropertyChanged(const K& key, const TFValueBase<FTypeId>& value) = 0;
};

// Map from key to typed value, in the order keys were first set; every
// operation holds the object's own recursive lock.
template <class K, class Lock = FThreadLock_T<pthread_mutex_t>>
class FValueProperties : public Lock {
public:
    using Value = TFValueBase<FTypeId>;
    using Map = FMap<K, Value>;

    FValueProperties() = default;
    FValueProperties(const FValueProperties& other) : Lock()
    {
        FLockGuard<Lock> source(other.lockable());
        m_properties = other.m_properties;
    }
    virtual ~FValueProperties() = default;

    // Locks this object, then the source.
    FValueProperties& operator=(const FValueProperties& other)
    {
        if (this != &other) {
            FLockGuard<Lock> target(lockable());
            FLockGuard<Lock> source(other.lockable());
            m_properties = other.m_properties;
        }
        return *this;
    }

    // An existing key keeps its position and takes the new value.
    virtual void set(const K& key, const Value& value)
    {
        FLockGuard<Lock> guard(lockable());
        m_properties.add(key, value);
    }

    // A copy of the stored value; an empty value for a key never set.
    virtual Value get(const K& key) const
    {
        FLockGuard<Lock> guard(lockable());
        long index = -1;
        return m_properties.contains(key, index) ? m_properties[index].value : Value();
    }

    // The stored boolean, or fallback for a key never set; a stored value of
    // another type throws FInvalidOperationException.
    bool get(const K& key, const bool& fallback) const
    {
        FLockGuard<Lock> guard(lockable());
        long index = -1;
        const Value value = m_properties.contains(key, index) ? m_properties[index].value : Value(fallback);
        if (value.Type() != FTypeBool) {
            throw FInvalidOperationException();
        }
        return value.template As<bool>();
    }

    virtual Map PropertyMap() const
    {
        FLockGuard<Lock> guard(lockable());
        return m_properties;
    }

protected:
    Lock& lockable() const noexcept { return const_cast<FValueProperties&>(*this); }

    Map m_properties;
};

// Tells its owner of every set, after the lock is released, on the calling
// thread; also when the new value equals the old one.
template <class K, class Lock = FThreadLock_T<pthread_mutex_t>>
class FValuePropertiesEx : public FValueProperties<K, Lock> {
public:
    using Value = TFValueBase<FTypeId>;
    using Owner = FValuePropertyOwner<K, Lock>;

    explicit FValuePropertiesEx(Owner* owner = nullptr) noexcept : m_pOwner(owner) {}

    Owner* getOwner() const noexcept { return m_pOwner; }
    void setOwner(Owner* owner) noexcept { m_pOwner = owner; }

    void set(const K& key, const Value& value) override
    {
        FValueProperties<K, Lock>::set(key, value);
        if (m_pOwner) {
            m_pOwner->onPropertyChanged(key, value);
        }
    }

private:
    Owner* m_pOwner;  // not owned
};

}  // namespace FSpace
