#pragma once

// The status agent's link to the background service: owns the pipe
// connector, registers the agent for its login session, polls the status,
// rebuilds the connector when the service cannot be reached, forwards
// pause and continue, and lets the connector start the meeting client. It
// also answers the agent's four permission probes through the installed
// probe object.
//
// Threads: every member runs on the main loop (PlatMainLoop), where its
// timer, its delayed rebuild and the connector's completions run too;
// shouldHandleLaunchRequest runs on the pipe client's read thread and
// touches nothing. The probes may be asked from any thread.
//
// Lifetime: made by create() (or make_shared and init()); the timer, the
// delayed rebuild and the connector hold it weakly, so jobs that fire
// after it is gone do nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KmoAgentTiming.h"
#include "OKRObjects.h"
#include "RemoteServiceConnector.h"

namespace FSpace {

// Told about the status and about failed requests; on the main loop.
class AgentControllerDelegate {
public:
    virtual ~AgentControllerDelegate() = default;
    virtual void notifyRequestFailedWithError(const std::string& text, int code) = 0;
    // The latest status, or null when none could be had.
    virtual void notifyServiceStatus(const OKRServiceInfo* /*info*/) {}
};

// The four permission probes; any thread.
class AgentPermissionProbes {
public:
    virtual ~AgentPermissionProbes() = default;
    virtual bool haveCaptureScreenPermission() = 0;
    virtual bool requestCaptureScreenPermission() = 0;
    virtual bool haveAccessibilityPermission() = 0;
    virtual bool requestAccessibilityPermission() = 0;
};

class AgentController : public std::enable_shared_from_this<AgentController> {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // The status poll, the registration age and the rebuild delay come from
    // timing; now is the steady clock unless a test gives its own.
    explicit AgentController(const KmoAgentTiming& timing = KmoAgentTiming::fromEnvironment(), Now now = Now());
    virtual ~AgentController();
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    // make_shared, then init().
    template <class T = AgentController, class... Args>
    static std::shared_ptr<T> create(Args&&... args)
    {
        std::shared_ptr<T> made = std::make_shared<T>(std::forward<Args>(args)...);
        made->init();
        return made;
    }

    // Makes the connector with this controller as its delegate; once, after
    // the controller is owned by a shared pointer.
    void init();

    // Starts the 5 s poll, registers and polls once; a second start only logs.
    void start();
    // Ends the poll, unregisters and closes the connector (kept, closed).
    void stop();
    void sendRegistration();
    void requestServiceStatus();
    void requestServicePause();
    void requestServiceContinue();
    void restartConnector();
    // The connector calls it after it has started the client; nothing here.
    virtual void updateStatus() {}

    std::shared_ptr<AgentControllerDelegate> controllerDelegate() const;
    // Held weakly: a subclass may be its own delegate.
    void setControllerDelegate(const std::shared_ptr<AgentControllerDelegate>& delegate);

    // The connector's callbacks.
    virtual void receivedAgentRegistrationResult(RemoteServiceConnector& connector, const OKRRequestResult& result);
    virtual void failedWithError(RemoteServiceConnector& connector, int code, const std::string& description);
    virtual bool shouldHandleLaunchRequest(RemoteServiceConnector& connector, const std::string& executable,
                                           const std::vector<std::string>& arguments);

    // The probes of the installed probe object; false without one.
    static bool haveCaptureScreenPermission();
    static bool requestCaptureScreenPermission();
    static bool haveAccessibilityPermission();
    static bool requestAccessibilityPermission();
    // Process-wide; an empty pointer removes it.
    static void setPermissionProbes(std::shared_ptr<AgentPermissionProbes> probes);

    // State, for the shell and tests.
    bool isRunning() const;
    bool isAgentRegistered() const;
    bool isRestartPending() const;
    std::shared_ptr<RemoteServiceConnector> connector() const;

private:
    class ConnectorDelegate;

    Clock::time_point now() const;
    std::shared_ptr<RemoteServiceConnector> makeConnector();
    void scheduleTick(uint64_t timer);
    void tick(uint64_t timer);
    void delayedRestart(uint64_t generation);
    void statusReceived(const OKRReply& reply, int error);
    void sendPauseOrContinue(void (RemoteServiceConnector::*request)(RemoteServiceConnector::CompletionBlock));
    void pauseOrContinueReceived(const OKRReply& reply, int error);

    const KmoAgentTiming m_timing;
    const Now m_now;

    // The controller's lock. Recursive: the failure callback calls the
    // delegate while holding it (main thread only), and the delegate may
    // call back into the controller there. start, stop and restartConnector
    // hold it only while they change the timer, the connector and the
    // rebuild flag; everything else is called without it.
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<RemoteServiceConnector> m_connector;
    std::shared_ptr<ConnectorDelegate> m_connectorDelegate;
    // The running poll's number; 0 while stopped. A tick of an earlier poll
    // finds another number and ends.
    uint64_t m_statusTimer = 0;
    uint64_t m_lastTimer = 0;
    std::optional<Clock::time_point> m_registrationTime;
    bool m_agentIsRegistered = false;
    bool m_connectorRestartTriggered = false;
    // The pending delayed rebuild's number: one that finds another, or the
    // flag cleared by a rebuild since, does nothing.
    uint64_t m_restartGeneration = 0;
    std::weak_ptr<AgentControllerDelegate> m_controllerDelegate;
};

}  // namespace FSpace
