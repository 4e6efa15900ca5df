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
// - CABAC: Main and High (8x8 transform) at level 5's preset and QP, one band, beside
//   `x264 --no-asm --preset superfast --threads 1` at the same profile (goal: at most
//   2x its time), the same with assembly and `--no-asm --preset ultrafast` (no CABAC).
//   High at 1920x1080 (a quarter of the frames) with 1, 2 and 4 bands beside the same
//   x264 with --threads 1, 2 and 4, wall times (goal: 4 bands within 2x, aim 25 fps).
//   BD-rate of Main and High CABAC at level 9 against `x264 --preset superfast --tune
//   psnr --profile main|high` (goal: within +30 %).

#include <algorithm>
#include <chrono>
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

int widthOf(long height) { return height == 1080 ? 1920 : (height == 720 ? 1280 : 640); }

// 1080p sequences are a quarter as long: their content fills tmpfs.
int framesOf(long height) { return height == 1080 ? std::max(frames() / 4, 8) : frames(); }

H264StreamMaker& maker()
{
    static H264StreamMaker m("/dev/shm");
    return m;
}

StreamRecipe recipe(long height)
{
    return StreamRecipe{kSource, widthOf(height), static_cast<int>(height), framesOf(height), ""};
}

const char* profileName(long profile) { return profile == 1 ? "high" : "main"; }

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
            // "x264" Baseline, "x264main", "x264high".
            const std::string profile = peer == "x264" ? "baseline" : peer.substr(4);
            stream = maker().folder() + "/" + peer + "-q" + std::to_string(qp) + "-" + std::to_string(height) + ".264";
            const X264Run run = runX264(maker().rawYuv(recipe(height)), widthOf(height), static_cast<int>(height),
                                        framesOf(height), qp,
                                        "--preset superfast --tune psnr --profile " + profile +
                                            " --keyint infinite --no-scenecut",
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

// Codes the sequence with p and measures the stream written to the given name;
// nullopt with the reason in *error when either step fails.
std::optional<RatePoint> ourRatePoint(SEncAdvancedParam p, const Bytes& yuv, long height, int count,
                                      const std::string& name, std::string* error)
{
    const std::size_t luma = std::size_t(widthOf(height)) * height;
    const std::size_t frame = luma * 3 / 2;
    H264EncodeRecorder recorder(ePacketAnnexB, {.decode = false});
    recorder.attach(p);
    p.pfnFrameInfo = nullptr;  // no reconstruction MD5s needed here
    IFEncoder* encoder = nullptr;
    IFEncoderCreate(&encoder);
    int code = encoder->Init(&p);
    for (int i = 0; code == 0 && i < count; ++i) {
        const unsigned char* y = yuv.data() + frame * std::size_t(i);
        code = encoder->encodeFrame(y, y + luma, y + luma + luma / 4, static_cast<unsigned>(i), false);
    }
    delete encoder;
    const std::string stream = maker().folder() + "/" + name;
    if (code != 0 || !recorder.writeAnnexB(stream)) {
        *error = "encoder code " + std::to_string(code);
        return std::nullopt;
    }
    return measure(stream, height, error);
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
    std::string error;
    for (auto _ : state) {
        const Bytes& yuv = maker().content(recipe(height));
        std::vector<RatePoint> ours;
        for (int qp : kQps) {
            const SEncAdvancedParam p = preset(level, height, qp, true, nullptr, nullptr);
            const std::optional<RatePoint> point = ourRatePoint(p, yuv, height, frames(), "ours.264", &error);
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

// Level lv's preset with CABAC (profile 0 Main, 1 High with the 8x8 transform).
SEncAdvancedParam cabacPreset(long lv, long profile, long height, int qp, int bands, bool oneSlice, void* user,
                              PFNOutput output)
{
    SEncAdvancedParam p = preset(lv, height, qp, oneSlice, user, output);
    p.bCABAC = true;
    p.bTransform8x8 = profile == 1;
    p.nThreadNum = bands;
    return p;
}

// One band: the coding thread's CPU time; more bands: wall time (their threads work
// for the caller).
void BM_OursCabac(benchmark::State& state, long profile, long height, long bands)
{
    const Bytes& yuv = maker().content(recipe(height));
    if (yuv.empty()) {
        state.SkipWithError("no content");
        return;
    }
    const std::size_t luma = std::size_t(widthOf(height)) * height;
    const std::size_t frame = luma * 3 / 2;
    const int n = framesOf(height);
    long bytes = 0;
    double total = 0;
    for (auto _ : state) {
        bytes = 0;
        SEncAdvancedParam p = cabacPreset(5, profile, height, -1, static_cast<int>(bands), false, &bytes, countBytes);
        IFEncoder* encoder = nullptr;
        IFEncoderCreate(&encoder);
        const auto wallStart = std::chrono::steady_clock::now();
        const double start = threadCpu();
        int code = encoder->Init(&p);
        for (int i = 0; code == 0 && i < n; ++i) {
            const unsigned char* y = yuv.data() + frame * std::size_t(i);
            code = encoder->encodeFrame(y, y + luma, y + luma + luma / 4, static_cast<unsigned>(i), false);
        }
        const double seconds =
            bands == 1 ? threadCpu() - start
                       : std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        state.SetIterationTime(seconds);
        total += seconds;
        delete encoder;
        if (code != 0) {
            state.SkipWithError(("encoder code " + std::to_string(code)).c_str());
            return;
        }
    }
    state.counters["fps"] = total > 0 ? n * double(state.iterations()) / total : 0;
    state.counters["kbit"] = double(bytes) * 8 / 1000;
    state.counters["qp"] = levelQp(5);
}

// x264 at level 5's QP: CPU time with one thread, wall time with more.
void x264CabacSpeed(benchmark::State& state, long height, const std::string& options, long threads)
{
    const std::string yuv = maker().rawYuv(recipe(height));
    if (yuv.empty()) {
        state.SkipWithError("no content");
        return;
    }
    const std::string out = maker().folder() + "/x264-cabac-speed.264";
    const int n = std::max(framesOf(height), 2);
    double seconds = 0;
    for (auto _ : state) {
        X264Run runs[2];
        for (int k = 0; k < 2; ++k) {
            runs[k] = runX264(yuv, widthOf(height), static_cast<int>(height), k == 0 ? 1 : n, levelQp(5),
                              options + " --threads " + std::to_string(threads), out);
            if (!runs[k].ok) {
                state.SkipWithError(("x264 failed: " + runs[k].log).c_str());
                return;
            }
        }
        const double a = threads == 1 ? runs[0].cpuSeconds : runs[0].seconds;
        const double b = threads == 1 ? runs[1].cpuSeconds : runs[1].seconds;
        seconds = std::max(b - a, 1e-6) * n / (n - 1);
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = n / seconds;
}

void BM_X264SuperfastNoAsm(benchmark::State& state, long profile, long height, long threads)
{
    x264CabacSpeed(state, height, std::string("--no-asm --preset superfast --profile ") + profileName(profile), threads);
}
void BM_X264Superfast(benchmark::State& state, long profile, long height, long threads)
{
    x264CabacSpeed(state, height, std::string("--preset superfast --profile ") + profileName(profile), threads);
}
void BM_X264UltrafastNoAsm(benchmark::State& state, long profile, long height, long threads)
{
    x264CabacSpeed(state, height, std::string("--no-asm --preset ultrafast --profile ") + profileName(profile), threads);
}

void BM_QualityCabac(benchmark::State& state, long profile, long height)
{
    if (maker().rawYuv(recipe(height)).empty()) {
        state.SkipWithError("no content");
        return;
    }
    std::string error;
    for (auto _ : state) {
        const Bytes& yuv = maker().content(recipe(height));
        std::vector<RatePoint> ours;
        for (int qp : kQps) {
            const SEncAdvancedParam p = cabacPreset(9, profile, height, qp, 1, true, nullptr, nullptr);
            const std::optional<RatePoint> point = ourRatePoint(p, yuv, height, framesOf(height), "ours-cabac.264", &error);
            if (!point) {
                state.SkipWithError(error.c_str());
                return;
            }
            ours.push_back(*point);
        }
        const auto x264 = peerCurve(std::string("x264") + profileName(profile), height, &error);
        if (!x264) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["bd_x264_pct"] = bdRate(*x264, ours).value_or(NAN);
        state.counters["psnr_qp27"] = ours[1].psnr;
        state.counters["kbit_qp27"] = ours[1].rate / 1000;
    }
}

std::string argName(const char* base, long level, long height);
std::string cabacName(const char* base, long profile, long height, long bands);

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
    using CabacFn = void (*)(benchmark::State&, long, long, long);
    const std::pair<const char*, CabacFn> cabacRuns[] = {{"BM_OursCabac", &BM_OursCabac},
                                                         {"BM_X264SuperfastNoAsm", &BM_X264SuperfastNoAsm},
                                                         {"BM_X264Superfast", &BM_X264Superfast},
                                                         {"BM_X264UltrafastNoAsm", &BM_X264UltrafastNoAsm}};
    for (long height : {480L, 720L})
        for (long profile : {0L, 1L})
            for (auto [name, fn] : cabacRuns)
                benchmark::RegisterBenchmark(cabacName(name, profile, height, 1).c_str(), fn, profile, height, 1L)
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
    for (long bands : {1L, 2L, 4L})
        for (auto [name, fn] : {cabacRuns[0], cabacRuns[1]})
            benchmark::RegisterBenchmark(cabacName(name, 1, 1080, bands).c_str(), fn, 1L, 1080L, bands)
                ->UseManualTime()
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
    for (long height : {480L, 720L})
        for (long profile : {0L, 1L})
            benchmark::RegisterBenchmark(cabacName("BM_QualityCabac", profile, height, 1).c_str(), BM_QualityCabac,
                                         profile, height)
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
}

std::string cabacName(const char* base, long profile, long height, long bands)
{
    return std::string(base) + "/" + profileName(profile) + "/" + std::to_string(height) + "/" + std::to_string(bands);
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
        std::printf("\nCABAC at level 5's preset and QP %d, one band (ratios of time; goal: at most 2 against "
                    "x264 --no-asm --preset superfast)\n",
                    levelQp(5));
        for (long height : {480L, 720L}) {
            for (long profile : {0L, 1L}) {
                const std::string ours = cabacName("BM_OursCabac", profile, height, 1);
                auto ratio = [&](const char* peer) {
                    return r.ratio(ours, cabacName(peer, profile, height, 1)).value_or(-1.0);
                };
                std::printf("%ldx%ld %s: ours %.1f fps, ours/superfast --no-asm %.2f, ours/superfast %.2f, "
                            "ours/ultrafast --no-asm %.2f\n",
                            long(widthOf(height)), height, profileName(profile),
                            r.counter(ours, "fps").value_or(-1.0), ratio("BM_X264SuperfastNoAsm"),
                            ratio("BM_X264Superfast"), ratio("BM_X264UltrafastNoAsm"));
            }
        }
        std::printf("\nHigh CABAC 1920x1080, %d frames, wall time (goal: 4 bands at most 2 against x264 --no-asm "
                    "--preset superfast --threads 4; aim 25 fps)\n",
                    framesOf(1080));
        for (long bands : {1L, 2L, 4L}) {
            const std::string ours = cabacName("BM_OursCabac", 1, 1080, bands);
            std::printf("%ld bands: ours %.1f fps, ours/x264 --threads %ld %.2f\n", bands,
                        r.counter(ours, "fps").value_or(-1.0), bands,
                        r.ratio(ours, cabacName("BM_X264SuperfastNoAsm", 1, 1080, bands)).value_or(-1.0));
        }
        std::printf("\nBD-rate of CABAC at level 9 (Y-PSNR, QP 22/27/32/37; goal: x264 superfast +30 %%)\n");
        for (long height : {480L, 720L})
            for (long profile : {0L, 1L})
                std::printf("%ldx%ld %s: against x264 superfast --tune psnr %+.1f %%\n", long(widthOf(height)), height,
                            profileName(profile),
                            r.counter(cabacName("BM_QualityCabac", profile, height, 1), "bd_x264_pct").value_or(NAN));
    }, registerAll);
}
