// The process's main loop: work that must run on "the main thread" is
// posted here and runs in posting order on the loop's one thread. A program
// installs one backend at start (its UI toolkit's, or a PlatEventLoop run on
// its main thread); code that posts captures nothing but the installed one.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace FSpace::Platform {

class PlatMainLoop {
public:
    using Job = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // What a loop implementation provides. Every member may be called from
    // any thread and never blocks on a running job.
    class Backend {
    public:
        virtual ~Backend() = default;
        // Queues `job` after everything queued before; false when the loop
        // has stopped and will never run it.
        virtual bool post(Job job) = 0;
        // Queues `job` once `delay` has passed on the steady clock. Jobs due
        // at the same time run in posting order.
        virtual bool postAfter(Clock::duration delay, Job job) = 0;
        // True on the thread that runs this loop's jobs.
        virtual bool isMainThread() const = 0;

        // For a job that takes on work submitted after it (see
        // PlatMainLoopBatches): post() that also gives the job's place in
        // the loop's order, 0 when refused. A loop that does not count
        // gives NotCounted, which isLastQueued never confirms.
        static constexpr uint64_t NotCounted = UINT64_MAX;
        virtual uint64_t postNumbered(Job job) { return post(std::move(job)) ? NotCounted : 0; }
        // True while no job has been queued after the one with this number
        // (a timer falling due counts as queued then).
        virtual bool isLastQueued(uint64_t /*number*/) const { return false; }
    };

    // Makes `loop` the process's loop; false (and nothing changes) while
    // another is installed.
    static bool install(std::shared_ptr<Backend> loop);
    // Removes `loop` if it is the installed one.
    static void uninstall(const std::shared_ptr<Backend>& loop);
    // The installed loop, empty when none is. Holders keep posting to the
    // loop they took even after it is uninstalled (it then refuses).
    static std::shared_ptr<Backend> current();

    // Forward to the installed loop; without one post refuses and
    // isMainThread is false.
    static bool post(Job job);
    static bool postAfter(Clock::duration delay, Job job);
    static bool isMainThread();
};

// A loop run by the thread that calls run(): the main loop of programs
// without a toolkit (service, agent) and the base of the tests' loop.
class PlatEventLoop : public PlatMainLoop::Backend {
public:
    using Job = PlatMainLoop::Job;
    using Clock = PlatMainLoop::Clock;

    PlatEventLoop() = default;
    PlatEventLoop(const PlatEventLoop&) = delete;
    PlatEventLoop& operator=(const PlatEventLoop&) = delete;
    ~PlatEventLoop() override;

    bool post(Job job) override;
    bool postAfter(Clock::duration delay, Job job) override;
    bool isMainThread() const override;
    uint64_t postNumbered(Job job) override;
    bool isLastQueued(uint64_t number) const override;

    // Runs jobs on the calling thread until quit(). A job that throws is
    // logged and the loop goes on. Only one thread runs a loop, once.
    void run();
    // Ends run() after the job in progress; later posts are refused and what
    // is still queued never runs.
    void quit();
    // Waits until no job is due or running (timers not yet due do not
    // count); false when `timeout` passed first.
    bool waitIdle(Clock::duration timeout);
    // Number of queued jobs, due or not.
    size_t pending() const;

private:
    mutable std::mutex m_lock;
    // Jobs that entered m_ready so far, and the earliest timer's due time
    // (steady clock ticks, max without timers); written under m_lock, read
    // without it by isLastQueued. A line of their own: a batch's job polls
    // them while it waits for items, and beside the loop's lock, its
    // runner's state or a holder's reference count (a loop made by
    // make_shared has its counts just before it) that polling would cost
    // every poster a cache miss. Declared before the queues, so they are
    // still there while the queues drop their jobs.
    alignas(64) std::atomic<uint64_t> m_queued{0};
    std::atomic<Clock::rep> m_nextDue{std::numeric_limits<Clock::rep>::max()};
    alignas(64) std::condition_variable m_wake;   // run(): work arrived or quit
    std::condition_variable m_idle;   // waitIdle(): nothing due, nothing running
    std::deque<Job> m_ready;
    // Keyed by due time, then posting number, so equal times keep order.
    std::map<std::pair<Clock::time_point, uint64_t>, Job> m_timers;
    uint64_t m_nextNumber = 0;
    bool m_quit = false;
    bool m_busy = false;
    // run() waits on m_wake and no post has woken it yet.
    bool m_sleeping = false;
    std::thread::id m_runner;

    bool idleLocked(Clock::time_point now) const;
    void moveDueTimersLocked(Clock::time_point now);
    void noteTimersLocked();
    uint64_t postLocked(Job&& job);  // under m_lock: its number, 0 (job untouched) when refused
};

}  // namespace FSpace::Platform
