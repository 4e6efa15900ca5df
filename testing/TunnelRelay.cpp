/*
 * Passes packets between loopback TCP clients whose opening requests carry the same GUID, and can
 * misbehave in the handshake as its switches tell it. A single thread in run() polls, accepts,
 * answers and forwards, and is the one that touches the sockets once it has started. The other
 * methods leave their wishes in queues or flags under m_mutex, and those that need prompt action
 * write a byte to a pipe that wakes the poll. A connection first collects its request, is then
 * answered, and takes part in relaying only once announced.
 */
#include "TunnelRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace FSpace::Testing {

namespace {

// The relay's own reading of the wire: magic, version, GUID, client id.
constexpr size_t RequestSize = 28;
constexpr uint32_t RequestMagic = 0xFADEAF90u;
constexpr uint32_t ReplyMagic = 0xFADEAF91u;
// The upper bound of a believable length field; run() treats anything larger as garbage.
constexpr uint32_t MaxPacket = 64u * 1024u * 1024u;

// Lowest byte first: 90 AF DE FA reads as 0xFADEAF90. The top byte is cast before the shift
// because as an int a value from 0x80 up would move into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

TunnelRelay::TunnelRelay(const Switches& switches) : m_switches(switches)
{
    m_listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The port stays 0, so the kernel picks a free one; getsockname() below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(m_listener.get(), 16);
    socklen_t n = sizeof(a);
    ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    // The read end sits in the poll set, so a byte written to the other end cuts the wait short.
    // It stays in the pipe until read, so a wake-up sent between two polls isn't lost.
    int wake[2];
    if (::pipe(wake) == 0) {
        m_wake[0].reset(wake[0]);
        m_wake[1].reset(wake[1]);
    }
    m_thread = std::thread([this] { run(); });
}

TunnelRelay::~TunnelRelay()
{
    // Set before the byte is written, so that the woken thread finds it.
    m_stop.store(true);
    const char byte = 1;
    if (::write(m_wake[1].get(), &byte, 1) < 0) {
    }
    m_thread.join();
}

std::vector<int32_t> TunnelRelay::requests() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

// Only queues the id: the connection is shut down by the relay's thread, possibly after this has
// returned.
void TunnelRelay::dropClient(int32_t clientId)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_drops.push_back(clientId);
    }
    const char byte = 1;
    if (::write(m_wake[1].get(), &byte, 1) < 0) {
    }
}

// The bytes go as they are to every announced connection, whatever its GUID.
void TunnelRelay::inject(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_injections.push_back(bytes);
    }
    const char byte = 1;
    if (::write(m_wake[1].get(), &byte, 1) < 0) {
    }
}

// Needs no wake-up: it matters only to requests completed from now on. Connections already
// announced go on relaying.
void TunnelRelay::holdAnswers()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holding = true;
}

void TunnelRelay::releaseAnswers()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_holding = false;
    }
    const char byte = 1;
    if (::write(m_wake[1].get(), &byte, 1) < 0) {
    }
}

// Sends the 8-byte reply, magic then status. The connection counts as announced only with status 0
// and the right magic; otherwise it stays open, but what it sends is thrown away.
bool TunnelRelay::answer(Conn& c)
{
    uint8_t reply[8];
    put32(reply, m_switches.badMagic ? 0xFADEAF99u : ReplyMagic);
    put32(reply + 4, static_cast<uint32_t>(m_switches.status));
    writeAll(c.fd.get(), reply, sizeof(reply));
    c.announced = m_switches.status == 0 && !m_switches.badMagic;
    return c.announced;
}

