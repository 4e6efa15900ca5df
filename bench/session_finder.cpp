// The server finder over three fixture hosts on 127.0.0.1 to 127.0.0.3:
// findServers to onServerListRetrieved (the list fetched from all three at
// once), and challengeBestServer to the race's winner, each against one run
// of the curl command-line tool fetching the fastest host alone. The ratio
// is what racing costs on top of one plain fetch.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>

#include "../testing/HttpFixture.h"
#include "../testing/PeerProcess.h"
#include "CNSLog.h"
#include "FComSessionFinder.h"
#include "bench_ratio.h"

using namespace FSpace;
using FSpace::Testing::ChildProcess;
using FSpace::Testing::HttpFixture;

namespace {

struct Peers {
    HttpFixture fixture;
    bool ok = false;
    std::string host(int n) const { return "127.0.0." + std::to_string(n) + ":" + std::to_string(fixture.port()); }
};

// Made on the first call of peers() and deleted at the end of main, so the fixture lives across
// all the benchmarks.
Peers* g_peers = nullptr;

// Widens byte by byte, which is right for ASCII only; the host lists and templates made here are
// ASCII.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Starts the fixture once. A failed start is kept too: later calls return the same object with ok
// false instead of trying again, so each benchmark checks ok first.
Peers& peers()
{
    if (!g_peers) {
        auto* made = new Peers;
        g_peers = made;
        Testing::unsetProxyEnvironment();
        HttpFixture::Options options;
        options.plugins = {"http_fixture_hosts"};
        options.alsoListen = {"127.0.0.2", "127.0.0.3"};
        made->ok = made->fixture.start(options);
        if (made->ok) {
            std::string list = "1-9:" + made->host(1) + ";" + made->host(2) + "\r\n10-19:" + made->host(3) + "\r\n";
            std::string hexList;
            // Two hex digits and the terminating null. The unsigned loop variable keeps a byte
            // above 0x7f from being sign-extended to more digits; a carriage return becomes "0d".
            char digits[3];
            for (unsigned char c : list) {
                std::snprintf(digits, sizeof digits, "%02x", c);
                hexList += digits;
            }
            // Hex keeps the list's own line breaks out of this line-based file. Both paths give
            // the same body, so the list fetch and the root fetch transfer equally much.
            Testing::writeFile(made->fixture.controlFile("hosts.txt"),
                               "* /serversv3.txt body=" + hexList + "\n* / body=" + hexList + "\n");
            // Has to follow the start, because the port is not known before. The %num% part stands
            // where the last number of the address goes.
            FComSessionFinder::setUpdateHostTemplate(wide("127.0.0.%num%:" + std::to_string(made->fixture.port())).c_str());
        }
    }
    return *g_peers;
}

// Counts the two outcomes the bench waits for.
class Finder : public FComSessionFinder {
public:
    // Stops the searches while the overrides, the mutex and the condition variable still exist; in
    // the base destructor it would be too late for a callback that uses them.
    ~Finder() override { stopFinder(); }

    // The empty handlers neither count nor wake the waiter. Failure is recorded only by a missing
    // list, a challenge that finished as failed, or an invalid challenge.
    void onServerAuthRequired(bool&) override {}
    void onServerListRetrieved() override { signal(m_retrieved); }
    void onServerListFailure(int, const char*, const char*) override {}
    void onServerListMissing() override { signal(m_failed); }
    void onServerChallengeError(int, const wchar_t*, const char*) override {}
    void onServerChallengeFinished(bool failed, const wchar_t*) override { signal(failed ? m_failed : m_finished); }
    void onServerChallengeInvalid(int) override { signal(m_failed); }
    void onURLCheckFailed(FComSearch::SearchWarningArg&) override {}
    void onURLCheckSucceeded() override {}

