// The HTTP transporters (polling and chunked, each over HTTP and HTTPS)
// against the TCP transporter on the same loopback: one-way latency of a
// 64-byte message in each direction and throughput of a stream of 1 KiB
// messages in each direction. The far end is a byte server in this process;
// the HTTP kinds reach it through the session server's HTTP side (the
// Python relay of the test fixtures), the TCP transporter directly. The
// HTTP figures therefore include the relay.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../testing/PeerProcess.h"
#include "CNSLog.h"
#include "FComHttpCurl.h"
#include "FComTransporterChunkedHttp.h"
#include "FComTransporterHttp.h"
#include "FComTransporterTcp.h"
#include "FUniqueFd.h"
#include "bench_ratio.h"

using namespace FSpace;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kMessage = 64;
constexpr long kStreamMessage = 1024;
// 1 MiB is exactly 1024 messages of 1 KiB. The stream loops send whole messages and then wait for
// this many bytes, so it must remain a multiple of kStreamMessage.
constexpr long kStreamBytes = 1 << 20;

// The values serve as benchmark arguments and as indexes into kKindNames, so both lists must keep
// the same order. A new kind goes before KindCount and also needs a case in Session. Tcp is 0 and
// is the baseline that printRatios() starts after.
enum Kind : int { Tcp, Http, Https, FastHttp, FastHttps, KindCount };
const char* const kKindNames[] = {"TCP", "HTTP", "HTTPS", "FastHTTP", "FastHTTPS"};

// Ends the whole process, so callers need no error path: a benchmark with a broken connection
// would have no meaningful figure.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "transport_http: %s\n", what);
    std::exit(1);
}

// The far end of every connection: accepts on 127.0.0.1 and hands out the
// accepted sockets in order.
class ByteServer {
public:
    // The zeroed port lets the system pick a free one, which getsockname() reads back. The socket
    // is already listening when the thread starts, so a client that connects before the first
    // accept() waits in the backlog.
    ByteServer()
    {
        m_listen.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen.get(), 16) != 0 ||
            ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("byte server");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                FUniqueFd fd(::accept(m_listen.get(), nullptr, nullptr));
                // A failed accept() gives an empty descriptor and ends the thread; the destructor
                // relies on this to stop it.
                if (!fd) {
                    return;
                }
                // Without this option small writes could be held back until earlier data is
                // acknowledged, which would distort the latency figures.
                int on = 1;
                ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::lock_guard<std::mutex> guard(m_mutex);
                m_accepted.push_back(std::move(fd));
                m_changed.notify_all();
            }
        });
    }
    // Shutting down the listening socket wakes the blocked accept(). The join must finish before
    // the members go, since the thread uses the mutex, the queue and the socket.
    ~ByteServer()
    {
        ::shutdown(m_listen.get(), SHUT_RDWR);
        m_thread.join();
    }
    unsigned short port() const { return m_port; }
    // Waits up to 20 seconds for the oldest connection not yet handed out and passes its ownership
    // to the caller. Giving up ends the process instead of leaving the run hanging.
    FUniqueFd next()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return !m_accepted.empty(); })) {
            fail("no connection reached the byte server");
        }
        FUniqueFd fd = std::move(m_accepted.front());
        m_accepted.pop_front();
        return fd;
    }

private:
    FUniqueFd m_listen;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FUniqueFd> m_accepted;
};

