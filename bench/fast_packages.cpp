// Fast packages per second from a packager in multi mode to the loopback
// session server on 127.0.0.1: on channel 2's own transporter, against the
// same payloads on the main transporter (the channels not connected). Each
// run sends a batch and waits until the server has decrypted all of it, so
// the figures include both ends' AES and the TCP transporters' threads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FComPackager.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Server;
using FSpace::Server::LoopbackSessionServer;

namespace {

constexpr int kBatch = 256;
const long kSizes[] = {160, 1024, 16 * 1024};

// A link to its own server, opened once per carrier and reused by every run.
class Rig {
public:
    explicit Rig(bool channels)
    {
        LoopbackSessionServer::Options options;
        options.fastEcho = false;
        m_server = std::make_unique<LoopbackSessionServer>(options);
        if (!m_server->start()) {
            return;
        }
        const Server::Bytes signer = m_server->signerPublicKey();
        FEncCryptRsa::PublicKeyType key;
        key.deserialize(signer.data(), static_cast<long>(signer.size()));
        m_packager = std::make_unique<FComPackager>(Testing::sessionTransporter(m_server->port()),
                                                    FRef<FEncProvider>(new FEncCryptRsaSigner(key)), true);
        const Server::Bytes iv = m_server->iv();
        m_packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        if (m_packager->connect(L"127.0.0.1") != 1 ||
            !m_server->waitFor([&] { return m_packager->State() == FComPackager::STATE_CONNECTED; })) {
            return;
        }
        if (channels && (!m_packager->connectChannelTransporters() ||
                         !m_server->waitFor([&] { return m_server->stats().channels == std::vector<int>{1, 2}; }))) {
            return;
        }
        // The channel takes packages once its handshake has gone out; one
        // package that reaches the server on it shows that.
        const int want = channels ? 2 : 0;
        const unsigned char probe[1] = {0};
        m_ok = m_server->waitFor([&] {
            m_packager->sendFastPackage(2, probe, 1, 0);
            for (const auto& fast : m_server->fastReceived()) {
                if (fast.connection == want) {
                    return true;
                }
            }
            return false;
        });
        m_server->waitFor([&] { return m_server->stats().fastReceived == m_server->fastReceived().size(); });
    }

    ~Rig()
    {
        m_packager.reset();
        m_server.reset();
    }

    bool ok() const { return m_ok; }

    // Sends one batch and waits until the server has read all of it.
    bool batch(const std::vector<unsigned char>& payload)
    {
        const size_t before = m_server->stats().fastReceived;
        for (int i = 0; i < kBatch; ++i) {
            m_packager->sendFastPackage(2, payload.data(), static_cast<long>(payload.size()), i);
        }
        return m_server->waitFor([&] { return m_server->stats().fastReceived >= before + kBatch; }, 60000);
    }

private:
    std::unique_ptr<LoopbackSessionServer> m_server;
    std::unique_ptr<FComPackager> m_packager;
    bool m_ok = false;
};

Rig& rig(bool channels)
{
    static std::map<bool, std::unique_ptr<Rig>> rigs;
    auto& slot = rigs[channels];
    if (!slot) {
        slot = std::make_unique<Rig>(channels);
    }
    return *slot;
}

void run(benchmark::State& state, bool channels)
{
    Rig& link = rig(channels);
    if (!link.ok()) {
        state.SkipWithError("the link did not open");
        return;
    }
    std::vector<unsigned char> payload(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<unsigned char>(i * 13);
    }
    for (auto _ : state) {
        if (!link.batch(payload)) {
            state.SkipWithError("the server did not receive the batch");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}

void BM_FastOnChannel(benchmark::State& state) { run(state, true); }
void BM_FastOnMain(benchmark::State& state) { run(state, false); }

void registerAll()
{
    for (long size : kSizes) {
        benchmark::RegisterBenchmark("BM_FastOnChannel", BM_FastOnChannel)->Arg(size)->UseRealTime()->MinTime(0.5);
        benchmark::RegisterBenchmark("BM_FastOnMain", BM_FastOnMain)->Arg(size)->UseRealTime()->MinTime(0.5);
    }
}

void printRatios(const FBench::RatioReporter& reporter)
{
    std::printf("\nFast packages per second, channel 2 vs main transporter (ratio = channel time / main time)\n");
    for (long size : kSizes) {
        const std::string channel = FBench::runName("BM_FastOnChannel", size);
        const std::string main = FBench::runName("BM_FastOnMain", size);
        const auto ratio = reporter.ratio(channel, main);
        const auto channelRate = reporter.time(channel);
        const auto mainRate = reporter.time(main);
        if (!ratio || !channelRate || !mainRate) {
            continue;
        }
        // Times are per batch, in nanoseconds.
        std::printf("  %6ld bytes: channel %9.0f/s  main %9.0f/s  ratio %.2f\n", size, kBatch * 1e9 / *channelRate,
                    kBatch * 1e9 / *mainRate, *ratio);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios, registerAll); }
