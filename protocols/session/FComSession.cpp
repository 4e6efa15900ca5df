#include "FComSession.h"

#include <climits>

#include "CNSLog.h"
#include "FComSessionReaper.h"
#include "FComSessionService.h"
#include "FTransferLog.h"

namespace FSpace {

namespace {

// The process-wide kind of log book new sessions get; no lock by design.
std::atomic<FComSession::_LogBookType> g_logBookType{FComSession::LogBookTypeMemory};

constexpr int HttpConfigCommand = 0x48545450;  // 'HTTP'

// The session whose packager callback runs on this thread, if any: a session
// released there must not release its packager on the packager's own thread.
thread_local const FComSession* t_packagerCallSession = nullptr;

}  // namespace

FComSessionComponents FComSessionComponents::production()
{
    FComSessionComponents components;
    components.packager = [](FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi) {
        if (transporter != nullptr) {
            return FRef<IFComPackager>(new FComPackager(transporter, verifier, multi));
        }
        return FRef<IFComPackager>(new FComPackager(multi));
    };
    components.tunnel = [] { return FRef<FComSessionTunnel>(new FComSessionTunnel()); };
    return components;
}

FComSession::PackagerCallScope::PackagerCallScope(const FComSession* session) : m_previous(t_packagerCallSession)
{
    t_packagerCallSession = session;
}

FComSession::PackagerCallScope::~PackagerCallScope()
{
    t_packagerCallSession = m_previous;
}

FComSession::FComSession(FRef<FComSessionPermissionManager> permissions, FSessionSettings& settings,
                         FComTransporter* transporter, TFBinary<unsigned char> signerKey)
    : FComSession(permissions, settings, transporter, signerKey, FComSessionComponents::production())
{
}

FComSession::FComSession(FRef<FComSessionPermissionManager> permissions, FSessionSettings& settings,
                         FComTransporter* transporter, TFBinary<unsigned char> signerKey,
                         const FComSessionComponents& components)
    : m_timing(components.timing), m_uDirectTimeout(components.timing.directTimeoutMs), m_oSettings(settings)
{
    // The settings' text pointer is not owned by the record: keep our own copy.
    m_strSettingsText = FGStr<wchar_t>(settings.strJoinValue);
    m_oSettings.strJoinValue = nullptr;
    m_bNoMediaServer.store(settings.bMediaServerOff);
    m_bServerSideRecording.store(settings.bServerRecording);
    m_refPermissionPrototype = permissions;

    CNSLog("FComSession(%lx) entered", reinterpret_cast<unsigned long>(this));

    m_refClientKeyPair = FRef<FEncCryptRsa>(new FEncCryptRsa(1024));
    {
        m_binPublicKey = m_refClientKeyPair->PublicKey().serialize();
    }

    FRef<FEncProvider> verifier;
    if (signerKey.Size() > 0) {
        try {
            FEncCryptRsa::PublicKeyType key;
            key.deserialize(signerKey.Data(), signerKey.Size());
            verifier = FRef<FEncProvider>(new FEncCryptRsaSigner(key));
        } catch (...) {
            CNSLog("Failed to deserialize signature verifier");
            verifier = nullptr;
        }
    }

    {
        Guard guard(*this);
        m_iClientId = 0;
    }
    m_oStateMap.setOwner(this);

    m_refPackager = components.packager(transporter, verifier, m_oSettings.bMultipleTransporters);
    m_refTunnel = components.tunnel();

    FGStr<wchar_t> httpConfig = ConnectionContext().HttpConfig();
    if (FComTransporter* main = m_refPackager->Transporter()) {
        main->execute(HttpConfigCommand, const_cast<wchar_t*>(httpConfig.c_str()));
    }

    m_refPackager->registerEventHandler(this);

    m_refTunnel->DataForwarding.add(
        new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(
            this, &FComSession::Tunnel_DataForwarding));
    m_refTunnel->DataReceived.add(new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(
        this, &FComSession::Tunnel_DataReceived));
    m_refTunnel->ReadyToSend.add(new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::ReadyToSendArg>(
        this, &FComSession::Tunnel_ReadyToSend));
    m_refTunnel->ConnectionBroken.add(
        new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(
            this, &FComSession::Tunnel_ConnectionBroken));
    m_bTunnelSubscribed.store(true);

    if (components.startThreads) {
        startSessionThreads();
    }

    CNSLog("FComSession(%lx) completed", reinterpret_cast<unsigned long>(this));
}

FComSession::~FComSession()
{
    CNSLog("~FComSession(%lx) entered", reinterpret_cast<unsigned long>(this));
    stopSessionThreads();

    releaseSessionData();
    // Services hold a reference to the session, so their owner detaches them
    // before it lets the session go; this finds the list empty then.
    detachAllServices();

    CNSLog("~FComSession(%lx) completed.", reinterpret_cast<unsigned long>(this));

    if (t_packagerCallSession == this) {
        // Released on one of the packager's own threads: the packager joins
        // those threads when it ends, so it ends on the reaper's.
        FComSessionReaper::hand([packager = std::move(m_refPackager)]() mutable { packager = nullptr; });
    }
}

void FComSession::startSessionThreads()
{
    if (!m_bNoopRunning.load()) {
        m_bNoopRunning.store(true);
        m_oNoopWake.reset();
        m_oNoopThread.setRunning(true);
        m_oNoopThread.execute(new FExecutor0V<void>(new FDelegator0V<FComSession>(this, &FComSession::noopThread)));
    }
    if (!m_bRtsRunning.exchange(true)) {
        m_bRtsStop.store(false);
        m_bRtsPassWanted.store(false);
        m_oRtsWake.reset();
        m_oRtsThread.setRunning(true);
        m_oRtsThread.execute(new FExecutor0V<void>(new FDelegator0V<FComSession>(this, &FComSession::rtsThread)));
    }
}

void FComSession::stopSessionThreads()
{
    // Before the packager's events stop: the connect thread may still end
    // the connection.
    stopFastTunnelConnect();
    // The map outlives the session through its other interfaces: from here
    // on their changes reach no hook of this session.
    m_oStateMap.detach();
    stopRtsThread();
    stopNoopThread();

    if (!m_bTunnelSubscribed.exchange(false)) {
        return;
    }
    m_refTunnel->DataForwarding.remove(
        new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(
            this, &FComSession::Tunnel_DataForwarding));
    m_refTunnel->DataReceived.remove(
        new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(
            this, &FComSession::Tunnel_DataReceived));
    m_refTunnel->ReadyToSend.remove(new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::ReadyToSendArg>(
        this, &FComSession::Tunnel_ReadyToSend));
    m_refTunnel->ConnectionBroken.remove(
        new FEventDelegate<FComSession, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(
            this, &FComSession::Tunnel_ConnectionBroken));

    // Waits for packager calls into us on other threads; our own thread's
    // call (a handler that let the last reference go) is not waited for.
    m_refPackager->unregisterEventHandler(this);

    // Clears the existence flag, cancels the three searches and waits for
    // them; nothing is stopped by force.
    stopFinder();
}

void FComSession::attachLogBook(FRef<FLogBook> book)
{
    FLoggable::attachLogBook(book);
    m_refTunnel->attachLogBook(book);
    FTransferLog::useLogBook(book);
}

void FComSession::onLogBookAttached(FRef<FLogBook> book)
{
    FLoggable::onLogBookAttached(book);
    if (m_refPackager) {
        m_refPackager->attachLogBook(book);
    }
}

void FComSession::setLogBookType(_LogBookType type)
{
    g_logBookType.store(type);
}

FComSession::_LogBookType FComSession::getLogBookType()
{
    return g_logBookType.load();
}

FRef<FComSessionPermissionManager> FComSession::PermissionManager() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_refPermissionManager;
}

