// The link layer's writers: every connection's bytes wait in a queue of its
// own and a fixed set of threads writes them without blocking, so that a peer
// that reads slowly or not at all holds up nobody but itself. A queue past
// its bound, or one from which nothing went out for the stall time, ends its
// connection.

#include "LoopbackSessionServerParts.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace FSpace::Server {

using namespace ServerParts;

bool LoopbackSessionServer::enqueue(Connection& connection, Bytes bytes, std::vector<size_t> cuts, bool now)
{
    connection.lastWrite.store(steadyNow());
    FLockGuard<FMutex> guard(connection.pendingMutex);
    if (connection.refused) {
        return false;
    }
    const size_t size = bytes.size();
    if (m_options.maxQueuedBytes > 0 && connection.pendingBytes > 0 &&
        connection.pendingBytes + size > m_options.maxQueuedBytes) {
        // The peer reads too slowly for what it is sent: it loses this
        // connection now rather than everyone's memory later.
        ++m_queueOverflows;
        connection.refused = true;
        connection.abort = true;
        post(connection);
        return false;
    }
    connection.pending.push_back(OutBytes{std::move(bytes), std::move(cuts)});
    connection.pendingBytes += size;
    m_queuedBytes += size;
    if (now && !connection.scheduled) {
        connection.scheduled = true;
        post(connection);
    }
    return true;
}

void LoopbackSessionServer::flush(Connection& connection, const std::vector<size_t>&)
{
    FLockGuard<FMutex> guard(connection.pendingMutex);
    if (!connection.scheduled && !connection.pending.empty()) {
        connection.scheduled = true;
        post(connection);
    }
}

void LoopbackSessionServer::closeAfterWrites(Connection& connection, CloseAfter how, bool abort)
{
    FLockGuard<FMutex> guard(connection.pendingMutex);
    connection.refused = true;
    if (static_cast<int>(how) > static_cast<int>(connection.closeAfter)) {
        connection.closeAfter = how;
    }
    connection.abort = connection.abort || abort;
    // Handed over even while its writer holds it: the close must not wait
    // for room that may never come.
    connection.scheduled = true;
    post(connection);
}

void LoopbackSessionServer::post(Connection& connection)
{
    Writer* writer = connection.writer;
    if (writer == nullptr) {
        return;
    }
    bool wake = false;
    {
        FLockGuard<FMutex> guard(writer->lock);
        wake = writer->ready.empty();
        writer->ready.push_back(connection.shared_from_this());
    }
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(writer->wakeFd.get(), &one, sizeof one);
    }
}

