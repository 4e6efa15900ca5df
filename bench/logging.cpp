// Log lines per second from 8 threads into one log file: our file logbook
// (directly and through CNSLog and the transfer log) against stdio doing the
// same job (the same line, formatted with strftime and fprintf, written under
// a mutex and flushed per line).

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "CNSLog.h"
#include "FLogFile.h"
#include "FTransferLog.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// Empty until newPath first needs a directory; main removes the directory only when this is set,
// so a run whose filter picks no benchmark leaves nothing to delete.
std::string g_dir;
// One book shared by the eight threads. Setup makes it before they start and Teardown drops it
// after they end, so the threads never see it change.
FRef<FLogBook> g_book;
FILE* g_file = nullptr;
std::mutex g_fileLock;

// The first call makes the directory and later calls reuse it. Setup can run several times for one
// benchmark while the library looks for an iteration count, so an old file of that name is deleted
// and each run starts empty.
std::string newPath(const char* name)
{
    if (g_dir.empty()) {
        // mkdtemp writes the final name over the X characters, which is why this is a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kmo-bench-log-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        g_dir = pattern;
    }
    const std::string path = g_dir + "/" + name;
    std::filesystem::remove(path);
    return path;
}

void openBook(const benchmark::State&)
{
    g_book = FRef<FLogBook>(new FLogBookFile(FGStr<wchar_t>(newPath("logbook.txt").c_str()).c_str()));
}

void openTransferLog(const benchmark::State& state)
{
    openBook(state);
    FTransferLog::useLogBook(g_book);
}

// Teardown of both logbook benchmarks. The transfer log gives up its reference first, then the
// global one goes, so neither keeps the book of a finished run.
void closeBook(const benchmark::State&)
{
    FTransferLog::useLogBook(FRef<FLogBook>());
    g_book = FRef<FLogBook>();
}

void openStdio(const benchmark::State&)
{
    g_file = std::fopen(newPath("stdio.txt").c_str(), "a+");
    std::fputs("---- Alle Zeiten in UTC / all times are UTC ----\n", g_file);
}

void closeStdio(const benchmark::State&)
{
    std::fclose(g_file);
    g_file = nullptr;
}

void BM_LogBookFile(benchmark::State& state)
{
    // Local to each thread, so counting adds no contention; the same numbers appear once per
    // thread in the file.
    int i = 0;
    for (auto _ : state) {
        FLogRecord record;
        record << "SessionManager" << "packet received" << i++ << 4096;
        g_book->add(record);
    }
    // Each thread reports its own iterations and the library adds them up before dividing by the
    // time: 8 threads with 1000 lines each in 0.01 s give 800000 lines/s.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time makes the rate count the waiting for the lock, which CPU time would leave out.
BENCHMARK(BM_LogBookFile)->Threads(8)->UseRealTime()->Setup(openBook)->Teardown(closeBook);

void BM_CNSLog(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        CNSLog("SessionManager packet received %d %d", i++, 4096);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CNSLog)->Threads(8)->UseRealTime()->Setup(openTransferLog)->Teardown(closeBook);

void BM_StdioFprintf(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        timeval now;
        gettimeofday(&now, nullptr);
        tm parts;
        // The _r form fills the caller's own struct; plain gmtime would have the threads share one
        // static result.
        gmtime_r(&now.tv_sec, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
        char line[256];
        // Microseconds are cut to milliseconds and padded to three digits: 45678 becomes .045. The
        // length returned is the number of bytes written below, which holds because these fixed
        // texts stay far under 256.
        const int n = std::snprintf(line, sizeof line, "%s.%03ld Thread[%lx]:\t%s\t%s\t%d\t%d\n", stamp,
                                    static_cast<long>(now.tv_usec / 1000), static_cast<unsigned long>(syscall(SYS_gettid)),
                                    "SessionManager", "packet received", i++, 4096);
        // Formatting is done by now, so the threads take turns only for the write and the flush,
        // and no line is split by another.
        std::lock_guard<std::mutex> guard(g_fileLock);
        std::fwrite(line, 1, static_cast<size_t>(n), g_file);
        std::fflush(g_file);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StdioFprintf)->Threads(8)->UseRealTime()->Setup(openStdio)->Teardown(closeStdio);

// The lines per second of each and ours/stdio.
void printRates(const FBench::RatioReporter& times)
{
    std::map<std::string, double> rates;
    for (const auto& [name, run] : times.runs()) {
        if (const auto rate = times.counter(name, "lines/s")) {
            // Keyed by the bare function name, without the thread and real-time suffixes of the
            // full name, so the lookup of the stdio run below finds it.
            rates[run.run_name.function_name] = *rate;
        }
    }
    // When the stdio benchmark was filtered out, this adds an entry of 0; its row then shows 0
    // lines and every ratio prints as 0.00.
    const double stdio = rates["BM_StdioFprintf"];
    std::printf("\nLog lines per second from 8 threads into one file\n");
    for (const auto& [name, rate] : rates) {
        std::printf("  %-18s %12.0f lines/s   ours/stdio %6.2f\n", name.c_str(), rate, stdio > 0 ? rate / stdio : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int result = FBench::runBenchmarks(argc, argv, printRates);
    if (!g_dir.empty()) {
        std::filesystem::remove_all(g_dir);
    }
    return result;
}
