// Our H.264 decoder against ffmpeg's on the same files in the same run, made at run
// time on tmpfs:
// - x264 --preset medium --profile high (CABAC, B-frames, weighted prediction, 8x8
//   transform, deblocking): 720p at 4 Mbit/s, 1080p at 8 Mbit/s, and a noisy 720p
//   at a high rate (CRF 12);
// - x264 Baseline at 640x480, 1 Mbit/s, and 640x480 at 40 kbit/s of a still picture
//   (mostly skipped macroblocks);
// - our own encoder's camera streams at level 7, 640x480 and 1280x720.
// Peers: ffmpeg -threads 1 with its vector kernels and with -cpuflags 0 (a plain C
// decoder, as ours is), each -f null -. Times are CPU times (user and system), ours
// of the decoding thread, ffmpeg's from -benchmark's utime and stime, so that other
// work on the machine weighs less. Single-threaded.
// KMO_BENCH_H264_FRAMES shortens the streams (300 frames by default).

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "H264BitWriter.h"
#include "H264Streams.h"
#include "IFCodec.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

struct Clip {
    const char* name;
    int width;
    int height;
    const char* source;   // lavfi graph after the size and rate
    const char* x264;     // x264 options; null: our encoder at level 7
};
const Clip kClips[] = {
    {"720p x264 medium 4 Mbit/s", 1280, 720, "mandelbrot", "--preset medium --profile high --bitrate 4000"},
    {"1080p x264 medium 8 Mbit/s", 1920, 1080, "mandelbrot", "--preset medium --profile high --bitrate 8000"},
    {"720p noisy x264 CRF 12", 1280, 720, "mandelbrot,noise=alls=20:allf=t", "--preset medium --profile high --crf 12"},
    {"480p x264 baseline 1 Mbit/s", 640, 480, "mandelbrot", "--preset medium --profile baseline --bitrate 1000"},
    {"480p x264 still 40 kbit/s", 640, 480, "smptehdbars", "--preset medium --profile high --bitrate 40"},
    {"480p ours level 7", 640, 480, "testsrc2", nullptr},
    {"720p ours level 7", 1280, 720, "testsrc2", nullptr},
};
constexpr long kClipCount = sizeof(kClips) / sizeof(kClips[0]);

std::string g_dir;
std::map<long, std::string> g_streams;

int frames()
{
    const char* env = std::getenv("KMO_BENCH_H264_FRAMES");
    const int n = env != nullptr ? std::atoi(env) : 300;
    return n > 0 ? n : 300;
}

bool appendPacket(void* user, const unsigned char* data, int length)
{
    std::FILE* f = static_cast<std::FILE*>(user);
    return length <= 0 || std::fwrite(data, 1, static_cast<std::size_t>(length), f) == static_cast<std::size_t>(length);
}

// Our encoder's Annex B stream of the raw file.
bool encodeOurs(const Clip& c, const std::string& yuv, const std::string& out)
{
    const Bytes raw = readBinaryFile(yuv);
    const std::size_t size = std::size_t(c.width) * c.height * 3 / 2;
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr || raw.size() < size * frames()) {
        if (f != nullptr)
            std::fclose(f);
        return false;
    }
    IFEncoder* encoder = nullptr;
    bool ok = H264EncInitSimple(&encoder, 7, c.width, c.height, f, appendPacket, ePacketAnnexB) == 0;
    const std::size_t luma = std::size_t(c.width) * c.height;
    for (int i = 0; ok && i < frames(); ++i) {
        const unsigned char* p = raw.data() + size * i;
        ok = H264EncEncodeFrame(encoder, p, p + luma, p + luma + luma / 4, static_cast<unsigned>(i), i == 0) == 0;
    }
    delete encoder;
    return std::fclose(f) == 0 && ok;
}

