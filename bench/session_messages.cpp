// The session's message path over the real packager and the loopback server:
// "Echo" round trips, and one-way messages of 0 B, 1 KB, 64 KB and 1 MB that
// the server sends back (sendMessage, the link, the server, the link again,
// processMessage), with a memory log book and with none. Side by side: the
// same payloads as bare packages through the package link, and pugixml
// parsing the same headers.

#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionServer.h"
#include "FLogMem.h"
#include "LoopbackSessionComponents.h"
#include "bench_ratio.h"
#include "loopback_package_link.h"
#include "QuietPackagerListener.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

FComSessionComponents componentsFor(const LoopbackSessionServer& server)
{
    FComSessionTiming timing;
    timing.keepAliveMs = 3600u * 1000u;
    return loopbackComponents(server, timing);
}

struct SessionLink {
    LoopbackSessionServer server;
    std::unique_ptr<LoopbackSessionLayer> layer;
    FReference<FComSessionTestDriver> session;
    bool ok = false;

    explicit SessionLink(bool echo, bool logBook)
    {
        if (!server.start()) {
            return;
        }
        server.setEcho(echo);
        if (!echo) {
            layer = std::make_unique<LoopbackSessionLayer>(server);
        }
        const Bytes key = server.signerPublicKey();
        FSessionSettings settings;
        session = new FComSessionTestDriver(nullptr, settings, sessionTransporter(server.port()),
                                            TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                            componentsFor(server));
        if (logBook) {
            session->attachLogBook(FRef<FLogBook>(new FLogBookMem(2000000)));
        }
        // As a found server is connected: from 4 up to the offline state.
        session->updateState(FComSession::StateConnecting);
        ok = session->Packager()->connect(L"127.0.0.1") == 1 &&
             session->waitForRecord("Call:onPackagerConnected", 20000) &&
             session->State() == FComSession::StateOffline;
        // The echoing server returns the capability handshake: let it pass
        // before anything is counted.
        if (ok && echo) {
            ok = session->waitForRecord("Hook:onMessageProcessed 0 false", 20000);
        }
        session->clearRecords();
    }
};

FMStr<wchar_t> wide(const std::string& text)
{
    FMStr<wchar_t> out;
    for (char c : text) {
        const wchar_t w = static_cast<unsigned char>(c);
        out.append(&w, 1);
    }
    return out;
}

const std::string Header = "<SessionData><iSourceClientId>7</iSourceClientId><iChannelId>3</iChannelId>"
                           "<iDataLen>1024</iDataLen></SessionData>";

void BM_SessionEcho(benchmark::State& state)
{
    SessionLink link(false, false);
    if (!link.ok) {
        state.SkipWithError("no link");
        return;
    }
    size_t n = 0;
    for (auto _ : state) {
        link.session->sendEcho(static_cast<int>(++n));
        link.session->waitForCount("Event:EchoReplyReceived " + std::to_string(n), 1, 20000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SessionEcho)->UseRealTime()->Iterations(2000);

void BM_SessionOneWay(benchmark::State& state)
{
    SessionLink link(true, state.range(1) != 0);
    if (!link.ok) {
        state.SkipWithError("no link");
        return;
    }
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    FMStr<wchar_t> header = wide(Header);
    size_t n = 0;
    for (auto _ : state) {
        link.session->sendMessage(header, content.data(), static_cast<unsigned int>(content.size()));
        ++n;
        // The echoed data message comes back as the server's own, which the
        // session takes.
        link.session->waitForCount("Hook:onMessageProcessed 0 true", n, 20000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SessionOneWay)
    ->ArgsProduct({{0, 1024, 65536, 1 << 20}, {0, 1}})
    ->UseRealTime()
    ->Iterations(200);

// The same payloads as bare packages: the packager and the echoing server.
void BM_PackageLink(benchmark::State& state)
{
    LoopbackSessionServer server;
    if (!server.start()) {
        state.SkipWithError("no server");
        return;
    }
    server.setEcho(true);
    LoopbackPackageLink link;
    if (!link.connect(server)) {
        state.SkipWithError("no link");
        return;
    }
    // Frame-sized payloads: the header and the content, as the session sends them.
    const std::string payload = Header + std::string(static_cast<size_t>(state.range(0)), 'x');
    int n = 0;
    for (auto _ : state) {
        link.packager().sendPackage(payload.data(), static_cast<long>(payload.size()), 0);
        ++n;
        while (link.received.load() < n) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_PackageLink)->Arg(0)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()->Iterations(200);

void BM_PugixmlHeader(benchmark::State& state)
{
    for (auto _ : state) {
        pugi::xml_document document;
        document.load_buffer(Header.data(), Header.size());
        benchmark::DoNotOptimize(document.first_child().name());
    }
}
BENCHMARK(BM_PugixmlHeader);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio session message / bare package (time; above 1 means the session path costs more)\n");
        for (long size : {0L, 1024L, 65536L, 1L << 20}) {
            for (long book : {0L, 1L}) {
                const auto ratio = r.ratio("BM_SessionOneWay/" + std::to_string(size) + "/" + std::to_string(book),
                                           FBench::runName("BM_PackageLink", size));
                if (ratio) {
                    std::printf("  %7ld B, %s log book: %.2f\n", size, book ? "memory" : "no", *ratio);
                }
            }
        }
        const auto echo = r.time("BM_SessionEcho");
        const auto pugi = r.time("BM_PugixmlHeader");
        if (echo && pugi && *pugi > 0) {
            std::printf("Ratio echo round trip / pugixml parse of one header: %.1f\n", *echo / *pugi);
        }
    });
}
