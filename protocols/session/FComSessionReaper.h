#pragma once

// The one thread of the process on which what was let go on a thread it
// owns comes to its end: a session released on its packager's thread cannot
// end its packager there, since the packager joins that thread. Jobs run one
// after the other in the order handed over. The thread starts with a job and
// ends when none is left, so an idle process keeps no thread for it; the
// process's exit waits for the jobs handed over before it, so none runs into
// the static destructors.
//
// Threads: hand and waitIdle from any thread. A job may hand over another
// job, but must not wait for the reaper.

#include <chrono>
#include <functional>

namespace FSpace {

class FComSessionReaper {
public:
    // Queues the job; never blocks on a job.
    static void hand(std::function<void()> job);
    // Waits until every job handed over so far has run and what it held is
    // gone; false when the deadline came first.
    static bool waitIdle(std::chrono::steady_clock::time_point deadline);
};

}  // namespace FSpace
