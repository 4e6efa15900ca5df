// The TCP transporter against two plain blocking TCP sockets doing the same
// transfer over 127.0.0.1: bulk throughput into a sink that only counts, and
// the round trip of a small message through an echo peer. The transporter's
// figures include its queues, its send and receive threads and the events
// that tell the user of every arrival.
#include "FComTransporterTcp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FUniqueFd.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// Exactly 16 pieces of 64 KiB. The loops send whole pieces and then wait for this many bytes, so
// it must remain a multiple of kBulkPiece.
constexpr long kBulkBytes = 1 << 20;
constexpr long kBulkPiece = 64 * 1024;
constexpr long kMessage = 64;

// Port and address are stored in network byte order. Port 0, used when binding, asks the system
// for a free port.
sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A peer on 127.0.0.1 that accepts one connection and either counts what
// arrives or sends it back.
class Peer {
public:
    // The port is read back after binding, and listening begins before the thread starts, so a
    // client may connect at once even if serve() has not reached accept() yet.
    explicit Peer(bool echo)
    {
        m_listen.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen.get(), 4);
        ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, echo] { serve(echo); });
    }
    // The shutdowns are there to wake the thread: the first ends a blocked accept(), the second a
    // blocked recv().
    ~Peer()
    {
        ::shutdown(m_listen.get(), SHUT_RDWR);
        const int fd = m_fd.load();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // The connection is closed only after the join. Closed earlier, its number could be given
        // to another descriptor while serve() was still using it.
        m_thread.join();
        m_listen.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
    unsigned short port() const { return m_port; }
    // The total counts from the start of the connection and is not reset between iterations. Only
    // a counting peer raises it; with an echo peer this would wait for ever for any total above 0.
    void waitForTotal(unsigned long long total)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_total >= total; });
    }

private:
    void serve(bool echo)
    {
        const int fd = ::accept(m_listen.get(), nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Published through an atomic because the destructor reads it from another thread.
        m_fd.store(fd);
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            // 0 means the other side closed and a negative value means an error; either one ends
            // the thread.
            if (got <= 0) {
                return;
            }
            if (echo) {
                ssize_t sent = 0;
                // Everything received goes back before the next recv(). send() may accept only
                // part of it, so the loop continues from where it stopped.
                while (sent < got) {
                    const ssize_t n = ::send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    sent += n;
                }
            } else {
                std::lock_guard<std::mutex> guard(m_mutex);
                // Changed under the mutex that waitForTotal() checks with, so the waiter cannot
                // miss the last increase.
                m_total += static_cast<unsigned long long>(got);
                m_changed.notify_all();
            }
        }
    }

    FUniqueFd m_listen;
    unsigned short m_port = 0;
    // -1 means that no connection has been accepted yet, and the destructor then has none to shut
    // down or close.
    std::atomic<int> m_fd{-1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned long long m_total = 0;
};

// Waits for the transporter's events as its user would.
class Listener : public FComTransporterEventHandler {
public:
    // Called here, while the mutex, the counters and this class's onEvent() still exist. By the
    // time a base class destructor runs, all of them are gone.
    ~Listener() override { stopHandler(nullptr); }
    bool onEvent(FComTransporter*, FComTransporterEvent& event) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (event.Type() == EVENT_CONNECTED) {
                m_connected = true;
            } else if (event.Type() == EVENT_TRANSMISSION_RECEIVED) {
                // Each event reports the size of one arrival, and the sum is kept for the whole
                // connection. An echo split into 40 and 24 bytes therefore still adds up to 64.
                m_received += event.ChangeSize();
            } else {
                // Other events change nothing a waiter looks at, so they return without waking
                // anyone.
                return true;
            }
        }
        // Outside the lock: a waiter woken under it would block on it at once.
        m_changed.notify_all();
        return true;
    }
    void waitConnected()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_connected; });
    }
    // Takes a cumulative total, so the caller adds each message to a running sum.
    void waitReceived(unsigned long long total)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_received >= total; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    unsigned long long m_received = 0;
};

