// The shared preference store's get and set over files of 1, 10 and 100
// keys while a second process keeps rewriting the file, against libplist
// doing the same open, flock, fstat and parse cycle (and, for a set, the
// rewrite) on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FSysRoot.h"
#include "RemoteAppSuitePrefs.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// A root prefix with the registry folder, and a file of `keys` keys.
class PrefsFolder {
public:
    // The order of the steps matters. The root variable must be set before any store is created or
    // asked for a path, and the keys are written before the fork, so the writer starts on a filled
    // file and inherits the same root.
    explicit PrefsFolder(int keys)
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kmo-prefs-XXXXXX";
        m_root = ::mkdtemp(pattern);
        ::setenv(FSysRoot::EnvironmentVariable, m_root.c_str(), 1);
        std::filesystem::create_directories(m_root + "/var/lib/com.kalmo.remote/registry");
        RemoteAppSuitePrefs prefs("com.kalmo.remote");
        for (int i = 0; i < keys; ++i) {
            prefs.setPreferenceValue(PrefsValue::string("value number " + std::to_string(i)), "key" + std::to_string(i));
        }
        // The second writer: rewrites one key of its own over and over.
        m_writer = ::fork();
        // The child never leaves this loop, so it never runs the benchmarks or the destructor; it
        // ends only when it is killed.
        if (m_writer == 0) {
            RemoteAppSuitePrefs other("com.kalmo.remote");
            for (long n = 0;; ++n) {
                other.setPreferenceValue(PrefsValue::integer(n), "writer");
                ::usleep(2000);
            }
        }
    }
    // The writer is killed and reaped before the folder is removed, since it could otherwise still
    // be writing into the tree while it is being deleted. The test for a positive pid also covers
    // a failed fork: kill with -1 would signal every process this user may signal.
    ~PrefsFolder()
    {
        if (m_writer > 0) {
            ::kill(m_writer, SIGKILL);
            ::waitpid(m_writer, nullptr, 0);
        }
        ::unsetenv(FSysRoot::EnvironmentVariable);
        std::filesystem::remove_all(m_root);
    }
    std::string file() const { return RemoteAppSuitePrefs::pathForSuite("com.kalmo.remote"); }

private:
    std::string m_root;
    pid_t m_writer = -1;
};

// Reads from offset 0 whatever the descriptor's position is, using the bytes gathered so far as
// the next offset. A file of 10000 bytes comes as 4096, 4096 and 1808 bytes, then a read of 0 ends
// the loop. An error ends it too, with what was read until then.
std::string readAll(int fd)
{
    std::string data;
    char block[4096];
    for (;;) {
        const ssize_t n = ::pread(fd, block, sizeof(block), static_cast<off_t>(data.size()));
        if (n <= 0) {
            return data;
        }
        data.append(block, static_cast<size_t>(n));
    }
}

// libplist's cycle: open, lock, examine, read, parse; for a set also change,
// write back and cut.
bool plistCycle(const std::string& path, bool set, long n)
{
    const int fd = ::open(path.c_str(), (set ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::flock(fd, set ? LOCK_EX : LOCK_SH);
    struct stat status {};
    ::fstat(fd, &status);
    const std::string data = readAll(fd);
    // Stays null if the text does not parse, which is how a failed parse is noticed below.
    plist_t root = nullptr;
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
    bool ok = root != nullptr;
    if (ok && set) {
        // The dictionary takes ownership of the new node and replaces an earlier "bench" item, so
        // repeated sets do not add keys.
        plist_dict_set_item(root, "bench", plist_new_uint(static_cast<uint64_t>(n)));
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        // The text is written from the start of the file and the file then cut to its length;
        // without the cut, a shorter text would leave the tail of the old one behind it.
        ok = ::pwrite(fd, xml, length, 0) == static_cast<ssize_t>(length) && ::ftruncate(fd, length) == 0;
        plist_to_xml_free(xml);
    } else if (ok) {
        // "key0" is there for each size used, because the smallest folder has one key.
        ok = plist_dict_get_item(root, "key0") != nullptr;
    }
    plist_free(root);
    ::close(fd);
    return ok;
}

void BM_Store_Get(benchmark::State& state)
{
    // Built outside the timed loop, and before the store, because its constructor sets the root
    // variable.
    PrefsFolder folder(static_cast<int>(state.range(0)));
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    for (auto _ : state) {
        benchmark::DoNotOptimize(prefs.stringForKey("key0"));
    }
}

void BM_Libplist_Get(benchmark::State& state)
{
    PrefsFolder folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!plistCycle(folder.file(), false, 0)) {
            state.SkipWithError("libplist read failed");
            return;
        }
    }
}

void BM_Store_Set(benchmark::State& state)
{
    PrefsFolder folder(static_cast<int>(state.range(0)));
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    long n = 0;
    for (auto _ : state) {
        // The counter makes each set store a value different from the one before.
        prefs.setPreferenceValue(PrefsValue::integer(++n), "bench");
    }
}

void BM_Libplist_Set(benchmark::State& state)
{
    PrefsFolder folder(static_cast<int>(state.range(0)));
    long n = 0;
    for (auto _ : state) {
        if (!plistCycle(folder.file(), true, ++n)) {
            state.SkipWithError("libplist write failed");
            return;
        }
    }
}

BENCHMARK(BM_Store_Get)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Libplist_Get)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Store_Set)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Libplist_Set)->Arg(1)->Arg(10)->Arg(100);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nPreference store against libplist (ours / theirs, goal <= 1.5):\n");
    for (const char* op : {"Get", "Set"}) {
        for (const char* keys : {"1", "10", "100"}) {
            // Google Benchmark appends the argument to the function's name, so the names looked up
            // have the form "BM_Store_Get/10". A pair without a ratio is left out.
            const std::string ours = std::string("BM_Store_") + op + "/" + keys;
            const std::string theirs = std::string("BM_Libplist_") + op + "/" + keys;
            if (const auto r = times.ratio(ours, theirs)) {
                std::printf("  %s, %3s keys  %6.2f\n", op, keys, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
