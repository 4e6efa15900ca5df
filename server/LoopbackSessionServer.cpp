// The link layer's wire form and life: listening, accepting, stopping.

#include "LoopbackSessionServerParts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace FSpace::Server {

using namespace ServerParts;

// ---------------------------------------------------------------------------
// Wire form

Bytes WireHeader::encode() const
{
    Bytes out(Size);
    encodeInto(out.data());
    return out;
}

// Writes the fields at fixed offsets, the GUID as 16 raw bytes at 8 and the last word at 40. The
// buffer must therefore have room for 44 bytes.
void WireHeader::encodeInto(uint8_t* out) const
{
    put32(out, magic);
    put32(out + 4, length);
    std::memcpy(out + 8, guid, 16);
    put32(out + 24, static_cast<uint32_t>(id));
    put32(out + 28, static_cast<uint32_t>(confirmId));
    put32(out + 32, static_cast<uint32_t>(answerToId));
    put32(out + 36, static_cast<uint32_t>(errorCode));
    put32(out + 40, crc);
}

// Checks only that there are enough bytes; whether magic and length make sense is for the caller
// to test, as readAvailable does. On false, out is untouched.
bool WireHeader::decode(const uint8_t* data, size_t size, WireHeader& out)
{
    if (data == nullptr || size < Size) {
        return false;
    }
    out.magic = get32(data);
    out.length = get32(data + 4);
    std::memcpy(out.guid, data + 8, 16);
    out.id = static_cast<int32_t>(get32(data + 24));
    out.confirmId = static_cast<int32_t>(get32(data + 28));
    out.answerToId = static_cast<int32_t>(get32(data + 32));
    out.errorCode = static_cast<int32_t>(get32(data + 36));
    out.crc = get32(data + 40);
    return true;
}

bool WireHeader::guidIsZero() const
{
    return std::all_of(guid, guid + 16, [](uint8_t b) { return b == 0; });
}

Bytes wirePackage(WireHeader header, const Bytes& content)
{
    // The length counts the header as well as the content, which is how readAvailable steps from
    // one package to the next. The header was passed by value, so the caller's own keeps its
    // length; the crc goes out as the caller set it.
    header.length = static_cast<uint32_t>(WireHeader::Size + content.size());
    Bytes out(WireHeader::Size + content.size());
    header.encodeInto(out.data());
    std::copy(content.begin(), content.end(), out.begin() + WireHeader::Size);
    return out;
}

Bytes fastPackageWire(uint8_t channel, int32_t param, const Bytes& body, bool debug, uint32_t debug1, uint32_t debug2)
{
    const size_t headerSize = debug ? FastWire::DebugSize : FastWire::Size;
    Bytes out(headerSize + body.size());
    // The channel shares the first word with the type, in its low byte. readAvailable masks that
    // byte off before it compares the type.
    put32(out.data(), (debug ? FastWire::DebugType : FastWire::Type) | channel);
    put32(out.data() + 4, static_cast<uint32_t>(out.size()));
    put32(out.data() + 8, static_cast<uint32_t>(param));
    if (debug) {
        put32(out.data() + 12, debug1);
        put32(out.data() + 16, debug2);
    }
    if (!body.empty()) {
        std::memcpy(out.data() + headerSize, body.data(), body.size());
    }
    return out;
}

// An exception from Crypto++, such as for a key that is not 16, 24 or 32 bytes long, gives empty
// Bytes, so callers have to test for that. The IV is passed as a bare pointer without a length: it
// must have 16 bytes.
Bytes serverEncrypt(const Bytes& key, const Bytes& iv, uint32_t prefix, const Bytes& payload)
{
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv.data());
        return ServerParts::encryptBlocks(cipher, prefix, payload);
    } catch (const CryptoPP::Exception&) {
        return Bytes();
    }
}

// The content is a plain length of four bytes followed by AES-CBC blocks. On false the reason is
// in why and payload is left as it was.
bool serverDecrypt(const Bytes& key, const Bytes& iv, const uint8_t* content, size_t size, Bytes& payload,
                   std::string& why)
{
    if (size < 4 + 16 || (size - 4) % 16 != 0) {
        why = "encrypted content of " + std::to_string(size) + " bytes is not a length and whole blocks";
        return false;
    }
    const size_t stated = get32(content);
    const size_t blocks = size - 4;
    // The stated length must end within the last block and cover at least the four bytes cut off
    // below. With 32 bytes of blocks, 17 to 32 pass; 16 is refused because one block would have
    // been enough.
    if (stated < 4 || stated > blocks || stated + 16 <= blocks) {
        why = "stated plain length " + std::to_string(stated) + " does not fit " + std::to_string(blocks) + " bytes";
        return false;
    }
    Bytes plain(blocks);
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv.data());
        cipher.ProcessData(plain.data(), content + 4, blocks);
    } catch (const CryptoPP::Exception& e) {
        why = e.what();
        return false;
    }
    if (!std::all_of(plain.begin() + static_cast<long>(stated), plain.end(), [](uint8_t b) { return b == 0; })) {
        why = "padding is not zero";
        return false;
    }
    // With 20 stated out of 32 bytes, bytes 20 to 31 were checked to be zero and the payload is
    // bytes 4 to 19. A stated length of 4 gives an empty payload.
    payload.assign(plain.begin() + 4, plain.begin() + static_cast<long>(stated));
    return true;
}

