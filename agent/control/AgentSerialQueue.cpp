/*
 * Runs jobs one at a time on a thread that the first accepted job starts. One mutex guards the
 * queue, the stop flag and the thread handle; run() lets it go while a job executes, so callers of
 * post() don't wait for jobs.
 */
#include "AgentSerialQueue.h"

namespace FSpace {

AgentSerialQueue::~AgentSerialQueue()
{
    stop();
}

bool AgentSerialQueue::post(Job job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped || m_jobs.size() >= MaxQueued) {
        return false;
    }
    m_jobs.push_back(std::move(job));
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
    return true;
}

void AgentSerialQueue::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
        m_jobs.clear();
        // Taken out under the lock but joined outside it, since run() needs the lock to see the
        // flag and end.
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void AgentSerialQueue::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (true) {
        m_wake.wait(guard, [this] { return m_stopped || !m_jobs.empty(); });
        if (m_stopped) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        job();
        // Destroys the job's captures while the lock is free, so a destructor among them may call
        // post().
        job = nullptr;
        guard.lock();
    }
}

}  // namespace FSpace
