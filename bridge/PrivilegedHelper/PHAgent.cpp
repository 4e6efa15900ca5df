/*
 * Runs a local socket service in which one thread waits for events and a worker thread serves each
 * accepted connection. runMainLoop prepares signals and the peer check, obtains the listener from
 * systemd or by binding it, and passes it to serve, whose epoll loop wakes for new connections,
 * termination signals and ended workers. A worker cannot join itself, so it queues itself under
 * m_lock and writes to an eventfd; the loop then joins and destroys it. Only the agent's thread
 * touches the list of running workers. Two free functions prepare the log folder and answer
 * command-line switches.
 */
#include "PHAgent.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <systemd/sd-daemon.h>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "PHBundleKey.h"
#include "PlatProgramSwitches.h"

namespace FSpace {

namespace {

// The owner the socket's folder must have: root, or on a test root its caller.
uid_t expectedFolderOwner()
{
    return FSysRoot::prefix().isEmpty() ? 0 : ::geteuid();
}

// Whether something listens on the socket at the address. Only a refused
// connection says nobody does; a full backlog or a probe that cannot be
// made counts as a listener, so that nothing is taken over on a guess.
bool listenedOn(const sockaddr_un& address, socklen_t length)
{
    const FUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        return true;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        return true;
    }
    // ECONNREFUSED is what a leftover socket file gives, and ENOENT means that the file has gone
    // since it was looked up. The probe does not block, so a full backlog shows as EAGAIN and
    // counts as a listener.
    return errno != ECONNREFUSED && errno != ENOENT;
}

// The path must be shorter than sun_path, which callers check first, as the terminator is copied
// too. "/run/a.socket" has 13 characters, so 14 bytes are copied and length is 14 plus the offset
// of sun_path.
void fillAddress(sockaddr_un& address, socklen_t& length, const std::string& path)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace

PHAgent::PHAgent(std::string label, std::string version, std::string buildVersion,
                 PHPeerCheck::ConsoleUid consoleUid, const PHHelperTiming& timing)
    : m_label(std::move(label)),
      m_version(std::move(version)),
      m_buildVersion(std::move(buildVersion)),
      m_timing(timing),
      m_consoleUid(std::move(consoleUid))
{
}

PHAgent::~PHAgent()
{
    // Workers still running hold the agent as delegate: wait for them.
    for (std::unique_ptr<PHWorkerThread>& worker : m_running) {
        // The connection is shut down before the join, which waits for as long as the worker runs.
        // m_lock, m_ended and m_wake still exist here, so a worker may call threadTerminated
        // meanwhile.
        if (PHAgentProtocolHandler* con = worker->con()) {
            con->shutdownConnection();
        }
        worker->join();
    }
}

std::string PHAgent::socketPath() const
{
    return std::string(FSysRoot::path("/run/").c_str()) + m_label + ".socket";
}

std::string PHAgent::installedKeyFile() const
{
    return std::string(FSysRoot::path("/usr/lib/kalmo/helpers/").c_str()) + m_label + ".bundle";
}

// Returns a listening descriptor that the caller owns, or -1. Checks on the folder and on an
// existing file come first, so a refusal leaves that file untouched.
int PHAgent::bindByHand()
{
    const std::string path = socketPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0) {
        // Only the last folder level is created. The second stat fills status for the checks
        // below, which apply to a new folder as well.
        if (errno != ENOENT || ::mkdir(folder.c_str(), 0755) != 0 || ::stat(folder.c_str(), &status) != 0) {
            CNSLog("Could not create socket folder %s: %d", folder.c_str(), errno);
            return -1;
        }
    }
    // Anyone who could change the folder could put another socket in our place.
    if (!S_ISDIR(status.st_mode) || status.st_uid != expectedFolderOwner() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        CNSLog("Socket folder %s is not root's alone: %d", folder.c_str(), EPERM);
        return -1;
    }
    sockaddr_un address{};
    // Equal length is refused too, because the terminator needs a byte.
    if (path.size() >= sizeof(address.sun_path)) {
        CNSLog("Socket path too long: %s: %d", path.c_str(), ENAMETOOLONG);
        return -1;
    }
    socklen_t length = 0;
    struct stat old{};
    // lstat does not follow links, so a symbolic link at the path fails the socket test and is
    // refused rather than followed.
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode) || old.st_uid != ::geteuid()) {
            CNSLog("Could not remove stale socket %s: %d", path.c_str(), EEXIST);
            return -1;
        }
        // The socket unit's listener (or another helper's) would keep
        // listening on a file nobody finds any more, and ours would be
        // left behind when we end.
        fillAddress(address, length, path);
        if (listenedOn(address, length)) {
            CNSLog("Socket %s is served by a running listener (its socket unit or another helper): not taken over",
                   path.c_str());
            return -1;
        }
    }
    FUniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (fd < 0) {
        CNSLog("Could not create socket: %d", errno);
        return -1;
    }
    // Bound under a name of its own, opened to every client (the peer check
    // decides who is served), then renamed into place: nobody ever finds
    // the socket there with another mode.
    const std::string bound = folder + "/." + std::to_string(::getpid()) + ".socket";
    if (bound.size() >= sizeof(address.sun_path)) {
        CNSLog("Socket path too long: %s: %d", bound.c_str(), ENAMETOOLONG);
        return -1;
    }
    ::unlink(bound.c_str());
    // The unlink above clears a file left by an earlier process with the same pid, on which bind
    // would fail with EADDRINUSE.
    fillAddress(address, length, bound);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        CNSLog("Could not bind socket %s: %d", path.c_str(), errno);
        return -1;
    }
    // chmod is needed because the umask limits the mode bind gives. Listening starts before the
    // rename, so whoever finds the socket at its final path can connect; the rename also replaces
    // a stale file in one step.
    if (::chmod(bound.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::rename(bound.c_str(), path.c_str()) != 0) {
        CNSLog("Could not listen on socket %s: %d", path.c_str(), errno);
        socket.reset();
        ::unlink(bound.c_str());
        return -1;
    }
    struct stat placed{};
    // Device and inode identify this very file for removeOwnSocket. m_bound is set only here, so a
    // socket passed in by systemd is not removed at the end.
    if (::lstat(path.c_str(), &placed) == 0) {
        m_bound = BoundFile{placed.st_dev, placed.st_ino};
    }
    return socket.release();
}

