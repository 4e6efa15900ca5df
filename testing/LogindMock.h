#pragma once

// python-dbusmock's logind template on a private system bus, for the tests
// of the sleep monitor: idleness, PrepareForSleep and the inhibitors held.
// DBUS_SYSTEM_BUS_ADDRESS points at the bus for this object's lifetime.

#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "LogindStandIn.h"
#include "PeerProcess.h"

namespace FSpace::Testing {

class LogindMock {
public:
    LogindMock();
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    bool ok() const { return m_ok; }
    bool setIdleHint(bool idle);
    bool emitPrepareForSleep(bool sleeping);
    // "what/mode" of each inhibitor logind holds, in order of taking.
    std::vector<std::string> inhibitors();

private:
    PrivateSystemBus m_bus;
    ChildProcess m_mock;
    std::mutex m_lock;  // the client connection serves one call at a time; any thread may ask
    sd_bus* m_client = nullptr;
    bool m_ok = false;
};

}  // namespace FSpace::Testing
