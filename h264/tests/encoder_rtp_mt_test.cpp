// RTP framing with four slice bands: the bands collect their packets on their own
// threads and the encoder numbers and sends them on the caller's. Run under
// ThreadSanitizer as well.

#include <gtest/gtest.h>

#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

constexpr int W = 176;
constexpr int H = 144;

const Bytes& qcif() { return content("testsrc2", W, H, 6); }

} // namespace

TEST(EncoderRtpThreads, FourBandsCollectAndNumberTheirPackets)
{
    for (int mode : {0, 1, 2}) {
        RecordedEncoder e(ePacketRTP);
        e.param.nThreadNum = 4;
        e.param.nRTPMode = mode;
        e.param.nRTPPacketSize = 200;  // collected units are fragmented at output
        e.param.nMaxNALSize = 512;
        e.param.bDeblocking = true;
        ASSERT_EQ(e.init(), 0);
        for (int k = 0; k < 6; ++k)
            ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k, false, static_cast<unsigned>(k)), 0);
        EXPECT_EQ(e.recorder.decoded().firstError(), 0) << "mode " << mode;
        EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5()) << "mode " << mode;
        EXPECT_EQ(e.recorder.pictures().size(), 6u);
        unsigned previous = 0;
        bool first = true;
        for (const auto& call : e.recorder.calls()) {
            if (call.endOfFrame)
                continue;
            ASSERT_GE(call.data.size(), 13u);
            ASSERT_LE(call.data.size(), 200u);
            const unsigned seq = (unsigned(call.data[2]) << 8) | call.data[3];
            if (!first) {
                ASSERT_EQ(seq, (previous + 1) & 0xFFFF) << "mode " << mode;
            }
            first = false;
            previous = seq;
        }
    }
}
