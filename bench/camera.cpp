// The camera wrappers against the codec's entry points used straight, on the
// same pictures in the same run (testsrc2 at 640x480, 30 frames made by ffmpeg):
// - encodeFrame from a 32-bit surface at level 7 (the wrapper's conversion,
//   chroma halving and packing into a frame buffer) beside H264EncEncodeFrame fed
//   the same picture as I420 (goal: at most 1.2x);
// - decodeFrame of the frame buffers in RGB mode (goal: at most 1.3x) and in YUV
//   mode (goal: at most 1.05x) beside H264DecDecodePacket fed the same units and
//   the end-of-frame flush straight.

#include <cstdio>
#include <cstring>
#include <vector>

#include "CameraFrames.h"
#include "FH264Decoder.h"
#include "FH264Encoder.h"
#include "H264Streams.h"
#include "IFCodec.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// Both dimensions must be even, since the chroma planes are sized as half the width by half the
// height. At 640x480 a picture is 307200 bytes of luma plus two planes of 76800.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The benchmarks index pictures with i % kFrames, so iteration 30 goes back to picture 0 and 300
// iterations run through the clip ten times.
constexpr int kFrames = 30;
constexpr unsigned char kLevel = 7;

// The four vectors run in parallel: index i is the same picture in each. When ok is false they may
// be empty or filled only part of the way, so check it before indexing.
struct Content {
    std::vector<FRef<FWinDIBSurface>> surfaces;
    std::vector<Bytes> i420;                // the surfaces' pictures as the wrapper gives them to the codec
    std::vector<Bytes> frameBuffers;        // our encoder's frame buffers of them
    std::vector<std::vector<Bytes>> units;  // the same split into NAL units
    bool ok = false;
};

