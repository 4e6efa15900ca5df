// The session server's way of serving sockets beside standalone Asio's, on
// the same load and the same four threads. Ours, as the server has it: two
// reader threads, each with its own epoll over non-blocking sockets, hand
// what they read to two writer threads that drain each connection's queue
// and arm EPOLLOUT|EPOLLONESHOT when the socket is full. Theirs: one
// asio::io_context run by four threads with async waits, reads and writes.
// Each serves echo in a child process of this program, so that its CPU and
// memory are its own:
// - N echo connections (100, 1,000, 10,000 as the descriptor limit allows)
//   each send a 64-byte message and await its echo, all N at once a round:
//   the server's CPU per message;
// - 10,000 silent connections held: the server's CPU over IdleSeconds and
//   its memory per connection.
// Neither server holds a buffer for a connection at rest, as the session
// server does not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "PeerProcess.h"
#include "bench_ratio.h"
#include "process_cpu.h"
#include "process_status.h"

using FSpace::Testing::ChildProcess;

namespace {

constexpr size_t MessageSize = 64;
constexpr double IdleSeconds = 3.0;
constexpr int SilentCount = 10000;
constexpr int WaitMs = 100;  // the session server's reader and writer slices

// One read buffer a thread, as the server's readers have: a connection at
// rest holds none.
constexpr size_t ChunkSize = 64 * 1024;
uint8_t* readChunk()
{
    static thread_local std::vector<uint8_t> chunk(ChunkSize);
    return chunk.data();
}

// ---------------------------------------------------------------------------
// Ours: the session server's readers and writers, echo for its handling.

struct Link {
    Link(int descriptor, size_t writerAt) : fd(descriptor), writer(writerAt) {}
    ~Link() { ::close(fd); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const int fd;
    const size_t writer;  // the writer thread that serves it
    std::mutex mutex;
    std::vector<uint8_t> pending;  // under mutex: read, not yet taken by the writer
    bool scheduled = false;        // under mutex: with its writer
    // The writer's own.
    std::vector<uint8_t> writing;
    size_t offset = 0;
    bool armed = false;
};
using LinkPtr = std::shared_ptr<Link>;

struct Loop {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex mutex;
    std::vector<LinkPtr> handed;  // under mutex
    std::unordered_map<Link*, LinkPtr> own;
    std::thread thread;

    Loop() = default;
    ~Loop()
    {
        if (epoll >= 0) {
            ::close(epoll);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool open()
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        return epoll >= 0 && wake >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) == 0;
    }
    void hand(LinkPtr link)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            handed.push_back(std::move(link));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wake, &one, sizeof one);
    }
    std::vector<LinkPtr> takeHanded()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(handed, {});
    }
    void drainWake() const
    {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake, &value, sizeof value);
    }
};

// Sends what the link has queued; false while the socket is full, the link
// then waits for EPOLLOUT in the writer's epoll.
bool drain(Loop& writer, Link& link)
{
    for (;;) {
        if (link.offset == link.writing.size()) {
            link.writing.clear();
            link.offset = 0;
            std::lock_guard<std::mutex> guard(link.mutex);
            if (link.pending.empty()) {
                link.scheduled = false;
                return true;
            }
            std::swap(link.writing, link.pending);
        }
        const ssize_t sent = ::send(link.fd, link.writing.data() + link.offset, link.writing.size() - link.offset,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            link.offset += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLONESHOT;
            event.data.ptr = &link;
            if (::epoll_ctl(writer.epoll, link.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link.fd, &event) == 0) {
                link.armed = true;
                return false;
            }
        }
        // A link that cannot be written loses what it had queued.
        ::shutdown(link.fd, SHUT_RDWR);
        link.writing.clear();
        link.offset = 0;
        std::lock_guard<std::mutex> guard(link.mutex);
        std::vector<uint8_t>().swap(link.pending);
        link.scheduled = false;
        return true;
    }
}

