#include "FComSessionService.h"

namespace FSpace {

FComSessionService::FComSessionService(const FGUID& guid) : m_guid(guid) {}

FComSessionService::~FComSessionService() = default;

FComSessionService::ServiceState FComSessionService::State() const
{
    Guard guard(m_lock);
    return m_state;
}

FReference<FComSession> FComSessionService::Session() const
{
    Guard guard(m_lock);
    return m_refSession;
}

void FComSessionService::setStarted(bool started)
{
    Guard guard(m_lock);
    m_bStarted = started;
}

bool FComSessionService::isStarted() const
{
    Guard guard(m_lock);
    return m_bStarted;
}

void FComSessionService::setState(ServiceState state)
{
    {
        Guard guard(m_lock);
        m_state = state;
    }
    onServiceStateChange(state);
}

void FComSessionService::stop()
{
    {
        Guard guard(m_lock);
        if (m_state != ServiceRunning) {
            return;
        }
    }
    setState(ServiceStopping);
    const bool ok = onServiceShutdown();
    Guard guard(m_lock);
    m_state = ok ? ServiceStopped : ServiceFailed;
}

void FComSessionService::startIfDue()
{
    FReference<FComSession> session;
    {
        Guard guard(m_lock);
        if (!m_refSession || !m_bStarted || m_state != ServiceStopped) {
            return;
        }
        session = m_refSession;
    }
    if (session->State() != FComSession::StateOnline) {
        return;
    }
    setState(ServiceStarting);
    const bool ok = onServiceStartup();
    Guard guard(m_lock);
    m_state = ok ? ServiceRunning : ServiceFailed;
}

void FComSessionService::registerSession(FReference<FComSession> session)
{
    stop();
    FReference<FComSession> old;
    {
        Guard guard(m_lock);
        old = m_refSession;
        m_refSession = session;
    }
    // The old session may end here, outside the service lock.
    old = nullptr;
    if (session) {
        startIfDue();
    }
}

void FComSessionService::unregisterSession()
{
    stop();
    FReference<FComSession> old;
    {
        Guard guard(m_lock);
        old = m_refSession;
        m_refSession = nullptr;
    }
}

void FComSessionService::onSessionPropertyChanged(const wchar_t* name)
{
    FComSessionSlotKey key;
    if (FComSession::parsePropertyName(name, key)) {
        onSlotUpdated(key);
    }
}

FReference<FComSession> FComSessionService::runningSession() const
{
    Guard guard(m_lock);
    return m_state == ServiceRunning ? m_refSession : FReference<FComSession>();
}

FList<FGStr<wchar_t>> FComSessionService::getPropertyNames()
{
    if (FReference<FComSession> session = runningSession()) {
        return session->getPropertyNames();
    }
    return FList<FGStr<wchar_t>>();
}

TFValueBase<FTypeId> FComSessionService::getProperty(const wchar_t* name)
{
    if (FReference<FComSession> session = runningSession()) {
        return session->getProperty(name);
    }
    return TFValueBase<FTypeId>();
}

bool FComSessionService::setProperty(const wchar_t* name, const TFValueBase<FTypeId>& value)
{
    if (FReference<FComSession> session = runningSession()) {
        return session->setProperty(name, value);
    }
    return false;
}

}  // namespace FSpace
