// The clipboard exchange: the container with its zlib block for 1 MB of
// HTML beside zlib's compress2 alone on the same bytes; and 10 MB read by
// "xclip -o" from our selection owner beside the same read from an
// "xclip -i" owner, on a private Xvfb.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <random>

#include "FClipboardContainer.h"
#include "FX11Clipboard.h"
#include "PeerProcess.h"
#include "Tal_system_pasteboard.h"
#include "XClients.h"
#include "XvfbSession.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// HTML as a page copied from a browser gives it: markup around varied words.
std::string html(size_t size)
{
    // The list has twelve entries and the loop below picks with random() % 12, so a word added or
    // removed must change that number too.
    static const char* const words[] = {"remote", "session", "clipboard", "display", "meeting", "viewer",
                                        "keyboard", "window", "screen", "share", "control", "support"};
    // The seed is fixed, so the same size gives the same text in each call and both compressors
    // get identical bytes.
    std::mt19937 random(7);
    std::string out = "<html><body>";
    while (out.size() < size) {
        out += "<p class=\"c" + std::to_string(random() % 16) + "\">";
        for (int i = 0; i < 12; ++i) {
            out += words[random() % 12];
            out += ' ';
        }
        out += "<b>" + std::to_string(random()) + "</b></p>\n";
    }
    // The loop stops at size or a little past it. Cutting to size - 14 leaves room for the 14
    // closing characters, so 1048576 becomes 1048562 + 14. A size under 14 would wrap the
    // subtraction.
    out.resize(size - 14);
    return out + "</body></html>";
}

void BM_Clipboard_Container_1MB_HTML(benchmark::State& state)
{
    const std::vector<FClipboardPart> parts = {
        FClipboardPart{FClipboardFormatHtml, FClipboardNameHtml, 0, html(1 << 20)}};
    for (auto _ : state) {
        // A fresh block per round puts its allocation inside the measured time, while the
        // compress2 case reuses one buffer.
        TFBinary<unsigned char> block;
        if (!writeClipboardContainer(parts, block)) {
            state.SkipWithError("container not written");
            return;
        }
        benchmark::DoNotOptimize(block.Data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}

void BM_Zlib_Compress2_1MB_HTML(benchmark::State& state)
{
    const std::string text = html(1 << 20);
    std::vector<unsigned char> out(compressBound(text.size()));
    for (auto _ : state) {
        // compress2 reads the buffer's capacity from length and overwrites it with the compressed
        // size, so it is set again each round. Otherwise the second call would be told of a buffer
        // only as large as the first result.
        uLongf length = out.size();
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}

// Members are built in the order declared, so session and dir exist before xclip takes them. The
// constructor body, which starts the display, runs after that.
struct Desktop {
    Desktop()
    {
        unsetProxyEnvironment();
        // The selection owner needs a running display, so && tries it only after the session has
        // started. A null clipboard leaves ready false.
        ready = session.start(XvfbSession::Layout::Single, false) && (clipboard = FX11Clipboard::start(session.display()));
    }
    XvfbSession session;
    std::shared_ptr<FX11Clipboard> clipboard;
    TempDir dir{"kmo-bench-clipboard"};
    Xclip xclip{session, dir.path()};
    bool ready = false;
};

// The display starts at the first call and is shared by both 10 MB cases and their repeated runs.
// A failed start is remembered too, and each case then skips itself.
Desktop& desktop()
{
    static Desktop instance;
    return instance;
}

const std::string& tenMegabytes()
{
    static const std::string text = html(10 << 20);
    return text;
}

void readWithXclip(benchmark::State& state, Desktop& d)
{
    for (auto _ : state) {
        const std::optional<std::string> read = d.xclip.reads("text/html");
        // Only presence and length are compared, which catches a transfer that was cut short
        // without adding a comparison of 10 MB to each round.
        if (!read || read->size() != tenMegabytes().size()) {
            state.SkipWithError("xclip did not read it all");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tenMegabytes().size()));
}

// The container is written and offered once, before the loop, so the reads alone are timed. The
// pasteboard object stays in scope until the last read is done.
void BM_Clipboard_XclipReadsOurOwner_10MB(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Tal::system_pasteboard pasteboard(d.clipboard);
    FRef<TFBinary<unsigned char>> block(new TFBinary<unsigned char>());
    writeClipboardContainer({FClipboardPart{FClipboardFormatHtml, FClipboardNameHtml, 0, tenMegabytes()}}, *block);
    pasteboard.writeDataToPasteboard(block);
    readWithXclip(state, d);
}

// Both cases use one display, so this one first makes xclip the owner and then runs the same read
// loop.
void BM_Clipboard_XclipReadsXclipOwner_10MB(benchmark::State& state)
{
    Desktop& d = desktop();
    if (!d.ready) {
        state.SkipWithError("no Xvfb");
        return;
    }
    if (!d.xclip.owns(tenMegabytes(), "text/html")) {
        state.SkipWithError("xclip did not take the clipboard");
        return;
    }
    readWithXclip(state, d);
}

BENCHMARK(BM_Clipboard_Container_1MB_HTML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Compress2_1MB_HTML)->Unit(benchmark::kMillisecond);
// The reading happens in an xclip process, which this thread's CPU time would miss, so wall time
// is used.
BENCHMARK(BM_Clipboard_XclipReadsOurOwner_10MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clipboard_XclipReadsXclipOwner_10MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nRatio of times (above 1 means ours is slower)\n");
    // The names must match the registered functions. A ratio that cannot be had, as when a filter
    // left one case out, drops its line; 30 ms against 20 ms would print 1.500.
    if (const auto r = times.ratio("BM_Clipboard_Container_1MB_HTML", "BM_Zlib_Compress2_1MB_HTML")) {
        std::printf("  container + zlib vs compress2, 1 MB HTML   %8.3f\n", *r);
    }
    if (const auto r = times.ratio("BM_Clipboard_XclipReadsOurOwner_10MB", "BM_Clipboard_XclipReadsXclipOwner_10MB")) {
        std::printf("  xclip -o from our owner vs xclip owner, 10 MB %8.3f\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
