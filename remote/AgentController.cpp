/*
 * Keeps an agent registered with a service through a connector, polls the service's status and
 * passes the answers to a delegate. start registers and begins a chain of timer ticks; each tick
 * asks for the status and first replaces a connector that is missing or has stayed unregistered
 * too long. A failure reported by the connector drops it and schedules a replacement. Queued
 * blocks and callbacks hold the controller weakly, and a recursive lock guards the state they
 * share. init has to come before start, once a shared_ptr owns the controller.
 */
#include "AgentController.h"

#include <utility>
#include <variant>

#include "CNSLog.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

using Platform::PlatMainLoop;

// The probes are shared by all controllers, so they have a lock of their own, apart from each
// controller's.
std::mutex g_probesLock;
std::shared_ptr<AgentPermissionProbes> g_probes;

std::shared_ptr<AgentPermissionProbes> installedProbes()
{
    // The caller gets its own reference. A probe can then run without the lock and stays alive
    // even if another is installed meanwhile.
    std::lock_guard<std::mutex> guard(g_probesLock);
    return g_probes;
}

// Gives null for a reply that holds anything but a service info. The pointer leads into the reply
// and is good only as long as that is.
const OKRServiceInfo* statusOf(const OKRReply& reply)
{
    return std::get_if<OKRServiceInfo>(&reply);
}

}  // namespace

// Hands the connector's callbacks to the controller while it lives; the
// connector holds this, never the controller.
class AgentController::ConnectorDelegate : public RemoteServiceConnectorDelegate {
public:
    explicit ConnectorDelegate(std::weak_ptr<AgentController> owner) : m_owner(std::move(owner)) {}

    bool shouldHandleLaunchRequest(RemoteServiceConnector& connector, const std::string& executable,
                                   const std::vector<std::string>& arguments) override
    {
        // The strong reference keeps the controller alive for the length of the call. Once it is
        // gone, a launch request is answered with false and the other callbacks do nothing.
        std::shared_ptr<AgentController> owner = m_owner.lock();
        return owner && owner->shouldHandleLaunchRequest(connector, executable, arguments);
    }
    void failedWithError(RemoteServiceConnector& connector, int code, const std::string& description) override
    {
        if (std::shared_ptr<AgentController> owner = m_owner.lock()) {
            owner->failedWithError(connector, code, description);
        }
    }
    void receivedAgentRegistrationResult(RemoteServiceConnector& connector, const OKRRequestResult& result) override
    {
        if (std::shared_ptr<AgentController> owner = m_owner.lock()) {
            owner->receivedAgentRegistrationResult(connector, result);
        }
    }
    void updateStatus() override
    {
        if (std::shared_ptr<AgentController> owner = m_owner.lock()) {
            owner->updateStatus();
        }
    }

private:
    std::weak_ptr<AgentController> m_owner;
};

// An empty clock function is allowed and selects the real clock; tests can pass one to move the
// time by hand.
AgentController::AgentController(const KmoAgentTiming& timing, Now now) : m_timing(timing), m_now(std::move(now)) {}

AgentController::~AgentController()
{
    // The connector may outlive us in a block still queued; it then finds
    // nobody behind its delegate.
    if (m_connector) {
        m_connector->close();
    }
}

// This cannot be part of the constructor: weak_from_this gives an empty pointer until a shared_ptr
// owns the object, and the connector's callbacks would then never arrive. The delegate also marks
// the work as done, so a second call returns early.
void AgentController::init()
{
    std::shared_ptr<RemoteServiceConnector> made;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_connectorDelegate) {
            return;
        }
        // Set before makeConnector runs, because that reads it to equip the new connector.
        m_connectorDelegate = std::make_shared<ConnectorDelegate>(weak_from_this());
    }
    made = makeConnector();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_connector = std::move(made);
}

AgentController::Clock::time_point AgentController::now() const
{
    return m_now ? m_now() : Clock::now();
}

