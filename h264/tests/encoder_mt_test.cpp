// Threads of the encoder: four slice bands coding each picture at once with either
// entropy coder, and two encoders (one CAVLC, one CABAC) and a decoder made and used
// at the same time on three threads. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

// Encodes six 176x144 pictures on several threads and compares MD5 lists: what the decoder makes
// of the stream against what the encoder reconstructed. One test splits a single encoder into four
// bands. The other has three threads meet at an atomic counter, so that set-up and coding overlap,
// and each leaves its outcome in its own string, read after the joins.
constexpr int W = 176;
constexpr int H = 144;

const Bytes& qcif() { return content("testsrc2", W, H, 6); }

} // namespace

TEST(EncoderThreads, FourBandsCodeLikeTheReconstruction)
{
    // The bits of run pick the tools: bit 0 is deblocking, and runs 2 and 3 use CABAC, so run 3
    // has both.
    for (int run = 0; run < 4; ++run) {
        const bool deblocking = (run & 1) != 0;
        const bool cabac = run >= 2;
        SCOPED_TRACE(std::string(cabac ? "CABAC High" : "CAVLC Baseline") + (deblocking ? ", deblocking" : ""));
        RecordedEncoder e(ePacketAnnexB);
        e.param.nThreadNum = 4;
        e.param.bDeblocking = deblocking;
        e.param.bCABAC = cabac;
        e.param.bTransform8x8 = cabac;
        e.param.nMaxNALSize = 512;
        ASSERT_EQ(e.init(), 0);
        for (int k = 0; k < 6; ++k)
            ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k), 0);
        EXPECT_EQ(e.recorder.decoded().firstError(), 0);
        EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5());
        EXPECT_EQ(e.recorder.pictures().size(), 6u);
    }
}

TEST(EncoderThreads, TwoEncodersAndADecoderAtOnce)
{
    const Bytes& yuv = qcif();
    // A stream for the decoder, made beforehand on this thread.
    std::vector<Bytes> units;
    std::vector<std::string> expected;
    {
        RecordedEncoder e(ePacketNAL, {false, false});
        ASSERT_EQ(e.init(), 0);
        for (int k = 0; k < 6; ++k)
            ASSERT_EQ(encodeIndex(e.encoder, yuv, W, H, k), 0);
        // Copied out because the recorder is destroyed at the end of this block, while the decoder
        // thread still needs the units.
        for (const auto& c : e.recorder.calls())
            units.push_back(c.data);
        expected = e.recorder.reconMd5();
    }

    std::atomic<int> ready{0};
    // A spinning barrier for exactly three callers. If a thread skipped it, the others would never
    // leave the loop.
    auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 3)
            std::this_thread::yield();
    };
    // Each thread writes its own element, so no lock is needed; an element left empty means
    // success.
    std::string results[3];
    auto encodeOn = [&](int slot, int bands, bool cabac) {
        together();
        RecordedEncoder e(ePacketAnnexB);
        e.param.nThreadNum = bands;
        e.param.bCABAC = cabac;
        e.param.bDeblocking = true;
        if (e.init() != 0) {
            results[slot] = "Init failed";
            return;
        }
        for (int k = 0; k < 6; ++k)
            if (encodeIndex(e.encoder, yuv, W, H, k) != 0) {
                results[slot] = "encodeFrame failed";
                return;
            }
        if (e.recorder.decodedMd5() != e.recorder.reconMd5())
            results[slot] = "decoded pictures differ";
    };
    std::thread a(encodeOn, 0, 2, false);
    std::thread b(encodeOn, 1, 3, true);
    std::thread c([&] {
        together();
        const testkit::DecodeRun run = testkit::decodeStream(units, ePacketNAL);
        std::vector<std::string> got;
        for (const auto& f : run.frames)
            got.push_back(f.md5);
        if (run.firstError() != 0 || got != expected)
            results[2] = "decoder differs";
    });
    // The joins order the threads' writes to results before the reads below.
    a.join();
    b.join();
    c.join();
    for (const auto& r : results)
        EXPECT_EQ(r, "");
}
