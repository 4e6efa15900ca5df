#include "FComTransporterTcp.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "FComServerAddress.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

}  // namespace

FComTransporterSocket::FComTransporterSocket(bool gracefulShutdown, int receiveTimeout, int sendTimeout)
    : m_bGracefulShutdown(gracefulShutdown), m_iReceiveTimeout(receiveTimeout), m_iSendTimeout(sendTimeout)
{
    logOpId = ErrorSource;
    m_socket.setType(FComSocketModeStream);
}

FComTransporterSocket::FComTransporterSocket(const FComTransporterSocket& other)
    : FComTransporterBase(),
      m_bGracefulShutdown(other.m_bGracefulShutdown),
      m_iReceiveTimeout(other.m_iReceiveTimeout),
      m_iSendTimeout(other.m_iSendTimeout)
{
    logOpId = ErrorSource;
    m_properties = other.m_properties;
    const unsigned short port = other.Port();
    {
        Lock guard(*this);
        m_usPort = port;
    }
    m_socket.setType(FComSocketModeStream);
}

FComTransporterSocket::~FComTransporterSocket() { waitForDisconnection(); }

FComTransporter* FComTransporterSocket::clone() const { return new FComTransporterSocket(*this); }

void FComTransporterSocket::setPort(unsigned short port)
{
    Lock guard(*this);
    m_usPort = port;
}

FGStr<char> FComTransporterSocket::Name() const { return FGStr<char>("TCP Socket"); }

int FComTransporterSocket::execute(int code, void*)
{
    if (code != CommandShutdownSend) {
        return 0;
    }
    bool shutNow = false;
    {
        Lock guard(*this);
        if (m_iSendLimit < 0) {
            m_iSendLimit = static_cast<int>(std::min<long>(m_sendQueue.UnreadSize(), 0x7FFFFFFF));
            shutNow = m_iSendLimit == 0;
        }
    }
    int result = 0;
    if (shutNow && !m_socket.shutdown(SHUT_WR)) {
        result = 1;
    }
    wakeSendThread();
    return result;
}

