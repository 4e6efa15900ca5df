/*
 * Wraps one IPv4 socket descriptor: creating, connecting with a time limit, accepting, waiting,
 * moving bytes, and translating between names and addresses. connect, bind and listen create a
 * stream socket when there is none yet, while a datagram socket has to be requested through
 * setType first. The descriptor is an atomic that is swapped for -1 before it is closed, so each
 * number is closed once even if two threads try. Addresses stay in network byte order throughout;
 * ports are in host order and are converted when a sockaddr_in is built or read.
 */
#include "FComSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include "CNSLog.h"

namespace FSpace {

namespace {

// Writing to a connection the peer has closed must give an error, not end
// the process. Every send passes MSG_NOSIGNAL as well.
void ignoreBrokenPipe()
{
    // The signal setting belongs to the whole process. Making it once, with the first socket,
    // means that later sockets do not replace a handler the program installs afterwards.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The address is copied as it is, already in network order, while the port is converted: 5000 is
// 0x1388 and is stored as the bytes 13 88.
sockaddr_in makeAddress(unsigned int address, unsigned short port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

FComSocket::FComSocket() { ignoreBrokenPipe(); }

FComSocket::~FComSocket()
{
    const int fd = m_iDescriptor.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------
// Creation and closing

bool FComSocket::setType(FComSocketMode mode)
{
    const int fd = mode == FComSocketModeDatagram ? ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)
                                                  : ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The new descriptor is installed before the old one is closed. A failed creation stores -1,
    // which callers detect through socket(), as the return value does not tell.
    const int old = m_iDescriptor.exchange(fd < 0 ? -1 : fd);
    if (old >= 0) {
        ::close(old);
    }
    return true;
}

int FComSocket::socket() const { return m_iDescriptor.load(); }

bool FComSocket::close()
{
    // Taking the number out first makes a second close, or the destructor after it, find -1 and
    // leave the descriptor alone, which by then may belong to something else.
    const int fd = m_iDescriptor.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    m_strHost = FGStr<wchar_t>();
    m_usPort = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Connecting

bool FComSocket::connect(const wchar_t* host, unsigned short port, int& error, unsigned int timeoutMs)
{
    // Stored before the lookup, so Host() and Port() name the intended target even when the
    // attempt fails.
    m_strHost = host;
    m_usPort = port;
    const unsigned int address = hostname2IP(host);
    if (address == 0) {
        return false;
    }
    const sockaddr_in target = makeAddress(address, port);
    return connect(&target, timeoutMs, error);
}

bool FComSocket::connect(const sockaddr_in* address, unsigned int timeoutMs, int& error)
{
    if (socket() < 0) {
        setType(FComSocketModeStream);
    }
    const int fd = socket();
    if (fd < 0) {
        error = errno;
        return false;
    }
    // Zero means no limit set here: a blocking socket then waits as long as the system's own
    // connect does.
    if (timeoutMs == 0) {
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in));
        error = rc == 0 ? 0 : errno;
        return rc == 0;
    }
    // The socket is non-blocking only while connecting, so that the wait below can be limited.
    // Both ways out from here restore the earlier mode.
    const bool wasBlocking = m_bBlocking;
    if (wasBlocking) {
        Blocking(false);
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in));
    // An interrupted non-blocking connect goes on in the background, as one
    // in progress does.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        // Copied first, because logging and the fcntl calls in Blocking may change errno.
        const int cause = errno;
        CNSLog("socket connect failed: %d (%d)", rc, cause);
        error = cause;
        if (wasBlocking) {
            Blocking(true);
        }
        return false;
    }
    bool writable = false;
    // Waits at most twice, each time for the full limit: with timeoutMs 3000 a silent host can
    // hold the caller for about 6 seconds.
    for (int wait = 0; wait < 2 && !writable; ++wait) {
        const unsigned int ready = selectEx(2 | 4, timeoutMs);
        if ((ready & 2) != 0) {
            error = 0;
            writable = true;
        } else {
            error = errno;
            CNSLog("Waiting completion of socket connect: %u (%d)", ready, errno);
        }
    }
    if (wasBlocking) {
        Blocking(true);
    }
    // A refused connection is writable too; only a connected socket has a
    // peer. getpeername then says only ENOTCONN: the cause (ECONNREFUSED,
    // EHOSTUNREACH, ...) is the socket's own pending error.
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        const int peerError = errno;
        CNSLog("getpeername failed for socket:%d errno: %d", fd, peerError);
        int pending = 0;
        socklen_t pendingLength = sizeof pending;
        // After a time-out no error is pending on the socket, so the ENOTCONN from getpeername is
        // reported instead. Reading SO_ERROR also clears it, so it can be fetched just once.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0 || pending == 0) {
            pending = peerError;
        }
        error = pending;
        return false;
    }
    return writable;
}

