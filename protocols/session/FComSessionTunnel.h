#pragma once

// The session's tunnel: ordered, confirmed packets between the clients of a
// session, over a fast-tunnel relay, a direct link between two clients, or
// forwarded through the session server as channel data on channel 5009.
//
// Threads: any member may be called from any thread. The tunnel lock
// (recursive) guards the queue, the numbering, the client records, the
// receive buffers, pendingBytes, the resend bookkeeping and the transporter
// reference. DataForwarding is raised under the tunnel lock (the session's
// handler then takes the session lock: tunnel lock first); DataReceived,
// ReadyToSend and ConnectionBroken are raised with no tunnel lock held
// (ReadyToSend on the keep-alive thread when the transporter reported the
// bytes sent from inside a send made under the tunnel lock).
// Transporters are registered and unregistered with no tunnel lock held, since
// unregistering waits for their callbacks in progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FComTransporter.h"
#include "FLog.h"
#include "FTypeBinary.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeStream.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

// Largest tunnel packet (header included) taken from a peer: the environment
// variable "KMO_TUNNEL_PACKET_MAX_LENGTH" (decimal bytes, at least 32), else
// 64 MiB; a set value (0 restores the default) takes precedence.
inline constexpr uint32_t FComTunnelPacketDefaultMaxLength = 64u * 1024u * 1024u;
uint32_t FComGetTunnelPacketMaxLength();
void FComSetTunnelPacketMaxLength(uint32_t length);
// Most bytes of unconfirmed packets a tunnel keeps for resending:
// "KMO_TUNNEL_QUEUE_MAX_LENGTH", else 256 MiB; past it the oldest go.
inline constexpr uint64_t FComTunnelQueueDefaultMaxLength = 256ull * 1024ull * 1024ull;
uint64_t FComGetTunnelQueueMaxLength();
void FComSetTunnelQueueMaxLength(uint64_t length);

// The tunnel's periods and waits; tests shorten them.
struct FComSessionTunnelTiming {
    unsigned int keepAliveMs = 3000;
    unsigned int resendThrottleMs = 10000;
    // Socket time-outs (seconds) of the fast tunnel and of the direct link.
    int fastTunnelSocketTimeoutSec = 30;
    int directSocketTimeoutSec = 15;
};

