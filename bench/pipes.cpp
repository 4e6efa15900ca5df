// Local pipe throughput: our client messenger writing to our server
// messenger (one DataReceived per read, each with its own copy), against
// socat relaying the same bytes between two Unix sockets, and a raw Unix
// socket with a plain read loop as the floor.
#include "FComPipeMessenger.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "bench_ratio.h"

// POSIX leaves this declaration to the program. posix_spawnp hands the list to socat, which so
// inherits our environment.
extern char** environ;

using namespace FSpace;

namespace {

// 8 MiB per iteration whatever the write size: 16,384 full writes of 512 bytes, 2,048 of 4,096 or
// 128 of 65,536. All three sizes divide it evenly.
constexpr long kTotal = 8L << 20;

// The socket folder and socat's sockets below one short temporary root.
struct Root {
    Root()
    {
        // mkdtemp replaces the six X in place, so this must be a writable array. The short name
        // matters because a Unix socket address has room for roughly a hundred characters of path.
        char pattern[] = "/tmp/kbXXXXXX";
        if (::mkdtemp(pattern)) {
            path = pattern;
        }
        ::setenv(FSysRoot::EnvironmentVariable, path.c_str(), 1);
    }
    ~Root()
    {
        // The form with an error code reports failures without throwing, as this runs while the
        // program's static objects are being destroyed.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

Root& root()
{
    static Root instance;
    return instance;
}

// Counts arriving bytes; the sender waits until a round has arrived.
class Sink {
public:
    void add(long n)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Both totals only grow and are not reset between rounds. After one round they stand at
        // 8,388,608; the next expect() raises the target to 16,777,216.
        m_received += n;
        if (m_received >= m_target) {
            m_done.notify_all();
        }
    }
    void expect(long n)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_target += n;
    }
    bool wait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The condition is checked before sleeping, so bytes that arrived before this call are not
        // missed. After 60 seconds without the full amount the result is false, so lost data ends
        // the benchmark instead of hanging it.
        return m_done.wait_for(guard, std::chrono::seconds(60), [&] { return m_received >= m_target; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    long m_received = 0;
    long m_target = 0;
};

struct Counter {
    Sink* sink;
    // Only the size is used. The sink takes its own lock, so the event may come from another
    // thread than the sender's.
    void onData(FComMessenger*, FComMessenger::DataReceivedArg& arg) { sink->add(arg.data.Size()); }
};

FUniqueFd listenAt(const std::string& path)
{
    FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied, and the address was zeroed, so the path stays
    // terminated. A socket file left by an earlier run is removed next, because bind fails on an
    // existing path.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 5) != 0) {
        return {};
    }
    return fd;
}

FUniqueFd connectTo(const std::string& path)
{
    FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return {};
    }
    return fd;
}

void writeAll(int fd, const std::vector<unsigned char>& block, long total)
{
    for (long done = 0; done < total;) {
        const long n = std::min<long>(static_cast<long>(block.size()), total - done);
        // A short send is continued with the rest of the amount, starting again at the front of
        // the block; that is harmless because all its bytes are equal. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE. After an error the missing bytes show up
        // as a timeout in Sink::wait().
        const ssize_t sent = ::send(fd, block.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += sent;
    }
}

// Reads with a 4096-byte buffer, as the messenger does.
std::thread reader(int fd, Sink& sink)
{
    // The thread holds a reference to the sink and a bare descriptor, so the caller must keep both
    // alive until it has joined the thread. It ends when recv reports the end of the stream or an
    // error.
    return std::thread([fd, &sink] {
        unsigned char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return;
            }
            sink.add(n);
        }
    });
}

