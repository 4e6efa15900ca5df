#pragma once

// Locks, wait objects, worker threads and the bound calls they run.

#include <cerrno>
#include <pthread.h>
#include <time.h>

#include "FThreadSafety.h"
#include "FTypeDelegate.h"

namespace FSpace {

// The calling thread's id as a number, for log lines.
inline unsigned long long fCurrentThreadId() { return static_cast<unsigned long long>(pthread_self()); }

// Sleeps the whole time, signals or not.
inline void fSleepMs(unsigned int ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Locks

template <class M = pthread_mutex_t>
class FThreadLock_T;

// Recursive mutex: an object's public operations may call one another, and
// event handlers that run under an event's lock may call back into the object
// that raised it. A copy gets a mutex of its own: a lock is never copied.
template <>
class CAPABILITY("mutex") FThreadLock_T<pthread_mutex_t> {
public:
    FThreadLock_T() noexcept { init(); }
    FThreadLock_T(const FThreadLock_T&) noexcept { init(); }
    FThreadLock_T& operator=(const FThreadLock_T&) noexcept { return *this; }
    ~FThreadLock_T() { pthread_mutex_destroy(&m_mutex); }

    // Mutex errors are ignored here by design.
    void lock() noexcept ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() noexcept RELEASE() { pthread_mutex_unlock(&m_mutex); }

private:
    void init() noexcept
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }

    pthread_mutex_t m_mutex;
};

template <class M = pthread_mutex_t>
class FThreadPseudoLock_T;

// Same face as FThreadLock_T, for templates whose instance needs no locking.
template <>
class CAPABILITY("mutex") FThreadPseudoLock_T<pthread_mutex_t> {
public:
    void lock() noexcept ACQUIRE() {}
    void unlock() noexcept RELEASE() {}
};

// Holds a lock for one scope.
template <class L>
class SCOPED_CAPABILITY FLockGuard {
public:
    explicit FLockGuard(L& lock) noexcept ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~FLockGuard() RELEASE() { m_lock.unlock(); }
    FLockGuard(const FLockGuard&) = delete;
    FLockGuard& operator=(const FLockGuard&) = delete;

private:
    L& m_lock;
};

// ---------------------------------------------------------------------------
// Wait objects
//
// Their condition variables run on the monotonic clock, so a change of the
// wall clock neither ends nor stretches a wait.

// Condition variable, default (non-recursive) mutex and a signalled flag.
struct F_COND_HANDLE {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool signalled;
};

// Condition variable and default mutex, no memory of a signal.
struct F_EVENT_HANDLE {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

// Absolute deadline ms milliseconds after (sec, usec) of the monotonic clock;
// the microseconds carry into the seconds.
timespec fWaitDeadline(long sec, long usec, unsigned int ms) noexcept;

// Waits until the condition is set or ms milliseconds have passed:
// 1 set, 0 timed out, 2 error. The flag is not cleared; 0 ms only polls it.
int fCondTimedWait(F_COND_HANDLE& handle, unsigned int ms) noexcept;

// One wait of at most ms milliseconds; false only when the time ran out.
bool fCrosslinkTimedWait(F_EVENT_HANDLE& handle, unsigned int ms) noexcept;

void fInitWaitHandle(pthread_cond_t& cond, pthread_mutex_t& mutex) noexcept;

template <class H = F_COND_HANDLE>
class FThreadCondition_T;

// Manual-reset condition: once set, every wait returns 1 until reset. It is
// its own handle, so it is waited on with fCondTimedWait(condition, ms).
template <>
class FThreadCondition_T<F_COND_HANDLE> : public F_COND_HANDLE {
public:
    FThreadCondition_T() noexcept
    {
        fInitWaitHandle(cond, mutex);
        signalled = false;
    }
    ~FThreadCondition_T()
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    FThreadCondition_T(const FThreadCondition_T&) = delete;
    FThreadCondition_T& operator=(const FThreadCondition_T&) = delete;

    void set() noexcept;
    void reset() noexcept;
};

template <class H = F_EVENT_HANDLE>
class FThreadAutoEvent_T;

// Bare signal: a signal with no thread waiting is lost.
template <>
class FThreadAutoEvent_T<F_EVENT_HANDLE> : public F_EVENT_HANDLE {
public:
    FThreadAutoEvent_T() noexcept { fInitWaitHandle(cond, mutex); }
    ~FThreadAutoEvent_T()
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    FThreadAutoEvent_T(const FThreadAutoEvent_T&) = delete;
    FThreadAutoEvent_T& operator=(const FThreadAutoEvent_T&) = delete;

