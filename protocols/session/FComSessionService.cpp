/*
 * Ties a service to a session: it starts and stops the service as the session goes online or
 * leaves that state, and passes data, property and slot calls on to the session. The wish to run,
 * set by start and stop, is kept apart from the actual state, so a service can wait for its
 * session and come back with it. Wish, state and session reference share the state lock.
 * Forwarding calls copy the reference under that lock and call the session after releasing it.
 * Slot names carry the service's GUID as a prefix, added on the way out and removed on the way in.
 */
#include "FComSessionService.h"

#include "CNSLog.h"

namespace FSpace {

namespace {

// Fixed priority of the per-client canSendData and of the sendData without a priority argument.
// Slot writes without an explicit priority and the filtering of ready-to-send reports use
// m_uSendPriority instead.
constexpr unsigned int ServicePriority = 6;

}  // namespace

FComSessionService::FComSessionService() = default;

FComSessionService::FComSessionService(const FGUID& guid, const int& defaultChannel, const unsigned int& sendPriority)
    : m_guid(guid), m_iDefaultChannel(defaultChannel), m_uSendPriority(sendPriority)
{
}

FComSessionService::~FComSessionService() = default;

FGUID FComSessionService::Guid() const
{
    return m_guid;
}

int FComSessionService::DefaultChannel() const
{
    return m_iDefaultChannel;
}

FComSessionService::StateType FComSessionService::State() const
{
    Guard guard(m_oStateLock);
    return m_eState;
}

FReference<FComSession> FComSessionService::Session() const
{
    Guard guard(m_oStateLock);
    return m_refSession;
}

// The hooks run without the state lock, so it is not held around the
// transition.
bool FComSessionService::start()
{
    {
        Guard guard(m_oStateLock);
        // The wish stays set even when startService returns false. A start before the session is
        // online therefore fails now, and onSessionStateChange repeats it once the session reports
        // online.
        m_bWanted = true;
    }
    return startService();
}

bool FComSessionService::stop()
{
    {
        Guard guard(m_oStateLock);
        // Withdrawn before the service is stopped, so that a later online report does not start it
        // again.
        m_bWanted = false;
    }
    return stopService();
}

// Runs in three steps: claim the starting state under the lock, call the startup hook without it,
// then record the outcome under it again. Returns the hook's result, or false when the start was
// refused.
bool FComSessionService::startService()
{
    {
        Guard guard(m_oStateLock);
        // Only a stopped service with an online session may start. Setting the starting state
        // under the same hold of the lock makes a second, simultaneous call fail here, so the
        // startup hook does not run twice at once.
        if (!m_refSession || m_refSession->State() != FComSession::StateOnline || m_eState != ServiceStopped) {
            return false;
        }
        m_eState = ServiceStarting;
        // Unlike the startup and shutdown hooks, this one is called with the state lock held, so
        // changes are reported in the order they are made. An override should be short and must
        // not wait for a thread that needs this lock.
        onServiceStateChange(ServiceStarting);
    }
    const bool ok = onServiceStartup();
    Guard guard(m_oStateLock);
    // The lock was free while the hook ran, so the outcome is recorded only if the state is still
    // the one set above.
    if (m_eState == ServiceStarting) {
        m_eState = ok ? ServiceRunning : ServiceFailed;
        onServiceStateChange(m_eState);
    }
    return ok;
}

// Without a session the result is false. A running service gives the shutdown hook's result. In
// any other state nothing is done, and the result is true only if the service is already stopped.
bool FComSessionService::stopService()
{
    bool wanted = false;
    bool alive = false;
    {
        Guard guard(m_oStateLock);
        wanted = m_bWanted;
        alive = static_cast<bool>(m_refSession);
    }
    CNSDbgLog("stopService (%lx) begin, was started: %d, session alive: %d", reinterpret_cast<unsigned long>(this),
              wanted ? 1 : 0, alive ? 1 : 0);
    bool result = false;
    {
        Guard guard(m_oStateLock);
        if (!m_refSession) {
            result = false;
        } else if (m_eState == ServiceRunning) {
            m_eState = ServiceStopping;
            onServiceStateChange(ServiceStopping);
            // The guard's lock is opened for the shutdown hook, which may take its time or call
            // back into the service. It must be locked again before the block ends, because the
            // guard releases it there. Meanwhile the stopping state turns away further starts and
            // stops.
            m_oStateLock.unlock();
            const bool ok = onServiceShutdown();
            m_oStateLock.lock();
            if (m_eState == ServiceStopping) {
                m_eState = ok ? ServiceStopped : ServiceFailed;
                onServiceStateChange(m_eState);
            }
            result = ok;
        } else {
            result = m_eState == ServiceStopped;
        }
        alive = static_cast<bool>(m_refSession);
    }
    CNSDbgLog("stopService (%lx) done, status: %d, session alive: %d", reinterpret_cast<unsigned long>(this),
              result ? 1 : 0, alive ? 1 : 0);
    return result;
}

// Any state other than online stops the service but leaves the wish untouched, so a session that
// drops and comes back online finds its service started again.
void FComSessionService::onSessionStateChange(FComSession::StateType state)
{
    if (state == FComSession::StateOnline) {
        bool wanted = false;
        {
            Guard guard(m_oStateLock);
            wanted = m_bWanted;
        }
        if (wanted && !startService()) {
            CNSLog("Error in FComSessionService::onSessionStateChange, eState:%d, autoStart:%d", static_cast<int>(state),
                   1);
        }
        return;
    }
    // With a session registered, a service that is already stopped counts as success, so repeated
    // offline reports do not each log an error.
    if (!stopService()) {
        CNSLog("Error in FComSessionService::onSessionStateChange, eState:%d, autoStart:%d", static_cast<int>(state), 0);
    }
}

void FComSessionService::registerSession(FReference<FComSession> session)
{
    // Must come before the exchange: stopService does nothing without a session, and the shutdown
    // hook may still need the old one.
    stopService();
    FReference<FComSession> old;
    bool wanted = false;
    {
        Guard guard(m_oStateLock);
        if (m_refSession.get() != session.get()) {
            old = m_refSession;
            m_refSession = session;
        }
        wanted = m_bWanted && static_cast<bool>(m_refSession);
    }
    // The old session may end here, outside the state lock.
    old = nullptr;
    // startService checks the session's state itself. If the new session is not online yet, this
    // call has no effect and its online report starts the service later.
    if (wanted) {
        startService();
    }
}

void FComSessionService::unregisterSession()
{
    stopService();
    // Declared outside the locked block so that the last reference, and with it perhaps the
    // session, is let go only after the state lock is released.
    FReference<FComSession> old;
    {
        Guard guard(m_oStateLock);
        old = m_refSession;
        m_refSession = nullptr;
    }
}

void FComSessionService::onSessionDataNotification(const int& clientId, int channel, long length)
{
    if (channel == m_iDefaultChannel) {
        onChannelDataNotification(clientId, length);
    }
}

void FComSessionService::onTunnelReadyToSend(unsigned int priority)
{
    if (priority == m_uSendPriority) {
        onTunnelReadyToSend();
    }
}

// Only reports for the service's own send priority reach the hook without a parameter, which is
// where a derived service resumes its sending.
void FComSessionService::onReadyToSend(unsigned int priority)
{
    if (priority == m_uSendPriority) {
        onReadyToSend();
    }
}

// Slot changes arrive as property changes. A name that does not parse as a slot's is ignored here
// without a log entry.
void FComSessionService::onSessionPropertyChanged(const wchar_t* name)
{
    FComSessionSlotKey key;
    if (FComSession::parsePropertyName(name, key)) {
        onSlotUpdated(key);
    }
}

// Undoes serviceSlotKey: the text before the first colon must be this service's GUID, and the rest
// becomes the slot name given to the hook. Because the first colon decides, a service slot may
// have colons in its own name: "<guid>:a:b" arrives as "a:b".
void FComSessionService::onSlotUpdated(const FComSessionSlotKey& key)
{
    const FGStr<wchar_t> name = key.Name();
    const wchar_t* text = name.str();
    if (text == nullptr) {
        return;
    }
    long colon = 0;
    while (text[colon] != 0 && text[colon] != L':') {
        ++colon;
    }
    // A name without a colon, or with nothing before it, has no service prefix and belongs to a
    // plain slot.
    if (text[colon] == 0 || colon == 0) {
        return;
    }
    FGUID prefix;
    prefix = FStrToken<wchar_t>(text, colon);
    bool ours = false;
    {
        // The lock covers only the comparison, so the hook below runs without it.
        Guard guard(*this);
        ours = prefix == m_guid;
    }
    if (ours) {
        onServiceSlotUpdated(FComSessionSlotKey(text + colon + 1, key.ClientId()));
    }
}

TFValueBase<FTypeId> FComSessionService::invoke(const TFValueBase<FTypeId>&, const TFValueBase<FTypeId>&)
{
    return TFValueBase<FTypeId>();
}

// Empty unless the service is running, so calls built on it fail inside the startup and shutdown
// hooks too, where the state is starting or stopping. The counted reference keeps the session
// alive for the caller's call even if unregisterSession runs meanwhile.
FReference<FComSession> FComSessionService::runningSession() const
{
    Guard guard(m_oStateLock);
    return m_eState == ServiceRunning ? m_refSession : FReference<FComSession>();
}

// Needs only a registered session, whatever the service's state. Tunnel, slot and client calls use
// it, so a startup hook can already read or write slots.
FReference<FComSession> FComSessionService::anySession() const
{
    Guard guard(m_oStateLock);
    return m_refSession;
}

// ---------------------------------------------------------------------------
// Forwarding

bool FComSessionService::canSendData(const int& clientId, int channel, long length)
{
    FReference<FComSession> session = runningSession();
    return session && session->canSendData(clientId, channel, length, ServicePriority);
}

bool FComSessionService::sendData(const int& clientId, int channel, const void* data, long length, int* jobId,
                                  unsigned int priority)
{
    FReference<FComSession> session = runningSession();
    return session && session->sendData(clientId, channel, data, length, jobId, priority);
}

bool FComSessionService::sendData(const int& clientId, const void* data, long length, int* jobId)
{
    FReference<FComSession> session = runningSession();
    return session && session->sendData(clientId, m_iDefaultChannel, data, length, jobId, ServicePriority);
}

bool FComSessionService::sendTunnelData(const int& clientId, const void* data, long length, bool reliable)
{
    FReference<FComSession> session = anySession();
    return session && session->sendTunnelData(clientId, m_iDefaultChannel, data, length,
                                               reliable ? FComSessionTunnel::Reliable : FComSessionTunnel::Empty);
}

bool FComSessionService::canSendTunnelData()
{
    FReference<FComSession> session = anySession();
    return session && session->canSendTunnelData();
}

bool FComSessionService::canSendData()
{
    return canSendData(m_uSendPriority);
}

// Asks the session alone. A true answer does not promise that sendData will accept anything, since
// that also needs a running service.
bool FComSessionService::canSendData(unsigned int priority)
{
    FReference<FComSession> session = anySession();
    return session && session->canSendData(priority);
}

bool FComSessionService::checkSendBuffer()
{
    FReference<FComSession> session = anySession();
    return session && session->checkSendBuffer();
}

// False also means that the service is not running, so it does not prove that the job is still
// under way.
bool FComSessionService::isCompleted(const int& jobId)
{
    FReference<FComSession> session = runningSession();
    return session && session->isCompleted(jobId);
}

// A result of 0 stands both for no data and for a service that is not running.
long FComSessionService::getDataSize(const int& clientId, int channel)
{
    FReference<FComSession> session = runningSession();
    return session ? session->getDataSize(clientId, channel) : 0;
}

long FComSessionService::getDataSize(const int& clientId)
{
    return getDataSize(clientId, m_iDefaultChannel);
}

bool FComSessionService::peekData(const int& clientId, int channel, const void** data, long length)
{
    FReference<FComSession> session = runningSession();
    return session && session->peekData(clientId, channel, data, length);
}

bool FComSessionService::peekData(const int& clientId, const void** data, long length)
{
    return peekData(clientId, m_iDefaultChannel, data, length);
}

bool FComSessionService::receiveData(const int& clientId, int channel, void* buffer, long length)
{
    FReference<FComSession> session = runningSession();
    return session && session->receiveData(clientId, channel, buffer, length);
}

bool FComSessionService::receiveData(const int& clientId, void* buffer, long length)
{
    return receiveData(clientId, m_iDefaultChannel, buffer, length);
}

bool FComSessionService::receiveData(const int& clientId, TFBinary<unsigned char>& out, long length)
{
    FReference<FComSession> session = runningSession();
    return session && session->receiveData(clientId, m_iDefaultChannel, out, length);
}

FRef<FComSession::Client> FComSessionService::getClient(const int& clientId) const
{
    FReference<FComSession> session = anySession();
    return session ? session->getClient(clientId) : FRef<FComSession::Client>();
}

FList<FGStr<wchar_t>> FComSessionService::getPropertyNames()
{
    if (FReference<FComSession> session = runningSession()) {
        return session->getPropertyNames();
    }
    return FList<FGStr<wchar_t>>();
}

// An empty value is also the answer while the service is not running.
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

// ---------------------------------------------------------------------------
// Slots and service slots

bool FComSessionService::getSlot(TFComSessionSlot<FComSessionSlotKey>& slot)
{
    FReference<FComSession> session = anySession();
    return session && session->getSlotData(slot);
}

bool FComSessionService::setSlot(const TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority, int* jobId)
{
    FReference<FComSession> session = anySession();
    return session && session->setSlotData(slot, priority, jobId);
}

bool FComSessionService::clearSlot(const FComSessionSlotKey& key)
{
    FReference<FComSession> session = anySession();
    return session && session->clearSlotData(key);
}

bool FComSessionService::requestSlot(const FComSessionSlotKey& key, FComSession::SlotRequestType type)
{
    FReference<FComSession> session = anySession();
    return session && session->requestSlot(key, type);
}

// The slot "MIC#1" becomes "<guid>:MIC#1" with the same client id, which keeps equal names of
// different services apart. The format must stay in step with onSlotUpdated, which takes it apart
// again.
FComSessionSlotKey FComSessionService::serviceSlotKey(const FComSessionSlotKey& key) const
{
    FGStr<wchar_t> name = Guid().toWString();
    name += L":";
    name += key.NameText();
    return FComSessionSlotKey(name.str(), key.ClientId());
}

namespace {

// Lends a slot the full key of a service slot and gives its own key back,
// however the session call ends.
class LentKey {
public:
    // The slot's own key is copied in the initializer list, before the body overwrites it.
    LentKey(TFComSessionSlot<FComSessionSlotKey>& slot, const FComSessionSlotKey& full)
        : m_slot(slot), m_own(slot.Key())
    {
        m_slot.Key(full);
    }
    ~LentKey() { m_slot.Key(m_own); }
    LentKey(const LentKey&) = delete;
    LentKey& operator=(const LentKey&) = delete;

private:
    TFComSessionSlot<FComSessionSlotKey>& m_slot;
    FComSessionSlotKey m_own;
};

}  // namespace

// The session sees the full key while the caller gets the slot back under its short one. During
// the call the slot's key is changed in place, so no other thread may use the same slot object.
bool FComSessionService::getServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot)
{
    LentKey lent(slot, serviceSlotKey(slot.Key()));
    return getSlot(slot);
}

bool FComSessionService::setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority, int* jobId)
{
    LentKey lent(slot, serviceSlotKey(slot.Key()));
    return setSlot(slot, priority, jobId);
}

bool FComSessionService::setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot, int* jobId)
{
    // Writing at m_uSendPriority matches the filter in onReadyToSend, so the report that there is
    // room again for such writes reaches this service.
    return setServiceSlot(slot, m_uSendPriority, jobId);
}

bool FComSessionService::setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot)
{
    return setServiceSlot(slot, m_uSendPriority, nullptr);
}

bool FComSessionService::clearServiceSlot(const FComSessionSlotKey& key)
{
    // Clearing and requesting take a bare key, so the full one is simply built and no slot has to
    // be lent.
    return clearSlot(serviceSlotKey(key));
}

bool FComSessionService::requestServiceSlot(const FComSessionSlotKey& key, FComSession::SlotRequestType type)
{
    return requestSlot(serviceSlotKey(key), type);
}

}  // namespace FSpace
