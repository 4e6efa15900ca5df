// Conformance of the encoder's streams: each decodes in our decoder (fed as the
// callback delivers), in ffmpeg (strict) and, for Baseline, in openh264 to exactly
// the encoder's reconstruction, picture for picture. CI runs a covering set (every
// value of every axis with each profile, sizes and levels split between the two
// CABAC profiles); the full product of the axes runs with
//   KMO_H264_ENCODER_FULL_MATRIX=1 build/asan/h264/h264_encoder_conformance_test --gtest_filter='*FullProduct'
// Profiles: Baseline, High (CAVLC, 8x8), Main CABAC and High CABAC; rate control
// rows run from 250 kbit/s to 4 Mbit/s with buffers of 1 to 10 pictures. Fixed-QP band
// counts and rate control with one band give the same bytes run after run; rate
// control with several bands is only compared with its own reconstruction.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

enum class MidStream { None, ForceIDR, SetSize, PerfParams, SetQP, QPSweep };

// Baseline; High with CAVLC and the 8x8 transform; Main (CABAC); High with CABAC and
// the 8x8 transform.
enum class Profile { Baseline, High, MainCabac, HighCabac };

struct Case {
    std::string name;
    Profile profile = Profile::Baseline;
    bool deblocking = false;
    int refs = 1;
    int layers = 1;
    int maxNal = 1250;
    int bands = 1;
    bool regions = false;
    int width = 176;
    int height = 144;
    int level = -1;             // a performance preset through setValuesSimple
    int qp = 26;
    MidStream mid = MidStream::None;
    int frames = 6;
    std::string source = "testsrc2";
    EPacketType framing = ePacketAnnexB;
    int constrained = 0;        // 1 bConstrainedIntra, 2 bConstrainedIntraPred
    int bitrate = 0;            // rate control's target in bit/s; 0: off (fixed QP)
    int bufferFrames = 0;       // its buffer in pictures' worth of the target
};

const char* profileName(Profile p)
{
    static const char* const names[] = {"base", "high", "mainCabac", "highCabac"};
    return names[static_cast<int>(p)];
}

bool eightByEight(Profile p) { return p == Profile::High || p == Profile::HighCabac; }
bool cabac(Profile p) { return p == Profile::MainCabac || p == Profile::HighCabac; }

std::string describe(const Case& c)
{
    return c.name + "_" + profileName(c.profile);
}

