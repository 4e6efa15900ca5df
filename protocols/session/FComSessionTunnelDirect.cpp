// The direct link between the two clients of a two-party session: a one-shot
// listener on client 1, a connecting socket on client 2, and the 12-byte
// record each side proves the session with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "FComServer.h"
#include "FComSessionTunnel.h"
#include "FComTransporterTcp.h"

namespace FSpace {

namespace {

uint32_t readU32(const unsigned char* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}

// Takes one connection, only from an allowed numeric IPv4 address (read with
// getpeername, never a name the peer's DNS chooses); others are closed at once.
class DirectConnectionServer : public FComServerSocket {
public:
    DirectConnectionServer(int timeoutSec, std::vector<FGStr<char>> allowed)
        : FComServer(), FComServerSocket(timeoutSec, timeoutSec), m_allowed(std::move(allowed))
    {
    }
    ~DirectConnectionServer() override
    {
        stopServer();
        const unsigned int pollMs = FComGetTransportTiming().serverPollMs;
        while (isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        }
    }

    FRef<FComTransporter> acceptTransporter(unsigned short port, unsigned int timeoutMs)
    {
        Port(port);
        if (!startServer(nullptr)) {
            return FRef<FComTransporter>();
        }
        FRef<FComTransporter> result;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_accepted || m_failed; });
            result = m_connection;
        }
        setNoCloseConnectionsOnStop(true);
        stopServer();
        return result;
    }

    void onConnect(FRef<FComTransporter> connection) override
    {
        if (!allowed(connection.get())) {
            connection->disconnect();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_accepted) {
                // The first one is in its handshake; later ones are not used.
                connection->disconnect();
                return;
            }
            m_connection = connection;
            m_accepted = true;
        }
        m_changed.notify_all();
    }

    void onServerStartupFailed() override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_failed = true;
        }
        m_changed.notify_all();
    }

