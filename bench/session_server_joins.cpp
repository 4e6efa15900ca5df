// The session server program under a large meeting: 50 to 5,000 scripted
// participants join one session of kmo_loopback_server one after another,
// each over the client's package link (key handshake, capability handshake,
// join); the server's CPU per join (user and system time of the process over
// the joins and the notices of them that it sends later, divided by the
// count) and its CPU while every one of them stays joined and silent
// (percent of one core over IdleSeconds). Beside it the
// same count of plain TCP echo links to a thread-per-connection echo server
// of this program (one 64-byte round trip a link): what a server costs for
// holding that many connections and nothing else. Each run also prints the
// server's memory per member (resident bytes gained over the joins) and its
// threads before and after; 8,000 silent links (connections that send
// nothing) show what a connection costs the server by itself; and 20,000
// members who each join on a fresh link and go show that what the server
// holds does not grow with the members that came and went.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSessionServer.h"
#include "PeerProcess.h"
#include "ScriptedParticipant.h"
#include "bench_ratio.h"
#include "process_cpu.h"
#include "process_status.h"

using namespace FSpace::Testing;
using namespace FSpace::Server;
using FBench::descriptorsOf;
using FBench::statusOf;

namespace {

constexpr int Session = 777777;
constexpr double IdleSeconds = 3.0;

std::vector<uint8_t> bytesOfHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Reads the server's lines until its ready line; false when none comes.
bool serverReady(ChildProcess& server, std::string& address, unsigned short& port, std::vector<uint8_t>& signer,
                 std::vector<uint8_t>& iv)
{
    std::string line;
    while (server.readLine(line, 60000)) {
        if (line.rfind("signer ", 0) == 0) {
            signer = bytesOfHex(line.substr(7));
        } else if (line.rfind("iv ", 0) == 0) {
            const std::string text = line.substr(3);
            iv.assign(text.begin(), text.end());
        } else if (line.rfind("ready ", 0) == 0) {
            port = static_cast<unsigned short>(std::stoi(line.substr(line.find("port=") + 5)));
            address = line.substr(line.find("address=") + 8);
            return true;
        }
    }
    return false;
}

// Called right after the last join. A large meeting hears of the last joins
// a while after them: the joins' CPU is read once those notices are out, less
// what the idle server used meanwhile; the idle CPU over the IdleSeconds after.
void report(benchmark::State& state, pid_t server, double before, int count)
{
    const std::chrono::duration<double> settle = std::chrono::milliseconds(LoopbackSessionServer::LazyMsMost + 500);
    std::this_thread::sleep_for(settle);
    const double settled = FBench::processCpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(IdleSeconds));
    const double idle = FBench::processCpuSeconds(server) - settled;
    const double joins = settled - before - idle / IdleSeconds * settle.count();
    state.counters["cpu_ms_per_join"] = joins * 1000.0 / count;
    state.counters["idle_cpu_pct"] = idle * 100.0 / IdleSeconds;
}

// Memory and threads of the process before (at) and now, per link.
void countResources(benchmark::State& state, pid_t pid, double rssBefore, double threadsBefore, int count)
{
    state.counters["kib_per_link"] = (statusOf(pid, "VmRSS") - rssBefore) / count;
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_after"] = statusOf(pid, "Threads");
}

// The server program of one run, and what its first lines told.
struct Served {
    ChildProcess server;
    std::string address;
    unsigned short port = 0;
    std::vector<uint8_t> signer, iv;

    // The person's link and join as the member named p<number>; false when
    // either fails.
    bool join(ScriptedParticipant& person, int number)
    {
        std::string name = "p";
        name += std::to_string(number);
        return person.connect(address, port, signer, iv) && person.join(Session, "pw", name) != 0;
    }
};

// Starts the server program with these options and reads its ready line;
// false, with the case skipped for its reason, when either fails.
bool startServer(benchmark::State& state, Served& served, std::vector<std::string> options)
{
    options.insert(options.begin(), KMO_LOOPBACK_SERVER);
    if (!served.server.start(options, true)) {
        state.SkipWithError("the server program did not start");
        return false;
    }
    if (!serverReady(served.server, served.address, served.port, served.signer, served.iv)) {
        state.SkipWithError("the server program gave no ready line");
        return false;
    }
    return true;
}

