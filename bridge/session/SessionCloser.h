#pragma once

// The one thread of the process that tears sessions down, so that waiting
// for a server (seconds, at worst) never blocks the user interface or a
// session's own receiving thread. Jobs run one after the other in the order
// handed over.
//
// Threads: hand and waitIdle from any thread; a job must not wait for
// another job.

#include <chrono>
#include <functional>

namespace FSpace {

class SessionCloser {
public:
    // Queues the job; the closer thread starts with it unless it runs.
    static void hand(std::function<void()> job);
    // Waits until every job handed over so far has run; false when the
    // deadline came first.
    static bool waitIdle(std::chrono::steady_clock::time_point deadline);
};

}  // namespace FSpace