// Only builds and equips a connector. Installing it is left to the caller, so that the exchange
// can be made under the lock in one step.
std::shared_ptr<RemoteServiceConnector> AgentController::makeConnector()
{
    std::shared_ptr<RemoteServiceConnector> made = RemoteServiceConnector::create();
    std::shared_ptr<ConnectorDelegate> delegate;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        delegate = m_connectorDelegate;
    }
    made->setDelegate(delegate);
    return made;
}

void AgentController::start()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The timer's number doubles as the running flag, with 0 for stopped.
        if (m_statusTimer != 0) {
            CNSLog("Status timer already started");
            return;
        }
        CNSLog("Starting status timer");
        // Each start takes a new number. After start, stop and start, a tick left over from timer
        // 1 finds 2 here and ends its chain, so two chains never poll side by side.
        m_statusTimer = ++m_lastTimer;
        scheduleTick(m_statusTimer);
    }
    // The registration goes first because it sets the time that the status request measures the
    // age from. The other way round, a start after a long stop could find an old time and rebuild
    // the connector at once.
    sendRegistration();
    requestServiceStatus();
}

// Posts a single tick; the repetition comes from tick calling this again. The block holds a weak
// reference, so a waiting tick does not keep the controller alive.
void AgentController::scheduleTick(uint64_t timer)
{
    std::weak_ptr<AgentController> weak = weak_from_this();
    PlatMainLoop::postAfter(std::chrono::milliseconds(m_timing.poll), [weak, timer] {
        if (std::shared_ptr<AgentController> self = weak.lock()) {
            self->tick(timer);
        }
    });
}

void AgentController::tick(uint64_t timer)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_statusTimer != timer) {
            return;
        }
        // The next tick first, as a repeating timer keeps its period.
        scheduleTick(timer);
    }
    requestServiceStatus();
}

// Does nothing when already stopped. The connector is unregistered before it is closed, since the
// request needs it open, and both calls are made without holding the lock.
void AgentController::stop()
{
    std::shared_ptr<RemoteServiceConnector> connector;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_statusTimer == 0) {
            return;
        }
        // Cleared before the connector is touched, so a tick that comes up meanwhile no longer
        // matches and neither polls nor reschedules.
        m_statusTimer = 0;
        connector = m_connector;
    }
    if (connector) {
        connector->unregisterServiceAgent();
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_agentIsRegistered = false;
    }
    // Closed but kept: what it still sends after a later start goes
    // unanswered until the first poll finds the registration old.
    if (connector) {
        connector->close();
    }
}

void AgentController::sendRegistration()
{
    std::shared_ptr<RemoteServiceConnector> connector;
    bool first = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Affects the log text only. The time survives a stop, so a later start logs a
        // reregistration.
        first = !m_registrationTime.has_value();
        connector = m_connector;
    }
    CNSLog(first ? "Registering service agent..." : "Reregistering service agent...");
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The time is that of the request, not of the answer, so a registration that is never
        // answered grows old as well. It is set even without a connector.
        m_registrationTime = now();
    }
    if (connector) {
        connector->registerServiceAgent();
    }
}

void AgentController::requestServiceStatus()
{
    bool rebuild = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Without any registration the age is zero, so a status request made before start does not
        // count as overdue.
        const Clock::duration age = m_registrationTime ? now() - *m_registrationTime : Clock::duration::zero();
        // There are two reasons to rebuild: no connector at all, or an agent still unregistered
        // after more than registrationAge with no restart pending. An age equal to the limit is
        // not enough. A rebuild registers again and so resets the age, which spaces such rebuilds
        // at least one limit apart.
        rebuild = !m_connector || (!m_agentIsRegistered && age > std::chrono::milliseconds(m_timing.registrationAge) &&
                                   !m_connectorRestartTriggered);
    }
    if (rebuild) {
        restartConnector();
    }
    CNSDbgLog("Requesting status");
    // Read after the rebuild, which may have exchanged the connector.
    std::shared_ptr<RemoteServiceConnector> connector = this->connector();
    std::weak_ptr<AgentController> weak = weak_from_this();
    auto completion = [weak](const OKRReply& reply, int error) {
        if (std::shared_ptr<AgentController> self = weak.lock()) {
            self->statusReceived(reply, error);
        }
    };
    if (!connector) {
        // Dropped by a failure reported during the rebuild's registration.
        completion(OKRReply(), RemoteServiceConnector::ErrorFailed);
        return;
    }
    connector->requestServiceStatus(completion);
}