void TunnelRelay::writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        size_t piece = size;
        if (m_switches.splitWrites) {
            m_random = m_random * 1103515245u + 12345u;
            // Between 1 and size bytes, so the loop always advances. The low 8 bits are left out
            // because in a generator of this kind they repeat after short periods.
            piece = 1 + (m_random >> 8) % size;
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and could end the whole process. On an error the rest of the data is dropped.
        const ssize_t put = ::send(fd, data, piece, MSG_NOSIGNAL);
        if (put <= 0) {
            return;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
}

// Expects m_mutex held, as it walks m_conns. Every other announced member of the sender's GUID
// gets the data; client ids play no part.
void TunnelRelay::relay(Conn& from, const uint8_t* data, size_t size)
{
    for (Conn& to : m_conns) {
        if (&to != &from && to.announced && std::memcmp(to.guid, from.guid, 16) == 0) {
            writeAll(to.fd.get(), data, size);
        }
    }
}

void TunnelRelay::run()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_stop.load()) {
        // Rebuilt each round: entry 0 is the listener, 1 the wake pipe, and connections follow
        // from 2.
        std::vector<pollfd> fds;
        fds.push_back({m_listener.get(), POLLIN, 0});
        fds.push_back({m_wake[0].get(), POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const Conn& c : m_conns) {
                fds.push_back({c.fd.get(), POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 500) < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // The bytes carry no meaning, the work is in the queues; any beyond 64 just make the
            // next poll return at once.
            char drain[64];
            if (::read(m_wake[0].get(), drain, sizeof(drain)) < 0) {
            }
        }
        // Taken only after the poll, so that callers can queue work while the thread waits. It is
        // then held for the rest of the round, replyDelayMs included.
        std::lock_guard<std::mutex> guard(m_mutex);
        // Each queued id ends the first announced connection that has it; an id without a match is
        // forgotten. Erasing invalidates the iterator, hence the break.
        for (int32_t id : m_drops) {
            for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
                if (it->announced && it->clientId == id) {
                    ::shutdown(it->fd.get(), SHUT_RDWR);
                    m_conns.erase(it);
                    break;
                }
            }
        }
        m_drops.clear();
        for (const auto& bytes : m_injections) {
            for (Conn& c : m_conns) {
                if (c.announced) {
                    writeAll(c.fd.get(), bytes.data(), bytes.size());
                }
            }
        }
        m_injections.clear();
        for (Conn& c : m_conns) {
            if (c.held && !m_holding) {
                c.held = false;
                answer(c);
            }
        }
        if (fds[0].revents & POLLIN) {
            Conn c;
            c.fd.reset(::accept(m_listener.get(), nullptr, nullptr));
            if (c.fd) {
                // Packets are passed on whole as they come: no waiting for
                // more to fill a segment.
                const int on = 1;
                ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                // Not in this round's poll set, so its request is read in the next round at the
                // earliest.
                m_conns.push_back(std::move(c));
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            // Looked up by descriptor, since drops and closes in this round may have shifted the
            // positions in m_conns.
            auto it = m_conns.begin();
            while (it != m_conns.end() && it->fd.get() != fds[i].fd) {
                ++it;
            }
            if (it == m_conns.end()) {
                continue;
            }
            const ssize_t got = ::recv(it->fd.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                m_conns.erase(it);
                continue;
            }
            Conn& c = *it;
            const uint8_t* data = buffer.data();
            size_t size = static_cast<size_t>(got);
            if (c.requested && !c.announced) {
                continue;  // unanswered or refused: nothing is relayed
            }
            if (!c.announced) {
                // The request may come in pieces or with packets behind it: with 20 bytes pending
                // and 50 received, 8 complete it and 42 go on as packet data. Pending can't exceed
                // 28, as requested connections don't get here unless announced.
                const size_t take = std::min(size, RequestSize - c.pending.size());
                c.pending.insert(c.pending.end(), data, data + take);
                data += take;
                size -= take;
                if (c.pending.size() < RequestSize) {
                    continue;
                }
                if (le32(c.pending.data()) != RequestMagic) {
                    m_conns.erase(it);
                    continue;
                }
                std::memcpy(c.guid, c.pending.data() + 8, 16);
                c.clientId = static_cast<int32_t>(le32(c.pending.data() + 24));
                // Recorded before any answer, so requests() also lists clients that are refused,
                // held or left without a reply.
                m_requests.push_back(c.clientId);
                c.requested = true;
                if (m_switches.noReply) {
                    continue;
                }
                if (m_holding) {
                    c.held = true;
                    continue;
                }
                if (m_switches.replyDelayMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_switches.replyDelayMs));
                }
                if (!answer(c)) {
                    continue;
                }
            }
            // Several senders share each receiver's connection: only whole
            // packets go out, so that two senders' bytes never interleave.
            c.partial.insert(c.partial.end(), data, data + size);
            // Counts the bytes of complete packets at the front. With 100 bytes holding packets of
            // 40 and 48, it reaches 88; the 12 left are too few for a header and wait for more
            // data.
            size_t whole = 0;
            while (c.partial.size() - whole >= 32) {
                // The length field at offset 4 counts the whole packet, its 32-byte header
                // included, so a smaller value can't be right, and a 0 would keep the loop from
                // advancing.
                const uint32_t length = le32(c.partial.data() + whole + 4);
                if (length < 32 || length > MaxPacket) {
                    whole = c.partial.size();  // garbage: pass it on as it came
                    break;
                }
                if (c.partial.size() - whole < length) {
                    break;
                }
                whole += length;
            }
            if (whole > 0) {
                relay(c, c.partial.data(), whole);
                c.partial.erase(c.partial.begin(), c.partial.begin() + static_cast<long>(whole));
            }
        }
    }
}

}  // namespace FSpace::Testing