void PHAgent::removeOwnSocket()
{
    if (!m_bound) {
        return;
    }
    const std::string path = socketPath();
    struct stat now{};
    // Only the file it put there: one bound since by someone else stays.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == m_bound->device && now.st_ino == m_bound->inode) {
        ::unlink(path.c_str());
    }
    // Forgetting the file makes a second call do nothing.
    m_bound.reset();
}

int PHAgent::checkInWithLaunchDaemon()
{
    // The argument 1 removes systemd's variables from the environment, so child processes do not
    // take the descriptors for theirs. Zero means that none were passed, as when started by hand.
    const int count = sd_listen_fds(1);
    if (count < 0) {
        CNSLog("Error checking in: %d", -count);
        return -1;
    }
    if (count == 0) {
        return bindByHand();
    }
    if (count > 1) {
        CNSLog("Some sockets in array will be ignored");
    }
    const int fd = SD_LISTEN_FDS_START;
    const std::string path = socketPath();
    // Requires a listening stream socket bound to exactly this path. The result is positive for a
    // match, 0 for a mismatch and a negative errno on failure.
    const int unix = sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0);
    if (unix <= 0) {
        if (unix < 0) {
            CNSLog("Could not get file descriptor array entry: %d", -unix);
        } else {
            CNSLog("Could not get file descriptor array entry: Type mismatch");
        }
        return -1;
    }
    return fd;
}

std::unique_ptr<PHWorkerThread> PHAgent::createWorkerThreadForSocket(int fd)
{
    return std::make_unique<PHWorkerThread>(fd, m_version);
}

void PHAgent::threadTerminated(PHWorkerThread& worker)
{
    // fetch_sub returns the old value, so the 1 is taken off again: 3 workers before leave 2. The
    // count falls before the thread is joined, so it can be 0 while m_running still holds workers.
    const int32_t remaining = m_workerThreadCount.fetch_sub(1) - 1;
    CNSLog("Worker thread terminated, threads remaining: %d", remaining);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Queued before the wake-up is written; the other way round the loop could wake, find the
        // list empty and leave this worker unjoined.
        m_ended.push_back(&worker);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof(one));
}

