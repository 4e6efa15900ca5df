/*
 * Gives transport tests the means to watch, time and provoke a connection from outside. Recorders
 * and log books append what transporter threads report to lists under a mutex and then notify, so
 * a test can wait for a condition instead of sleeping. A loopback listener plays the remote end:
 * its thread stores accepted descriptors, and the test addresses them by index to read, send,
 * close or reset. Scoped objects swap process-wide timing and log routing and undo that in their
 * destructors, and child processes run in groups of their own so that stopping one takes its forks
 * along.
 */
#include "TransportTestKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "CNSLog.h"
#include "ChildRegistry.h"
#include "FTransferLog.h"
#include "FreePort.h"

extern char** environ;

// Present in builds with UBSan's type check.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));

namespace FTest {

using namespace FSpace;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off:
// with 0.7 ms left the result is 0, and poll only checks what is ready.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// FTransporterRecorder

FTransporterRecorder::~FTransporterRecorder()
{
    stopHandler(nullptr);
    stopEventHandler();
}

void FTransporterRecorder::attach(FComTransporter& transporter)
{
    // Set before either registration, so a wait that runs meanwhile already compares the two
    // lists. From here on each waiting method also requires settled().
    m_bothForms.store(true);
    transporter.registerHandler(this);
    transporter.registerEventHandler(this);
}

void FTransporterRecorder::detach(FComTransporter& transporter)
{
    transporter.unregisterHandler(this);
    transporter.unregisterEventHandler(this);
}

// Stores a copy of the event's fields, so the lists stay readable after the event object is gone.
// The lock is released before the notify, which lets a woken waiter take it at once.
bool FTransporterRecorder::onEvent(FComTransporter* sender, FComTransporterEvent& event)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back({event.Type(), event.ErrorCode(), event.ChangeSize(), sender});
    }
    m_changed.notify_all();
    return false;
}

void FTransporterRecorder::call(FComTransporter* sender, uint32_t type, unsigned int error, unsigned int size)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_callbacks.push_back({type, error, size, sender});
    }
    m_changed.notify_all();
}

std::vector<uint32_t> FTransporterRecorder::codes(const std::vector<FRecordedEvent>& list, bool withTransmission)
{
    std::vector<uint32_t> result;
    for (const auto& entry : list) {
        // Codes from 13 up are dropped unless the caller asks for them. With withTransmission
        // false, a list of 2, 13, 5 comes back as 2, 5, in the order recorded.
        if (withTransmission || entry.type < 13) {
            result.push_back(entry.type);
        }
    }
    return result;
}

std::vector<uint32_t> FTransporterRecorder::types(bool withTransmission) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return codes(m_events, withTransmission);
}

std::vector<uint32_t> FTransporterRecorder::callbackTypes(bool withTransmission) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return codes(m_callbacks, withTransmission);
}

std::vector<FRecordedEvent> FTransporterRecorder::events() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

std::vector<FRecordedEvent> FTransporterRecorder::callbacks() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_callbacks;
}

unsigned long long FTransporterRecorder::total(uint32_t type) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    unsigned long long sum = 0;
    for (const auto& entry : m_events) {
        if (entry.type == type) {
            sum += entry.size;
        }
    }
    return sum;
}

size_t FTransporterRecorder::count(uint32_t type) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    for (const auto& entry : m_events) {
        n += entry.type == type ? 1 : 0;
    }
    return n;
}

void FTransporterRecorder::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.clear();
    m_callbacks.clear();
}

// A hook raises the event first and the callbacks after it: with both forms
// recorded, a wait also lasts until the callbacks have caught up.
bool FTransporterRecorder::settled() const
{
    // The caller must hold m_mutex, since both lists are read here. A recorder registered for one
    // form alone has nothing to compare, and demanding equal lists would let its waits run into
    // the timeout.
    if (!m_bothForms.load()) {
        return true;
    }
    std::vector<uint32_t> events;
    for (const auto& entry : m_events) {
        // Left out on the event side only, so a deleting event does not make a wait look for a
        // matching callback.
        if (entry.type != FSpace::EVENT_DELETING) {
            events.push_back(entry.type);
        }
    }
    // Hooks on different threads may interleave differently in the two lists.
    std::vector<uint32_t> callbacks = codes(m_callbacks, true);
    // Sorting makes this a comparison of how often each code occurred. Events 3, 1, 3 match
    // callbacks 3, 3, 1, but not 3, 1, where one callback is still to come.
    std::sort(events.begin(), events.end());
    std::sort(callbacks.begin(), callbacks.end());
    return events == callbacks;
}

