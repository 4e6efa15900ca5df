#include "FComSerialJobs.h"

#include <system_error>
#include <utility>

namespace FSpace {

void FComSerialJobs::hand(std::function<void()> job)
{
    std::thread ended;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_jobs.push_back(std::move(job));
        ++m_pending;
        if (m_running || m_closed) {
            return;
        }
        ended = std::move(m_thread);
        try {
            m_thread = std::thread([this] { run(); });
            m_running = true;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for the next hand.
        }
    }
    // The previous thread found nothing left and is on its way out.
    if (ended.joinable()) {
        ended.join();
    }
}

bool FComSerialJobs::waitIdle(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_idle.wait_until(guard, deadline, [this] { return m_pending == 0; });
}

void FComSerialJobs::close()
{
    std::thread last;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_idle.wait(guard, [this] { return m_pending == 0 || !m_running; });
        m_closed = true;
        last = std::move(m_thread);
    }
    if (last.joinable()) {
        last.join();
    }
}

void FComSerialJobs::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_jobs.empty()) {
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        job();
        // What the job held ends here too, before it counts as done.
        job = nullptr;
        guard.lock();
        --m_pending;
        m_idle.notify_all();
    }
    m_running = false;
    m_idle.notify_all();
}

}  // namespace FSpace
