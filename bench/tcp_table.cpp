// The listening services of a busy server's TCP table: our read of a
// 100,000-line "<root>/proc/net/tcp" into the service list against awk
// picking the LISTEN lines ($4 == "0A") of the same file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FSysInfoNetstat.h"
#include "FSysRoot.h"
#include "bench_ratio.h"

namespace {

constexpr int kLines = 100000;

// A temporary root holding the table, set as the root prefix for the run.
class TableRoot {
public:
    TableRoot()
    {
        // mkdtemp() replaces the X's in place, so the pattern has to be a writable array. If it
        // fails, m_root stays empty and the destructor removes nothing.
        char pattern[] = "/tmp/kmo-bench-tcp-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/proc/net");
        m_file = m_root + "/proc/net/tcp";
        FILE* out = std::fopen(m_file.c_str(), "w");
        if (out == nullptr) {
            return;
        }
        std::fputs("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                   "inode\n",
                   out);
        for (int i = 0; i < kLines; ++i) {
            const bool listening = i % 10 == 0;
            // Adding i << 8 keeps the loopback address byte and gives each line its own local
            // address: i = 10 prints 01000A7F with port 040A (1034). Ports repeat after 60,000
            // lines, but the address still differs.
            std::fprintf(out,
                         "%6d: %08X:%04X %08X:%04X %s 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
                         "0000000000000000 20 4 30 10 -1\n",
                         i, 0x0100007Fu + (static_cast<unsigned>(i) << 8), 1024 + i % 60000,
                         listening ? 0u : 0x6401A8C0u, listening ? 0 : 40000 + i % 20000, listening ? "0A" : "01",
                         100000 + i);
        }
        // Closing flushes the buffered lines, so the table is complete before anything reads it.
        std::fclose(out);
        ::setenv(FSpace::FSysRoot::EnvironmentVariable, m_root.c_str(), 1);
    }
    ~TableRoot()
    {
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }
    const std::string& file() const { return m_file; }

private:
    std::string m_root;
    std::string m_file;
};

// Built on first use and shared by both benchmarks; its directory is removed when the process
// exits.
TableRoot& table()
{
    static TableRoot root;
    return root;
}

void BM_Ours_TcpServiceList(benchmark::State& state)
{
    // Called for its effect: the file and the root prefix must exist before the first read, and
    // building them stays outside the timed loop.
    table();
    long found = 0;
    for (auto _ : state) {
        found = FSpace::FSysInfoNetstat::getTcpServiceList().getCount();
        benchmark::DoNotOptimize(found);
    }
    state.counters["listeners"] = static_cast<double>(found);
}
BENCHMARK(BM_Ours_TcpServiceList)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Awk_ListenLines(benchmark::State& state)
{
    const std::string command = "awk '$4 == \"0A\"' " + table().file();
    long found = 0;
    for (auto _ : state) {
        FILE* awk = ::popen(command.c_str(), "r");
        found = 0;
        char buffer[65536];
        // awk prints one line per match, so counting newlines counts listeners. Reading to the end
        // also keeps awk from blocking on a full pipe.
        for (size_t n; awk != nullptr && (n = std::fread(buffer, 1, sizeof buffer, awk)) > 0;) {
            for (size_t i = 0; i < n; ++i) {
                found += buffer[i] == '\n';
            }
        }
        if (awk != nullptr) {
            ::pclose(awk);
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["listeners"] = static_cast<double>(found);
}
// Real time is needed because the work happens in a child process, whose CPU time is not this
// thread's.
BENCHMARK(BM_Awk_ListenLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    if (const auto r = times.ratio("BM_Ours_TcpServiceList", "BM_Awk_ListenLines")) {
        std::printf("TCP service list / awk over 100,000 lines: %.2fx (goal <= 2x)\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
