// The viewer's monitor thumbnail: the shared monitor's part of the picture
// scaled by area from 1920 x 1080 to 240 x 150, beside libswscale's area
// filter on the same pixels; and the periodic refresh asking again for the
// same size, which must scale nothing.

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FEngineMonitorHeader.h"
#include "FOCThumbnail.h"
#include "FWinDIBSurface.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The reduction is 1920 / 240 = 8 columns but 1080 / 150 = 7.2 rows for each output pixel, so
// output rows begin and end inside source rows and an area filter has to weight them.
constexpr int kOutWidth = 240;
constexpr int kOutHeight = 150;

// A desktop-like picture: gradients with a text-like pattern over them.
const std::vector<unsigned char>& desktop()
{
    // The lambda runs once, on the first call. Both scalers then read the same pixels, and drawing
    // them is not timed.
    static const std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(static_cast<size_t>(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                unsigned char* o = p.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
                // The pattern is made of cells 3 pixels wide and 5 high. A cell is dark when the
                // XOR of its column and row is a multiple of 7: cell (0, 0) gives 0 and is dark,
                // cell (1, 0) gives 1 and is not, cell (7, 0) at x = 21 is dark again.
                const bool ink = ((x / 3) ^ (y / 5)) % 7 == 0;
                // Bytes are in blue, green, red, unused order, matching the BGR0 format given to
                // swscale. The blue gradient runs from 0 at x = 0 through 127 at x = 960 to 254 at
                // the last column.
                o[0] = ink ? 20 : static_cast<unsigned char>(x * 255 / kWidth);
                o[1] = ink ? 20 : static_cast<unsigned char>(y * 255 / kHeight);
                o[2] = ink ? 20 : static_cast<unsigned char>((x + y) % 256);
                o[3] = 0;
            }
        }
        return p;
    }();
    return pixels;
}

void BM_Thumbnail_ScaleByArea(benchmark::State& state)
{
    const std::vector<unsigned char>& source = desktop();
    std::vector<unsigned char> out(static_cast<size_t>(kOutWidth) * kOutHeight * 4);
    for (auto _ : state) {
        FOCThumbnail::scaleByArea(source.data(), static_cast<size_t>(kWidth) * 4, kWidth, kHeight, out.data(),
                                  kOutWidth, kOutHeight);
        // Nothing reads the output, so these two calls make the compiler treat it as used and keep
        // the writes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Thumbnail_ScaleByArea)->Unit(benchmark::kMicrosecond);

void BM_Swscale_Area(benchmark::State& state)
{
    const std::vector<unsigned char>& source = desktop();
    std::vector<unsigned char> out(static_cast<size_t>(kOutWidth) * kOutHeight * 4);
    // The context is made once before the loop, so swscale's setup of its filters is not part of
    // the measured time.
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kOutWidth, kOutHeight, AV_PIX_FMT_BGR0,
                                         SWS_AREA, nullptr, nullptr, nullptr);
    if (context == nullptr) {
        state.SkipWithError("no swscale context");
        return;
    }
    // A packed format uses only the first plane; the other pointers and strides stay empty.
    // Strides are in bytes: 7680 for the source and 960 for the output.
    const uint8_t* in[4] = {source.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {kWidth * 4, 0, 0, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {kOutWidth * 4, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(context, in, inStride, 0, kHeight, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(context);
}
BENCHMARK(BM_Swscale_Area)->Unit(benchmark::kMicrosecond);

// The refresh every 3 s with neither the data nor the size changed: the
// kept picture, no scaling ("renders" stays 1).
void BM_Thumbnail_UnchangedTick(benchmark::State& state)
{
    FEngineMonitorHeader header;
    header.count = 1;
    header.monitors[0] = {1, false, FWinRect(0, 0, kWidth - 1, kHeight - 1)};
    header.sharedMonitor = 1;
    FWinDIBSurface surface(kWidth, kHeight, 32, true, nullptr);
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>());
    surface.serialize(*bytes);
    FOCThumbnail thumbnail;
    // Loaded once, before the loop, so every request sees unchanged data and the same size.
    thumbnail.loadRemoteThumb(header.MergeWithData(bytes), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(thumbnail.getImageWithSize(FOCSize{kOutWidth, kOutHeight}).get());
    }
    // The thumbnail is local, so the count starts afresh each time the library calls this function
    // with another number of iterations.
    state.counters["renders"] = static_cast<double>(thumbnail.renders());
}
BENCHMARK(BM_Thumbnail_UnchangedTick);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/swscale (time; above 1 means ours is slower)\n");
        if (const auto ratio = r.ratio("BM_Thumbnail_ScaleByArea", "BM_Swscale_Area")) {
            std::printf("  area scaling 1920x1080 -> 240x150 / swscale SWS_AREA: %.2f (goal <= 2)\n", *ratio);
        }
        if (const auto renders = r.counter("BM_Thumbnail_UnchangedTick", "renders")) {
            std::printf("  unchanged refresh: %.0f picture scaled in all its runs (goal 1)\n", *renders);
        }
    });
}