void BM_Pipe_Messenger(benchmark::State& state)
{
    // Called for its effect: the first call creates the folder and sets the environment variable,
    // which has to be done before the messengers are opened.
    root();
    const std::vector<unsigned char> block(static_cast<size_t>(state.range(0)), 0x5a);
    // Sink and counter are declared before the server, so they outlive the object that reports to
    // them.
    Sink sink;
    Counter counter{&sink};
    FComMessengerPipe server(true, false);
    server.DataReceived.add(new FComMessenger::DataReceivedDelegate<Counter>(&counter, &Counter::onData));
    FComMessengerPipe client(false, false);
    // The conditions run from left to right: the server is open and receiving before the client
    // connects.
    if (server.open(L"Bench") != 0 || server.beginReceive() != 0 || client.open(L"Bench") != 0) {
        state.SkipWithError("pipe not opened");
        return;
    }
    for (auto _ : state) {
        sink.expect(kTotal);
        for (long done = 0; done < kTotal;) {
            long written = 0;
            const long n = std::min<long>(static_cast<long>(block.size()), kTotal - done);
            // A send may take less than it was given, so the loop advances by written. Zero
            // written bytes count as a failure, as the loop would otherwise not move on.
            if (client.send(nullptr, block.data(), n, written) != 0 || written <= 0) {
                state.SkipWithError("send failed");
                return;
            }
            done += written;
        }
        if (!sink.wait()) {
            state.SkipWithError("bytes missing");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    client.close();
    server.close();
}

// Writes kTotal bytes per iteration into writer until the reader of peer has
// them all; closes both ends.
void measureSocketPair(benchmark::State& state, FUniqueFd writer, FUniqueFd peer)
{
    Sink sink;
    std::thread thread = reader(peer.get(), sink);
    const std::vector<unsigned char> block(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        sink.expect(kTotal);
        writeAll(writer.get(), block, kTotal);
        if (!sink.wait()) {
            state.SkipWithError("bytes missing");
            // Leaves the loop instead of returning, because the reader thread must still be
            // joined; destroying a joinable thread ends the program.
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    // The shutdown that follows wakes a reader still waiting in recv. The peer is closed on
    // return, after the join, so its descriptor number cannot be reused while the thread still
    // reads from it.
    writer.reset();
    ::shutdown(peer.get(), SHUT_RDWR);
    thread.join();
}

void BM_Socat_Relay(benchmark::State& state)
{
    const std::string in = root().path + "/relay-in";
    const std::string out = root().path + "/relay-out";
    // Must listen before socat starts, since socat connects to this path as soon as it has a
    // client on the other one.
    FUniqueFd listener = listenAt(out);
    if (!listener) {
        state.SkipWithError("no listener");
        return;
    }
    std::vector<std::string> args = {"socat", "-b", "65536", "UNIX-LISTEN:" + in, "UNIX-CONNECT:" + out};
    std::vector<char*> argv;
    for (auto& arg : args) {
        // These pointers lead into the strings in args, which must stay unchanged until the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::unlink(in.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("socat not started");
        return;
    }
    FUniqueFd writer;
    // socat needs a moment to create its socket, so connecting is tried up to 2,000 times with 2
    // ms between, about 4 seconds in all.
    for (int attempt = 0; attempt < 2000 && !writer; ++attempt) {
        writer = connectTo(in);
        if (!writer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // accept blocks, so it is called only once the writer is connected and socat has a reason to
    // dial out.
    FUniqueFd relayed(writer ? ::accept(listener.get(), nullptr, nullptr) : -1);
    listener.reset();
    if (!relayed) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        state.SkipWithError("socat relay not connected");
        return;
    }
    measureSocketPair(state, std::move(writer), std::move(relayed));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void BM_Raw_UnixSocket(benchmark::State& state)
{
    const std::string path = root().path + "/raw";
    FUniqueFd listener = listenAt(path);
    // connect succeeds as soon as the connection is in the listener's queue, so one thread can
    // connect first and accept afterwards.
    FUniqueFd writer = listener ? connectTo(path) : FUniqueFd();
    FUniqueFd peer(writer ? ::accept(listener.get(), nullptr, nullptr) : -1);
    listener.reset();
    if (!peer) {
        state.SkipWithError("no socket pair");
        return;
    }
    measureSocketPair(state, std::move(writer), std::move(peer));
}

// Real time is used because much of the work happens in other threads or in socat, which the CPU
// time of the benchmark thread leaves out.
BENCHMARK(BM_Pipe_Messenger)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Socat_Relay)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_UnixSocket)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times, pipe messenger / other (above 1 means the messenger is slower)\n");
    // These sizes must match the registered arguments, as the run names are built from them; a
    // pair without a ratio gets no line.
    for (int size : {512, 4096, 65536}) {
        for (const char* other : {"BM_Socat_Relay", "BM_Raw_UnixSocket"}) {
            if (const auto r = times.ratio(FBench::runName("BM_Pipe_Messenger", size), FBench::runName(other, size))) {
                std::printf("  writes of %-6d vs %-18s %8.2f\n", size, other, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