// ---------------------------------------------------------------------------
// Life

LoopbackSessionServer::LoopbackSessionServer() : LoopbackSessionServer(Options()) {}

// Opens no socket and starts no thread; that is left to start, which also refuses an IV of the
// wrong size.
LoopbackSessionServer::LoopbackSessionServer(const Options& options)
    : m_options(options), m_iv(options.iv.begin(), options.iv.end()), m_crypto(new Crypto())
{
}

LoopbackSessionServer::~LoopbackSessionServer() { stop(); }

bool LoopbackSessionServer::openListener(unsigned short port)
{
    FUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (!socket) {
        m_startError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    // Lets a restarted server bind its port again while connections of the last run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, m_options.address.c_str(), &address.sin_addr) != 1 ||
        (m_options.loopbackOnly && (ntohl(address.sin_addr.s_addr) >> 24) != 127)) {
        m_startError = "not a usable address: " + m_options.address;
        return false;
    }
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    // getsockname writes the bound address back, so that with port 0 m_port gets the port the
    // system picked. m_listenFd and m_port are set only after all three calls worked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_startError = m_options.address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    m_listenFd = std::move(socket);
    m_port = ntohs(address.sin_port);
    return true;
}

// Brings the parts up in the order they depend on each other: listener, limits, writers, readers,
// and only then the accept loop, which picks from m_writers and m_readers and needs both filled
// and no longer growing. On false the reason is in m_startError and what had been started is taken
// down again.
bool LoopbackSessionServer::start()
{
    m_startError.clear();
    {
        FLockGuard<FMutex> listen(m_listenMutex);
        if (m_options.iv.size() != 16 || m_listenFd || m_acceptThread.joinable()) {
            m_startError = m_options.iv.size() != 16 ? "the packager IV is not 16 bytes" : "already started";
            return false;
        }
        m_acceptWakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_acceptWakeFd) {
            m_startError = std::string("accept wake: ") + std::strerror(errno);
            return false;
        }
        if (!openListener(m_options.port)) {
            m_acceptWakeFd.reset();
            return false;
        }
    }
    // Connections take what the descriptor limit leaves beside the server's
    // own descriptors; those without a key exchange at most half of that.
    m_connectionRoom = MaxConnections;
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        const size_t limit = static_cast<size_t>(descriptors.rlim_cur);
        // The reserve is taken off only where more than twice as much is there; a smaller limit is
        // halved instead, so the subtraction can't wrap. The room is at least one connection.
        const size_t left = limit > 2 * ReservedDescriptors ? limit - ReservedDescriptors : limit / 2;
        m_connectionRoom = std::max<size_t>(1, std::min(m_connectionRoom, left));
    }
    // A room of 0 means no bound, and acceptLoop tests for that. Otherwise at least 1 is left: a
    // setting of 100 with room for 10 gives 5, and with room for 1 the half would be 0 and becomes
    // 1.
    m_preKeyRoom = m_options.maxPreKeyConnections == 0
                       ? 0
                       : std::max<size_t>(1, std::min(m_options.maxPreKeyConnections, m_connectionRoom / 2));
    // Must come before the threads start: an earlier stop left the flag set, and the accept loop
    // would end at once.
    m_stop.store(false);
    try {
        const int count = std::max(1, m_options.writerThreads);
        for (int i = 0; i < count; ++i) {
            auto writer = std::make_unique<Writer>();
            writer->epollFd.reset(::epoll_create1(EPOLL_CLOEXEC));
            writer->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = nullptr;
            if (!writer->epollFd || !writer->wakeFd ||
                ::epoll_ctl(writer->epollFd.get(), EPOLL_CTL_ADD, writer->wakeFd.get(), &event) != 0) {
                // The message is made first, since the closing calls below may change errno.
                m_startError = std::string("writer: ") + std::strerror(errno);
                closeWriter(*writer);
                stopWriters();
                closeListener();
                m_acceptWakeFd.reset();
                return false;
            }
            // The thread gets a reference to the Writer itself, which stays in place when
            // m_writers grows, as only the unique_ptr moves. It is in the list before its thread
            // starts, so stopWriters finds it even if creating the thread throws.
            Writer& at = *writer;
            m_writers.push_back(std::move(writer));
            at.thread = std::thread([this, &at] { writerLoop(at); });
        }
        const int readers = std::max(1, m_options.readerThreads);
        for (int i = 0; i < readers; ++i) {
            auto reader = std::make_unique<Reader>();
            reader->epollFd.reset(::epoll_create1(EPOLL_CLOEXEC));
            reader->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            epoll_event event{};
            event.events = EPOLLIN;
            // A null pointer marks the wake descriptor; events of connections carry the address of
            // their Connection. readerLoop tells them apart by this.
            event.data.ptr = nullptr;
            if (!reader->epollFd || !reader->wakeFd ||
                ::epoll_ctl(reader->epollFd.get(), EPOLL_CTL_ADD, reader->wakeFd.get(), &event) != 0) {
                // Thrown so that a reader that can't be set up takes the same way out as a thread
                // that can't be created.
                throw std::system_error(errno, std::generic_category(), "reader");
            }
            Reader& at = *reader;
            m_readers.push_back(std::move(reader));
            at.thread = std::thread([this, &at] { readerLoop(at); });
        }
        // Without it (the limit reached already) the accept loop makes do.
        m_reserveFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        m_acceptThread = std::thread([this] { acceptLoop(); });
        m_lazyThread = std::thread([this] { lazyLoop(); });
    } catch (const std::system_error& e) {
        m_startError = std::string("no thread: ") + e.what();
        // The accept loop may be running already and has to end before the readers and writers it
        // uses are taken away. The lazy thread is started last, so when its creation fails there
        // is none to join.
        m_stop.store(true);
        wakeAcceptLoop();
        if (m_acceptThread.joinable()) {
            m_acceptThread.join();
        }
        stopReaders();
        stopWriters();
        closeListener();
        m_acceptWakeFd.reset();
        m_reserveFd.reset();
        return false;
    }
    return true;
}

