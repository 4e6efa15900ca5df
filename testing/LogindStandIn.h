#pragma once

// A private system bus for the tests: a dbus-daemon of its own in a
// temporary folder, and on it a stand-in for logind's manager object that
// records every Reboot call instead of restarting anything. The daemon is
// ended by its process id.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "PeerProcess.h"

namespace FSpace::Testing {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ok() const { return !m_address.empty(); }
    // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return m_address; }

private:
    TempDir m_dir{"kmo-bus"};
    ChildProcess m_daemon;
    std::string m_address;
};

// Owns "org.freedesktop.login1" on the bus and serves
// /org/freedesktop/login1's Reboot(b) on a thread of its own.
class LogindStandIn {
public:
    explicit LogindStandIn(const std::string& address);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    bool ok() const { return m_ok; }
    // The interactive flag of each Reboot call, in order.
    std::vector<bool> rebootCalls() const;

private:
    static int onReboot(sd_bus_message* message, void* self, sd_bus_error* error);
    void run();

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<bool> m_calls;
    std::thread m_thread;
};

}  // namespace FSpace::Testing