// The relay fixture (HTTP or HTTPS) in front of the byte server.
class Relay {
public:
    // The order matters: the certificates must exist before the fixture starts with their paths,
    // its port must be known before it can be configured, and the target must be set before a
    // transporter connects through it.
    Relay(bool tls, unsigned short target) : m_tls(tls)
    {
        const std::string testing = KMO_TESTING_DIR "/";
        std::vector<std::string> argv = {"python3", testing + "http_fixture.py", "--record", "/dev/null", "--plugin",
                                         "http_relay"};
        if (tls) {
            makeCertificates();
            argv.insert(argv.end(), {"--cert", m_dir.file("server.crt"), "--key", m_dir.file("server.key")});
            // Makes the HTTPS clients in this process accept the certificate signed by the
            // temporary authority. It has to happen before configure(), which is itself an HTTPS
            // request when tls is set.
            FComHttpBase::setCaFile(m_dir.file("ca.crt").c_str());
        }
        if (!m_process.start(argv, true, m_dir.file("relay.log"))) {
            fail("relay start");
        }
        std::string line;
        // The fixture announces its port on its first line. rfind() with position 0 matches only
        // at the start, so "PORT 41234" passes and the number is read from offset 5.
        if (!m_process.readLine(line, 20000) || line.rfind("PORT ", 0) != 0) {
            fail("relay port");
        }
        m_port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
        configure("target=" + std::to_string(target));
    }
    unsigned short port() const { return m_port; }

private:
    // Waits for the command to finish and demands exit status 0, because each openssl step reads
    // files written by the one before.
    void run(const std::vector<std::string>& argv)
    {
        Testing::ChildProcess process;
        if (!process.start(argv, false, m_dir.file("openssl.log")) || process.wait(60000) != 0) {
            fail("openssl");
        }
    }
    // Three steps build a one-day chain: a self-signed authority, a server key with its signing
    // request, and the server certificate signed by that authority. The clients connect by address
    // and not by host name, so the certificate has to carry that address in subjectAltName.
    void makeCertificates()
    {
        Testing::writeFile(m_dir.file("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             m_dir.file("ca.key"), "-out", m_dir.file("ca.crt"), "-days", "1", "-subj", "/CN=Bench CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             m_dir.file("server.key"), "-out", m_dir.file("server.csr"), "-subj", "/CN=127.0.0.1"});
        run({"openssl", "x509", "-req", "-in", m_dir.file("server.csr"), "-CA", m_dir.file("ca.crt"), "-CAkey",
             m_dir.file("ca.key"), "-CAcreateserial", "-out", m_dir.file("server.crt"), "-days", "1", "-extfile",
             m_dir.file("server.ext")});
    }
    // Sends the relay its target as an ordinary request through our own HTTP client; target 40123
    // asks for "/relay/config?target=40123". Any answer other than 200 ends the run, as the relay
    // would not know where to forward.
    void configure(const std::string& query)
    {
        FComHttpChunked provider;
        FRef<FComHttpRequest> request = provider.createRequest();
        request->Protocol(m_tls ? FComHttpRequest::Https : FComHttpRequest::Http);
        request->Server(L"127.0.0.1");
        request->Port(m_port);
        request->ObjectName(FGStr<wchar_t>(("/relay/config?" + query).c_str()).c_str());
        FRef<FComHttpResponse> response = provider.sendRequest(request, "bench");
        if (!response || response->StatusCode() != 200) {
            fail("relay configuration");
        }
    }

    bool m_tls;
    // Declared before m_process and so destroyed after it: the directory with the log and keys
    // outlives the process object that was given their paths.
    Testing::TempDir m_dir{"kmo-bench-relay"};
    Testing::ChildProcess m_process;
    unsigned short m_port = 0;
};

// Counts what a transporter receives and whether it is connected.
class Watcher : public FComTransporterEventInterfaceHandler {
public:
    void onTransporterConnected(FComTransporter*) override { notify([&] { m_connected = true; }); }
    void onTransporterConnectFailed(FComTransporter*, unsigned int) override { notify([&] { m_failed = true; }); }
    // The total only grows and is not reset between iterations, which is why waitReceived() takes
    // a cumulative figure.
    void onTransmissionReceived(FComTransporter*, unsigned int size) override { notify([&] { m_received += size; }); }

    // A failure wakes the waiter too, so a refused connection is reported at once and not after 30
    // seconds. The result is false both for a failure and for a timeout.
    bool waitConnected()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_connected || m_failed; });
        return m_connected;
    }
    // Waits until total bytes have arrived, taking them out of the queue.
    void waitReceived(FComTransporter& transporter, unsigned long long total)
    {
        // Waits in slices of at most 50 ms and empties the transporter's queue after each one, so
        // received data does not pile up there until the whole total has arrived. The inner scope
        // releases the mutex before draining, which lets onTransmissionReceived() record more
        // bytes meanwhile.
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(m_mutex);
                if (m_received < total) {
                    m_changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return m_received >= total; });
                }
                if (m_received >= total) {
                    break;
                }
            }
            drain(transporter);
        }
        // The break skips the drain inside the loop, so the bytes that completed the total are
        // taken out here.
        drain(transporter);
    }
    unsigned long long received()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received;
    }

