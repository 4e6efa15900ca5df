#include "FEngineCompressor.h"

namespace FSpace {

int FEngineCompressor::NewVideoID()
{
    static int idVideo = 0;
    static FThreadLock_T<pthread_mutex_t> lockIdVideo;
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(lockIdVideo);
    return ++idVideo;
}

}  // namespace FSpace
