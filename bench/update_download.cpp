// A 50 MB update package over HTTPS on 127.0.0.1 with its detached
// signature: the download session from startAutoUpdate to the finished
// notice (package and ".sig" fetched, signature checked), against the curl
// tool fetching the same two files and "openssl dgst -sha256 -verify"
// checking them. Both sides read from the same fixture server.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

#include "../testing/PeerProcess.h"
#include "../testing/UpdatePackageFixture.h"
#include "CNSLog.h"
#include "FComDownloadSession.h"
#include "FComHttp.h"
#include "FEncSettings.h"
#include "bench_ratio.h"

using namespace FSpace;
using FSpace::Testing::ChildProcess;
using FSpace::Testing::TempDir;
using FSpace::Testing::UpdatePackageFixture;

namespace {

// Decimal megabytes: 50,000,000 bytes, which is also the exact size the finished notice has to
// report.
constexpr size_t kPackageSize = 50u * 1000u * 1000u;

struct Peers {
    UpdatePackageFixture updates;
    TempDir scratch{"kmo-bench-update"};
    bool ok = false;
};

Peers* g_peers = nullptr;

Peers& peers()
{
    // The pointer is stored before the setup runs, so later calls get the same fixture even if a
    // step failed; ok then stays false and both benchmarks skip.
    if (!g_peers) {
        auto* made = new Peers;
        g_peers = made;
        Testing::unsetProxyEnvironment();
        made->ok = made->updates.start();
        if (made->ok) {
            std::string bytes(kPackageSize, '\0');
            // The fixed seed gives the same package in every run, so timings of separate runs
            // compare. The low byte of each draw is kept.
            std::mt19937 random(7);
            for (auto& b : bytes) {
                b = static_cast<char>(random());
            }
            const std::string source = made->scratch.file("package");
            made->ok = Testing::writeFile(source, bytes) && made->updates.publishFile("setup.app", source);
            FComHttpBase::setCaFile(made->updates.caFile().c_str());
            FEncSettings::set(FEncSettings::UpdateSigningKey, made->updates.key().publicKeyHex().c_str());
        }
    }
    return *g_peers;
}

// The download session as the extended session would be, without a server.
class BenchSession : public FComDownloadSession {
public:
    explicit BenchSession(FSessionSettings settings = FSessionSettings())
        : FComDownloadSession(nullptr, nullptr, TFBinary<unsigned char>(), settings)
    {
        // The handler is added before the threads start, so no notice of theirs can come too early
        // to be seen.
        AutoUpdateInfo.add(new AutoUpdateInfoDelegate<BenchSession>(this, &BenchSession::onInfo));
        startSessionThreads();
    }
    ~BenchSession() override
    {
        // The reverse of the constructor: the threads stop while the handler, the lock and the
        // condition variable still exist. The removal gets a new delegate for the same object and
        // method, since the first was not kept.
        stopSessionThreads();
        AutoUpdateInfo.remove(new AutoUpdateInfoDelegate<BenchSession>(this, &BenchSession::onInfo));
    }
    // The benchmark learns of the update through AutoUpdateInfo, so the package hooks have nothing
    // to do.
    void onFastPackageReceived(IFComPackager*, FComFastPackage*) override {}
    void onFastPackageSent(IFComPackager*, FComFastPackage*) override {}

    // The next end's kind and size.
    std::pair<int, long> waitForEnd()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // A kind of 0 means that no end is waiting. An end that came before this call is still
        // found, because the predicate is tested before sleeping. There is no time limit: without
        // an end notice the benchmark stays here.
        m_changed.wait(guard, [&] { return m_kind != 0; });
        const auto out = std::make_pair(m_kind, m_size);
        // Taking the end clears it, so the next pass waits for its own notice and not for this one
        // again.
        m_kind = 0;
        return out;
    }

private:
    void onInfo(FComDownloadSession*, AutoUpdateInfoArg& arg)
    {
        // Kinds below AutoUpdateFinished are passed over and do not wake the waiter. Those from it
        // upwards end the wait, whether the update succeeded or not; the benchmark tells them
        // apart by the kind.
        if (arg.kind < AutoUpdateFinished) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_kind = arg.kind;
        // Kind and size are set under one lock, so the waiter gets a matching pair. Without data
        // the size is -1, which cannot equal the package size.
        m_size = arg.data ? arg.data->Size() : -1;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_kind = 0;
    long m_size = 0;
};

void BM_UpdateDownload(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    // One session serves all the passes; making it and starting its threads is not timed.
    BenchSession session;
    const std::string url = peers().updates.url("setup.app");
    // Widens character by character, which is enough for a plain ASCII URL.
    const std::wstring location(url.begin(), url.end());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!session.startAutoUpdate(location.c_str())) {
            state.SkipWithError("not started");
            return;
        }
        const auto [kind, size] = session.waitForEnd();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Both must hold: a finished notice with, say, 49,999,999 bytes still fails the benchmark.
        // The test comes after the clock is read and adds nothing to the time.
        if (kind != FComDownloadSession::AutoUpdateFinished || size != static_cast<long>(kPackageSize)) {
            state.SkipWithError("update did not arrive whole and checked");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
}

bool run(const std::vector<std::string>& argv)
{
    ChildProcess process;
    return process.start(argv, false) && process.wait(120000) == 0;
}

void BM_CurlAndOpensslVerify(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    Peers& p = peers();
    const std::string package = p.scratch.file("curl.app");
    const std::string signature = p.scratch.file("curl.app.sig");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The files are fetched one after the other and checked last, since openssl needs both.
        // They are not removed between passes; curl overwrites them.
        const bool ok =
            run({"curl", "-s", "--fail", "--noproxy", "*", "--cacert", p.updates.caFile(), "-o", signature,
                 p.updates.url("setup.app.sig")}) &&
            run({"curl", "-s", "--fail", "--noproxy", "*", "--cacert", p.updates.caFile(), "-o", package,
                 p.updates.url("setup.app")}) &&
            run({"openssl", "dgst", "-sha256", "-verify", p.updates.key().publicKeyPem(), "-signature", signature,
                 package});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("curl or openssl failed");
            return;
        }
    }
    // Counts the package alone, not the signature: five passes make 250,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
}

BENCHMARK(BM_UpdateDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlAndOpensslVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio update download/curl + openssl for 50 MB over HTTPS (time; above 1 means slower)\n");
    // The two times are read only when a ratio exists. A session of 300 ms against 400 ms for the
    // tools prints 0.75.
    if (const auto r = times.ratio("BM_UpdateDownload", "BM_CurlAndOpensslVerify")) {
        std::printf("  %-24s %8.2f  (session %.1f ms, curl + openssl %.1f ms)\n", "BM_UpdateDownload", *r,
                    *times.time("BM_UpdateDownload"), *times.time("BM_CurlAndOpensslVerify"));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int result = FBench::runBenchmarks(argc, argv, printRatios, [] { CNSInitLog(0x1, -1, "bench", nullptr); });
    // The fixture has to outlive the runs, so it is deleted after them. If no benchmark asked for
    // it the pointer is null, and delete does nothing.
    delete g_peers;
    return result;
}
