#pragma once

#include <atomic>

#include "FComSocket.h"
#include "FComTransporterTcp.h"
#include "FTypeContainer.h"
#include "FTypeThread.h"

namespace FSpace {

// A local address: host (none: every local address) and port.
template <class C, class P>
struct TFComTerminal {
    FGStr<C> host;
    P port = 0;
};

class FComServer;

// The transporter of one accepted connection.
class FComServerTransporter : public virtual FComTransporterBase {
public:
    // Accepts one connection from the server's listening socket.
    virtual bool connect(FComServer* server) = 0;
    // An accepted connection never connects outward: refused.
    bool connect(const wchar_t* server, unsigned short port) override;
    ~FComServerTransporter() override;
};

// A listening server that runs on a thread of its own and hands out its
// accepted connections as transporters. Host and port are configuration:
// set them before startServer. The owner stops a running server before it
// destroys it, and never destroys it on the server thread.
class FComServer : public FInlineThread<FComServer>, public FThreadLock_T<pthread_mutex_t> {
public:
    FComServer();
    ~FComServer() override;

    // Running from startThread until ThreadEntryPoint has returned.
    bool startThread() override;
    bool isRunning() override;
    void ThreadEntryPoint() override;
    virtual void onServerStarted();
    virtual void onServerStopped();
    virtual void onServerStartupFailed();
    virtual void onConnect(FRef<FComTransporter> connection);
    virtual FGStr<wchar_t> Host() const;
    virtual void Host(const wchar_t* host);
    // Each byte becomes one wide character of the same value.
    virtual void Host(const char* host);
    virtual unsigned short Port() const;
    virtual void Port(unsigned short port);
    // False while the server thread runs. The handler (none allowed) is
    // registered on every accepted connection; it is not owned.
    virtual bool startServer(FComTransporterEventHandler* handler);
    // True for the first call after a start.
    virtual bool stopServer();
    virtual bool isStopping();
    virtual int ConnectionCount();
    virtual FComSocket* getNativeConnection();

protected:
    void runThread();

    TFComTerminal<wchar_t, unsigned short> m_address;
    bool m_bStopRequest GUARDED_BY(m_stopLock) = false;
    mutable FThreadLock_T<pthread_mutex_t> m_stopLock;
    FList<FRef<FComTransporter>> m_connections GUARDED_BY(this);  // the server lock
    std::atomic<FComTransporterEventHandler*> m_pHandler{nullptr};
    std::atomic<bool> m_bRunning{false};
};

// The TCP server: binds, listens and accepts one connection after the other.
class FComServerSocket : public virtual FComServer {
public:
    // The time-outs (seconds) that accepted connections get.
    FComServerSocket(int receiveTimeout, int sendTimeout);
    ~FComServerSocket() override;

    void onConnect(FRef<FComTransporter> connection) override;
    void ThreadEntryPoint() override;
    FComSocket* getNativeConnection() override;
    // Also shuts the listening socket down, which wakes a blocked accept.
    bool stopServer() override;
    // When true, stopping leaves the kept connections connected.
    void setNoCloseConnectionsOnStop(bool noClose);

protected:
    // After an accept that found no descriptor or memory: the pause of the
    // timing profile, cut short by a stop.
    void pauseBeforeNextAccept();

    FComSocket m_listener;
    // Read afresh for every accepted connection.
    int m_iReceiveTimeout;
    int m_iSendTimeout;
    std::atomic<bool> m_bNoCloseOnStop{false};
};

// An accepted TCP connection ("TCP Server"). Connected once accepted; its
// user registers for its events and starts receiving and sending.
class FComServerTransporterSocket : public FComServerTransporter, public FComTransporterSocket {
public:
    FComServerTransporterSocket(int receiveTimeout, int sendTimeout);
    ~FComServerTransporterSocket() override;

    FGStr<char> Name() const override;
    FComTransporter* clone() const override;
    bool connect(FComServer* server) override;
    bool connect(const wchar_t* server, unsigned short port) override;
    // Never runs: throws FNotImplementedException.
    int thread_connect(unsigned int& error) override;
    int thread_send(unsigned int& error) override;
    int thread_event(unsigned int& error) override;
    int thread_prepare_disconnect() override;
    int thread_disconnect() override;
    int execute(int code, void* data) override;
    // errno of the last accept that failed; 0 when none has.
    int AcceptError() const { return m_iAcceptError; }

private:
    int m_iAcceptError = 0;
};

}  // namespace FSpace
