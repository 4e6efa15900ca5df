// Channel data from the loopback server into the session's FIFOs and out
// through the test driver, plain and encrypted with the session key, for
// pieces of 1 KB to 1 MB. Side by side: the same bytes as bare packages
// through the package link, and OpenSSL's AES-256-ECB (the mode of the
// session's streams) decrypting them.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "FComPackager.h"
#include "FEncCryptRsa.h"
#include "LoopbackSessionComponents.h"
#include "QuietPackagerListener.h"
#include "bench_ratio.h"
#include "loopback_package_link.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using M = LoopbackSessionMeetings;

// Sets the keep-alive time to 600000 ms, ten minutes, far beyond the one-second minimum time of a
// run, so keep-alives stay out of the measured traffic.
FComSessionComponents componentsFor(const LoopbackSessionServer& server)
{
    FComSessionTiming timing;
    timing.keepAliveMs = 600000;
    return loopbackComponents(server, timing);
}

// One client joined to a session the server opened and holds the key of;
// without encryption the server switches client-to-client encryption off.
struct Receiver {
    // Leaves ok false on any early end, so a caller has to check it before using session, which
    // stays null when the server does not start.
    explicit Receiver(bool encrypted)
    {
        if (!server.start()) {
            return;
        }
        // The layer and the opened session must be in place before initConnection: the handshake
        // answer decides whether encryption is on, and the capability reply joins the id opened
        // here.
        layer = std::make_unique<LoopbackSessionLayer>(server, 0);
        layer->useMeetings(&meetings);
        layer->answerHandshake("1", encrypted ? "" : "kmo.server.semiencryption=true;");
        const int id = meetings.openSession(L"pw");
        const Bytes key = server.signerPublicKey();
        FSessionSettings settings;
        session = new FComSessionTestDriver(nullptr, settings, sessionTransporter(server.port()),
                                            TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                            componentsFor(server));
        FComSessionTestDriver* raw = session.get();
        // The handler is stored in the very driver it points to, so it takes the bare pointer
        // rather than another reference. Joining from here means the join goes out only once the
        // handshake has been answered.
        raw->onCapabilityReply = [raw, id](FComSession::CapabilityHandshakeReplyArg&) {
            raw->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr);
        };
        // The session number set next, 12345, lies in the one range listed here, 10000-99999,
        // whose host is the loopback address.
        raw->ServerList(L"10000-99999:127.0.0.1\r\n");
        raw->setSessionNumber(L"12345");
        // The last test compares the encryption state reached with the one asked for, so a run
        // listed as plain cannot measure encrypted data, or the other way round.
        ok = raw->initConnection() && raw->waitForCount("Hook:onSessionJoined", 1, 60000) &&
             raw->UseClient2ClientEncryption() == encrypted;
    }
    ~Receiver()
    {
        // The session is null when the server did not start. Otherwise it is disconnected and
        // given up to 20 seconds to report state 2 before it is released, while layer, meetings
        // and server still exist.
        if (session) {
            session->disconnectServer();
            session->waitForRecord("Event:StateChange 2", 20000);
        }
        session = nullptr;
        layer.reset();
    }

    // Members are destroyed in reverse order, so server and meetings outlive the layer, which was
    // given both.
    LoopbackSessionServer server;
    LoopbackSessionMeetings meetings;
    std::unique_ptr<LoopbackSessionLayer> layer;
    FReference<FComSessionTestDriver> session;
    bool ok = false;
};

// Sender and channel name the FIFO: pushData and takeReceived must use the same pair, or the
// reading loop would wait for bytes that went elsewhere.
constexpr int Sender = 7;
constexpr int Channel = 3;