// The condition runs with m_mutex held, so it must look only at the list it is given; calling
// types(), count() or another locking method of the recorder from it would deadlock. The result is
// false when the timeout passes first.
bool FTransporterRecorder::waitUntil(const std::function<bool(const std::vector<FRecordedEvent>&)>& done,
                                     int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return done(m_events) && settled(); });
}

bool FTransporterRecorder::waitForType(uint32_t type, size_t count, int timeoutMs) const
{
    // Counts over the list passed in rather than through count(), which would lock m_mutex a
    // second time.
    const auto counted = [&](const std::vector<FRecordedEvent>& list) {
        size_t n = 0;
        for (const auto& entry : list) {
            n += entry.type == type ? 1 : 0;
        }
        return n >= count;
    };
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return counted(m_events) && settled(); });
}

bool FTransporterRecorder::waitForTotal(uint32_t type, unsigned long long wanted, int timeoutMs) const
{
    return waitUntil(
        [&](const std::vector<FRecordedEvent>& list) {
            // The sum is taken afresh at each wake-up. For a wanted total of 1000, events of 600
            // and 500 bytes satisfy it at the second one, as 1100 is enough.
            unsigned long long sum = 0;
            for (const auto& entry : list) {
                sum += entry.type == type ? entry.size : 0;
            }
            return sum >= wanted;
        },
        timeoutMs);
}

// ---------------------------------------------------------------------------
// FTestLogBook

namespace {

// A record's items joined by tabs.
std::string joined(const FLogRecord& record)
{
    std::string line;
    for (long i = 0; i < record.Count(); ++i) {
        if (i > 0) {
            line += '\t';
        }
        // An empty item still keeps its tab, so later items stay in their columns: "a", nothing,
        // "b" gives "a", two tabs, "b".
        const FLogRecord::Item item = record.itemAt(i);
        if (item) {
            line += item->toCString().c_str();
        }
    }
    return line;
}

}  // namespace

void FTestLogBook::add(const FLogRecord& record)
{
    // The text is built before the lock is taken, so readers are not held up by the formatting.
    const std::string line = joined(record);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line);
    }
    m_changed.notify_all();
}

void FTestLogBook::writeStream(unsigned char direction, int, const void*, long length)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The direction indexes m_streamed, so only 0 and 1 may pass; a length of zero or less adds
    // nothing. Nobody is notified here, so waitFor does not react to streamed bytes.
    if (direction < 2 && length > 0) {
        m_streamed[direction] += static_cast<unsigned long long>(length);
    }
}

bool FTestLogBook::getSessionTransferLog(FGStr<wchar_t>&) { return false; }

std::vector<std::string> FTestLogBook::lines() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

bool FTestLogBook::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& line : m_lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool FTestLogBook::waitFor(const std::string& text, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

unsigned long long FTestLogBook::streamed(unsigned char direction) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return direction < 2 ? m_streamed[direction] : 0;
}

// Parks the logging thread at the first record whose joined text contains m_needle, which freezes
// the code that logs at a known point. The record is stored first, so contains() and waitFor()
// find it while the thread is parked. The hold has a mutex of its own, so other threads can go on
// adding and reading lines.
void FHoldingLogBook::add(const FLogRecord& record)
{
    FTestLogBook::add(record);
    if (joined(record).find(m_needle) == std::string::npos) {
        return;
    }
    std::unique_lock<std::mutex> guard(m_holdMutex);
    // m_held is not reset after the release, so later matching records pass straight through, and
    // waitHeld() stays true once a hold has happened.
    if (m_held) {
        return;
    }
    m_held = true;
    m_holdChanged.notify_all();
    // The wait gives up m_holdMutex, which lets release() in. A release that came before the
    // record ends it at once, and after 60 seconds the thread goes on even without one.
    m_holdChanged.wait_for(guard, std::chrono::seconds(60), [&] { return m_released; });
}

bool FHoldingLogBook::waitHeld()
{
    std::unique_lock<std::mutex> guard(m_holdMutex);
    return m_holdChanged.wait_for(guard, std::chrono::seconds(60), [&] { return m_held; });
}

void FHoldingLogBook::release()
{
    {
        std::lock_guard<std::mutex> guard(m_holdMutex);
        m_released = true;
    }
    m_holdChanged.notify_all();
}

FDebugLinesInto::FDebugLinesInto(FRef<FLogBook> book) : m_wasOn(CNSDbgLogEnabled())
{
    LogSwitches::setDebugLogEnabled(true);
    FTransferLog::useLogBook(book);
}

