// The screen codecs against the public libraries doing the same work:
// - a conference step with 2 of 40 blocks changed (modes 32 and 16) against
//   libpng (mode 32) and libjpeg-turbo (mode 16) encoding the same blocks
//   straight from the same pixels;
// - a full-screen change in mode 16 against libjpeg-turbo encoding all 40 blocks;
// - the simple codec's GetNextFrame against zlib's compress of the same
//   difference bytes (both take the same grab first);
// - the decompressor's render pass of a full picture against libpng decoding
//   the same blocks.

#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"
#include "OffscreenRenderer.h"
#include "ScriptedGrabber.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Small changes inside two blocks: a line of text-like marks in each.
void changeTwoBlocks(ScriptedGrabber& g, int round)
{
    const uint32_t colour = 0x00200000u + static_cast<uint32_t>(round % 200) * 0x10101u;
    g.fillRect(FWinRect(300 + round % 40, 300, 340 + round % 40, 310), colour);
    g.fillRect(FWinRect(1300, 700 + round % 40, 1330, 712 + round % 40), colour ^ 0x00FFFFFFu);
}

std::vector<unsigned char> rgbBlock(const std::vector<uint32_t>& screen, int bx, int by)
{
    std::vector<unsigned char> out;
    out.reserve(256 * 256 * 3);
    for (int y = by * 256; y < std::min(by * 256 + 256, kHeight); ++y)
        for (int x = bx * 256; x < std::min(bx * 256 + 256, kWidth); ++x) {
            const uint32_t p = screen[static_cast<size_t>(y) * kWidth + x];
            out.push_back(static_cast<unsigned char>(p >> 16));
            out.push_back(static_cast<unsigned char>(p >> 8));
            out.push_back(static_cast<unsigned char>(p));
        }
    return out;
}

size_t pngEncode(const std::vector<unsigned char>& rgb, int w, int h)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<unsigned char> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
    return size;
}

size_t jpegEncode(tjhandle tj, const std::vector<unsigned char>& rgb, int w, int h, int quality)
{
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buffer, &size, TJSAMP_420, quality, 0);
    tjFree(buffer);
    return size;
}

void BM_ConferenceStep_Ours(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 5));
    FEngineConferenceCompressor c(FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>(), 256, 256, 0);
    c.ColorMode(static_cast<FEngineImageColorMode>(mode));
    c.getDataForSlots();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        changeTwoBlocks(*grabber, ++round);
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.getDataForSlots());
    }
}

void BM_ConferenceStep_Library(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 5));
    tjhandle tj = tjInitCompress();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        changeTwoBlocks(*grabber, ++round);
        const std::vector<uint32_t> screen = grabber->screen();
        state.ResumeTiming();
        for (auto [bx, by] : {std::pair<int, int>(1, 1), std::pair<int, int>(5, 2)}) {
            const auto rgb = rgbBlock(screen, bx, by);
            benchmark::DoNotOptimize(mode == 32 ? pngEncode(rgb, 256, 256) : jpegEncode(tj, rgb, 256, 256, 70));
        }
    }
    tjDestroy(tj);
}

void BM_ConferenceFullScreen_Ours(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 6));
    FEngineConferenceCompressor c(FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>(), 256, 256, 0);
    c.ColorMode(FEngineImageColorMode16);
    for (auto _ : state) {
        state.PauseTiming();
        c.setMonitorByExternalId(1);  // every block a new base picture
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.getDataForSlots());
    }
}

void BM_ConferenceFullScreen_Library(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 6));
    const std::vector<uint32_t> screen = grabber->screen();
    tjhandle tj = tjInitCompress();
    for (auto _ : state) {
        for (int by = 0; by < 5; ++by)
            for (int bx = 0; bx < 8; ++bx) {
                const int w = std::min(256, kWidth - bx * 256), h = std::min(256, kHeight - by * 256);
                benchmark::DoNotOptimize(jpegEncode(tj, rgbBlock(screen, bx, by), w, h, 70));
            }
    }
    tjDestroy(tj);
}

void BM_SimpleFrame_Ours(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 7));
    FEngineSimpleCompressor c{FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>()};
    c.GetNextFrame();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        changeTwoBlocks(*grabber, ++round);
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.GetNextFrame());
    }
}

