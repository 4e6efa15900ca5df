/*
 * Serves scripted HTTP answers on a loopback port. start() binds the port and launches the accept
 * loop, which hands each connection to a serve() thread; that thread reads one request, records
 * its first line, waits as scripted, answers and closes. m_lock guards the script, the recorded
 * requests, the open descriptors and the stop flag. host() names a usable port only after start()
 * has succeeded.
 */
#include "LoopbackSessionProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace FSpace::Testing {

namespace {

const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void writeAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

LoopbackSessionProbe::LoopbackSessionProbe(std::string address) : m_address(std::move(address)) {}

LoopbackSessionProbe::~LoopbackSessionProbe() { stop(); }

bool LoopbackSessionProbe::start()
{
    if (m_listenFd) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        return false;
    }
    FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    socklen_t length = sizeof(address);
    // The port in address is still 0, so the kernel picks a free one and getsockname reads it
    // back.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 64) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    m_listenFd = std::move(fd);
    m_port = ntohs(address.sin_port);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An earlier stop() leaves the flag set, and the new accept loop would return at once.
        m_stop = false;
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackSessionProbe::stop()
{
    {
        // Shutting the sockets down wakes threads blocked in recv. The lock is released before the
        // joins, because the threads being joined need it to finish.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    m_wake.notify_all();
    // The accept thread goes first: it alone adds to m_threads, so the list is final when the loop
    // below walks it.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
    m_listenFd.reset();
}

void LoopbackSessionProbe::script(int delayMs, int status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_delayMs = std::max(0, delayMs);
    m_status = status;
}

// The other probe is kept as a bare pointer and must live as long as requests may wait for it;
// null ends the waiting.
void LoopbackSessionProbe::answerAfter(const LoopbackSessionProbe* other)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_after = other;
}

std::string LoopbackSessionProbe::host() const { return m_address + ":" + std::to_string(m_port); }

std::vector<std::string> LoopbackSessionProbe::requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void LoopbackSessionProbe::acceptLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                return;
            }
        }
        // The 20 ms limit lets the loop look at the stop flag even when nobody connects.
        pollfd poller{m_listenFd.get(), POLLIN, 0};
        if (::poll(&poller, 1, 20) <= 0 || (poller.revents & POLLIN) == 0) {
            continue;
        }
        FUniqueFd fd(::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            continue;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // stop() may have run since the check above. A connection added now would miss its
        // shutdown, and a silent client could then block the join.
        if (m_stop) {
            return;
        }
        m_open.push_back(fd.get());
        m_threads.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
    }
}

void LoopbackSessionProbe::serve(FUniqueFd fd)
{
    std::string request;
    char chunk[2048];
    bool tooLong = false;
    while (request.find("\r\n\r\n") == std::string::npos) {
        // Checked before each read, so a request can grow to 16384 + 2048 = 18432 bytes before it
        // is given up.
        if (request.size() > MaxRequestBytes) {
            tooLong = true;
            break;
        }
        const ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The peer closed, or stop() shut the socket down: without a blank line the request is
        // neither recorded nor answered.
        if (n <= 0) {
            break;
        }
        request.append(chunk, static_cast<size_t>(n));
    }
    const bool whole = request.find("\r\n\r\n") != std::string::npos;
    int status = 431;
    bool stopped = false;
    const LoopbackSessionProbe* after = nullptr;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (whole && !tooLong) {
            // Recorded before the delay, so a probe waiting for this one goes on as soon as the
            // request is in.
            m_requests.push_back(request.substr(0, request.find("\r\n")));
            // Copied before the wait releases the lock, so a script() call during the delay
            // changes only later answers.
            status = m_status;
            after = m_after;
            stopped = m_wake.wait_for(guard, std::chrono::milliseconds(m_delayMs), [this] { return m_stop; });
        }
    }
    // The other probe's lock is never taken under ours.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Any request the other probe has ever recorded ends this wait. It looks every 5 ms, since the
    // other probe does not notify m_wake, and answers anyway once the 20 s are over.
    while (after != nullptr && !stopped && after->requests().empty() && std::chrono::steady_clock::now() < until) {
        std::unique_lock<std::mutex> guard(m_lock);
        stopped = m_wake.wait_for(guard, std::chrono::milliseconds(5), [this] { return m_stop; });
    }
    if ((whole || tooLong) && !stopped) {
        const std::string body = status == 200 ? "ok" : "";
        writeAll(fd.get(), "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd.get()), m_open.end());
    // Closed under the lock: stop() never shuts down a number reused meanwhile.
    fd.reset();
}

}  // namespace FSpace::Testing
