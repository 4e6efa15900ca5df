#include "FComPipeMessenger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CNSLog.h"
#include "FComCountSetting.h"
#include "FComTransporter.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

constexpr long ReadBufferSize = 4096;

constexpr long MaxClientsLimit = 65536;
FComCountSetting g_maxClients("KMO_PIPE_MAX_CLIENTS", 1, MaxClientsLimit, FComPipeDefaultMaxClients, "a count");

// How often a delivery that waits for another sender's write lock looks again.
constexpr int LockRetryMs = 5;

// Folders the listening side creates; an existing one keeps its mode.
constexpr mode_t FolderMode = 0755;

// Creates every missing level of a path, leaving existing ones alone.
int makeFolders(const FGStr<char>& path)
{
    const char* text = path.c_str();
    const long length = path.length();
    for (long end = 1; end <= length; ++end) {
        if (end < length && text[end] != '/') {
            continue;
        }
        const FGStr<char> level(FStrToken<char>(text, end));
        if (::mkdir(level.c_str(), FolderMode) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

constexpr int WalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One level below parent, never through a link (ELOOP for one: with
// O_DIRECTORY the system reports a link as ENOTDIR).
int openLevel(int parent, const char* name)
{
    const int fd = ::openat(parent, name, WalkFlags);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat status;
        if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            errno = ELOOP;
        } else {
            errno = ENOTDIR;
        }
    }
    return fd;
}

// A level that anyone but root and us could change would let them swap the
// folders below it and put a socket of their own under a name the clients
// trust. A sticky folder (such as /tmp) keeps others from renaming what we
// made in it, so it may be shared, but not as the socket folder itself.
int checkLevel(int fd, bool socketFolder, uid_t trusted)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    if (status.st_uid != 0 && status.st_uid != trusted) {
        return EPERM;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (socketFolder || (status.st_mode & S_ISVTX) == 0)) {
        return EACCES;
    }
    return 0;
}

// Walks from the root prefix down to the socket folder, level by level and
// never through a link. With create, missing levels below the prefix are
// made on the way; with check, every level must pass checkLevel, owned by
// root or by trusted.
int walkPipeFolder(bool create, bool check, uid_t trusted = ::geteuid())
{
    const FGStr<char> prefix = FSysRoot::prefix();
    const char* top = prefix.isEmpty() ? "/" : prefix.c_str();
    FUniqueFd level(openLevel(AT_FDCWD, top));
    if (level.get() < 0 && errno == ENOENT && create) {
        const int error = makeFolders(prefix);
        if (error != 0) {
            return error;
        }
        level.reset(openLevel(AT_FDCWD, top));
    }
    if (level.get() < 0) {
        return errno;
    }
    const char* rest = FComMessengerPipe::PipeFolder;
    bool last = false;
    if (check) {
        const int unsafe = checkLevel(level.get(), false, trusted);
        if (unsafe != 0) {
            return unsafe;
        }
    }
    while (!last) {
        while (*rest == '/') {
            ++rest;
        }
        const char* end = std::strchr(rest, '/');
        const long length = end != nullptr ? end - rest : static_cast<long>(std::strlen(rest));
        const FGStr<char> name(FStrToken<char>(rest, length));
        rest += length;
        last = std::strspn(rest, "/") == std::strlen(rest);
        int next = openLevel(level.get(), name.c_str());
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(level.get(), name.c_str(), FolderMode) != 0 && errno != EEXIST) {
                return errno;
            }
            next = openLevel(level.get(), name.c_str());
        }
        if (next < 0) {
            return errno;
        }
        level.reset(next);
        if (check) {
            const int unsafe = checkLevel(level.get(), last, trusted);
            if (unsafe != 0) {
                return unsafe;
            }
        }
    }
    return 0;
}

// Who may own the service's end: root, or under a root prefix the owner of
// the prefix folder (a test's or a foreground run's own root).
int serviceOwner(uid_t& owner)
{
    owner = 0;
    const FGStr<char> prefix = FSysRoot::prefix();
    if (prefix.isEmpty()) {
        return 0;
    }
    struct stat status;
    if (::stat(prefix.c_str(), &status) != 0) {
        return errno;
    }
    owner = status.st_uid;
    return 0;
}

