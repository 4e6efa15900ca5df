#pragma once

// Clang's thread-safety attributes, so that which lock guards a member and
// which locks a function needs or must not hold is said in code, and checked
// by -Wthread-safety where a folder turns it on. Other compilers see nothing.
//
//   CAPABILITY(name)      a lock type
//   SCOPED_CAPABILITY     a guard that holds a lock for its scope
//   GUARDED_BY(lock)      a member read and written only with lock held
//   PT_GUARDED_BY(lock)   what a pointer member points to, likewise
//   REQUIRES(lock...)     a function called with the locks held
//   EXCLUDES(lock...)     a function called without them (it takes them, or
//                         raises events whose handlers may)
//   ACQUIRE / RELEASE / TRY_ACQUIRE   a function that takes or gives up a lock
//   RETURN_CAPABILITY(lock)           a function that returns that lock
//   NO_THREAD_SAFETY_ANALYSIS         a function the analysis cannot follow;
//                                     its comment says why it is right

#if defined(__clang__)
#define KMO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KMO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) KMO_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY KMO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KMO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KMO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KMO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KMO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KMO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KMO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KMO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KMO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KMO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#include <mutex>

namespace FSpace {

// A plain (non-recursive) mutex the analysis knows, for members that
// std::mutex guarded: FLockGuard holds it for a scope.
class CAPABILITY("mutex") FMutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// Holds an FMutex for its scope, and can give it up and take it again within
// it: what std::condition_variable_any needs to wait on a lock the analysis
// knows. Unlike FLockGuard it is told whether it holds the lock.
class SCOPED_CAPABILITY FUniqueLock {
public:
    explicit FUniqueLock(FMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~FUniqueLock() RELEASE()
    {
        if (m_owns) {
            m_mutex.unlock();
        }
    }
    FUniqueLock(const FUniqueLock&) = delete;
    FUniqueLock& operator=(const FUniqueLock&) = delete;

    void lock() ACQUIRE()
    {
        m_mutex.lock();
        m_owns = true;
    }
    void unlock() RELEASE()
    {
        m_owns = false;
        m_mutex.unlock();
    }

private:
    FMutex& m_mutex;
    bool m_owns = true;
};

}  // namespace FSpace
