#pragma once

// Ends the daemon when nothing has reported activity for a limit of seconds;
// its supervisor then starts a fresh one.

#include <atomic>
#include <cstdint>

#include "FTypeThread.h"
#include "KmoServicePlatform.h"

namespace FSpace {

class ActivityWatchdog {
public:
    explicit ActivityWatchdog(KmoServiceClock& clock = KmoServiceClock::system()) : m_clock(clock) {}
    // Stops the thread.
    virtual ~ActivityWatchdog();
    ActivityWatchdog(const ActivityWatchdog&) = delete;
    ActivityWatchdog& operator=(const ActivityWatchdog&) = delete;

    // Stores the limit, stamps the activity and starts the thread, which
    // checks every limit * 1000 / 2 + 1000 ms and ends the process with
    // status 0 once the limit has passed without activity (or the clock
    // went back before it). A second start while running only takes the
    // new limit. Whether the thread runs: false when none could be created,
    // and the daemon then has no watchdog.
    bool start(unsigned long long seconds);
    void update();
    // Ends the thread and waits for it.
    void stop();

    int64_t lastActivity() const noexcept { return m_lastActivity.load(); }
    // The wait between two checks for a limit.
    static unsigned int checkInterval(unsigned long long seconds) noexcept;

protected:
    // The thread's body: a check each interval until stopped or expired.
    virtual void watchdogThread();

private:
    KmoServiceClock& m_clock;
    std::atomic<unsigned long long> m_limit{0};
    std::atomic<int64_t> m_lastActivity{0};
    KmoServiceEvent m_stop;
    FThread_T<pthread_t> m_thread;
    FThreadLock_T<pthread_mutex_t> m_lock;
    bool m_started = false;
};

}  // namespace FSpace