int FComTransporterSocket::thread_connect(unsigned int& error)
{
    const FComTransportTiming timing = FComGetTransportTiming();
    FGStr<wchar_t> server;
    unsigned short port = 0;
    {
        Lock guard(*this);
        if (m_usPort == 0) {
            m_usPort = DefaultPort;
        }
        m_iSendLimit = -1;
        server = m_strServer;
        port = m_usPort;
    }
    // A server named "host:port" brings its own port; a bare host keeps the one set.
    std::string text;
    for (const wchar_t* p = server.c_str(); p != nullptr && *p != 0; ++p) {
        text.push_back(static_cast<char>(*p));
    }
    FComServerAddress address;
    std::string reason;
    if (!FComServerAddress::parse(text, address, reason)) {
        FLogRecord record;
        record << "FComTransporterSocket" << "connect failed: invalid server" << text.c_str() << reason.c_str();
        addLogRecord(record);
        setLastError("thread_connect", "invalid server address", EINVAL, reason.c_str());
        error = EINVAL;
        return 1;
    }
    if (text.find(':') != std::string::npos) {
        port = address.port;
    }
    FGStr<wchar_t> host;
    for (char c : address.host) {
        const wchar_t wide[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
        host.append(wide);
    }
    m_socket.setRecvTimeout(timing.connectSocketTimeoutSec);
    m_socket.setSendTimeout(timing.connectSocketTimeoutSec);
    int socketError = 0;
    const bool connected = m_socket.connect(host.c_str(), port, socketError, timing.connectTimeoutMs);
    if (!connected && socketError == 0) {
        // The name did not resolve: no socket error says so, the log does.
        FLogRecord record;
        record << "FComTransporterSocket" << "connect failed: no address for" << address.host.c_str();
        addLogRecord(record);
    }
    error = static_cast<unsigned int>(socketError);
    if (socketError != 0) {
        FLogRecord record;
        record << "FComTransporterSocket" << "connect failed" << socketError;
        addLogRecord(record);
        setLastError("thread_connect", "FComSocket::connect", socketError, nullptr);
    }
    m_socket.setRecvTimeout(std::max(m_iReceiveTimeout, timing.minSocketTimeoutSec));
    m_socket.setSendTimeout(std::max(m_iSendTimeout, timing.minSocketTimeoutSec));
    m_socket.setNoDelay(true);
    return connected ? 0 : 1;
}

int FComTransporterSocket::thread_event(unsigned int& error)
{
    using Clock = std::chrono::steady_clock;
    const unsigned int pollMs = FComGetTransportTiming().receivePollMs;
    Clock::time_point lastReceipt = Clock::now();
    FGStr<char> tag("Socket ");
    tag.append(LogId());
    {
        FLogRecord record;
        record << tag << "starting event thread" << fCurrentThreadId();
        addLogRecord(record);
    }
    // One buffer for the whole loop; its bytes are copied into the queue.
    std::unique_ptr<char[]> buffer(new char[ReceiveBufferSize]);
    int result = 0;
    while (isConnected() && result == 0) {
        const unsigned int ready = m_socket.selectEx(1 | 4, pollMs);
        if (!isConnected()) {
            result = 0;
            break;
        }
        if ((ready & (8 | 4)) != 0) {
            error = static_cast<unsigned int>(errno);
            result = 2;
            break;
        }
        if ((ready & 1) != 0) {
            int socketError = 0;
            const int count = m_socket.receive(buffer.get(), ReceiveBufferSize, socketError, 0);
            if (count > 0) {
                lastReceipt = Clock::now();
                m_receiveQueue.write(reinterpret_cast<const unsigned char*>(buffer.get()), count);
                writeStream(0, ErrorSource, buffer.get(), count);
                if (!isConnected()) {
                    result = 0;
                    break;
                }
                onTransmissionReceived(this, static_cast<unsigned int>(count));
            } else if (!isConnected()) {
                result = 0;
                break;
            } else if (count < 0) {
                setLastError("thread_event", "FComSocket::receive", socketError, nullptr);
                error = static_cast<unsigned int>(socketError);
                result = 2;
            } else {
                FLogRecord record;
                record << "receive returned 0, graceful shutdown: " << m_bGracefulShutdown;
                addLogRecord(record);
                if (m_bGracefulShutdown) {
                    result = 1;
                } else {
                    setLastError("thread_event", "FComSocket::receive", static_cast<int>(ErrorPeerClosed),
                                 "zero received/server stopped sending");
                    error = ErrorPeerClosed;
                    result = 2;
                }
            }
        }
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastReceipt).count();
        if (silent > m_iReceiveTimeout) {
            setLastError("thread_event", "FComSocket::receive", static_cast<int>(ErrorReceiveTimeout), "Receive timeout");
            error = ErrorReceiveTimeout;
            result = 2;
            // Shut down, not closed: the send thread may still be in send on
            // it; the disconnect thread closes it after the joins.
            m_socket.shutdown();
        }
    }
    {
        FLogRecord record;
        record << tag << "leaving event thread" << fCurrentThreadId();
        addLogRecord(record);
    }
    return result;
}

int FComTransporterSocket::writeQueued(bool wait, unsigned int& error)
{
    // A wait for a block's writer ran out: what it writes goes as it comes
    // until it keeps up again.
    bool takeShort = false;
    for (;;) {
        int limit = 0;
        long unread = 0;
        {
            // The limit and the bytes it may cover are read together: an end
            // of sending counts exactly what was queued before it.
            Lock guard(*this);
            if (m_iState != STATE_CONNECTED) {
                return 0;
            }
            limit = m_iSendLimit;
            unread = m_sendQueue.UnreadSize();
        }
        if (limit == 0) {
            m_socket.shutdown(SHUT_WR);
            return 0;
        }
        // Sent straight from the queued blocks, without the queue's lock:
        // the bytes leave the queue only once the socket took them.
        int sent = 0;
        int socketError = 0;
        if (unread > 0) {
            long piece = std::min<long>(unread, ChunkSize);
            if (limit > 0 && limit < piece) {
                piece = limit;
            }
            iovec pieces[MaxPieces];
            const int count = m_sendQueue.beginSend(pieces, MaxPieces, piece);
            long gathered = 0;
            for (int at = 0; at < count; ++at) {
                gathered += static_cast<long>(pieces[at].iov_len);
            }
            // Short of a chunk with pieces to spare: a block's writer has not
            // got this far yet. Sending the bit it has would chase it a few
            // kilobytes at a time, each a send, a segment and a wake-up of
            // the peer.
            const bool heldUp = count == 0 || (count < MaxPieces && gathered < piece && !takeShort);
            if (heldUp) {
                m_sendQueue.endSend(0);
                bool ranOut = false;
                const int waited = waitForFilling(wait, piece, error, ranOut);
                if (waited != 1) {
                    return waited;
                }
                takeShort = ranOut;
                continue;
            }
            sent = count == 1 ? m_socket.send(static_cast<const char*>(pieces[0].iov_base),
                                              static_cast<int>(pieces[0].iov_len), socketError, MSG_DONTWAIT)
                              : m_socket.sendPieces(pieces, count, socketError, MSG_DONTWAIT);
            if (sent > 0) {
                long logged = 0;
                for (int at = 0; at < count && logged < sent; ++at) {
                    const long n = std::min<long>(static_cast<long>(pieces[at].iov_len), sent - logged);
                    writeStream(1, ErrorSource, pieces[at].iov_base, n);
                    logged += n;
                }
            }
            // Leaving the queue and leaving the limit happen as one step, so an
            // end of sending set meanwhile neither counts these bytes twice
            // nor misses them.
            Lock guard(*this);
            m_sendQueue.endSend(sent);
            if (sent > 0 && m_iSendLimit > 0) {
                m_iSendLimit -= std::min(sent, m_iSendLimit);
            }
        }
        if (unread == 0) {
            return 0;
        }
        if (sent > 0) {
            onTransmissionSent(this, static_cast<unsigned int>(sent));
            continue;
        }
        if (!isConnected()) {
            return 0;
        }
        if (sent < 0 && (socketError == EAGAIN || socketError == EWOULDBLOCK)) {
            if (!wait) {
                return 0;
            }
            // As a blocking send with the send time-out: no room for that long fails.
            const int timeoutSec = std::max(m_iSendTimeout, FComGetTransportTiming().minSocketTimeoutSec);
            if (m_socket.select(2, static_cast<unsigned int>(timeoutSec) * 1000u) == 0 && isConnected()) {
                setLastError("thread_send", "FComSocket::send", socketError, nullptr);
                error = static_cast<unsigned int>(socketError);
                return 2;
            }
            continue;
        }
        setLastError("thread_send", "FComSocket::send", socketError, nullptr);
        error = static_cast<unsigned int>(socketError != 0 ? socketError : EPIPE);
        return 2;
    }
}

