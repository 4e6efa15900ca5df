#include "TestMainLoop.h"

#include <future>
#include <stdexcept>

namespace FSpace::Testing {

TestMainLoop::TestMainLoop() {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    m_thread = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        m_loop.run();
    });
    m_threadId = id.get();
}

TestMainLoop::~TestMainLoop() { stop(); }

void TestMainLoop::stop() {
    m_loop.quit();
    if (m_thread.joinable()) m_thread.join();
}

bool TestMainLoop::post(Job job) { return m_loop.post(std::move(job)); }

uint64_t TestMainLoop::postNumbered(Job job) { return m_loop.postNumbered(std::move(job)); }

bool TestMainLoop::isLastQueued(uint64_t number) const { return m_loop.isLastQueued(number); }

bool TestMainLoop::postAfter(Clock::duration delay, Job job) {
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        if (m_hold) {
            if (!job) return false;
            m_held.push_back(std::move(job));
            return true;
        }
    }
    return m_loop.postAfter(delay, std::move(job));
}

bool TestMainLoop::isMainThread() const { return std::this_thread::get_id() == m_threadId; }

bool TestMainLoop::drain(Clock::duration timeout) {
    // run() may not have taken the first job yet when called right after a
    // post; waitIdle counts queued jobs, so that case is covered.
    return m_loop.waitIdle(timeout);
}

void TestMainLoop::holdDelayed(bool hold) {
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_hold = hold;
}

size_t TestMainLoop::heldCount() const {
    std::lock_guard<std::mutex> guard(m_heldLock);
    return m_held.size();
}

size_t TestMainLoop::fireHeld() {
    std::vector<Job> held;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        held.swap(m_held);
    }
    for (auto& job : held) m_loop.post(std::move(job));
    return held.size();
}

ScopedTestMainLoop::ScopedTestMainLoop() : m_loop(std::make_shared<TestMainLoop>()) {
    if (!Platform::PlatMainLoop::install(m_loop))
        throw std::logic_error("another main loop is installed");
}

ScopedTestMainLoop::~ScopedTestMainLoop() {
    Platform::PlatMainLoop::uninstall(m_loop);
    // A job still running may hold the last other reference to the loop (a
    // watcher's posted batch does); dropped there, the loop would join its
    // own thread. Ending the thread here first keeps the last drop on ours.
    m_loop->stop();
}

}  // namespace FSpace::Testing