// One value of one axis on top of the defaults.
std::vector<Case> axisCases(Profile profile)
{
    std::vector<Case> out;
    auto add = [&](const std::string& name, auto&& set) {
        Case c;
        c.name = name;
        c.profile = profile;
        set(c);
        out.push_back(c);
    };
    for (bool d : {false, true})
        add(std::string("deblock") + (d ? "On" : "Off"), [&](Case& c) { c.deblocking = d; });
    for (int r : {1, 4})
        add("refs" + std::to_string(r), [&](Case& c) { c.refs = r; c.frames = 8; });
    for (int l : {1, 2, 3, 4})
        add("layers" + std::to_string(l), [&](Case& c) { c.layers = l; c.frames = 10; });
    for (int n : {512, 1250, 1 << 20})
        add("nal" + std::to_string(n), [&](Case& c) { c.maxNal = n; c.source = "mandelbrot"; c.qp = 20; });
    for (int b : {1, 2, 3, 4})
        add("bands" + std::to_string(b), [&](Case& c) { c.bands = b; c.deblocking = true; });
    add("regions", [&](Case& c) { c.regions = true; c.deblocking = true; });
    const int sizes[][3] = {{100, 100, 6}, {176, 144, 6}, {640, 480, 3}, {1366, 768, 3}, {1920, 1080, 3}};
    for (const auto& s : sizes)
        add("size" + std::to_string(s[0]) + "x" + std::to_string(s[1]), [&](Case& c) {
            c.width = s[0];
            c.height = s[1];
            c.frames = s[2];
        });
    for (int l = 0; l <= 9; ++l)
        add("level" + std::to_string(l), [&](Case& c) { c.level = l; c.source = "smptehdbars,noise=alls=20:allf=t"; });
    add("forceIDR", [&](Case& c) { c.mid = MidStream::ForceIDR; });
    add("setSize", [&](Case& c) { c.mid = MidStream::SetSize; });
    add("perfParams", [&](Case& c) { c.mid = MidStream::PerfParams; });
    add("setQP", [&](Case& c) { c.mid = MidStream::SetQP; });
    add("framing0", [&](Case& c) { c.framing = ePacketNAL; c.deblocking = true; });
    add("desktop", [&](Case& c) { c.source = "desktop"; c.deblocking = true; });
    add("checkerboard", [&](Case& c) { c.source = "checkerboard"; c.qp = 10; });
    // Rate control from 250 kbit/s with a buffer of one picture (pictures are skipped)
    // to 4 Mbit/s with ten, over one to four bands.
    const int rates[][3] = {{250000, 1, 1}, {1000000, 4, 2}, {2000000, 2, 3}, {4000000, 10, 4}};
    for (const auto& r : rates)
        add("rc" + std::to_string(r[0] / 1000) + "k_buffer" + std::to_string(r[1]) + "_bands" + std::to_string(r[2]),
            [&](Case& c) {
                c.bitrate = r[0];
                c.bufferFrames = r[1];
                c.bands = r[2];
                c.deblocking = true;
                c.frames = 12;
            });
    for (int k : {1, 2})
        add("constrainedIntra" + std::to_string(k), [&](Case& c) {
            c.constrained = k;
            c.source = "smptehdbars,noise=alls=20:allf=t";
            c.level = 9;
        });
    return out;
}

// Every QP in one stream: picture k at QP k / 2, an IDR and a P picture each.
Case qpSweep(Profile profile)
{
    Case c;
    c.name = "qpSweep";
    c.profile = profile;
    c.deblocking = true;
    c.mid = MidStream::QPSweep;
    c.frames = 104;
    return c;
}

// The full product of the main axes (not run in CI).
std::vector<Case> fullProduct()
{
    std::vector<Case> out;
    const int sizes[][2] = {{100, 100}, {176, 144}, {640, 480}, {1366, 768}, {1920, 1080}};
    for (Profile profile : {Profile::Baseline, Profile::High, Profile::MainCabac, Profile::HighCabac})
        for (bool d : {false, true})
            for (int r : {1, 4})
                for (int l : {1, 2, 3, 4})
                    for (int n : {512, 1250, 1 << 20})
                        for (int b : {1, 2, 3, 4})
                            for (bool reg : {false, true})
                                for (int rate : {0, 250000, 4000000})
                                for (const auto& s : sizes) {
                                    Case c;
                                    c.name = "full";
                                    c.profile = profile;
                                    c.deblocking = d;
                                    c.refs = r;
                                    c.layers = l;
                                    c.maxNal = n;
                                    c.bands = b;
                                    c.regions = reg;
                                    c.bitrate = rate;
                                    c.bufferFrames = rate == 250000 ? 1 : 10;
                                    c.width = s[0];
                                    c.height = s[1];
                                    c.frames = s[0] > 700 ? 3 : 6;
                                    out.push_back(c);
                                }
    return out;
}