FComSessionStateInterface FComSession::StateMap()
{
    return FComSessionStateInterface(m_oStateMap);
}

// ---------------------------------------------------------------------------
// State

FComSession::StateType FComSession::State() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_eState;
}

FComSession::StateType FComSession::PrevState() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_ePrevState;
}

FComSession::SessionIdType FComSession::SessionId() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return SessionIdType{m_iSessionId, m_iSessionKey};
}

int FComSession::ClientId() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_iClientId;
}

void FComSession::setIdentity(int sessionId, int sessionKey, int clientId)
{
    Guard guard(*this);
    m_iSessionId = sessionId;
    m_iSessionKey = sessionKey;
    if (m_iClientId != clientId) {
        m_iClientId = clientId;
        participantsChangedLocked();
    }
}

void FComSession::updateState(StateType to)
{
    StateType old;
    {
        Guard guard(*this);
        old = m_eState;
        m_eState = to;
    }
    if (old != to) {
        notifyStateChange(to);
    }
}

bool FComSession::updateState(StateType from, StateType to)
{
    {
        Guard guard(*this);
        if (m_eState != from) {
            return false;
        }
        if (from == to) {
            return true;
        }
        m_ePrevState = from;
        m_eState = to;
        if (from == StateConnected && to == StateOffline) {
            m_bHandshakeDue.store(true);
        }
    }
    notifyStateChange(to);
    return true;
}

