#include "ActivityWatchdog.h"

#include <unistd.h>

#include <limits>

#include "CNSLog.h"

namespace FSpace {

ActivityWatchdog::~ActivityWatchdog()
{
    stop();
}

unsigned int ActivityWatchdog::checkInterval(unsigned long long seconds) noexcept
{
    const unsigned long long ms = seconds * 1000ull / 2ull + 1000ull;
    return ms > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                         : static_cast<unsigned int>(ms);
}

bool ActivityWatchdog::start(unsigned long long seconds)
{
    m_limit = seconds;
    update();
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    if (m_started) {
        return true;
    }
    m_stop.reset();
    m_thread.setRunning(true);
    m_started = m_thread.execute(
        new FExecutor0V<void>(new FDelegator0V<ActivityWatchdog>(this, &ActivityWatchdog::watchdogThread)));
    if (!m_started) {
        // No thread to join: a later start may try again.
        m_thread.setRunning(false);
    }
    return m_started;
}

void ActivityWatchdog::update()
{
    m_lastActivity = m_clock.utcSeconds();
}

void ActivityWatchdog::stop()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_lock);
    if (!m_started) {
        return;
    }
    m_stop.set();
    // Joined, not left to end by itself: the thread waits on m_stop and
    // reads the limit and the last activity, members that go with this
    // object right after the destructor's stop. The set event wakes it at
    // once.
    m_thread.waitForThread();
    m_started = false;
}

void ActivityWatchdog::watchdogThread()
{
    for (;;) {
        const unsigned long long limit = m_limit.load();
        if (m_clock.timedWait(m_stop, checkInterval(limit)) != 0) {
            break;
        }
        // Compared unsigned: a clock set back before the last activity
        // counts as expired, and launchd's successor starts afresh.
        const int64_t idle = m_clock.utcSeconds() - m_lastActivity.load();
        if (static_cast<unsigned long long>(idle) >= limit) {
            CNSLog("ActivityWatchdog: No activity detected in last %ld seconds. Restarting service",
                   static_cast<long>(idle));
            ::_exit(0);
        }
    }
    CNSLog("ActivityWatchdog thread terminated.");
}

}  // namespace FSpace
