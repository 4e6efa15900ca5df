// Our H.264 encoder against x264 and openh264 on the same content in the same run:
// mandelbrot with noise at 640x480 and 1280x720 (KMO_BENCH_H264_FRAMES frames, 120
// by default), made at run time on tmpfs. Ours: Baseline, the performance level's
// preset, one band, scalar, Annex B into memory.
// - Speed: ours at levels 0, 5, 7 and 9 beside `x264 --no-asm --preset ultrafast
//   --threads 1 --profile baseline` at the level's QP, and the same x264 with its
//   assembly. Times are CPU times, which a machine shared with other work does not
//   inflate as it does wall time: ours of the coding thread (Init and the pictures,
//   the samples already in memory), x264's of its whole process (reading tmpfs
//   included) less its start and end. The goal: level 5 within 2x the time of x264
//   without assembly.
// - Quality: BD-rate of ours (levels 9, 5 and 7) against openh264 Baseline (fixed QP,
//   the harness) and `x264 --preset superfast --tune psnr --profile baseline`, over
//   QP 22/27/32/37, Y-PSNR from ffmpeg; one slice and one IDR picture per sequence
//   for all three. Goals at level 9: within +15 % of openh264 and +30 % of x264.

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CParamCenterEnc.h"
#include "H264EncodeRecorder.h"
#include "H264PeerCodecs.h"
#include "H264Streams.h"
#include "IFCodec.h"
#include "bench_ratio.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

const char* const kSource = "mandelbrot,noise=alls=12:allf=t";
const int kQps[] = {22, 27, 32, 37};

int frames()
{
    const char* env = std::getenv("KMO_BENCH_H264_FRAMES");
    const int n = env != nullptr ? std::atoi(env) : 120;
    return n > 0 ? n : 120;
}

int widthOf(long height) { return height == 720 ? 1280 : 640; }

H264StreamMaker& maker()
{
    static H264StreamMaker m("/dev/shm");
    return m;
}

StreamRecipe recipe(long height) { return StreamRecipe{kSource, widthOf(height), static_cast<int>(height), frames(), ""}; }

int levelQp(long level) { return CParamCenterEnc::PerfParams_[std::min(level, 9L)].nQP; }

// The level's preset, Baseline, one band; qp < 0 keeps the preset's QP. oneSlice
// lifts the slice size limit and puts every picture after the first IDR picture in
// one GOP.
SEncAdvancedParam preset(long level, long height, int qp, bool oneSlice, void* user, PFNOutput output)
{
    SEncAdvancedParam p;
    p.setValuesSimple(static_cast<unsigned>(level), widthOf(height), static_cast<int>(height), user, output, ePacketAnnexB);
    p.nThreadNum = 1;
    if (qp >= 0)
        p.nQP = qp;
    if (oneSlice) {
        p.nMaxNALSize = 1 << 30;
        p.nPFrameNum = 65534;
    }
    return p;
}

// CPU time of this thread: one band codes on the caller's thread only.
double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool countBytes(void* user, const unsigned char*, int length)
{
    *static_cast<long*>(user) += length;
    return true;
}

void BM_Ours(benchmark::State& state, long level, long height)
{
    const Bytes& yuv = maker().content(recipe(height));
    if (yuv.empty()) {
        state.SkipWithError("no content");
        return;
    }
    const std::size_t luma = std::size_t(widthOf(height)) * height;
    const std::size_t frame = luma * 3 / 2;
    long bytes = 0;
    double total = 0;
    for (auto _ : state) {
        bytes = 0;
        SEncAdvancedParam p = preset(level, height, -1, false, &bytes, countBytes);
        IFEncoder* encoder = nullptr;
        IFEncoderCreate(&encoder);
        const double start = threadCpu();
        int code = encoder->Init(&p);
        for (int i = 0; code == 0 && i < frames(); ++i) {
            const unsigned char* y = yuv.data() + frame * std::size_t(i);
            code = encoder->encodeFrame(y, y + luma, y + luma + luma / 4, static_cast<unsigned>(i), false);
        }
        const double seconds = threadCpu() - start;
        state.SetIterationTime(seconds);
        total += seconds;
        delete encoder;
        if (code != 0) {
            state.SkipWithError(("encoder code " + std::to_string(code)).c_str());
            return;
        }
    }
    state.counters["fps"] = total > 0 ? frames() * double(state.iterations()) / total : 0;
    state.counters["kbit"] = double(bytes) * 8 / 1000;
    state.counters["qp"] = levelQp(level);
}

