#pragma once

// Jobs run one after the other, in the order handed over, on one thread
// that starts with a job and ends when none is left, so an idle process
// keeps no thread for it. close() lets the jobs handed over so far run to
// their end and joins; later ones never run.
//
// Threads: hand and waitIdle from any thread. A job may hand over another
// job, but must not wait for its own queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace FSpace {

class FComSerialJobs {
public:
    FComSerialJobs() = default;
    FComSerialJobs(const FComSerialJobs&) = delete;
    FComSerialJobs& operator=(const FComSerialJobs&) = delete;
    ~FComSerialJobs() { close(); }

    // Queues the job; never blocks on a job.
    void hand(std::function<void()> job);
    // Waits until every job handed over so far has run and what it held is
    // gone; false when the deadline came first.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);
    void close();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    size_t m_pending = 0;
    bool m_running = false;
    bool m_closed = false;
    std::thread m_thread;
};

}  // namespace FSpace
