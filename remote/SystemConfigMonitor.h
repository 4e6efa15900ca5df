#pragma once

// The one watcher of the system's changing configuration. Handlers name
// store keys and key patterns; on a thread of its own the monitor passes
// each change to the handlers registered for it. The store's keys come from
// two sources: rtnetlink's IPv4 addresses and default routes
// ("State:/Network/Service/<ifname>/IPv4") and logind's seat0 active
// session ("State:/Users/ConsoleUser"). Only an address or default route
// that appears or goes counts: a renewal re-announcing one is no change.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FUniqueFd.h"

struct sd_bus_message;

namespace FSpace {

class SystemConfigMonitor;

class SystemConfigChangedHandler {
public:
    virtual ~SystemConfigChangedHandler() = default;
    virtual std::vector<std::string> handledNotificationKeys() const = 0;
    virtual std::vector<std::string> handledNotificationKeyPatterns() const = 0;
    // Once per registered key or pattern when monitoring has begun.
    virtual void startedMonitoring(SystemConfigMonitor& monitor, const std::string& keyOrPattern) = 0;
    virtual void detectedConfigChange(SystemConfigMonitor& monitor, const std::string& key) = 0;
    virtual std::string description() const = 0;
};

// Where changed keys come from, read on the event thread.
class SystemConfigSource {
public:
    virtual ~SystemConfigSource() = default;
    // Creates the session (false: "create" failed) and asks for what the
    // keys and patterns need (false: "keys" failed); logs nothing.
    enum class Opened { Ok, CreateFailed, KeysFailed };
    virtual Opened open(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) = 0;
    // Polled for input; -1 when there is none.
    virtual int descriptor() const = 0;
    virtual short events() const { return 0x001; }  // POLLIN
    // Takes what is ready and appends each changed key.
    virtual void read(std::vector<std::string>& changed) = 0;
};

// rtnetlink: IPv4 addresses and default routes, as added or removed.
class NetlinkConfigSource : public SystemConfigSource {
public:
    static constexpr size_t MaxKnown = 4096;  // addresses and routes remembered
    ~NetlinkConfigSource() override;
    Opened open(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) override;
    int descriptor() const override { return m_fd.get(); }
    void read(std::vector<std::string>& changed) override;

    struct Change {
        bool added = false;
        bool route = false;  // a default route, else an address
        int interfaceIndex = 0;
        std::string interfaceName;  // the address's label; empty when it has none
        std::string value;          // the address and its prefix, or the gateway
    };
    // Each IPv4 address or main-table default route message in a buffer of
    // netlink messages, in order; the walk stops at the first malformed one.
    static void walk(const uint8_t* data, size_t size, const std::function<void(const Change&)>& each);
    // The key of a change: none for one the known set already held (or did
    // not hold, for a removal), which it now records.
    bool apply(const Change& change, std::string& key);

private:
    bool dump(uint16_t type);

    FUniqueFd m_fd;
    uint32_t m_sequence = 1;
    std::set<std::tuple<bool, int, std::string>> m_known;
};

// logind's seat0 ActiveSession property changes.
class LogindConfigSource : public SystemConfigSource {
public:
    ~LogindConfigSource() override;
    Opened open(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) override;
    int descriptor() const override;
    short events() const override;
    void read(std::vector<std::string>& changed) override;

    // Whether a PropertiesChanged signal of seat0 names its active session.
    static bool activeSessionChanged(sd_bus_message* message);

private:
    struct Bus;
    std::unique_ptr<Bus> m_bus;
};

class SystemConfigMonitor {
public:
    static constexpr const char* ConsoleUserKey = "State:/Users/ConsoleUser";
    using Sources = std::function<std::vector<std::unique_ptr<SystemConfigSource>>(
        const std::vector<std::string>& keys, const std::vector<std::string>& patterns)>;

    // The system's sources unless others are given.
    explicit SystemConfigMonitor(Sources sources = {});
    ~SystemConfigMonitor();
    SystemConfigMonitor(const SystemConfigMonitor&) = delete;
    SystemConfigMonitor& operator=(const SystemConfigMonitor&) = delete;

    static SystemConfigMonitor& sharedInstance();
    // The sources a monitor opens for the keys: netlink always, logind
    // where the console user's key is asked for.
    static std::vector<std::unique_ptr<SystemConfigSource>> systemSources(const std::vector<std::string>& keys,
                                                                          const std::vector<std::string>& patterns);

    void addConfigChangeHandler(const std::shared_ptr<SystemConfigChangedHandler>& handler);
    void start();
    // From any thread; waits for the event thread's end.
    void stop();
    void systemConfigurationChanged(const std::string& key);
    // Runs job on the event thread once delay has passed; false when no
    // event thread runs.
    bool scheduleAfter(std::chrono::milliseconds delay, std::function<void()> job);
    bool running() const;

private:
    struct Pattern {
        std::string text;
        std::regex expression;
        std::shared_ptr<SystemConfigChangedHandler> handler;
    };
    struct Due {
        std::chrono::steady_clock::time_point at;
        uint64_t order;
        std::function<void()> job;
    };
    // The event thread's stop and wake descriptors, closed by whoever lets
    // go of them last: stop, or a thread that a handler of its own stopped.
    struct Signals {
        FUniqueFd stop;
        FUniqueFd wake;
        Signals();
    };
    void eventLoop(const std::shared_ptr<Signals>& signals);

    Sources m_sources;
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<SystemConfigChangedHandler>> m_keys;
    std::vector<Pattern> m_patterns;
    std::thread m_thread;
    std::shared_ptr<Signals> m_signals;
    std::vector<Due> m_due;
    uint64_t m_order = 0;
};

// Restarts the daemon some seconds after a network service's IPv4
// configuration changed: SIGQUIT to the daemon's own pid (not its group,
// which holds the update's installer), posted on the main loop.
class NetworkChangeMonitor : public SystemConfigChangedHandler {
public:
    static constexpr const char* Pattern = "State:/Network/Service/[^/]+/IPv4";
    explicit NetworkChangeMonitor(std::chrono::milliseconds delay = std::chrono::milliseconds(10000),
                                  pid_t target = 0);

    std::vector<std::string> handledNotificationKeys() const override { return {}; }
    std::vector<std::string> handledNotificationKeyPatterns() const override { return {Pattern}; }
    void startedMonitoring(SystemConfigMonitor&, const std::string&) override {}
    void detectedConfigChange(SystemConfigMonitor& monitor, const std::string& key) override;
    std::string description() const override { return "NetworkChangeMonitor"; }

private:
    std::chrono::milliseconds m_delay;
    pid_t m_target;  // 0: this process
    std::shared_ptr<std::atomic<bool>> m_restartTriggered;
};

}  // namespace FSpace
