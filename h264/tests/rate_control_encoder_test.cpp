// Rate control inside the encoder, measured from outside by the rate meter: every
// skip decision against a model of the buffer, the buffer's ceiling over every run
// from each restart, the rate over long runs and after a new target, and the GOP
// changes, forced IDR pictures and size changes that meet a full buffer.
//
// The long runs at 640x480 keep a covering set in CI (each content, GOP length and
// band count once); every combination runs with
//   KMO_H264_RATE_FULL=1 build/asan/h264/h264_rate_control_encoder_test --gtest_filter='*Rate*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "CRateCtrl.h"
#include "H264RateMeter.h"
#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;
using testkit::H264RateMeter;

namespace {

constexpr int W = 176;
constexpr int H = 144;

const Bytes& noisyQcif() { return content("smptehdbars,noise=alls=40:allf=t", W, H, 40); }
const Bytes& qcif() { return content("testsrc2", W, H, 40); }

std::string faultsOf(const H264RateMeter& m)
{
    std::string s;
    for (const auto& f : m.faults())
        s += f + "\n";
    return s;
}

// An encoder with rate control, a recorder and the meter in front of it.
struct MeteredEncoder {
    explicit MeteredEncoder(testkit::H264EncodeRecorder::Options o = {}) : e(ePacketNAL, o)
    {
        e.param.bRateControl = 1;
        e.param.nWidth = W;
        e.param.nHeight = H;
    }
    int init()
    {
        // The meter models the values the encoder completed.
        CParamCenterEnc c;
        c.parameters = e.param;
        c.checkEncParam();
        e.param.nBitrate = c.parameters.nBitrate;
        e.param.nBufferBits = c.parameters.nBufferBits;
        meter.attach(e.param);
        return e.init();
    }
    int code(const Bytes& yuv, int index, bool forceIDR = false)
    {
        return encodeIndex(e.encoder, yuv, e.param.nWidth, e.param.nHeight, index, forceIDR);
    }
    int codedCount() const
    {
        int n = 0;
        for (const auto& p : meter.pictures())
            n += p.skipped ? 0 : 1;
        return n;
    }

    RecordedEncoder e;
    H264RateMeter meter;
};

} // namespace

TEST(RateControlEncoder, SkipsFollowTheModelledBufferExactly)
{
    // Noisy content far above a small budget: pictures are skipped after the IDR
    // picture and whenever the fullness climbs past the buffer.
    const struct { int bitrate, buffer, bands; } cases[] = {{100000, 8000, 1}, {200000, 40000, 1}, {150000, 0, 2}};
    for (const auto& c : cases) {
        MeteredEncoder m;
        m.e.param.nBitrate = c.bitrate;
        m.e.param.nBufferBits = c.buffer;
        m.e.param.nThreadNum = c.bands;
        m.e.param.nPFrameNum = 10;
        ASSERT_EQ(m.init(), 0);
        for (int k = 0; k < 30; ++k)
            ASSERT_EQ(m.code(noisyQcif(), k), 0) << k;
        EXPECT_EQ(faultsOf(m.meter), "") << c.bitrate;
        int skipped = 0;
        for (const auto& p : m.meter.pictures())
            skipped += p.skipped ? 1 : 0;
        EXPECT_GT(skipped, 0) << c.bitrate;
        EXPECT_EQ(m.meter.pictures().size(), 30u);
        // Every coded picture decodes to its reconstruction; skipped ones add nothing.
        EXPECT_EQ(m.e.recorder.decoded().firstError(), 0);
        EXPECT_EQ(m.e.recorder.decodedMd5(), m.e.recorder.reconMd5());
        EXPECT_EQ(static_cast<int>(m.e.recorder.pictures().size()), m.codedCount());
    }
}

TEST(RateControlEncoder, ForcedIDROnASkippedPictureIsNotRemembered)
{
    MeteredEncoder m;
    m.e.param.nBitrate = 150000;
    m.e.param.nBufferBits = 8000;
    m.e.param.nPFrameNum = 100;
    ASSERT_EQ(m.init(), 0);
    int forcedSkipped = 0, forcedCoded = 0;
    for (int k = 0; k < 40; ++k) {
        // The model tells beforehand whether this call will be skipped.
        const bool willSkip = m.meter.fullness() > m.meter.bufferLimit();
        const bool force = willSkip ? forcedSkipped < 3 : (k >= 12 && forcedCoded < 2 && k % 2 == 0);
        if (force)
            m.meter.restartWithNextPicture(true);
        ASSERT_EQ(m.code(qcif(), k, force), 0) << k;
        const auto& pic = m.meter.pictures().back();
        ASSERT_EQ(pic.skipped, willSkip) << k;
        if (!force)
            continue;
        if (willSkip) {
            ++forcedSkipped;
            // The next coded picture follows the GOP: a P picture.
            int j = k + 1;
            for (; j < 40; ++j) {
                const bool skipNext = m.meter.fullness() > m.meter.bufferLimit();
                ASSERT_EQ(m.code(qcif(), j), 0) << j;
                if (!skipNext)
                    break;
            }
            if (j < 40) {
                EXPECT_EQ(m.meter.pictures().back().frameType, 3) << "forced at " << k << ", coded at " << j;
            }
            k = j;
        } else {
            ++forcedCoded;
            EXPECT_EQ(pic.frameType, 2) << k;
        }
    }
    EXPECT_GT(forcedSkipped, 0);
    EXPECT_GT(forcedCoded, 0);
    EXPECT_EQ(faultsOf(m.meter), "");
    EXPECT_EQ(m.e.recorder.decodedMd5(), m.e.recorder.reconMd5());
}