private:
    template <class F>
    void notify(F change)
    {
        // The change and the waiters' checks use the same mutex, so an event cannot slip in
        // between a waiter's check and its sleep and be missed.
        std::lock_guard<std::mutex> guard(m_mutex);
        change();
        m_changed.notify_all();
    }
    static void drain(FComTransporter& transporter)
    {
        unsigned char* bytes = nullptr;
        // receive() hands back an allocated buffer that the caller frees. The pointer is cleared
        // so that each call starts from null, and a result of 0 or less ends the loop.
        while (transporter.receive(bytes, 1 << 20) > 0) {
            delete[] bytes;
            bytes = nullptr;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_failed = false;
    unsigned long long m_received = 0;
};

// The server is declared first, so it is constructed before the relays that forward to it and
// destroyed after them.
struct World {
    ByteServer server;
    std::unique_ptr<Relay> http;
    std::unique_ptr<Relay> https;
};

World& world()
{
    static World w;
    return w;
}

// Starts a relay when a session first needs it and keeps it for later ones. A run limited to TCP
// therefore starts neither Python nor openssl.
Relay& relay(bool tls)
{
    std::unique_ptr<Relay>& r = tls ? world().https : world().http;
    if (!r) {
        r = std::make_unique<Relay>(tls, world().server.port());
    }
    return *r;
}

// One connected transporter of a kind and its far end.
struct Session {
    explicit Session(Kind kind)
    {
        using V = FComHttpRequest::VersionType;
        unsigned short port = world().server.port();
        switch (kind) {
        case Tcp:
            transporter = std::make_unique<FComTransporterSocket>(true, 30, 30);
            break;
        case Http:
            transporter = std::make_unique<FComTransporterHttp>(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
            break;
        case Https:
            transporter = std::make_unique<FComTransporterHttps>(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
            break;
        case FastHttp:
            transporter =
                std::make_unique<FComTransporterChunkedHttp>(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
            break;
        case FastHttps:
            transporter =
                std::make_unique<FComTransporterChunkedHttps>(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
            break;
        default:
            fail("kind");
        }
        // TCP connects straight to the byte server; the other kinds go to the port of the plain or
        // the TLS relay, which forwards to that server.
        if (kind != Tcp) {
            port = relay(kind == Https || kind == FastHttps).port();
        }
        // Registered before connect(), because the connected event could otherwise fire before
        // anyone listens and waitConnected() would time out.
        transporter->registerEventHandler(&watcher);
        if (!transporter->connect(L"127.0.0.1", port) || !watcher.waitConnected()) {
            fail("connect");
        }
        // Sessions are made one at a time and each takes its connection here, so the oldest one
        // waiting belongs to this transporter.
        fd = world().server.next();
    }
    // Disconnects and destroys the transporter while the watcher and the far end still exist, as
    // closing down may still raise events.
    ~Session()
    {
        transporter->disconnect();
        transporter.reset();
    }
    // Success means only that the transporter took the message. Arrival is established by
    // readAtServer().
    void sendUp(const std::string& message) const
    {
        if (!transporter->send(reinterpret_cast<const unsigned char*>(message.data()), static_cast<long>(message.size()))) {
            fail("send");
        }
    }
    // Blocks until exactly count bytes have come, in however many pieces: 64 may arrive as 40 and
    // 24. Each recv() is capped at what is still missing, so it never takes bytes of a later
    // message.
    void readAtServer(long count) const
    {
        std::vector<char> buffer(static_cast<size_t>(std::min(count, 1L << 16)));
        while (count > 0) {
            const ssize_t got = ::recv(fd.get(), buffer.data(), std::min<size_t>(buffer.size(), static_cast<size_t>(count)), 0);
            if (got <= 0) {
                fail("byte server read");
            }
            count -= got;
        }
    }
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error result; the default would be a signal that kills the process.
    void writeAtServer(const std::string& bytes) const
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                fail("byte server write");
            }
            sent += static_cast<size_t>(n);
        }
    }

    Watcher watcher;
    std::unique_ptr<FComTransporter> transporter;
    FUniqueFd fd;
};

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times from the send until the far end has read the last byte. One clock can measure a single
// direction because both ends live in this process. Connecting happens in the Session constructor,
// outside the timing.
void BM_LatencyUp(benchmark::State& state)
{
    Session session(static_cast<Kind>(state.range(0)));
    const std::string message(kMessage, 'u');
    for (auto _ : state) {
        const auto start = Clock::now();
        session.sendUp(message);
        session.readAtServer(kMessage);
        state.SetIterationTime(seconds(start));
    }
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_LatencyDown(benchmark::State& state)
{
    Session session(static_cast<Kind>(state.range(0)));
    const std::string message(kMessage, 'd');
    unsigned long long total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        session.writeAtServer(message);
        // Cumulative like the watcher's count: the third iteration waits for 192 bytes.
        total += kMessage;
        session.watcher.waitReceived(*session.transporter, total);
        state.SetIterationTime(seconds(start));
    }
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_StreamUp(benchmark::State& state)
{
    Session session(static_cast<Kind>(state.range(0)));
    const std::string message(kStreamMessage, 's');
    for (auto _ : state) {
        const auto start = Clock::now();
        // The far end begins reading only after all 1024 messages are handed over, so until then
        // the transporter, the sockets and any relay between them have to hold the data.
        for (long sent = 0; sent < kStreamBytes; sent += kStreamMessage) {
            session.sendUp(message);
        }
        session.readAtServer(kStreamBytes);
        state.SetIterationTime(seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_StreamDown(benchmark::State& state)
{
    Session session(static_cast<Kind>(state.range(0)));
    const std::string message(kStreamMessage, 'r');
    unsigned long long total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (long sent = 0; sent < kStreamBytes; sent += kStreamMessage) {
            session.writeAtServer(message);
        }
        // Raised only after the whole MiB is written; waitReceived() then blocks until the
        // watcher's count catches up, draining the transporter as it goes.
        total += kStreamBytes;
        session.watcher.waitReceived(*session.transporter, total);
        state.SetIterationTime(seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
    state.SetLabel(kKindNames[state.range(0)]);
}

void kinds(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < KindCount; ++kind) {
        b->Arg(kind);
    }
}

// Manual time makes the library report the values given to SetIterationTime(). The iteration
// counts are fixed, so the library does not search for a number of its own.
BENCHMARK(BM_LatencyUp)->Apply(kinds)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatencyDown)->Apply(kinds)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamUp)->Apply(kinds)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDown)->Apply(kinds)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& reporter)
{
    std::printf("\nRatio of each HTTP kind to the TCP transporter (time; above 1 means slower than TCP)\n");
    std::printf("%-12s %12s %12s %12s %12s\n", "kind", "latency up", "latency down", "stream up", "stream down");
    const char* const benches[] = {"BM_LatencyUp", "BM_LatencyDown", "BM_StreamUp", "BM_StreamDown"};
    for (int kind = Http; kind < KindCount; ++kind) {
        std::printf("%-12s", kKindNames[kind]);
        for (const char* bench : benches) {
            // Divides the kind's time by the TCP time of the same benchmark. When there is no
            // ratio a dash is printed, which keeps the columns aligned.
            const auto ratio = reporter.ratio(FBench::runName(bench, kind), FBench::runName(bench, Tcp));
            if (ratio) {
                std::printf(" %12.2f", *ratio);
            } else {
                std::printf(" %12s", "-");
            }
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Proxy variables in the environment could divert the loopback requests, so they are cleared
    // before the first HTTP use.
    Testing::unsetProxyEnvironment();
    // Every request would otherwise write its lines to standard error.
    LogSwitches::setGeneralLogDisabled(true);
    FXCurlInit();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