// The lambda runs once, on the first call, and the result lives until the program ends. Benchmarks
// call this ahead of their timed loop so that building the clip is not measured. A failed build is
// kept too, so every later benchmark skips instead of trying again.
const Content& content()
{
    static Content c = [] {
        Content out;
        H264StreamMaker maker;
        const Bytes& raw = maker.content(StreamRecipe{"testsrc2", kWidth, kHeight, kFrames, ""});
        const size_t size = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
        // Thirty pictures of 460800 bytes must come to exactly 13824000 bytes. A missing or short
        // clip stops here, before raw.data() + size * i could point past its end.
        if (raw.size() != size * kFrames)
            return out;
        // One encoder takes all the pictures in order, because H.264 frames may refer to earlier
        // ones. The frame buffers therefore form one stream and have to be decoded in the same
        // order.
        FH264Encoder encoder(kWidth, kHeight, kLevel);
        for (int i = 0; i < kFrames; ++i) {
            out.surfaces.push_back(Testing::surfaceFromI420(raw.data() + size * i, kWidth, kHeight));
            TFBinary<unsigned char> y, u, v;
            out.surfaces.back()->convert2YUVSplitted(y, u, v);
            // The planes are joined as Y, then U, then V, at offsets 0, 307200 and 384000.
            // BM_EncodeI420Straight computes its plane pointers from this layout.
            Bytes planes(y.Data(), y.Data() + y.Size());
            // Room for one 320x240 chroma plane, used for U and then for V. The U bytes must be
            // appended to planes before the second halveChroma call overwrites them.
            Bytes half(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
            FH264Encoder::halveChroma(u.Data(), kWidth, kHeight, half.data());
            planes.insert(planes.end(), half.begin(), half.end());
            FH264Encoder::halveChroma(v.Data(), kWidth, kHeight, half.data());
            planes.insert(planes.end(), half.begin(), half.end());
            out.i420.push_back(std::move(planes));
            TFBinary<unsigned char> buffer;
            if (encoder.encodeFrame(*out.surfaces.back(), buffer, i == 0) != 0)
                return out;
            out.frameBuffers.emplace_back(buffer.Data(), buffer.Data() + buffer.Size());
            // The units are copied into Bytes of their own because both buffer and packets go away
            // at the end of this round.
            FH264Decoder::Packets packets;
            FH264Decoder::splitFrameBuffer(buffer, packets);
            std::vector<Bytes> units;
            for (long k = 0; k < packets.getCount(); ++k)
                units.emplace_back(packets[k]->Data(), packets[k]->Data() + packets[k]->Size());
            out.units.push_back(std::move(units));
        }
        // Reached only when every picture was encoded, so an early return leaves ok false.
        out.ok = true;
        return out;
    }();
    return c;
}

void BM_EncodeSurface(benchmark::State& state)
{
    const Content& c = content();
    if (!c.ok) {
        state.SkipWithError("no content (ffmpeg)");
        return;
    }
    FH264Encoder encoder(kWidth, kHeight, kLevel);
    long bytes = 0;
    int i = 0;
    for (auto _ : state) {
        TFBinary<unsigned char> buffer;
        // The flag is true on the very first iteration only, not each time the clip wraps to
        // picture 0. The straight benchmark does the same, so both encoders see the same sequence.
        encoder.encodeFrame(*c.surfaces[static_cast<size_t>(i % kFrames)], buffer, i == 0);
        bytes += buffer.Size();
        ++i;
    }
    // The maximum with 1 keeps the division defined if the loop never ran.
    state.counters["bytes/frame"] = static_cast<double>(bytes) / std::max(i, 1);
}

// The packets as the codec hands them out, kept as a caller would keep them.
bool collectPacket(void* user, const unsigned char* data, int length)
{
    auto& out = *static_cast<std::vector<Bytes>*>(user);
    // A negative length would put the end of the range before its start, so it is stored as an
    // empty packet.
    out.emplace_back(data, data + (length > 0 ? length : 0));
    return true;
}

void BM_EncodeI420Straight(benchmark::State& state)
{
    const Content& c = content();
    if (!c.ok) {
        state.SkipWithError("no content (ffmpeg)");
        return;
    }
    std::vector<Bytes> packets;
    IFEncoder* encoder = nullptr;
    // The encoder keeps the address of packets for its callback, so the vector has to outlive it.
    // The pointer starts as null, which makes the delete on failure harmless if nothing was
    // created.
    if (H264EncInitSimple(&encoder, kLevel, kWidth, kHeight, &packets, collectPacket, ePacketNAL) != 0) {
        delete encoder;
        state.SkipWithError("init failed");
        return;
    }
    long bytes = 0;
    int i = 0;
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    for (auto _ : state) {
        const Bytes& p = c.i420[static_cast<size_t>(i % kFrames)];
        // Without this the packets of earlier pictures would be added to bytes again on each
        // iteration.
        packets.clear();
        H264EncEncodeFrame(encoder, p.data(), p.data() + luma, p.data() + luma + luma / 4, 0, i == 0);
        for (const Bytes& b : packets)
            bytes += static_cast<long>(b.size());
        ++i;
    }
    delete encoder;
    state.counters["bytes/frame"] = static_cast<double>(bytes) / std::max(i, 1);
}

// P has to agree with yuv: the callers pair FWinDIBSurface with false and FYUVFrame with true. The
// decoder lives across iterations, as later frames need the state left by earlier ones.
template <class P>
void decodeWrapped(benchmark::State& state, bool yuv)
{
    const Content& c = content();
    if (!c.ok) {
        state.SkipWithError("no content (ffmpeg)");
        return;
    }
    FH264Decoder decoder(yuv);
    int i = 0;
    for (auto _ : state) {
        const Bytes& f = c.frameBuffers[static_cast<size_t>(i % kFrames)];
        TFBinary<unsigned char> in;
        in.assign(f.data(), static_cast<long>(f.size()));
        FRef<P> picture;
        if (decoder.decodeFrame(in, picture) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        ++i;
    }
}

void BM_DecodeRgb(benchmark::State& state) { decodeWrapped<FWinDIBSurface>(state, false); }
void BM_DecodeYuv(benchmark::State& state) { decodeWrapped<FYUVFrame>(state, true); }

// This adds up frame types and does not count pictures. The sum only gives the callback a visible
// effect, which DoNotOptimize(seen) then keeps alive.
bool notePicture(void* user, const SFrameInfo* info)
{
    *static_cast<int*>(user) += info->frameType;
    return true;
}

void BM_DecodeStraight(benchmark::State& state)
{
    const Content& c = content();
    if (!c.ok) {
        state.SkipWithError("no content (ffmpeg)");
        return;
    }
    int seen = 0;
    IFDecoder* decoder = nullptr;
    if (H264DecInit(&decoder, &seen, notePicture, ePacketNAL) != 0) {
        H264DecRelease(&decoder);
        state.SkipWithError("init failed");
        return;
    }
    int i = 0;
    // Declared outside the loop so that the copy in each iteration can reuse storage from the one
    // before.
    std::vector<Bytes> units;
    for (auto _ : state) {
        // The units are copied first, as the wrapper's splitting does.
        units = c.units[static_cast<size_t>(i % kFrames)];
        // Empty units are skipped because a null pointer with length 0 is the flush call made
        // after this loop, and an empty vector may hand out just that.
        for (Bytes& u : units)
            if (!u.empty())
                H264DecDecodePacket(decoder, u.data(), static_cast<int>(u.size()));
        H264DecDecodePacket(decoder, nullptr, 0);
        ++i;
    }
    H264DecRelease(&decoder);
    benchmark::DoNotOptimize(seen);
}

// All five use the same fixed count, ten whole passes over the clip, so each picture weighs
// equally in the times being compared.
BENCHMARK(BM_EncodeSurface)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeI420Straight)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRgb)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeYuv)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStraight)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // A ratio that could not be formed prints as -1.000, a value no quotient of two times can
    // take.
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        std::printf("\nRatio wrapper/codec straight (time; above 1 means the wrapper costs more)\n");
        std::printf("encodeFrame from a surface / H264EncEncodeFrame on I420: %.3f (goal <= 1.2)\n",
                    r.ratio("BM_EncodeSurface", "BM_EncodeI420Straight").value_or(-1.0));
        std::printf("decodeFrame RGB / H264DecDecodePacket: %.3f (goal <= 1.3)\n",
                    r.ratio("BM_DecodeRgb", "BM_DecodeStraight").value_or(-1.0));
        std::printf("decodeFrame YUV / H264DecDecodePacket: %.3f (goal <= 1.05)\n",
                    r.ratio("BM_DecodeYuv", "BM_DecodeStraight").value_or(-1.0));
    });
}