TEST(RateControlEncoder, CeilingHoldsFromEveryRestart)
{
    // Every kind of restart while the buffer is full: the meter checks the skips and
    // the ceiling of each run at every picture.
    MeteredEncoder m;
    m.e.param.nBitrate = 200000;
    m.e.param.nBufferBits = 30000;
    m.e.param.nPFrameNum = 20;
    m.e.param.nThreadNum = 2;
    ASSERT_EQ(m.init(), 0);
    const Bytes& small = content("smptehdbars,noise=alls=40:allf=t", 128, 96, 10);
    int k = 0;
    auto run = [&](int n) {
        for (int i = 0; i < n; ++i, ++k)
            ASSERT_EQ(m.code(qcif(), k), 0) << k;
    };
    run(12);
    m.meter.restartWithNextPicture(true);
    ASSERT_EQ(m.code(qcif(), k++, true), 0);
    run(8);
    // frame_num width 5 -> 7 bits: restart with the next coded picture.
    m.e.encoder.setPFrameNum(100);
    m.meter.restartWithNextPicture(false);
    run(10);
    m.e.encoder.updateTargetBitrate(60000, 12000);
    m.meter.newTarget(60000, 12000);
    run(10);
    // A buffer of 0 or less is a frame's budget.
    m.e.encoder.updateTargetBitrate(-5, -1);
    m.meter.newTarget(50000, 2000);
    run(8);
    ASSERT_EQ(m.e.encoder.setSize(128, 96), 0);
    m.meter.restartNow();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(encodeIndex(m.e.encoder, small, 128, 96, i), 0) << i;
    EXPECT_EQ(faultsOf(m.meter), "");
    EXPECT_GE(m.meter.pictures().back().run, 4);
    // Runs mix both sizes: the decoder saw every coded picture.
    EXPECT_EQ(m.e.recorder.decoded().firstError(), 0);
    EXPECT_EQ(m.e.recorder.decodedMd5(), m.e.recorder.reconMd5());
}

TEST(RateControlEncoder, GOPLengthChangesMidGOPNeverFail)
{
    // Changes that keep the frame_num width move the P pictures and the budget; a GOP
    // cut below the position ends at once. Which picture is the next IDR picture.
    const struct { int before, after, at; bool perf; int nextIdr; } cases[] = {
        {20, 29, 10, false, 30},  // longer: P pictures until position 29
        {29, 20, 10, false, 21},  // shorter, still ahead
        {29, 16, 20, false, 20},  // shorter than the position: IDR at once
        {20, 29, 10, true, 30},   // the same through setEncPerfParams
        {29, 16, 20, true, 20},
        {300, 260, 270, false, 270},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(CParamCenterEnc::log2MaxFrameNum(c.before), CParamCenterEnc::log2MaxFrameNum(c.after));
        MeteredEncoder m({false, false});
        m.e.param.nBitrate = 400000;
        m.e.param.nBufferBits = 400000;
        m.e.param.nPFrameNum = c.before;
        ASSERT_EQ(m.init(), 0);
        // Positions count coded pictures (a skipped one does not move the GOP).
        std::vector<int> idr;
        for (int k = 0, coded = 0; coded < c.nextIdr + 3; ++k) {
            ASSERT_EQ(m.code(qcif(), k), 0) << c.before << "->" << c.after << " picture " << k;
            const auto& pic = m.meter.pictures().back();
            if (pic.skipped)
                continue;
            if (pic.frameType == 2)
                idr.push_back(coded);
            if (++coded == c.at) {
                if (c.perf) {
                    SEncPerfParams pp;
                    m.e.encoder.getEncPerfParams(pp);
                    pp.nPFrameNum = c.after;
                    ASSERT_TRUE(m.e.encoder.setEncPerfParams(pp));
                } else {
                    m.e.encoder.setPFrameNum(c.after);
                }
            }
        }
        EXPECT_EQ(idr, (std::vector<int>{0, c.nextIdr})) << c.before << "->" << c.after;
        EXPECT_EQ(faultsOf(m.meter), "");
        EXPECT_EQ(m.e.encoder.rateCtrl()->pFramesLeft(), c.after - 2);
    }
}