void PHAgent::reapEnded()
{
    uint64_t count = 0;
    // The read resets the counter and must come before the swap. A worker that ends after the swap
    // then raises a new event, whereas in the reverse order its wake-up could be consumed without
    // it being reaped. Several endings may share one event, hence the list.
    [[maybe_unused]] const ssize_t got = ::read(m_wake.get(), &count, sizeof(count));
    std::list<PHWorkerThread*> ended;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taking the whole list lets the joins below run without the lock, which other ending
        // workers need.
        ended.swap(m_ended);
    }
    for (PHWorkerThread* worker : ended) {
        for (auto it = m_running.begin(); it != m_running.end(); ++it) {
            if (it->get() == worker) {
                (*it)->join();
                m_running.erase(it);
                break;
            }
        }
    }
}

void PHAgent::acceptOne(int listener)
{
    sockaddr_storage address{};
    socklen_t length = 128;
    // Until it is released further down, this owner closes the connection on each early return,
    // which is how a client is refused.
    FUniqueFd accepted(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    const int fd = accepted.get();
    if (fd < 0) {
        // A peer that gave up between the event and the accept is no failure of ours.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
            CNSLog("Connection disappeared before we could accept it");
            return;
        }
        // Thrown as a plain int, which serve catches to end the loop with result 1.
        throw errno;
    }
    // The connection is accepted and then closed, so it does not stay in the backlog and wake the
    // loop again. With 32 workers running the next client is dropped; the flag is cleared once a
    // connection arrives below the limit.
    if (m_workerThreadCount.load() >= MaxWorkers) {
        if (!m_refusing) {
            CNSLog("Too many connections: %d workers running, new ones closed", MaxWorkers);
            m_refusing = true;
        }
        return;
    }
    m_refusing = false;
    PHPeer peer;
    std::string reason;
    std::optional<PHPeer> served = m_peerCheck->check(fd, peer, reason);
    if (!served) {
        CNSLog("Refused peer: pid %d uid %d: %s", static_cast<int>(peer.pid), static_cast<int>(peer.uid),
               reason.c_str());
        return;
    }
    std::unique_ptr<PHWorkerThread> worker = createWorkerThreadForSocket(fd);
    if (!worker || worker->con() == nullptr) {
        // A worker without a connection never took the descriptor.
        return;
    }
    // The worker's connection owns it now.
    (void)accepted.release();
    worker->setPeer(*served);
    worker->setDelegate(this);
    // Counting, storing and setting the delegate all precede start. A short-lived worker could
    // otherwise lower the count before it was raised, or be reported as ended before m_running
    // holds it.
    m_workerThreadCount.fetch_add(1);
    PHWorkerThread* started = worker.get();
    m_running.push_back(std::move(worker));
    started->start();
}