// The order matters: the accept thread is joined first so that no connection is added any more,
// then the open ones are shut down, then the readers end. The writers go last, because
// finishReading still leaves queued data and the closing of descriptors to them.
void LoopbackSessionServer::stop()
{
    m_stop.store(true);
    {
        // Notifying under the mutex means that a thread testing the flag under it is either still
        // before its test or already waiting, so the wake isn't lost.
        FLockGuard<FMutex> guard(m_mutex);
        for (auto& waiter : m_waiters) {
            waiter.second->changed.notify_all();
        }
        m_linksChanged.notify_all();
    }
    {
        FLockGuard<FMutex> guard(m_lazyMutex);
        m_lazyChanged.notify_all();
    }
    wakeAcceptLoop();
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_lazyThread.joinable()) {
        m_lazyThread.join();
    }
    closeListener();
    m_acceptWakeFd.reset();
    m_reserveFd.reset();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        FLockGuard<FMutex> guard(m_mutex);
        // A copy, so that m_mutex is not held while each write mutex is taken; the shared pointers
        // keep the connections alive although readers remove them from the list meanwhile.
        connections = m_connections;
    }
    for (auto& connection : connections) {
        FLockGuard<FMutex> guard(connection->writeMutex);
        connection->closed = true;
        // Shut down and not closed: the reader may be using the descriptor, and a closed number
        // could be given to something else. Its next recv reports the end instead.
        if (connection->fd) {
            ::shutdown(connection->fd.get(), SHUT_RDWR);
        }
    }
    stopReaders();
    stopWriters();
}

void LoopbackSessionServer::closeWriter(Writer& writer)
{
    writer.epollFd.reset();
    writer.wakeFd.reset();
}

// All readers are told to stop before the first is joined, so they wind down side by side. The
// flag is set before the wake, as a reader woken earlier would find nothing to do and sleep again.
void LoopbackSessionServer::stopReaders()
{
    for (auto& reader : m_readers) {
        {
            FLockGuard<FMutex> guard(reader->lock);
            reader->stop = true;
        }
        // An eventfd takes an eight-byte number that it adds to its counter. The result may be
        // ignored: a write to a full counter fails, but then the descriptor is readable anyway.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(reader->wakeFd.get(), &one, sizeof one);
    }
    for (auto& reader : m_readers) {
        if (reader->thread.joinable()) {
            reader->thread.join();
        }
        reader->epollFd.reset();
        reader->wakeFd.reset();
    }
    m_readers.clear();
}