class FComSessionTunnel : public FThreadLock_T<pthread_mutex_t>,
                          public FEventInterfaceHandler<FComTransporterEventInterface>,
                          public FLoggable {
public:
    static constexpr int iTunnelChannelId = 5009;
    static constexpr int iTunnelSendPriority = 6;
    static constexpr uint32_t PacketMagic = 0xFADEAF92u;
    static constexpr uint32_t RequestMagic = 0xFADEAF90u;
    static constexpr uint32_t ReplyMagic = 0xFADEAF91u;
    static constexpr uint32_t DirectMagic = 0xFADEAF98u;
    static constexpr long HeaderSize = 32;
    static constexpr long RequestSize = 28;
    static constexpr long ReplySize = 8;
    static constexpr long DirectRecordSize = 12;
    static constexpr int32_t ConfirmThreshold = 40960;
    static constexpr int32_t ResendCycle = 20;

    enum TunnelPacketType : uint32_t { Reliable = 1, Empty = 3, Confirmation = 4, ResendRequest = 7 };

    // The 32-byte packet header; integers little-endian on the wire.
    struct TunnelPacketHeader {
        uint32_t magic = PacketMagic;
        uint32_t length = HeaderSize;
        uint32_t type = 0;
        int32_t packetId = 0;
        int32_t sender = 0;
        int32_t target = 0;
        int32_t channel = 0;
        uint8_t encrypted = 0;

        void write(unsigned char* out) const;
        static TunnelPacketHeader read(const unsigned char* in);
    };
    // The 28-byte request to a tunnel relay and the 8-byte reply.
    static void writeTunnelRequest(unsigned char* out, const FGUID& conversation, int32_t clientId);
    static void writeTunnelReply(unsigned char* out, uint32_t magic, int32_t status);
    // The 12-byte direct-link record; request 1 from the connecting side.
    static void writeDirectRecord(unsigned char* out, int32_t sessionId, bool request);

    struct DataReceivedArg {
        const unsigned char* data = nullptr;
        int64_t length = 0;
        int32_t channelId = 0;
        int32_t clientId = 0;
        // The path the packet came by (a ConnType). Only the server names a
        // sender it vouches for: on a relay or a direct link, clientId is the
        // packet's own claim (every participant holds the session key, and
        // the direct link's handshake carries only the session id), so the
        // sender is proven only when the server forwarded the packet.
        int32_t path = 0;
        bool proven = false;
    };
    struct DataForwardingArg {
        const unsigned char* data = nullptr;
        int64_t length = 0;
    };
    struct ReadyToSendArg {};
    struct ConnectionBrokenArg {
        int32_t connectionType = 0;
        int32_t errorCode = 0;
    };

    using Timing = FComSessionTunnelTiming;

    FComSessionTunnel();
    explicit FComSessionTunnel(const Timing& timing);
    FComSessionTunnel(const FComSessionTunnel&) = delete;
    FComSessionTunnel& operator=(const FComSessionTunnel&) = delete;
    ~FComSessionTunnel() override;

    FEvent<FComSessionTunnel, DataReceivedArg> DataReceived{true};
    FEvent<FComSessionTunnel, ReadyToSendArg> ReadyToSend{true};
    FEvent<FComSessionTunnel, DataForwardingArg> DataForwarding{true};
    FEvent<FComSessionTunnel, ConnectionBrokenArg> ConnectionBroken{true};

    // --- Client-to-client streams and the fast tunnel -----------------------
    using Stream = FStream<unsigned char, TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>>;
    // What the tunnel encrypts its payloads with and decrypts them with
    // (a fresh clone per packet); empty: no client-to-client encryption.
    virtual void setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder);
    FRef<Stream> Encryptor() const;
    FRef<Stream> Decryptor() const;
    // Starts a fast-tunnel connection; false when the connect could not start.
    virtual bool connectFastTunnel(const wchar_t* host, unsigned short port);
    // Starts it and waits at most timeoutMs for the relay's acceptance. Blocks.
    virtual bool connectFastTunnel(const wchar_t* host, unsigned short port, unsigned int timeoutMs);
    // Ends the wait of the timed connect at once, unconnected, and refuses
    // every later one: for the owner's teardown, which joins the waiter.
    virtual void cancelFastTunnel();
    // Whether tunnel data travel through the server as session channel data.
    // Switching on drops the transporter; numbering runs on across changes.
    virtual void setDataForwarding(bool forwarding);
    bool isDataForwarding() const;

    enum ConnType : int32_t { ConnNone = 0, ConnDirect = 1, ConnTunnel = 2, ConnForwarding = 3 };
    virtual int getConnType() const;

    virtual void setSessionId(int sessionId);
    virtual void setClientId(int clientId);
    virtual void setConversationGUID(const FGUID& guid);

    int SessionId() const;
    int ClientId() const;
    FGUID ConversationGUID() const;

    // --- Packets ---------------------------------------------------------------
    // Builds and sends one packet; false only for a confirmation or resend
    // request to a client that left. A reliable packet stays queued until
    // every client confirmed it, whatever the path reported.
    virtual bool sendData(int targetClientId, int channelId, const void* data, long length, TunnelPacketType type);
    // A transporter is set, its send queue is empty and nothing is pending.
    bool isReadyToSend() const;
    // Resends from the oldest packet some client has not confirmed.
    void resendAllUnconfirmed();
    // Drops what the tunnel keeps for a participant that left.
    virtual void onClientLeft(int clientId);
    // Tunnel bytes that arrived as session channel data from a participant;
    // dropped while forwarding is off.
    virtual void onSessionData(int clientId, const void* data, long length);

    // --- Direct peer link ----------------------------------------------------
    // The numeric IPv4 addresses the listening side takes a connection from
    // (the peer's internal and external address); none: any.
    void setDirectPeerAddresses(const std::vector<FGStr<char>>& addresses);
    // Listening side: takes one connection on the port from an allowed
    // address within timeoutMs, then waits timeoutMs for its request. True
    // when the link carries the data. Blocks.
    virtual bool tryDirectConnection(unsigned short port, unsigned int timeoutMs);
    // Connecting side: to host and port within timeoutMs, then its reply. Blocks.
    virtual bool tryDirectConnection(const wchar_t* host, unsigned short port, unsigned int timeoutMs);
    // Ends an established direct link; nothing without one.
    virtual void closeDirectConnection();

    // --- Inspection for tests and traces ---------------------------------------
    long UnconfirmedCount() const;
    int64_t UnconfirmedBytes() const;
    int LastPacketId() const;
    int LastReceivedId(int clientId) const;
    int LastConfirmedId(int clientId) const;
    FRef<FComTransporter> Transporter() const;

    // Transporter callbacks.
    void onTransporterConnecting(FComTransporter*) override {}
    void onTransporterConnected(FComTransporter* transporter) override;
    void onTransporterConnectFailed(FComTransporter* transporter, unsigned int error) override;
    void onTransporterClosing(FComTransporter*) override {}
    void onTransporterClosed(FComTransporter* transporter) override;
    void onTransporterRequiresData(FComTransporter*, int, bool&) override {}
    void onTransporterReconnecting(FComTransporter*) override {}
    void onTransporterReconnected(FComTransporter*) override {}
    void onTransporterStopReceiving(FComTransporter*) override {}
    void onTransporterStopSending(FComTransporter*) override {}
    void onTransporterSendError(FComTransporter* transporter, unsigned int error) override;
    void onTransporterReceiveError(FComTransporter* transporter, unsigned int error) override;
    void onTransmissionQueued(FComTransporter*, unsigned int) override {}
    void onTransmissionSent(FComTransporter* transporter, unsigned int size) override;
    void onTransmissionReceived(FComTransporter* transporter, unsigned int size) override;

