// The peers of the encoder tests and benchmarks: the openh264 harness decodes as
// ffmpeg does and fails on damage (see the recorder test), encodes every picture at
// the QP asked for in one slice with one IDR picture; the x264 runner codes at its
// QP and reports its speed; the Y-PSNR and the BD-rate agree with hand computations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264PeerCodecs.h"
#include "H264Streams.h"

using namespace com::morvane::h264::testkit;

namespace {

class Peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    static H264StreamMaker& maker() { return H264StreamMaker::shared(); }
    static std::string scratch(const std::string& name) { return maker().folder() + "/" + name; }
};

// The QP of every slice, the profile and the IDR count, from ffmpeg's header trace.
struct SliceQps {
    std::vector<int64_t> qp;
    std::vector<int64_t> sliceType;
    int idrSlices = 0;
    int64_t profile = -1;
};

SliceQps sliceQps(const std::string& path)
{
    SliceQps out;
    int64_t initQp = 26;
    for (const OracleUnit& u : headerOracle(path)) {
        if (u.title == "Sequence Parameter Set" && !u.values("profile_idc").empty())
            out.profile = u.values("profile_idc")[0];
        if (u.title == "Picture Parameter Set" && !u.values("pic_init_qp_minus26").empty())
            initQp = 26 + u.values("pic_init_qp_minus26")[0];
        if (u.title == "Slice Header" && !u.values("slice_qp_delta").empty()) {
            out.qp.push_back(initQp + u.values("slice_qp_delta")[0]);
            out.sliceType.push_back(u.values("slice_type").empty() ? -1 : u.values("slice_type")[0] % 5);
            if (!u.values("idr_pic_id").empty())
                ++out.idrSlices;
        }
    }
    return out;
}

TEST_F(Peers, OpenH264DecodesAsFfmpegDoes)
{
    if (!openh264Available())
        GTEST_SKIP() << "the openh264 harness was not built";
    const StreamRecipe recipes[] = {
        {kContentMandelbrot, 176, 144, 8, "--profile baseline --ref 3"},
        {kContentCheckerboard, 100, 60, 5, "--profile baseline --slices 2"},
    };
    for (const StreamRecipe& r : recipes) {
        SCOPED_TRACE(r.source + " " + r.x264Options);
        const std::string path = maker().make(r);
        ASSERT_FALSE(path.empty()) << maker().lastError();
        std::string error;
        const std::vector<std::string> ffmpeg = ffmpegFrameMd5(path, &error);
        ASSERT_EQ(ffmpeg.size(), std::size_t(r.frames)) << error;
        const std::vector<std::string> openh264 = openh264FrameMd5(path, &error);
        EXPECT_EQ(compareMd5Lists(ffmpeg, openh264, "openh264"), "") << error;
    }
}

TEST_F(Peers, OpenH264FixedQpCodesEveryPictureAtThatQpInOneSlice)
{
    if (!openh264Available())
        GTEST_SKIP() << "the openh264 harness was not built";
    for (int qp : {14, 22, 37, 51}) {
        SCOPED_TRACE("QP " + std::to_string(qp));
        const std::string path = maker().makeOpenH264(StreamRecipe{kContentBarsNoise, 176, 144, 6, "qp " + std::to_string(qp)});
        ASSERT_FALSE(path.empty()) << maker().lastError();
        const SliceQps s = sliceQps(path);
        EXPECT_EQ(s.profile, 66);
        EXPECT_EQ(s.qp, std::vector<int64_t>(6, qp));
        EXPECT_EQ(s.idrSlices, 1);
        EXPECT_EQ(ffmpegFrameMd5(path).size(), 6u);
    }
}

TEST_F(Peers, X264RunnerCodesAtItsQpAndReportsItsSpeed)
{
    const StreamRecipe r{kContentMandelbrot, 176, 144, 5, ""};
    const std::string yuv = maker().rawYuv(r);
    ASSERT_FALSE(yuv.empty()) << maker().lastError();
    const std::string out = scratch("x264-runner.264");
    const X264Run run = runX264(yuv, r.width, r.height, 4, 33, "--no-asm --preset ultrafast --profile baseline", out);
    ASSERT_TRUE(run.ok) << run.command << "\n" << run.log;
    EXPECT_GT(run.fps, 0) << run.log;
    EXPECT_GT(run.seconds, 0);
    EXPECT_GT(run.cpuSeconds, 0);
    // --frames cuts the source; P pictures take the QP as given.
    const SliceQps s = sliceQps(out);
    EXPECT_EQ(s.profile, 66);
    ASSERT_EQ(s.qp.size(), 4u);
    for (std::size_t i = 1; i < s.qp.size(); ++i) {
        EXPECT_EQ(s.sliceType[i], 0) << "slice " << i;
        EXPECT_EQ(s.qp[i], 33) << "slice " << i;
    }
    EXPECT_FALSE(runX264(scratch("no-such.yuv"), 176, 144, 4, 33, "", scratch("none.264")).ok);
}

