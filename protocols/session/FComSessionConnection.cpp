// Bringing a session to a server: the search start, the session number, a
// redirection, the packager's connection events and the read-only facts of
// the connection.

#include <string>

#include "FComSession.h"
#include "FComTransporterHttp.h"

namespace FSpace {

// Passes an empty text on as a null pointer, so receivers have one form of "no text" to test for.
void FComSession::connectionChange(ConnectionType code, int value, const FGStr<wchar_t>& text)
{
    onSessionConnectionChange(code, value, text.isEmpty() ? nullptr : text.c_str());
}

bool FComSession::initConnection()
{
    clearLastError(0, pthread_t());
    {
        Guard guard(*this);
        // A search starts from the idle state alone. Test and change share one lock, so of two
        // simultaneous calls one gets false.
        if (m_eState != StateIdle) {
            return false;
        }
        m_eState = StateSearching;
        m_ePrevState = StateIdle;
    }
    // Announced after the lock is released and before the search begins, so listeners see the
    // searching state ahead of anything findServers causes.
    notifyStateChange(StateSearching);
    findServers();
    return true;
}

bool FComSession::connectServer(const wchar_t* sessionNumber)
{
    // An optional minus sign, then digits up to the first other character;
    // "+5" has no digit at its start and gives 0. Wraps like the 32-bit sum.
    uint32_t value = 0;
    bool negative = false;
    const wchar_t* p = sessionNumber;
    if (p != nullptr && *p == L'-') {
        negative = true;
        ++p;
    }
    for (; p != nullptr && *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - L'0');
    }
    // Negation is done in unsigned arithmetic, where wrapping is defined. "-12a" gives -12,
    // "4294967297" wraps to 1, and a null pointer gives 0.
    const int number = static_cast<int>(negative ? 0u - value : value);
    return openConnection(number);
}

bool FComSession::openConnection(int sessionNumber)
{
    clearLastError(0, pthread_t());
    // A stored redirection must replace the server list before the challenge below picks a server
    // from it.
    ServerListFromRedirection();
    return challengeBestServer(sessionNumber);
}

bool FComSession::disconnectServer()
{
    return closeConnection();
}

bool FComSession::closeConnection()
{
    // The searches are cancelled whatever the packager answers; the return value reflects the
    // packager's disconnect alone.
    const bool result = m_refPackager->disconnect();
    updateServerSearch().cancel();
    bestServerSearch().cancel();
    return result;
}

void FComSession::RedirectedServer(const wchar_t* server)
{
    // The copy is made before locking, which keeps the work under the session lock to one
    // assignment.
    FGStr<wchar_t> copy(server);
    Guard guard(*this);
    m_strRedirectServerList = copy;
}

FGStr<wchar_t> FComSession::RedirectedServer() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strRedirectServerList;
}

void FComSession::ServerListFromRedirection()
{
    FGStr<wchar_t> list;
    {
        Guard guard(*this);
        // Without a redirection the current server list stays as it is.
        if (m_strRedirectServerList.isEmpty()) {
            return;
        }
        // The redirect text follows a fixed prefix: "host" becomes "10000-99999:host". The list is
        // built under the lock but handed to ServerList after its release.
        list = L"10000-99999:";
        list.append(FStrToken<wchar_t>(m_strRedirectServerList.c_str()));
    }
    ServerList(list.c_str());
}

FGStr<wchar_t> FComSession::Server() const
{
    return m_refPackager->Server();
}

FGStr<wchar_t> FComSession::ServerURL() const
{
    unsigned short port = m_refPackager->Port();
    int type = 0;
    // Without a known connection type there is no URL to build, and the result is empty.
    if (!LocalClientConnectionType(type)) {
        return FGStr<wchar_t>();
    }
    std::wstring url;
    if (type == 1) {
        port = port == 0 ? 5005 : port;
    } else if (type == 3) {
        url = L"http://";
    } else if (type == 2) {
        url = L"https://";
    }
    url += m_refPackager->Server().c_str();
    if (port != 0) {
        url += L":" + std::to_wstring(port);
    }
    return FGStr<wchar_t>(url.c_str());
}

bool FComSession::isOnline() const
{
    // A mask test, not a comparison: any state that shares a bit with StateConnected counts as
    // online here, while canSendData demands exactly StateOnline.
    return (static_cast<int32_t>(State()) & StateConnected) != 0;
}