bool fillAddress(const FGStr<char>& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // A cut path would name another file than the one the folder check
    // vouched for, so an over-long path is refused instead.
    if (path.length() > FComMessengerPipe::MaxPathLength) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), static_cast<size_t>(path.length()));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

long FComGetPipeMaxClients()
{
    return static_cast<long>(g_maxClients.get());
}

void FComSetPipeMaxClients(long count)
{
    g_maxClients.set(static_cast<unsigned long long>(std::clamp(count, 0L, MaxClientsLimit)));
}

// ---------------------------------------------------------------------------
// FComMessenger

int FComMessenger::ThreadGetLastError()
{
    return errno;
}

// ---------------------------------------------------------------------------
// Channel

FComMessengerPipe::Channel::~Channel() { CNSLog("FComMessengerPipe closed: %d", fd); }

void FComMessengerPipe::Channel::wake() noexcept
{
    ending.store(true, std::memory_order_release);
    ::shutdown(fd, SHUT_RDWR);
}

void FComMessengerPipe::Channel::drop(int error) noexcept
{
    dropError.store(error, std::memory_order_release);
    ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// FComMessengerPipe

FComMessengerPipe::FComMessengerPipe(bool server, bool second) : m_server(server), m_second(second) {}

void FComMessengerPipe::guardConnections(bool on)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_guarded = on;
}

FComMessengerPipe::~FComMessengerPipe()
{
    close();
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_connections.removeAll();
}

FGStr<char> FComMessengerPipe::pipeFolder()
{
    return FSysRoot::path(PipeFolder);
}

FGStr<char> FComMessengerPipe::pipeFullPath(const wchar_t* name, bool create)
{
    const FGStr<char> folder = pipeFolder();
    if (create) {
        struct stat status;
        if (::stat(folder.c_str(), &status) != 0) {
            const int error = walkPipeFolder(true, false);
            if (error != 0) {
                CNSLog("Failed to create directory for Unix domain sockets, errno: %d, %s", error, std::strerror(error));
            }
        }
    }
    FGStr<char> path = folder;
    path.append("/");
    path.appendValueOf(name);
    return path;
}

int FComMessengerPipe::openSocket(FUniqueFd& socket)
{
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        const int error = errno;
        CNSLog("FComMessengerPipe: failed to create Unix domain socket, errno: %d, %s", error, std::strerror(error));
        return error;
    }
    return 0;
}

int FComMessengerPipe::open(const wchar_t* name)
{
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // A thread still reads the present socket; replacing it would leave
        // that thread on a descriptor nobody can stop.
        if (m_state != Idle) {
            CNSLog("FComMessengerPipe can't open, invalid state: %d", m_state);
            return ErrorInvalidState;
        }
    }
    return m_server ? openOnServer(name) : openOnClient(name);
}

int FComMessengerPipe::openOnServer(const wchar_t* name)
{
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_name = name;
    }
    const FGStr<char> path = pipeFullPath(name, true);
    const FGStr<char> folder = pipeFolder();
    const int unsafe = walkPipeFolder(false, true);
    if (unsafe != 0) {
        CNSLog("FComMessengerPipe: refusing socket folder %s, errno: %d, %s", folder.c_str(), unsafe,
               std::strerror(unsafe));
        return unsafe;
    }
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        CNSLog("FComMessengerPipe: socket path too long: %s", path.c_str());
        return ENAMETOOLONG;
    }
    FUniqueFd socket;
    const int created = openSocket(socket);
    const int fd = socket.get();
    if (created != 0) {
        return created;
    }
    // A socket file left by an earlier run would make the bind fail.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        CNSLog("FComMessengerPipe: bind error: %d, %s", error, std::strerror(error));
        return error;
    }
    if (::listen(fd, 5) != 0) {
        const int error = errno;
        CNSLog("FComMessengerPipe: listen error: %d, %s", error, std::strerror(error));
        return error;
    }
    ::chmod(path.c_str(), 0777);
    ChannelRef previous;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        previous = m_socket;
        m_socket = ChannelRef(new Channel(std::move(socket)));
    }
    return 0;
}

