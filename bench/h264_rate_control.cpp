// What rate control costs our H.264 encoder: the same content coded with it off (the
// level's fixed QP) and on (targeting the rate the fixed QP gave, so that both code
// at about the same QPs), with one band and with four sharing the controller.
// Content: mandelbrot with noise at 640x480, KMO_BENCH_H264_FRAMES frames (120 by
// default), made at run time on tmpfs; Baseline, level 5 preset, Annex B into memory.
// Times: one band, the CPU time of the coding thread; four bands, wall time (the
// bands wait for each other and for the controller's lock, which CPU time hides).
// Printed: the ratio on/off for both band counts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "H264Streams.h"
#include "IFCodec.h"
#include "bench_ratio.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr unsigned kLevel = 5;

int frames()
{
    const char* env = std::getenv("KMO_BENCH_H264_FRAMES");
    const int n = env != nullptr ? std::atoi(env) : 120;
    return n > 0 ? n : 120;
}

H264StreamMaker& maker()
{
    static H264StreamMaker m("/dev/shm");
    return m;
}

const Bytes& content()
{
    return maker().content(StreamRecipe{"mandelbrot,noise=alls=12:allf=t", kWidth, kHeight, frames(), ""});
}

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool countBytes(void* user, const unsigned char*, int length)
{
    *static_cast<long*>(user) += length;
    return true;
}

// The rate (bits a second) the fixed-QP run gave, by band count.
std::map<long, int> g_fixedRate;

void BM_RateControl(benchmark::State& state, bool on, long bands)
{
    const Bytes& yuv = content();
    if (yuv.empty()) {
        state.SkipWithError("no content");
        return;
    }
    if (on && g_fixedRate.count(bands) == 0) {
        state.SkipWithError("the fixed-QP run gives the target; run it first");
        return;
    }
    const std::size_t luma = std::size_t(kWidth) * kHeight;
    const std::size_t frame = luma * 3 / 2;
    long bytes = 0;
    double total = 0;
    int skipped = 0;
    for (auto _ : state) {
        bytes = 0;
        SEncAdvancedParam p;
        p.setValuesSimple(kLevel, kWidth, kHeight, &bytes, countBytes, ePacketAnnexB);
        p.nThreadNum = static_cast<int>(bands);
        p.nPFrameNum = 25 - 1;
        if (on) {
            p.bRateControl = 1;
            p.nBitrate = g_fixedRate[bands];
            p.nBufferBits = 5 * static_cast<int>(p.nBitrate / p.dFrameRate);
        }
        IFEncoder* encoder = nullptr;
        IFEncoderCreate(&encoder);
        const double start = bands == 1 ? threadCpu() : wall();
        int code = encoder->Init(&p);
        for (int i = 0; code == 0 && i < frames(); ++i) {
            const unsigned char* y = yuv.data() + frame * std::size_t(i);
            const long before = bytes;
            code = encoder->encodeFrame(y, y + luma, y + luma + luma / 4, static_cast<unsigned>(i), false);
            skipped += bytes == before ? 1 : 0;
        }
        const double seconds = (bands == 1 ? threadCpu() : wall()) - start;
        state.SetIterationTime(seconds);
        total += seconds;
        delete encoder;
        if (code != 0) {
            state.SkipWithError(("encoder code " + std::to_string(code)).c_str());
            return;
        }
    }
    const double rate = double(bytes) * 8 * 25.0 / frames();
    if (!on)
        g_fixedRate[bands] = static_cast<int>(rate);
    state.counters["fps"] = total > 0 ? frames() * double(state.iterations()) / total : 0;
    state.counters["kbit_s"] = rate / 1000;
    state.counters["skipped"] = double(skipped) / double(state.iterations());
}

void BM_RateControlOff(benchmark::State& state) { BM_RateControl(state, false, state.range(0)); }
void BM_RateControlOn(benchmark::State& state) { BM_RateControl(state, true, state.range(0)); }

// Off before on: the fixed-QP run sets the target.
BENCHMARK(BM_RateControlOff)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RateControlOn)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRate control on/off (time; above 1 means rate control costs time)\n");
        for (long bands : {1L, 4L}) {
            const auto ratio = r.ratio(FBench::runName("BM_RateControlOn", bands), FBench::runName("BM_RateControlOff", bands));
            if (ratio)
                std::printf("  %ld band%s: %.3f\n", bands, bands == 1 ? "" : "s", *ratio);
            else
                std::printf("  %ld band%s: not measured\n", bands, bands == 1 ? "" : "s");
        }
    });
}
