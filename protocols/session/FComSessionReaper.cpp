#include "FComSessionReaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace FSpace {

namespace {

class Reaper {
public:
    void hand(std::function<void()> job)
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

    bool waitIdle(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_idle.wait_until(guard, deadline, [this] { return m_pending == 0; });
    }

    // At exit: the jobs handed over so far run to their end, later ones
    // never run.
    void close()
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

private:
    void run()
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

    std::mutex m_lock;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    size_t m_pending = 0;
    bool m_running = false;
    bool m_closed = false;
    std::thread m_thread;
};

Reaper& reaper()
{
    // Never freed: a hand during the exit itself still finds it.
    static Reaper* const instance = new Reaper();
    return *instance;
}

struct ReaperEnd {
    ~ReaperEnd() { reaper().close(); }
};

}  // namespace

void FComSessionReaper::hand(std::function<void()> job)
{
    // Made with the first job, so it is destroyed before the statics that
    // job's objects were built with: their ends finish while those still work.
    static ReaperEnd end;
    reaper().hand(std::move(job));
}

bool FComSessionReaper::waitIdle(std::chrono::steady_clock::time_point deadline)
{
    return reaper().waitIdle(deadline);
}

}  // namespace FSpace
