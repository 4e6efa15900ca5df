#pragma once

// python-dbusmock's logind template on a private system bus, for the tests
// of the sleep monitor (idleness, PrepareForSleep and the inhibitors held)
// and of the login-session lookups (sessions and seat0's active one).
// DBUS_SYSTEM_BUS_ADDRESS points at the bus for this object's lifetime.

#include <cstdint>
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

    struct Session {
        std::string id;  // "c1"
        uint32_t uid = 0;
        std::string user;
        std::string sessionClass = "user";
        std::string type = "x11";
        std::string display;
        uint32_t leader = 0;
        bool active = false;  // seat0's active session
    };
    // dbusmock's AddSession on seat0, then the session's Class, Type,
    // Leader and Display; seat0's active session stays as it was unless
    // the session is active.
    bool addSession(const Session& session);
    // Seat0's active session; empty for none.
    bool setActiveSession(const std::string& id);
    // GetSessionByPID answers the session for the process; empty id: none
    // (logind's NoSessionForPID, as for every process never named here).
    bool setSessionOfProcess(uint32_t pid, const std::string& id);

private:
    PrivateSystemBus m_bus;
    ChildProcess m_mock;
    std::mutex m_lock;  // the client connection serves one call at a time; any thread may ask
    sd_bus* m_client = nullptr;
    bool m_ok = false;
    bool m_processSessions = false;  // GetSessionByPID added to the mock
};

}  // namespace FSpace::Testing
