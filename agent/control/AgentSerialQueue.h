#pragma once

// One worker thread running jobs in the order given, so that blocking
// helper work (the authorization prompt, the socket) never holds up the
// main loop and commands go out one after the other. Bounded: a job given
// while the queue is full is refused.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace FSpace {

class AgentSerialQueue {
public:
    using Job = std::function<void()>;
    static constexpr size_t MaxQueued = 32;

    AgentSerialQueue() = default;
    ~AgentSerialQueue();  // stop()
    AgentSerialQueue(const AgentSerialQueue&) = delete;
    AgentSerialQueue& operator=(const AgentSerialQueue&) = delete;

    // False when stopped or full. The thread starts with the first job.
    bool post(Job job);
    // Waits for the job that runs; the queued ones never run. Not from a job.
    void stop();

private:
    void run();

    std::mutex m_lock;  // guards the members below
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopped = false;
    std::thread m_thread;
};

}  // namespace FSpace
