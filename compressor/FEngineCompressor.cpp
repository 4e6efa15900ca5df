/*
 * Numbers videos from 1 under a process-wide lock, and gives the size pace its milliseconds from
 * the replacement clock if set, else the steady clock.
 */
#include "FEngineCompressor.h"

#include <chrono>

namespace FSpace {

int FEngineCompressor::NewVideoID()
{
    static int idVideo = 0;
    static FThreadLock_T<pthread_mutex_t> lockIdVideo;
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(lockIdVideo);
    return ++idVideo;
}

int64_t FEngineSizePace::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace FSpace
