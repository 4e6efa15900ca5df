#pragma once

// The session's tunnel: the fast tunnel, the direct peer link and data
// forwarding through the server. Here: its four events, its log book and the
// values its setters store; the network work arrives with its own change.
// Every operation is virtual so that tests can record what the session asks.
//
// Threads: any. The stored values are guarded by the tunnel lock; events are
// raised on the tunnel's threads with no tunnel lock held.

#include <cstdint>

#include "FLog.h"
#include "FTypeBinary.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeStream.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSessionTunnel : public FLoggable {
public:
    static constexpr int iTunnelChannelId = 5009;

    struct DataReceivedArg {
        const unsigned char* data = nullptr;
        int64_t length = 0;
        int32_t channelId = 0;
        int32_t clientId = 0;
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

    FComSessionTunnel() = default;
    FComSessionTunnel(const FComSessionTunnel&) = delete;
    FComSessionTunnel& operator=(const FComSessionTunnel&) = delete;
    ~FComSessionTunnel() override = default;

    FEvent<FComSessionTunnel, DataReceivedArg> DataReceived{true};
    FEvent<FComSessionTunnel, ReadyToSendArg> ReadyToSend{true};
    FEvent<FComSessionTunnel, DataForwardingArg> DataForwarding{true};
    FEvent<FComSessionTunnel, ConnectionBrokenArg> ConnectionBroken{true};

    // --- Client-to-client streams and the fast tunnel -----------------------
    using Stream = FStream<unsigned char, TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>>;
    // What the tunnel encrypts its data with and decrypts it with; empty
    // references: no client-to-client encryption.
    virtual void setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder);
    FRef<Stream> Encryptor() const;
    FRef<Stream> Decryptor() const;
    // Connects to a fast-tunnel server and waits at most timeoutMs for its
    // answer; true when connected. Blocks.
    virtual bool connectFastTunnel(const wchar_t* host, unsigned short port, unsigned int timeoutMs);
    // Whether tunnel data travel through the server as session channel data
    // (on at first). The event of the same name keeps the plain name.
    virtual void setDataForwarding(bool forwarding);
    bool isDataForwarding() const;

    enum ConnType : int32_t { ConnNone = 0, ConnDirect = 1, ConnTunnel = 2, ConnForwarding = 3 };
    // The connection the tunnel's data takes; none until the tunnel connects.
    virtual int getConnType() const;

    virtual void setSessionId(int sessionId);
    virtual void setClientId(int clientId);
    virtual void setConversationGUID(const FGUID& guid);

    int SessionId() const;
    int ClientId() const;
    FGUID ConversationGUID() const;

    // --- Direct peer link ----------------------------------------------------
    // Listening side: waits at most timeoutMs for the peer on the port; true
    // when the direct link is up and carries the tunnel's data. Blocks.
    virtual bool tryDirectConnection(unsigned short port, unsigned int timeoutMs);
    // Connecting side: to host and port within timeoutMs. Blocks.
    virtual bool tryDirectConnection(const wchar_t* host, unsigned short port, unsigned int timeoutMs);
    // Ends an active direct link; nothing without one.
    virtual void closeDirectConnection();
    // Drops what the tunnel keeps for a participant that left.
    virtual void onClientLeft(int clientId);
    // Tunnel data that arrived as session channel data from a participant;
    // dropped while forwarding is off.
    virtual void onSessionData(int clientId, const void* data, long length);

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    FRef<Stream> m_refEncryptor;
    FRef<Stream> m_refDecryptor;
    bool m_bForwarding = true;
    int m_sessionId = 0;
    int m_clientId = 0;
    FGUID m_conversationGuid;
    int32_t m_connType = ConnNone;
};

}  // namespace FSpace