void BM_SimpleFrame_Zlib(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 7));
    FWinRect all(0, 0, kWidth - 1, kHeight - 1);
    FRef<TFBinary<unsigned char>> diff, full;
    unsigned int stride = 0;
    grabber->getFrameData(all, diff, full, stride, true, false, false);
    std::vector<unsigned char> out;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        changeTwoBlocks(*grabber, ++round);
        state.ResumeTiming();
        FWinRect r = grabber->getChangedRectangleBounds();
        grabber->getFrameData(r, diff, full, stride, true, false, false);
        uLongf room = compressBound(static_cast<uLong>(diff->Size()));
        out.resize(room);
        compress(out.data(), &room, diff->Data(), static_cast<uLong>(diff->Size()));
        benchmark::DoNotOptimize(room);
    }
}

struct Picture {
    std::vector<std::pair<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>>> slots;
};

Picture fullPicture()
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 8));
    FEngineConferenceCompressor c(FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>(), 256, 256, 0);
    c.ColorMode(FEngineImageColorMode32);
    Picture p;
    const FEngineSlotMap out = c.getDataForSlots();
    for (long i = 0; i < out.getCount(); ++i)
        p.slots.emplace_back(out[i].key, out[i].value);
    return p;
}

void BM_RenderPass_Ours(benchmark::State& state)
{
    const Picture picture = fullPicture();
    for (auto _ : state) {
        state.PauseTiming();
        FRef<OffscreenRenderer> renderer(new OffscreenRenderer);
        renderer->Initialize(kWidth, kHeight, FEngineImageColorMode32);
        auto* viewer = new FEngineConferenceDecompressor(FRef<FEngineImageRenderer>(renderer));
        state.ResumeTiming();
        for (const auto& s : picture.slots)
            viewer->putSlotData(s.first, s.second);  // "IMGCOUNTER" among them draws the pass
        state.PauseTiming();
        delete viewer;
        state.ResumeTiming();
    }
}

void BM_RenderPass_Libpng(benchmark::State& state)
{
    const Picture picture = fullPicture();
    std::vector<unsigned char> rgb(256 * 256 * 3);
    for (auto _ : state) {
        for (const auto& s : picture.slots) {
            if (std::wcsncmp(s.first.c_str(), L"IMG:", 4) != 0)
                continue;
            png_image image;
            std::memset(&image, 0, sizeof image);
            image.version = PNG_IMAGE_VERSION;
            png_image_begin_read_from_memory(&image, s.second->Data() + 56, static_cast<size_t>(s.second->Size() - 56));
            image.format = PNG_FORMAT_RGB;
            png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
            benchmark::DoNotOptimize(rgb.data());
        }
    }
}

}  // namespace

BENCHMARK(BM_ConferenceStep_Ours)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConferenceStep_Library)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConferenceFullScreen_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConferenceFullScreen_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleFrame_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleFrame_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPass_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPass_Libpng)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        struct Pair {
            const char* label;
            std::string ours, theirs;
            double target;
        } pairs[] = {
            {"conference step, 2 of 40 blocks, mode 32 vs libpng", "BM_ConferenceStep_Ours/32",
             "BM_ConferenceStep_Library/32", 1.5},
            {"conference step, 2 of 40 blocks, mode 16 vs libjpeg-turbo", "BM_ConferenceStep_Ours/16",
             "BM_ConferenceStep_Library/16", 1.5},
            {"conference full screen, mode 16 vs libjpeg-turbo", "BM_ConferenceFullScreen_Ours",
             "BM_ConferenceFullScreen_Library", 2.0},
            {"simple GetNextFrame vs zlib compress", "BM_SimpleFrame_Ours", "BM_SimpleFrame_Zlib", 1.1},
            {"render pass, full picture vs libpng", "BM_RenderPass_Ours", "BM_RenderPass_Libpng", 1.3},
        };
        std::printf("\nRatio ours/library (time; target in brackets)\n");
        for (const Pair& p : pairs) {
            const auto ratio = r.ratio(p.ours, p.theirs);
            std::printf("  %-58s %6s  [<= %.1f]\n", p.label, ratio ? std::to_string(*ratio).substr(0, 5).c_str() : "n/a",
                        p.target);
        }
    });
}