void writerLoop(Loop& writer)
{
    epoll_event events[64];
    for (;;) {
        const int count = ::epoll_wait(writer.epoll, events, 64, WaitMs);
        std::vector<LinkPtr> due = writer.takeHanded();
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                writer.drainWake();
                continue;
            }
            const auto found = writer.own.find(static_cast<Link*>(events[i].data.ptr));
            if (found != writer.own.end()) {
                due.push_back(found->second);
            }
        }
        for (const LinkPtr& link : due) {
            if (drain(writer, *link)) {
                writer.own.erase(link.get());
            } else {
                writer.own[link.get()] = link;
            }
        }
    }
}

void readerLoop(Loop& reader, std::vector<Loop>& writers)
{
    epoll_event events[64];
    for (;;) {
        const int count = ::epoll_wait(reader.epoll, events, 64, WaitMs);
        for (LinkPtr& link : reader.takeHanded()) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = link.get();
            if (::epoll_ctl(reader.epoll, EPOLL_CTL_ADD, link->fd, &event) == 0) {
                reader.own[link.get()] = std::move(link);
            }
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                reader.drainWake();
                continue;
            }
            const auto found = reader.own.find(static_cast<Link*>(events[i].data.ptr));
            if (found == reader.own.end()) {
                continue;
            }
            const LinkPtr link = found->second;
            bool ended = false;
            // A few reads at a time, into the thread's own chunk, so that the
            // others of this thread get their turn.
            for (int reads = 0; reads < 16; ++reads) {
                uint8_t* buffer = readChunk();
                const ssize_t got = ::recv(link->fd, buffer, ChunkSize, MSG_DONTWAIT);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                bool hand = false;
                {
                    std::lock_guard<std::mutex> guard(link->mutex);
                    link->pending.insert(link->pending.end(), buffer, buffer + got);
                    hand = !std::exchange(link->scheduled, true);
                }
                if (hand) {
                    writers[link->writer].hand(link);
                }
            }
            if (ended) {
                ::epoll_ctl(reader.epoll, EPOLL_CTL_DEL, link->fd, nullptr);
                reader.own.erase(found);
            }
        }
    }
}

// A listening socket on loopback, its port printed for the bench.
int listenOnLoopback()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    std::printf("ready port=%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    return listener;
}

int epollServer()
{
    std::vector<Loop> readers(2);
    std::vector<Loop> writers(2);
    for (Loop& loop : readers) {
        if (!loop.open()) {
            return 1;
        }
    }
    for (Loop& loop : writers) {
        if (!loop.open()) {
            return 1;
        }
    }
    const int listener = listenOnLoopback();
    if (listener < 0) {
        return 1;
    }
    // The loops serve until the process is ended.
    for (Loop& loop : writers) {
        loop.thread = std::thread(writerLoop, std::ref(loop));
    }
    for (Loop& loop : readers) {
        loop.thread = std::thread(readerLoop, std::ref(loop), std::ref(writers));
    }
    for (size_t next = 0;; ++next) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // At the descriptor limit it backs off rather than spin.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        readers[next % readers.size()].hand(std::make_shared<Link>(fd, next % writers.size()));
    }
}

// ---------------------------------------------------------------------------
// Theirs: one io_context, four threads.

class AsioLink : public std::enable_shared_from_this<AsioLink> {
public:
    explicit AsioLink(asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}

    // Waits for input without a buffer, then reads what came into the
    // thread's own and writes it back.
    void await()
    {
        m_socket.async_wait(asio::ip::tcp::socket::wait_read,
                            [self = shared_from_this()](const asio::error_code& error) {
                                if (!error) {
                                    self->read();
                                }
                            });
    }

private:
    void read()
    {
        uint8_t* buffer = readChunk();
        asio::error_code error;
        const size_t got = m_socket.read_some(asio::buffer(buffer, ChunkSize), error);
        if (error == asio::error::would_block) {
            await();
            return;
        }
        if (error) {
            return;
        }
        m_out.assign(buffer, buffer + got);
        asio::async_write(m_socket, asio::buffer(m_out),
                          [self = shared_from_this()](const asio::error_code& failed, size_t) {
                              if (!failed) {
                                  self->m_out.clear();
                                  self->await();
                              }
                          });
    }