void LoopbackSessionServer::stopWriters()
{
    for (auto& writer : m_writers) {
        {
            FLockGuard<FMutex> guard(writer->lock);
            writer->stop = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(writer->wakeFd.get(), &one, sizeof one);
    }
    for (auto& writer : m_writers) {
        if (writer->thread.joinable()) {
            writer->thread.join();
        }
        closeWriter(*writer);
    }
    // Connections still held point at their writer: it stays until they go.
    for (auto& writer : m_writers) {
        FLockGuard<FMutex> guard(writer->lock);
        writer->ready.clear();
    }
    // Moving the unique_ptr leaves the Writer at its address, so the writer pointer in a
    // Connection stays valid after m_writers is emptied.
    m_stoppedWriters.insert(m_stoppedWriters.end(), std::make_move_iterator(m_writers.begin()),
                            std::make_move_iterator(m_writers.end()));
    m_writers.clear();
}

// Each round polls the listener, makes room if needed, hands a new connection to a writer and a
// reader, and sends the keep-alives that are due. The listener is only touched under
// m_listenMutex, and the connection lists under m_mutex.
void LoopbackSessionServer::acceptLoop()
{
    // Accepting at the descriptor limit (or without memory) fails at once
    // while the listener stays readable: at the limit the reserve descriptor
    // makes room for one, and a connection without a key exchange goes for
    // it; else the loop waits a little instead of spinning.
    std::chrono::steady_clock::time_point backoffUntil;
    while (!m_stop.load()) {
        int fd = -1;
        bool atLimit = false;    // taken with the reserve's descriptor
        bool noRoom = false;     // not taken: no descriptor
        {
            // While paused the descriptor is -1, which poll passes over.
            // The keep-alives are sent from this loop: they set how often it
            // looks; without them it sleeps until a connection or a wake.
            int sliceMs = -1;
            // At the bound, each connection without a key exchange has
            // PreKeyGraceMs before it may go for a newer one: the next waits
            // in the listen backlog meanwhile, where a newcomer's key
            // exchange already comes in, rather than a flood being closed and
            // opened again as fast as the machine can.
            int graceMs = 0;
            {
                FLockGuard<FMutex> guard(m_mutex);
                if (m_options.channelKeepAliveMs > 0 || m_options.idleKeepAliveMs > 0) {
                    sliceMs = 20;
                }
                if (m_preKeyRoom > 0 && m_unkeyed.size() >= m_preKeyRoom) {
                    // New connections are added at the end of m_unkeyed, so the front is the one
                    // that has waited longest and the first whose grace runs out.
                    const int64_t age = steadyNow() - m_unkeyed.front()->openedAt;
                    const int64_t grace = int64_t{PreKeyGraceMs} * 1000000;
                    // Rounded up to whole milliseconds, so that the loop doesn't look again just
                    // before the grace is over: 1500001 ns left gives 2 ms.
                    graceMs = age < grace ? static_cast<int>((grace - age + 999999) / 1000000) : 0;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (graceMs > 0) {
                backoffUntil = std::max(backoffUntil, now + std::chrono::milliseconds(graceMs));
            }
            const bool backingOff = now < backoffUntil;
            const int backoffMs = backingOff ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                                    backoffUntil - now).count())
                                             : 0;
            FUniqueLock listen(m_listenMutex);
            // The loop holds m_listenMutex all through its poll and would take it again right
            // after. Waiting until no caller is counted lets the others get their turn at the
            // listener.
            m_listenTurn.wait(listen, [&] { return m_listenCallers.load() == 0; });
            pollfd pollers[2] = {{backingOff ? -1 : m_listenFd.get(), POLLIN, 0},
                                 {m_acceptWakeFd.get(), POLLIN, 0}};
            pollfd& poller = pollers[0];
            // Even a long wait is cut into slices of at most 20 ms, so a backoff of 100 ms doesn't
            // hold up the keep-alives at the end of the round.
            const int ready = ::poll(pollers, 2, backingOff ? std::min(backoffMs, 20) : sliceMs);
            if (ready > 0 && (pollers[1].revents & POLLIN) != 0) {
                // Reading sets the eventfd's counter back to zero; otherwise it would stay
                // readable and each later poll would return at once.
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_acceptWakeFd.get(), &value, sizeof value);
            }
            if (ready > 0 && (poller.revents & POLLIN) != 0) {
                fd = ::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                // Kept in a variable because closing the reserve and accepting again may change
                // errno. If the second accept fails too, this still leads to the backoff below.
                const bool noDescriptor = fd < 0 && (errno == EMFILE || errno == ENFILE);
                if (noDescriptor && m_reserveFd) {
                    // Closing the reserve frees one descriptor for the connection waiting. Another
                    // thread may take it first, which is why atLimit depends on the second accept.
                    m_reserveFd.reset();
                    fd = ::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                    atLimit = fd >= 0;
                }
                if (fd < 0 && (noDescriptor || errno == ENOBUFS || errno == ENOMEM)) {
                    ++m_acceptBackoffs;
                    noRoom = true;
                    backoffUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                }
            }
        }
        if (noRoom) {
            // A connection closed to make room frees its descriptor in a
            // moment: the wait is short then.
            FLockGuard<FMutex> guard(m_mutex);
            if (closeOldestUnkeyed()) {
                backoffUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            }
        }
        if (!m_reserveFd) {
            // Back once a descriptor is free again.
            m_reserveFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        if (fd >= 0) {
            const int on = 1;
            // Turns off Nagle's delay, so that small packages go out at once instead of waiting
            // for earlier ones to be acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            auto connection = std::make_shared<Connection>();
            connection->fd.reset(fd);
            connection->lastWrite.store(steadyNow());
            connection->openedAt = steadyNow();
            FLockGuard<FMutex> guard(m_mutex);
            // Each connection is a descriptor: past the room there is, or
            // past the bound on those without a key exchange, the one of
            // them that waited longest goes for the new one; a peer that
            // opens them without end closes only its own. With the room full
            // of keyed links the door is shut.
            const bool full = atLimit || m_connections.size() >= m_connectionRoom;
            // Reaching either bound tries to close an unkeyed connection, but the newcomer is
            // refused only if the room is full and there was none to close. Going on without
            // storing the connection drops its last shared pointer.
            if ((full || (m_preKeyRoom > 0 && m_unkeyed.size() >= m_preKeyRoom)) && !closeOldestUnkeyed() &&
                full) {
                ++m_refused;
                keepViolation("connection refused: " + std::to_string(m_connections.size()) + " open");
                continue;
            }
            // Connections go round the writers and readers in turn, each by its own count: with
            // three writers and two readers, number 4 gets writer 1 and reader 0.
            connection->writer = m_writers[m_nextWriter % m_writers.size()].get();
            Reader& reader = *m_readers[m_nextWriter % m_readers.size()];
            ++m_nextWriter;
            // The connection remembers its index, so finishReading can take it out without a
            // search. Whoever moves an entry of m_connections must update its slot.
            connection->slot = m_connections.size();
            m_connections.push_back(connection);
            // The iterator lets leaveUnkeyed remove the entry without a search, and waitsForKey
            // tells whether the iterator may still be used: the two have to change together.
            connection->unkeyedAt = m_unkeyed.insert(m_unkeyed.end(), connection.get());
            connection->waitsForKey = true;
            bool wake = false;
            {
                FLockGuard<FMutex> readers(reader.lock);
                // If the list was not empty, a wake for the earlier entry is still due, as the
                // reader empties the list under this same lock. One write is then enough for a
                // burst of connections.
                wake = reader.added.empty();
                reader.added.push_back(connection);
            }
            if (wake) {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(reader.wakeFd.get(), &one, sizeof one);
            }
        }
        sendChannelKeepAlives();
        if (m_options.idleKeepAliveMs > 0) {
            FLockGuard<FMutex> guard(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto& [number, link] : m_links) {
                if (link->connection &&
                    now - link->lastWrite >= std::chrono::milliseconds(m_options.idleKeepAliveMs)) {
                    write(*link, commandPackage(*link, -6));
                }
            }
        }
    }
}

// Reads what has arrived and handles the packages that are complete; the rest of a partial one
// stays in the connection's input for the next call. False means that the connection is at its end
// and the caller has to call finishReading, true that it goes back to the poll.
bool LoopbackSessionServer::readAvailable(const std::shared_ptr<Connection>& connection)
{
    Bytes& buffer = connection->input;
    size_t& start = connection->inputStart;
    // One per reader thread: a connection at rest holds no read buffer.
    static thread_local Bytes chunk(64 * 1024);
    // What this connection holds of the server's input bound.
    auto hold = [&](size_t size) {
        // Only the difference is booked, in the direction that keeps the unsigned numbers from
        // wrapping: going from 100 held to 40 takes 60 off the server's total.
        if (size > connection->inputHeld) {
            m_inputBytes += size - connection->inputHeld;
        } else {
            m_inputBytes -= connection->inputHeld - size;
        }
        connection->inputHeld = size;
    };
    // Before its key exchange a connection gets a small buffer only; a
    // client coming back with a known GUID is already keyed.
    auto longest = [&] { return connection->keyed.load() ? m_options.maxPackageLength : longestBeforeKey(); };
    // A few reads at a time: the others of this thread get their turn, and
    // the poll comes back for the rest.
    for (int reads = 0; reads < 16; ++reads) {
        // With 64 KiB a time and 16 rounds, one turn takes in at most 1 MiB. What is left raises
        // the next epoll_wait again, since the descriptor is watched level-triggered.
        const ssize_t got = ::recv(connection->fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        // Tested before the bytes are appended, and against the total of the connections, not just
        // this one's share. The connection whose data would pass the bound is the one that ends.
        if (m_inputBytes.load() + static_cast<size_t>(got) > m_options.maxInputBytes) {
            ++m_inputRefused;
            return false;
        }
        connection->heard.store(true);
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
        hold(buffer.size());
        // Packages begin with a binary word; a request line with a method's
        // capital letters.
        if (start == 0 && !connection->sawPackage && buffer[0] >= 'A' && buffer[0] <= 'Z') {
            // True means answered or given up, and reading ends while the reply may still be on
            // its way out. Otherwise the head is incomplete and the next read appends to it.
            if (answerHttp(*connection, buffer)) {
                return false;
            }
            continue;
        }
        connection->sawPackage = true;
        bool broken = false;
        while (buffer.size() - start >= 4) {
            // Fast packages are told from packages by their first word alone.
            const uint8_t* at = buffer.data() + start;
            const size_t waiting = buffer.size() - start;
            const uint32_t type = get32(at) & 0xFFFFFF00u;
            if (type == FastWire::Type || type == FastWire::DebugType) {
                const size_t headerSize = type == FastWire::Type ? FastWire::Size : FastWire::DebugSize;
                // The total length is in bytes 4 to 7, so it can be read only once eight bytes are
                // here.
                if (waiting < 8) {
                    break;
                }
                const uint32_t total = get32(at + 4);
                // A total below the header size must not pass: with 0 the start would never move
                // on and the loop would not end. The upper limit keeps the buffer from growing for
                // a package that is too long.
                if (total < headerSize || total > longest()) {
                    violation("fast package with total length " + std::to_string(total) + ", header " +
                              std::to_string(headerSize));
                    broken = true;
                    break;
                }
                if (waiting < total) {
                    break;
                }
                // The pointer leads into the input buffer, which is cut and refilled after this
                // loop, so it holds only for the time of the call.
                handleFast(connection, at, total, headerSize);
                start += total;
                continue;
            }
            if (waiting < WireHeader::Size) {
                break;
            }
            WireHeader header;
            WireHeader::decode(buffer.data() + start, buffer.size() - start, header);
            // Done before the length test, because being keyed raises the limit that longest
            // gives: a returning client may send a long package first.
            if (!connection->keyed.load() && !header.guidIsZero() && knownGuid(header.guid)) {
                markKeyed(*connection);
            }
            if (header.magic != WireHeader::Magic) {
                violation("client package with magic " + std::to_string(header.magic));
                broken = true;
                break;
            }
            if (header.length < WireHeader::Size || header.length > longest()) {
                violation("client package with length " + std::to_string(header.length));
                broken = true;
                break;
            }
            if (buffer.size() - start < header.length) {
                break;
            }
            // Comes after the check that the package is here in full, so a header alone doesn't
            // lift the small limit: the package itself had to fit within longestBeforeKey.
            if (!connection->keyed.load() && (header.id == 0 || header.id == -7)) {
                markKeyed(*connection);
            }
            handle(connection, header, buffer.data() + start + WireHeader::Size, header.length - WireHeader::Size);
            start += header.length;
        }
        if (broken) {
            return false;
        }
        if (start == buffer.size()) {
            buffer.clear();
            // The front is cut off only when more than half is used up, so less is moved than was
            // handled. With 100 bytes, a start of 40 leaves the buffer as it is, and at 60 the
            // remaining 40 move down.
            start = 0;
        } else if (start > buffer.size() / 2) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(start));
            start = 0;
        }
        // A connection at rest holds no buffer: most members are.
        if (buffer.empty()) {
            // Swapping with an empty buffer gives the memory back, which clear alone would not do.
            Bytes().swap(buffer);
        }
        hold(buffer.size());
    }
    return true;
}

