// The time from initConnection to the offline state (the server list held,
// the single server taken at once, the key exchange, the step into offline
// with its capability handshake) over loopback TCP against the loopback
// session server; beside it the package link's own connect and a TLS
// handshake (openssl s_time -new against openssl s_server on 127.0.0.1).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../testing/FComSessionTestDriver.h"
#include "../testing/HttpRelay.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionLayer.h"
#include "../testing/TransportTestKit.h"
#include "FComExtendedSession.h"
#include "FComTransporterTcp.h"
#include "FEncSettings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "FComPackager.h"
#include "FEncCryptRsa.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"
#include "QuietPackagerListener.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Clock = std::chrono::steady_clock;

// Probes whether something accepts on the loopback port. The connection is closed at once, so a
// caller may repeat the probe until it succeeds.
bool canConnect(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Fractional seconds, the unit SetIterationTime takes. The steady clock does not jump when the
// system time is changed.
double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

FComSessionComponents componentsFor(const LoopbackSessionServer& server)
{
    FComSessionTiming timing;
    // Ten minutes, far longer than the 20 seconds a round may wait.
    timing.keepAliveMs = 600000;
    return loopbackComponents(server, timing);
}

// One server serves all the rounds, while each round builds a fresh session. Only the span from
// initConnection to the awaited record is reported, so construction and release stay out of the
// figure.
void BM_SessionToOffline(benchmark::State& state)
{
    LoopbackSessionServer server;
    if (!server.start()) {
        state.SkipWithError("no server");
        return;
    }
    const Bytes key = server.signerPublicKey();
    for (auto _ : state) {
        FSessionSettings settings;
        // Built outside the clock: its key pair is made with the object.
        FReference<FComSessionTestDriver> session =
            new FComSessionTestDriver(nullptr, settings, sessionTransporter(server.port()),
                                      TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                      componentsFor(server));
        // The list holds one range, and the session number 12345 set next lies within 10000-99999,
        // so it maps to the loopback address.
        session->ServerList(L"10000-99999:127.0.0.1\r\n");
        session->setSessionNumber(L"12345");
        const Clock::time_point start = Clock::now();
        if (!session->initConnection() || !session->waitForRecord("Event:StateChange 24", 20000)) {
            state.SkipWithError("no offline state");
            return;
        }
        // Read as soon as the wait returns and before the session is released, so the teardown is
        // not measured.
        state.SetIterationTime(seconds(start));
        session = nullptr;
    }
}
// The count is fixed because the untimed setup of each round would otherwise make the run length
// hard to foresee.
BENCHMARK(BM_SessionToOffline)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// Turns the connect callback into a flag the benchmark loop can poll. It is atomic because the
// callback may come on another thread than the one polling.
class Connected : public FTest::QuietPackagerListener {
public:
    std::atomic<bool> connected{false};
    void onPackagerConnected(IFComPackager*) override { connected = true; }
    // Packages are taken as they arrive and their content is ignored, as only the connect is of
    // interest.
    void onPackageReceived(IFComPackager* packager, int) override { packager->getPackage(0); }
};

// Measures the link without a session on top, as the base for the session's ratio. The server's
// key and init vector are read once and used for every round.
void BM_PackageLinkConnect(benchmark::State& state)
{
    LoopbackSessionServer server;
    if (!server.start()) {
        state.SkipWithError("no server");
        return;
    }
    const Bytes key = server.signerPublicKey();
    FEncCryptRsa::PublicKeyType publicKey;
    publicKey.deserialize(key.data(), static_cast<long>(key.size()));
    const Bytes iv = server.iv();
    for (auto _ : state) {
        // Declared outside the inner block so that it outlives the packager, which holds a pointer
        // to it while registered.
        Connected listener;
        {
            FComPackager packager(sessionTransporter(server.port()),
                                  FRef<FEncProvider>(new FEncCryptRsaSigner(publicKey)));
            // The init vector and the handler are both in place before connect, so the link starts
            // with the server's vector and its connected event finds the listener.
            packager.setInitVector(iv.data(), static_cast<long>(iv.size()));
            packager.registerEventHandler(&listener);
            const Clock::time_point start = Clock::now();
            packager.connect(L"127.0.0.1");
            // The flag is the client's: poll it, as the session's wait does its records.
            const Clock::time_point deadline = start + std::chrono::seconds(20);
            // Yields rather than sleeps, so the reading is not rounded up to a sleep interval. The
            // deadline keeps a link that never comes up from hanging the run.
            while (!listener.connected.load() && Clock::now() < deadline) {
                std::this_thread::yield();
            }
            // The flag is read again because the loop may also have ended by the deadline; a link
            // that came up at the last moment still counts.
            if (!listener.connected.load()) {
                state.SkipWithError("no link");
                return;
            }
            state.SetIterationTime(seconds(start));
            packager.unregisterEventHandler(&listener);
        }
    }
}
BENCHMARK(BM_PackageLinkConnect)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The client session as the client program starts it, from initConnection
// to state 40: the held one-range list names the server (TCP on port 5000 of
// 127.0.0.1) or the HTTP relay in front of it (plain or TLS), the key
// exchange, the capability handshake, the open and the join.
class RecordingSession : public FComExtendedSession {
public:
    // The base is told to defer its threads, so both handlers can be added before
    // startSessionThreads lets events flow. Started earlier, a thread could raise an event before
    // its handler was there, or while this object was still being built.
    RecordingSession(FSessionSettings& settings)
        : FComExtendedSession(L"bench", false, settings, deferredThreads())
    {
        CapabilityHandshakeReply.add(new FEventDelegate<RecordingSession, FComSession, CapabilityHandshakeReplyArg>(
            this, &RecordingSession::onCapability));
        SessionJoined.add(new SessionJoinedDelegate<RecordingSession>(this, &RecordingSession::onJoined));
        startSessionThreads();
    }
    // Mirrors the constructor: the threads stop first, so no handler is called while it is being
    // removed or after this class's members are gone.
    ~RecordingSession() override
    {
        stopSessionThreads();
        CapabilityHandshakeReply.remove(new FEventDelegate<RecordingSession, FComSession, CapabilityHandshakeReplyArg>(
            this, &RecordingSession::onCapability));
        SessionJoined.remove(new SessionJoinedDelegate<RecordingSession>(this, &RecordingSession::onJoined));
    }
    // Set by the join event and polled by the benchmark loop, hence atomic.
    std::atomic<bool> joined{false};

private:
    // The reply to the capability handshake triggers the open or join, and the join event then
    // sets the flag; the benchmark itself only calls initConnection and waits.
    void onCapability(FComSession*, CapabilityHandshakeReplyArg&) { OpenOrJoinSession(); }
    void onJoined(FComExtendedSession*, SessionJoinedArg&) { joined = true; }
};

// range(0): 0 TCP, 1 Fast HTTPS, 2 HTTP.
void BM_ClientSessionToOnline(benchmark::State& state)
{
    // Taken before the server starts and, being declared first, released after it has gone, so the
    // fixed port stays reserved for the whole benchmark.
    FTest::FPortLock portLock(FComTransporterSocket::DefaultPort);
    LoopbackSessionServer::Options options;
    options.port = FComTransporterSocket::DefaultPort;
    LoopbackSessionServer server(options);
    LoopbackSessionMeetings meetings;
    HttpRelay relay;
    const int kind = static_cast<int>(state.range(0));
    // For plain TCP the relay is never started. Otherwise it starts with true only for kind 1 and
    // is pointed at the server; for kind 2 with port 5000 the text is "target=5000&poll_ms=200".
    if (!server.start() || (kind > 0 && (!relay.start(kind == 1) ||
                                         !relay.configure("target=" + std::to_string(server.port()) +
                                                          (kind == 2 ? "&poll_ms=200" : ""))))) {
        state.SkipWithError("no server");
        return;
    }
    const Bytes iv = server.iv();
    // A static setting, not one of the session's own, so it has to match this server before the
    // first session is built and is reset after the loop.
    FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
    const std::string keyHex = LoopbackSessionMeetings::hexOf(server.signerPublicKey());
    // TCP names no port, which is why the server has to listen on the default one; the relay's
    // port is free to vary and is spelled out.
    const std::string host = kind == 0 ? "127.0.0.1" : "127.0.0.1:" + std::to_string(relay.port());
    const std::wstring list = L"10000-99999:" + std::wstring(host.begin(), host.end()) + L"\r\n";
    // Kept outside the loop so that each round's layer lives until the function ends. Declared
    // after the server and the meetings it refers to, it is destroyed before both.
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    for (auto _ : state) {
        // The argument is evaluated before the push, so the first round passes 0, the second 1 and
        // the last of twenty 19.
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, layers.size()));
        layers.back()->useMeetings(&meetings);
        layers.back()->answerHandshake("12.0.1", "");
        FSessionSettings settings;
        settings.strSigningKey = FGStr<wchar_t>(std::wstring(keyHex.begin(), keyHex.end()).c_str());
        // Read by kind: 0 gives 0, 1 gives 5 and 2 gives 6. The fast HTTPS flag below goes with
        // kind 1 only.
        settings.iDisabledProtocols = kind == 0 ? 0 : kind == 1 ? 5 : 6;
        settings.bFastHttps = kind == 1;
        // Built outside the clock: its key pair is made with the object.
        FReference<RecordingSession> session = new RecordingSession(settings);
        session->ServerList(list.c_str());
        const Clock::time_point start = Clock::now();
        if (!session->initConnection()) {
            state.SkipWithError("no start");
            return;
        }
        const Clock::time_point deadline = start + std::chrono::seconds(30);
        while (!session->joined.load() && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Tested again because the loop also ends at the deadline.
        if (!session->joined.load()) {
            state.SkipWithError("not online");
            return;
        }
        // Recorded before the disconnect, so closing the session is not part of the time to
        // online.
        state.SetIterationTime(seconds(start));
        // Released once the disconnect has been reported, as the tests do.
        session->disconnectServer();
        // A fresh deadline, as the first one may be nearly used up. When it passes, the session is
        // released whatever its state.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (session->State() != FComSession::StateDisconnected && Clock::now() < end) {
            std::this_thread::yield();
        }
        session = nullptr;
    }
    FEncSettings::set(FEncSettings::PackagerIv, nullptr);
    FComHttpBase::setCaFile("");
}
// The three arguments become part of the run names, which printRatios looks up as
// BM_ClientSessionToOnline/0 to /2.
BENCHMARK(BM_ClientSessionToOnline)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// One openssl s_time run of new TLS connections; the time per connection.
void BM_TlsHandshake(benchmark::State& state)
{
    TempDir dir("kmo-bench-tls");
    ChildProcess make;
    // Makes a self-signed certificate valid for one day. With -nodes the key is stored without a
    // passphrase, so s_server can load it without asking for one.
    if (!make.start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("key.pem"),
                     "-out", dir.file("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1"},
                    false, dir.file("req.log")) ||
        make.wait(60000) != 0) {
        state.SkipWithError("no certificate");
        return;
    }
    const unsigned short port = freeLoopbackPort();
    ChildProcess server;
    // The -naccept limit is far above what one short run is likely to use; the probes below count
    // towards it as well.
    if (!server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       dir.file("cert.pem"), "-key", dir.file("key.pem"), "-quiet", "-naccept", "100000"},
                      false, dir.file("server.log"))) {
        state.SkipWithError("no s_server");
        return;
    }
    // A started process is not yet a listening one, so the port is probed for up to 20 seconds
    // before s_time is let loose on it.
    if (!waitUntil([&] { return canConnect(port); }, 20000)) {
        state.SkipWithError("s_server not listening");
        return;
    }
    for (auto _ : state) {
        ChildProcess client;
        // With -new each connection makes a full handshake instead of resuming a session, and
        // s_time keeps connecting for 3 seconds.
        if (!client.start({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time",
                           "3"},
                          true, dir.file("client.log"))) {
            state.SkipWithError("no s_time");
            return;
        }
        std::string line;
        double perConnection = 0;
        // Reads until the output ends or a line is not there within 30 seconds. Lines that do not
        // fit the pattern are passed over, and a later match replaces an earlier one.
        while (client.readLine(line, 30000)) {
            // "<n> connections in <t> real seconds, ..."
            int connections = 0;
            double secondsTaken = 0;
            if (std::sscanf(line.c_str(), "%d connections in %lf real seconds", &connections, &secondsTaken) == 2 &&
                connections > 0) {
                // For example, 1500 connections in 4 seconds give 4 / 1500, about 0.00267 seconds
                // or 2.67 ms each. The test for a positive count keeps the division from being by
                // zero.
                perConnection = secondsTaken / connections;
            }
        }
        client.wait(30000);
        // Still zero when no line gave a figure, which is told apart from a real result this way.
        if (perConnection <= 0) {
            state.SkipWithError("no s_time figure");
            return;
        }
        // The time of one connection, not of the whole run, so it can be set against the other
        // benchmarks, which time one connect a round.
        state.SetIterationTime(perConnection);
    }
}
// One iteration is enough, since the figure is already an average over a whole s_time run.
BENCHMARK(BM_TlsHandshake)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// In each ratio the session's time comes first, so 3.0 means it took three times as long as the
// reference. A dash stands where a benchmark gave no result, for instance because it was filtered
// out.
void printRatios(const FBench::RatioReporter& reporter)
{
    std::printf("\nTime to the offline state over loopback TCP, as a ratio\n");
    const auto link = reporter.ratio("BM_SessionToOffline", "BM_PackageLinkConnect");
    const auto tls = reporter.ratio("BM_SessionToOffline", "BM_TlsHandshake");
    // The temporary string from to_string lives until the end of the full expression, so its c_str
    // is still valid while printf runs.
    std::printf("%-40s %10s\n", "to the package link's own connect", link ? std::to_string(*link).c_str() : "-");
    std::printf("%-40s %10s\n", "to a new TLS connection (openssl s_time)", tls ? std::to_string(*tls).c_str() : "-");
    std::printf("\nClient session from initConnection to state 40, as a ratio to a new TLS connection (openssl s_time)\n");
    // The first element spells out the pair type and the others convert to it. The numbers are the
    // arguments registered for the benchmark.
    for (const auto& [arg, name] : {std::pair<const char*, const char*>{"0", "TCP"}, {"1", "Fast HTTPS"}, {"2", "HTTP"}}) {
        const auto ratio = reporter.ratio(std::string("BM_ClientSessionToOnline/") + arg, "BM_TlsHandshake");
        std::printf("%-40s %10s\n", name, ratio ? std::to_string(*ratio).c_str() : "-");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Done before anything connects, so that proxy settings in the environment cannot divert the
    // loopback traffic.
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