void FComSession::notifyStateChange(StateType state)
{
    // Services hear of the state under the event lock, before the session's
    // own hook and every subscriber.
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> events(m_oEventLock);
        for (FReference<FComSessionService>& service : services) {
            service->onSessionStateChange(state);
        }
    }
    onSessionStateChange(state);
}

void FComSession::lockEvents()
{
    m_oEventLock.lock();
}

void FComSession::unlockEvents()
{
    m_oEventLock.unlock();
}

bool FComSession::raiseSyncEvent(const FExecutor<void>& executor)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> events(m_oEventLock);
    executor.execute();
    return true;
}

void FComSession::noopThread()
{
    for (;;) {
        if (fCondTimedWait(m_oNoopWake, m_timing.keepAliveMs) != 0) {
            return;
        }
        StateType state = State();
        if (state == StateConnected || state == StateOffline || IsREManager()) {
            sendNoSessionNoop();
        }
        if (State() == StateOnline) {
            sendNoop();
        }
        m_refPackager->sendKeepAlive();
    }
}

void FComSession::stopNoopThread()
{
    if (m_bNoopRunning.load()) {
        m_oNoopWake.set();
        m_oNoopThread.waitForThread();
    }
    m_bNoopRunning.store(false);
}

void FComSession::releaseSessionData()
{
    FRef<FComSessionPermissionManager> active;
    // Participants and FIFOs end here, outside the session lock.
    FMap<int, FRef<Client>> clients;
    FComSessionDataIdMap<FRef<Fifo>> fifos;
    {
        Guard guard(*this);
        clients = std::move(m_mapClients);
        fifos.swap(m_mapReceiveFifos);
        m_mapClients.removeAll();
        m_clientPlaces.clear();
        participantsChangedLocked();
        m_setOverflowedFifos.clear();
        m_lUnreadBytes = 0;
        m_oSendBuffer.clear();
        m_iSessionId = 0;
        m_iSessionKey = 0;
        m_iClientId = 0;
        m_uMaxBuffer.store(0);
        active = m_refPermissionManager;
        m_refPermissionManager = nullptr;
    }
    // The manager may end here, outside the session lock.
}

// ---------------------------------------------------------------------------
// Tunnel events

// Runs under the tunnel lock (tunnel lock before session lock).
void FComSession::Tunnel_DataForwarding(FComSessionTunnel*, FComSessionTunnel::DataForwardingArg& arg)
{
    int jobId = 0;
    sendData(0, FComSessionTunnel::iTunnelChannelId, arg.data, static_cast<long>(arg.length), &jobId,
             FComSessionTunnel::iTunnelSendPriority);
    if (jobId > 0) {
        setTunnelJobId(jobId);
    }
}

// Tunnel data: the same FIFO, bound and hook as channel data from the
// server. On a relay or a direct link any participant can write a packet in
// another's name, while services read a FIFO's sender as a fact: such
// packets reach only a channel whose service says it takes them (our engine
// does not, and sends through the server while the tunnel is such a path).
void FComSession::Tunnel_DataReceived(FComSessionTunnel*, FComSessionTunnel::DataReceivedArg& arg)
{
    if (arg.data == nullptr || arg.length <= 0 || arg.length > LONG_MAX) {
        return;
    }
    const int sender = arg.clientId;
    const int channel = arg.channelId;
    bool taken = arg.proven;
    if (!taken) {
        const FList<FReference<FComSessionService>> services = servicesSnapshot();
        for (long i = 0; i < services.getCount() && !taken; ++i) {
            taken = services[i]->DefaultChannel() == channel && services[i]->takesUnprovenTunnelData();
        }
    }
    if (!taken) {
        bool first = false;
        {
            Guard guard(*this);
            // A peer chooses the ids it claims: the log notes are bounded.
            if (m_unprovenTunnelSenders.size() < UnprovenSendersLogged) {
                first = m_unprovenTunnelSenders.insert(sender).second;
            }
        }
        if (first) {
            logSession("Dropping tunnel data whose sender no server vouches for, FromClient=", sender,
                       "Channel=", channel, "Path=", static_cast<int>(arg.path));
        }
        return;
    }
    const long count = static_cast<long>(arg.length);
    const FComSessionDataId id(channel, sender, FComSessionDataId::DataReceived, 0);
    FRef<Fifo> fifo;
    AppendResult result = AppendResult::Discarded;
    {
        Guard guard(*this);
        fifo = receiveFifoLocked(id, true);
        if (fifo) {
            result = appendReceivedLocked(id, *fifo, arg.data, count);
        }
    }
    if (result == AppendResult::Overflowed) {
        logSession("Discarding channel data past the buffer bound, FromClient=", sender, "Channel=", channel);
    } else if (result == AppendResult::Full) {
        logSession("Dropping <SessionData>: receive buffers full", sender, channel);
    }
    if (result != AppendResult::Appended) {
        return;
    }
    onClientDataReceived(sender, channel, fifo.get());
}

