#include "FTypeThread.h"

#include <atomic>
#include <cerrno>

namespace FSpace {

// ---------------------------------------------------------------------------
// Wait objects

void fInitWaitHandle(pthread_cond_t& cond, pthread_mutex_t& mutex) noexcept
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&mutex, nullptr);
}

timespec fWaitDeadline(long sec, long usec, unsigned int ms) noexcept
{
    sec += static_cast<long>(ms / 1000);
    usec += static_cast<long>(ms % 1000) * 1000;
    if (usec > 999999) {
        usec -= 1000000;
        sec += 1;
    }
    timespec deadline;
    deadline.tv_sec = sec;
    deadline.tv_nsec = usec * 1000;
    return deadline;
}

static timespec deadlineAfter(unsigned int ms) noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return fWaitDeadline(now.tv_sec, now.tv_nsec / 1000, ms);
}

int fCondTimedWait(F_COND_HANDLE& handle, unsigned int ms) noexcept
{
    const timespec deadline = ms == 0 ? timespec{} : deadlineAfter(ms);
    if (pthread_mutex_lock(&handle.mutex) != 0) {
        return 2;
    }
    // A look needs no wait: a timed wait on a deadline already past is
    // still a system call, which a loop that looks every pass pays each time.
    if (ms == 0) {
        const bool signalled = handle.signalled;
        return pthread_mutex_unlock(&handle.mutex) == 0 ? (signalled ? 1 : 0) : 2;
    }
    while (!handle.signalled) {
        const int rc = pthread_cond_timedwait(&handle.cond, &handle.mutex, &deadline);
        if (rc == 0 || rc == EINTR) {
            continue;
        }
        // A set that lands right at the deadline is still a set.
        if (handle.signalled) {
            break;
        }
        const int unlocked = pthread_mutex_unlock(&handle.mutex);
        return rc == ETIMEDOUT && unlocked == 0 ? 0 : 2;
    }
    return pthread_mutex_unlock(&handle.mutex) == 0 ? 1 : 2;
}

bool fCrosslinkTimedWait(F_EVENT_HANDLE& handle, unsigned int ms) noexcept
{
    pthread_mutex_lock(&handle.mutex);
    const timespec deadline = deadlineAfter(ms);
    const int rc = pthread_cond_timedwait(&handle.cond, &handle.mutex, &deadline);
    pthread_mutex_unlock(&handle.mutex);
    return rc != ETIMEDOUT;
}

void FThreadCondition_T<F_COND_HANDLE>::set() noexcept
{
    pthread_mutex_lock(&mutex);
    signalled = true;
    // Every waiter must see the set, not only one of them.
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
}

void FThreadCondition_T<F_COND_HANDLE>::reset() noexcept
{
    pthread_mutex_lock(&mutex);
    signalled = false;
    pthread_mutex_unlock(&mutex);
}

void FThreadAutoEvent_T<F_EVENT_HANDLE>::signal() noexcept
{
    pthread_mutex_lock(&mutex);
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

// ---------------------------------------------------------------------------
// Threads

// Outlives both the holder and the thread: whichever lets go last frees it.
struct FThreadShared {
    std::atomic<bool> finished{false};
    std::atomic<int> holders{2};

    void drop() noexcept
    {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
};

// What a new thread receives: its invokable and the shared state.
template <class H>
struct FThreadEntryPoint {
    FInvokable<void>* invokable;
    FThreadShared* shared;
};

static void* fThreadEntry(void* argument)
{
    auto* record = static_cast<FThreadEntryPoint<pthread_t*>*>(argument);
    if (record == nullptr) {
        return nullptr;
    }
    record->invokable->invoke();
    delete record->invokable;
    FThreadShared* shared = record->shared;
    delete record;
    shared->finished.store(true, std::memory_order_release);
    shared->drop();
    return nullptr;
}

FThreadHolder::FThreadHolder() = default;

FThreadHolder::~FThreadHolder()
{
    m_lock.lock();
    releaseHandle();
    m_lock.unlock();
}

// Under the lock. A finished thread's join returns at once; a running one is
// detached and ends on its own.
void FThreadHolder::releaseHandle()
{
    if (m_hasHandle && !m_released) {
        if (m_shared->finished.load(std::memory_order_acquire)) {
            pthread_join(m_handle, nullptr);
        } else {
            pthread_detach(m_handle);
        }
    }
    m_hasHandle = false;
    m_released = false;
    if (m_shared != nullptr) {
        m_shared->drop();
        m_shared = nullptr;
    }
}

bool FThreadHolder::execute(FInvokable<void>* invokable)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    releaseHandle();
    if (invokable == nullptr) {
        return false;
    }
    auto* shared = new FThreadShared;
    auto* record = new FThreadEntryPoint<pthread_t*>{invokable, shared};
    pthread_t handle;
    if (pthread_create(&handle, nullptr, &fThreadEntry, record) != 0) {
        delete record;
        delete invokable;
        delete shared;
        return false;
    }
    m_handle = handle;
    m_hasHandle = true;
    m_released = false;
    m_shared = shared;
    return true;
}

bool FThreadHolder::isAlive() const
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    return m_shared != nullptr && !m_shared->finished.load(std::memory_order_acquire);
}

void FThreadHolder::setRunning(bool running)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    m_running = running;
}

bool FThreadHolder::isRunning() const
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    return m_hasHandle && m_running;
}

int FThreadHolder::waitForThread()
{
    pthread_t handle{};
    bool join = false;
    int error = 0;
    m_lock.lock();
    if (m_hasHandle && m_running && !m_released) {
        if (pthread_equal(m_handle, pthread_self())) {
            error = EDEADLK;
        } else {
            // Claimed under the lock, so no execute or destructor releases it too.
            m_released = true;
            handle = m_handle;
            join = true;
        }
    }
    m_running = false;
    m_lock.unlock();
    // Joined without the lock: the thread may still look at its holder.
    if (join) {
        error = pthread_join(handle, nullptr);
    }
    return error;
}

}  // namespace FSpace