// Takes the connection out of the reader, the input total and the server's lists, then leaves the
// closing to its writer. It erases the reader's map entry, so the caller must pass a shared
// pointer of its own, not the one in the map. A second call returns at once.
void LoopbackSessionServer::finishReading(Reader& reader, const std::shared_ptr<Connection>& connection)
{
    if (connection->finished.load()) {
        return;
    }
    if (connection->fd) {
        ::epoll_ctl(reader.epollFd.get(), EPOLL_CTL_DEL, connection->fd.get(), nullptr);
    }
    reader.connections.erase(connection.get());
    m_inputBytes -= std::min(m_inputBytes.load(), connection->inputHeld);
    connection->inputHeld = 0;
    Bytes().swap(connection->input);
    connection->inputStart = 0;
    // Its place among the open connections goes at once (the last takes
    // it), so that closing one costs the same whatever the count.
    std::shared_ptr<Connection> held;
    {
        FLockGuard<FMutex> guard(m_mutex);
        // m_unkeyed holds bare pointers, so the entry has to go before the connection can be
        // destroyed.
        leaveUnkeyed(*connection);
        unbind(*connection);
        const size_t slot = connection->slot;
        if (slot < m_connections.size() && m_connections[slot] == connection) {
            // Held beyond the block, so that the list's reference is not released while m_mutex is
            // locked.
            held = std::move(m_connections[slot]);
            // With five open and slot 1 leaving, the one at index 4 moves to 1 and gets that as
            // its slot. If the last one itself leaves, there is nothing to move.
            if (slot + 1 < m_connections.size()) {
                m_connections[slot] = std::move(m_connections.back());
                m_connections[slot]->slot = slot;
            }
            m_connections.pop_back();
        }
    }
    {
        // Its writer closes the descriptor once what is queued went out.
        FLockGuard<FMutex> guard(connection->pendingMutex);
        connection->readerGone = true;
    }
    closeAfterWrites(*connection, CloseAfter::None);
    connection->finished.store(true);
    m_changed.notify_all();
}