void BM_ServerJoins(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Served served;
        ChildProcess& server = served.server;
        if (!startServer(state, served, {"--session=" + std::to_string(Session), "--password=pw"}))
            return;
        // Its later lines are left in the pipe: 500 joins stay well within its buffer.
        std::vector<std::unique_ptr<ScriptedParticipant>> people;
        const double rssBefore = statusOf(server.pid(), "VmRSS");
        const double threadsBefore = statusOf(server.pid(), "Threads");
        const auto start = std::chrono::steady_clock::now();
        const double before = FBench::processCpuSeconds(server.pid());
        for (int i = 0; i < count; ++i) {
            ScriptedParticipant& person = *people.emplace_back(std::make_unique<ScriptedParticipant>());
            person.keep(false);
            if (!served.join(person, i)) {
                state.SkipWithError("a participant did not join");
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        report(state, server.pid(), before, count);
        countResources(state, server.pid(), rssBefore, threadsBefore, count);
        // A participant takes a while to end its link: one by one, 500 took minutes.
        std::vector<std::thread> enders;
        constexpr size_t Enders = 16;
        for (size_t first = 0; first < Enders; ++first) {
            enders.emplace_back([&people, first] {
                for (size_t at = first; at < people.size(); at += Enders) {
                    people[at].reset();
                }
            });
        }
        for (std::thread& ender : enders) {
            ender.join();
        }
        server.stop();
    }
}

// Members of one held session that each join on a fresh link and are gone
// right after (every other one says it leaves, the rest just close), as a
// server that runs for months sees them: what the server holds after 1,000
// of them and after count, each read once the last of them are past their
// linger, while the session keeps only the few still within it. A few join
// at once (each client makes a key pair of its own for its link, which is
// most of a join's time here), and the server's lines are read as they
// come, so that it never waits on a full pipe.
void BM_ServerJoinsOnFreshLinks(benchmark::State& state)
{
    constexpr int First = 1000;
    constexpr int Joiners = 8;
    const auto linger = std::chrono::milliseconds(1000);
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Served served;
        ChildProcess& server = served.server;
        if (!startServer(state, served,
                         {"--session=" + std::to_string(Session), "--password=pw",
                          "--linger-ms=" + std::to_string(linger.count())}))
            return;
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            std::string line;
            while (reading.load()) {
                server.readLine(line, 100);
            }
        });
        std::atomic<bool> failed{false};
        // Joins from..to, then a wait past the linger of the last: the
        // server's resident memory then.
        auto joinRange = [&](int from, int to) {
            std::atomic<int> next{from};
            std::vector<std::thread> joiners;
            for (int j = 0; j < Joiners; ++j) {
                joiners.emplace_back([&] {
                    for (int i; !failed.load() && (i = next++) < to;) {
                        ScriptedParticipant person;
                        person.keep(false);
                        if (!served.join(person, i)) {
                            failed.store(true);
                        } else if (i % 2 == 1) {
                            person.leave();
                        }
                    }
                });
            }
            for (std::thread& joiner : joiners) {
                joiner.join();
            }
            std::this_thread::sleep_for(linger * 2 + std::chrono::milliseconds(500));
            return statusOf(server.pid(), "VmRSS");
        };
        const double rssBefore = statusOf(server.pid(), "VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const double before = FBench::processCpuSeconds(server.pid());
        const double rssFirst = joinRange(0, First);
        const double rssAfter = joinRange(First, count);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = FBench::processCpuSeconds(server.pid()) - before;
        reading.store(false);
        reader.join();
        if (failed.load()) {
            state.SkipWithError("a participant did not join");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["cpu_ms_per_join"] = cpu * 1000.0 / count;
        state.counters["rss_mib_start"] = rssBefore / 1024;
        state.counters["rss_mib_first"] = rssFirst / 1024;
        state.counters["rss_mib_after"] = rssAfter / 1024;
        state.counters["grown_mib"] = (rssAfter - rssFirst) / 1024;
        state.counters["threads_after"] = statusOf(server.pid(), "Threads");
        server.stop();
    }
}

