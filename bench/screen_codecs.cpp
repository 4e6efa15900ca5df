// The screen codecs against the public libraries doing the same work:
// - a conference step with 2 of 40 blocks changed (modes 32 and 16) against
//   libpng (mode 32) and libjpeg-turbo (mode 16) encoding the same blocks
//   straight from the same pixels;
// - a full-screen change in mode 16 against libjpeg-turbo encoding all 40
//   blocks;
// - (no target) the mode 16 step and full screen against giflib and
//   libjpeg-turbo making the pictures the codec chooses;
// - the simple codec's GetNextFrame against zlib's compress of the same
//   difference bytes;
// - the decompressor's render pass of a full picture against libpng decoding
//   the same blocks.
// Each side starts from the same grab: the codecs take theirs from the
// grabber's report of the changes, and the library side takes the same one
// and works from its pixels, so that the ratios hold the codecs' own work
// beside the library's. The grab alone is timed as well (BM_Grab_*), to show
// what it adds to both sides.

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <map>
#include <optional>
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

// The grab a conference step takes: the changes' bounds widened to whole blocks.
FWinRect stepGrab(ScriptedGrabber& g)
{
    const FWinRect b = g.getChangedRectangleBounds();
    return FWinRect(b.left - b.left % 256, b.top - b.top % 256, std::min(b.right / 256 * 256 + 256, kWidth) - 1,
                    std::min(b.bottom / 256 * 256 + 256, kHeight) - 1);
}

// Where block (bx, by) starts in a grab's full buffer covering `grab`, and
// the buffer's row pitch in bytes: the libraries read the grabbed blue,
// green, red, unused pixels straight from there.
struct BlockView {
    const unsigned char* first;
    size_t pitch;
    int width, height;
};

BlockView blockView(const TFBinary<unsigned char>& full, const FWinRect& grab, unsigned int stride, int bx, int by)
{
    const size_t x = static_cast<size_t>(bx * 256 - grab.left), y = static_cast<size_t>(by * 256 - grab.top);
    return BlockView{full.Data() + 4 * (y * stride + x), static_cast<size_t>(stride) * 4,
                     std::min(256, kWidth - bx * 256), std::min(256, kHeight - by * 256)};
}

void pngWrite(png_structp png, png_bytep data, size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void pngFlush(png_structp) {}

// An RGB PNG at the default level, libpng taking blue, green, red and a
// filler byte per pixel itself.
size_t pngEncode(const BlockView& b)
{
    std::vector<unsigned char> out;
    out.reserve(1 << 18);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(b.width), static_cast<png_uint_32>(b.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < b.height; ++y)
        png_write_row(png, b.first + b.pitch * static_cast<size_t>(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

size_t jpegEncode(tjhandle tj, const BlockView& b, int quality)
{
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, b.first, b.width, static_cast<int>(b.pitch), b.height, TJPF_BGRX, &buffer, &size, TJSAMP_420,
                quality, 0);
    tjFree(buffer);
    return size;
}

// Each iteration: `prepare` changes the screen outside the timing, then the
// timed grab of what changed and `work` on the grabbed pixels.
template <typename Prepare, typename Work>
void timedGrabs(benchmark::State& state, ScriptedGrabber& grabber, Prepare prepare, Work work)
{
    FRef<TFBinary<unsigned char>> diff, full;
    unsigned int stride = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        diff = nullptr;
        full = nullptr;
        state.ResumeTiming();
        FWinRect grab = stepGrab(grabber);
        grabber.getFrameData(grab, diff, full, stride, true, true, true);
        work(grab, *full, stride);
    }
}

// The first grab of the whole screen, which later grabs compare against.
FRef<TFBinary<unsigned char>> wholeGrab(ScriptedGrabber& grabber, unsigned int& stride)
{
    FRef<TFBinary<unsigned char>> diff, full;
    FWinRect all(0, 0, kWidth - 1, kHeight - 1);
    grabber.getFrameData(all, diff, full, stride, true, true, true);
    return full;
}

// Two blocks changed in each round, as a step's preparation.
auto twoBlocksARound(ScriptedGrabber& grabber)
{
    return [&grabber, round = 0]() mutable { changeTwoBlocks(grabber, ++round); };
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
    unsigned int stride = 0;
    wholeGrab(*grabber, stride);
    timedGrabs(state, *grabber, twoBlocksARound(*grabber),
               [&](const FWinRect& grab, const TFBinary<unsigned char>& full, unsigned int stride) {
                   for (auto [bx, by] : {std::pair<int, int>(1, 1), std::pair<int, int>(5, 2)}) {
                       const BlockView b = blockView(full, grab, stride, bx, by);
                       benchmark::DoNotOptimize(mode == 32 ? pngEncode(b) : jpegEncode(tj, b, 70));
                   }
               });
    tjDestroy(tj);
}

// The step's grab alone, which both sides above take.
void BM_Grab_Step(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 5));
    unsigned int stride = 0;
    wholeGrab(*grabber, stride);
    timedGrabs(state, *grabber, twoBlocksARound(*grabber),
               [](const FWinRect&, const TFBinary<unsigned char>& full, unsigned int) {
                   benchmark::DoNotOptimize(full.Data());
               });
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
    tjhandle tj = tjInitCompress();
    // The whole screen reported as changed, as after a monitor switch.
    timedGrabs(state, *grabber, [&] { grabber->Invalidate(); },
               [&](const FWinRect& grab, const TFBinary<unsigned char>& full, unsigned int stride) {
                   for (int by = 0; by < 5; ++by)
                       for (int bx = 0; bx < 8; ++bx)
                           benchmark::DoNotOptimize(jpegEncode(tj, blockView(full, grab, stride, bx, by), 70));
               });
    tjDestroy(tj);
}

