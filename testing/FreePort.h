#pragma once

// A TCP port for a listener that someone else opens later (a product that
// listens on a configured port, a peer program). The port comes from below
// the kernel's ephemeral range: a port the kernel handed out for bind(0) is
// handed out again to the next outgoing connection of any process, which
// can take it before the listener opens it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "FUniqueFd.h"

namespace FSpace::Testing {

inline unsigned short freeTcpPort()
{
    int ephemeralLow = 32768;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int low = 0;
        if (range >> low && low > 0) {
            ephemeralLow = low;
        }
    }
    const int first = 10000;
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const bool below = ephemeralLow > first + 100;
        const int port = below ? std::uniform_int_distribution<int>(first, ephemeralLow - 1)(pick) : 0;
        const FUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = socket.get();
        if (fd < 0) {
            return 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<unsigned short>(port));
        socklen_t n = sizeof(a);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        if (bound) {
            return ntohs(a.sin_port);
        }
    }
    return 0;
}

}  // namespace FSpace::Testing