// The echo server of the baseline: one thread a connection, as the session
// server has one reader a connection.
int echoServer()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 1;
    }
    std::printf("ready port=%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::thread([fd] {
            char buffer[4096];
            for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    break;
                }
            }
            close(fd);
        }).detach();
    }
}

std::string self;

void BM_TcpEchoLinks(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ChildProcess server;
        std::string line;
        if (!server.start({self, "--echo-server"}, true) || !server.readLine(line, 60000) ||
            line.rfind("ready port=", 0) != 0) {
            state.SkipWithError("the echo server did not start");
            return;
        }
        const auto port = static_cast<unsigned short>(std::stoi(line.substr(11)));
        std::vector<int> links;
        const double rssBefore = statusOf(server.pid(), "VmRSS");
        const double threadsBefore = statusOf(server.pid(), "Threads");
        const auto start = std::chrono::steady_clock::now();
        const double before = FBench::processCpuSeconds(server.pid());
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            char buffer[64] = {};
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                send(fd, buffer, sizeof buffer, MSG_NOSIGNAL) != sizeof buffer ||
                recv(fd, buffer, sizeof buffer, MSG_WAITALL) != sizeof buffer) {
                state.SkipWithError("an echo link failed");
                return;
            }
            links.push_back(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        report(state, server.pid(), before, count);
        countResources(state, server.pid(), rssBefore, threadsBefore, count);
        for (int fd : links) {
            close(fd);
        }
        server.stop();
    }
}

// Connections to the session server that send nothing (their key-exchange
// deadline switched off and their bound raised, so that they stay; half of
// the 16,384 connections it holds at most may be such): what the server
// holds for a connection alone, beside the echo server's.
void BM_ServerSilentLinks(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Served served;
        ChildProcess& server = served.server;
        if (!startServer(state, served, {"--key-exchange-ms=0", "--max-pre-key-connections=" + std::to_string(count)}))
            return;
        std::vector<int> links;
        const double rssBefore = statusOf(server.pid(), "VmRSS");
        const double threadsBefore = statusOf(server.pid(), "Threads");
        const long descriptorsBefore = descriptorsOf(server.pid());
        const auto start = std::chrono::steady_clock::now();
        const double before = FBench::processCpuSeconds(server.pid());
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(served.port);
            if (fd < 0 || inet_pton(AF_INET, served.address.c_str(), &to.sin_addr) != 1 ||
                connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                state.SkipWithError("a silent link failed");
                return;
            }
            links.push_back(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        report(state, server.pid(), before, count);
        // The server holds at most its connection limit of them: its open
        // descriptors tell how many.
        const double held = std::max(1.0, static_cast<double>(descriptorsOf(server.pid()) - descriptorsBefore));
        countResources(state, server.pid(), rssBefore, threadsBefore, static_cast<int>(held));
        state.counters["held"] = held;
        for (int fd : links) {
            close(fd);
        }
        server.stop();
    }
}

// The meeting sizes, each run once per repetition: one run of a size is a
// single sample of a busy machine, and the median of three stands for it.
// The largest take minutes a run: one run each.
void sizes(benchmark::internal::Benchmark* run)
{
    run->Arg(50)->Arg(200)->Arg(500)->Iterations(1)->Repetitions(3)->UseManualTime();
    run->Unit(benchmark::kMillisecond);
}

void largeSizes(benchmark::internal::Benchmark* run)
{
    run->Arg(1000)->Arg(2000)->Arg(5000)->Iterations(1)->Repetitions(1)->UseManualTime();
    run->Unit(benchmark::kMillisecond);
}

void freshLinkSizes(benchmark::internal::Benchmark* run)
{
    run->Arg(20000)->Iterations(1)->Repetitions(1)->UseManualTime();
    run->Unit(benchmark::kMillisecond);
}

