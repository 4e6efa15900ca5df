// The service's automatic update from the notification's URL to the started
// installer: a 100 MB archive and its signature over HTTPS on 127.0.0.1, the
// SHA-256 signature check, the save and the in-process unpacking, against
// the curl tool fetching the same two files, "openssl dgst -sha256 -verify"
// and "bsdtar -xf". Both sides read from the same fixture server.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../testing/PeerProcess.h"
#include "../testing/UpdatePackageFixture.h"
#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FComHttp.h"
#include "FEncSettings.h"
#include "FOSXRemoteServiceApp.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"
#include "ServiceTestKit.h"
#include "bench_ratio.h"

using namespace FSpace;
using FSpace::Testing::ChildProcess;
using FSpace::Testing::TempDir;

namespace {

// Decimal megabytes: 100,000,000 bytes before packing. The throughput figures use archiveSize, the
// size of the finished zip, instead.
constexpr size_t kPayloadSize = 100u * 1000u * 1000u;

class ChainService : public KmoHostService {
public:
    ChainService(FServiceContainer& host, KmoServicePlatform& platform) : KmoHostService(host, platform) {}
    // Stops the threads while the object is still a whole ChainService; once the base destructor
    // runs, virtual calls no longer reach this class.
    ~ChainService() override { stopServiceThreads(); }
};

// Members are destroyed in reverse order: app, which owns the service, goes before the platform
// that the service was given by reference, and the fixture server goes last.
struct Peers {
    Testing::UpdatePackageFixture updates;
    TempDir scratch{"kmo-bench-chain"};
    std::unique_ptr<Testing::ServiceRoot> root;
    std::unique_ptr<Testing::ServiceTestPlatform> platform;
    std::unique_ptr<FOSXRemoteServiceApp> app;
    // Borrowed from app, which owns the service; the pointer dangles once app is reset.
    ChainService* service = nullptr;
    size_t archiveSize = 0;
    bool ok = false;
};

Peers* g_peers = nullptr;

bool run(const std::vector<std::string>& argv)
{
    ChildProcess process;
    return process.start(argv, false) && process.wait(300000) == 0;
}

// Builds the fixture on the first call and returns the same one afterwards. g_peers is set before
// the steps run, so a failed setup is remembered as ok == false and is not tried again by the
// second benchmark.
Peers& peers()
{
    if (!g_peers) {
        auto* made = new Peers;
        g_peers = made;
        Testing::unsetProxyEnvironment();
        const std::string archive = made->scratch.file("chain.zip");
        made->ok = made->updates.start() &&
                   run({"python3", std::string(KMO_TESTING_DIR) + "/make_archive.py", "big", archive, "--size",
                        std::to_string(kPayloadSize), "--random"});
        if (made->ok) {
            // This form of file_size throws for a missing file, so it has to wait until the
            // generator has exited with 0.
            made->archiveSize = std::filesystem::file_size(archive);
            made->ok = made->updates.publishFile("chain.zip", archive);
        }
        if (made->ok) {
            FComHttpBase::setCaFile(made->updates.caFile().c_str());
            FEncSettings::set(FEncSettings::UpdateSigningKey, made->updates.key().publicKeyHex().c_str());
            made->root = std::make_unique<Testing::ServiceRoot>();
            made->ok = made->root->writeSettings(
                Testing::ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n"));
            made->platform = std::make_unique<Testing::ServiceTestPlatform>();
            const char* argv[] = {"com.kalmo.remote.KmoHostService", "--foreground"};
            // The factory notes the raw pointer before it hands the service over. It needs
            // platform to exist already, and BM_UpdateChain uses service as soon as peers()
            // returns, so the factory has to have run by then.
            made->app = std::make_unique<FOSXRemoteServiceApp>(FAppContext(2, argv), [made](FServiceContainer& host) {
                auto service = std::make_unique<ChainService>(host, *made->platform);
                made->service = service.get();
                return service;
            });
        }
    }
    return *g_peers;
}

// Removes the entries but keeps the folder itself. Errors are dropped: a folder that does not
// exist yields an empty iteration, so the call does nothing.
void emptyFolder(const std::string& folder)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

void BM_UpdateChain(benchmark::State& state)
{
    Peers& p = peers();
    if (!p.ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    const FGStr<wchar_t> url = widenBytes(p.updates.url("chain.zip"));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Runs on the calling thread, so the clock is read once it returns. The outcome is then
        // taken from the AutoupdateError preference, where an empty text counts as success.
        p.service->threaded_performAutoupdate(url);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        FGStr<wchar_t> error;
        p.platform->preferences().getData(L"AutoupdateError", error);
        if (!error.isEmpty()) {
            state.SkipWithError(("update failed: " + narrowBytes(error)).c_str());
            return;
        }
        // Outside the measured time; the next pass then does not find the files of this one. After
        // a failed pass the folder is left for main to empty.
        emptyFolder(narrowBytes(KmoHostService::executeFolder()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.archiveSize));
}

void BM_CurlOpensslBsdtar(benchmark::State& state)
{
    Peers& p = peers();
    if (!p.ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    const std::string archive = p.scratch.file("curl.zip");
    const std::string signature = p.scratch.file("curl.zip.sig");
    const std::string unpacked = p.scratch.file("unpacked");
    for (auto _ : state) {
        // bsdtar's -C needs an existing folder, so it is made before the clock starts.
        std::filesystem::create_directory(unpacked);
        const auto start = std::chrono::steady_clock::now();
        // The chain stops at the first tool that fails. Its time includes starting four processes
        // one after another.
        const bool ok =
            run({"curl", "-s", "--fail", "--noproxy", "*", "--cacert", p.updates.caFile(), "-o", archive,
                 p.updates.url("chain.zip")}) &&
            run({"curl", "-s", "--fail", "--noproxy", "*", "--cacert", p.updates.caFile(), "-o", signature,
                 p.updates.url("chain.zip.sig")}) &&
            run({"openssl", "dgst", "-sha256", "-verify", p.updates.key().publicKeyPem(), "-signature", signature,
                 archive}) &&
            run({"bsdtar", "-xf", archive, "-C", unpacked});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Clears up before ok is looked at, so a failed pass leaves no archive either. The
        // signature file stays and is overwritten by the next pass.
        std::error_code ignored;
        std::filesystem::remove_all(unpacked, ignored);
        std::filesystem::remove(archive, ignored);
        if (!ok) {
            state.SkipWithError("curl, openssl or bsdtar failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.archiveSize));
}

// With manual time the library counts what SetIterationTime reports, which keeps the clearing up
// out of the result.
BENCHMARK(BM_UpdateChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlOpensslBsdtar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio update chain/curl + openssl + bsdtar for a 100 MB archive over HTTPS (time; above 1 "
                "means slower)\n");
    // Without a ratio the line is left out. For example, 900 ms for the service and 600 ms for the
    // tools print 1.50.
    if (const auto r = times.ratio("BM_UpdateChain", "BM_CurlOpensslBsdtar")) {
        std::printf("  %-24s %8.2f  (service %.1f ms, tools %.1f ms)\n", "BM_UpdateChain", *r,
                    *times.time("BM_UpdateChain"), *times.time("BM_CurlOpensslBsdtar"));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int result = FBench::runBenchmarks(argc, argv, printRatios, [] { CNSInitLog(0x1, -1, "bench", nullptr); });
    if (g_peers != nullptr) {
        // The service goes first, so that it is gone before its folder is emptied. The plain
        // remove below takes the folder only if it is empty by then.
        g_peers->app.reset();
        emptyFolder(narrowBytes(KmoHostService::executeFolder()));
        std::error_code ignored;
        std::filesystem::remove(narrowBytes(KmoHostService::executeFolder()), ignored);
    }
    delete g_peers;
    return result;
}