    void signal() noexcept;
};

// ---------------------------------------------------------------------------
// Bound calls

template <class R = void>
class FInvokable;

// Everything a thread can run.
template <>
class FInvokable<void> {
public:
    virtual void invoke() = 0;
    virtual ~FInvokable() = default;
};

// A delegate packaged with copies of its arguments. The executor owns the
// delegate. Arguments are stored by value and copied again for every call,
// so the delegate always receives copies of its own.
template <class R>
class FExecutor : public FInvokable<void> {
public:
    void invoke() override { execute(); }
    ~FExecutor() override = default;
    virtual int ParamCount() const = 0;
    virtual R execute() const = 0;
    // A deep copy: the delegate is cloned.
    virtual FExecutor* clone() const = 0;
};

// Owns one delegate; a null or unbound delegate is never called.
template <class D>
class FExecutorDelegate {
public:
    explicit FExecutorDelegate(D* delegate) noexcept : m_delegate(delegate) {}
    FExecutorDelegate(const FExecutorDelegate& other) : m_delegate(other.m_delegate ? other.m_delegate->clone() : nullptr) {}
    FExecutorDelegate& operator=(const FExecutorDelegate&) = delete;
    ~FExecutorDelegate() { delete m_delegate; }

    bool callable() const noexcept { return m_delegate != nullptr && !!*m_delegate; }
    D& operator*() const noexcept { return *m_delegate; }
    D* get() const noexcept { return m_delegate; }

private:
    D* m_delegate;
};

template <class R = void>
class FExecutor0V;

template <>
class FExecutor0V<void> : public FExecutor<void> {
public:
    explicit FExecutor0V(FDelegate0<void>* delegate) noexcept : m_delegate(delegate) {}
    int ParamCount() const override { return 0; }
    void execute() const override
    {
        if (m_delegate.callable()) {
            (*m_delegate)();
        }
    }
    FExecutor0V* clone() const override { return new FExecutor0V(*this); }

private:
    FExecutorDelegate<FDelegate0<void>> m_delegate;
};

template <class A>
class FExecutor1V : public FExecutor<void> {
public:
    FExecutor1V(FDelegate1<void, A>* delegate, const A& a) : m_delegate(delegate), m_a(a) {}
    int ParamCount() const override { return 1; }
    void execute() const override
    {
        if (m_delegate.callable()) {
            (*m_delegate)(m_a);
        }
    }
    FExecutor1V* clone() const override { return new FExecutor1V(*this); }

private:
    FExecutorDelegate<FDelegate1<void, A>> m_delegate;
    A m_a;
};

template <class A, class B>
class FExecutor2V : public FExecutor<void> {
public:
    FExecutor2V(FDelegate2<void, A, B>* delegate, const A& a, const B& b) : m_delegate(delegate), m_a(a), m_b(b) {}
    int ParamCount() const override { return 2; }
    void execute() const override
    {
        if (m_delegate.callable()) {
            (*m_delegate)(m_a, m_b);
        }
    }
    FExecutor2V* clone() const override { return new FExecutor2V(*this); }

private:
    FExecutorDelegate<FDelegate2<void, A, B>> m_delegate;
    A m_a;
    B m_b;
};

template <class A, class B, class C>
class FExecutor3V : public FExecutor<void> {
public:
    FExecutor3V(FDelegate3<void, A, B, C>* delegate, const A& a, const B& b, const C& c)
        : m_delegate(delegate), m_a(a), m_b(b), m_c(c)
    {
    }
    int ParamCount() const override { return 3; }
    void execute() const override
    {
        if (m_delegate.callable()) {
            (*m_delegate)(m_a, m_b, m_c);
        }
    }
    FExecutor3V* clone() const override { return new FExecutor3V(*this); }

private:
    FExecutorDelegate<FDelegate3<void, A, B, C>> m_delegate;
    A m_a;
    B m_b;
    C m_c;
};

template <class A, class B, class C, class D, class E>
class FExecutor5V : public FExecutor<void> {
public:
    FExecutor5V(FDelegate5<void, A, B, C, D, E>* delegate, const A& a, const B& b, const C& c, const D& d, const E& e)
        : m_delegate(delegate), m_a(a), m_b(b), m_c(c), m_d(d), m_e(e)
    {
    }
    int ParamCount() const override { return 5; }
    void execute() const override
    {
        if (m_delegate.callable()) {
            (*m_delegate)(m_a, m_b, m_c, m_d, m_e);
        }
    }
    FExecutor5V* clone() const override { return new FExecutor5V(*this); }

private:
    FExecutorDelegate<FDelegate5<void, A, B, C, D, E>> m_delegate;
    A m_a;
    B m_b;
    C m_c;
    D m_d;
    E m_e;
};

// A one-argument call with a result; a thread discards the result. An
// unbound delegate gives a value-initialised R.
template <class R, class A>
class FExecutor1 : public FExecutor<R> {
public:
    FExecutor1(FDelegate1<R, A>* delegate, const A& a) : m_delegate(delegate), m_a(a) {}
    int ParamCount() const override { return 1; }
    R execute() const override
    {
        if (m_delegate.callable()) {
            return (*m_delegate)(m_a);
        }
        return R();
    }
    FExecutor1* clone() const override { return new FExecutor1(*this); }

private:
    FExecutorDelegate<FDelegate1<R, A>> m_delegate;
    A m_a;
};

// ---------------------------------------------------------------------------
// Threads

struct FThreadShared;

// The implementation shared by every thread holder.
//
// Liveness comes from state that the thread itself sets once its invokable
// has returned; that state is shared with the thread, so a detached thread
// never touches a destroyed holder. Every handle is released exactly once:
// waitForThread joins it; execute and the destructor join a finished thread
// (at once) and detach one that still runs; a handle already joined is only
// forgotten.
class FThreadHolder {
public:
    FThreadHolder(const FThreadHolder&) = delete;
    FThreadHolder& operator=(const FThreadHolder&) = delete;