void x264Speed(benchmark::State& state, long level, long height, const std::string& options)
{
    const std::string yuv = maker().rawYuv(recipe(height));
    if (yuv.empty()) {
        state.SkipWithError("no content");
        return;
    }
    const std::string out = maker().folder() + "/x264-speed.264";
    const int n = std::max(frames(), 2);
    double seconds = 0;
    for (auto _ : state) {
        // x264 spends about 0.3 s of CPU starting and ending whatever it codes: the
        // time of n frames less that of one, scaled back to n frames, leaves it out.
        X264Run runs[2];
        for (int k = 0; k < 2; ++k) {
            runs[k] = runX264(yuv, widthOf(height), static_cast<int>(height), k == 0 ? 1 : n, levelQp(level),
                              options + " --preset ultrafast --profile baseline", out);
            if (!runs[k].ok) {
                state.SkipWithError(("x264 failed: " + runs[k].log).c_str());
                return;
            }
        }
        seconds = std::max(runs[1].cpuSeconds - runs[0].cpuSeconds, 1e-6) * n / (n - 1);
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = n / seconds;
    state.counters["qp"] = levelQp(level);
}

void BM_X264NoAsm(benchmark::State& state, long level, long height) { x264Speed(state, level, height, "--no-asm"); }
void BM_X264(benchmark::State& state, long level, long height) { x264Speed(state, level, height, ""); }

// Rate (bits of the whole sequence) and Y-PSNR of one coded file.
std::optional<RatePoint> measure(const std::string& stream, long height, std::string* error)
{
    const Bytes bytes = readBinaryFile(stream);
    if (bytes.empty()) {
        *error = "empty stream " + stream;
        return std::nullopt;
    }
    const std::optional<double> psnr = ffmpegPsnrY(stream, maker().rawYuv(recipe(height)), widthOf(height),
                                                   static_cast<int>(height), error);
    if (!psnr)
        return std::nullopt;
    return RatePoint{double(bytes.size()) * 8, *psnr};
}

// The peers' curves, made once per size.
std::map<std::string, std::vector<RatePoint>> g_curves;

std::optional<std::vector<RatePoint>> peerCurve(const std::string& peer, long height, std::string* error)
{
    const std::string key = peer + std::to_string(height);
    if (auto it = g_curves.find(key); it != g_curves.end())
        return it->second;
    std::vector<RatePoint> curve;
    for (int qp : kQps) {
        std::string stream;
        if (peer == "openh264") {
            StreamRecipe r = recipe(height);
            r.x264Options = "qp " + std::to_string(qp);
            stream = maker().makeOpenH264(r);
            if (stream.empty()) {
                *error = maker().lastError();
                return std::nullopt;
            }
        } else {
            stream = maker().folder() + "/x264-q" + std::to_string(qp) + "-" + std::to_string(height) + ".264";
            const X264Run run = runX264(maker().rawYuv(recipe(height)), widthOf(height), static_cast<int>(height),
                                        frames(), qp,
                                        "--preset superfast --tune psnr --profile baseline --keyint infinite "
                                        "--no-scenecut",
                                        stream);
            if (!run.ok) {
                *error = run.command + "\n" + run.log;
                return std::nullopt;
            }
        }
        const std::optional<RatePoint> point = measure(stream, height, error);
        if (!point)
            return std::nullopt;
        curve.push_back(*point);
    }
    return g_curves[key] = curve;
}

void BM_Quality(benchmark::State& state, long level, long height)
{
    if (maker().rawYuv(recipe(height)).empty()) {
        state.SkipWithError("no content");
        return;
    }
    if (!openh264Available()) {
        state.SkipWithError("the openh264 harness was not built");
        return;
    }
    const std::size_t luma = std::size_t(widthOf(height)) * height;
    const std::size_t frame = luma * 3 / 2;
    std::string error;
    for (auto _ : state) {
        const Bytes& yuv = maker().content(recipe(height));
        std::vector<RatePoint> ours;
        for (int qp : kQps) {
            H264EncodeRecorder recorder(ePacketAnnexB, {.decode = false});
            SEncAdvancedParam p = preset(level, height, qp, true, nullptr, nullptr);
            recorder.attach(p);
            p.pfnFrameInfo = nullptr;  // no reconstruction MD5s needed here
            IFEncoder* encoder = nullptr;
            IFEncoderCreate(&encoder);
            int code = encoder->Init(&p);
            for (int i = 0; code == 0 && i < frames(); ++i) {
                const unsigned char* y = yuv.data() + frame * std::size_t(i);
                code = encoder->encodeFrame(y, y + luma, y + luma + luma / 4, static_cast<unsigned>(i), false);
            }
            delete encoder;
            const std::string stream = maker().folder() + "/ours.264";
            if (code != 0 || !recorder.writeAnnexB(stream)) {
                state.SkipWithError(("encoder code " + std::to_string(code)).c_str());
                return;
            }
            const std::optional<RatePoint> point = measure(stream, height, &error);
            if (!point) {
                state.SkipWithError(error.c_str());
                return;
            }
            ours.push_back(*point);
        }
        const auto openh264 = peerCurve("openh264", height, &error);
        const auto x264 = openh264 ? peerCurve("x264", height, &error) : std::nullopt;
        if (!openh264 || !x264) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["bd_openh264_pct"] = bdRate(*openh264, ours).value_or(NAN);
        state.counters["bd_x264_pct"] = bdRate(*x264, ours).value_or(NAN);
        state.counters["psnr_qp27"] = ours[1].psnr;
        state.counters["kbit_qp27"] = ours[1].rate / 1000;
    }
}

std::string argName(const char* base, long level, long height);

// Ours and the two x264 runs of one case one after the other, so that a change of the
// machine's load between cases cannot tilt a ratio.
void registerAll()
{
    for (long height : {480L, 720L}) {
        for (long level : {5L, 0L, 7L, 9L}) {
            for (auto [name, fn] : {std::pair{"BM_Ours", &BM_Ours}, std::pair{"BM_X264NoAsm", &BM_X264NoAsm},
                                    std::pair{"BM_X264", &BM_X264}}) {
                benchmark::RegisterBenchmark(argName(name, level, height).c_str(), fn, level, height)
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (long height : {480L, 720L}) {
        for (long level : {9L, 5L, 7L}) {
            benchmark::RegisterBenchmark(argName("BM_Quality", level, height).c_str(), BM_Quality, level, height)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    }
}

std::string argName(const char* base, long level, long height)
{
    return std::string(base) + "/" + std::to_string(level) + "/" + std::to_string(height);
}

} // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/x264 (time, %d frames; above 1 means ours is slower; goal: level 5 at most 2 "
                    "against --no-asm)\n",
                    frames());
        for (long height : {480L, 720L}) {
            for (long level : {5L, 0L, 7L, 9L}) {
                const auto plain = r.ratio(argName("BM_Ours", level, height), argName("BM_X264NoAsm", level, height));
                const auto simd = r.ratio(argName("BM_Ours", level, height), argName("BM_X264", level, height));
                const auto fps = r.counter(argName("BM_Ours", level, height), "fps");
                std::printf("%ldx%ld level %ld (QP %d): ours %.1f fps, ours/x264 --no-asm %.2f, ours/x264 %.2f\n",
                            long(widthOf(height)), height, level, levelQp(level), fps.value_or(-1.0),
                            plain.value_or(-1.0), simd.value_or(-1.0));
            }
        }
        std::printf("\nBD-rate of ours (Y-PSNR, QP 22/27/32/37; goals at level 9: openh264 +15 %%, x264 +30 %%)\n");
        for (long height : {480L, 720L}) {
            for (long level : {9L, 5L, 7L}) {
                const std::string name = argName("BM_Quality", level, height);
                std::printf("%ldx%ld level %ld: against openh264 %+.1f %%, against x264 superfast %+.1f %%\n",
                            long(widthOf(height)), height, level, r.counter(name, "bd_openh264_pct").value_or(NAN),
                            r.counter(name, "bd_x264_pct").value_or(NAN));
            }
        }
    }, registerAll);
}
