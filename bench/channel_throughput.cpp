// Channel throughput between two client sessions through the loopback
// session server: one service sends messages of 1 KB to 1 MB, the other's
// service reads them; the server returns credit at once or 5 ms late, with
// client-to-client encryption on and off. Side by side: the same bytes
// relayed by socat between two plain TCP connections on loopback.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocols/session/tests/channel_stream_service.h"
#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"
#include "loopback_session_pair.h"
#include "loopback_tcp_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Grant = 1000000;
constexpr int Channel = 3;

// Two clients joined to one session the server opened, a stream service on
// each; without encryption the server switches client-to-client encryption
// off.
struct Pair : FBench::LoopbackSessionPair {
    Pair(bool encrypted, bool late)
    {
        channels.setCredit(late ? LoopbackSessionChannels::Credit::Late : LoopbackSessionChannels::Credit::AtOnce, 5);
        ok = joinTwo(encrypted, Grant, [this](size_t i) { attachService(i, Channel); });
    }
};

void BM_ChannelThroughput(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const bool late = state.range(1) != 0;
    const bool encrypted = state.range(2) != 0;
    Pair pair(encrypted, late);
    if (!pair.ok) {
        state.SkipWithError("no session pair");
        return;
    }
    const int target = pair.sessions[1]->ClientId();
    pair.measure(state, size, [&](const std::string& message) { return pair.services[0]->send(target, message, 6); });
}
BENCHMARK(BM_ChannelThroughput)
    ->ArgsProduct({{1024, 65536, 1 << 20}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->MinTime(1.0);

// The same bytes written into one TCP connection, relayed by socat, read
// from the other.
void BM_SocatRelay(benchmark::State& state)
{
    FBench::measureLoopbackTcp(state, static_cast<size_t>(state.range(0)), true);
}
BENCHMARK(BM_SocatRelay)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);

void printRatios(const FBench::RatioReporter& r)
{
    FBench::printStdRatioHeading();
    for (long size : {1024L, 65536L, 1L << 20}) {
        for (int late : {0, 1}) {
            for (int encrypted : {0, 1}) {
                const std::string ours = "BM_ChannelThroughput/" + std::to_string(size) + "/" + std::to_string(late) +
                                         "/" + std::to_string(encrypted);
                if (const auto ratio = r.ratio(ours, FBench::runName("BM_SocatRelay", size))) {
                    std::printf("  channel vs socat relay %7ld B, credit %-8s encryption %-3s %8.2f\n", size,
                                late ? "5ms late" : "at once", encrypted ? "on" : "off", *ratio);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
