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
    FSpace::FRef<FSpace::FComTransporter> active() const { return activeChild(); }
    const Children& prototypes() const { return m_children; }
};

}  // namespace FTest