// Sets the same no-delay option as the accepting peer, so that small messages are not held back in
// either direction. The caller owns the returned descriptor.
FUniqueFd plainConnect(unsigned short port)
{
    FUniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Repeats until everything is handed to the kernel, since one send() may take less than asked.
// Returns false at the first error.
bool sendAll(int fd, const unsigned char* data, long length)
{
    long sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Bulk transfer of 1 MiB per iteration.

void BM_Transporter_Throughput(benchmark::State& state)
{
    // Destruction runs in reverse order: the transporter goes first, while the listener it reports
    // to and the peer it is connected to still exist.
    Peer sink(false);
    Listener listener;
    FComTransporterSocket transporter(false, 30, 30);
    // Registered before connecting, so that the connected event waited for below cannot be missed.
    transporter.registerHandler(&listener);
    transporter.connect(L"127.0.0.1", sink.port());
    listener.waitConnected();
    std::vector<unsigned char> piece(kBulkPiece, 0x5A);
    unsigned long long total = 0;
    for (auto _ : state) {
        for (long sent = 0; sent < kBulkBytes; sent += kBulkPiece) {
            transporter.send(piece.data(), kBulkPiece);
        }
        total += kBulkBytes;
        // Waits for the sink to count the bytes, so the time covers delivery and not just
        // queueing. The total keeps growing: after the third iteration it is 3 MiB.
        sink.waitForTotal(total);
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
    transporter.unregisterHandler(&listener);
}

void BM_PlainSocket_Throughput(benchmark::State& state)
{
    // Uses the same peer, piece size and wait as the transporter's benchmark, so the difference
    // between the two is the transporter's own cost.
    Peer sink(false);
    const FUniqueFd fd = plainConnect(sink.port());
    std::vector<unsigned char> piece(kBulkPiece, 0x5A);
    unsigned long long total = 0;
    for (auto _ : state) {
        for (long sent = 0; sent < kBulkBytes; sent += kBulkPiece) {
            sendAll(fd.get(), piece.data(), kBulkPiece);
        }
        total += kBulkBytes;
        sink.waitForTotal(total);
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

// ---------------------------------------------------------------------------
// Round trip of a 64-byte message through an echo peer.

void BM_Transporter_RoundTrip(benchmark::State& state)
{
    Peer echo(true);
    Listener listener;
    FComTransporterSocket transporter(false, 30, 30);
    transporter.registerHandler(&listener);
    transporter.connect(L"127.0.0.1", echo.port());
    listener.waitConnected();
    std::vector<unsigned char> message(kMessage, 0x21);
    unsigned long long total = 0;
    for (auto _ : state) {
        transporter.send(message.data(), kMessage);
        total += kMessage;
        // The event says the echo has arrived; the bytes are then taken out of the transporter, so
        // its queue does not grow from one iteration to the next.
        listener.waitReceived(total);
        // receive() points this at a buffer that the caller must free. Starting from null keeps
        // delete[] harmless if nothing was stored.
        unsigned char* bytes = nullptr;
        transporter.receive(bytes, kMessage);
        delete[] bytes;
    }
    state.SetItemsProcessed(state.iterations());
    transporter.unregisterHandler(&listener);
}

void BM_PlainSocket_RoundTrip(benchmark::State& state)
{
    Peer echo(true);
    const FUniqueFd fd = plainConnect(echo.port());
    std::vector<unsigned char> message(kMessage, 0x21);
    std::vector<unsigned char> answer(kMessage);
    for (auto _ : state) {
        sendAll(fd.get(), message.data(), kMessage);
        long got = 0;
        // TCP keeps no message boundaries, so the echo may come in pieces. Each recv() asks only
        // for what is still missing, for example 24 bytes after a first 40.
        while (got < kMessage) {
            const ssize_t n = ::recv(fd.get(), answer.data() + got, static_cast<size_t>(kMessage - got), 0);
            if (n <= 0) {
                state.SkipWithError("echo peer closed");
                break;
            }
            got += n;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time is used in all four because the measuring thread mostly sleeps while other threads
// move the data; its CPU time would leave their work out.
BENCHMARK(BM_Transporter_Throughput)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocket_Throughput)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transporter_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocket_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void printRatios(const FBench::RatioReporter& times)
{
    // The names must match the benchmark functions exactly, since the reporter looks the results
    // up by them.
    static const struct {
        const char* what;
        const char* ours;
        const char* theirs;
    } pairs[] = {
        {"throughput (1 MiB)", "BM_Transporter_Throughput", "BM_PlainSocket_Throughput"},
        {"round trip (64 B)", "BM_Transporter_RoundTrip", "BM_PlainSocket_RoundTrip"},
    };
    std::printf("\nRatio transporter/plain sockets (time; above 1 means the transporter is slower)\n");
    for (const auto& pair : pairs) {
        // A pair without a ratio prints no line.
        if (const auto r = times.ratio(pair.ours, pair.theirs))
            std::printf("  %-20s %8.2f\n", pair.what, *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
