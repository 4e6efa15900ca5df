#include "LoopbackSessionTransporter.h"

#include "FComTransporterAggregator.h"
#include "FComTransporterTcp.h"

namespace FSpace::Testing {

namespace {

// The session's TCP transporter, aimed at one port (a clone keeps it).
class PortedSocket : public FComTransporterSocket {
public:
    explicit PortedSocket(unsigned short port) : FComTransporterBase(), FComTransporterSocket(false, 30, 30)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_usPort = port;
    }
};

}  // namespace

FComTransporter* sessionTransporter(unsigned short port)
{
    FComTransporterAggregator::Children children;
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    return new FComTransporterAggregator(children);
}

}  // namespace FSpace::Testing
