// The time from a client's construction to its online state (40), for the
// 2nd to the 20th client of one session against the loopback session server
// over loopback TCP, with client-to-client encryption (each joiner's key
// relayed by every member already in) and without it (the server's
// semi-encryption); beside it the RSA work those joins hold, done by OpenSSL's
// libcrypto through EVP: per joiner one 1024-bit key pair and one private
// decryption, and one public encryption for each answered request.

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/PeerProcess.h"
#include "FComPackager.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Clients = 20;

FComSessionComponents componentsFor(const LoopbackSessionServer& server)
{
    FComSessionTiming timing;
    timing.keepAliveMs = 600000;
    return loopbackComponents(server, timing);
}

// One session of 20 clients; the creator opens it, outside the clock.
class Meeting {
public:
    explicit Meeting(bool encrypted) : m_caps(encrypted ? "" : "kmo.server.semiencryption=true;") {}
    ~Meeting()
    {
        m_clients.clear();
        m_layers.clear();
    }

    bool start() { return m_server.start(); }

    // A new client that joins sessionId (0: opens one) as soon as the
    // server answered its handshake; false when it never gets online.
    bool addClient(int sessionId, double& seconds)
    {
        const size_t link = m_layers.size();
        m_layers.push_back(std::make_unique<LoopbackSessionLayer>(m_server, link));
        m_layers.back()->useMeetings(&m_meetings);
        m_layers.back()->answerHandshake("1", m_caps);
        const Bytes key = m_server.signerPublicKey();
        FSessionSettings settings;
        const Clock::time_point start = Clock::now();
        FReference<FComSessionTestDriver> session =
            new FComSessionTestDriver(nullptr, settings, sessionTransporter(m_server.port()),
                                      TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                      componentsFor(m_server));
        FComSessionTestDriver* raw = session.get();
        raw->onCapabilityReply = [raw, sessionId](FComSession::CapabilityHandshakeReplyArg&) {
            if (sessionId == 0) {
                raw->open(L"4.1", L"3.30.0001", Clients, L"pw", L"", L"", 0, L"creator", L"", L"");
            } else {
                raw->join(sessionId, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr);
            }
        };
        raw->ServerList(L"10000-99999:127.0.0.1\r\n");
        raw->setSessionNumber(L"12345");
        if (!raw->initConnection() || !raw->waitForRecord("Event:StateChange 40", 60000)) {
            return false;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m_clients.push_back(session);
        return true;
    }

    int sessionId() const
    {
        const auto ids = m_meetings.sessionIds();
        return ids.empty() ? 0 : ids.front();
    }

private:
    const std::string m_caps;
    LoopbackSessionServer m_server;
    LoopbackSessionMeetings m_meetings;
    std::vector<std::unique_ptr<LoopbackSessionLayer>> m_layers;
    std::deque<FReference<FComSessionTestDriver>> m_clients;
};

void BM_SessionJoin(benchmark::State& state)
{
    const bool encrypted = state.range(0) != 0;
    for (auto _ : state) {
        Meeting meeting(encrypted);
        double seconds = 0;
        if (!meeting.start() || !meeting.addClient(0, seconds)) {
            state.SkipWithError("no creator");
            return;
        }
        const int id = meeting.sessionId();
        double total = 0;
        for (int client = 2; client <= Clients; ++client) {
            if (!meeting.addClient(id, seconds)) {
                state.SkipWithError("a joiner never got online");
                return;
            }
            total += seconds;
        }
        state.SetIterationTime(total);
    }
}
BENCHMARK(BM_SessionJoin)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The RSA work of joins 2 to 20 of one session, through libcrypto.
void BM_OpenSslJoinRsa(benchmark::State& state)
{
    unsigned char key[32] = {1, 2, 3};
    for (auto _ : state) {
        for (int client = 2; client <= Clients; ++client) {
            EVP_PKEY* pair = EVP_RSA_gen(1024);
            if (pair == nullptr) {
                state.SkipWithError("no key pair");
                return;
            }
            EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(pair, nullptr);
            EVP_PKEY_encrypt_init(enc);
            EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_OAEP_PADDING);
            unsigned char wrapped[128];
            size_t wrappedLength = 0;
            // Every member already in answers the joiner's request.
            for (int holder = 1; holder < client; ++holder) {
                wrappedLength = sizeof wrapped;
                if (EVP_PKEY_encrypt(enc, wrapped, &wrappedLength, key, sizeof key) <= 0) {
                    state.SkipWithError("encryption failed");
                    return;
                }
            }
            EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(pair, nullptr);
            EVP_PKEY_decrypt_init(dec);
            EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_OAEP_PADDING);
            unsigned char plain[128];
            size_t plainLength = sizeof plain;
            if (EVP_PKEY_decrypt(dec, plain, &plainLength, wrapped, wrappedLength) <= 0 || plainLength != sizeof key) {
                state.SkipWithError("decryption failed");
                return;
            }
            benchmark::DoNotOptimize(plain);
            EVP_PKEY_CTX_free(dec);
            EVP_PKEY_CTX_free(enc);
            EVP_PKEY_free(pair);
        }
    }
}
BENCHMARK(BM_OpenSslJoinRsa)->Iterations(5)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& reporter)
{
    std::printf("\nJoins 2 to 20 of one session (construction to online), as a ratio\n");
    const auto with = reporter.ratio("BM_SessionJoin/1", "BM_OpenSslJoinRsa");
    const auto without = reporter.ratio("BM_SessionJoin/0", "BM_OpenSslJoinRsa");
    std::printf("%-60s %10s\n", "with client-to-client encryption, to OpenSSL's RSA work",
                with ? std::to_string(*with).c_str() : "-");
    std::printf("%-60s %10s\n", "without (semi-encryption), to OpenSSL's RSA work",
                without ? std::to_string(*without).c_str() : "-");
    const auto a = reporter.time("BM_SessionJoin/1");
    const auto b = reporter.time("BM_SessionJoin/0");
    if (a && b) {
        std::printf("%-60s %10.2f / %.2f ms\n", "mean per join, with / without", *a / (Clients - 1),
                    *b / (Clients - 1));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsetProxyEnvironment();
    return FBench::runBenchmarks(argc, argv, printRatios);
}
