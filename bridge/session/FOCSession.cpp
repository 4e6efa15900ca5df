#include "FOCSession.h"

#include <functional>

#include "BridgeSession.h"
#include "CNSLog.h"
#include "FOCNotificationCenter.h"
#include "FOCSettings.h"
#include "FOCTypes.h"
#include "FOCWindowManager.h"
#include "PlatMainLoop.h"
#include "SessionCloser.h"

namespace FSpace {

namespace {

std::mutex gTimingLock;
FOCBridgeTiming gTiming;

std::wstring wide(const std::string& text)
{
    return coreText(text).c_str();
}

// The bridge closes and is deleted on the closer thread.
void handToCloser(std::shared_ptr<session> bridge, bool force)
{
    SessionCloser::hand([bridge = std::move(bridge), force]() mutable {
        bridge->closeSession(false, force);
        bridge.reset();
    });
}

}  // namespace

FOCBridgeTiming FOCBridgeTiming::current()
{
    std::lock_guard<std::mutex> guard(gTimingLock);
    return gTiming;
}

void FOCBridgeTiming::replace(const FOCBridgeTiming& timing)
{
    std::lock_guard<std::mutex> guard(gTimingLock);
    gTiming = timing;
}

FOCSession::FOCSession() = default;

FOCSession::~FOCSession()
{
    std::shared_ptr<session> bridge;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bridge = std::move(m_bridge);
    }
    if (bridge) {
        bridge->cutAccessLink();
        handToCloser(std::move(bridge), true);
    }
}

template <class Make>
std::shared_ptr<FOCSession> FOCSession::make(const FRef<FOCSettings>& settings, Make build)
{
    auto facade = std::make_shared<FOCSession>();
    facade->m_settings = settings;
    std::shared_ptr<session> bridge(build(facade));
    std::lock_guard<std::mutex> guard(facade->m_lock);
    facade->m_bridge = std::move(bridge);
    return facade;
}

std::shared_ptr<FOCSession> FOCSession::sessionAsMaster(const std::string& name, const std::string& password,
                                                        const FRef<FOCSettings>& settings,
                                                        const std::shared_ptr<FOCWindowManager>& windowManager,
                                                        int32_t type, const std::string& connection)
{
    return make(settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_master_session(wide(name).c_str(), wide(password).c_str(), type, facade,
                                              settings->getSettingsClass(), windowManager->getWindowManager(),
                                              wide(connection).c_str());
    });
}

std::shared_ptr<FOCSession> FOCSession::sessionAsClient(const std::string& name, const std::string& sessionId,
                                                        const std::string& password, const FRef<FOCSettings>& settings,
                                                        const std::shared_ptr<FOCWindowManager>& windowManager,
                                                        const std::string& joinV2Text, const std::string& connection)
{
    return make(settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_client_session(wide(name).c_str(), wide(sessionId).c_str(), wide(password).c_str(),
                                              facade, settings->getSettingsClass(),
                                              windowManager->getWindowManager(), wide(joinV2Text).c_str(),
                                              wide(connection).c_str());
    });
}

std::shared_ptr<FOCSession> FOCSession::remoteSessionForServer(const std::string& server, const FGUID& remoteGUID,
                                                               const FGUID& userGUID,
                                                               const std::string& remoteClientName,
                                                               const FRef<FOCSettings>& settings,
                                                               const std::shared_ptr<FOCWindowManager>& windowManager)
{
    return make(settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_remote_session(wide(server).c_str(), remoteGUID, userGUID,
                                              wide(remoteClientName).c_str(), facade, settings->getSettingsClass(),
                                              windowManager->getWindowManager());
    });
}

std::shared_ptr<session> FOCSession::bridge() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bridge;
}

void FOCSession::start()
{
    if (const auto held = bridge()) {
        held->start();
    }
}

