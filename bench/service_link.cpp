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

using namespace FSpace;
using FSpace::Testing::ServiceSocket;

namespace {

const std::string kStatus =
    ServiceSocket::element("Status", {{"RequestData", "7"}, {"Value", "online"}, {"Server", "server.example"},
                                      {"Version", "15.1.0"}, {"SubProcessSessions", "501:alice"}});
const std::string kRequest = "<GetStatus RequestData=\"7\" />";

class Waiter {
public:
    void onStatus(KmoHostServiceCtrl*, _KRServiceInfo&)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_count;
        }
        m_changed.notify_one();
    }
    bool waitFor(long count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_count = 0;
};

void BM_ServiceCtrl_StatusRoundTrip(benchmark::State& state)
{
    Testing::TempDir root("kbs");
    ::setenv(FSysRoot::EnvironmentVariable, root.path().c_str(), 1);
    ServiceSocket service;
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
    ctrl.EventServiceStatus.add(new KmoHostServiceCtrl::EventServiceStatusDelegate<Waiter>(&waiter, &Waiter::onStatus));
    long done = 0;
    for (auto _ : state) {
        if (ctrl.requestServiceStatus(7) != 0 || !waiter.waitFor(++done)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ctrl.EventServiceStatus.remove(new KmoHostServiceCtrl::EventServiceStatusDelegate<Waiter>(&waiter, &Waiter::onStatus));
}

void BM_Raw_SocketPair_StatusRoundTrip(benchmark::State& state)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread server([fd = pair[1]] {
        char buffer[4096];
        std::string pending;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            while (pending.size() >= kRequest.size()) {
                pending.erase(0, kRequest.size());
                if (::write(fd, kStatus.data(), kStatus.size()) != static_cast<ssize_t>(kStatus.size())) {
                    return;
                }
            }
        }
    });
    char buffer[4096];
    for (auto _ : state) {
        if (::write(pair[0], kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < kStatus.size()) {
            const ssize_t n = ::read(pair[0], buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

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
