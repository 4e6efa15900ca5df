/*
 * Relays one TCP connection between a client and a server, and can stop reading from the server so
 * that the server's writes back up. start() opens the listening socket and launches the thread;
 * run() accepts a single client, connects onward and copies bytes both ways until a side ends or
 * stop() clears m_running. The loops wait with short poll timeouts and reload the flags each
 * round, so a change is picked up without a wakeup.
 */
#include "NeverReadingRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace FSpace::Testing {

namespace {

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE, which
        // would by default end the process.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

bool NeverReadingRelay::start(const std::string& address, unsigned short serverPort)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1)
        return false;
    m_server = at;
    // Only the copy gets the server's port; at keeps port 0, so bind picks a free one and
    // getsockname reads it back.
    m_server.sin_port = htons(serverPort);
    m_listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = sizeof at;
    if (!m_listen || bind(m_listen.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(m_listen.get(), 1) != 0 || getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return false;
    m_port = ntohs(at.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void NeverReadingRelay::stop()
{
    m_running.store(false);
    // Join before the resets below, as the thread still uses these descriptors.
    if (m_thread.joinable())
        m_thread.join();
    m_listen.reset();
    m_client.reset();
    m_toServer.reset();
}

void NeverReadingRelay::run()
{
    pollfd accepting{m_listen.get(), POLLIN, 0};
    while (m_running.load() && poll(&accepting, 1, 100) == 0) {
    }
    if (!m_running.load())
        return;
    m_client.reset(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!m_client)
        return;
    // A small receive buffer, so that what the server writes backs up at it
    // soon once nothing is read.
    m_toServer.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    // Set before connect, because the handshake fixes the window scaling.
    setsockopt(m_toServer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(m_toServer.get(), reinterpret_cast<sockaddr*>(&m_server), sizeof m_server) != 0)
        return;
    std::vector<char> buffer(65536);
    while (m_running.load()) {
        // Loaded once per round so that the polled events and both branches below agree.
        const bool reading = m_reading.load();
        // Even with no events requested, poll reports POLLHUP and POLLERR, so a reset by the
        // server is noticed while nothing is read.
        pollfd fds[2] = {{m_client.get(), POLLIN, 0}, {m_toServer.get(), static_cast<short>(reading ? POLLIN : 0), 0}};
        if (poll(fds, 2, 50) <= 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = recv(m_client.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            if (!sendAll(m_toServer.get(), buffer.data(), static_cast<size_t>(got))) {
                m_serverClosed.store(true);
                break;
            }
        }
        if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = recv(m_toServer.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                m_serverClosed.store(true);
                break;
            }
            if (!sendAll(m_client.get(), buffer.data(), static_cast<size_t>(got)))
                break;
        }
        if (!reading && (fds[1].revents & (POLLHUP | POLLERR))) {
            m_serverClosed.store(true);
            break;
        }
    }
    // Hanging up ends the participant's link, as its peer's loss would.
    shutdown(m_client.get(), SHUT_RDWR);
}

}  // namespace FSpace::Testing