protected:
    // The fast tunnel's socket: TCP with the fast-tunnel time-outs.
    virtual FRef<FComTransporter> makeFastTunnelTransporter();
    // Makes t the socket whose bytes are the direct-link handshake (empty:
    // none); it reports to the tunnel while set.
    void watchDirectTransporter(FRef<FComTransporter> t);
    // Installs t (empty: none) as the path's transporter; the old one stops
    // reporting and is released later, never on its own thread.
    void setTransporter(FRef<FComTransporter> t);
    // Parses bytes from the transporter (source 0) or forwarded by a client.
    void onTunnelDataReceived(int source, const unsigned char* data, long length);

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
    using Buffer = FFIFOBuffer<unsigned char, 4096, FThreadPseudoLock_T<pthread_mutex_t>>;

    struct ClientInfo {
        bool left = false;
        int32_t clientId = 0;
        int32_t lastReceivedId = 0;
        int32_t lastConfirmedId = 0;
        int32_t unconfirmedBytes = 0;
        int32_t gapCount = 0;
        // Forwarded bytes not yet parsed; corrupt: later ones are dropped.
        Buffer receiveBuffer;
        bool corrupt = false;
    };
    struct DataNotification {
        int32_t clientId = 0;
        int32_t channelId = 0;
        int32_t path = 0;
        std::vector<unsigned char> data;
    };
    struct Queued {
        int32_t id = 0;
        std::vector<unsigned char> packet;
    };
    // A latched event: stays set until cleared.
    struct Latch {
        std::mutex mutex;
        std::condition_variable changed;
        bool set = false;
        void raise();
        void clear();
        bool wait(unsigned int ms);
    };

    // Payloads never reach the log: only counts, ids and names.
    template <class... Values>
    void log(const char* message, Values... values)
    {
        FLogRecord record;
        record << "Tunnel" << message;
        ((void)(record << values), ...);
        addLogRecord(record);
    }

    ClientInfo* clientInfoLocked(int clientId, bool create);
    bool sendToTransporterLocked(const unsigned char* bytes, long count);
    void onConfirmationReceivedLocked(int clientId, int packetId);
    void removeConfirmedLocked();
    void resendFromLocked(int first);
    void enqueueLocked(int32_t id, const unsigned char* packet, long count);
    void keepAliveThread();
    // Disconnects t and keeps it until a later release off its own thread.
    void retire(FRef<FComTransporter> t, bool disconnect);
    void releaseRetired();
    void handleDirectData(FComTransporter* transporter);
    bool installDirect(FRef<FComTransporter> socket);

    const Timing m_timing;
    FRef<Stream> m_refEncryptor;
    FRef<Stream> m_refDecryptor;
    bool m_bForwarding = false;
    int m_sessionId = 0;
    int m_clientId = 0;
    FGUID m_conversationGuid;

    std::vector<Queued> m_unconfirmed;  // oldest first
    int64_t m_unconfirmedBytes = 0;
    int32_t m_lastPacketId = 0;
    std::map<int, std::unique_ptr<ClientInfo>> m_clients;
    int32_t m_lastResendFrom = 0;
    std::chrono::steady_clock::time_point m_lastResendTime;
    Buffer m_receiveBuffer;
    bool m_bStreamCorrupt = false;
    bool m_bPlainRefusedLogged = false;
    bool m_bOwnSenderLogged = false;
    FRef<FComTransporter> m_refTransporter;
    std::atomic<bool> m_bConnecting{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bFastTunnelCancelled{false};
    bool m_bDirectConnection = false;
    int64_t m_pendingBytes = 0;

    Latch m_replyEvent;
    Latch m_connectedEvent;
    Latch m_handshakeEvent;
    FRef<FComTransporter> m_refDirectTransporter;
    // Its one handshake record was taken: what follows is tunnel packets.
    bool m_bDirectRecordTaken = false;
    std::vector<FGStr<char>> m_directPeers;

    // Serialises taking bytes from the transporter (or the direct handshake
    // socket) and parsing them, so that two callbacks never reorder a stream
    // nor both take a handshake record. Taken before the tunnel lock.
    std::mutex m_receiveGate;

    std::mutex m_retiredLock;
    std::vector<FRef<FComTransporter>> m_retired;

    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    bool m_bStop = false;
    // ReadyToSend owed from a send made under the tunnel lock; the
    // keep-alive thread raises it.
    bool m_bReadyPending = false;
    std::thread m_keepAlive;
};

}  // namespace FSpace