// The full-screen grab alone, which both sides above take.
void BM_Grab_FullScreen(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 6));
    timedGrabs(state, *grabber, [&] { grabber->Invalidate(); },
               [](const FWinRect&, const TFBinary<unsigned char>& full, unsigned int) {
                   benchmark::DoNotOptimize(full.Data());
               });
}

// The same full-screen change with the pictures the codec chooses: every
// block of at most 255 colours a GIF through giflib, the others JPEG through
// libjpeg-turbo. The colour count, palette and index bytes (what the codec's
// palette scan finds) are worked out before the clock runs, so this is the
// libraries' share of the codec's step alone.
struct GifBlock {
    std::vector<GifColorType> palette;  // padded to a power of two, at least 4
    std::vector<unsigned char> indices;
};

int gifWrite(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

size_t gifEncode(const GifBlock& b, int w, int h)
{
    std::vector<unsigned char> out;
    out.reserve(1 << 16);
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gifWrite, &error);
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(b.palette.size()), b.palette.data());
    EGifPutScreenDesc(gif, w, h, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, w, h, false, map);
    for (int y = 0; y < h; ++y)
        EGifPutLine(gif, const_cast<GifPixelType*>(b.indices.data()) + static_cast<size_t>(y) * w, w);
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return out.size();
}

// Colours in order of first appearance, or false past 255.
bool paletteOf(const BlockView& v, GifBlock& out)
{
    std::map<uint32_t, unsigned char> seen;
    std::vector<uint32_t> order;
    for (int y = 0; y < v.height; ++y)
        for (int x = 0; x < v.width; ++x) {
            uint32_t p;
            std::memcpy(&p, v.first + v.pitch * static_cast<size_t>(y) + 4 * static_cast<size_t>(x), 4);
            p &= 0x00FFFFFFu;
            auto it = seen.find(p);
            if (it == seen.end()) {
                if (order.size() == 255)
                    return false;
                it = seen.emplace(p, static_cast<unsigned char>(order.size())).first;
                order.push_back(p);
            }
            out.indices.push_back(it->second);
        }
    size_t padded = 4;
    while (padded < order.size())
        padded *= 2;
    for (uint32_t p : order)
        out.palette.push_back(GifColorType{static_cast<GifByteType>(p >> 16), static_cast<GifByteType>(p >> 8),
                                           static_cast<GifByteType>(p)});
    out.palette.resize(padded, GifColorType{0, 0, 0});
    return true;
}

