#pragma once

// An owned file descriptor (socket, pipe end, eventfd, epoll set, open
// file): closed once, by whoever holds it last.

#include <unistd.h>

namespace FSpace {

// Move-only: a move leaves the source empty (-1), so the descriptor is
// closed exactly once. Not thread-safe; one owner at a time.
class FUniqueFd {
public:
    FUniqueFd() noexcept = default;
    explicit FUniqueFd(int fd) noexcept : m_fd(fd) {}
    FUniqueFd(FUniqueFd&& other) noexcept : m_fd(other.release()) {}
    FUniqueFd& operator=(FUniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    FUniqueFd(const FUniqueFd&) = delete;
    FUniqueFd& operator=(const FUniqueFd&) = delete;
    ~FUniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Gives the descriptor up without closing it; the caller owns it now.
    [[nodiscard]] int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // Closes the held descriptor (unless it is fd itself) and holds fd.
    // close(2) is never retried: Linux frees the descriptor even when it
    // reports EINTR, and a retry could close one another thread just got.
    void reset(int fd = -1) noexcept
    {
        const int old = m_fd;
        m_fd = fd;
        if (old >= 0 && old != fd)
            ::close(old);
    }

    // Closes now and reports close(2)'s own result (0, or -1 with errno
    // set), for a file whose last write error only the close may show.
    // Empty: 0. Either way the object is empty afterwards.
    int close() noexcept
    {
        const int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd = -1;
};

}  // namespace FSpace