// ---------------------------------------------------------------------------
// Binding and accepting

bool FComSocket::bind(const sockaddr_in* address)
{
    if (socket() < 0) {
        setType(FComSocketModeStream);
        if (socket() < 0) {
            return false;
        }
    }
    // Host() and Port() are left alone: they describe the target of a connect or an accepted peer,
    // not the local address.
    return ::bind(socket(), reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) == 0;
}

bool FComSocket::bind(const wchar_t* host, unsigned short port)
{
    // No host gives address 0, which is INADDR_ANY: the socket then listens on every local IPv4
    // address.
    const unsigned int address = host != nullptr && host[0] != 0 ? hostname2IP(host) : 0;
    return bind(address, port);
}

bool FComSocket::bind(unsigned int address, unsigned short port)
{
    const sockaddr_in local = makeAddress(address, port);
    return bind(&local);
}

bool FComSocket::listen(int backlog)
{
    if (socket() < 0) {
        setType(FComSocketModeStream);
        if (socket() < 0) {
            return false;
        }
    }
    return ::listen(socket(), backlog) == 0;
}

// 128 is how many connections may queue before they are accepted; the system may apply a lower
// limit.
bool FComSocket::listen() { return listen(128); }

bool FComSocket::accept(int listeningDescriptor)
{
    // Drops any earlier connection, so after a failed accept this object has no descriptor.
    close();
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    int fd = -1;
    do {
        // accept overwrites length with the size it filled in, so it is set again for each retry
        // after a signal.
        length = sizeof peer;
        fd = ::accept(listeningDescriptor, reinterpret_cast<sockaddr*>(&peer), &length);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno still holds accept's cause here, and FComServerTransporterSocket::connect reads it
        // right after the return. A call added before this return could destroy it.
        return false;
    }
    m_iDescriptor.store(fd);
    m_usPort = ntohs(peer.sin_port);
    // Host() becomes the peer's name from a reverse lookup, not its numeric address, and is empty
    // without one. The lookup runs on the accepting thread, which waits for it.
    m_strHost = IP2hostwname(peer.sin_addr.s_addr);
    return true;
}

// listener must not be null; its descriptor is read once, before the wait begins.
bool FComSocket::accept(FComSocket* listener) { return accept(listener->socket()); }

// ---------------------------------------------------------------------------
// Waiting

