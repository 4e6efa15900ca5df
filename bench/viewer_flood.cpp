// A conference viewer fed what a hostile sharer may write, beside the same
// viewer fed as many real screen updates:
// - hostile: 20,000 distinct slot names of 2 KB (half with a valid block
//   header and a picture that does not decode, half refused) and 1,000 slots
//   of 80 bytes, each announcing another screen size;
// - real: 21,000 block pictures of a 1920 × 1080 desktop in two-block steps,
//   as the sharer's compressor made them.
// A flush follows every slot, as the session reports one per update. Each
// run prints what the viewer holds halfway and at the end (slot names and
// bytes kept for a recording, block entries, canvases made): flat means the
// end equals the halfway figures. Target: the hostile feed within twice the
// time of the real one.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "OffscreenRenderer.h"
#include "ScriptedGrabber.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kNames = 20000;
constexpr int kSizeChanges = 1000;
constexpr int kUpdates = kNames + kSizeChanges;

struct Slot {
    FGStr<wchar_t> name;
    FRef<TFBinary<unsigned char>> value;
};

struct Feed {
    std::vector<Slot> first;  // the full picture a viewer starts from
    std::vector<Slot> steps;  // block pictures of two-block changes, to be renumbered
};

const Feed& realFeed()
{
    static const Feed feed = [] {
        Feed f;
        FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 9));
        FEngineConferenceCompressor c(FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>(), 256, 256,
                                      0);
        c.ColorMode(FEngineImageColorMode32);
        const FEngineSlotMap out = c.getDataForSlots();
        for (long i = 0; i < out.getCount(); ++i)
            f.first.push_back({out[i].key, out[i].value});
        for (int round = 1; round <= 100; ++round) {
            const uint32_t colour = 0x00200000u + static_cast<uint32_t>(round % 200) * 0x10101u;
            grabber->fillRect(FWinRect(300 + round % 40, 300, 340 + round % 40, 310), colour);
            grabber->fillRect(FWinRect(1300, 700 + round % 40, 1330, 712 + round % 40), colour ^ 0x00FFFFFFu);
            const FEngineSlotMap step = c.getDataForSlots();
            for (long i = 0; i < step.getCount(); ++i) {
                if (std::wcsncmp(step[i].key.c_str(), L"IMG:", 4) == 0 &&
                    step[i].value->Size() > FEngineConferenceHeader::kSize)
                    f.steps.push_back({step[i].key, step[i].value});
            }
        }
        return f;
    }();
    return feed;
}

// A copy of an image slot as batch and generation n, the last of its batch.
FRef<TFBinary<unsigned char>> renumbered(const TFBinary<unsigned char>& slot, int n)
{
    FRef<TFBinary<unsigned char>> out = fMakeBytes(slot.Data(), slot.Size());
    FEngineConferenceHeader h;
    h.read(out->Data());
    h.batch = n;
    h.generation = n;
    h.lastInBatch = 1;
    h.write(out->Data());
    return out;
}

FRef<TFBinary<unsigned char>> headerSlot(int batch, int width, int height, int column, int row, long size)
{
    FEngineConferenceHeader h;
    h.pictureType = FEngineConferenceHeader::PicturePng;
    h.screenWidth = width;
    h.screenHeight = height;
    h.block = FWinRect(column * 256, row * 256, std::min(column * 256 + 255, width - 1),
                       std::min(row * 256 + 255, height - 1));
    h.generation = batch;
    h.batch = batch;
    h.lastInBatch = 1;
    h.colorMode = 32;
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    std::vector<unsigned char> bytes(static_cast<size_t>(size), static_cast<unsigned char>(batch));
    h.write(bytes.data());
    out->assign(bytes.data(), size);
    return out;
}

struct Held {
    long names = 0, bytes = 0, blocks = 0;
};

Held heldBy(FEngineConferenceDecompressor& viewer)
{
    return Held{viewer.heldSlots(), viewer.heldSlotBytes(), viewer.blockEntries()};
}

