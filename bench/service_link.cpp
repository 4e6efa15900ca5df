// A status round trip through the pipe client (GetStatus out, Status back,
// raised as an event) against the same bytes over a raw Unix socket pair
// with a blocking reader on each end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FSysRoot.h"
#include "KmoHostServiceCtrl.h"
#include "PeerProcess.h"
#include "ServiceSocket.h"
#include "bench_ratio.h"
#include "raw_socket_pair.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;

namespace {

// The RequestData value 7 is the number the benchmark passes to requestServiceStatus, so each
// scripted reply carries the number of its request.
const std::string kStatus =
    ServiceSocket::element("Status", {{"RequestData", "7"}, {"Value", "online"}, {"Server", "server.example"},
                                      {"Version", "15.1.0"}, {"SubProcessSessions", "501:alice"}});
const std::string kRequest = "<GetStatus RequestData=\"7\" />";

// Keeps a running total of status events instead of a flag. An event that arrives before waitFor
// is entered is already in the total, so it cannot be missed.
class Waiter {
public:
    void onStatus(KmoHostServiceCtrl*, _KRServiceInfo&)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_count;
        }
        // The inner scope has released the lock by now, so the woken thread does not block on it
        // straight away.
        m_changed.notify_one();
    }
    bool waitFor(long count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate is tested before sleeping and after each wake, so spurious wakes do no
        // harm. The result is false if the total is still short after 30 seconds.
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_count = 0;
};

void BM_ServiceCtrl_StatusRoundTrip(benchmark::State& state)
{
    // Declared first and so destroyed last: the directory outlasts the service and the client. The
    // final 1 in setenv replaces a value that is already set.
    Testing::TempDir root("kbs");
    ::setenv(FSysRoot::EnvironmentVariable, root.path().c_str(), 1);
    ServiceSocket service;
    // Only GetStatus is answered; a request with another tag gets an empty list of replies.
    service.setScript([](const ServiceSocket::Request& request) -> std::vector<ServiceSocket::Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        return {{kStatus, ServiceSocket::Reply::Whole, 0}};
    });
    if (!service.start()) {
        state.SkipWithError("service did not start");
        return;
    }
    KmoHostServiceCtrl ctrl(false);
    Waiter waiter;
    // Subscribed before the first request goes out, so the first answer already finds its handler.
    ctrl.EventServiceStatus.add(new KmoHostServiceCtrl::EventServiceStatusDelegate<Waiter>(&waiter, &Waiter::onStatus));
    long done = 0;
    for (auto _ : state) {
        // Each round waits for a total, not for one event: round 1 waits for 1, round 3 for 3. A
        // failed request short-circuits the wait.
        if (ctrl.requestServiceStatus(7) != 0 || !waiter.waitFor(++done)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    // Both ways out of the loop lead here, since a failure breaks instead of returning. The waiter
    // is declared after the client and so destroyed before it, which is why its handler has to go
    // first.
    ctrl.EventServiceStatus.remove(new KmoHostServiceCtrl::EventServiceStatusDelegate<Waiter>(&waiter, &Waiter::onStatus));
}

void BM_Raw_SocketPair_StatusRoundTrip(benchmark::State& state)
{
    FBench::rawSocketPairRoundTrip(state, kRequest, kStatus);
}

// Wall-clock time is used because the benchmark thread sleeps while other threads work; its own
// CPU time would leave most of the round trip out.
BENCHMARK(BM_ServiceCtrl_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_SocketPair_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times, pipe client / raw socket pair (above 1 means the client is slower)\n");
    if (const auto r = times.ratio("BM_ServiceCtrl_StatusRoundTrip", "BM_Raw_SocketPair_StatusRoundTrip")) {
        std::printf("  status round trip %8.2f\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