int FComMessengerPipe::openOnClient(const wchar_t* name)
{
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_name = name;
    }
    const FGStr<char> path = pipeFullPath(name, false);
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        CNSLog("FComMessengerPipe: socket path too long: %s", path.c_str());
        return ENAMETOOLONG;
    }
    // Anyone who could put a socket of their own under the name would get
    // the requests meant for the service: only the owner's folder and the
    // owner's listener are trusted.
    uid_t owner = 0;
    int unsafe = serviceOwner(owner);
    if (unsafe == 0) {
        unsafe = walkPipeFolder(false, true, owner);
    }
    if (unsafe == ENOENT) {
        // No folder: nobody listens.
        CNSLog("FComMessengerPipe: connect error %d, %s", unsafe, std::strerror(unsafe));
        return unsafe;
    }
    if (unsafe != 0) {
        CNSLog("FComMessengerPipe: refusing socket folder %s, errno: %d, %s", pipeFolder().c_str(), unsafe,
               std::strerror(unsafe));
        return ECONNREFUSED;
    }
    FUniqueFd socket;
    const int created = openSocket(socket);
    const int fd = socket.get();
    if (created != 0) {
        return created;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        CNSLog("FComMessengerPipe: connect error %d, %s", error, std::strerror(error));
        return error;
    }
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != owner) {
        CNSLog("FComMessengerPipe: refusing listener of %s: uid %d is not the owner %d", path.c_str(),
               static_cast<int>(peer.uid), static_cast<int>(owner));
        return ECONNREFUSED;
    }
    CNSDbgLog("FComMessengerPipe: connected %d", fd);
    // The socket of an earlier connection (its peer has gone) is released
    // here, outside the lock.
    ChannelRef previous;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        previous = m_socket;
        m_socket = ChannelRef(new Channel(std::move(socket)));
    }
    return 0;
}

int FComMessengerPipe::close()
{
    endReceive();
    m_worker.waitForThread();
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_name = static_cast<const wchar_t*>(nullptr);
    return 0;
}

int FComMessengerPipe::beginReceive()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    if (m_state != Idle) {
        CNSLog("FComMessengerPipe can't begin receiving, invalid state: %d", m_state);
        return ErrorInvalidState;
    }
    // The last reader marks the pipe idle just before it returns; starting
    // the next one now would leave it running unjoined, free to outlive the
    // messenger. It holds no lock of ours by then, so the wait is short.
    if (m_worker.isAlive()) {
        CNSDbgLog("FComMessengerPipe: waiting for the ending read thread");
        m_worker.waitForThread();
    }
    m_state = Starting;
    m_stop.reset();
    // Started under the lock, so endReceive always finds the thread it has to
    // wait for.
    bool started = false;
    if (m_socket) {
        m_worker.setRunning(true);
        if (m_server) {
            started = m_worker.execute(new FExecutor1V<ChannelRef>(
                new FDelegator1V<FComMessengerPipe, ChannelRef>(this, &FComMessengerPipe::threadRead), m_socket));
        } else {
            started = m_worker.execute(new FExecutor2V<ChannelRef, bool>(
                new FDelegator2V<FComMessengerPipe, ChannelRef, bool>(this, &FComMessengerPipe::threadPipeRead),
                m_socket, false));
        }
    }
    if (!started) {
        m_worker.setRunning(false);
        m_state = Idle;
        return ErrorNoConnection;
    }
    return 0;
}

int FComMessengerPipe::endReceive()
{
    m_stop.set();
    ChannelRef socket;
    FMap<int, ChannelRef> connections;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (m_state != Idle) {
            m_state = Stopping;
        }
        connections = std::move(m_connections);
        socket = std::move(m_socket);
    }
    if (socket) {
        // The worker returns from accept or read at once; the descriptor is
        // closed when the worker lets go of it.
        socket->wake();
        socket = nullptr;
    }
    for (long i = 0; i < connections.getCount(); ++i) {
        ChannelRef& channel = connections[i].value;
        channel->wake();
        channel->thread.waitForThread();
        channel = nullptr;
    }
    return 0;
}

