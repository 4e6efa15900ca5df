// Camera-like frames of 10, 50 and 100 KB at 30 per second from one client's
// picture service to another's through the loopback session server, as fast
// video packages (a server with fast packages) or as picture slots (one
// without), with client-to-client encryption: frames delivered and dropped
// per second, and their mean latency. Side by side: a message of the same
// size relayed by socat between two TCP connections.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "LoopbackSessionFast.h"
#include "LoopbackSessionSlots.h"
#include "FComSessionPicture.h"
#include "bench_ratio.h"
#include "loopback_session_pair.h"
#include "loopback_tcp_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Grant = 4000000;
constexpr auto FramePeriod = std::chrono::microseconds(33333);
constexpr auto DropAfter = std::chrono::milliseconds(500);  // for the last frames to arrive

// What the receiving service hears: for each arriving value, the frame
// number in its first four bytes and the time it arrived.
class Arrivals {
public:
    explicit Arrivals(FComSessionPicture& service) : m_service(service), m_delegate(this, &Arrivals::on)
    {
        m_service.UnknownReceived.add(m_delegate.clone());
    }
    ~Arrivals() { m_service.UnknownReceived.remove(m_delegate.clone()); }

    // Frame number -> first arrival.
    std::map<uint32_t, std::chrono::steady_clock::time_point> seen() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    void on(FComSessionPicture*, FComSessionPicture::PictureArg& arg)
    {
        const auto now = std::chrono::steady_clock::now();
        const FRef<TFBinary<unsigned char>> bytes = m_service.getBytes(arg.iClientId, arg.strName.c_str(), 0);
        if (bytes && bytes->Size() >= 4) {
            uint32_t number = 0;
            std::memcpy(&number, bytes->Data(), 4);
            std::lock_guard<std::mutex> guard(m_lock);
            m_seen.emplace(number, now);
        }
    }
    FComSessionPicture& m_service;
    FComSessionPicture::UnknownReceivedDelegate<Arrivals> m_delegate;
    mutable std::mutex m_lock;
    std::map<uint32_t, std::chrono::steady_clock::time_point> m_seen;
};

struct Pictures {
    explicit Pictures(bool fast)
    {
        pair.capabilities = LoopbackSessionFast::capabilities(fast);
        // No codecs: every frame arrives as bytes (UnknownReceived).
        ok = pair.joinTwo(true, Grant, [this](size_t i) {
            pair.layers[i]->useSlots(&slots);
            FReference<FComSessionPicture> service(new FComSessionPicture(FComSessionPicture::CodecList(), true));
            service->start();
            pair.sessions[i]->attachService(service);
            services.push_back(service);
        });
        ok = ok && services.size() == 2 && services[0]->FastMode() == fast;
    }
    ~Pictures()
    {
        for (auto& session : pair.sessions) {
            session->detachAllServices();
        }
        for (auto& layer : pair.layers) {
            layer->useSlots(nullptr);
        }
    }
    FBench::LoopbackSessionPair pair;
    LoopbackSessionFast fast{pair.server, pair.meetings};
    LoopbackSessionSlots slots{pair.meetings};
    std::vector<FReference<FComSessionPicture>> services;
    bool ok = false;
};

// Arguments: 1 fast packages, 0 slots; the frame size in KB. Each
// iteration is one frame period: the camera offers a frame (when
// canSendPicture lets it) and waits for the next period, never for the
// receiver. Afterwards: frames delivered and dropped (held back, coalesced
// or lost) per second, and the mean time from sendPicture to arrival.
void BM_CameraFrames(benchmark::State& state)
{
    const bool fast = state.range(0) != 0;
    const size_t size = static_cast<size_t>(state.range(1)) * 1024;
    Pictures p(fast);
    if (!p.ok) {
        state.SkipWithError("no session pair");
        return;
    }
    Arrivals arrivals(*p.services[1]);
    const FGUID codec(0x11111111u, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    std::string frame(size, '\x5a');
    std::map<uint32_t, std::chrono::steady_clock::time_point> offered;
    uint32_t number = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    for (auto _ : state) {
        ++number;
        std::memcpy(frame.data(), &number, 4);
        const std::wstring name = L"H264:FRAME" + std::to_wstring(number % 10);
        if (p.services[0]->canSendPicture(name.c_str())) {
            TFBinary<unsigned char> bytes(reinterpret_cast<const unsigned char*>(frame.data()),
                                          static_cast<long>(frame.size()));
            offered[number] = std::chrono::steady_clock::now();
            p.services[0]->sendPicture(name.c_str(), bytes, codec, static_cast<int>(number % 10));
        }
        p.pair.sessions[0]->clearRecords();
        p.pair.sessions[1]->clearRecords();
        next += FramePeriod;
        std::this_thread::sleep_until(next);  // the camera's frame rate
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The last frames may still be on their way.
    const auto settle = std::chrono::steady_clock::now() + DropAfter;
    while (std::chrono::steady_clock::now() < settle && arrivals.seen().count(number) == 0) {
        std::this_thread::yield();
    }
    double latency = 0;
    uint64_t delivered = 0;
    for (const auto& [n, at] : arrivals.seen()) {
        const auto sent = offered.find(n);
        if (sent != offered.end()) {
            latency += std::chrono::duration<double, std::milli>(at - sent->second).count();
            ++delivered;
        }
    }
    state.counters["delivered_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["dropped_per_s"] = static_cast<double>(number - delivered) / seconds;
    state.counters["latency_ms"] = delivered > 0 ? latency / static_cast<double>(delivered) : 0.0;
    state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
}
BENCHMARK(BM_CameraFrames)
    ->ArgsProduct({{1, 0}, {10, 50, 100}})
    ->Iterations(90)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SocatRelayFrame(benchmark::State& state)
{
    FBench::measureLoopbackTcp(state, static_cast<size_t>(state.range(0)) * 1024, true);
}
BENCHMARK(BM_SocatRelayFrame)->Arg(10)->Arg(50)->Arg(100)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& r)
{
    std::printf("\nMean frame latency ours / one message of the same size relayed by socat\n");
    for (int kb : {10, 50, 100}) {
        const auto socat = r.time(FBench::runName("BM_SocatRelayFrame", kb));
        for (int fast : {1, 0}) {
            const auto ours = r.counter("BM_CameraFrames/" + std::to_string(fast) + "/" + std::to_string(kb), "latency_ms");
            if (ours && socat && *socat > 0) {
                // The socat time is per message in the run's unit, milliseconds.
                std::printf("  %3d KB frame, %-5s %8.2f ms vs %6.3f ms: %8.1f\n", kb, fast ? "fast" : "slots", *ours,
                            *socat, *ours / *socat);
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
