/*
 * The constructor binds the socket, a test gives destination() to the sender, and receive() then
 * moves queued datagrams into a list kept for the object's life. No thread reads in the
 * background, so datagrams wait in the kernel until receive() runs.
 */
#pragma once

// A UDP socket on 127.0.0.1 at a free port that keeps every datagram it
// receives, with its arrival time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class UdpSink {
public:
    struct Datagram {
        std::string bytes;
        // Stamped when receive() reads the datagram, so one that sat in the queue gets the later
        // moment of the read.
        std::chrono::steady_clock::time_point arrived;
    };

    UdpSink()
    {
        m_fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in address is still 0 here, so bind picks a free one and getsockname writes it
        // back. If a step fails, m_port stays 0 and ok() is false.
        if (m_fd && ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~UdpSink() = default;
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    bool ok() const { return m_port != 0; }
    unsigned short port() const { return m_port; }
    std::string destination() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Reads what has arrived, waiting up to timeout for the count to be reached.
    const std::vector<Datagram>& receive(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // count is compared with the whole list, earlier calls included: after 2 datagrams,
        // waiting for one more takes a count of 3.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // With the count reached the wait is 0, so the loop still drains what is queued
            // without blocking. The floor of 0 matters because poll takes a negative wait as
            // endless.
            const int wait = m_datagrams.size() >= count ? 0 : static_cast<int>(std::max<long long>(left.count(), 0));
            pollfd p {m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) {
                return m_datagrams;
            }
            char buffer[65536];
            const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            // A result of 0 is a valid empty datagram and is kept.
            if (n < 0) {
                return m_datagrams;
            }
            m_datagrams.push_back({std::string(buffer, static_cast<size_t>(n)), std::chrono::steady_clock::now()});
        }
    }

private:
    FSpace::FUniqueFd m_fd;
    unsigned short m_port = 0;
    std::vector<Datagram> m_datagrams;
};

}  // namespace FSpace::Testing