namespace {

constexpr int VW = 640;
constexpr int VH = 480;
// 100 frames of each content, coded over and over: made once for the program.
constexpr int kVgaFrames = 100;

struct LongCase {
    const char* source;
    int gop;           // pictures per GOP
    int bands;
    int bitrate;       // between the content's rates at fixed QP 44 and 20
    int qp;            // nQP, the QP of the first picture and the floor of IDR pictures
    int bufferFrames;  // nBufferBits in frame budgets
};

std::string nameOf(const LongCase& c)
{
    std::string s = c.source;
    s = s.substr(0, s.find(','));
    return s + "_gop" + std::to_string(c.gop) + "_bands" + std::to_string(c.bands);
}

void PrintTo(const LongCase& c, std::ostream* os) { *os << nameOf(c); }

// The contents' rates at 640x480, 25 fps and fixed QP 44 and 20: testsrc2 240k and
// 2.3M, bars with noise 15k and 38M, the desktop 90k and 550k. The noisy bars start
// near their QP for 1 Mbit/s: from QP 26 their first IDR picture alone is 18 times
// the frame budget, and the buffer skips a GOP's worth of pictures after it.
std::vector<LongCase> longCases()
{
    const LongCase sources[] = {{"testsrc2", 0, 0, 800000, 26, 1},
                                {"smptehdbars,noise=alls=20:allf=t", 0, 0, 1000000, 36, 5},
                                {"desktop", 0, 0, 250000, 26, 5}};
    std::vector<LongCase> out;
    auto add = [&](const LongCase& s, int gop, int bands) {
        out.push_back({s.source, gop, bands, s.bitrate, s.qp, s.bufferFrames});
    };
    if (std::getenv("KMO_H264_RATE_FULL") == nullptr) {
        // Each GOP length and band count once; the bars run in the new-target case.
        add(sources[0], 300, 1);
        add(sources[2], 25, 4);
        return out;
    }
    for (const auto& s : sources)
        for (int gop : {300, 25})
            for (int bands : {1, 4})
                add(s, gop, bands);
    return out;
}

// An encoder at 640x480 and 25 fps with rate control, not decoding (the short runs
// above check decoding): the camera's middle performance level, deblocking included.
struct VgaEncoder : MeteredEncoder {
    VgaEncoder(int bitrate, int gop, int bands, int qp, int bufferFrames) : MeteredEncoder({false, false})
    {
        e.param.setValuesSimple(5, VW, VH, e.param.pUserData, e.param.pfnOutput, ePacketNAL);
        e.param.nWidth = VW;
        e.param.nHeight = VH;
        e.param.dFrameRate = 25.0;
        e.param.nBitrate = bitrate;
        e.param.nBufferBits = bufferFrames * (bitrate / 25);
        e.param.nPFrameNum = gop - 1;
        e.param.nThreadNum = bands;
        e.param.nQP = qp;
    }
};

} // namespace

class RateControlLong : public ::testing::TestWithParam<LongCase> {};

TEST_P(RateControlLong, RateWithinTenPerCentOver300Pictures)
{
    const LongCase& c = GetParam();
    const Bytes& yuv = content(c.source, VW, VH, kVgaFrames);
    VgaEncoder m(c.bitrate, c.gop, c.bands, c.qp, c.bufferFrames);
    ASSERT_EQ(m.init(), 0);
    for (int k = 0; k < 300; ++k)
        ASSERT_EQ(m.code(yuv, k), 0) << k;
    EXPECT_EQ(faultsOf(m.meter), "");
    const double budget = 300.0 * static_cast<double>(m.meter.frameBudget());
    const double spent = static_cast<double>(m.meter.bitsFrom(0));
    EXPECT_NEAR(spent / budget, 1.0, 0.10) << spent << " bits against " << budget;
}

INSTANTIATE_TEST_SUITE_P(Contents, RateControlLong, ::testing::ValuesIn(longCases()),
                         [](const ::testing::TestParamInfo<LongCase>& i) { return nameOf(i.param); });

TEST(RateControlEncoder, RateWithinTenPerCentAfterANewTarget)
{
    // 1 Mbit/s, then 250 kbit/s with a buffer of 5 frames: the 150 pictures after the
    // change.
    const Bytes& yuv = content("smptehdbars,noise=alls=20:allf=t", VW, VH, kVgaFrames);
    VgaEncoder m(1000000, 25, 1, 36, 1);
    ASSERT_EQ(m.init(), 0);
    int k = 0;
    for (; k < 50; ++k)
        ASSERT_EQ(m.code(yuv, k), 0) << k;
    m.e.encoder.updateTargetBitrate(250000, 50000);
    m.meter.newTarget(250000, 50000);
    const std::size_t from = m.meter.pictures().size();
    for (; k < 200; ++k)
        ASSERT_EQ(m.code(yuv, k), 0) << k;
    EXPECT_EQ(faultsOf(m.meter), "");
    const double budget = 150.0 * 10000.0;
    const double spent = static_cast<double>(m.meter.bitsFrom(from));
    EXPECT_NEAR(spent / budget, 1.0, 0.10) << spent << " bits against " << budget;
}
