#include "SessionCloser.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace FSpace {

namespace {

class CloserThread {
public:
    ~CloserThread()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void hand(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_jobs.push_back(std::move(job));
            ++m_pending;
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] { run(); });
            }
        }
        m_wake.notify_all();
    }

    bool waitIdle(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_idle.wait_until(guard, deadline, [this] { return m_pending == 0; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                return;  // stopping, and nothing left to close
            }
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            guard.unlock();
            job();
            // What the job held goes here, on this thread.
            job = nullptr;
            guard.lock();
            --m_pending;
            m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    size_t m_pending = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

CloserThread& closer()
{
    static CloserThread instance;
    return instance;
}

}  // namespace

void SessionCloser::hand(std::function<void()> job)
{
    closer().hand(std::move(job));
}

bool SessionCloser::waitIdle(std::chrono::steady_clock::time_point deadline)
{
    return closer().waitIdle(deadline);
}

}  // namespace FSpace