bool FComMessengerPipe::isReceiving()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_state == Starting || m_state == Receiving;
}

bool FComMessengerPipe::hasName(const wchar_t* name)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_name == name;
}

bool FComMessengerPipe::parseTarget(const wchar_t* target, int& number)
{
    long long value = 0;
    for (const wchar_t* p = target; p && *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10 + (*p - L'0');
        if (value > INT_MAX) {
            return false;
        }
    }
    number = static_cast<int>(value);
    return true;
}

int FComMessengerPipe::writeTo(Channel& channel, const unsigned char* data, long length, long& written)
{
    std::lock_guard<std::mutex> guard(channel.writeLock);
    const ssize_t count = ::send(channel.fd, data, static_cast<size_t>(length > 0 ? length : 0), MSG_NOSIGNAL);
    if (count < 0) {
        return errno;
    }
    written = static_cast<long>(count);
    return 0;
}

void FComMessengerPipe::deliver(std::vector<Delivery>& deliveries, const unsigned char* data, long length,
                                std::chrono::steady_clock::time_point deadline)
{
    const size_t size = static_cast<size_t>(length > 0 ? length : 0);
    std::vector<pollfd> full;
    for (;;) {
        full.clear();
        bool lockTaken = false;
        for (Delivery& d : deliveries) {
            if (d.result >= 0) {
                continue;
            }
            // Only ever tried: a delivery waits for no lock while it holds
            // others, so two broadcasts never wait for each other.
            if (!d.locked) {
                if (!d.channel->writeLock.try_lock()) {
                    lockTaken = true;
                    continue;
                }
                d.locked = true;
            }
            while (static_cast<size_t>(d.done) < size) {
                const ssize_t count = ::send(d.channel->fd, data + d.done, size - static_cast<size_t>(d.done),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (count > 0) {
                    d.done += static_cast<long>(count);
                    continue;
                }
                const int error = count < 0 ? errno : EPIPE;
                if (error == EINTR) {
                    continue;
                }
                if (error != EAGAIN && error != EWOULDBLOCK) {
                    d.result = error;
                }
                break;
            }
            if (d.result < 0 && static_cast<size_t>(d.done) >= size) {
                d.result = 0;
            }
            if (d.result >= 0) {
                d.channel->writeLock.unlock();
                d.locked = false;
            } else {
                full.push_back(pollfd{d.channel->fd, POLLOUT, 0});
            }
        }
        if (full.empty() && !lockTaken) {
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        int waitMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        if (lockTaken) {
            waitMs = std::min(waitMs, LockRetryMs);
        }
        ::poll(full.data(), full.size(), waitMs);
    }
    for (Delivery& d : deliveries) {
        if (d.result >= 0) {
            continue;
        }
        d.result = ETIMEDOUT;
        if (d.locked) {
            // Part of a message went: the rest can never follow it, and a
            // peer that does not read would hold every later send.
            CNSLog("FComMessengerPipe:: send to %d timed out after %ld of %ld bytes, dropping the connection",
                   d.channel->fd, d.done, static_cast<long>(size));
            d.channel->drop(ETIMEDOUT);
            d.channel->writeLock.unlock();
            d.locked = false;
        }
    }
}

int FComMessengerPipe::send(const wchar_t* target, const unsigned char* data, long length, long& written)
{
    bool server = false;
    ChannelRef socket;
    FMap<int, ChannelRef> connections;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        server = m_server;
        if (server) {
            connections = m_connections;
        } else {
            socket = m_socket;
        }
    }
    if (!server) {
        if (!socket) {
            return ENOTCONN;
        }
        return writeTo(*socket, data, length, written);
    }
    std::vector<Delivery> deliveries;
    const bool all = target == nullptr || target[0] == 0;
    if (all) {
        deliveries.reserve(static_cast<size_t>(connections.getCount()));
        for (long i = 0; i < connections.getCount(); ++i) {
            deliveries.emplace_back(connections[i].value);
        }
    } else {
        int number = -1;
        if (!parseTarget(target, number)) {
            return ErrorNoConnection;
        }
        long index = -1;
        if (!connections.contains(number, index)) {
            return ErrorNoConnection;
        }
        deliveries.emplace_back(connections[index].value);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FComGetTransportTiming().pipeSendTimeoutMs);
    deliver(deliveries, data, length, deadline);
    const long sent = length > 0 ? length : 0;
    if (!all) {
        if (deliveries[0].result == 0) {
            written = sent;
        }
        return deliveries[0].result;
    }
    for (const Delivery& d : deliveries) {
        if (d.result == 0) {
            written = sent;
        }
    }
    return 0;
}

bool FComMessengerPipe::PeerCredentials(const wchar_t* sender, uid_t& uid, gid_t& gid, pid_t& pid)
{
    int number = -1;
    if (sender == nullptr || !parseTarget(sender, number)) {
        return false;
    }
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    long index = -1;
    if (!m_server || !m_connections.contains(number, index)) {
        return false;
    }
    const Channel& channel = *m_connections[index].value;
    if (!channel.hasCredentials) {
        return false;
    }
    uid = channel.uid;
    gid = channel.gid;
    pid = channel.pid;
    return true;
}

void FComMessengerPipe::setState(int state)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_state = state;
}