FDebugLinesInto::~FDebugLinesInto()
{
    // Routing goes to an empty reference, not to whichever book was in use before; only the debug
    // switch gets its earlier value back.
    FTransferLog::useLogBook(FRef<FLogBook>());
    LogSwitches::setDebugLogEnabled(m_wasOn);
}

FCapturedSystemLog::FCapturedSystemLog() : m_book(new FTestLogBook)
{
    FTransferLog::useLogBook(FRef<FLogBook>(m_book));
}

FCapturedSystemLog::~FCapturedSystemLog() { FTransferLog::useLogBook(FRef<FLogBook>()); }

// Takes the routing back after another object, such as an FDebugLinesInto that has ended, pointed
// it elsewhere.
void FCapturedSystemLog::routeHere() { FTransferLog::useLogBook(FRef<FLogBook>(m_book)); }

// ---------------------------------------------------------------------------
// Timing, ports

FScopedTransportTiming::FScopedTransportTiming(const FComTransportTiming& timing) : m_saved(FComGetTransportTiming())
{
    // The member initialiser has already saved the timing in force. Nested scopes must therefore
    // end in reverse order, or an inner timing would be put back last.
    FComSetTransportTiming(timing);
}

FScopedTransportTiming::~FScopedTransportTiming() { FComSetTransportTiming(m_saved); }

// A weak symbol that nothing defines has a null address, so this tells at run time whether the
// sanitizer's handler is linked in.
bool FTypeCheckNeedsDescriptors() { return __ubsan_handle_dynamic_type_cache_miss_abort != nullptr; }

// Fields not assigned here keep the defaults of FComTransportTiming.
FComTransportTiming FFastTransportTiming()
{
    FComTransportTiming timing;
    timing.receivePollMs = 50;
    timing.sendWakeMs = 200;
    timing.destructorPollMs = 5;
    timing.aggregatorBudgetMs = 3000;
    timing.aggregatorRetryWindowMs = 100;
    timing.aggregatorRetryPauseMs = 20;
    timing.aggregatorDisconnectWaitMs = 50;
    timing.aggregatorCleanupPassMs = 20;
    timing.serverPollMs = 10;
    return timing;
}

unsigned short FFreeLoopbackPort()
{
    // Not from bind(0): the kernel hands that port to the next outgoing
    // connection of any parallel test, which can take it first.
    return Testing::freeTcpPort();
}

// An empty descriptor means that the socket or the connect failed. Success shows only that the
// kernel completed the connection; the listening program may not have accepted it yet.
FSpace::FUniqueFd FConnectLoopback(unsigned short port)
{
    FSpace::FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {};
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// ---------------------------------------------------------------------------
// FTestListener

FTestListener::FTestListener(unsigned short port, bool accepting, int backlog)
{
    FSpace::FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // With port 0 the kernel picks a free one at bind, and getsockname reads the choice back for
    // m_port. If a step fails, the local descriptor closes and m_listenFd stays unset.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    m_listenFd = std::move(fd);
    m_port = ntohs(address.sin_port);
    // The thread starts last because acceptLoop reads m_listenFd. Without it, connections stay in
    // the kernel's queue, which is what fillBacklog builds on.
    if (accepting) {
        m_thread = std::thread([this] { acceptLoop(); });
    }
}

FTestListener::~FTestListener()
{
    if (m_listenFd) {
        // Wakes the blocked accept; the descriptor is closed after the join.
        ::shutdown(m_listenFd.get(), SHUT_RDWR);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void FTestListener::fillBacklog()
{
    // A backlog of 0 still queues one; a few more make sure.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to a full queue would otherwise hang the test. The
        // result of connect is ignored for the same reason: an attempt still in progress is
        // expected.
        FSpace::FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            return;
        }
        sockaddr_in address = loopback(m_port);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Kept open so that the fillers go on occupying their places in the queue.
        m_fillers.push_back(std::move(fd));
    }
}

void FTestListener::acceptLoop()
{
    for (;;) {
        FSpace::FUniqueFd fd(::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            // An interrupted call or a peer that gave up before being accepted does not end the
            // loop. Other errors do, among them the one that follows the destructor's shutdown.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fds.push_back(std::move(fd));
        }
        m_changed.notify_all();
    }
}

bool FTestListener::waitForConnections(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_fds.size() >= count; });
}

size_t FTestListener::connectionCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_fds.size();
}

// The descriptor is only lent: the listener still owns it, so the caller must not close it. An
// index not yet reached gives -1, which the reading and sending methods take as "no connection".
int FTestListener::fd(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return index < m_fds.size() ? m_fds[index].get() : -1;
}