namespace {

// Whole seconds and milliseconds are subtracted separately, so the millisecond part may be
// negative. From 10 s 900 ms to 12 s 100 ms gives 2000 + 100 - 900 = 1200.
int64_t millisBetween(const FTime& a, const FTime& b)
{
    return static_cast<int64_t>(a - b) * 1000 + static_cast<int64_t>(a.MilliSeconds()) -
           static_cast<int64_t>(b.MilliSeconds());
}

}  // namespace

int64_t FComSession::SessionTimeLocal() const
{
    const FTime now(true);
    Guard guard(const_cast<FComSession&>(*this));
    return millisBetween(now, m_dtJoinedLocal);
}

int64_t FComSession::SessionTime() const
{
    const FTime now(true);
    Guard guard(const_cast<FComSession&>(*this));
    // Adds the time between creation and joining to the time passed locally since joining: 5000 ms
    // and 2000 ms give 7000. The local clock is never compared with the creation time directly.
    return millisBetween(m_dtJoined, m_dtSessionCreated) + millisBetween(now, m_dtJoinedLocal);
}

void FComSession::setUpCommunication(int key, const TFValueBase<FTypeId>& value)
{
    // Without a transporter the value is dropped; it is not kept for one that is created later.
    if (FComTransporter* transporter = m_refPackager->Transporter()) {
        transporter->Properties().set(static_cast<FComTransporterProperty>(key), value);
    }
}

FComSession::ConnectionContextType FComSession::ConnectionContext() const
{
    return FComSessionFinder::ConnectionContext();
}

void FComSession::ConnectionContext(const ConnectionContextType& context)
{
    ConnectionContextType old;
    {
        Guard guard(*this);
        // The old context has to be read before it is replaced, or the configuration comparison
        // below would find no difference.
        old = FComSessionFinder::ConnectionContext();
    }
    FComSessionFinder::ConnectionContext(context);

    FComTransporterProxyDataValue proxy;
    {
        Guard guard(*this);
        proxy->strUser = context.ProxyUser();
        proxy->strPassword = context.ProxyPass();
    }
    // The context is already stored at this point, so returning early skips just the update of a
    // live transporter.
    if (!m_refPackager) {
        return;
    }
    FComTransporter* transporter = m_refPackager->Transporter();
    if (transporter == nullptr) {
        return;
    }
    transporter->Properties().set(PROPERTY_PROXY_DATA, proxy);
    const FGStr<wchar_t> config = context.HttpConfig();
    // Proxy data is set on every call, but the HTTP configuration command runs only when its text
    // differs from the old one.
    if (!(config == old.HttpConfig())) {
        // The pointer refers to a local string, which lives until this function returns.
        transporter->execute(FComTransporterHttp::CommandHttpConfig, const_cast<wchar_t*>(config.c_str()));
    }
}

FGStr<char> FComSession::Connector() const
{
    std::string text = m_refPackager->TransporterName().c_str();
    // The tunnel's connection type picks the suffix: 1 adds "/P2P", 2 adds "/Tunnel", and other
    // values leave the transporter name alone.
    const int type = m_refTunnel->getConnType();
    if (type == 1) {
        text += "/P2P";
    } else if (type == 2) {
        text += "/Tunnel";
    }
    return FGStr<char>(text.c_str());
}

FRef<FLogBook> FComSession::LogBook() const
{
    return getLogBook();
}

void FComSession::onLogBookDetached()
{
    FLoggable::onLogBookDetached();
    if (m_refPackager) {
        // Passing an empty reference makes the packager let go of the log book too. The packager
        // may not exist yet or any more, hence the test.
        m_refPackager->attachLogBook(FRef<FLogBook>());
    }
}

// ---------------------------------------------------------------------------
// Packager events, on the packager's and transporters' threads.

void FComSession::onPackagerConnecting(IFComPackager*)
{
    connectionChange(ConnectionConnecting, 0, Server());
}