int FComTransporterSocket::waitForFilling(bool wait, long piece, unsigned int& error, bool& ranOut)
{
    long position = 0;
    const std::shared_ptr<FComFillingBlock> filling = m_sendQueue.FillingFront(position);
    if (!filling) {
        // Filled or dropped meanwhile.
        return 1;
    }
    if (filling->abandoned()) {
        setLastError("thread_send", "FComSocket::send", EPIPE, "queued block abandoned by its writer");
        error = EPIPE;
        return 2;
    }
    if (!wait) {
        return 0;
    }
    // Woken once a few chunks are ready, not for every piece the writer
    // publishes; a teardown is seen within the receive poll period.
    const long want = std::min(position + FillingWakeChunks * piece, filling->size());
    ranOut = filling->waitReady(want, FComGetTransportTiming().receivePollMs) < want && !filling->abandoned();
    return isConnected() ? 1 : 0;
}

bool FComTransporterSocket::sendFilling(const std::shared_ptr<FComFillingBlock>& block)
{
    if (!block || block->size() <= 0) {
        return false;
    }
    {
        Lock guard(*this);
        if (m_bStopSending) {
            return false;
        }
        m_sendQueue.write(block);
    }
    onTransmissionQueued(this, static_cast<unsigned int>(block->size()));
    sendQueued();
    return true;
}

void FComTransporterSocket::sendQueued()
{
    std::unique_lock<std::recursive_mutex> gate(m_writeGate, std::try_to_lock);
    if (gate.owns_lock() && isSending()) {
        bool direct = false;
        {
            Lock guard(*this);
            direct = m_iState == STATE_CONNECTED && m_iSendLimit < 0;
        }
        // Up to one chunk only: the kernel's copy of a larger amount is left
        // to the send thread, so that the caller can prepare the next.
        direct = direct && m_sendQueue.UnreadSize() <= ChunkSize;
        unsigned int error = 0;
        // A failure is left for the send thread to meet and report.
        if (direct && writeQueued(false, error) == 0 && m_sendQueue.UnreadSize() == 0) {
            return;
        }
    }
    wakeSendThread();
}

int FComTransporterSocket::thread_send(unsigned int& error)
{
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> gate(m_writeGate);
        result = writeQueued(true, error);
    }
    bool stopSending = false;
    {
        Lock guard(*this);
        stopSending = m_bStopSending;
    }
    if (stopSending) {
        m_socket.shutdown(SHUT_WR);
    }
    return result;
}

int FComTransporterSocket::thread_prepare_disconnect()
{
    m_socket.shutdown();
    return 0;
}

int FComTransporterSocket::thread_disconnect()
{
    m_socket.close();
    return 0;
}

}  // namespace FSpace