void silentSizes(benchmark::internal::Benchmark* run)
{
    run->Arg(8000)->Iterations(1)->Repetitions(1)->UseManualTime();
    run->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ServerJoins)->Apply(sizes);
BENCHMARK(BM_TcpEchoLinks)->Apply(sizes);
BENCHMARK(BM_ServerJoins)->Apply(largeSizes);
BENCHMARK(BM_TcpEchoLinks)->Apply(largeSizes);
BENCHMARK(BM_ServerSilentLinks)->Apply(silentSizes);
BENCHMARK(BM_ServerJoinsOnFreshLinks)->Apply(freshLinkSizes);
BENCHMARK(BM_TcpEchoLinks)->Apply(silentSizes);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--echo-server") == 0) {
        return echoServer();
    }
    self = argv[0];
    benchmark::Initialize(&argc, argv);
    FBench::RatioReporter reporter([](const FBench::RatioReporter& runs) {
        std::printf("\nserver CPU per join and idle CPU beside plain TCP echo links:\n");
        auto line = [&](const std::string& oursName, const std::string& count, const char* what) {
            const auto* ours = runs.find(oursName + "/" + count);
            const auto* theirs = runs.find("BM_TcpEchoLinks/" + count);
            if (ours == nullptr || theirs == nullptr) {
                return;
            }
            const auto& o = ours->counters;
            const auto& t = theirs->counters;
            std::printf("  %5s %s: %.3f ms per join (echo %.3f ms), idle %.2f %% of a core (echo %.2f %%),\n"
                        "        %.1f KiB a link (echo %.1f KiB), threads %.0f -> %.0f (echo %.0f -> %.0f)\n",
                        count.c_str(), what, static_cast<double>(o.at("cpu_ms_per_join")),
                        static_cast<double>(t.at("cpu_ms_per_join")), static_cast<double>(o.at("idle_cpu_pct")),
                        static_cast<double>(t.at("idle_cpu_pct")), static_cast<double>(o.at("kib_per_link")),
                        static_cast<double>(t.at("kib_per_link")), static_cast<double>(o.at("threads_before")),
                        static_cast<double>(o.at("threads_after")), static_cast<double>(t.at("threads_before")),
                        static_cast<double>(t.at("threads_after")));
        };
        for (const char* count : {"50", "200", "500", "1000", "2000", "5000"}) {
            line("BM_ServerJoins", count, "members");
        }
        line("BM_ServerSilentLinks", "8000", "silent links");
        if (const auto* fresh = runs.find("BM_ServerJoinsOnFreshLinks/20000")) {
            const auto& c = fresh->counters;
            std::printf("  20000 joins on fresh links, each gone after its join: resident %.1f MiB after 1000,\n"
                        "        %.1f MiB after 20000 (%.1f MiB more, goal within 16), %.3f ms CPU a join\n",
                        static_cast<double>(c.at("rss_mib_first")), static_cast<double>(c.at("rss_mib_after")),
                        static_cast<double>(c.at("grown_mib")), static_cast<double>(c.at("cpu_ms_per_join")));
        }
        // Beside the goals: CPU per join within 2x of 50 members' up to
        // 5,000, idle below 1 % of a core, at most 64 KiB a member.
        const auto* small = runs.find("BM_ServerJoins/50");
        for (const char* count : {"200", "500", "1000", "2000", "5000"}) {
            const auto* large = runs.find(std::string("BM_ServerJoins/") + count);
            if (small != nullptr && large != nullptr && small->counters.at("cpu_ms_per_join") > 0) {
                std::printf("  CPU per join at %s / at 50: %.2f (goal 2), idle %.2f %% (goal below 1 %%), "
                            "%.1f KiB a member (goal 64)\n",
                            count, large->counters.at("cpu_ms_per_join") / small->counters.at("cpu_ms_per_join"),
                            static_cast<double>(large->counters.at("idle_cpu_pct")),
                            static_cast<double>(large->counters.at("kib_per_link")));
            }
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