// Runs one reader thread: takes over new connections, reads those with data, closes those whose
// key exchange is overdue and, once told to stop, finishes all it still has. Its maps and queues
// other than the added list are used without the lock, as they belong to this thread.
void LoopbackSessionServer::readerLoop(Reader& reader)
{
    epoll_event events[64];
    for (;;) {
        // Only a connection still owing its key exchange needs a look in time.
        const int count = ::epoll_wait(reader.epollFd.get(), events, 64, reader.unkeyed.empty() ? -1 : 100);
        bool stop = false;
        {
            FLockGuard<FMutex> guard(reader.lock);
            for (std::shared_ptr<Connection>& connection : reader.added) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.ptr = connection.get();
                Connection* at = connection.get();
                // epoll keeps just the address; this entry keeps the object alive and is what the
                // event is looked up in, so it is stored before the descriptor is added.
                reader.connections[at] = connection;
                if (::epoll_ctl(reader.epollFd.get(), EPOLL_CTL_ADD, connection->fd.get(), &event) != 0) {
                    // It cannot be watched: refused, the server goes on.
                    ++m_refused;
                    finishReading(reader, connection);
                } else if (m_options.keyExchangeMs > 0) {
                    reader.unkeyed.emplace_back(at, connection->openedAt);
                }
            }
            reader.added.clear();
            // Read under the same lock as the added list, so connections handed over before the
            // stop are in the map by now and get finished after the loop.
            stop = reader.stop;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(reader.wakeFd.get(), &value, sizeof value);
                continue;
            }
            // The address from the event is only a key until it is found in the map: the
            // connection may have been finished since epoll_wait returned.
            const auto found = reader.connections.find(static_cast<Connection*>(events[i].data.ptr));
            if (found == reader.connections.end()) {
                continue;
            }
            // A copy of the shared pointer, since finishReading erases the map entry that found
            // points to.
            const std::shared_ptr<Connection> connection = found->second;
            if (!readAvailable(connection)) {
                finishReading(reader, connection);
            }
        }
        // A connection that sent no key exchange in time is closed. They
        // came in the order of their deadlines, so only the oldest are
        // looked at: a large meeting's keyed links cost nothing here.
        if (m_options.keyExchangeMs > 0) {
            const int64_t now = steadyNow();
            const int64_t limit = static_cast<int64_t>(m_options.keyExchangeMs) * 1000000;
            while (!reader.unkeyed.empty()) {
                const auto [at, openedAt] = reader.unkeyed.front();
                const auto found = reader.connections.find(at);
                // A freed connection's address can be used again by a later one; the opening time
                // tells whether this entry means the one now in the map.
                const bool watched = found != reader.connections.end() && found->second->openedAt == openedAt;
                if (watched && !found->second->keyed.load()) {
                    // The first one that still has time ends the look, as those behind it came
                    // later. Entries that are keyed or gone are just dropped from the queue.
                    if (now - openedAt < limit) {
                        break;
                    }
                    const std::shared_ptr<Connection> connection = found->second;
                    ++m_keyExchangeLate;
                    finishReading(reader, connection);
                }
                reader.unkeyed.pop_front();
            }
        }
        if (stop) {
            break;
        }
    }
    // What is still open ends with the server.
    std::vector<std::shared_ptr<Connection>> left;
    // Copied first, because finishReading erases from reader.connections, which would upset a loop
    // running over it.
    for (const auto& [at, connection] : reader.connections) {
        left.push_back(connection);
    }
    for (const std::shared_ptr<Connection>& connection : left) {
        finishReading(reader, connection);
    }
}

