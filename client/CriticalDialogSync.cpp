/*
 * Counts the running dialogs and stamps the session clock under one mutex.
 */
#include "CriticalDialogSync.h"

namespace FSpace::Client {

CriticalDialogSync::Bypass::Bypass(CriticalDialogSync& sync) : m_sync(sync)
{
    std::lock_guard<std::mutex> guard(m_sync.m_lock);
    ++m_sync.m_bypassing;
}

CriticalDialogSync::Bypass::~Bypass()
{
    std::lock_guard<std::mutex> guard(m_sync.m_lock);
    // Restart and decrement share one lock hold: a caller that sees the count at zero and then
    // reads the time gets the restarted one.
    m_sync.m_timeStartedSession = Clock::now();
    --m_sync.m_bypassing;
}

bool CriticalDialogSync::bypassTimeOut() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bypassing > 0;
}

CriticalDialogSync::Clock::time_point CriticalDialogSync::timeStartedSession() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timeStartedSession;
}

void CriticalDialogSync::restartClock()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_timeStartedSession = Clock::now();
}

}  // namespace FSpace::Client
