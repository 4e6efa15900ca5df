// 1,000 small answers from nginx on 127.0.0.1: our client against one run of
// the curl command-line tool over the same URLs, once from a server that
// keeps connections open (curl reuses one; our client opens one per
// request, as it always does) and once from a server that closes every
// connection after its answer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../testing/PeerProcess.h"
#include "CNSLog.h"
#include "FComHttpCurl.h"
#include "bench_ratio.h"

using namespace FSpace;
using FSpace::Testing::ChildProcess;
using FSpace::Testing::NginxServer;

namespace {

constexpr int kAnswers = 1000;

// Declaration order sets the teardown order: the folder with curl's config files goes first, then
// the two servers. A false ok makes each benchmark skip itself instead of timing requests.
struct Peers {
    NginxServer reuse;
    NginxServer close;
    Testing::TempDir dir{"kmo-bench-http"};
    bool ok = false;

    // The port in the name keeps the two servers' config files apart in the shared folder.
    std::string curlConfig(const NginxServer& server) const
    {
        return dir.file("urls-" + std::to_string(server.port()) + ".cfg");
    }
};

// The same name serves as the file on disk and as the URL path, so both sides have to come from
// here. For i = 7 it gives /a0007.txt.
std::string pathOf(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "/a%04d.txt", i);
    return name;
}

// Stays null when no benchmark asks for the peers, for example when a filter selects none; the
// delete in main then does nothing.
Peers* g_peers = nullptr;

// Does all the set-up at the first call. The BM_ wrappers call it while forming their arguments,
// so it is done before a timed loop begins. The pointer is stored before the servers start, so
// main also cleans up after a failed start; later calls return the same object and do not try
// again.
Peers& peers()
{
    if (!g_peers) {
        auto* made = new Peers;
        g_peers = made;
        Testing::unsetProxyEnvironment();
        FXCurlInit();
        for (NginxServer* server : {&made->reuse, &made->close}) {
            for (int i = 0; i < kAnswers; ++i) {
                Testing::writeFile(server->root() + pathOf(i), "small answer number " + std::to_string(i) + "\n");
            }
        }
        // The answer files are already in place when the servers start. If the first start fails
        // the second is not tried, and ok stays false.
        made->ok = made->reuse.start(true) && made->close.start(false);
        for (NginxServer* server : {&made->reuse, &made->close}) {
            std::string config;
            for (int i = 0; i < kAnswers; ++i) {
                // curl pairs each url with an output entry, so each URL needs its own; without one
                // the answer would go to standard output.
                config += "url = \"http://127.0.0.1:" + std::to_string(server->port()) + pathOf(i) +
                          "\"\noutput = \"/dev/null\"\n";
            }
            Testing::writeFile(made->curlConfig(*server), config);
        }
    }
    return *g_peers;
}

// Sends the requests one after another and times whole passes over them. The request objects are
// built once, outside the timing, and sent again in each pass.
void runOurs(benchmark::State& state, NginxServer& server)
{
    if (!peers().ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    FComHttpChunked provider;
    std::vector<FRef<FComHttpRequest>> requests;
    for (int i = 0; i < kAnswers; ++i) {
        FRef<FComHttpRequest> request = provider.createRequest();
        request->Server(L"127.0.0.1");
        request->Port(server.port());
        request->ObjectName(FGStr<wchar_t>(pathOf(i).c_str()).c_str());
        requests.push_back(request);
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int good = 0;
        for (auto& request : requests) {
            FRef<FComHttpResponse> response = provider.sendRequest(request, "bench");
            // Adds 1 only for a response that exists, has status 200 and reports a length above
            // zero. The null test comes first, so a missing response counts as 0 and is not
            // dereferenced.
            good += response && response->StatusCode() == 200 && response->getContentLength() > 0;
        }
        // The clock stops before the count is checked, so the check adds nothing to the time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (good != kAnswers) {
            state.SkipWithError("not every answer arrived");
            return;
        }
    }
    // Five passes of 1,000 answers make 5,000 items, from which the library reports items per
    // second.
    state.SetItemsProcessed(state.iterations() * kAnswers);
}

void runCurl(benchmark::State& state, NginxServer& server)
{
    if (!peers().ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string config = peers().curlConfig(server);
    for (auto _ : state) {
        // The clock starts before the process does, so curl's start-up and its reading of the
        // config are part of its time, spread over 1,000 answers.
        const auto start = std::chrono::steady_clock::now();
        ChildProcess curl;
        // One process takes the whole list, which is what lets it reuse a connection. The --fail
        // option turns an HTTP error status into a failed transfer, and --noproxy with * keeps the
        // requests off any proxy.
        const bool ok = curl.start({"curl", "-s", "--fail", "--http1.1", "--noproxy", "*", "-K", config}, false) &&
                        curl.wait(120000) == 0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kAnswers);
}

void BM_Ours_Reuse(benchmark::State& state) { runOurs(state, peers().reuse); }
void BM_Curl_Reuse(benchmark::State& state) { runCurl(state, peers().reuse); }
void BM_Ours_Close(benchmark::State& state) { runOurs(state, peers().close); }
void BM_Curl_Close(benchmark::State& state) { runCurl(state, peers().close); }

// Manual time makes the library use the value from SetIterationTime, so building the requests or
// the config path is not counted.
BENCHMARK(BM_Ours_Reuse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Curl_Reuse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Ours_Close)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Curl_Close)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints, after the table, ours/curl for both server modes.
void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio ours/curl for %d answers (time; above 1 means ours is slower)\n", kAnswers);
    for (const char* mode : {"Reuse", "Close"}) {
        const std::string ours = std::string("BM_Ours_") + mode;
        const std::string curl = std::string("BM_Curl_") + mode;
        // A mode gets a line only if its ratio exists, so a filtered run prints fewer lines. Times
        // of 300 ms for ours and 200 ms for curl would print 1.50.
        if (const auto r = times.ratio(ours, curl)) {
            std::printf("  %-6s %8.2f  (ours %.1f ms, curl %.1f ms)\n", mode, *r, *times.time(ours), *times.time(curl));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Log lines are formatted as in the program but go nowhere.
    const int result = FBench::runBenchmarks(argc, argv, printRatios, [] { CNSInitLog(0x1, -1, "bench", nullptr); });
    // Ends both nginx instances and removes their folders.
    delete g_peers;
    return result;
}
