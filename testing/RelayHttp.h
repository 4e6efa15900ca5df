#pragma once

// The HTTP polling transporter aimed at the loopback HTTP relay: connect
// takes the server text and port 0, so the relay's port travels with every
// clone (an aggregator connects clones).

#include "FComTransporterHttp.h"

namespace FSpace::Testing {

class RelayHttp : public FComTransporterHttp {
public:
    explicit RelayHttp(unsigned short port)
        : FComTransporterHttp(FRef<FComHttpBase>(), nullptr, nullptr, FComHttpRequest::VersionType::VersionDefault, 5)
    {
        aim(port);
    }
    RelayHttp(const RelayHttp& other) : FComTransporterHttp(other) { aim(other.Port()); }
    ~RelayHttp() override { waitForDisconnection(); }
    FComTransporter* clone() const override { return new RelayHttp(*this); }

private:
    void aim(unsigned short port)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_usPort = port;
    }
};

}  // namespace FSpace::Testing
