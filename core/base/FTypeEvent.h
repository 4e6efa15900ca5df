#pragma once

// The three event mechanisms: FEvent (multicast of delegates),
// FEventSource/FEventHandler (handler objects with a filter and a result) and
// FEventInterfaceSource/FEventInterfaceHandler (hooks of an interface).

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeRef.h"
#include "FTypeThread.h"

namespace FSpace {

// ---------------------------------------------------------------------------
// FEvent

// An event's recursive lock, with the depth of the raises in progress on the
// thread that holds it (nested raises included) and whether entries were
// disabled since the last compaction. Both are used only under the lock.
struct FEventLock : FThreadLock_T<pthread_mutex_t> {
    long depth = 0;
    bool disabled = false;
};

// Multicast event of a sender S with argument A.
//
// The lock is held while the handlers run: a raise, add, remove or the
// destruction on another thread waits for a raise in progress, so once remove
// has returned no raise calls the removed target again. On the raising thread
// everything is re-entrant: a handler may raise again, add, remove, or
// destroy the event's owner. A handler must not wait for another thread that
// raises, adds to or removes from the same event.
//
// Removed entries are disabled; they are taken out of the table, and their
// delegates deleted, only when no raise of the event is in progress.
template <class S, class A>
class FEvent {
public:
    using Delegate = FDelegate2<void, S*, A&>;
    using Table = FMap<FRef<Delegate>, bool>;

    // The argument changes nothing; every user passes true.
    explicit FEvent(bool = true) : m_state(new State) {}
    // A copy is a new, independent event without handlers.
    FEvent(const FEvent&) : m_state(new State) {}
    FEvent& operator=(const FEvent&) { return *this; }

    // Disables every entry; a raise in progress (a handler destroyed the
    // owner) calls nothing more and frees the table and the lock when it ends.
    ~FEvent()
    {
        State& state = *m_state;
        state.lock();
        for (long i = state.handlers.getCount() - 1; i >= 0; --i) {
            state.handlers[i].value = false;
        }
        state.disabled = true;
        state.unlock();
    }

    // Takes ownership of the delegate. The very delegate object already in
    // the table is enabled again; any other object gets an entry of its own,
    // so a target added twice is called twice per raise.
    void add(Delegate* delegate)
    {
        if (delegate == nullptr) {
            return;
        }
        FLockGuard<FEventLock> guard(*m_state);
        Table& table = m_state->handlers;
        for (long i = 0; i < table.getCount(); ++i) {
            if (table[i].key.get() == delegate) {
                table[i].value = true;
                compact();
                return;
            }
        }
        compact();
        table.add(FRef<Delegate>(delegate), true);
    }

    // Takes ownership of the probe, a delegate bound to the target that is
    // to stop receiving the event; every entry equal to it is disabled.
    void remove(Delegate* probe)
    {
        if (probe == nullptr) {
            return;
        }
        bool held = false;
        {
            FLockGuard<FEventLock> guard(*m_state);
            held = removeDelegate(*probe);
            compact();
        }
        // A probe that is itself an entry belongs to the table already.
        if (!held) {
            delete probe;
        }
    }

    // Calls every enabled handler in the order of first adding. Entries added
    // by a handler are reached in the same walk, entries disabled are skipped
    // from then on. A throwing handler ends the walk; the exception passes on.
    // Not checked by the thread-safety analysis: the lock is given up by
    // leave's destructor, which it does not follow.
    void raise(S* sender, A& arg) NO_THREAD_SAFETY_ANALYSIS
    {
        // An own reference to the lock and the table together: a handler
        // may destroy the event.
        const FRef<State> held(m_state);
        State& state = *held;
        state.lock();
        ++state.depth;
        struct Leave {
            State& state;
            ~Leave()
            {
                if (--state.depth == 0) {
                    compactTable(state, state.handlers);
                }
                state.unlock();
            }
        } leave{state};
        const Table& table = state.handlers;
        for (long i = 0; i < table.getCount(); ++i) {
            const auto& entry = table[i];
            if (entry.value) {
                (*entry.key)(sender, arg);
            }
        }
    }

    // Whether some handler is attached and enabled now.
    bool hasHandlers() const
    {
        FLockGuard<FEventLock> guard(*m_state);
        const Table& table = m_state->handlers;
        for (long i = 0; i < table.getCount(); ++i) {
            if (table[i].value) {
                return true;
            }
        }
        return false;
    }

protected:
    // Under the lock: disables every entry equal to the probe. True when the
    // probe is itself one of the entries' delegates.
    bool removeDelegate(const Delegate& probe)
    {
        bool held = false;
        Table& table = m_state->handlers;
        for (long i = 0; i < table.getCount(); ++i) {
            auto& entry = table[i];
            if (entry.key.get() == &probe) {
                held = true;
            }
            if (entry.value && *entry.key == probe) {
                entry.value = false;
                m_state->disabled = true;
            }
        }
        return held;
    }

private:
    void compact()
    {
        if (m_state->depth == 0) {
            compactTable(*m_state, m_state->handlers);
        }
    }

