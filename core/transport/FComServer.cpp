/*
 * Runs a listening server on a thread of its own and turns each accepted TCP connection into a
 * transporter object. startServer clears the stop flag, stores the handler and starts the thread,
 * which passes through runThread into ThreadEntryPoint; there FComServerSocket binds, listens and
 * accepts until isStopping says so. Two locks divide the shared state: m_stopLock covers the stop
 * flag and the shutting and closing of the listener, the server's own lock covers the connection
 * list. The handler pointer and the running flag are atomics, read without either lock.
 */
#include "FComServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "CNSLog.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

}  // namespace

// ---------------------------------------------------------------------------
// FComServerTransporter

bool FComServerTransporter::connect(const wchar_t*, unsigned short) { return false; }

FComServerTransporter::~FComServerTransporter() { waitForDisconnection(); }

// ---------------------------------------------------------------------------
// FComServer

FComServer::FComServer() = default;

FComServer::~FComServer()
{
    // Cleared first, so that a connection created from here on finds no handler to register.
    m_pHandler.store(nullptr);
    const unsigned int pollMs = FComGetTransportTiming().serverPollMs;
    // This only waits and requests no stop: a server whose thread has not been told to stop keeps
    // the destructor here.
    while (isRunning()) {
        fSleepMs(pollMs);
    }
    // Released outside the lock: a connection's destructor joins its threads.
    FList<FRef<FComTransporter>> connections;
    {
        Lock guard(*this);
        connections = std::move(m_connections);
    }
    connections.removeAll();
}

bool FComServer::startThread()
{
    // Set before the thread exists. Set afterwards, it could overwrite the false that a
    // short-lived thread stores at its end, and isRunning would stay true.
    m_bRunning.store(true);
    m_thread.setRunning(true);
    const bool started =
        m_thread.execute(new FExecutor0V<void>(new FDelegator0V<FComServer>(this, &FComServer::runThread)));
    // Without this reset a failed start would look like a running server: startServer would refuse
    // each later try and the destructor would wait without end.
    if (!started) {
        m_bRunning.store(false);
    }
    return started;
}

void FComServer::runThread()
{
    ThreadEntryPoint();
    // Cleared last, after the stop hooks have returned, so whoever sees isRunning turn false knows
    // that no override of this object is still executing on the thread.
    m_bRunning.store(false);
}

bool FComServer::isRunning() { return m_bRunning.load(); }

void FComServer::ThreadEntryPoint()
{
    onServerStarted();
    onServerStopped();
}

void FComServer::onServerStarted() {}
void FComServer::onServerStopped() {}
void FComServer::onServerStartupFailed() {}
void FComServer::onConnect(FRef<FComTransporter>) {}

FGStr<wchar_t> FComServer::Host() const { return m_address.host; }

void FComServer::Host(const wchar_t* host) { m_address.host = host; }

void FComServer::Host(const char* host) { m_address.host = FGStr<wchar_t>(host); }

unsigned short FComServer::Port() const { return m_address.port; }

void FComServer::Port(unsigned short port) { m_address.port = port; }

bool FComServer::startServer(FComTransporterEventHandler* handler)
{
    if (isRunning()) {
        return false;
    }
    {
        // A request left from the previous run would end the new accept loop before its first
        // accept, so the flag is cleared before the thread starts.
        Lock guard(m_stopLock);
        m_bStopRequest = false;
    }
    m_pHandler.store(handler);
    // The thread of an earlier run has ended; release it before the next.
    m_thread.waitForThread();
    return startThread();
}

bool FComServer::stopServer()
{
    // FComServerSocket::stopServer calls this while it already holds m_stopLock, so the lock has
    // to let one thread take it twice.
    Lock guard(m_stopLock);
    if (m_bStopRequest) {
        return false;
    }
    m_bStopRequest = true;
    return true;
}

bool FComServer::isStopping()
{
    Lock guard(m_stopLock);
    return m_bStopRequest;
}

int FComServer::ConnectionCount()
{
    Lock guard(*this);
    return static_cast<int>(m_connections.getCount());
}

// Without a listener, FComServerTransporterSocket::connect reports EVENT_CONNECT_FAILED instead of
// accepting.
FComSocket* FComServer::getNativeConnection() { return nullptr; }

// ---------------------------------------------------------------------------
// FComServerSocket

FComServerSocket::FComServerSocket(int receiveTimeout, int sendTimeout)
    : m_iReceiveTimeout(receiveTimeout), m_iSendTimeout(sendTimeout)
{
}

// A server still running here would accept on a listening socket that is
// about to close, from a thread that outlives this object: stop it first.
FComServerSocket::~FComServerSocket()
{
    if (isRunning()) {
        stopServer();
        const unsigned int pollMs = FComGetTransportTiming().serverPollMs;
        // The wait has to happen here and not just in the base destructor: the thread uses
        // m_listener and this class's overrides, which no longer exist once ~FComServer runs.
        while (isRunning()) {
            fSleepMs(pollMs);
        }
    }
    Lock guard(m_stopLock);
    m_listener.close();
}

void FComServerSocket::onConnect(FRef<FComTransporter>) {}

FComSocket* FComServerSocket::getNativeConnection() { return &m_listener; }

void FComServerSocket::setNoCloseConnectionsOnStop(bool noClose) { m_bNoCloseOnStop.store(noClose); }

// The stop lock orders the shutdown against the close at the end of the
// accept loop, so a shutdown never reaches a reused descriptor number.
bool FComServerSocket::stopServer()
{
    Lock guard(m_stopLock);
    const bool first = FComServer::stopServer();
    // Flag and shutdown share one hold of the lock. The accept loop that the shutdown wakes asks
    // isStopping, waits for the lock and then sees the request. Repeated calls shut down again,
    // which does no harm.
    m_listener.shutdown();
    return first;
}

