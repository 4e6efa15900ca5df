// The installing helper's two long steps on a 200 MB package, each against
// GNU tar with gzip doing the same job: unpacking the package and writing a
// backup's "bin.tar.gz". The user waits for both.

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ArchiveExtractor.h"
#include "DHWorkerThread.h"
#include "bench_ratio.h"

// Handed to posix_spawnp so that the tools run with this process's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int Files = 40;
// 5 << 20 is 5,242,880 bytes, so 40 files come to 209,715,200. The throughput figures are computed
// from the same two constants.
constexpr size_t FileSize = 5u << 20;  // 40 files, 200 MB

// Runs a program found through PATH and waits for it. The result is its exit code, or -1 when it
// could not be started or was ended by a signal. The list must hold at least the program's name.
int runTool(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& word : words) {
        // The pointers borrow from words, which outlives the child's start, so nothing is copied.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder "bin" of programs: half of each file random bytes, half text,
// so that gzip works on both kinds; and the package made of it by GNU tar.
struct Fixture {
    std::string folder;
    std::string archive;
    Fixture()
    {
        char pattern[] = "/tmp/kmo-bench-deploy-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and holds the real name afterwards.
        folder = ::mkdtemp(pattern) != nullptr ? pattern : "";
        fs::create_directories(folder + "/tree/bin");
        // Created once outside the file loop, so the random half differs from file to file but is
        // the same in each run of the program.
        std::mt19937_64 random(7);
        std::string bytes(FileSize, '\0');
        for (int i = 0; i < Files; ++i) {
            // Half a file is 2,621,440 bytes, a multiple of 8, so the last copy ends exactly at
            // the boundary.
            for (size_t at = 0; at < FileSize / 2; at += 8) {
                const uint64_t value = random();
                std::memcpy(&bytes[at], &value, 8);
            }
            for (size_t at = FileSize / 2; at < FileSize; ++at) {
                // The literal has 41 characters and a closing zero, so % 42 stays within its
                // array.
                bytes[at] = "install the helper program and its units\n"[at % 42];
            }
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before tar reads it.
            std::ofstream(folder + "/tree/bin/program" + std::to_string(i), std::ios::binary) << bytes;
        }
        archive = folder + "/package.tar.gz";
        runTool({"tar", "-czf", archive, "-C", folder + "/tree", "bin"});
    }
    ~Fixture()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

const Fixture& fixture()
{
    static const Fixture made;
    return made;
}

// Gives each step an empty output folder and times the step alone. The first fixture() call, which
// may build the whole package, as well as creating and deleting the folder, fall outside the two
// clock readings.
template <typename Step>
void timed(benchmark::State& state, Step step)
{
    for (auto _ : state) {
        const std::string out = fixture().folder + "/out";
        fs::create_directories(out);
        const auto start = std::chrono::steady_clock::now();
        if (!step(out)) {
            state.SkipWithError("step failed");
        }
        const auto end = std::chrono::steady_clock::now();
        // The cases are registered with UseManualTime, so this value is the time reported for the
        // round.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        fs::remove_all(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Files * static_cast<int64_t>(FileSize));
}

void BM_Unpack_Extractor(benchmark::State& state)
{
    timed(state, [](const std::string& out) { return Tal::extractArchive(fixture().archive, out).ok(); });
}

void BM_Unpack_GnuTar(benchmark::State& state)
{
    timed(state, [](const std::string& out) { return runTool({"tar", "-xzf", fixture().archive, "-C", out}) == 0; });
}

void BM_Backup_Helper(benchmark::State& state)
{
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    FSpace::DHWorkerThread worker(pair[0], "bench");
    const std::string tree = fixture().folder + "/tree";
    timed(state, [&](const std::string& out) {
        const bool ok = worker.compressSubDir("bin", tree, false);
        // The archive appears beside bin. Moving it into the output folder lets timed delete it,
        // so the next round starts without an old one. The move stays within the fixture's folder.
        fs::rename(tree + "/bin.tar.gz", out + "/bin.tar.gz");
        return ok;
    });
    ::close(pair[1]);
}

void BM_Backup_GnuTar(benchmark::State& state)
{
    const std::string tree = fixture().folder + "/tree";
    timed(state, [&](const std::string& out) {
        return runTool({"tar", "-czf", out + "/bin.tar.gz", "-C", tree, "bin"}) == 0;
    });
}

// Three rounds are fixed for each case because one round handles 200 MB.
BENCHMARK(BM_Unpack_Extractor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack_GnuTar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Helper)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_GnuTar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& runs)
{
    std::printf("\nRatio ours/GNU tar with gzip (time; above 1 means ours is slower)\n");
    const auto unpack = runs.ratio("BM_Unpack_Extractor", "BM_Unpack_GnuTar");
    const auto backup = runs.ratio("BM_Backup_Helper", "BM_Backup_GnuTar");
    // A missing ratio prints as 0.00, so zero here means not measured.
    std::printf("unpacking the package: %.2f\nwriting bin.tar.gz:    %.2f\n", unpack.value_or(0.0),
                backup.value_or(0.0));
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