void LoopbackSessionServer::markKeyed(Connection& connection)
{
    // The key exchange came: the connection may stay silent now.
    connection.keyed.store(true);
    FLockGuard<FMutex> guard(m_mutex);
    leaveUnkeyed(connection);
}

// The caller holds m_mutex. It may be called twice for one connection, for instance by
// closeOldestUnkeyed and later by finishReading; the flag keeps the iterator from being erased a
// second time.
void LoopbackSessionServer::leaveUnkeyed(Connection& connection)
{
    if (connection.waitsForKey) {
        m_unkeyed.erase(connection.unkeyedAt);
        connection.waitsForKey = false;
    }
}

// Tells whether the peer sent any bytes, read or not: heard covers what its reader took in, and
// FIONREAD gives the number still waiting in the socket. If the ioctl fails, the peer counts as
// silent.
bool LoopbackSessionServer::sentSomething(Connection& connection)
{
    if (connection.heard.load()) {
        return true;
    }
    // Its descriptor stays while its reader is there (its writer closes it
    // under this lock once the reader is gone).
    FLockGuard<FMutex> guard(connection.pendingMutex);
    int waiting = 0;
    return !connection.readerGone && connection.fd && ::ioctl(connection.fd.get(), FIONREAD, &waiting) == 0 &&
           waiting > 0;
}

