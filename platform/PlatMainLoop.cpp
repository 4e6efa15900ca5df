/*
 * Runs jobs one at a time on the thread that calls run(), in queue order, while other threads add
 * jobs directly or after a delay. The static PlatMainLoop calls forward to the installed backend
 * and return false while there is none. In PlatEventLoop one mutex guards the queue, the timers
 * and the flags; delayed jobs wait in a map ordered by due time and join the queue once due.
 * quit() ends the loop and drops the jobs that have not started.
 */
#include "PlatMainLoop.h"

#include <exception>
#include <string>

#include "PlatLog.h"

namespace FSpace::Platform {

namespace {
std::mutex gInstalledLock;
std::shared_ptr<PlatMainLoop::Backend> gInstalled;
}  // namespace

// The first loop installed stays until it is uninstalled; a second install is refused.
bool PlatMainLoop::install(std::shared_ptr<Backend> loop) {
    if (!loop) return false;
    std::lock_guard<std::mutex> guard(gInstalledLock);
    if (gInstalled) return false;
    gInstalled = std::move(loop);
    return true;
}

void PlatMainLoop::uninstall(const std::shared_ptr<Backend>& loop) {
    std::shared_ptr<Backend> released;  // dropped after the lock
    std::lock_guard<std::mutex> guard(gInstalledLock);
    if (gInstalled == loop) released = std::move(gInstalled);
}

std::shared_ptr<PlatMainLoop::Backend> PlatMainLoop::current() {
    std::lock_guard<std::mutex> guard(gInstalledLock);
    return gInstalled;
}

bool PlatMainLoop::post(Job job) {
    // current() returns a counted copy, so the loop outlives an uninstall during the call, and
    // gInstalledLock is not held while it runs.
    auto loop = current();
    return loop && loop->post(std::move(job));
}

bool PlatMainLoop::postAfter(Clock::duration delay, Job job) {
    auto loop = current();
    return loop && loop->postAfter(delay, std::move(job));
}

bool PlatMainLoop::isMainThread() {
    auto loop = current();
    return loop && loop->isMainThread();
}

PlatEventLoop::~PlatEventLoop() = default;

bool PlatEventLoop::post(Job job) { return postNumbered(std::move(job)) != 0; }

uint64_t PlatEventLoop::postNumbered(Job job) {
    if (!job) return 0;
    bool wake = false;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        number = postLocked(std::move(job));
        if (number == 0) return 0;
        // One wake-up per sleep: a busy runner finds the job on its own.
        wake = m_sleeping;
        m_sleeping = false;
    }
    // Outside the lock, so the woken runner does not block on it at once.
    if (wake) m_wake.notify_one();
    return number;
}

// The caller must hold m_lock. With m_queued at 7 the job gets number 8; after quit() it is
// refused with 0.
uint64_t PlatEventLoop::postLocked(Job&& job) {
    if (m_quit) return 0;
    m_ready.push_back(std::move(job));
    const uint64_t number = m_queued.load(std::memory_order_relaxed) + 1;
    m_queued.store(number, std::memory_order_release);
    return number;
}

// Reads only atomics and takes no lock. Number 8 stops being the last once another job gets 9, a
// timer falls due or quit() raises the count.
bool PlatEventLoop::isLastQueued(uint64_t number) const {
    if (m_queued.load(std::memory_order_acquire) != number) return false;
    // A timer already due is as good as queued: run() moves it next.
    const Clock::rep due = m_nextDue.load(std::memory_order_acquire);
    return due == std::numeric_limits<Clock::rep>::max() || Clock::now().time_since_epoch().count() < due;
}

void PlatEventLoop::noteTimersLocked() {
    m_nextDue.store(m_timers.empty() ? std::numeric_limits<Clock::rep>::max()
                                     : m_timers.begin()->first.first.time_since_epoch().count(),
                    std::memory_order_release);
}

bool PlatEventLoop::postAfter(Clock::duration delay, Job job) {
    if (!job) return false;
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_quit) return false;
    // The number breaks ties: two timers due at the same instant keep the order they were added
    // in, and neither displaces the other in the map.
    m_timers.emplace(std::make_pair(Clock::now() + delay, m_nextNumber++), std::move(job));
    noteTimersLocked();
    // The runner may be sleeping until a later timer, so it has to wake and work out its wait
    // again.
    m_wake.notify_one();
    return true;
}

bool PlatEventLoop::isMainThread() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_runner != std::thread::id() && m_runner == std::this_thread::get_id();
}

// Timers due at 10 and 12 both move when now is 12, the earlier one first, behind jobs already
// queued.
void PlatEventLoop::moveDueTimersLocked(Clock::time_point now) {
    while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
        postLocked(std::move(m_timers.begin()->second));
        m_timers.erase(m_timers.begin());
    }
    noteTimersLocked();
}

bool PlatEventLoop::idleLocked(Clock::time_point now) const {
    if (m_busy || !m_ready.empty()) return false;
    return m_timers.empty() || m_timers.begin()->first.first > now;
}

void PlatEventLoop::run() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_runner = std::this_thread::get_id();
    while (!m_quit) {
        if (!m_timers.empty()) moveDueTimersLocked(Clock::now());
        if (m_ready.empty()) {
            m_idle.notify_all();
            m_sleeping = true;
            if (m_timers.empty()) {
                m_wake.wait(lock);
            } else {
                // A copy: quit() may free the timer while this waits.
                const Clock::time_point due = m_timers.begin()->first.first;
                m_wake.wait_until(lock, due);
            }
            m_sleeping = false;
            continue;
        }
        Job job = std::move(m_ready.front());
        m_ready.pop_front();
        // Marks the popped job as unfinished, since an empty m_ready alone would look idle to
        // waitIdle().
        m_busy = true;
        // Unlocked so that the job can itself post, call isMainThread() or quit() without
        // deadlocking.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            generalLog(std::string("Main loop: a job threw: ") + e.what());
        } catch (...) {
            generalLog("Main loop: a job threw");
        }
        job = nullptr;  // its captures go before the next job runs
        lock.lock();
        m_busy = false;
    }
    m_runner = std::thread::id();
    m_idle.notify_all();
}

void PlatEventLoop::quit() {
    std::deque<Job> ready;
    std::map<std::pair<Clock::time_point, uint64_t>, Job> timers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
        // No job counts as the last one any more: nothing joins a batch here.
        m_queued.store(m_queued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        ready.swap(m_ready);
        timers.swap(m_timers);
        noteTimersLocked();
        m_wake.notify_all();
        m_idle.notify_all();
    }
    // Dropped outside the lock: a capture's destructor may post.
}

// Idle means no running job, an empty queue and no timer due; timers still in the future do not
// hold it up. quit() also ends the wait with true, even while a job is running.
bool PlatEventLoop::waitIdle(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        const auto now = Clock::now();
        if (m_quit || idleLocked(now)) return true;
        if (now >= deadline) return false;
        // A timer falling due makes the loop busy again; wake to re-check.
        auto until = deadline;
        if (!m_timers.empty() && m_timers.begin()->first.first < until) until = m_timers.begin()->first.first;
        m_idle.wait_until(lock, until);
    }
}

// A job being run has already left the queue and is not counted.
size_t PlatEventLoop::pending() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ready.size() + m_timers.size();
}

}  // namespace FSpace::Platform