void configure(const Case& c, SEncAdvancedParam& p, testkit::H264EncodeRecorder& rec)
{
    if (c.level >= 0)
        p.setValuesSimple(static_cast<unsigned>(c.level), c.width, c.height, &rec,
                          &testkit::H264EncodeRecorder::onOutput, c.framing);
    else
        p.nQP = c.qp;
    p.nWidth = c.width;
    p.nHeight = c.height;
    p.ePacketType = c.framing;
    p.bTransform8x8 = eightByEight(c.profile);
    p.bCABAC = cabac(c.profile);
    p.bDeblocking = c.level >= 0 ? p.bDeblocking : c.deblocking;
    p.nRefFrameNum = static_cast<uint16_t>(c.refs);
    p.nTemporalLayers = c.layers;
    p.nMaxNALSize = c.maxNal;
    p.nThreadNum = c.bands;
    p.bConstrainedIntra = c.constrained == 1;
    p.bConstrainedIntraPred = c.constrained == 2;
    if (c.mid == MidStream::QPSweep)
        p.nPFrameNum = 1;
    if (c.bitrate > 0) {
        p.bRateControl = 1;
        p.nBitrate = c.bitrate;
        p.nBufferBits = static_cast<int>(int64_t{c.bitrate} * c.bufferFrames / 25);
    }
    if (c.regions) {
        p.nQPRegionNum = 3;
        p.aQPRegions[0] = {0, 0, 4, 3, 6};
        p.aQPRegions[1] = {2, 1, 8, 6, -4};
        p.aQPRegions[2] = {5, 4, 11, 9, 30};  // beyond the QP range: clamped
    }
}

// The profile_idc of the first sequence parameter set and the entropy_coding_mode_flag
// of the first picture parameter set (ids 0, so the flag is the PPS's third bit).
std::pair<int, int> profileAndEntropy(const Bytes& annexB)
{
    int profile = -1, entropy = -1;
    for (std::size_t i = 0; i + 5 < annexB.size(); ++i) {
        if (annexB[i] != 0 || annexB[i + 1] != 0 || annexB[i + 2] != 1)
            continue;
        const int type = annexB[i + 3] & 0x1F;
        if (type == 7 && profile < 0)
            profile = annexB[i + 4];
        if (type == 8 && entropy < 0)
            entropy = (annexB[i + 4] >> 5) & 1;
    }
    return {profile, entropy};
}

// Encodes the case; returns "" or what went wrong. inspect, when given, sees the
// recorded calls before the stream is decoded.
std::string runCase(const Case& c, int index, Bytes* stream = nullptr,
                    const std::function<void(const testkit::H264EncodeRecorder&)>& inspect = {})
{
    RecordedEncoder e(c.framing);
    configure(c, e.param, e.recorder);
    e.recorder.attach(e.param);
    if (const int code = e.init())
        return "Init " + std::to_string(code);
    const Bytes& yuv = content(c.source, c.width, c.height, std::min(c.frames, 12));
    if (yuv.empty())
        return "no content: " + testkit::H264StreamMaker::shared().lastError();
    int w = c.width, h = c.height;
    const Bytes* src = &yuv;
    for (int k = 0; k < c.frames; ++k) {
        if (c.mid == MidStream::QPSweep)
            e.encoder.setQP(k / 2);
        if (k == c.frames / 2) {
            switch (c.mid) {
            case MidStream::None:
            case MidStream::QPSweep:
                break;
            case MidStream::ForceIDR:
                break;
            case MidStream::SetSize:
                w = c.width == 176 ? 320 : 176;
                h = c.width == 176 ? 240 : 144;
                src = &content(c.source, w, h, std::min(c.frames, 12));
                if (int code = e.encoder.setSize(static_cast<unsigned>(w), static_cast<unsigned>(h)))
                    return "setSize " + std::to_string(code);
                break;
            case MidStream::PerfParams: {
                SEncPerfParams pp;
                e.encoder.getEncPerfParams(pp);
                pp.nRefFrameNum = 2;
                pp.bDeblocking = !pp.bDeblocking;
                pp.nSearchRange = 16;
                pp.nQP = 33;
                if (!e.encoder.setEncPerfParams(pp))
                    return "setEncPerfParams refused";
                break;
            }
            case MidStream::SetQP:
                e.encoder.setQP(40);
                break;
            }
        }
        const bool force = c.mid == MidStream::ForceIDR && k == c.frames / 2;
        if (int code = encodeIndex(e.encoder, *src, w, h, k, force, static_cast<unsigned>(k)))
            return "encodeFrame " + std::to_string(code) + " at picture " + std::to_string(k);
    }
    const auto [profileIdc, entropy] = profileAndEntropy(e.recorder.annexB());
    const int wantProfile = eightByEight(c.profile) ? 100 : (cabac(c.profile) ? 77 : 66);
    if (profileIdc != wantProfile || entropy != (cabac(c.profile) ? 1 : 0))
        return "profile_idc " + std::to_string(profileIdc) + ", entropy_coding_mode_flag " + std::to_string(entropy);
    if (stream != nullptr)
        *stream = e.recorder.annexB();
    if (inspect)
        inspect(e.recorder);
    if (c.mid == MidStream::SetSize) {
        // ffmpeg's frame MD5s scale every picture to the first size, so the size change
        // is checked with our decoder, fed as the callback delivered.
        if (e.recorder.decoded().firstError() != 0)
            return "our decoder: code " + std::to_string(e.recorder.decoded().firstError());
        return e.recorder.decodedMd5() == e.recorder.reconMd5() ? "" : "our decoder differs";
    }
    const std::string path =
        testkit::H264StreamMaker::shared().folder() + "/conf_" + std::to_string(index) + "_" + describe(c) + ".264";
    return e.recorder.verify(path, c.profile == Profile::Baseline);
}