// Each round pushes one block and reads until it is wholly out, so one block at a time is under
// way. The first argument is the block size, the second switches encryption on.
void BM_SessionData(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    Receiver receiver(encrypted);
    if (!receiver.ok) {
        state.SkipWithError("no session");
        return;
    }
    const M::Bytes data(size, 0x5a);
    M::DataScript script;
    script.sender = Sender;
    script.channel = Channel;
    script.encrypted = encrypted;
    for (auto _ : state) {
        // Going on after a push of nothing would leave the loop below waiting for bytes that never
        // come.
        if (receiver.meetings.pushData(0, data, script) == 0) {
            state.SkipWithError("not pushed");
            return;
        }
        size_t got = 0;
        // A block may come out in several pieces, so bytes are counted, not calls. An empty piece
        // adds zero and only gives up the processor.
        while (got < size) {
            const std::string piece = receiver.session->takeReceived(Sender, Channel);
            if (piece.empty()) {
                std::this_thread::yield();
            }
            got += piece.size();
        }
        // The driver's record of each notification is no part of the path.
        receiver.session->clearRecords();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
// Three sizes times two modes give six runs. Real time is used because the receiving work is not
// confined to this thread, whose processor time alone would miss it.
BENCHMARK(BM_SessionData)
    ->ArgsProduct({{1024, 65536, 1 << 20}, {0, 1}})
    ->UseRealTime()
    ->MinTime(1.0);

// The same bytes as bare packages from the server through the package link.
void BM_PackageLinkData(benchmark::State& state)
{
    LoopbackSessionServer server;
    if (!server.start()) {
        state.SkipWithError("no server");
        return;
    }
    LoopbackPackageLink link;
    if (!link.connect(server)) {
        state.SkipWithError("no link");
        return;
    }
    const Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
    // Counts packages over all rounds, since link.received is never set back here: in the third
    // round the loop waits for 3.
    int n = 0;
    for (auto _ : state) {
        server.sendData(payload);
        ++n;
        while (link.received.load() < n) {
            std::this_thread::yield();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(n) * state.range(0));
}
BENCHMARK(BM_PackageLinkData)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);

// OpenSSL decrypting the same bytes in the streams' mode.
void BM_OpenSslAesEcbDecrypt(benchmark::State& state)
{
    // Adds 4 bytes and rounds up to whole 16-byte AES blocks: 1024 becomes 1043 / 16 = 65 blocks,
    // or 1040 bytes.
    const size_t size = (static_cast<size_t>(state.range(0)) + 4 + 15) / 16 * 16;
    const std::vector<unsigned char> in(size, 0x5a);
    std::vector<unsigned char> out(size + 16);
    unsigned char key[32] = {1, 2, 3};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key, nullptr);
        // The input is filler without valid padding, so with padding on the final call would
        // reject it. With padding off the input must be whole blocks, which the rounding above
        // ensures.
        EVP_CIPHER_CTX_set_padding(context, 0);
        int length = 0;
        EVP_DecryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
        int tail = 0;
        EVP_DecryptFinal_ex(context, out.data() + length, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    // Counts the bytes asked for, not the rounded size, so the rate refers to the same data as the
    // other runs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslAesEcbDecrypt)->Arg(1024)->Arg(65536)->Arg(1 << 20);

void printRatios(const FBench::RatioReporter& r)
{
    std::printf("\nChannel data into the FIFOs and out, as a ratio of time (above 1: the session path costs more)\n");
    // These sizes must be among the registered ones, as the run names are built from them. A ratio
    // that is not available, for instance because a filter left a run out, prints as a dash.
    for (long size : {1024L, 65536L, 1L << 20}) {
        const std::string plain = "BM_SessionData/" + std::to_string(size) + "/0";
        const std::string encrypted = "BM_SessionData/" + std::to_string(size) + "/1";
        const auto link = r.ratio(plain, FBench::runName("BM_PackageLinkData", size));
        const auto linkEncrypted = r.ratio(encrypted, FBench::runName("BM_PackageLinkData", size));
        const auto aes = r.ratio(encrypted, FBench::runName("BM_OpenSslAesEcbDecrypt", size));
        std::printf("  %7ld B: plain / bare packages %s, encrypted / bare packages %s, encrypted / OpenSSL AES %s\n",
                    size, link ? std::to_string(*link).c_str() : "-",
                    linkEncrypted ? std::to_string(*linkEncrypted).c_str() : "-",
                    aes ? std::to_string(*aes).c_str() : "-");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