bool FOCSession::closeSession(bool force)
{
    // Remembered while the bridge still answers.
    lastSessionId();
    std::shared_ptr<session> bridge;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bridge = std::move(m_bridge);
    }
    if (!bridge) {
        return false;
    }
    // Requests the user interface keeps answer nothing from now on.
    bridge->cutAccessLink();
    handToCloser(std::move(bridge), force);
    return true;
}

bool FOCSession::waitForClosedSessions(std::chrono::steady_clock::time_point deadline)
{
    return SessionCloser::waitIdle(deadline);
}

int32_t FOCSession::state() const
{
    const auto held = bridge();
    return held ? held->state() : 0;
}

void FOCSession::setDelegate(const std::shared_ptr<FOCSessionDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_delegate = delegate;
}

void FOCSession::setClientDelegate(const std::shared_ptr<FOCSessionClientDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_clientDelegate = delegate;
}

std::shared_ptr<FOCSessionDelegate> FOCSession::delegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_delegate.lock();
}

std::shared_ptr<FOCSessionClientDelegate> FOCSession::clientDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clientDelegate.lock();
}

void FOCSession::setAccessDelegate(const std::shared_ptr<FOCSessionAccessDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_accessDelegate = delegate;
}

void FOCSession::setAutoUpdateDelegate(const std::shared_ptr<FOCSessionAutoUpdateDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_autoUpdateDelegate = delegate;
}

std::shared_ptr<FOCSessionAccessDelegate> FOCSession::accessDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accessDelegate.lock();
}

std::shared_ptr<FOCSessionAutoUpdateDelegate> FOCSession::autoUpdateDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_autoUpdateDelegate.lock();
}

void FOCSession::startRemoteCommandListener()
{
    if (const auto held = bridge()) {
        held->startRemoteCommandListener();
    }
}

void FOCSession::permissionChanged()
{
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        if (m_permissionTimerPending) {
            return;
        }
        m_permissionTimerPending = true;
    }
    const std::weak_ptr<FOCSession> weak = weak_from_this();
    const bool queued = Platform::PlatMainLoop::postAfter(FOCBridgeTiming::current().permissionCoalescing, [weak] {
        if (const auto facade = weak.lock()) {
            facade->permissionChangedUpdate();
        }
    });
    if (!queued) {
        std::lock_guard<std::mutex> guard(m_timerLock);
        m_permissionTimerPending = false;
    }
}

void FOCSession::permissionChangedUpdate()
{
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        m_permissionTimerPending = false;
    }
    if (!isOnline()) {
        return;
    }
    const std::shared_ptr<FOCSession> self = shared_from_this();
    if (const auto listener = delegate()) {
        listener->permissionsChangedForSessionObject(self);
    }
    FOCNotificationCenter::post(PermissionsChangedNotification, self);
}

FRef<FOCSettings> FOCSession::settings() const
{
    return m_settings;
}

bool FOCSession::isRemoteClient() const
{
    return m_settings && m_settings->isRemoteClient();
}

FReference<FComExtendedSession> FOCSession::getFComSession() const
{
    const auto held = bridge();
    return held ? held->sessionRef() : FReference<FComExtendedSession>();
}

int FOCSession::getSessionType() const
{
    const auto held = bridge();
    return held && held->sessionRef() ? held->sessionType() : 0;
}

unsigned FOCSession::getLocalClientId() const
{
    // The id the server gave this participant: the participant list may
    // not hold its own entry yet.
    const FReference<FComExtendedSession> core = getFComSession();
    const int id = core ? core->ClientId() : -1;
    return static_cast<unsigned>(id > 0 ? id : -1);
}

bool FOCSession::isClientMaster(unsigned clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        return false;
    }
    const FRef<FComSession::Client> client = core->getClient(static_cast<int>(clientId));
    return client && client->hasPermission(FComSession::PermissionMaster);
}

long FOCSession::numberOfClients() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core ? core->Clients().getCount() : 0;
}

}  // namespace FSpace
