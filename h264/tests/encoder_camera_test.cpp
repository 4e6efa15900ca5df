// The camera's use of the encoder: the simple set-up at its three quality levels,
// bare NAL units, frame number 0, an IDR picture on request every 150 pictures, and
// the receiving decoder fed each picture's units and then its end-of-frame record
// as a length-0 flush: every picture comes out before the next one's units, equal
// to the reconstruction.

#include <gtest/gtest.h>

#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

struct CameraRow {
    unsigned level;
    int width;
    int height;
    int pictures;
};

// The content is looped: 25 distinct frames per size are enough for the motion.
void runRow(const CameraRow& row, bool throughInitSimple)
{
    SCOPED_TRACE("level " + std::to_string(row.level));
    testkit::H264EncodeRecorder rec(ePacketNAL);
    IFEncoder* enc = nullptr;
    if (throughInitSimple) {
        ASSERT_EQ(H264EncInitSimple(&enc, row.level, row.width, row.height, &rec,
                                    &testkit::H264EncodeRecorder::onOutput, ePacketNAL),
                  0);
    } else {
        // The same record as the simple set-up, with the reconstruction reported.
        SEncAdvancedParam p;
        p.setValuesSimple(row.level, row.width, row.height, &rec, &testkit::H264EncodeRecorder::onOutput, ePacketNAL);
        rec.attach(p);
        ASSERT_EQ(IFEncoderCreate(&enc), 0);
        ASSERT_EQ(enc->Init(&p), 0);
    }
    const Bytes& yuv = content("testsrc2", row.width, row.height, 25);
    ASSERT_FALSE(yuv.empty());
    for (int k = 0; k < row.pictures; ++k) {
        const std::size_t before = rec.calls().size();
        ASSERT_EQ(encodeIndex(*enc, yuv, row.width, row.height, k, k % 150 == 0, 0), 0);
        // Every call of encodeFrame reaches the callback, the end of frame last.
        ASSERT_GT(rec.calls().size(), before + 1);
        ASSERT_TRUE(rec.calls().back().endOfFrame);
    }
    delete enc;

    const auto& calls = rec.calls();
    const auto& at = rec.decodedAtCall();
    ASSERT_EQ(rec.decoded().firstError(), 0);
    ASSERT_EQ(at.size(), static_cast<std::size_t>(row.pictures));
    // Picture k comes out among its own calls, its end-of-frame call at the latest:
    // before any unit of the next picture.
    std::size_t picture = 0;
    std::size_t firstCall = 0;
    for (std::size_t i = 0; i < calls.size() && picture < at.size(); ++i) {
        if (!calls[i].endOfFrame)
            continue;
        EXPECT_GE(at[picture], firstCall) << "picture " << picture;
        EXPECT_LE(at[picture], i) << "picture " << picture;
        ++picture;
        firstCall = i + 1;
    }
    if (!throughInitSimple) {
        EXPECT_EQ(rec.decodedMd5(), rec.reconMd5());
        // IDR pictures exactly where asked.
        for (std::size_t k = 0; k < rec.pictures().size(); ++k)
            EXPECT_EQ(rec.pictures()[k].frameType, k % 150 == 0 ? 2 : 3) << k;
    }
}

} // namespace

TEST(EncoderCamera, QualityRowsDecodeAsTheyCome)
{
    const CameraRow rows[] = {{3, 240, 192, 152}, {5, 320, 240, 40}, {7, 640, 480, 12}};
    for (const auto& row : rows)
        runRow(row, false);
}

TEST(EncoderCamera, SimpleSetUpStreamsDecode)
{
    runRow({5, 320, 240, 8}, true);
}