    // Starts a thread that runs the invokable once. The invokable is owned
    // from here on, also when no thread could be created (it is then
    // destroyed without having run). A thread of an earlier start is joined
    // when it has finished and detached when it still runs.
    bool execute(FInvokable<void>* invokable);

    // The thread of the last start has not yet returned from its invokable.
    bool isAlive() const;

    // Set by whoever starts the thread, before execute; cleared by waitForThread.
    void setRunning(bool running);
    // A handle is held and the running mark is set.
    bool isRunning() const;

    // Joins the thread when a handle is held, it is marked running and not yet
    // released; clears the running mark. Returns 0 or the join's error code
    // (EDEADLK from the thread itself, which is then left for a later
    // execute or the destructor to release).
    int waitForThread();

protected:
    FThreadHolder();
    ~FThreadHolder();

private:
    void releaseHandle();

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    pthread_t m_handle{};
    bool m_hasHandle = false;
    bool m_released = false;
    bool m_running = false;
    FThreadShared* m_shared = nullptr;
};

// A restartable worker-thread holder; the handle type only names the flavour.
template <class H = pthread_t>
class FThread_T : public FThreadHolder {
public:
    FThread_T() = default;
    ~FThread_T() = default;
};

// The thread holder of an owner that joins its thread with waitForThread.
template <class H = pthread_t>
class FThreadObject_T : public FThread_T<H> {
public:
    FThreadObject_T() = default;
    ~FThreadObject_T() = default;
};

// Base of an object that runs its own ThreadEntryPoint on a thread of its
// own. A derived class stops and joins its thread (waitForThread) in its own
// destructor: by the time this destructor runs, ThreadEntryPoint is gone.
template <class T>
class FInlineThread {
public:
    FInlineThread() = default;
    FInlineThread(const FInlineThread&) = delete;
    FInlineThread& operator=(const FInlineThread&) = delete;
    virtual ~FInlineThread() { m_thread.waitForThread(); }

    virtual bool startThread()
    {
        m_thread.setRunning(true);
        return m_thread.execute(new FExecutor1<void*, void*>(new FDelegatorStd1<void*, void*>(&thread_entry_point),
                                                             static_cast<void*>(this)));
    }
    virtual bool isRunning() { return m_thread.isRunning(); }
    virtual int waitForThread() { return m_thread.waitForThread(); }
    virtual void ThreadEntryPoint() = 0;

    static void* thread_entry_point(void* object)
    {
        static_cast<FInlineThread*>(object)->ThreadEntryPoint();
        return nullptr;
    }

protected:
    FThreadObject_T<pthread_t*> m_thread;
};

}  // namespace FSpace
