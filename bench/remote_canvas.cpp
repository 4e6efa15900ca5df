// The viewer's canvas composing a 1920 × 1080 difference frame (unchanged
// pixels keyed 0x00FFFFFE) beside pixman's OVER of the same frame with the
// key's alpha 0 and every other pixel's 255, the renderer's keying.

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "FOCRemoteStreamCanvas.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A text-like change: runs of changed pixels between unchanged ones, about
// half of the frame.
std::vector<uint32_t> differenceFrame(bool keyedAlpha)
{
    std::vector<uint32_t> out(size_t{kWidth} * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Cells 7 pixels wide and 3 high alternate like a chessboard: x 0 to 6 in rows 0 to 2
            // is changed, x 7 to 13 there is not, and row 3 swaps them.
            const bool changed = ((x / 7 + y / 3) % 2) == 0;
            // The largest sum is 1919 * 13 + 1079 * 7 = 32500, so the mask cuts nothing off at
            // this size and the top colour byte stays 0.
            const uint32_t colour = (static_cast<uint32_t>(x * 13 + y * 7) & 0xFFFFFFu);
            const uint32_t value = changed ? (colour == 0xFFFFFEu ? 0xFFFFFFu : colour) : 0x00FFFFFEu;
            out[size_t{static_cast<size_t>(y)} * kWidth + x] =
                keyedAlpha ? (changed ? (value | 0xFF000000u) : 0x00FFFFFEu) : value;
        }
    return out;
}

void BM_Canvas_KeyedBlit(benchmark::State& state)
{
    const std::vector<uint32_t> frame = differenceFrame(true);
    TFBinary<unsigned char> data(reinterpret_cast<const unsigned char*>(frame.data()),
                                 static_cast<long>(frame.size() * 4));
    FOCRemoteStreamCanvas canvas;
    // Sizing happens before the loop, so its cost stays out of the measured time.
    canvas.initializeSize(kWidth, kHeight);
    const FPictureRect position{0, 0, kWidth, kHeight};
    for (auto _ : state)
        canvas.putFrameData(&data, position);
    // Counts the source frame once per iteration, 1920 * 1080 * 4 = 8294400 bytes, as the pixman
    // side does, so the two throughputs compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_Canvas_KeyedBlit)->Unit(benchmark::kMillisecond);

void BM_Pixman_Over(benchmark::State& state)
{
    std::vector<uint32_t> frame = differenceFrame(true);
    std::vector<uint32_t> target(size_t{kWidth} * kHeight, 0xFF000000u);
    // pixman works on the vector's own memory without copying it, so both vectors must outlive
    // their images and must not be resized. The row stride is in bytes, here 7680.
    pixman_image_t* source =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, frame.data(), kWidth * 4);
    pixman_image_t* destination =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, target.data(), kWidth * 4);
    // The target is not reset between iterations: each pass composes over the result of the one
    // before.
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, source, nullptr, destination, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
    // Drops only the image objects; the pixels still belong to the vectors.
    pixman_image_unref(source);
    pixman_image_unref(destination);
}
BENCHMARK(BM_Pixman_Over)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/pixman (time; above 1 means ours is slower)\n");
        // The lookup goes by benchmark name, so renaming either function means changing these
        // strings too. Without a ratio, only the heading is printed.
        if (const auto ratio = r.ratio("BM_Canvas_KeyedBlit", "BM_Pixman_Over"))
            std::printf("  keyed blit 1920x1080 / pixman OVER: %.2f (goal <= 1.5)\n", *ratio);
    });
}
