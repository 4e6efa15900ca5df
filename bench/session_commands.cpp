// Command round trips between two clients through the loopback session
// server: the first client's command service sends a command, the second's
// answers each with one of its own, and the round ends when the answer has
// arrived; with client-to-client encryption on and off. Side by side: a
// message of the same size relayed by socat between two TCP connections
// (one way a round).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocols/session/tests/channel_stream_service.h"
#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "FComSessionCommand.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"
#include "loopback_session_pair.h"
#include "loopback_tcp_pair.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Grant = 1000000;

// Answers every command with one of its own to the sender; counts what the
// first client hears back.
class Responder {
public:
    Responder(FComSessionCommand& own, bool answers)
        : m_own(own), m_answers(answers), m_delegate(this, &Responder::on)
    {
        m_own.CommandReceived.add(m_delegate.clone());
    }
    ~Responder() { m_own.CommandReceived.remove(m_delegate.clone()); }
    std::atomic<uint64_t> heard{0};

private:
    void on(FComSessionCommand*, FComSessionCommand::CommandReceivedArg& arg)
    {
        if (m_answers) {
            m_own.sendCommand(arg.client, L"<Done />", 0, 0);
        }
        heard.fetch_add(1);
    }
    FComSessionCommand& m_own;
    bool m_answers;
    FComSessionCommand::CommandReceivedDelegate<Responder> m_delegate;
};

struct Pair : FBench::LoopbackSessionPair {
    explicit Pair(bool encrypted)
    {
        ok = joinTwo(encrypted, Grant, [this](size_t i) {
            FReference<FComSessionCommand> service(new FComSessionCommand());
            service->start();
            sessions[i]->attachService(service);
            commands.push_back(service);
        });
    }
    ~Pair()
    {
        for (auto& session : sessions) {
            session->detachAllServices();
        }
    }
    std::vector<FReference<FComSessionCommand>> commands;
};

void BM_CommandRoundTrip(benchmark::State& state)
{
    const bool encrypted = state.range(0) != 0;
    Pair pair(encrypted);
    if (!pair.ok) {
        state.SkipWithError("no session pair");
        return;
    }
    Responder first(*pair.commands[0], false);
    Responder second(*pair.commands[1], true);
    const int target = pair.sessions[1]->ClientId();
    uint64_t rounds = 0;
    for (auto _ : state) {
        if (pair.commands[0]->sendCommand(target, L"<Reboot />", 0, 0) == 0) {
            state.SkipWithError("not sent");
            return;
        }
        ++rounds;
        while (first.heard.load() < rounds) {
            std::this_thread::yield();
        }
        pair.sessions[0]->clearRecords();
        pair.sessions[1]->clearRecords();
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// A 26-byte message (the size of "<Reboot />" as a record) relayed by socat.
void BM_SocatRelay26(benchmark::State& state) { FBench::measureLoopbackTcp(state, 26, true); }
BENCHMARK(BM_SocatRelay26)->UseRealTime()->MinTime(1.0);

void printRatios(const FBench::RatioReporter& r)
{
    FBench::printStdRatioHeading();
    for (int encrypted : {0, 1}) {
        if (const auto ratio = r.ratio(FBench::runName("BM_CommandRoundTrip", encrypted), "BM_SocatRelay26")) {
            std::printf("  command round trip vs socat relay of 26 B, encryption %-3s %8.2f\n", encrypted ? "on" : "off",
                        *ratio);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