// The stream of the clip, made once.
const std::string& stream(long index)
{
    auto it = g_streams.find(index);
    if (it != g_streams.end())
        return it->second;
    if (g_dir.empty()) {
        char pattern[] = "/dev/shm/kmo-bench-h264-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            g_dir = pattern;
    }
    const Clip& c = kClips[index];
    const std::string dim = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string yuv = g_dir + "/src" + std::to_string(index) + ".yuv";
    const std::string out = g_dir + "/s" + std::to_string(index) + ".264";
    const std::string source(c.source);
    const auto comma = source.find(',');
    const std::string graph = source.substr(0, comma) + "=size=" + dim + ":rate=30"
                              + (comma == std::string::npos ? "" : source.substr(comma));
    std::string log;
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i '" + graph + "' -frames:v " + std::to_string(frames())
                       + " -pix_fmt yuv420p -f rawvideo '" + yuv + "'";
    if (c.x264 != nullptr)
        make += std::string(" && x264 --quiet ") + c.x264 + " --input-res " + dim + " --fps 30 -o '" + out + "' '" + yuv + "'";
    if (runCommand(make, &log) != 0 || (c.x264 == nullptr && !encodeOurs(c, yuv, out))) {
        std::fprintf(stderr, "%s\n%s\n", make.c_str(), log.c_str());
        std::remove(yuv.c_str());
        return g_streams[index] = "";
    }
    std::remove(yuv.c_str());
    return g_streams[index] = out;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

bool onFrame(void* user, const SFrameInfo*)
{
    ++*static_cast<int*>(user);
    return true;
}

void BM_Ours(benchmark::State& state)
{
    const std::string& path = stream(state.range(0));
    if (path.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const std::vector<Bytes> packets = splitAnnexB(readBinaryFile(path));
    for (auto _ : state) {
        std::vector<Bytes> copy = packets;  // the reader rewrites packets in place
        int delivered = 0;
        IFDecoder* decoder = nullptr;
        const double start = threadCpuSeconds();
        H264DecInit(&decoder, &delivered, onFrame, ePacketAnnexB);
        for (Bytes& p : copy)
            H264DecDecodePacket(decoder, p.data(), static_cast<int>(p.size()));
        H264DecDecodePacket(decoder, nullptr, 0);
        H264DecRelease(&decoder);
        state.SetIterationTime(threadCpuSeconds() - start);
        if (delivered != frames())
            state.SkipWithError("not every frame was delivered");
    }
}

void ffmpegRun(benchmark::State& state, const char* flags)
{
    const std::string& path = stream(state.range(0));
    if (path.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    for (auto _ : state) {
        std::string log;
        const std::string cmd = std::string("ffmpeg -nostdin -benchmark ") + flags + " -threads 1 -i '" + path + "' -f null -";
        if (runCommand(cmd, &log) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const auto user = log.rfind("utime=");
        const auto system = log.rfind("stime=");
        if (user == std::string::npos || system == std::string::npos) {
            state.SkipWithError("no utime or stime");
            return;
        }
        state.SetIterationTime(std::atof(log.c_str() + user + 6) + std::atof(log.c_str() + system + 6));
    }
}

void BM_Ffmpeg(benchmark::State& state) { ffmpegRun(state, ""); }
void BM_FfmpegNoSimd(benchmark::State& state) { ffmpegRun(state, "-cpuflags 0"); }

// Argument: the clip's index in kClips.
BENCHMARK(BM_Ours)->DenseRange(0, kClipCount - 1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegNoSimd)->DenseRange(0, kClipCount - 1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ffmpeg)->DenseRange(0, kClipCount - 1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int code = FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/ffmpeg (CPU time; above 1 means ours is slower; goal: within 1.5 of -cpuflags 0)\n");
        for (long i = 0; i < kClipCount; ++i) {
            const auto plain = r.ratio(FBench::runName("BM_Ours", i), FBench::runName("BM_FfmpegNoSimd", i));
            const auto simd = r.ratio(FBench::runName("BM_Ours", i), FBench::runName("BM_Ffmpeg", i));
            std::printf("%ld %s: ours/ffmpeg -cpuflags 0 %.2f, ours/ffmpeg %.2f\n", i, kClips[i].name, plain.value_or(-1.0),
                        simd.value_or(-1.0));
        }
    });
    if (!g_dir.empty())
        std::system(("rm -rf '" + g_dir + "'").c_str());
    return code;
}