TEST_F(Peers, YPsnrIsTheHandComputedOne)
{
    // Two flat frames; the "stream" is the same frames with every luma sample 2 higher,
    // as YUV4MPEG that ffmpeg reads by its signature: MSE 4, 10·log10(255² / 4).
    const int w = 32;
    const int h = 16;
    const std::size_t frame = std::size_t(w) * h * 3 / 2;
    Bytes source(2 * frame, 128);
    for (std::size_t i = 0; i < 2; ++i)
        std::fill_n(source.begin() + static_cast<long>(i * frame), w * h, static_cast<unsigned char>(100 + 20 * i));
    auto write = [](const std::string& path, const std::string& head, const Bytes& body) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(head.data(), 1, head.size(), f);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    };
    const std::string yuv = scratch("psnr-source.yuv");
    write(yuv, "", source);
    std::string y4m = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n";
    Bytes frames;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string mark = "FRAME\n";
        frames.insert(frames.end(), mark.begin(), mark.end());
        Bytes f(source.begin() + static_cast<long>(i * frame), source.begin() + static_cast<long>((i + 1) * frame));
        for (int k = 0; k < w * h; ++k)
            f[std::size_t(k)] += 2;
        frames.insert(frames.end(), f.begin(), f.end());
    }
    const std::string shifted = scratch("psnr-shifted.y4m");
    write(shifted, y4m, frames);
    std::string error;
    const std::optional<double> psnr = ffmpegPsnrY(shifted, yuv, w, h, &error);
    ASSERT_TRUE(psnr.has_value()) << error;
    EXPECT_NEAR(*psnr, 42.110204, 1e-4);
    // The source against itself.
    const std::string same = scratch("psnr-same.y4m");
    write(same, y4m, [&] {
        Bytes b;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string mark = "FRAME\n";
            b.insert(b.end(), mark.begin(), mark.end());
            b.insert(b.end(), source.begin() + static_cast<long>(i * frame), source.begin() + static_cast<long>((i + 1) * frame));
        }
        return b;
    }());
    const std::optional<double> inf = ffmpegPsnrY(same, yuv, w, h, &error);
    ASSERT_TRUE(inf.has_value()) << error;
    EXPECT_TRUE(std::isinf(*inf));
    EXPECT_FALSE(ffmpegPsnrY(scratch("no-such.264"), yuv, w, h).has_value());
}

// A curve at the PSNRs given whose log10(rate) is PSNR / 10 plus extra(PSNR).
template <class F>
std::vector<RatePoint> curve(std::vector<double> psnrs, F extra)
{
    std::vector<RatePoint> out;
    for (double p : psnrs)
        out.push_back({std::pow(10.0, p / 10 + extra(p)), p});
    return out;
}

TEST(BdRate, HandComputedCases)
{
    const auto ref = curve({30, 33, 36, 39}, [](double) { return 0.0; });
    struct Case {
        const char* name;
        std::vector<RatePoint> test;
        double expected;  // per cent, computed by hand
    } cases[] = {
        // 10 % more bits everywhere.
        {"constant ratio", curve({30, 33, 36, 39}, [](double) { return std::log10(1.1); }), 10.0},
        // Shared range 32..39 only; mean of 0.01 (p − 30) over it is 0.055: 10^0.055 − 1.
        {"linear gap over the shared range", curve({32, 35, 38, 41}, [](double p) { return 0.01 * (p - 30); }), 13.501082},
        // ∫ 0.001 (p − 30)³ over 32..39 / 7 = 0.001 (9⁴ − 2⁴) / 28 = 0.23375: 10^0.23375 − 1.
        {"cubic gap", curve({32, 35, 38, 41}, [](double p) { return 0.001 * std::pow(p - 30, 3); }), 71.297096},
        // Five points on a cubic: the least-squares fit is the cubic itself.
        {"five points", curve({32, 34, 35, 38, 41}, [](double p) { return 0.001 * std::pow(p - 30, 3); }), 71.297096},
        // Fewer bits: 1 / 1.1 − 1.
        {"better", curve({30, 33, 36, 39}, [](double) { return -std::log10(1.1); }), -9.090909},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> bd = bdRate(ref, c.test);
        ASSERT_TRUE(bd.has_value());
        EXPECT_NEAR(*bd, c.expected, 1e-4);
    }
    // Order of the points does not matter.
    auto shuffled = curve({39, 30, 36, 33}, [](double) { return std::log10(1.1); });
    EXPECT_NEAR(bdRate(ref, shuffled).value_or(0), 10.0, 1e-6);
}

TEST(BdRate, RefusesWhatCannotBeFitted)
{
    const auto ref = curve({30, 33, 36, 39}, [](double) { return 0.0; });
    const auto zero = [](double) { return 0.0; };
    EXPECT_FALSE(bdRate(ref, curve({30, 33, 36}, zero)).has_value()) << "three points";
    EXPECT_FALSE(bdRate(ref, curve({40, 41, 42, 43}, zero)).has_value()) << "no shared range";
    EXPECT_FALSE(bdRate(ref, curve({30, 33, 33, 39}, zero)).has_value()) << "a PSNR twice";
    auto withZero = ref;
    withZero[1].rate = 0;
    EXPECT_FALSE(bdRate(withZero, ref).has_value()) << "rate 0";
    auto withInf = ref;
    withInf[2].psnr = INFINITY;
    EXPECT_FALSE(bdRate(ref, withInf).has_value()) << "lossless point";
}

} // namespace
