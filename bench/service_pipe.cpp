// A GetStatus/Status round trip through the real service listening on its
// pipe with 100 client processes recorded, against the same bytes over a
// raw Unix socket pair with a blocking reader on each end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "FTransferLog.h"
#include "KmoHostService.h"
#include "PipePeer.h"
#include "ServiceTestKit.h"
#include "bench_ratio.h"
#include "raw_socket_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int Records = 100;
const std::string kRequest = "<GetStatus RequestData=\"7\"/>";

// Sets up the service with its records for one benchmark. Members are built in the order declared,
// so root exists before host takes it. Callers have to check ok before using the service, which
// stays null if the settings could not be written.
struct ListeningService {
    ListeningService()
    {
        ok = root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>"));
        if (!ok) {
            return;
        }
        service = std::make_unique<KmoHostService>(host, platform);
        // All the records carry this process's own id, which is sure to be running, and differ
        // only in the number, 500 to 599.
        for (int i = 0; i < Records; ++i) {
            _KmoProcessInfo info;
            info.m_value = static_cast<uint64_t>(::getpid());
            service->addSubProcess(info, SubProcess::ClientInSession, 500 + i, L"user", L"");
        }
        // Started after the records are in, so even the first request is answered with all of them
        // present.
        ok = service->startMessenger();
    }
    ~ListeningService()
    {
        // Released by hand so that the service goes before the log book is replaced, and while the
        // host and platform it was built on still exist.
        service.reset();
        FTransferLog::useLogBook(FRef<FLogBook>());
    }

    ServiceRoot root;
    ServiceTestPlatform platform;
    ServiceTestContainer host{root};
    std::unique_ptr<KmoHostService> service;
    bool ok = false;
};

// The reply the service gives, for the raw pair to send.
std::string g_reply;

void BM_Service_StatusRoundTrip(benchmark::State& state)
{
    ListeningService listening;
    PipePeer peer;
    if (!listening.ok || !peer.connect()) {
        state.SkipWithError("service did not listen");
        return;
    }
    for (auto _ : state) {
        // A round counts only if the write succeeds and exactly one reply is found in what was
        // read; a failed write skips the read.
        if (!peer.write(kRequest) || PipePeer::replyCount(peer.readReplies(1)) != 1) {
            state.SkipWithError("no answer");
            break;
        }
        // Copied before forget, which readies the peer for the next round. Both steps lie inside
        // the timed loop.
        g_reply = peer.received();
        peer.forget();
    }
    // The size of the last reply kept, which is also what the raw pair sends back.
    state.counters["bytes"] = static_cast<double>(g_reply.size());
}

void BM_Raw_SocketPair_StatusRoundTrip(benchmark::State& state)
{
    // The text comes from the service benchmark, so this one is skipped when that has not run or
    // got no answer.
    if (g_reply.empty()) {
        state.SkipWithError("no reply to send");
        return;
    }
    FBench::rawSocketPairRoundTrip(state, kRequest, g_reply);
}

// Registration order matters: this one runs first and fills g_reply for the raw pair.
BENCHMARK(BM_Service_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_SocketPair_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times, service / raw socket pair (above 1 means the service is slower)\n");
    if (const auto r = times.ratio("BM_Service_StatusRoundTrip", "BM_Raw_SocketPair_StatusRoundTrip")) {
        std::printf("  status round trip, %d records %8.2f\n", Records, *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
