#pragma once

// The tests' waits on the server's objects: the condition runs without the
// object's lock, so that it may call the object's queries or read state that
// changes without the object (a client's).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "FThreadSafety.h"

namespace FSpace::Server {

// True once pred holds, false when timeoutMs passed first (pred is asked once
// more at the end). changed wakes it at once; a change that comes between
// pred and the wait is seen within sliceMs.
inline bool waitOutsideLock(FMutex& lock, std::condition_variable_any& changed, const std::function<bool()>& pred,
                            int timeoutMs, int sliceMs) EXCLUDES(lock)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) {
            return true;
        }
        FUniqueLock guard(lock);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            guard.unlock();
            return pred();
        }
        changed.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(sliceMs)));
    }
}

}  // namespace FSpace::Server
