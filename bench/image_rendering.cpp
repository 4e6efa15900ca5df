// Software YUV 4:2:0 to RGB conversion of the video view beside libyuv's
// full-range J420ToARGB on the same planes.

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MetalImageRenderer.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

struct Size {
    uint32_t width;
    uint32_t height;
};
// The benchmarks' arguments and the loop in main are indexes into this table, so a new size needs
// an entry in each. Sides must be even, because the chroma planes are half as wide and half as
// high.
const Size kSizes[] = {{640, 480}, {1280, 720}};

// Camera-like planes: gradients so that every table entry is used.
struct Planes {
    // v takes its length from u, so u must stay declared before v. At 640x480 luma has 307,200
    // bytes and each chroma plane 76,800.
    explicit Planes(Size s) : size(s), y(size_t{s.width} * s.height), u(size_t{s.width / 2} * (s.height / 2)), v(u.size())
    {
        // The cast keeps the value modulo 256, and i / width shifts each row by one more. At width
        // 640 the second row starts at i = 640: 4480 + 1 = 4481, stored as 129.
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<uint8_t>(i * 7 + i / s.width);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(i * 3);
            // From i = 52 the subtraction wraps below zero in unsigned arithmetic, which still
            // gives the right byte: 255 - 260 becomes 251.
            v[i] = static_cast<uint8_t>(255 - i * 5);
        }
    }
    ImageFrame frame() const
    {
        auto plane = [](const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h) {
            return ImagePlane(fMakeBytes(bytes.data(), static_cast<long>(bytes.size())), w, h, w, 1);
        };
        return ImageFrame(ImageFrame::YUV, size.width, size.height,
                          {plane(y, size.width, size.height), plane(u, size.width / 2, size.height / 2),
                           plane(v, size.width / 2, size.height / 2)});
    }
    Size size;
    std::vector<uint8_t> y, u, v;
};

// Ends the drawing path without a display; passing the width to DoNotOptimize gives the picture a
// use the compiler must keep.
struct Discard : SoftwareDrawable {
    void present(const ImageFrame& picture) override { benchmark::DoNotOptimize(picture.width()); }
};

void BM_Yuv_Ours(benchmark::State& state)
{
    // Declared before the frame, so the plane vectors outlive it.
    const Planes planes(kSizes[state.range(0)]);
    const ImageFrame frame = planes.frame();
    MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
    Discard out;
    for (auto _ : state) {
        // Both steps are inside the loop, so the conversion is timed whichever of them does it.
        renderer.render(frame);
        renderer.drawInMTKView(out);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Yuv_Ours)->Arg(0)->Arg(1);

void BM_Yuv_Libyuv(benchmark::State& state)
{
    const Planes planes(kSizes[state.range(0)]);
    const Size s = planes.size;
    // Four bytes a pixel, 1,228,800 at 640x480, allocated once so that the loop times the
    // conversion alone.
    std::vector<uint8_t> argb(size_t{s.width} * s.height * 4);
    for (auto _ : state) {
        libyuv::J420ToARGB(planes.y.data(), static_cast<int>(s.width), planes.u.data(), static_cast<int>(s.width / 2),
                           planes.v.data(), static_cast<int>(s.width / 2), argb.data(), static_cast<int>(s.width * 4),
                           static_cast<int>(s.width), static_cast<int>(s.height));
        benchmark::DoNotOptimize(argb.data());
    }
    // A rate counter is divided by the measured time: 500 iterations in 2 seconds show as 250.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Yuv_Libyuv)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/libyuv J420ToARGB (time; target <= 3.0)\n");
        for (int which : {0, 1}) {
            const auto ratio = r.ratio(FBench::runName("BM_Yuv_Ours", which), FBench::runName("BM_Yuv_Libyuv", which));
            const auto fps = r.counter(FBench::runName("BM_Yuv_Ours", which), "fps");
            // The ratio is cut to five characters, not rounded: 2.345678 prints as 2.345. A run
            // that was filtered out shows n/a, and a missing counter shows 0 frames/s.
            std::printf("  %ux%u  %6s  (ours %.0f frames/s)\n", kSizes[which].width, kSizes[which].height,
                        ratio ? std::to_string(*ratio).substr(0, 5).c_str() : "n/a", fps ? *fps : 0.0);
        }
    });
}
