#pragma once

#include "FComTransporterAggregator.h"

namespace FTest {

// The aggregator with its inner state readable by tests.
class FTestAggregator : public FSpace::FComTransporterAggregator {
public:
    using FComTransporterAggregator::FComTransporterAggregator;
    // The most-derived destructor waits for the threads first.
    ~FTestAggregator() override { waitForDisconnection(); }

    long long nextIndex()
    {
        FSpace::FLockGuard<FSpace::FThreadLock_T<pthread_mutex_t>> guard(*this);
        return m_llNextIndex;
    }
    long garbage() const { return garbageCount(); }
    // Bytes queued either way in the dropped clones not yet released.
    long long garbageBytes() const
    {
        FSpace::FLockGuard<FSpace::FThreadLock_T<pthread_mutex_t>> guard(m_garbageLock);
        long long bytes = 0;
        for (long i = 0; i < m_garbage.getCount(); ++i) {
            if (m_garbage[i]) {
                bytes += m_garbage[i]->ReceiveQueueSize() + m_garbage[i]->SendQueueSize();
            }
        }
        return bytes;
    }
    FSpace::FRef<FSpace::FComTransporter> active() const { return activeChild(); }
    const Children& prototypes() const { return m_children; }
};

}  // namespace FTest