// The 0 ms poll of the stop condition, read directly: a timed wait with an
// expired deadline still costs a trip through the scheduler on every read.
bool FComMessengerPipe::stopRequested()
{
    pthread_mutex_lock(&m_stop.mutex);
    const bool stop = m_stop.signalled;
    pthread_mutex_unlock(&m_stop.mutex);
    return stop;
}

void FComMessengerPipe::threadRead(ChannelRef listener)
{
    const int fd = listener->fd;
    CNSDbgLog("FComMessengerPipe:: starting accept thread of pipe: %d", fd);
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (m_state == Starting) {
            m_state = Receiving;
        }
    }
    int failures = 0;
    while (!stopRequested()) {
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            CNSLog("FComMessengerPipe:: connection accepted: %d", accepted);
            ChannelRef channel(new Channel(FUniqueFd(accepted)));
            ucred credentials{};
            socklen_t size = sizeof(credentials);
            if (::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                size == sizeof(credentials)) {
                channel->hasCredentials = true;
                channel->uid = credentials.uid;
                channel->gid = credentials.gid;
                channel->pid = credentials.pid;
            }
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            // endReceive has taken the table already: this connection would
            // be left to a thread nobody stops.
            if (m_state == Stopping || stopRequested()) {
                channel->ending.store(true);
                break;
            }
            // Each connection holds a descriptor and a thread; the local
            // clients are few, so many more can only be someone flooding us.
            const long cap = FComGetPipeMaxClients();
            if (m_connections.getCount() >= cap) {
                CNSLog("FComMessengerPipe:: too many connections (%ld), closing: %d", cap, accepted);
                failures = 0;
                continue;
            }
            if (m_guarded && (!channel->hasCredentials || channel->uid != 0)) {
                const long share = std::max(1L, cap / 4);
                long held = 0;
                for (const auto& entry : m_connections) {
                    held += entry.value->hasCredentials && channel->hasCredentials &&
                                    entry.value->uid == channel->uid
                                ? 1
                                : 0;
                }
                if (!channel->hasCredentials || held >= share) {
                    CNSLog("FComMessengerPipe:: uid %u holds its share of connections (%ld), closing: %d",
                           static_cast<unsigned int>(channel->uid), share, accepted);
                    failures = 0;
                    continue;
                }
            }
            m_connections.add(accepted, channel);
            channel->thread.setRunning(true);
            if (!channel->thread.execute(new FExecutor2V<ChannelRef, bool>(
                    new FDelegator2V<FComMessengerPipe, ChannelRef, bool>(this, &FComMessengerPipe::threadPipeRead),
                    channel, true))) {
                channel->thread.setRunning(false);
                long index = -1;
                if (m_connections.contains(accepted, index)) {
                    m_connections.il_removeAt(index);
                }
            }
            failures = 0;
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) {
            continue;
        }
        CNSLog("FComMessengerPipe:: accept error: %d, %s", error, std::strerror(error));
        if (!stopRequested()) {
            int code = error;
            ReadError.raise(this, code);
        }
        if (FComAcceptLacksResources(error)) {
            // Passes once descriptors or memory are freed: wait for that
            // instead of spinning, and never give the pipe up over it.
            fCondTimedWait(m_stop, FComGetTransportTiming().acceptRetryMs);
            continue;
        }
        if (failures >= 5) {
            CNSLog("FComMessengerPipe:: too many accept failures, giving up on pipe: %d", fd);
            break;
        }
        ++failures;
    }
    setState(Idle);
    CNSLog("FComMessengerPipe:: terminating accept thread of pipe: %d", fd);
}