// The caller holds m_mutex. If the oldest has sent something and the second has not, the second
// goes; if the first eight all have, the oldest goes after all. False means there was no unkeyed
// connection.
bool LoopbackSessionServer::closeOldestUnkeyed()
{
    // A newcomer's key exchange may wait in its socket before its reader
    // came by: among the oldest few, a silent one goes first.
    constexpr size_t Looked = 8;
    Connection* chosen = nullptr;
    size_t looked = 0;
    for (Connection* candidate : m_unkeyed) {
        if (chosen == nullptr) {
            chosen = candidate;
        }
        if (!sentSomething(*candidate)) {
            chosen = candidate;
            break;
        }
        if (++looked == Looked) {
            break;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    // Removed here and not only when its reader finishes, so the count drops at once and a next
    // call picks another one.
    leaveUnkeyed(*chosen);
    ++m_preKeyClosed;
    closeConnection(*chosen, true);
    return true;
}

bool LoopbackSessionServer::knownGuid(const uint8_t* guid) const
{
    FLockGuard<FMutex> guard(m_mutex);
    return linkOfGuid(guid) != nullptr;
}

// Takes no lock: the caller holds m_mutex, and should use the returned link only as long as it
// does.
LoopbackSessionServer::Link* LoopbackSessionServer::linkOfGuid(const uint8_t* guid) const
{
    Guid key;
    std::memcpy(key.data(), guid, key.size());
    const auto found = m_byGuid.find(key);
    return found == m_byGuid.end() ? nullptr : found->second;
}

void LoopbackSessionServer::setGuid(Link& link, const uint8_t* guid)
{
    Guid key;
    std::memcpy(key.data(), link.guid, key.size());
    // The old entry is removed only if it still leads to this link; another link may have been
    // given the same GUID since, and its entry has to stay.
    if (const auto found = m_byGuid.find(key); found != m_byGuid.end() && found->second == &link) {
        m_byGuid.erase(found);
    }
    std::memcpy(link.guid, guid, sizeof link.guid);
    std::memcpy(key.data(), guid, key.size());
    // An all-zero GUID is not indexed, so links that have none yet don't overwrite each other and
    // can't be found by it.
    if (std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; })) {
        m_byGuid[key] = &link;
    }
}

uint32_t LoopbackSessionServer::longestBeforeKey() const
{
    // The smaller of the two, so a generous limit before the key exchange can't exceed the one for
    // packages in general.
    return std::min(m_options.maxPackageLength, m_options.maxPreKeyBytes);
}

// Returns false while the blank line that ends the request head is still missing, so the caller
// reads on. True means that the connection is done with: either the reply is queued or the head
// grew too long and gets none.
bool LoopbackSessionServer::answerHttp(Connection& connection, const Bytes& buffer)
{
    static constexpr size_t MaxHead = 16 * 1024;
    static const char End[] = "\r\n\r\n";
    // The array also holds the literal's closing null; End + 4 leaves it out of the search.
    const auto head = std::search(buffer.begin(), buffer.end(), End, End + 4);
    if (head == buffer.end() && buffer.size() <= MaxHead) {
        return false;
    }
    int status = 200;
    {
        FLockGuard<FMutex> guard(m_mutex);
        if (head == buffer.end()) {
            keepViolation("HTTP request head longer than " + std::to_string(MaxHead) + " bytes");
            return true;
        }
        const auto lineEnd = std::find(buffer.begin(), head, '\r');
        std::string line(buffer.begin(), lineEnd);
        for (char& c : line) {
            // Bytes outside printable ASCII become question marks, so the kept request line can be
            // shown or logged as plain text.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                c = '?';
            }
        }
        m_httpRequests.push_back(std::move(line));
        // Only the latest lines are kept, while the count below goes on rising; httpRequestCount
        // can therefore be larger than the list from httpRequests.
        if (m_httpRequests.size() > HttpRequestsKept) {
            m_httpRequests.pop_front();
        }
        ++m_httpRequestCount;
        // Copied under the lock, as setHttpStatus may change it from another thread while the
        // reply is being built.
        status = m_options.httpStatus;
    }
    m_changed.notify_all();
    const std::string body = status == 200 ? "OK" : "status " + std::to_string(status);
    std::string reply = "HTTP/1.1 ";
    reply += std::to_string(status);
    reply += status == 200 ? " OK" : " Scripted";
    reply += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\n\r\n";
    reply += body;
    writeCut(connection, Bytes(reply.begin(), reply.end()), {});
    // Asked for after the reply was handed over, so that the reply is ahead of the end of the
    // connection.
    closeAfterWrites(connection, CloseAfter::ShutWrite);
    return true;
}

void LoopbackSessionServer::setHttpStatus(int status)
{
    FLockGuard<FMutex> guard(m_mutex);
    // A number outside 100 to 599 is ignored without notice and the earlier status stays in force.
    if (status >= 100 && status <= 599) {
        m_options.httpStatus = status;
    }
}

std::vector<std::string> LoopbackSessionServer::httpRequests() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return std::vector<std::string>(m_httpRequests.begin(), m_httpRequests.end());
}

size_t LoopbackSessionServer::httpRequestCount() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_httpRequestCount;
}

}  // namespace FSpace::Server
