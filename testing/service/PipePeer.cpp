/*
 * Talks to the service's Unix stream socket with plain system calls, either from the test process
 * or from a forked child under another uid. connect() opens the link that the write and read calls
 * share. What is read gathers in one buffer, which outlives a reconnect, and the read calls search
 * it for whole replies or a piece of text. runAs() uses none of that state: it prepares address
 * and request for its child, takes the replies back through a pipe and the outcome as an exit
 * status.
 */
#include "PipePeer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FSysRoot.h"
#include "PeerProcess.h"

namespace FSpace::Testing {

namespace {

// The search resumes after each '>' found, so "<A></A><B></" counts 1: the second "</" has no end
// yet. It neither allocates nor locks, which lets the forked child of runAs() call it.
size_t countCloseTags(const char* text, size_t length)
{
    size_t count = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] != '<' || text[i + 1] != '/') {
            continue;
        }
        for (size_t j = i + 2; j < length; ++j) {
            if (text[j] == '>') {
                ++count;
                i = j;
                break;
            }
        }
    }
    return count;
}

// Refuses a path that leaves no room for the closing null: with the 108 bytes Linux gives
// sun_path, 107 characters are the longest that fit.
bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a vanished peer a false return instead of a SIGPIPE that could end the process.
bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t count = ::send(fd, data, length, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

std::string PipePeer::socketPath()
{
    return std::string(FSysRoot::path("/run/kalmo/pipes").c_str()) + "/Kmo30RemoteClient";
}

bool PipePeer::connect()
{
    // The old link goes first, so connected() is false after any failure below. Bytes received on
    // it stay until forget().
    close();
    sockaddr_un address;
    if (!fillAddress(socketPath(), address)) {
        return false;
    }
    m_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_fd) {
        return false;
    }
    if (::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close();
        return false;
    }
    return true;
}

bool PipePeer::write(const std::string& bytes)
{
    return m_fd && writeAll(m_fd.get(), bytes.data(), bytes.size());
}

bool PipePeer::writePieces(const std::vector<std::string>& pieces)
{
    for (const std::string& piece : pieces) {
        if (!write(piece)) {
            return false;
        }
        // Each piece a read of its own: the next goes once the service has
        // taken this one off the socket, never merely after a while.
        const bool taken = waitUntil(
            [&] {
                // For a Unix stream socket TIOCOUTQ tells how many sent bytes the other side has
                // not read yet, so 0 means the piece was taken. A failing ioctl ends the wait as
                // well.
                int queued = 0;
                return ::ioctl(m_fd.get(), TIOCOUTQ, &queued) != 0 || queued == 0;
            },
            60000, 1);
        if (!taken) {
            return false;
        }
    }
    return true;
}

void PipePeer::close()
{
    m_fd.reset();
}

size_t PipePeer::replyCount(const std::string& text)
{
    return countCloseTags(text.data(), text.size());
}

std::string PipePeer::readReplies(size_t count, std::chrono::milliseconds timeout)
{
    // After a time-out or a closed link the text comes back as it stands, so it may hold fewer
    // than count replies.
    readWhile([&] { return replyCount(m_received) < count; }, timeout);
    return m_received;
}

bool PipePeer::readUntil(const std::string& piece, std::chrono::milliseconds timeout)
{
    readWhile([&] { return m_received.find(piece) == std::string::npos; }, timeout);
    return m_received.find(piece) != std::string::npos;
}

// The condition is tested before each wait, so a reply already in the buffer returns without a
// poll. The deadline is fixed at entry: bytes that trickle in do not extend it.
void PipePeer::readWhile(const std::function<bool()>& more, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (m_fd && more()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{m_fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = ::recv(m_fd.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        m_received.append(buffer, static_cast<size_t>(got));
    }
}

// The child's exit status names the step that failed: 2 for the change of user, 3 for the
// connection, 4 for the request. It is 0 once the request was written, even if fewer replies came,
// so a test has to look at the reply too.
PipePeer::ChildResult PipePeer::runAs(uid_t uid, gid_t gid, const std::string& request, size_t replies)
{
    ChildResult result;
    // Everything the child needs is made before the fork: after it, only
    // system calls, so no lock another thread held can stop the child.
    sockaddr_un address;
    if (!fillAddress(socketPath(), address)) {
        return result;
    }
    const std::string marker = "%PID%";
    // The pieces between the markers: "a%PID%b%PID%" gives "a", "b" and "", and the child puts its
    // pid between neighbours, so pid 4321 makes "a4321b4321".
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t found = request.find(marker, at);
        parts.push_back(request.substr(at, found == std::string::npos ? std::string::npos : found - at));
        if (found == std::string::npos) {
            break;
        }
        at = found + marker.size();
    }
    // Room for the request plus 24 bytes for each place a pid can go, as the child cannot grow the
    // buffer.
    std::vector<char> text(request.size() + parts.size() * 24 + 1);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return result;
    }
    FUniqueFd readEnd(channel[0]);
    FUniqueFd writeEnd(channel[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return result;
    }
    if (child == 0) {
        readEnd.reset();
        // The groups and the gid must change while the process is still privileged; after setuid()
        // to an ordinary user it could no longer drop them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        // The digits come out lowest first, so they are copied backwards below. Formatting by hand
        // avoids library calls that might allocate.
        char digits[24];
        int length = 0;
        for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
            digits[length++] = static_cast<char>('0' + pid % 10);
        }
        size_t used = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            std::memcpy(text.data() + used, parts[i].data(), parts[i].size());
            used += parts[i].size();
            if (i + 1 < parts.size()) {
                for (int d = length - 1; d >= 0; --d) {
                    text[used++] = digits[d];
                }
            }
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(3);
        }
        if (!writeAll(fd, text.data(), used)) {
            ::_exit(4);
        }
        static char buffer[65536];
        size_t got = 0;
        while (countCloseTags(buffer, got) < replies && got < sizeof(buffer)) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0) {
                break;
            }
            const ssize_t count = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
            if (count <= 0) {
                break;
            }
            got += static_cast<size_t>(count);
        }
        for (size_t done = 0; done < got;) {
            const ssize_t count = ::write(writeEnd.get(), buffer + done, got - done);
            if (count <= 0 && errno != EINTR) {
                break;
            }
            done += count > 0 ? static_cast<size_t>(count) : 0;
        }
        ::_exit(0);
    }
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // the pipe. The pipe is emptied before waitpid(), because a child with more output than the
    // pipe holds would otherwise block for good.
    writeEnd.reset();
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        result.reply.append(buffer, static_cast<size_t>(count));
    }
    readEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace FSpace::Testing