int32_t PHAgent::runMainLoop()
{
    CNSLog("Version Info: %s", m_buildVersion.c_str());
    CNSLog("Privileged Agent entering main loop");
    // Without this, writing to a client that has closed its end would kill the whole process; now
    // the write fails with EPIPE.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        CNSLog("Could not ignore SIGPIPE: %d", errno);
        return 1;
    }
    // Blocked before any worker starts, so that each inherits the mask and
    // the loop alone takes them; without a descriptor they act as before.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &termination, &before);
    FUniqueFd signals(::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        CNSLog("Termination signals are not watched: %d", errno);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // The client the tool recorded at installation; none serves nobody.
    const std::string authorized = PHReadBundleKey(installedKeyFile(), "AuthorizedClientSHA256").value_or("");
    if (authorized.empty()) {
        CNSLog("No authorized client in %s: every peer is refused", installedKeyFile().c_str());
    }
    m_peerCheck = std::make_unique<PHPeerCheck>(authorized, m_consoleUid);
    // Stays 1 when no listener could be obtained, so that counts as a failure.
    int32_t result = 1;
    {
        // The inner block closes the listener before the socket file is removed.
        const FUniqueFd listening(checkInWithLaunchDaemon());
        if (listening) {
            result = serve(listening.get(), signals.get());
        }
    }
    removeOwnSocket();
    // A SIGTERM that arrived after the loop's last wait is still pending and is delivered once
    // unblocked here, when the socket file has already been removed.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

int32_t PHAgent::serve(int listener, int terminationSignals)
{
    const FUniqueFd polled(::epoll_create1(EPOLL_CLOEXEC));
    const int queue = polled.get();
    if (!polled) {
        CNSLog("Could not create kqueue: %d", errno);
        return 1;
    }
    // Non-blocking, so that the read in reapEnded cannot stall the loop.
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.fd = listener;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake.get();
    epoll_event signalled{};
    signalled.events = EPOLLIN;
    signalled.data.fd = terminationSignals;
    // A negative terminationSignals means that signals are not watched, and it is left out of the
    // queue.
    if (!m_wake || ::epoll_ctl(queue, EPOLL_CTL_ADD, listener, &listen) != 0 ||
        ::epoll_ctl(queue, EPOLL_CTL_ADD, m_wake.get(), &wake) != 0 ||
        (terminationSignals >= 0 && ::epoll_ctl(queue, EPOLL_CTL_ADD, terminationSignals, &signalled) != 0)) {
        CNSLog("Could not add listening socket to kqueue: %d", errno);
        return 1;
    }
    // A client can give up between the event and accept4. A blocking listener would then hold the
    // loop until the next client; this way acceptOne gets EAGAIN and returns.
    const int flags = PHSetNonBlocking(listener, true);
    if (flags != 0) {
        CNSLog("Could not check/set socket flags: %d", flags);
        return 1;
    }
    for (;;) {
        CNSLog("Waiting for event ...");
        epoll_event event{};
        // Takes one event at a time. The idle time starts afresh with each wait, so any event,
        // even a refused connection, postpones the end.
        const int n = ::epoll_wait(queue, &event, 1, static_cast<int>(m_timing.idle));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            CNSLog("Unexpected error while listening for connections");
            return 1;
        }
        if (n == 0) {
            // A time-out ends the agent only when no worker runs; otherwise it waits for another
            // full idle period.
            const int32_t running = m_workerThreadCount.load();
            if (running == 0) {
                CNSLog("Idle timeout expired");
                CNSLog("PHAgent terminated");
                return 0;
            }
            CNSLog("Worker threads running: %d", running);
            continue;
        }
        if (event.data.fd == m_wake.get()) {
            reapEnded();
            continue;
        }
        if (event.data.fd == terminationSignals) {
            signalfd_siginfo info{};
            // Reading takes the signal off the pending set. A short read means there is none to
            // act on, so the loop goes on.
            if (::read(terminationSignals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                continue;
            }
            const int number = static_cast<int>(info.ssi_signo);
            CNSLog("Received signal %d: ending", number);
            // Has to happen before the raise, after which neither runMainLoop's clean-up nor
            // destructors run.
            removeOwnSocket();
            // Ended by the signal's own action, as an unwatched signal would.
            ::signal(number, SIG_DFL);
            // The signal is still blocked in this thread, so a raise would merely leave it
            // pending. Only the received one is unblocked, and the process then ends with that
            // signal as its cause.
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(number);
            return 1;
        }
        try {
            acceptOne(listener);
        } catch (int error) {
            CNSLog("Unexpected error while accepting a connection: %d", error);
            return 1;
        }
    }
}

}  // namespace FSpace

namespace FSpace {

void PHOpenHelperLog(int32_t logMode, int32_t sink, const char* facility)
{
    // Static, so that the pointer handed to CNSInitLog stays valid after this function returns.
    static std::string folder;
    folder = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    std::string part;
    // Creates the folder level by level: without a prefix, "/var", then "/var/log", and at npos
    // the full path. Levels that exist keep their mode; a new one gets an explicit chmod because
    // mkdir's mode is cut by the umask.
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0) {
            ::chmod(part.c_str(), 0755);
        }
    }
    CNSInitLog(logMode, sink, facility, folder.c_str());
}

}  // namespace FSpace

namespace FSpace {

std::optional<int> PHAnswerHelperSwitches(int argc, const char* const* argv, const char* program,
                                          const char* label, const char* role)
{
    // The label must be the one given to PHAgent, or the path printed here would differ from
    // socketPath(). The text names the path without any test root.
    const std::string usage = std::string("Usage: ") + program + "\n" + role +
                              ", started by systemd when its client connects to\n/run/" + label +
                              ".socket; it takes no options. Started by hand it binds that socket itself,\n"
                              "unless a listener holds it already, and removes it when it ends.\n"
                              "  -h, --help   print this text and exit\n"
                              "An unknown switch ends it with status " +
                              std::to_string(Platform::UsageStatus) + ".\n";
    return Platform::answerProgramSwitches(argc, argv, program, usage);
}

}  // namespace FSpace