void AgentController::statusReceived(const OKRReply& reply, int error)
{
    const OKRServiceInfo* info = statusOf(reply);
    CNSDbgLog("Received: %s", info != nullptr ? info->description().c_str() : "(null)");
    std::shared_ptr<AgentControllerDelegate> delegate = controllerDelegate();
    if (info == nullptr) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // A failed status request also withdraws the registration, which lets a later poll
            // rebuild once the age is reached. A good status does not restore it; only a
            // registration result does that.
            m_agentIsRegistered = false;
        }
        if (delegate) {
            delegate->notifyRequestFailedWithError("Failed to get RemoteService status.", error);
        }
    }
    if (delegate) {
        // The info lies inside the reply, so a delegate that wants it after this call has to copy
        // it.
        delegate->notifyServiceStatus(info);
    }
}

void AgentController::requestServicePause()
{
    sendPauseOrContinue(&RemoteServiceConnector::sendServicePauseRequest);
}

void AgentController::requestServiceContinue()
{
    sendPauseOrContinue(&RemoteServiceConnector::sendServiceContinueRequest);
}

// Pausing and continuing differ only in the connector method called. Unlike the status poll,
// neither rebuilds a missing connector: the delegate is told ErrorFailed instead.
void AgentController::sendPauseOrContinue(void (RemoteServiceConnector::*request)(RemoteServiceConnector::CompletionBlock))
{
    std::shared_ptr<RemoteServiceConnector> connector = this->connector();
    std::weak_ptr<AgentController> weak = weak_from_this();
    auto completion = [weak](const OKRReply& reply, int error) {
        if (std::shared_ptr<AgentController> self = weak.lock()) {
            self->pauseOrContinueReceived(reply, error);
        }
    };
    if (!connector) {
        completion(OKRReply(), RemoteServiceConnector::ErrorFailed);
        return;
    }
    ((*connector).*request)(completion);
}

// The registered flag is left as it is, in contrast to statusReceived: a refused pause does not
// lead to a rebuild.
void AgentController::pauseOrContinueReceived(const OKRReply& reply, int error)
{
    std::shared_ptr<AgentControllerDelegate> delegate = controllerDelegate();
    if (!delegate) {
        return;
    }
    if (const OKRServiceInfo* info = statusOf(reply)) {
        delegate->notifyServiceStatus(info);
    } else {
        delegate->notifyRequestFailedWithError("Failed to get RemoteService status.", error);
    }
}

void AgentController::restartConnector()
{
    std::shared_ptr<RemoteServiceConnector> made = makeConnector();
    std::shared_ptr<RemoteServiceConnector> old;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        old = std::move(m_connector);
        // Clearing the flag also cancels a delayed restart still in the queue, which checks it
        // before acting.
        m_connectorRestartTriggered = false;
        m_connector = std::move(made);
    }
    // Closing waits for a pipe handler in progress, which never takes our
    // lock; it is done after the swap all the same.
    if (old) {
        old->close();
    }
    // Comes after the swap so that the new connector sends it.
    sendRegistration();
}

void AgentController::delayedRestart(uint64_t generation)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A rebuild since (the poll's, when it found no connector) already
        // did this one's work: a second would double the connections each
        // retry period.
        if (!m_connectorRestartTriggered || generation != m_restartGeneration) {
            return;
        }
    }
    restartConnector();
}