    // Puts the ranges in place directly, under the finder's own lock, so that the challenge can be
    // timed without fetching a list first.
    void setRanges(const std::wstring& text)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        m_serverRanges = decodeServerList(text.c_str());
    }
    // Waits for the counter to pass seen; false on a failure report.
    bool waitFor(int& counter, int seen)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate also covers a signal that came before the wait began. As m_failed is never
        // set back, one failure makes every later wait on this finder return false.
        m_changed.wait(guard, [&] { return counter > seen || m_failed > 0; });
        return m_failed == 0;
    }
    bool idle() { return !updateServerSearch().Busy() && !bestServerSearch().Busy(); }

    int m_retrieved = 0;
    int m_finished = 0;
    int m_failed = 0;

private:
    // Notifying under the lock means a waiter cannot return, and its caller cannot go on to
    // destroy the finder, before notify_all is done.
    void signal(int& counter)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++counter;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
};

void BM_FindServers(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    for (auto _ : state) {
        // A new finder for each round starts its counters at zero, hence the fixed 0 for seen. Its
        // construction and its stopping fall outside the measured time.
        Finder finder;
        const auto start = std::chrono::steady_clock::now();
        if (!finder.findServers() || !finder.waitFor(finder.m_retrieved, 0)) {
            state.SkipWithError("no list");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_ChallengeBestServer(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    Finder finder;
    // Server number 5 lies in both 1-9 and 1-19, so all three hosts can take part. The fixture's
    // own list has 10-19 for the third host, which would leave it out.
    finder.setRanges(wide("1-9:" + peers().host(1) + ";" + peers().host(2) + "\r\n1-19:" + peers().host(3) + "\r\n"));
    int seen = 0;
    for (auto _ : state) {
        // The winner may be reported while other requests are still ending, so the next round
        // waits, off the clock, until both searches are idle.
        while (!finder.idle()) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        if (!finder.challengeBestServer(5) || !finder.waitFor(finder.m_finished, seen)) {
            state.SkipWithError("no winner");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The finder is reused and m_finished keeps growing: in the third round seen is 2 and the
        // wait ends at 3.
        ++seen;
    }
}

// One curl run for the list from one host, as the finder's requests go.
void runCurl(benchmark::State& state, const std::string& path)
{
    if (!peers().ok) {
        state.SkipWithError("fixture did not start");
        return;
    }
    const std::string url = "http://" + peers().host(1) + path;
    for (auto _ : state) {
        // The clock covers starting the curl process and waiting for its exit as well as the
        // fetch. With --fail an HTTP error gives a non-zero exit code, so an error page does not
        // pass as a fetch.
        const auto start = std::chrono::steady_clock::now();
        ChildProcess curl;
        const bool ok = curl.start({"curl", "-s", "--fail", "--noproxy", "*", "-o", "/dev/null", url}, false) &&
                        curl.wait(60000) == 0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("curl failed");
            return;
        }
    }
}

void BM_Curl_List(benchmark::State& state) { runCurl(state, "/serversv3.txt"); }
void BM_Curl_Root(benchmark::State& state) { runCurl(state, "/"); }

// Each round reports its own time, so the preparation between rounds does not count; the number of
// rounds is fixed at 50.
BENCHMARK(BM_FindServers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Curl_List)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ChallengeBestServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Curl_Root)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio finder/curl over three fixture hosts (time; above 1 means the race costs more)\n");
    const std::pair<const char*, const char*> pairs[] = {{"BM_FindServers", "BM_Curl_List"},
                                                         {"BM_ChallengeBestServer", "BM_Curl_Root"}};
    for (const auto& [ours, curl] : pairs) {
        if (const auto r = times.ratio(ours, curl)) {
            std::printf("  %-24s %8.2f  (finder %.2f ms, curl %.2f ms)\n", ours, *r, *times.time(ours),
                        *times.time(curl));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Log lines are formatted as in the program but go nowhere.
    const int result = FBench::runBenchmarks(argc, argv, printRatios, [] { CNSInitLog(0x1, -1, "bench", nullptr); });
    // Runs after the last benchmark. The pointer is still null if no benchmark called peers(), and
    // deleting null does nothing.
    delete g_peers;
    return result;
}
