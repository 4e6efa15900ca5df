// Rate control shared by four slice bands: every band's slice and macroblock calls
// meet in the controller at once, while the frame-level calls run between pictures
// on the caller's thread. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include "H264RateMeter.h"
#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

constexpr int W = 176;
constexpr int H = 144;

} // namespace

TEST(RateControlThreads, FourBandsShareTheController)
{
    const Bytes& yuv = content("smptehdbars,noise=alls=20:allf=t", W, H, 12);
    // Small slices make every band ask for slice QPs mid-band; deblocking makes the
    // bands' QPs meet at the band edges.
    const struct { int maxNal; bool deblocking; } cases[] = {{512, false}, {1250, true}};
    for (const auto& c : cases) {
        RecordedEncoder e(ePacketAnnexB);
        e.param.nThreadNum = 4;
        e.param.nMaxNALSize = c.maxNal;
        e.param.bDeblocking = c.deblocking;
        e.param.bRateControl = 1;
        e.param.nBitrate = 600000;
        e.param.nBufferBits = 48000;
        e.param.nPFrameNum = 7;
        testkit::H264RateMeter meter;
        meter.attach(e.param);
        ASSERT_EQ(e.init(), 0);
        for (int k = 0; k < 12; ++k) {
            if (k == 5) {
                meter.restartWithNextPicture(true);
            }
            if (k == 8) {
                e.encoder.updateTargetBitrate(300000, 24000);
                meter.newTarget(300000, 24000);
            }
            ASSERT_EQ(encodeIndex(e.encoder, yuv, W, H, k, k == 5), 0) << k;
        }
        std::string faults;
        for (const auto& f : meter.faults())
            faults += f + "\n";
        EXPECT_EQ(faults, "");
        // The bytes differ from run to run; the reconstruction is what decodes.
        EXPECT_EQ(e.recorder.decoded().firstError(), 0);
        EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5());
        EXPECT_GE(e.recorder.pictures().size(), 6u);
    }
}
