// The tests' main loop: a PlatEventLoop on a thread of its own, with a way to
// wait until posted work has run and a switch that holds delayed jobs until
// the test fires them (so a coalescing timer fires exactly when a case says).
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlatMainLoop.h"

namespace FSpace::Testing {

class TestMainLoop : public Platform::PlatMainLoop::Backend {
public:
    using Job = Platform::PlatMainLoop::Job;
    using Clock = Platform::PlatMainLoop::Clock;

    TestMainLoop();
    ~TestMainLoop() override;  // stops the thread; queued jobs never run
    // Ends the loop's thread after the job it runs; never from a job.
    void stop();

    bool post(Job job) override;
    bool postAfter(Clock::duration delay, Job job) override;
    bool isMainThread() const override;
    uint64_t postNumbered(Job job) override;
    bool isLastQueued(uint64_t number) const override;

    // Returns once nothing is due or running, including what the jobs
    // themselves posted; false after `timeout`.
    bool drain(Clock::duration timeout = std::chrono::seconds(30));

    // While holding, postAfter keeps its jobs (whatever their delay) until
    // fireHeld(); switching it off leaves the held ones held.
    void holdDelayed(bool hold);
    size_t heldCount() const;
    // Posts every held job, in the order they were posted; returns how many.
    size_t fireHeld();

    std::thread::id threadId() const { return m_threadId; }

private:
    Platform::PlatEventLoop m_loop;
    mutable std::mutex m_heldLock;
    bool m_hold = false;
    std::vector<Job> m_held;
    std::thread m_thread;
    std::thread::id m_threadId;
};

// Installs a fresh TestMainLoop as the process's loop for one scope.
class ScopedTestMainLoop {
public:
    ScopedTestMainLoop();
    ~ScopedTestMainLoop();
    ScopedTestMainLoop(const ScopedTestMainLoop&) = delete;
    ScopedTestMainLoop& operator=(const ScopedTestMainLoop&) = delete;
    TestMainLoop& operator*() const { return *m_loop; }
    TestMainLoop* operator->() const { return m_loop.get(); }

private:
    std::shared_ptr<TestMainLoop> m_loop;
};

}  // namespace FSpace::Testing