bool FComMessengerPipe::firstDataArrives(Channel& channel)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FComGetTransportTiming().pipeFirstDataMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // A wake by endReceive makes the socket readable too.
        pollfd ready{channel.fd, POLLIN, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return true;
        }
    }
}

void FComMessengerPipe::readLoop(Channel& channel, unsigned char* buffer)
{
    const int fd = channel.fd;
    while (!stopRequested()) {
        const ssize_t count = ::recv(fd, buffer, static_cast<size_t>(ReadBufferSize), 0);
        if (count > 0) {
            DataReceivedArg arg;
            arg.sender.appendValueOf(fd);
            arg.data.assign(buffer, static_cast<long>(count));
            DataReceived.raise(this, arg);
            continue;
        }
        const int error = count == 0 ? 0 : errno;
        if (count < 0 && error == EINTR) {
            continue;
        }
        // Woken on purpose by endReceive: no event.
        if (channel.ending.load(std::memory_order_acquire) || stopRequested()) {
            break;
        }
        const int dropped = channel.dropError.load(std::memory_order_acquire);
        if (dropped != 0) {
            CNSLog("FComMessengerPipe:: connection dropped: %d, errno: %d, %s", fd, dropped, std::strerror(dropped));
            int code = dropped;
            ReadError.raise(this, code);
        } else if (count == 0) {
            CNSLog("pipe: %d closed by peer,", fd);
            int code = ErrorPeerClosed;
            ReadError.raise(this, code);
        } else {
            CNSLog("Broken pipe: %d, errno: %d, %s", fd, error, std::strerror(error));
            int code = error;
            ReadError.raise(this, code);
        }
        break;
    }
}

void FComMessengerPipe::threadPipeRead(ChannelRef channel, bool server)
{
    const int fd = channel->fd;
    unsigned char* buffer = new unsigned char[ReadBufferSize];
    CNSDbgLog("FComMessengerPipe:: starting read thread from pipe: %d", fd);
    if (!server) {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (m_state == Starting) {
            m_state = Receiving;
        }
    }
    bool guarded = false;
    if (server) {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        guarded = m_guarded;
    }
    if (guarded && !firstDataArrives(*channel)) {
        // Silent past the deadline: closed without an event, as nobody above knows it.
        if (!channel->ending.load(std::memory_order_acquire) && !stopRequested()) {
            CNSLog("FComMessengerPipe:: nothing received from uid %u within %u ms, closing: %d",
                   static_cast<unsigned int>(channel->uid), FComGetTransportTiming().pipeFirstDataMs, fd);
        }
    } else {
        readLoop(*channel, buffer);
    }
    {
        ChannelRef removed;
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        long index = -1;
        if (server && m_connections.contains(fd, index) && m_connections[index].value.get() == channel.get()) {
            // Any send still writing keeps the descriptor open until it is done.
            channel->ending.store(true, std::memory_order_release);
            ::shutdown(fd, SHUT_RDWR);
            removed = m_connections[index].value;
            m_connections.il_removeAt(index);
        }
        if (!server) {
            m_state = Idle;
        }
    }
    CNSLog("FComMessengerPipe:: Leaving read thread from pipe: %d", fd);
    delete[] buffer;
}

}  // namespace FSpace