FSpace::FUniqueFd FTestListener::takeFd(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (index >= m_fds.size()) {
        return {};
    }
    // The emptied slot stays in the list, so later connections keep their indexes and
    // connectionCount() still counts this one.
    return std::move(m_fds[index]);
}

void FTestListener::closeConnection(size_t index)
{
    takeFd(index).reset();
}

void FTestListener::resetConnection(size_t index)
{
    const FSpace::FUniqueFd fd = takeFd(index);
    if (fd) {
        // Lingering switched on with a time of zero makes the close, which happens as fd leaves
        // this scope, send a reset instead of an orderly end.
        const linger value{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &value, sizeof value);
    }
}

bool FTestListener::sendAll(size_t index, const std::string& data)
{
    const int socket = fd(index);
    size_t offset = 0;
    while (socket >= 0 && offset < data.size()) {
        // One call may take only part of the data, so the loop continues from offset. MSG_NOSIGNAL
        // turns a peer that has gone into an error return instead of a SIGPIPE that would end the
        // test program.
        const ssize_t sent = ::send(socket, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        offset += static_cast<size_t>(sent);
    }
    return socket >= 0;
}

std::string FTestListener::readBytes(size_t index, size_t count, int timeoutMs)
{
    const int socket = fd(index);
    std::string result;
    // One deadline covers the whole read, so data trickling in does not extend it. A result
    // shorter than count means a timeout, an error or a closed connection.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (socket >= 0 && result.size() < count) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) {
            break;
        }
        // Never asks for more than is still missing, so bytes after count stay in the socket for
        // the next read. For 100000 bytes, the first call asks for 65536; if all arrive, the
        // second asks for 34464.
        const size_t want = std::min(sizeof buffer, count - result.size());
        const ssize_t got = ::recv(socket, buffer, want, 0);
        if (got <= 0) {
            break;
        }
        result.append(buffer, static_cast<size_t>(got));
    }
    return result;
}

// Data that arrives meanwhile is read and thrown away, since the end of the stream shows only
// after it. A reset counts as closed just like an orderly end.
bool FTestListener::waitForPeerClose(size_t index, int timeoutMs)
{
    const int socket = fd(index);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (socket >= 0) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return true;
        }
    }
    return false;
}

// Returns what arrived in either case; closed tells a finished stream from one cut short by the
// timeout.
std::string FTestListener::readUntilClose(size_t index, bool& closed, int timeoutMs)
{
    const int socket = fd(index);
    std::string result;
    closed = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (socket >= 0) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) {
            break;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed = true;
            break;
        }
        result.append(buffer, static_cast<size_t>(got));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Processes

FTestProcess::FTestProcess(const std::vector<std::string>& argv)
{
    // Holds pointers into argv's strings, which must stay unchanged until the spawn. The list
    // needs at least the program's name, as args[0] is what gets looked up in PATH.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group numbered like its pid. stop() relies on
    // this to signal -m_pid without hitting the test program's own group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ) == 0) {
        m_pid = pid;
        FSpace::Testing::noteChildStarted(pid, true);
    }
    posix_spawnattr_destroy(&attributes);
}

FTestProcess::~FTestProcess() { stop(); }

void FTestProcess::stop()
{
    // Makes a second stop() harmless and guards the negation below: with m_pid at -1, kill would
    // be aimed at process 1.
    if (m_pid <= 0) {
        return;
    }
    // The group holds the process and the children it forked per connection.
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    // Up to 200 checks 10 ms apart give the process about two seconds to end by itself before the
    // whole group is killed.
    for (int i = 0; i < 200; ++i) {
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        // An error other than an interruption means there is no such child left to wait for, so it
        // counts as ended.
        if (done == m_pid || (done < 0 && errno != EINTR)) {
            FSpace::Testing::noteChildEnded(m_pid);
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    FSpace::Testing::noteChildEnded(m_pid);
    m_pid = -1;
}

std::unique_ptr<FTestProcess> FStartSocatEcho(unsigned short port)
{
    auto process = std::make_unique<FTestProcess>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    if (!process->started()) {
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // Each probe is a real connection, closed again at once, so the echo server may already
        // have served one when the test begins. On a timeout the returned null also destroys the
        // process object, which stops the server.
        if (FConnectLoopback(port)) {
            return process;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

std::unique_ptr<FTestProcess> FStartSocatClient(unsigned short port)
{
    auto process = std::make_unique<FTestProcess>(
        std::vector<std::string>{"socat", "TCP:127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.1", "PIPE"});
    // Tells only that the program was spawned; the connection may come later, so the test has to
    // wait for it on the listening side.
    return process->started() ? std::move(process) : nullptr;
}

}  // namespace FTest