void runAll(const std::vector<Case>& cases)
{
    ASSERT_TRUE(testkit::H264StreamMaker::toolsAvailable());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        EXPECT_EQ(runCase(c, index++), "");
    }
}

} // namespace

namespace {

// The axis cases in groups of their own, so that the test runner spreads them over the
// cores; each group still makes its content once.
enum class AxisGroup { Tools, Sizes, Levels, Rates };

// Sizes and levels do not reach the entropy coder's choices: the two CABAC profiles
// share their values (Main the even ones, High the odd ones), so each is coded with
// CABAC once; tools and rates run whole with every profile.
std::vector<Case> axisGroup(Profile profile, AxisGroup group)
{
    std::vector<Case> out;
    int index = 0;
    for (Case& c : axisCases(profile)) {
        const bool size = c.name.rfind("size", 0) == 0;
        const bool level = c.name.rfind("level", 0) == 0;
        const bool rate = c.name.rfind("rc", 0) == 0;
        const AxisGroup g = size ? AxisGroup::Sizes : level ? AxisGroup::Levels : rate ? AxisGroup::Rates : AxisGroup::Tools;
        if (g != group)
            continue;
        const bool shared = (g == AxisGroup::Sizes || g == AxisGroup::Levels) && cabac(profile);
        if (!shared || index % 2 == (profile == Profile::MainCabac ? 0 : 1))
            out.push_back(std::move(c));
        ++index;
    }
    return out;
}

class EncoderAxes : public ::testing::TestWithParam<std::tuple<Profile, AxisGroup>> {};

std::string axisGroupName(const ::testing::TestParamInfo<std::tuple<Profile, AxisGroup>>& info)
{
    static const char* const groups[] = {"tools", "sizes", "levels", "rates"};
    return std::string(profileName(std::get<0>(info.param))) + "_" + groups[static_cast<int>(std::get<1>(info.param))];
}

} // namespace

TEST_P(EncoderAxes, EveryValueDecodesToTheReconstruction)
{
    const auto [profile, group] = GetParam();
    const std::vector<Case> cases = axisGroup(profile, group);
    ASSERT_FALSE(cases.empty());
    runAll(cases);
}

INSTANTIATE_TEST_SUITE_P(EncoderConformance, EncoderAxes,
                         ::testing::Combine(::testing::Values(Profile::Baseline, Profile::High,
                                                              Profile::MainCabac, Profile::HighCabac),
                                            ::testing::Values(AxisGroup::Tools, AxisGroup::Sizes, AxisGroup::Levels,
                                                              AxisGroup::Rates)),
                         axisGroupName);

TEST(EncoderConformance, EveryQpWithEachProfile)
{
    runAll({qpSweep(Profile::Baseline), qpSweep(Profile::High), qpSweep(Profile::MainCabac),
            qpSweep(Profile::HighCabac)});
}