void BM_ConferenceFullScreen_SameCoders(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 6));
    tjhandle tj = tjInitCompress();
    unsigned int stride = 0;
    const FRef<TFBinary<unsigned char>> first = wholeGrab(*grabber, stride);
    const FWinRect all(0, 0, kWidth - 1, kHeight - 1);
    std::vector<std::optional<GifBlock>> gifs;
    for (int by = 0; by < 5; ++by)
        for (int bx = 0; bx < 8; ++bx) {
            GifBlock b;
            gifs.push_back(paletteOf(blockView(*first, all, stride, bx, by), b) ? std::optional<GifBlock>(b)
                                                                                 : std::nullopt);
        }
    long gifCount = 0;
    for (const auto& g : gifs)
        gifCount += g.has_value();
    timedGrabs(state, *grabber, [&] { grabber->Invalidate(); },
               [&](const FWinRect& grab, const TFBinary<unsigned char>& full, unsigned int stride) {
                   for (int by = 0; by < 5; ++by)
                       for (int bx = 0; bx < 8; ++bx) {
                           const BlockView v = blockView(full, grab, stride, bx, by);
                           const auto& g = gifs[static_cast<size_t>(by * 8 + bx)];
                           benchmark::DoNotOptimize(g ? gifEncode(*g, v.width, v.height) : jpegEncode(tj, v, 70));
                       }
               });
    state.counters["gif_blocks"] = static_cast<double>(gifCount);
    tjDestroy(tj);
}

// The step above with the pictures the codec chooses for its two blocks, as
// beside the full screen; each block's palette scan is left out of the time.
void BM_ConferenceStep_SameCoders(benchmark::State& state)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(kWidth, kHeight, 5));
    tjhandle tj = tjInitCompress();
    unsigned int stride = 0;
    wholeGrab(*grabber, stride);
    long gifCount = 0, blocks = 0;
    timedGrabs(state, *grabber, twoBlocksARound(*grabber),
               [&](const FWinRect& grab, const TFBinary<unsigned char>& full, unsigned int stride) {
                   for (auto [bx, by] : {std::pair<int, int>(1, 1), std::pair<int, int>(5, 2)}) {
                       const BlockView v = blockView(full, grab, stride, bx, by);
                       state.PauseTiming();
                       GifBlock g;
                       const bool gif = paletteOf(v, g);
                       gifCount += gif;
                       ++blocks;
                       state.ResumeTiming();
                       benchmark::DoNotOptimize(gif ? gifEncode(g, v.width, v.height) : jpegEncode(tj, v, 70));
                   }
               });
    state.counters["gif_blocks"] = blocks ? 2.0 * static_cast<double>(gifCount) / static_cast<double>(blocks) : 0;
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
BENCHMARK(BM_ConferenceFullScreen_SameCoders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConferenceStep_SameCoders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_Step)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab_FullScreen)->Unit(benchmark::kMillisecond);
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
        // Beside the comparison: the same change against the coders the
        // codec's choices call for (GIF for blocks of at most 255 colours).
        for (const Pair& p : {Pair{"conference step, mode 16 vs giflib + libjpeg-turbo", "BM_ConferenceStep_Ours/16",
                                   "BM_ConferenceStep_SameCoders", 0},
                              Pair{"conference full screen, mode 16 vs giflib + libjpeg-turbo",
                                   "BM_ConferenceFullScreen_Ours", "BM_ConferenceFullScreen_SameCoders", 0}})
            if (const auto same = r.ratio(p.ours, p.theirs))
                std::printf("  %-58s %6s  (no target)\n", p.label, std::to_string(*same).substr(0, 5).c_str());
        // What the grab that both sides take costs: the rest of each side is its own.
        const auto stepGrab = r.time("BM_Grab_Step");
        const auto fullGrab = r.time("BM_Grab_FullScreen");
        if (stepGrab && fullGrab)
            std::printf("  grab alone (in both sides): step %.3f ms, full screen %.3f ms\n", *stepGrab,
                        *fullGrab);
    });
}
