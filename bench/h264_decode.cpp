// Our H.264 decoder against ffmpeg's on the same files in the same run: 720p at
// 4 Mbit/s and 1080p at 8 Mbit/s, x264 --preset medium --profile high (CABAC,
// B-frames, weighted prediction, 8x8 transform, deblocking), made at run time on
// tmpfs. Peers: ffmpeg -threads 1 with its vector kernels and with -cpuflags 0,
// each -f null -, timed by -benchmark's rtime. Single-threaded.
// KMO_BENCH_H264_FRAMES shortens the streams (300 frames by default).

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    int width;
    int height;
    int kbits;
};
const std::map<long, Clip> kClips = {{720, {1280, 720, 4000}}, {1080, {1920, 1080, 8000}}};

std::string g_dir;
std::map<long, std::string> g_streams;

int frames()
{
    const char* env = std::getenv("KMO_BENCH_H264_FRAMES");
    const int n = env != nullptr ? std::atoi(env) : 300;
    return n > 0 ? n : 300;
}

// The stream of the clip, made once.
const std::string& stream(long size)
{
    auto it = g_streams.find(size);
    if (it != g_streams.end())
        return it->second;
    if (g_dir.empty()) {
        char pattern[] = "/dev/shm/kmo-bench-h264-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            g_dir = pattern;
    }
    const Clip& c = kClips.at(size);
    const std::string dim = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string yuv = g_dir + "/src" + std::to_string(size) + ".yuv";
    const std::string out = g_dir + "/s" + std::to_string(size) + ".264";
    std::string log;
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i 'mandelbrot=size=" + dim
                             + ":rate=30,noise=alls=12:allf=t' -frames:v " + std::to_string(frames())
                             + " -pix_fmt yuv420p -f rawvideo '" + yuv + "' && x264 --quiet --preset medium --profile high --bitrate "
                             + std::to_string(c.kbits) + " --input-res " + dim + " --fps 30 -o '" + out + "' '" + yuv
                             + "' && rm -f '" + yuv + "'";
    if (runCommand(make, &log) != 0) {
        std::fprintf(stderr, "%s\n%s\n", make.c_str(), log.c_str());
        return g_streams[size] = "";
    }
    return g_streams[size] = out;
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
        const auto start = std::chrono::steady_clock::now();
        H264DecInit(&decoder, &delivered, onFrame, ePacketAnnexB);
        for (Bytes& p : copy)
            H264DecDecodePacket(decoder, p.data(), static_cast<int>(p.size()));
        H264DecDecodePacket(decoder, nullptr, 0);
        H264DecRelease(&decoder);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
        const auto at = log.rfind("rtime=");
        if (at == std::string::npos) {
            state.SkipWithError("no rtime");
            return;
        }
        state.SetIterationTime(std::atof(log.c_str() + at + 6));
    }
}

void BM_Ffmpeg(benchmark::State& state) { ffmpegRun(state, ""); }
void BM_FfmpegNoSimd(benchmark::State& state) { ffmpegRun(state, "-cpuflags 0"); }

BENCHMARK(BM_Ours)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegNoSimd)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ffmpeg)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int code = FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio ours/ffmpeg (time; above 1 means ours is slower; goal: within 1.5 of -cpuflags 0)\n");
        for (long size : {720L, 1080L}) {
            const auto plain = r.ratio(FBench::runName("BM_Ours", size), FBench::runName("BM_FfmpegNoSimd", size));
            const auto simd = r.ratio(FBench::runName("BM_Ours", size), FBench::runName("BM_Ffmpeg", size));
            std::printf("%ldp: ours/ffmpeg -cpuflags 0 %.2f, ours/ffmpeg %.2f\n", size, plain.value_or(-1.0), simd.value_or(-1.0));
        }
    });
    if (!g_dir.empty())
        std::system(("rm -rf '" + g_dir + "'").c_str());
    return code;
}