TEST(EncoderConformance, FullProduct)
{
    if (std::getenv("KMO_H264_ENCODER_FULL_MATRIX") == nullptr)
        GTEST_SKIP() << "the full matrix runs with KMO_H264_ENCODER_FULL_MATRIX=1";
    runAll(fullProduct());
}

TEST(EncoderConformance, SameBytesRunAfterRun)
{
    // Fixed QP: every band count of each entropy coder; rate control: one band (more
    // bands share the controller in the order their threads reach it).
    struct Repeat {
        Profile profile;
        int bands;
        int bitrate;
    };
    std::vector<Repeat> repeats;
    for (Profile profile : {Profile::Baseline, Profile::HighCabac})
        for (int bands = 1; bands <= 4; ++bands)
            repeats.push_back({profile, bands, 0});
    for (Profile profile : {Profile::Baseline, Profile::MainCabac, Profile::HighCabac})
        repeats.push_back({profile, 1, 500000});
    int index = 0;
    for (const Repeat& r : repeats) {
        Case c;
        c.name = "repeat";
        c.profile = r.profile;
        c.bands = r.bands;
        c.bitrate = r.bitrate;
        c.bufferFrames = 3;
        c.deblocking = true;
        c.source = "mandelbrot";
        c.maxNal = 512;
        Bytes first, second;
        ++index;
        ASSERT_EQ(runCase(c, 1000 + index, &first), "") << describe(c);
        ASSERT_EQ(runCase(c, 2000 + index, &second), "") << describe(c);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(first, second) << describe(c) << ", " << r.bands << " bands, bit rate " << r.bitrate;
    }
}

// With the 8x8 transform each coded inter macroblock takes the transform size that
// suits its residual: a P picture of content with flat areas, edges and grain holds
// both sizes, and the stream still decodes, in ffmpeg and in ours, to exactly
// the reconstruction.
TEST(EncoderConformance, HighPPicturesMixBothTransformSizes)
{
    ASSERT_TRUE(testkit::H264StreamMaker::toolsAvailable());
    int index = 3000;
    for (Profile profile : {Profile::High, Profile::HighCabac}) {
        Case c;
        c.name = "mixedTransform";
        // Flat bars, their edges and grain.
        c.source = "smptehdbars,noise=alls=20:allf=t";
        c.profile = profile;
        c.deblocking = true;
        c.frames = 3;
        int pictureWithBoth = -1;
        auto countSizes = [&](const testkit::H264EncodeRecorder& rec) {
            testkit::H264ParseDriver driver(rec.framing());
            int picture = 0;
            bool pSlice = false;
            std::vector<std::pair<int, int>> sizes;  // per picture: coded inter 4x4, 8x8
            driver.onSliceHeader = [&](const CParamCenter& center, const CAnalyzer&) { pSlice = center.slice_type == 0; };
            driver.onMacroblock = [&](const MacroBlock& mb, int) {
                const SMBHistory& h = *mb.histCur;
                if (!pSlice || h.isIntra || (h.codedBlockPattern & 15) == 0)
                    return;
                sizes.resize(static_cast<std::size_t>(picture) + 1);
                (h.transform8x8 ? sizes[std::size_t(picture)].second : sizes[std::size_t(picture)].first)++;
            };
            for (const auto& call : rec.calls()) {
                if (call.endOfFrame)
                    ++picture;
                else
                    ASSERT_EQ(driver.feed(call.data), 0);
            }
            for (std::size_t k = 0; k < sizes.size() && pictureWithBoth < 0; ++k)
                if (sizes[k].first > 0 && sizes[k].second > 0)
                    pictureWithBoth = static_cast<int>(k);
        };
        EXPECT_EQ(runCase(c, index++, nullptr, countSizes), "") << describe(c);
        EXPECT_GE(pictureWithBoth, 1) << describe(c) << ": no P picture with both transform sizes";
    }
}
