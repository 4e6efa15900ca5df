// Keeps the machine awake and its display lit while someone works on it
// remotely, and lets the client's windows refuse idle sleep. On Linux:
// logind over D-Bus (PrepareForSleep with a "sleep" delay inhibitor, and an
// "idle" block inhibitor while a refusal stands) and the X server (screen
// saver reset, DPMS on, screen saver suspension, a small pointer movement).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace FSpace {

class FX11Connection;

// Called on the main loop.
class SystemSleepObserver {
public:
    virtual ~SystemSleepObserver() = default;
    virtual bool canSystemSleep() = 0;
    virtual void systemWillSleep() {}
    virtual void systemDidWakeup() {}
};

class SystemSleepMonitor {
public:
    struct Timing {
        std::chrono::milliseconds screenSaverDelay{200};  // wake request to the pointer movement
        std::chrono::milliseconds assertionDelay{2000};   // wake request to the suspension
        // Period of the idle-sleep requests; none: logind's IdleActionUSec.
        std::optional<std::chrono::milliseconds> idleRequestPeriod;
    };
    static Timing timing();
    static void setTiming(const Timing& timing);

    // The process's monitor.
    static SystemSleepMonitor& sharedInstance();
    SystemSleepMonitor();
    ~SystemSleepMonitor();  // unregisters, releases what it holds
    SystemSleepMonitor(const SystemSleepMonitor&) = delete;
    SystemSleepMonitor& operator=(const SystemSleepMonitor&) = delete;

    // Any thread. The first observer registers with logind, the removal of
    // the last unregisters; an observer is kept once.
    void addObserver(const std::shared_ptr<SystemSleepObserver>& observer);
    void removeObserver(const std::shared_ptr<SystemSleepObserver>& observer);
    bool registerForIOKitNotifications();
    void unregisterForIOKitNotifications();
    bool registered() const;

    // Any thread.
    bool declareLocalUserActivity();
    // 0, or -1 without a display. The pointer movement and the suspension
    // follow on the main loop.
    int wakeupDisplayAndPreventSleep();
    // Releases the suspension, and one still to come is not taken.
    void allowDisplaySleep();
    void releasePreventSleepAssertion(uint32_t assertionId);
    void closeScreenSaver();
    uint32_t preventSleepAssertionID() const;

    // On the main loop.
    bool canSystemSleep();
    void systemWillSleep();
    void systemDidWakeup();

    // One idle-sleep request as the periodic one makes it: while logind's
    // IdleHint is true, the observers are asked and the "idle" block
    // inhibitor is held or released by their answer. Any thread.
    void idleSleepRequest();

private:
    class Bus;
    bool declareUserActivity(const char* name);
    void takePreventSleepAssertion();
    void releaseHeldAssertion();
    std::vector<std::shared_ptr<SystemSleepObserver>> observersCopy() const;

    mutable std::mutex m_lock;  // guards the members below
    std::vector<std::shared_ptr<SystemSleepObserver>> m_observers;
    std::unique_ptr<Bus> m_bus;
    uint32_t m_activityAssertionID = 0;
    uint32_t m_preventSleepAssertionID = 0;
    uint32_t m_nextAssertionID = 1;
    std::unique_ptr<FX11Connection> m_assertion;  // the connection that holds the suspension
    // Between a wake request and allowDisplaySleep: the delayed suspension
    // is taken only while this holds.
    bool m_preventSleepWanted = false;
    int32_t m_refusals = 0;              // consecutive refused idle-sleep requests
    // Jobs posted to the main loop reach the monitor through this, and not
    // once it is gone.
    struct Life {
        std::recursive_mutex lock;
        SystemSleepMonitor* monitor;
    };
    std::shared_ptr<Life> m_life;
    // Runs job on the main loop with the monitor, after delay.
    void later(std::chrono::milliseconds delay, void (*job)(SystemSleepMonitor&));
    friend class Bus;
};

}  // namespace FSpace
