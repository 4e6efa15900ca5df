#pragma once

// Loopback helpers for the direct-link and tunnel suites: a raw
// client socket bound to a chosen source address, a raw listener, the
// kernel's view of a listening port, the 12-byte direct record and tunnel
// packets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "FComSessionTunnel.h"
#include "FUniqueFd.h"
#include "FreePort.h"

namespace FSpace::Testing {

// A raw client socket, bound to a chosen loopback source address.
class RawPeer {
public:
    RawPeer(const char* source, unsigned short port)
    {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
        timeval tv{5, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (int i = 0; i < 500; ++i) {
            if (::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
                m_connected = true;
                break;
            }
            m_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
            ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~RawPeer() { close(); }
    void close()
    {
        m_fd.reset();
    }
    // Ends a receive blocked on another thread; the descriptor stays open
    // until close, so it cannot be reused under that thread.
    void shutdown()
    {
        if (m_fd) {
            ::shutdown(m_fd.get(), SHUT_RDWR);
        }
    }
    bool connected() const { return m_connected; }
    void send(const std::vector<uint8_t>& bytes) { ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Bytes until count arrived, the peer closed or 5 s passed.
    std::vector<uint8_t> receive(size_t count)
    {
        std::vector<uint8_t> out;
        unsigned char buffer[4096];
        while (out.size() < count) {
            const ssize_t got = ::recv(m_fd.get(), buffer, std::min(sizeof(buffer), count - out.size()), 0);
            if (got <= 0) {
                break;
            }
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True when the listener closed this connection.
    bool closedByPeer()
    {
        unsigned char byte;
        return ::recv(m_fd.get(), &byte, 1, 0) == 0;
    }

private:
    FUniqueFd m_fd;
    bool m_connected = false;
};

// A raw loopback listener on the other end of a tunnel's connecting side.
class RawListener {
public:
    RawListener()
    {
        m_server.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_server.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_server.get(), 1);
        socklen_t n = sizeof(a);
        ::getsockname(m_server.get(), reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    unsigned short port() const { return m_port; }
    // Takes one connection; receives time out after 30 s.
    bool accept()
    {
        m_fd.reset(::accept(m_server.get(), nullptr, nullptr));
        timeval tv{30, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return static_cast<bool>(m_fd);
    }
    void send(const std::vector<uint8_t>& bytes) { ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::vector<uint8_t> receive(size_t count)
    {
        std::vector<uint8_t> out(count);
        size_t got = 0;
        while (got < count) {
            const ssize_t r = ::recv(m_fd.get(), out.data() + got, count - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

private:
    FUniqueFd m_server;
    FUniqueFd m_fd;
    unsigned short m_port = 0;
};

// Whether something listens on the port, from the kernel's socket table,
// without connecting (a connection would take the one-shot listener).
inline bool portListening(unsigned short port)
{
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof(line), table) != nullptr) {
        unsigned int localPort = 0, state = 0;
        if (std::sscanf(line, " %*d: %*8X:%X %*8X:%*X %X", &localPort, &state) == 2 && localPort == port &&
            state == 0x0A) {
            found = true;
        }
    }
    std::fclose(table);
    return found;
}

inline std::vector<uint8_t> directRecord(int32_t session, bool request)
{
    std::vector<uint8_t> out(12);
    FComSessionTunnel::writeDirectRecord(out.data(), session, request);
    return out;
}

// One tunnel packet: its 32-byte header, then the payload as given.
inline std::vector<uint8_t> tunnelPacket(uint32_t type, int32_t id, int32_t sender, int32_t target, int32_t channel,
                                         const std::vector<uint8_t>& payload, uint8_t encrypted = 0)
{
    FComSessionTunnel::TunnelPacketHeader h;
    h.type = type;
    h.packetId = id;
    h.sender = sender;
    h.target = target;
    h.channel = channel;
    h.encrypted = encrypted;
    h.length = static_cast<uint32_t>(32 + payload.size());
    std::vector<uint8_t> out(32);
    h.write(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace FSpace::Testing