void FComSession::onPackagerConnectionOpen(IFComPackager*)
{
    StateType state;
    {
        // The state is tested and changed in one locked step, and its earlier value is kept so
        // that the notifications can run without the lock.
        Guard guard(*this);
        state = m_eState;
        if (state == StateConnecting) {
            m_eState = StateConnected;
            m_ePrevState = StateConnecting;
        }
    }
    if (state != StateConnecting) {
        // The connected event that follows finds no state 8 and disconnects.
        logSession("Connection opened in state", static_cast<int>(state));
        return;
    }
    notifyStateChange(StateConnected);
    const FGStr<wchar_t> server = Server();
    onServerConnected(server.c_str());
}

void FComSession::onPackagerConnected(IFComPackager*)
{
    {
        FLogRecord record;
        record << "Changing state from connected to offline";
        addLogRecord(record);
    }
    // Read before the session lock: the packager locks itself.
    const FGStr<wchar_t> server = Server();
    bool connected;
    {
        Guard guard(*this);
        connected = m_eState == StateConnected;
        if (connected) {
            m_eState = StateOffline;
            m_ePrevState = StateConnected;
            // Set in the same locked step as the offline state, so a thread that sees this state
            // under the lock also finds the handshake marked as due.
            m_bHandshakeDue.store(true);
        }
    }
    if (!connected) {
        // A connected event in any other state means the opening step did not take place, so the
        // connection is closed again.
        disconnectServer();
        return;
    }
    notifyStateChange(StateOffline);
    {
        FLogRecord record;
        record << "Succeeded";
        addLogRecord(record);
    }
    connectionChange(ConnectionConnected, 0, server);
    // Comes last, after listeners have learned of both the offline state and the connection.
    onReadyToWork();
}

void FComSession::onPackagerConnectFailed(IFComPackager*, unsigned int)
{
    // Releasing the session data lets the permission manager go, which may
    // hold the session's last reference: then `self` is the last, and the
    // session ends after this event. Otherwise the event lets go at once, so
    // a holder that lets go on what follows still ends the session on its
    // own thread, where the end waits for this event.
    PackagerCallScope scope(this);
    FReference<FComSession> self = FReference<FComSession>::ifHeld(this);
    onSessionConnectionChange(ConnectionFailed, -1, nullptr);
    releaseSessionData();
    self.releaseUnlessLast();
    onServerDisconnected(true);
}

void FComSession::onPackagerConnectionFailure(IFComPackager* packager, unsigned int error)
{
    // The qualified name bypasses virtual dispatch: this event runs the handling of this class
    // even when a derived class overrides onPackagerConnectFailed.
    FComSession::onPackagerConnectFailed(packager, error);
}

void FComSession::onPackagerDisconnecting(IFComPackager*)
{
    onSessionConnectionChange(ConnectionDisconnecting, 0, nullptr);
}

void FComSession::onPackagerDisconnected(IFComPackager*, bool failure)
{
    // As when a connection fails; holders let go on the disconnected state.
    PackagerCallScope scope(this);
    FReference<FComSession> self = FReference<FComSession>::ifHeld(this);
    releaseSessionData();
    self.releaseUnlessLast();
    StateType old;
    {
        Guard guard(*this);
        old = m_eState;
        m_eState = StateDisconnected;
    }
    // A repeated disconnect event does not announce the state again, but the two calls below run
    // each time.
    if (old != StateDisconnected) {
        notifyStateChange(StateDisconnected);
    }
    onSessionConnectionChange(ConnectionDisconnected, failure ? -1 : 0, nullptr);
    onServerDisconnected(failure);
}

void FComSession::onPackagerReconnecting(IFComPackager*)
{
    // Read once, so both notifications name the same server.
    const FGStr<wchar_t> server = Server();
    connectionChange(ConnectionReconnecting, 0, server);
    onServerReconnecting(server.c_str());
}

void FComSession::onPackagerReconnected(IFComPackager*)
{
    onSessionConnectionChange(ConnectionReconnected, 0, nullptr);
    onServerReconnected();
}

void FComSession::onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty, bool& cancel)
{
    onServerAuthRequired(cancel);
}

void FComSession::onPackageSent(IFComPackager*, int) {}

void FComSession::onTransporterSent(IFComPackager*)
{
    // Runs the pass directly on the calling thread instead of waking the ready-to-send thread, so
    // services can refill the buffers as soon as the transporter has sent.
    notifyReadyToSend();
}

}  // namespace FSpace