// The pass runs on the ready-to-send thread, woken now: services called here
// would send on the tunnel's threads, and the reference a sending service
// takes could be the session's last one, whose end joins those threads.
void FComSession::Tunnel_ReadyToSend(FComSessionTunnel*, FComSessionTunnel::ReadyToSendArg&) { wakeReadyToSend(); }

void FComSession::Tunnel_ConnectionBroken(FComSessionTunnel* tunnel, FComSessionTunnel::ConnectionBrokenArg& arg)
{
    if (arg.connectionType == FComSessionTunnel::ConnDirect) {
        tunnel->setDataForwarding(true);
        tunnel->resendAllUnconfirmed();
        return;
    }
    // A fast tunnel that breaks once accepted leaves no path for tunnel
    // data: the session ends as when the tunnel fails at joining.
    if (arg.connectionType == FComSessionTunnel::ConnTunnel && arg.errorCode == -1 && m_bFastTunnel.exchange(false)) {
        disconnectServer();
    }
}

bool FComSession::sendTunnelData(const int& target, int channel, const void* data, long length,
                                 FComSessionTunnel::TunnelPacketType type)
{
    return m_refTunnel->sendData(target, channel, data, length, type);
}

bool FComSession::isTunnelSenderUnproven() const
{
    const int path = m_refTunnel->getConnType();
    return path == FComSessionTunnel::ConnTunnel || path == FComSessionTunnel::ConnDirect;
}

bool FComSession::canSendTunnelData()
{
    return m_refTunnel->isDataForwarding() ? canSendData(FComSessionTunnel::iTunnelSendPriority)
                                           : m_refTunnel->isReadyToSend();
}

// ---------------------------------------------------------------------------
// Remote-access flags and invitation URL bases

void FComSession::REClientName(const wchar_t* name)
{
    FGStr<wchar_t> copy(name);
    Guard guard(*this);
    m_strREClientName = copy;
}

FGStr<wchar_t> FComSession::REClientName() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strREClientName;
}

void FComSession::REClientGUID(const FGUID& guid)
{
    Guard guard(*this);
    m_guidREClient = guid;
}

FGUID FComSession::REClientGUID() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_guidREClient;
}

void FComSession::REUserGUID(const FGUID& guid)
{
    Guard guard(*this);
    m_guidREUser = guid;
}

FGUID FComSession::REUserGUID() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_guidREUser;
}

void FComSession::setUrlBases(const wchar_t* client, const wchar_t* webclient, const wchar_t* sessioninfo)
{
    FGStr<wchar_t> a(client), b(webclient), c(sessioninfo);
    Guard guard(*this);
    m_strClientUrlBase = a;
    m_strWebclientUrlBase = b;
    m_strSessioninfoUrlBase = c;
}

// The bases are copied under the session lock, unlike the flags: the
// receive thread replaces them while it applies a join reply, and a copy
// taken meanwhile without the lock could read a buffer being freed.
FGStr<wchar_t> FComSession::getClientUrlBase() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strClientUrlBase;
}

FGStr<wchar_t> FComSession::getWebclientUrlBase() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strWebclientUrlBase;
}

FGStr<wchar_t> FComSession::getSessioninfoUrlBase() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strSessioninfoUrlBase;
}

}  // namespace FSpace
