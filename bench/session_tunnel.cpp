// Reliable tunnel throughput between two client sessions of the loopback
// session server: one service sends messages of 1 KB to 1 MB through the
// session tunnel (sendTunnelData), the other's service reads them; over our
// tunnel relay, over the direct link and forwarded on channel 5009 through
// the server, with client-to-client encryption on and off; a message travels
// as one tunnel packet, so messages/s counts packets. Side by side: the
// same bytes between two plain TCP sockets on loopback, and relayed by socat
// between two connections.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocols/session/tests/channel_stream_service.h"
#include "../protocols/session/tests/tunnel_peer_support.h"
#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "../testing/TunnelRelay.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"
#include "loopback_session_pair.h"
#include "loopback_tcp_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

// Passed to the clients as the join script's send buffer limit. It is slightly below the largest
// message, 1,048,576 bytes.
constexpr int Grant = 1000000;
constexpr int Channel = 21;
// The values serve as benchmark arguments and as indexes into PathNames, so the order of both must
// stay the same.
enum Path { Relay = 0, Direct = 1, Forwarding = 2 };
const char* const PathNames[] = {"relay", "direct", "forwarding"};

// Two clients of one session, the first its opener (client 1), the second
// joined (client 2), a stream service on each; the path as asked.
struct TunnelPair : FBench::LoopbackSessionPair {
    // Every failed step returns early and ok is set only on the last line, so a caller must test
    // ok before using the sessions or services.
    TunnelPair(Path path, bool encrypted)
    {
        if (!server.start()) {
            return;
        }
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = Grant;
        script.useDirect = path == Direct;
        if (path == Relay) {
            // The relay has to exist before the script is filled in, because its port goes into
            // the script.
            relay = std::make_unique<TunnelRelay>();
            script.fastTunnelServer = L"127.0.0.1";
            script.fastTunnelPort = relay->Port();
        }
        meetings.setJoinScript(script);
        // Both clients are given this one port, and the direct path later waits until something
        // listens on it.
        const unsigned short directPort = freeTcpPort();
        if (path == Direct) {
            // Client 2 tries only once client 1 listens.
            meetings.holdJoinNotice(2, true);
        }
        FComSessionTiming timing;
        // Ten minutes, ten times the longest wait below, which keeps the keep-alive interval well
        // outside the one-second runs.
        timing.keepAliveMs = 600000;
        int sessionId = 0;
        // The order matters: client 1 opens the session and supplies the id that client 2 joins
        // with.
        for (size_t i = 0; i < 2; ++i) {
            FComSessionTestDriver* raw = add(encrypted, timing);
            raw->setTunnelProperties(path == Direct, directPort, 3000, false, false);
            raw->ServerList(L"10000-99999:127.0.0.1\r\n");
            raw->setSessionNumber(L"12345");
            if (!raw->initConnection() || !raw->waitForPrefix("Event:CapabilityHandshakeReply", 60000)) {
                return;
            }
            if (i == 0) {
                if (!raw->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L"") ||
                    !raw->waitForCount("Hook:onSessionJoined", 1, 60000)) {
                    return;
                }
                // Read only after the joined event has been seen.
                sessionId = raw->SessionId().iSessionId;
            } else {
                if (!raw->join(sessionId, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr)) {
                    return;
                }
                if (path == Direct) {
                    // Client 2's notice is still held at this point. It is released once the port
                    // accepts connections, and this must come before the wait for client 2's
                    // joined event below, which would otherwise run with the notice withheld.
                    if (!waitUntil([&] { return portListening(directPort); }, 30000)) {
                        return;
                    }
                    meetings.holdJoinNotice(2, false);
                    meetings.notify(1, 4);
                }
                if (!raw->waitForCount("Hook:onSessionJoined", 1, 60000)) {
                    return;
                }
            }
            // Without this check a session that settled on the other encryption setting would be
            // reported under the wrong label.
            if (raw->UseClient2ClientEncryption() != encrypted) {
                return;
            }
            // Attached in loop order, so services[0] belongs to the opener, which is the sender in
            // the benchmark.
            attachService(i, Channel);
        }
        // These are the tunnel's own connection type numbers, not the Path values: Relay is 0 here
        // but 2 there. Waiting for them on both sessions keeps a tunnel that came up on another
        // path from being measured as the requested one.
        const int wanted = path == Relay ? 2 : path == Direct ? 1 : 3;
        for (auto& session : sessions) {
            if (!waitUntil([&] { return session->Tunnel()->getConnType() == wanted; }, 30000)) {
                return;
            }
        }
        ok = true;
    }
};

void BM_TunnelThroughput(benchmark::State& state)
{
    // The three arguments arrive in the order ArgsProduct lists them: size, path, encryption.
    const size_t size = static_cast<size_t>(state.range(0));
    const Path path = static_cast<Path>(state.range(1));
    const bool encrypted = state.range(2) != 0;
    // Built before measuring, so connecting and joining are not part of the time.
    TunnelPair pair(path, encrypted);
    if (!pair.ok) {
        state.SkipWithError("no session pair on that path");
        return;
    }
    StreamService& sender = *pair.services[0];
    pair.measure(state, size, [&](const std::string& message) {
        // Waits until the tunnel accepts more data, yielding so that the threads which drain it
        // can run.
        while (!sender.canSendTunnelData()) {
            std::this_thread::yield();
        }
        return sender.sendTunnelData(0, message.data(), static_cast<long>(message.size()), true);
    });
}
// Makes 3 * 3 * 2 = 18 runs. Real time is used because much of the work happens on other threads,
// whose processor time the measuring thread would not show.
BENCHMARK(BM_TunnelThroughput)
    ->ArgsProduct({{1024, 65536, 1 << 20}, {Relay, Direct, Forwarding}, {0, 1}})
    ->UseRealTime()
    ->MinTime(1.0);

void BM_PlainTcp(benchmark::State& state)
{
    FBench::measureLoopbackTcp(state, static_cast<size_t>(state.range(0)), false);
    // Each iteration stands for one message, and kIsRate divides the count by the elapsed time to
    // give messages per second.
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTcp)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);

void BM_SocatRelay(benchmark::State& state)
{
    // The last argument is the only difference from the plain case: true puts socat between the
    // connections.
    FBench::measureLoopbackTcp(state, static_cast<size_t>(state.range(0)), true);
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SocatRelay)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);

void printRatios(const FBench::RatioReporter& r)
{
    FBench::printStdRatioHeading();
    for (long size : {1024L, 65536L, 1L << 20}) {
        for (int path : {Relay, Direct, Forwarding}) {
            for (int encrypted : {0, 1}) {
                // Rebuilds the registered run name, with the arguments in registration order: the
                // largest forwarded and encrypted run is "BM_TunnelThroughput/1048576/2/1".
                const std::string ours = "BM_TunnelThroughput/" + std::to_string(size) + "/" + std::to_string(path) +
                                         "/" + std::to_string(encrypted);
                const auto plain = r.ratio(ours, FBench::runName("BM_PlainTcp", size));
                const auto socat = r.ratio(ours, FBench::runName("BM_SocatRelay", size));
                // A row needs both baselines; if either is absent, for instance because it was
                // filtered out, nothing is printed.
                if (plain && socat) {
                    std::printf("  tunnel %-10s %7ld B, encryption %-3s  vs plain TCP %8.2f  vs socat relay %8.2f\n",
                                PathNames[path], size, encrypted ? "on" : "off", *plain, *socat);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Done first, before any client connects or any thread could be reading the environment.
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