    static void compactTable(FEventLock& lock, Table& table)
    {
        if (!lock.disabled) {
            return;
        }
        lock.disabled = false;
        for (long i = table.getCount() - 1; i >= 0; --i) {
            if (!table[i].value) {
                table.il_removeAt(i);
            }
        }
    }

    // The lock and the table in one counted object, which a raise in
    // progress keeps alive past the event's end.
    struct State : FEventLock {
        Table handlers;
    };
    FRef<State> m_state;
};

// ---------------------------------------------------------------------------
// Calls in progress of the handler-object sources

// Records which handler each raise is calling, and on which thread, so that
// unregistering a handler can wait until no other thread still calls it.
class FEventCallGate {
public:
    struct Call {
        const void* handler = nullptr;
        pthread_t thread{};
        Call* prev = nullptr;
        Call* next = nullptr;
    };

    FEventCallGate() = default;
    FEventCallGate(const FEventCallGate&) = delete;
    FEventCallGate& operator=(const FEventCallGate&) = delete;

    void enter(Call& call, const void* handler);
    void leave(Call& call);
    // Waits until no thread but this one is in a call of handler (of any
    // handler when null).
    void waitIdle(const void* handler);

private:
    bool busy(const void* handler, pthread_t self) const;

    std::mutex m_mutex;
    std::condition_variable m_idle;
    Call* m_calls = nullptr;
};

// One call of a handler, registered with the gate for its duration.
class FEventCallScope {
public:
    FEventCallScope() = default;
    FEventCallScope(const FEventCallScope&) = delete;
    FEventCallScope& operator=(const FEventCallScope&) = delete;
    ~FEventCallScope()
    {
        if (m_gate != nullptr) {
            m_gate->leave(m_call);
        }
    }
    void enter(FEventCallGate& gate, const void* handler)
    {
        m_gate = &gate;
        gate.enter(m_call, handler);
    }
    bool entered() const noexcept { return m_gate != nullptr; }

private:
    FEventCallGate* m_gate = nullptr;
    FEventCallGate::Call m_call;
};

template <class T>
bool fListContains(const FList<T>& list, const T& item)
{
    for (long i = 0; i < list.getCount(); ++i) {
        if (list[i] == item) {
            return true;
        }
    }
    return false;
}

template <class T>
long fListIndexOf(const FList<T>& list, const T& item)
{
    for (long i = 0; i < list.getCount(); ++i) {
        if (list[i] == item) {
            return i;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// FEventSource / FEventHandler
//
// Both sides keep a list of the other and whichever goes first unlinks itself
// from the other side. The source's lock is taken before the handler's when
// both are held; handlers are called with no lock held. Once unregistering a
// handler has returned, no raise calls it again: unregistering waits for
// calls of it in progress on other threads (never for one on its own thread).

template <class S, class E>
class FEventHandler;

template <class S, class E>
class FEventSource {
public:
    using Handler = FEventHandler<S, E>;

    FEventSource() : m_shared(new Shared) {}
    FEventSource(const FEventSource&) = delete;
    FEventSource& operator=(const FEventSource&) = delete;

    // For each handler registered when the raise began and still registered
    // when its turn comes: calls onEvent when canHandle accepts the event.
    // True when at least one onEvent returned true.
    virtual bool raiseEvent(S* sender, E& event)
    {
        // Own reference: a handler may destroy the source.
        FRef<Shared> shared(m_shared);
        FQList<Handler*> handlers;
        shared->lock.lock();
        handlers = shared->handlers;
        shared->lock.unlock();
        bool handled = false;
        for (long i = 0; i < handlers.getCount(); ++i) {
            Handler* handler = handlers[i];
            if (handler == nullptr) {
                continue;
            }
            FEventCallScope call;
            shared->lock.lock();
            if (fListContains(shared->handlers, handler)) {
                call.enter(shared->gate, handler);
            }
            shared->lock.unlock();
            if (call.entered() && handler->canHandle(event) && handler->onEvent(sender, event)) {
                handled = true;
            }
        }
        return handled;
    }

    virtual ~FEventSource() { unregisterHandler(nullptr); }

    // False for a null handler and for one already registered.
    bool registerHandler(Handler* handler)
    {
        if (handler == nullptr) {
            return false;
        }
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_shared->lock);
        if (fListContains(m_shared->handlers, handler)) {
            return false;
        }
        m_shared->handlers.add(handler);
        FLockGuard<FThreadLock_T<pthread_mutex_t>> handlerGuard(handler->m_lock);
        handler->m_sources.add(this);
        return true;
    }

    // Takes the handler (every handler for null) out of the list and tells
    // it to drop this source. False when a non-null handler was not registered.
    bool unregisterHandler(Handler* handler)
    {
        FQList<Handler*> taken;
        bool result = true;
        m_shared->lock.lock();
        if (handler != nullptr) {
            const long at = fListIndexOf(m_shared->handlers, handler);
            if (at >= 0) {
                m_shared->handlers.removeAt(at);
                taken.add(handler);
            } else {
                result = false;
            }
        } else {
            taken = m_shared->handlers;
            m_shared->handlers.removeAll();
        }
        m_shared->lock.unlock();
        if (!taken.isEmpty()) {
            m_shared->gate.waitIdle(handler);
        }
        for (long i = 0; i < taken.getCount(); ++i) {
            taken[i]->stopHandler(this);
        }
        return result;
    }

private:
    friend class FEventHandler<S, E>;

    // Outlives the source while a raise is still walking.
    struct Shared {
        FThreadLock_T<pthread_mutex_t> lock;
        FQList<Handler*> handlers;
        FEventCallGate gate;
    };

    FRef<Shared> m_shared;
};

template <class S, class E>
class FEventHandler {
public:
    using Source = FEventSource<S, E>;

    FEventHandler() = default;
    FEventHandler(const FEventHandler&) = delete;
    FEventHandler& operator=(const FEventHandler&) = delete;

    // Unregisters from every source first, waiting for calls of this handler
    // in progress on other threads. So it must not run while holding a lock
    // that onEvent or canHandle take. A derived class whose hooks use its own
    // members calls stopHandler(nullptr) first thing in its own destructor.
    virtual ~FEventHandler() { stopHandler(nullptr); }

    virtual bool onEvent(S*, E&) { return false; }
    virtual bool canHandle(E&) { return true; }

    // Drops the source (every source for null) and unregisters from it.
    void stopHandler(Source* source)
    {
        FQList<Source*> taken;
        m_lock.lock();
        if (source != nullptr) {
            const long at = fListIndexOf(m_sources, source);
            if (at >= 0) {
                m_sources.removeAt(at);
                taken.add(source);
            }
        } else {
            taken = m_sources;
            m_sources.removeAll();
        }
        m_lock.unlock();
        for (long i = taken.getCount() - 1; i >= 0; --i) {
            taken[i]->unregisterHandler(this);
        }
    }

private:
    friend class FEventSource<S, E>;

    FThreadLock_T<pthread_mutex_t> m_lock;
    FQList<Source*> m_sources;
};

// ---------------------------------------------------------------------------
// FEventInterfaceSource / FEventInterfaceHandler

// A bound call of one hook of I with stored arguments.
template <class I>
class FMultiExecutor {
public:
    virtual int ParamCount() const = 0;
    virtual void invoke(I* target) const = 0;
    virtual void invoke(I* const* targets, long count) const
    {
        for (long i = 0; i < count; ++i) {
            invoke(targets[i]);
        }
    }
    virtual ~FMultiExecutor() = default;
};

// Three stored arguments, copied for every call.
template <class I, class A1, class A2, class A3>
class FMultiExecutor3V : public FMultiExecutor<I> {
public:
    using Hook = void (I::*)(A1, A2, A3);
    using FMultiExecutor<I>::invoke;

    FMultiExecutor3V(Hook hook, const std::decay_t<A1>& a1, const std::decay_t<A2>& a2, const std::decay_t<A3>& a3)
        : m_hook(hook), m_a1(a1), m_a2(a2), m_a3(a3)
    {
    }

    int ParamCount() const override { return 3; }

    void invoke(I* target) const override
    {
        std::decay_t<A1> a1(m_a1);
        std::decay_t<A2> a2(m_a2);
        std::decay_t<A3> a3(m_a3);
        (target->*m_hook)(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
    }

private:
    Hook m_hook;
    std::decay_t<A1> m_a1;
    std::decay_t<A2> m_a2;
    std::decay_t<A3> m_a3;
};

template <class I>
class FEventInterfaceHandler;

// A source of interface-style events: calls one hook of I on every
// registered handler. The same rules as FEventSource hold: handlers are
// called without a lock, and once unregistering a handler has returned no
// raise calls it again.
template <class I>
class FEventInterfaceSource : public I {
public:
    using Handler = FEventInterfaceHandler<I>;

    FEventInterfaceSource() : m_shared(new Shared) {}
    FEventInterfaceSource(const FEventInterfaceSource&) = delete;
    FEventInterfaceSource& operator=(const FEventInterfaceSource&) = delete;

    // Unlinks every handler and waits for calls in progress on other threads.
    virtual ~FEventInterfaceSource()
    {
        m_shared->lock.lock();
        for (long i = 0; i < m_shared->handlers.getCount(); ++i) {
            Handler* handler = m_shared->handlers[i];
            FLockGuard<FThreadLock_T<pthread_mutex_t>> handlerGuard(handler->m_lock);
            const long at = fListIndexOf(handler->m_sources, this);
            if (at >= 0) {
                handler->m_sources.il_removeAt(at);
            }
        }
        m_shared->handlers.removeAll();
        m_shared->lock.unlock();
        m_shared->gate.waitIdle(nullptr);
    }

    // A handler registered twice is called twice per raise.
    void registerEventHandler(Handler* handler)
    {
        if (handler == nullptr) {
            return;
        }
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_shared->lock);
        m_shared->handlers.add(handler);
        FLockGuard<FThreadLock_T<pthread_mutex_t>> handlerGuard(handler->m_lock);
        handler->m_sources.add(this);
    }

    // Takes out the first registration of the handler; nothing when absent.
    void unregisterEventHandler(Handler* handler)
    {
        bool gone = false;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_shared->lock);
            const long at = fListIndexOf(m_shared->handlers, handler);
            if (at < 0) {
                return;
            }
            {
                FLockGuard<FThreadLock_T<pthread_mutex_t>> handlerGuard(handler->m_lock);
                const long own = fListIndexOf(handler->m_sources, static_cast<FEventInterfaceSource*>(this));
                if (own >= 0) {
                    handler->m_sources.il_removeAt(own);
                }
            }
            m_shared->handlers.il_removeAt(at);
            gone = !fListContains(m_shared->handlers, handler);
        }
        if (gone) {
            m_shared->gate.waitIdle(handler);
        }
    }

    template <class R, class P1, class A1>
    void raiseEvent1(R (I::*hook)(P1), A1&& a1)
    {
        walk([&](I* target) { (target->*hook)(a1); });
    }

    template <class R, class P1, class P2, class A1, class A2>
    void raiseEvent2(R (I::*hook)(P1, P2), A1&& a1, A2&& a2)
    {
        walk([&](I* target) { (target->*hook)(a1, a2); });
    }

    template <class R, class P1, class P2, class P3, class A1, class A2, class A3>
    void raiseEvent3(R (I::*hook)(P1, P2, P3), A1&& a1, A2&& a2, A3&& a3)
    {
        walk([&](I* target) { (target->*hook)(a1, a2, a3); });
    }

    void raise(const FMultiExecutor<I>& call)
    {
        walk([&](I* target) { call.invoke(target); });
    }

private:
    friend class FEventInterfaceHandler<I>;

    struct Shared {
        FThreadLock_T<pthread_mutex_t> lock;
        FList<Handler*> handlers;
        FEventCallGate gate;
    };

    // Over a copy of the list taken under the lock; a handler registered
    // during the walk is first called by the next raise.
    template <class F>
    void walk(F&& call)
    {
        FRef<Shared> shared(m_shared);
        FList<Handler*> handlers;
        shared->lock.lock();
        handlers = shared->handlers;
        shared->lock.unlock();
        for (long i = 0; i < handlers.getCount(); ++i) {
            Handler* handler = handlers[i];
            FEventCallScope scope;
            shared->lock.lock();
            if (fListContains(shared->handlers, handler)) {
                scope.enter(shared->gate, handler);
            }
            shared->lock.unlock();
            if (scope.entered()) {
                call(static_cast<I*>(handler));
            }
        }
    }

    FRef<Shared> m_shared;
};

template <class I>
class FEventInterfaceHandler : public I {
public:
    using Source = FEventInterfaceSource<I>;

    FEventInterfaceHandler() = default;
    FEventInterfaceHandler(const FEventInterfaceHandler&) = delete;
    FEventInterfaceHandler& operator=(const FEventInterfaceHandler&) = delete;

    // Unregisters from every source first, waiting for calls of this handler
    // in progress on other threads. So it must not run while holding a lock
    // that the handler's hooks take. A derived class whose hooks use its own
    // members calls stopEventHandler() first thing in its own destructor.
    virtual ~FEventInterfaceHandler() { stopEventHandler(); }

    // Unregisters from every source it is registered with, in order.
    void stopEventHandler()
    {
        FList<Source*> sources;
        m_lock.lock();
        sources = m_sources;
        m_lock.unlock();
        for (long i = 0; i < sources.getCount(); ++i) {
            sources[i]->unregisterEventHandler(this);
        }
    }

private:
    friend class FEventInterfaceSource<I>;

    FThreadLock_T<pthread_mutex_t> m_lock;
    FList<Source*> m_sources;
};

}  // namespace FSpace