// poll in place of select, reported as select would report it: a hang-up or
// an error makes the socket readable (so recv sees the reset) and an error
// makes it writable (so a refused connect reaches the getpeername check).
unsigned int FComSocket::select(unsigned int flags, unsigned int timeoutMs)
{
    const int fd = socket();
    if (fd < 0) {
        CNSLog("FComSocket::select called after socket was closed. Returning immediately");
        return 0;
    }
    pollfd entry;
    entry.fd = fd;
    entry.events = 0;
    if ((flags & 1) != 0) {
        entry.events |= POLLIN;
    }
    if ((flags & 2) != 0) {
        entry.events |= POLLOUT;
    }
    if ((flags & 4) != 0) {
        entry.events |= POLLPRI;
    }
    // poll takes a signed time and treats a negative one as endless. Uncapped, 4294967295 would
    // turn into -1 and never time out.
    const int timeout = timeoutMs > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    int rc;
    // An interrupted wait begins again with the full time, so signals can make it longer than
    // timeoutMs.
    do {
        entry.revents = 0;
        rc = ::poll(&entry, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    // POLLNVAL means the number is not an open descriptor. It is reported as a failed wait, since
    // treating it as ready would send the caller on to use it.
    if (rc < 0 || (entry.revents & POLLNVAL) != 0) {
        return 8;
    }
    if (rc == 0) {
        return 0;
    }
    unsigned int result = 0;
    if ((flags & 4) != 0 && (entry.revents & POLLPRI) != 0) {
        CNSLog("Socket exception %d", errno);
        result |= 4;
    }
    // Only the conditions asked for are reported. With flags 6, as connect passes, POLLERR alone
    // gives 2, the same as a socket that is ready to write.
    if ((flags & 2) != 0 && (entry.revents & (POLLOUT | POLLERR)) != 0) {
        result |= 2;
    }
    if ((flags & 1) != 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        result |= 1;
    }
    return result;
}

unsigned int FComSocket::selectEx(unsigned int flags, unsigned int timeoutMs) { return select(flags, timeoutMs); }

// ---------------------------------------------------------------------------
// Bytes

int FComSocket::receive(char* buffer, int size, int& error, int flags)
{
    ssize_t rc;
    do {
        // A negative size becomes 0; cast directly, -1 would turn into an enormous length and let
        // recv write past the buffer.
        rc = ::recv(socket(), buffer, static_cast<size_t>(size > 0 ? size : 0), flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    // On a stream socket 0 means that the peer has finished sending, or that size was 0; error is
    // 0 in both cases.
    return static_cast<int>(rc);
}

int FComSocket::peek(char* buffer, int size)
{
    int error = 0;
    // MSG_PEEK leaves the bytes queued for the next receive. The cause of a failure is dropped, so
    // callers learn only -1.
    return receive(buffer, size, error, MSG_PEEK);
}

int FComSocket::send(const char* data, int length, int& error, int flags)
{
    // May take fewer bytes than length, and the caller sends the rest. Unlike receive, it does not
    // retry after a signal but returns -1 with EINTR.
    const ssize_t rc = ::send(socket(), data, static_cast<size_t>(length > 0 ? length : 0), flags | MSG_NOSIGNAL);
    if (rc < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    return static_cast<int>(rc);
}

int FComSocket::sendPieces(const iovec* pieces, int count, int& error, int flags)
{
    msghdr message;
    std::memset(&message, 0, sizeof message);
    // msg_iov is declared non-const because recvmsg shares the structure; sendmsg only reads the
    // pieces.
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count > 0 ? count : 0);
    const ssize_t rc = ::sendmsg(socket(), &message, flags | MSG_NOSIGNAL);
    if (rc < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    return static_cast<int>(rc);
}

int FComSocket::receiveFrom(char* buffer, int size, FComEndPoint4& from, int& error, int flags)
{
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    socklen_t length = sizeof sender;
    // Each call takes one datagram, and whatever does not fit in size is lost. from is written
    // only on success.
    const ssize_t rc = ::recvfrom(socket(), buffer, static_cast<size_t>(size > 0 ? size : 0), flags,
                                  reinterpret_cast<sockaddr*>(&sender), &length);
    if (rc < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    from.address = sender.sin_addr.s_addr;
    from.port = ntohs(sender.sin_port);
    return static_cast<int>(rc);
}

int FComSocket::sendTo(const char* data, int length, const FComEndPoint4& to, int& error, int flags)
{
    const sockaddr_in target = makeAddress(to.address, to.port);
    const ssize_t rc = ::sendto(socket(), data, static_cast<size_t>(length > 0 ? length : 0), flags | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (rc < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    return static_cast<int>(rc);
}

// ---------------------------------------------------------------------------
// Shutting down

bool FComSocket::shutdown(unsigned int how, int& error)
{
    const int fd = socket();
    if (fd < 0) {
        // Error 0 together with false tells a missing descriptor apart from a shutdown call that
        // failed.
        error = 0;
        return false;
    }
    if (::shutdown(fd, static_cast<int>(how)) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

bool FComSocket::shutdown(unsigned int how)
{
    int error = 0;
    return shutdown(how, error);
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused until close.
bool FComSocket::shutdown() { return shutdown(SHUT_RDWR); }

// ---------------------------------------------------------------------------
// Options

bool FComSocket::setRecvTimeout(int seconds)
{
    // Zero seconds switches the limit off. When a limit runs out, receive returns -1 with EAGAIN
    // in error.
    timeval value{seconds, 0};
    return ::setsockopt(socket(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool FComSocket::setSendTimeout(int seconds)
{
    timeval value{seconds, 0};
    return ::setsockopt(socket(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

bool FComSocket::setNoDelay(bool on)
{
    // When on, small writes go out at once instead of being held back until earlier data is
    // acknowledged.
    const int value = on ? 1 : 0;
    return ::setsockopt(socket(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool FComSocket::Blocking() const { return m_bBlocking; }

int FComSocket::Blocking(bool on)
{
    const int fd = socket();
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    // Without a descriptor this fails and m_bBlocking keeps its value.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return flags;
    }
    const int result = ::fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    m_bBlocking = on;
    return result;
}

int FComSocket::getOption(int level, int option, void* value, long& length)
{
    // length goes in as the buffer's size and comes back as the size used, changed only on
    // success.
    socklen_t size = static_cast<socklen_t>(length > 0 ? length : 0);
    if (::getsockopt(socket(), level, option, value, &size) != 0) {
        return errno;
    }
    length = static_cast<long>(size);
    return 0;
}

int FComSocket::setOption(int level, int option, const void* value, long length)
{
    if (::setsockopt(socket(), level, option, value, static_cast<socklen_t>(length > 0 ? length : 0)) != 0) {
        return errno;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Names and addresses

unsigned int FComSocket::hostname2IP(const wchar_t* name)
{
    const FGStr<char> narrow(name);
    return hostname2IP(narrow.str());
}

unsigned int FComSocket::hostname2IP(const char* name)
{
    if (name == nullptr || name[0] == 0) {
        return 0;
    }
    if (isLetter(name[0])) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        // Restricts the lookup to IPv4; a host with IPv6 addresses only counts as not found.
        hints.ai_family = AF_INET;
        addrinfo* answers = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) {
            return 0;
        }
        unsigned int address = 0;
        for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
            if (answer->ai_family == AF_INET && answer->ai_addr != nullptr) {
                address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
                break;
            }
        }
        ::freeaddrinfo(answers);
        return address;
    }
    // inet_aton tells a text that is no address from 255.255.255.255.
    in_addr address;
    // inet_aton also takes short forms: "127.1" becomes 127.0.0.1.
    if (::inet_aton(name, &address) == 0) {
        return 0;
    }
    return address.s_addr;
}

sockaddr_in* FComSocket::resolve(const wchar_t* host, unsigned short port)
{
    // The result is never null: a host that cannot be resolved gives an object whose address is 0.
    return new sockaddr_in(makeAddress(hostname2IP(host), port));
}

sockaddr_in* FComSocket::resolve(const char* host, unsigned short port)
{
    return new sockaddr_in(makeAddress(hostname2IP(host), port));
}

sockaddr_in* FComSocket::resolve(unsigned int address, unsigned short port)
{
    return new sockaddr_in(makeAddress(address, port));
}

unsigned int FComSocket::Hostent2IP(hostent* entry)
{
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return 0;
    }
    unsigned int address = 0;
    // Copied bytewise because the list holds plain char pointers with no promise of alignment. It
    // reads four bytes, so the entry must be an IPv4 one.
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return address;
}

FGStr<char> FComSocket::Hostent2Name(hostent* entry)
{
    if (entry == nullptr || entry->h_name == nullptr) {
        return FGStr<char>();
    }
    return FGStr<char>(entry->h_name);
}

FGStr<char> FComSocket::IP2hostcname(unsigned int address)
{
    const sockaddr_in peer = makeAddress(address, 0);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name; without it getnameinfo would return
    // the numeric address as text.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        return FGStr<char>();
    }
    return FGStr<char>(name);
}

FGStr<wchar_t> FComSocket::IP2hostwname(unsigned int address)
{
    const FGStr<char> name = IP2hostcname(address);
    return FGStr<wchar_t>(name.str());
}

FGStr<wchar_t> FComSocket::Host() const { return m_strHost; }

unsigned short FComSocket::Port() const { return m_usPort; }

}  // namespace FSpace