void FComServerSocket::ThreadEntryPoint()
{
    const FGStr<wchar_t> host = Host();
    if (!m_listener.bind(host.str(), Port()) || !m_listener.listen()) {
        {
            Lock guard(m_stopLock);
            m_listener.close();
        }
        // On this path neither onServerStarted nor onServerStopped is called; this hook is the
        // sole notice.
        onServerStartupFailed();
        return;
    }
    onServerStarted();
    bool starved = false;
    while (!isStopping()) {
        auto* connection = new FComServerTransporterSocket(m_iReceiveTimeout, m_iSendTimeout);
        // Registered before the accept, so the handler is already in place for events raised
        // inside connect.
        if (FComTransporterEventHandler* handler = m_pHandler.load()) {
            connection->registerHandler(handler);
        }
        if (!connection->connect(this)) {
            // Read before the delete below. No FRef holds the object yet, so it is deleted
            // directly.
            const int cause = connection->AcceptError();
            connection->unregisterHandler(nullptr);
            delete connection;
            if (FComAcceptLacksResources(cause)) {
                // Logs once per run of shortages: three failures in a row, one success and another
                // failure give two log lines.
                if (!starved) {
                    CNSLog("FComServerSocket: accept failed: %d, trying again after a pause", cause);
                }
                starved = true;
                pauseBeforeNextAccept();
            }
            continue;
        }
        starved = false;
        FRef<FComTransporter> reference(static_cast<FComTransporter*>(connection));
        // Called on the server thread without the server lock and before the list gains the entry:
        // an override may call ConnectionCount, which does not include this connection yet, and
        // the next accept waits until it returns.
        onConnect(reference);
        Lock guard(*this);
        m_connections.add(reference);
    }
    {
        Lock guard(m_stopLock);
        m_listener.close();
    }
    {
        Lock guard(*this);
        const bool noClose = m_bNoCloseOnStop.load();
        for (long i = 0; i < m_connections.getCount(); ++i) {
            // Comes before the disconnect and applies to kept connections too; noClose spares them
            // the disconnect only. The references stay in the list until the server is destroyed.
            m_connections[i]->unregisterHandler(nullptr);
            if (!noClose) {
                m_connections[i]->disconnect();
            }
        }
    }
    onServerStopped();
}

void FComServerSocket::pauseBeforeNextAccept()
{
    const FComTransportTiming timing = FComGetTransportTiming();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.acceptRetryMs);
    // Sleeps in short steps to notice a stop early. With acceptRetryMs 100 and serverPollMs 20 the
    // step is 20 ms, with serverPollMs 500 it is 100 ms; the floor of 1 avoids a loop of
    // zero-length sleeps.
    const unsigned int step = std::max(1u, std::min(timing.serverPollMs, timing.acceptRetryMs));
    while (!isStopping() && std::chrono::steady_clock::now() < end) {
        fSleepMs(step);
    }
}

// ---------------------------------------------------------------------------
// FComServerTransporterSocket

FComServerTransporterSocket::FComServerTransporterSocket(int receiveTimeout, int sendTimeout)
    : FComTransporterBase(), FComServerTransporter(), FComTransporterSocket(true, receiveTimeout, sendTimeout)
{
}

FComServerTransporterSocket::~FComServerTransporterSocket() { waitForDisconnection(); }

FGStr<char> FComServerTransporterSocket::Name() const { return FGStr<char>("TCP Server"); }

// The new object gets time-outs of 30 seconds, whatever this one uses, and starts without a
// connection.
FComTransporter* FComServerTransporterSocket::clone() const { return new FComServerTransporterSocket(30, 30); }

bool FComServerTransporterSocket::connect(const wchar_t*, unsigned short) { return false; }

bool FComServerTransporterSocket::connect(FComServer* server)
{
    FComSocket* listener = server != nullptr ? server->getNativeConnection() : nullptr;
    if (listener == nullptr) {
        updateState(STATE_CONNECTING, STATE_DISCONNECTING, STATE_DISCONNECTED, STATE_DISCONNECTED);
        FComTransporterEvent event(EVENT_CONNECT_FAILED, 1, 0);
        raiseEvent(this, event);
        return false;
    }
    if (!m_socket.accept(listener)) {
        // Saved at once, because updateState may make calls that change errno.
        m_iAcceptError = errno;
        updateState(STATE_DISCONNECTING, STATE_DISCONNECTED, STATE_DISCONNECTED);
        return false;
    }
    {
        const FGStr<wchar_t> peer = m_socket.Host();
        const unsigned short port = m_socket.Port();
        Lock guard(*this);
        m_strServer = peer;
        m_usPort = port;
    }
    // The peer's host and port are stored before the state changes, so code that sees the
    // connected state finds them filled in.
    updateState(STATE_DISCONNECTED, STATE_CONNECTED);
    m_socket.setRecvTimeout(m_iReceiveTimeout);
    m_socket.setSendTimeout(m_iSendTimeout);
    m_socket.setNoDelay(true);
    return true;
}

int FComServerTransporterSocket::thread_connect(unsigned int&) { throw FNotImplementedException(); }

int FComServerTransporterSocket::thread_send(unsigned int& error) { return FComTransporterSocket::thread_send(error); }

int FComServerTransporterSocket::thread_event(unsigned int& error) { return FComTransporterSocket::thread_event(error); }

int FComServerTransporterSocket::thread_prepare_disconnect() { return FComTransporterSocket::thread_prepare_disconnect(); }

int FComServerTransporterSocket::thread_disconnect() { return FComTransporterSocket::thread_disconnect(); }

int FComServerTransporterSocket::execute(int code, void* data) { return FComTransporterSocket::execute(code, data); }

}  // namespace FSpace