private:
    bool allowed(FComTransporter* connection) const
    {
        if (m_allowed.empty()) {
            return true;
        }
        auto* socket = dynamic_cast<FComTransporterSocket*>(connection);
        if (socket == nullptr) {
            return false;
        }
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        if (getpeername(socket->Descriptor(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET) {
            return false;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        for (const FGStr<char>& address : m_allowed) {
            if (std::strcmp(address.c_str(), text) == 0) {
                return true;
            }
        }
        return false;
    }

    const std::vector<FGStr<char>> m_allowed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    FRef<FComTransporter> m_connection;
    bool m_accepted = false;
    bool m_failed = false;
};

}  // namespace

void FComSessionTunnel::watchDirectTransporter(FRef<FComTransporter> t)
{
    FRef<FComTransporter> old;
    {
        Guard guard(*this);
        old = m_refDirectTransporter;
        m_refDirectTransporter = t;
        m_bDirectRecordTaken = false;
    }
    if (old) {
        old->unregisterEventHandler(this);
    }
    if (t) {
        t->registerEventHandler(this);
    }
}

void FComSessionTunnel::handleDirectData(FComTransporter* transporter)
{
    log("Direct connection data received", transporter->Name());
    // One record per attempt. The gate keeps a second callback (or the
    // listener's own look at the queue) from taking bytes while the first
    // decides.
    std::lock_guard<std::mutex> gate(m_receiveGate);
    {
        Guard guard(*this);
        if (m_refDirectTransporter.get() != transporter || m_bDirectRecordTaken) {
            return;
        }
    }
    // Taken once a whole record waits; what follows stays queued for the
    // tunnel once the socket carries its packets.
    if (transporter->ReceiveQueueSize() < DirectRecordSize) {
        return;
    }
    log("Direct connection: Byte size match");
    unsigned char* bytes = nullptr;
    const long got = transporter->receive(bytes, DirectRecordSize);
    std::unique_ptr<unsigned char[]> owned(bytes);
    if (got != DirectRecordSize) {
        return;
    }
    const bool magic = readU32(bytes) == DirectMagic;
    const int32_t session = static_cast<int32_t>(readU32(bytes + 4));
    if (magic) {
        log("Direct connection: Signature match");
    }
    const bool sessionMatch = session == SessionId();
    if (sessionMatch) {
        log("Direct connection: Session ID match", session);
    }
    if (!magic || !sessionMatch) {
        return;
    }
    {
        // The peer may send tunnel packets as soon as it has our reply (or
        // as soon as it sent its own): from here on the socket's bytes are
        // no handshake. They wait in its queue until installDirect makes it
        // the transporter.
        Guard guard(*this);
        if (m_refDirectTransporter.get() != transporter || m_bDirectRecordTaken) {
            return;
        }
        m_bDirectRecordTaken = true;
    }
    if (bytes[8] != 0) {
        log("Direct connection: Request, send reply");
        unsigned char reply[DirectRecordSize];
        writeDirectRecord(reply, session, false);
        transporter->send(reply, DirectRecordSize);
    }
    m_handshakeEvent.raise();
}

bool FComSessionTunnel::installDirect(FRef<FComTransporter> socket)
{
    // It keeps reporting to the tunnel: from here on as its transporter.
    FRef<FComTransporter> old;
    {
        Guard guard(*this);
        m_refDirectTransporter = FRef<FComTransporter>();
        old = m_refTransporter;
        m_refTransporter = socket;
        m_pendingBytes = 0;
        m_receiveBuffer.clear();
        m_bStreamCorrupt = false;
        m_bPlainRefusedLogged = false;
        m_bDirectConnection = true;
    }
    if (old) {
        log("Removing transporter", old->Name());
        old->unregisterEventHandler(this);
        retire(old, false);
    }
    log("Setting transporter", socket->Name());
    log("Direct connection established.");
    // Tunnel packets that came with or after the handshake wait in the socket.
    if (socket->ReceiveQueueSize() > 0) {
        onTransmissionReceived(socket.get(), 0);
    }
    return true;
}

bool FComSessionTunnel::tryDirectConnection(const wchar_t* host, unsigned short port, unsigned int timeoutMs)
{
    log("Trying direct connection as client", host, port, timeoutMs);
    FRef<FComTransporter> socket(
        new FComTransporterSocket(true, m_timing.directSocketTimeoutSec, m_timing.directSocketTimeoutSec));
    {
        Guard guard(*this);
        m_refDirectTransporter = socket;
        m_bDirectRecordTaken = false;
    }
    m_connectedEvent.clear();
    m_handshakeEvent.clear();
    socket->registerEventHandler(this);
    auto fail = [&] {
        {
            Guard guard(*this);
            m_refDirectTransporter = FRef<FComTransporter>();
        }
        socket->unregisterEventHandler(this);
        log("Direct connection failed.");
        retire(socket, true);
        return false;
    };
    if (!socket->connect(host, port)) {
        return fail();
    }
    m_connectedEvent.wait(timeoutMs);
    if (socket->State() != FComTransporter::STATE_CONNECTED) {
        return fail();
    }
    log("Direct connection: Connected. Sending handshake.");
    unsigned char request[DirectRecordSize];
    writeDirectRecord(request, SessionId(), true);
    if (!socket->send(request, DirectRecordSize)) {
        return fail();
    }
    if (!m_handshakeEvent.wait(timeoutMs)) {
        return fail();
    }
    log("Direct connection: Handshake reply received.");
    return installDirect(socket);
}

void FComSessionTunnel::setDirectPeerAddresses(const std::vector<FGStr<char>>& addresses)
{
    Guard guard(*this);
    m_directPeers = addresses;
}

bool FComSessionTunnel::tryDirectConnection(unsigned short port, unsigned int timeoutMs)
{
    log("Trying direct connection as server.", port, timeoutMs);
    std::vector<FGStr<char>> allowedPeers;
    {
        Guard guard(*this);
        allowedPeers = m_directPeers;
    }
    FRef<FComTransporter> connection;
    {
        DirectConnectionServer server(m_timing.directSocketTimeoutSec, allowedPeers);
        connection = server.acceptTransporter(port, timeoutMs);
    }
    if (!connection) {
        log("Direct connection failed.");
        return false;
    }
    log("Direct connection: Incoming connection accepted. Reading.");
    m_handshakeEvent.clear();
    {
        Guard guard(*this);
        m_refDirectTransporter = connection;
        m_bDirectRecordTaken = false;
    }
    connection->registerEventHandler(this);
    connection->startReceiving();
    connection->startSending();
    // A request that came before we listened waits in the socket.
    if (connection->ReceiveQueueSize() >= DirectRecordSize) {
        handleDirectData(connection.get());
    }
    if (!m_handshakeEvent.wait(timeoutMs)) {
        {
            Guard guard(*this);
            m_refDirectTransporter = FRef<FComTransporter>();
        }
        connection->unregisterEventHandler(this);
        log("Direct connection failed.");
        retire(connection, true);
        return false;
    }
    log("Direct connection: Handshake received.");
    return installDirect(connection);
}

void FComSessionTunnel::closeDirectConnection()
{
    FRef<FComTransporter> t;
    {
        Guard guard(*this);
        if (m_bDirectConnection) {
            t = m_refTransporter;
        }
    }
    if (t && t->State() == FComTransporter::STATE_CONNECTED) {
        log("Closing direct connection");
        t->disconnect();
    }
}

}  // namespace FSpace