void AgentController::receivedAgentRegistrationResult(RemoteServiceConnector&, const OKRRequestResult& result)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Status 0 is success. After any other result the flag is false, and the age check in
        // requestServiceStatus decides when to try a new connector.
        m_agentIsRegistered = result.statusCode == 0;
    }
    if (result.statusCode == 0) {
        CNSLog("Service agent registered.");
    } else {
        CNSLog("Service agent registeration failed, status: %d", static_cast<int>(result.statusCode));
    }
}

void AgentController::failedWithError(RemoteServiceConnector& connector, int code, const std::string& description)
{
    CNSLog("RemoteServiceConnector reported error: %d, %s", code, description.c_str());
    // Declared before the guard: the dropped connector goes after the lock.
    std::shared_ptr<RemoteServiceConnector> dropped;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A late report from a connector that has already been replaced must not bring down its
    // successor.
    if (m_connector.get() != &connector) {
        return;
    }
    // From here until a rebuild there is no connector, and the next poll may well replace it
    // before the delayed restart does.
    dropped = std::move(m_connector);
    dropped->close();
    // Under the lock, as the controller has always reported it.
    if (std::shared_ptr<AgentControllerDelegate> delegate = m_controllerDelegate.lock()) {
        delegate->notifyRequestFailedWithError("RemoteServiceConnector: " + description, code);
    }
    // At most one restart is pending; a further failure before it runs is reported to the delegate
    // but queues nothing.
    if (!m_connectorRestartTriggered) {
        m_connectorRestartTriggered = true;
        const uint64_t generation = ++m_restartGeneration;
        std::weak_ptr<AgentController> weak = weak_from_this();
        PlatMainLoop::postAfter(std::chrono::milliseconds(m_timing.rebuild), [weak, generation] {
            if (std::shared_ptr<AgentController> self = weak.lock()) {
                self->delayedRestart(generation);
            }
        });
    }
}

bool AgentController::shouldHandleLaunchRequest(RemoteServiceConnector&, const std::string&,
                                                const std::vector<std::string>&)
{
    return true;
}

std::shared_ptr<AgentControllerDelegate> AgentController::controllerDelegate() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_controllerDelegate.lock();
}

void AgentController::setControllerDelegate(const std::shared_ptr<AgentControllerDelegate>& delegate)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Held weakly, so the caller has to keep the delegate alive. Once it is gone, notifications
    // are silently left out.
    m_controllerDelegate = delegate;
}

bool AgentController::isRunning() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_statusTimer != 0;
}

bool AgentController::isAgentRegistered() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_agentIsRegistered;
}

bool AgentController::isRestartPending() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_connectorRestartTriggered;
}

std::shared_ptr<RemoteServiceConnector> AgentController::connector() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_connector;
}

bool AgentController::haveCaptureScreenPermission()
{
    std::shared_ptr<AgentPermissionProbes> probes = installedProbes();
    // Without installed probes the answer is false, the same as for a permission not given. The
    // other three permission calls do likewise.
    return probes && probes->haveCaptureScreenPermission();
}

bool AgentController::requestCaptureScreenPermission()
{
    std::shared_ptr<AgentPermissionProbes> probes = installedProbes();
    return probes && probes->requestCaptureScreenPermission();
}

bool AgentController::haveAccessibilityPermission()
{
    std::shared_ptr<AgentPermissionProbes> probes = installedProbes();
    return probes && probes->haveAccessibilityPermission();
}

bool AgentController::requestAccessibilityPermission()
{
    std::shared_ptr<AgentPermissionProbes> probes = installedProbes();
    return probes && probes->requestAccessibilityPermission();
}

void AgentController::setPermissionProbes(std::shared_ptr<AgentPermissionProbes> probes)
{
    // Declared before the guard so that the old probes are released after the lock. This mutex is
    // not recursive, and a destructor that asked for a permission would otherwise block on it.
    std::shared_ptr<AgentPermissionProbes> old;
    std::lock_guard<std::mutex> guard(g_probesLock);
    old = std::move(g_probes);
    g_probes = std::move(probes);
}

}  // namespace FSpace
