#pragma once

#include <mutex>

#include "FComServerAddress.h"
#include "FComSocket.h"
#include "FComTransporterBase.h"

namespace FSpace {

// The transporter over one plain TCP connection ("TCP Socket"). The base is
// virtual so that the listening server's accepted connection can share it
// with its own transporter class.
class FComTransporterSocket : public virtual FComTransporterBase {
public:
    static constexpr int ErrorSource = 257;
    static constexpr unsigned short DefaultPort = FComServerAddress::DefaultPort;
    static constexpr int ChunkSize = 50024;
    static constexpr int ReceiveBufferSize = 100000;
    // Queued blocks passed to one send.
    static constexpr int MaxPieces = 16;
    // Chunks a block still being filled must have ready before the send
    // thread waiting for them wakes: each wake costs the writer a system
    // call, and what is left when the block is finished goes after it.
    static constexpr int FillingWakeChunks = 4;
    // The peer ended its sending although an orderly close is no normal end here.
    static constexpr unsigned int ErrorPeerClosed = 666;
    // Nothing received for longer than the receive time-out.
    static constexpr unsigned int ErrorReceiveTimeout = 667;
    // execute: end sending once the bytes queued now have gone.
    static constexpr int CommandShutdownSend = 1;

    // gracefulShutdown: the peer's orderly close ends receiving without an
    // error. Time-outs in seconds.
    FComTransporterSocket(bool gracefulShutdown, int receiveTimeout, int sendTimeout);
    // Settings, properties and port of other; a fresh, unconnected socket.
    FComTransporterSocket(const FComTransporterSocket& other);
    ~FComTransporterSocket() override;

    FComTransporter* clone() const override;
    // The TCP port the next connect uses; 0 keeps DefaultPort. Under the
    // transporter's lock, since its connect thread reads the port.
    void setPort(unsigned short port);
    bool sendFilling(const std::shared_ptr<FComFillingBlock>& block) override;
    int execute(int code, void* data) override;
    FGStr<char> Name() const override;
    int thread_connect(unsigned int& error) override;
    int thread_send(unsigned int& error) override;
    int thread_event(unsigned int& error) override;
    int thread_prepare_disconnect() override;
    int thread_disconnect() override;
    // The socket's descriptor (-1 without one), for reading its addresses.
    int Descriptor() const { return m_socket.socket(); }

protected:
    // Sends from the caller's thread what the socket takes at once while
    // nothing else is writing and at most one chunk is queued; the send
    // thread gets the rest.
    void sendQueued() override;
    // Writes queued bytes straight from the queue, in pieces of at most
    // ChunkSize, until it is empty. wait: waits up to the send time-out for
    // room in the socket, and for the writer of a block still being filled;
    // otherwise stops when the socket takes no more or the next bytes are not
    // written yet. 0, or 2 with the cause in error when sending failed (a
    // filling block abandoned counts as failed). Caller holds m_writeGate.
    int writeQueued(bool wait, unsigned int& error);
    // writeQueued found less than a chunk ready in front of a block still
    // being filled: 1 look again (ranOut: the writer did not reach the mark
    // in time, so what it has goes as it is), 0 stop for now (no wait, or
    // disconnected), 2 failed (the block abandoned). Caller holds m_writeGate.
    int waitForFilling(bool wait, long piece, unsigned int& error, bool& ranOut);

    FComSocket m_socket;
    // Held by whoever writes queued bytes to the socket (the send thread, or
    // a caller sending directly), so bytes and their sent events keep their
    // order. Callers only ever try it; recursive for a sent-event handler
    // that sends again.
    std::recursive_mutex m_writeGate;
    int m_iSendLimit GUARDED_BY(this) = -1;  // -1 no limit
    bool m_bGracefulShutdown;
    int m_iReceiveTimeout;
    int m_iSendTimeout;
};

}  // namespace FSpace