void report(benchmark::State& state, const Held& half, const Held& end, OffscreenRenderer& renderer)
{
    state.counters["names_half"] = static_cast<double>(half.names);
    state.counters["names_end"] = static_cast<double>(end.names);
    state.counters["KiB_half"] = static_cast<double>(half.bytes) / 1024.0;
    state.counters["KiB_end"] = static_cast<double>(end.bytes) / 1024.0;
    state.counters["blocks_end"] = static_cast<double>(end.blocks);
    state.counters["canvases"] = static_cast<double>(renderer.calls("Initialize"));
}

template <class Put>
void run(benchmark::State& state, Put put)
{
    const Feed& feed = realFeed();
    for (auto _ : state) {
        state.PauseTiming();
        FRef<OffscreenRenderer> renderer(new OffscreenRenderer);
        auto* viewer = new FEngineConferenceDecompressor(FRef<FEngineImageRenderer>(renderer));
        for (const Slot& s : feed.first)
            viewer->putSlotData(s.name, s.value);
        viewer->forceRender(false);
        state.ResumeTiming();
        Held half;
        for (int k = 0; k < kUpdates; ++k) {
            put(*viewer, k);
            viewer->forceRender(false);
            if (k == kUpdates / 2)
                half = heldBy(*viewer);
        }
        state.PauseTiming();
        report(state, half, heldBy(*viewer), *renderer);
        delete viewer;
        state.ResumeTiming();
    }
}

void BM_ViewerFlood_Hostile(benchmark::State& state)
{
    run(state, [](FEngineConferenceDecompressor& viewer, int k) {
        const int batch = 1000 + k;
        if (k % 21 == 20) {
            // Another screen size, every 21st slot.
            const bool wide = (k / 21) % 2 == 0;
            viewer.putSlotData(FGStr<wchar_t>(L"IMG:0:0:0"),
                               headerSlot(batch, wide ? 2560 : kWidth, wide ? 1440 : kHeight, 0, 0, 80));
        } else if (k % 2 == 0) {
            const std::wstring name = L"IMG:" + std::to_wstring(k);  // a name never used before
            viewer.putSlotData(FGStr<wchar_t>(name.c_str()), headerSlot(batch, kWidth, kHeight, k % 8, k / 8 % 5, 2048));
        } else {
            const std::wstring name = L"X" + std::to_wstring(k);
            FRef<TFBinary<unsigned char>> junk(new TFBinary<unsigned char>());
            std::vector<unsigned char> bytes(2048, 0);  // a screen of no size: refused
            junk->assign(bytes.data(), 2048);
            viewer.putSlotData(FGStr<wchar_t>(name.c_str()), junk);
        }
    });
}

void BM_ViewerFlood_Real(benchmark::State& state)
{
    const Feed& feed = realFeed();
    run(state, [&feed](FEngineConferenceDecompressor& viewer, int k) {
        const Slot& s = feed.steps[static_cast<size_t>(k) % feed.steps.size()];
        viewer.putSlotData(s.name, renumbered(*s.value, 1000 + k));
    });
}

}  // namespace

BENCHMARK(BM_ViewerFlood_Hostile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ViewerFlood_Real)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio hostile/real (time; target in brackets)\n");
        const auto ratio = r.ratio("BM_ViewerFlood_Hostile", "BM_ViewerFlood_Real");
        std::printf("  %-58s %6s  [<= 2.0]\n", "20,000 names and 1,000 size changes vs 21,000 updates",
                    ratio ? std::to_string(*ratio).substr(0, 5).c_str() : "n/a");
        std::printf("\nHeld by the viewer, halfway -> end (flat: equal)\n");
        for (const char* name : {"BM_ViewerFlood_Hostile", "BM_ViewerFlood_Real"}) {
            const auto value = [&](const char* key) { return r.counter(name, key).value_or(-1); };
            std::printf("  %-24s names %.0f -> %.0f, KiB %.1f -> %.1f, blocks %.0f, canvases %.0f\n", name,
                        value("names_half"), value("names_end"), value("KiB_half"), value("KiB_end"),
                        value("blocks_end"), value("canvases"));
        }
    });
}