bool LoopbackSessionServer::sendCutLocked(Connection& connection, const OutBytes& out)
{
    std::vector<size_t> cuts;
    for (size_t cut : out.cuts) {
        if (cut > 0 && cut < out.bytes.size() && (cuts.empty() || cut > cuts.back())) {
            cuts.push_back(cut);
        }
    }
    cuts.push_back(out.bytes.size());
    size_t from = 0;
    for (size_t to : cuts) {
        if (from > 0) {
            // Apart in time, so that the client reads the pieces one by one
            // (tests only: it holds up this writer's other connections).
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        while (from < to) {
            const ssize_t sent = ::send(connection.fd.get(), out.bytes.data() + from, to - from, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            from += static_cast<size_t>(sent);
        }
    }
    return true;
}

bool LoopbackSessionServer::drain(Writer& writer, Connection& connection)
{
    FLockGuard<FMutex> writing(connection.writeMutex);
    auto letGo = [&]() REQUIRES(connection.writeMutex) {
        // Whatever is still queued is dropped with the connection.
        size_t dropped = 0;
        for (size_t at = connection.writingPiece; at < connection.writing.size(); ++at) {
            dropped += connection.writing[at].bytes.size() -
                       (at == connection.writingPiece ? connection.writingOffset : 0);
        }
        connection.writing.clear();
        connection.writingPiece = connection.writingOffset = 0;
        FLockGuard<FMutex> guard(connection.pendingMutex);
        for (const OutBytes& out : connection.pending) {
            dropped += out.bytes.size();
        }
        connection.pending.clear();
        connection.pendingBytes = 0;
        m_queuedBytes -= std::min(m_queuedBytes.load(), dropped);
        connection.refused = true;
        connection.stalledSince = 0;
    };
    for (;;) {
        CloseAfter how = CloseAfter::None;
        bool abort = false;
        bool readerGone = false;
        if (connection.writingPiece >= connection.writing.size()) {
            connection.writing.clear();
            connection.writingPiece = connection.writingOffset = 0;
            FLockGuard<FMutex> guard(connection.pendingMutex);
            abort = connection.abort;
            if (!abort) {
                while (!connection.pending.empty()) {
                    connection.writing.push_back(std::move(connection.pending.front()));
                    connection.pending.pop_front();
                }
            }
            how = connection.closeAfter;
            readerGone = connection.readerGone;
            if (connection.writing.empty() && !abort && how == CloseAfter::None && !readerGone) {
                connection.scheduled = false;
                connection.stalledSince = 0;
                return true;
            }
        } else {
            // A connection past a bound ends now, not once the batch its
            // writer took is out: from a peer that stopped reading it never
            // would be.
            FLockGuard<FMutex> guard(connection.pendingMutex);
            abort = connection.abort;
        }
        if (abort || (connection.writing.empty() && (how != CloseAfter::None || readerGone)) || connection.closed) {
            if (abort || connection.closed) {
                letGo();
            }
            if (connection.fd && !connection.closed) {
                if (abort || how == CloseAfter::Reset) {
                    // With no linger the close is a reset, and the kernel lets
                    // go of what the peer did not read.
                    linger noLinger{1, 0};
                    setsockopt(connection.fd.get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
                    ::shutdown(connection.fd.get(), SHUT_RD);
                } else if (how == CloseAfter::ShutWrite) {
                    ::shutdown(connection.fd.get(), SHUT_WR);
                } else if (how == CloseAfter::Close) {
                    ::shutdown(connection.fd.get(), SHUT_RDWR);
                }
                if (how != CloseAfter::ShutWrite || abort) {
                    connection.closed = true;
                }
            }
            FLockGuard<FMutex> guard(connection.pendingMutex);
            if (connection.readerGone && connection.fd) {
                // Nobody reads it any more: the descriptor goes now.
                connection.fd.reset();
                connection.closed = true;
            }
            connection.closeAfter = how == CloseAfter::ShutWrite && !connection.closed ? CloseAfter::None
                                                                                         : connection.closeAfter;
            connection.abort = false;
            connection.scheduled = false;
            return true;
        }
        const OutBytes& first = connection.writing[connection.writingPiece];
        if (!first.cuts.empty()) {
            const bool sent = sendCutLocked(connection, first);
            {
                FLockGuard<FMutex> guard(connection.pendingMutex);
                connection.pendingBytes -= std::min(connection.pendingBytes, first.bytes.size());
            }
            m_queuedBytes -= std::min(m_queuedBytes.load(), first.bytes.size());
            ++connection.writingPiece;
            connection.writingOffset = 0;
            if (!sent) {
                ::shutdown(connection.fd.get(), SHUT_RDWR);
                connection.closed = true;
            }
            continue;
        }
        constexpr size_t MaxPieces = 64;
        iovec vectors[MaxPieces];
        size_t count = 0;
        for (size_t at = connection.writingPiece; at < connection.writing.size() && count < MaxPieces; ++at) {
            const OutBytes& out = connection.writing[at];
            if (!out.cuts.empty()) {
                break;
            }
            const size_t skip = at == connection.writingPiece ? connection.writingOffset : 0;
            if (out.bytes.size() > skip) {
                vectors[count].iov_base = const_cast<uint8_t*>(out.bytes.data() + skip);
                vectors[count].iov_len = out.bytes.size() - skip;
                ++count;
            }
        }
        ssize_t sent = 0;
        if (count > 0) {
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = count;
            sent = ::sendmsg(connection.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Room comes with EPOLLOUT; the stall clock runs from the
                // last byte that went out.
                {
                    FLockGuard<FMutex> guard(connection.pendingMutex);
                    if (connection.stalledSince == 0) {
                        connection.stalledSince = steadyNow();
                    }
                }
                epoll_event event{};
                event.events = EPOLLOUT | EPOLLONESHOT;
                event.data.ptr = &connection;
                if (::epoll_ctl(writer.epollFd.get(), connection.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd.get(),
                                &event) == 0) {
                    connection.armed = true;
                    writer.waiting[&connection] = connection.shared_from_this();
                    return false;
                }
                sent = -1;
            }
            if (sent < 0) {
                ::shutdown(connection.fd.get(), SHUT_RDWR);
                connection.closed = true;
                continue;
            }
        }
        // Past what went out.
        auto left = static_cast<size_t>(sent);
        {
            FLockGuard<FMutex> guard(connection.pendingMutex);
            connection.pendingBytes -= std::min(connection.pendingBytes, left);
            connection.stalledSince = 0;
        }
        m_queuedBytes -= std::min(m_queuedBytes.load(), left);
        while (connection.writingPiece < connection.writing.size()) {
            const OutBytes& out = connection.writing[connection.writingPiece];
            if (!out.cuts.empty() && left == 0) {
                break;
            }
            const size_t rest = out.bytes.size() - connection.writingOffset;
            if (left < rest) {
                connection.writingOffset += left;
                break;
            }
            left -= rest;
            ++connection.writingPiece;
            connection.writingOffset = 0;
        }
    }
}

void LoopbackSessionServer::writerLoop(Writer& writer)
{
    const int64_t stall = static_cast<int64_t>(m_options.stallMs) * 1000000;
    const int sliceMs = m_options.stallMs > 0 ? std::clamp(m_options.stallMs / 4, 5, 100) : 100;
    epoll_event events[64];
    for (;;) {
        // Only a connection waiting for room can stall or go meanwhile; a
        // post or the stop wakes an empty writer.
        const int count = ::epoll_wait(writer.epollFd.get(), events, 64, writer.waiting.empty() ? -1 : sliceMs);
        Connections due;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(writer.wakeFd.get(), &value, sizeof value);
                continue;
            }
            const auto found = writer.waiting.find(static_cast<Connection*>(events[i].data.ptr));
            if (found != writer.waiting.end()) {
                due.push_back(found->second);
            }
        }
        bool stop = false;
        {
            FLockGuard<FMutex> guard(writer.lock);
            due.insert(due.end(), writer.ready.begin(), writer.ready.end());
            writer.ready.clear();
            stop = writer.stop;
        }
        for (const std::shared_ptr<Connection>& connection : due) {
            if (drain(writer, *connection)) {
                writer.waiting.erase(connection.get());
            }
        }
        // Connections that took nothing for the stall time end, and so do
        // the ones whose descriptor went meanwhile.
        const int64_t now = steadyNow();
        for (auto it = writer.waiting.begin(); it != writer.waiting.end();) {
            Connection& connection = *it->second;
            bool stalled = false;
            bool gone = false;
            {
                FLockGuard<FMutex> guard(connection.pendingMutex);
                stalled = stall > 0 && connection.stalledSince != 0 && now - connection.stalledSince >= stall;
                gone = !connection.scheduled;
                if (stalled) {
                    connection.refused = true;
                    connection.abort = true;
                }
            }
            if (stalled) {
                ++m_stalls;
                drain(writer, connection);
                gone = true;
            }
            it = gone ? writer.waiting.erase(it) : std::next(it);
        }
        if (stop) {
            break;
        }
    }
    writer.waiting.clear();
}

LoopbackSessionServer::Limits LoopbackSessionServer::limits() const
{
    Limits out;
    out.queueOverflows = m_queueOverflows.load();
    out.stalls = m_stalls.load();
    out.givenUp = m_givenUp.load();
    out.keyExchangeLate = m_keyExchangeLate.load();
    out.inputRefused = m_inputRefused.load();
    out.acceptBackoffs = m_acceptBackoffs.load();
    out.refused = m_refused.load();
    out.preKeyClosed = m_preKeyClosed.load();
    out.queuedBytes = m_queuedBytes.load();
    out.inputBytes = m_inputBytes.load();
    FLockGuard<FMutex> guard(m_mutex);
    out.openConnections = m_connections.size();
    out.openWithoutKey = m_unkeyed.size();
    return out;
}

void LoopbackSessionServer::giveUp(Link& link)
{
    if (link.givenUp) {
        return;
    }
    ++m_givenUp;
    link.givenUp = true;
    // A client that comes back is told its GUID is unknown: what it missed
    // is no longer kept.
    static const uint8_t none[16] = {};
    setGuid(link, none);
    link.outQueue = OutQueue();
    link.outBytes = 0;
    link.stats.outQueue = 0;
    if (link.connection) {
        std::shared_ptr<Connection> connection = link.connection;
        closeConnection(*connection, true);
    }
    const auto channels = link.channels;
    for (const auto& bound : channels) {
        closeConnection(*bound.second, true);
    }
    if (!link.lostAt) {
        link.lostAt = std::chrono::steady_clock::now();
        link.lossReported = false;
        m_lossesOpen.insert(link.index);
    }
}

void LoopbackSessionServer::forgetLink(size_t index)
{
    {
        FLockGuard<FMutex> guard(m_mutex);
        Link* link = linkAt(index);
        if (link == nullptr) {
            return;
        }
        const bool counted = link->givenUp;
        giveUp(*link);
        if (!counted) {
            --m_givenUp;  // not past a bound: its session let it go
        }
        // Its connections know it no more (closing unbound them); a layer
        // still waiting on it keeps its waiter until it leaves.
        m_lossesOpen.erase(index);
        if (const auto waiter = m_waiters.find(index); waiter != m_waiters.end() && waiter->second->waiting == 0) {
            m_waiters.erase(waiter);
        }
        m_links.erase(index);
    }
    m_changed.notify_all();
}

}  // namespace FSpace::Server