    asio::ip::tcp::socket m_socket;
    std::vector<uint8_t> m_out;
};

void acceptNext(asio::ip::tcp::acceptor& acceptor, asio::steady_timer& backOff)
{
    acceptor.async_accept([&acceptor, &backOff](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error) {
            backOff.expires_after(std::chrono::milliseconds(10));
            backOff.async_wait([&acceptor, &backOff](const asio::error_code&) { acceptNext(acceptor, backOff); });
            return;
        }
        socket.non_blocking(true);
        std::make_shared<AsioLink>(std::move(socket))->await();
        acceptNext(acceptor, backOff);
    });
}

int asioServer()
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(SOMAXCONN);
    asio::steady_timer backOff(context);
    acceptNext(acceptor, backOff);
    std::printf("ready port=%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&context] { context.run(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The bench's side: its clients, one thread.

std::string self;

bool startServer(benchmark::State& state, ChildProcess& server, const char* option, unsigned short& port)
{
    std::string line;
    if (!server.start({self, option}, true) || !server.readLine(line, 60000) || line.rfind("ready port=", 0) != 0) {
        state.SkipWithError("the server did not start");
        return false;
    }
    port = static_cast<unsigned short>(std::stoi(line.substr(11)));
    return true;
}

// Client connections, closed with it.
struct Clients {
    std::vector<int> fds;
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    ~Clients()
    {
        for (int fd : fds) {
            ::close(fd);
        }
        if (epoll >= 0) {
            ::close(epoll);
        }
    }

    bool connect(unsigned short port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return false;
            }
            fds.push_back(fd);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                return false;
            }
        }
        return true;
    }

    // Every connection sends a message and gets it back; false when an echo
    // is short, wrong or later than 10 s.
    bool round(uint8_t mark)
    {
        uint8_t message[MessageSize];
        std::memset(message, mark, sizeof message);
        for (int fd : fds) {
            if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
                return false;
            }
        }
        std::vector<size_t> got(fds.size(), 0);
        size_t done = 0;
        epoll_event events[256];
        while (done < fds.size()) {
            const int count = ::epoll_wait(epoll, events, 256, 10000);
            if (count <= 0) {
                return false;
            }
            for (int i = 0; i < count; ++i) {
                const uint32_t at = events[i].data.u32;
                uint8_t buffer[MessageSize];
                const ssize_t read = ::recv(fds[at], buffer, MessageSize - got[at], MSG_DONTWAIT);
                if (read <= 0 || std::any_of(buffer, buffer + read, [mark](uint8_t b) { return b != mark; })) {
                    return false;
                }
                got[at] += static_cast<size_t>(read);
                if (got[at] == MessageSize) {
                    ++done;
                }
            }
        }
        return true;
    }
};

// N echo connections, a round of N messages an iteration: the server's CPU
// per message.
void BM_Echo(benchmark::State& state, const char* option)
{
    const int count = static_cast<int>(state.range(0));
    ChildProcess server;
    unsigned short port = 0;
    if (!startServer(state, server, option, port)) {
        return;
    }
    Clients clients;
    if (!clients.connect(port, count) || !clients.round(1)) {
        state.SkipWithError("the echo connections failed");
        return;
    }
    uint8_t mark = 2;
    const double before = FBench::processCpuSeconds(server.pid());
    for (auto _ : state) {
        if (!clients.round(mark)) {
            state.SkipWithError("an echo failed");
            return;
        }
        mark = static_cast<uint8_t>(mark == 255 ? 2 : mark + 1);
    }
    const double cpu = FBench::processCpuSeconds(server.pid()) - before;
    const double messages = static_cast<double>(state.iterations()) * count;
    state.counters["server_us_per_msg"] = cpu * 1e6 / messages;
    state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["threads"] = FBench::statusOf(server.pid(), "Threads");
}

