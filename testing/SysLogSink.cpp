/*
 * Receives the datagrams sent to a Unix socket under a test's root on a thread of its own and
 * keeps them as strings. The constructor binds the socket and starts run(), which waits on both
 * the socket and an eventfd; the destructor signals that eventfd and joins the thread before it
 * closes the socket. m_lock guards the stored list, and m_changed wakes waitFor.
 */
#include "SysLogSink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace FSpace::Testing {

SysLogSink::SysLogSink(const std::string& root) : m_path(root + "/dev/log")
{
    ::mkdir((root + "/dev").c_str(), 0755);
    ::unlink(m_path.c_str());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The copy below takes the terminating zero too, so a path as long as the array is refused and
    // ok() stays false.
    if (m_path.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    FUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    m_stop.reset(::eventfd(0, EFD_CLOEXEC));
    m_fd = std::move(socket);
    m_thread = std::thread([this] { run(); });
}

SysLogSink::~SysLogSink()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }
    if (m_fd) {
        m_fd.reset();
        ::unlink(m_path.c_str());
    }
}

void SysLogSink::run()
{
    std::vector<char> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), 0);
        // A datagram of length zero is kept as an empty string.
        if (n >= 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_datagrams.emplace_back(buffer.data(), static_cast<size_t>(n));
            m_changed.notify_all();
        }
    }
}

std::vector<std::string> SysLogSink::datagrams() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_datagrams;
}

bool SysLogSink::waitFor(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_datagrams.size() >= count; });
}

}  // namespace FSpace::Testing