// Silent connections held: the server's idle CPU and memory per connection.
void BM_Silent(benchmark::State& state, const char* option)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ChildProcess server;
        unsigned short port = 0;
        if (!startServer(state, server, option, port)) {
            return;
        }
        // A connection that echoes once is watched: the server's memory
        // then holds its loops and nothing of the connections.
        Clients first;
        if (!first.connect(port, 1) || !first.round(1)) {
            state.SkipWithError("the first connection failed");
            return;
        }
        const double rssBefore = FBench::statusOf(server.pid(), "VmRSS");
        const long descriptorsBefore = FBench::descriptorsOf(server.pid());
        Clients clients;
        if (!clients.connect(port, count)) {
            state.SkipWithError("a silent connection failed");
            return;
        }
        // Accepted, all of them, before the clock starts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FBench::descriptorsOf(server.pid()) - descriptorsBefore < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the server did not accept every connection");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Handed to their loops as well: one echo through the last of them.
        Clients last;
        if (!last.connect(port, 1) || !last.round(1)) {
            state.SkipWithError("the last connection failed");
            return;
        }
        const double settled = FBench::processCpuSeconds(server.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(IdleSeconds));
        const double idle = FBench::processCpuSeconds(server.pid()) - settled;
        state.counters["idle_cpu_pct"] = idle * 100.0 / IdleSeconds;
        state.counters["kib_per_conn"] = (FBench::statusOf(server.pid(), "VmRSS") - rssBefore) / (count + 1);
        state.counters["threads"] = FBench::statusOf(server.pid(), "Threads");
    }
}

// The descriptors this process and each server may hold: raised to the hard
// limit, as a server for many links would be.
rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

void registerBenchmarks()
{
    const rlim_t limit = raiseDescriptorLimit();
    // Room beside the connections for the bench's own descriptors.
    auto fits = [limit](long count) { return static_cast<rlim_t>(count) + 64 <= limit; };
    for (const auto& [name, option] : {std::pair{"BM_Echo/epoll", "--epoll-server"},
                                       std::pair{"BM_Echo/asio", "--asio-server"}}) {
        // About 20,000 messages a run, at least 20 rounds.
        for (long count : {100L, 1000L, 10000L}) {
            if (fits(count)) {
                benchmark::RegisterBenchmark(name, [option = option](benchmark::State& state) { BM_Echo(state, option); })
                    ->Arg(count)
                    ->Iterations(std::max(20L, 20000L / count))
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    if (!fits(SilentCount)) {
        std::fprintf(stderr, "descriptor limit %llu: no silent case\n", static_cast<unsigned long long>(limit));
        return;
    }
    for (const auto& [name, option] : {std::pair{"BM_Silent/epoll", "--epoll-server"},
                                       std::pair{"BM_Silent/asio", "--asio-server"}}) {
        benchmark::RegisterBenchmark(name, [option = option](benchmark::State& state) { BM_Silent(state, option); })
            ->Arg(SilentCount)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void printRatios(const FBench::RatioReporter& runs)
{
    std::printf("\nRatio Asio/epoll (above 1 means Asio costs more)\n");
    auto line = [&](const std::string& kind, long count, const char* key, const char* what) {
        const auto ours = runs.counter(kind + "/epoll/" + std::to_string(count), key);
        const auto theirs = runs.counter(kind + "/asio/" + std::to_string(count), key);
        if (ours && theirs && *ours > 0) {
            std::printf("  %-28s %6ld: epoll %9.3f  asio %9.3f  ratio %.3g\n", what, count, *ours, *theirs,
                        *theirs / *ours);
        }
    };
    for (long count : {100L, 1000L, 10000L}) {
        line("BM_Echo", count, "server_us_per_msg", "server CPU us per message");
    }
    line("BM_Silent", SilentCount, "idle_cpu_pct", "idle CPU % of a core");
    line("BM_Silent", SilentCount, "kib_per_conn", "KiB per silent connection");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--epoll-server") == 0) {
        raiseDescriptorLimit();
        return epollServer();
    }
    if (argc == 2 && std::strcmp(argv[1], "--asio-server") == 0) {
        raiseDescriptorLimit();
        return asioServer();
    }
    self = argv[0];
    return FBench::runBenchmarks(argc, argv, printRatios, registerBenchmarks);
}
