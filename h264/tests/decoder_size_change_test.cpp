// Size changes at IDR pictures: x264 streams of different sizes joined into one so
// that every ordered pair of sizes meets once, decoded by one decoder. Every
// delivered picture's size, crop and samples equal ffmpeg's, the pictures still
// waiting at a join included. The sizes sit
// inside one luma-stride band (widths 304 to 352 share stride 384, while chroma
// stride and motion area grow with the width) and across bands, at equal and
// other heights.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

struct Size {
    const char* name;
    int width;
    int height;
    const char* crop;  // x264 options, e.g. "--crop-rect 6,4,10,2"
};

struct Profile {
    const char* name;
    const char* options;
};

// One stream of sizes.size() streams' worth of joins: every ordered pair of the
// sizes follows each other once.
struct Tour {
    std::string name;
    Profile profile;
    std::vector<Size> sizes;
};

// Baseline without B pictures, Main CABAC and High with B pictures waiting for
// output when the next stream's parameter sets arrive.
const Profile kProfiles[] = {
    {"baseline", "--profile baseline"},
    {"main", "--profile main --bframes 2 --b-adapt 0"},
    {"high", "--profile high --bframes 3 --b-pyramid normal --b-adapt 0"},
};

// One representative set: 320 and 350x238 (coded 352x240) share luma stride 384
// with unequal chroma strides, 368 is in the next band, and 336x208 is in the band
// at another height, with a crop rectangle that moves the origin.
std::vector<Size> ciSizes()
{
    return {
        {"320x240", 320, 240, ""},
        {"350x238", 350, 238, ""},
        {"368x240", 368, 240, ""},
        {"336x208", 336, 208, "--crop-rect 6,4,10,2"},
    };
}

// Larger steps: B pictures of 640x360 waiting (their 8 rows of crop are theirs, not
// the next stream's none), and a crop rectangle larger than the pictures before it.
const Size kLargeSteps[][2] = {
    {{"640x360", 640, 360, ""}, {"1280x720", 1280, 720, ""}},
    {{"176x144", 176, 144, ""}, {"640x576_crop", 640, 576, "--crop-rect 300,280,300,280"}},
};

// Twelve sizes over five luma-stride bands, by hand with KMO_H264_SIZE_CHANGE_FULL=1.
std::vector<Size> fullSizes()
{
    std::vector<Size> all = ciSizes();
    const std::vector<Size> more = {
        {"176x144", 176, 144, ""},
        {"288x240", 288, 240, ""},
        {"352x240", 352, 240, ""},
        {"304x240", 304, 240, ""},
        {"336x240", 336, 240, ""},
        {"352x288", 352, 288, "--crop-rect 2,0,0,6"},
        {"384x240", 384, 240, ""},
        {"640x480", 640, 480, ""},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// ffmpeg keeps the earlier crop while the coded size stays (it sets its crop only
// when it resizes), so it is no oracle for such a join; those are left out.
bool joinable(const Size& a, const Size& b)
{
    return (a.width + 15) / 16 != (b.width + 15) / 16 || (a.height + 15) / 16 != (b.height + 15) / 16;
}

// The order of sizes (indices) that walks every joinable ordered pair once
// (an Euler circuit of the pairs, which go both ways).
std::vector<std::size_t> tourOrder(const std::vector<Size>& sizes)
{
    std::vector<std::vector<std::size_t>> next(sizes.size());
    for (std::size_t a = 0; a < sizes.size(); ++a) {
        for (std::size_t b = sizes.size(); b-- > 0;) {
            if (joinable(sizes[a], sizes[b]))
                next[a].push_back(b);
        }
    }
    std::vector<std::size_t> stack = {0};
    std::vector<std::size_t> order;
    while (!stack.empty()) {
        const std::size_t at = stack.back();
        if (next[at].empty()) {
            order.push_back(at);
            stack.pop_back();
        } else {
            stack.push_back(next[at].back());
            next[at].pop_back();
        }
    }
    return {order.rbegin(), order.rend()};
}

std::vector<Tour> tours()
{
    const std::vector<Size> sizes = std::getenv("KMO_H264_SIZE_CHANGE_FULL") != nullptr ? fullSizes() : ciSizes();
    std::vector<Tour> out;
    for (const Profile& p : kProfiles)
        out.push_back({p.name, p, sizes});
    for (const auto& step : kLargeSteps)
        out.push_back({std::string("high_") + step[0].name + "_" + step[1].name, kProfiles[2], {step[0], step[1]}});
    return out;
}

constexpr std::size_t kFrames = 7;  // of each stream

class DecoderSizeChange : public ::testing::TestWithParam<Tour> {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    static std::string make(const Profile& p, const Size& s)
    {
        return H264StreamMaker::shared().make({"testsrc2", s.width, s.height, int(kFrames), std::string(p.options) + " " + s.crop});
    }
};

TEST_P(DecoderSizeChange, EveryPictureHasFfmpegsSizeCropAndSamples)
{
    const Tour& t = GetParam();
    H264StreamMaker& maker = H264StreamMaker::shared();
    const std::vector<std::size_t> order = tourOrder(t.sizes);
    Bytes joined;
    std::vector<std::string> segment;  // the size of each joined stream, by name
    for (std::size_t k : order) {
        const std::string path = make(t.profile, t.sizes[k]);
        ASSERT_FALSE(path.empty()) << maker.lastError();
        const Bytes s = readBinaryFile(path);
        joined.insert(joined.end(), s.begin(), s.end());
        segment.push_back(t.sizes[k].name);
    }
    const std::string path = maker.folder() + "/tour_" + t.name + ".264";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(joined.data(), 1, joined.size(), f);
    std::fclose(f);

    std::string error;
    std::vector<std::pair<int, int>> sizes;
    const Bytes raw = ffmpegRawYuv(path, sizes, &error);
    ASSERT_FALSE(raw.empty()) << error;
    ASSERT_EQ(sizes.size(), order.size() * kFrames);

    const DecodeRun run = decodeStream(packetsForFraming(path, ePacketNAL), ePacketNAL);
    EXPECT_EQ(run.firstError(), 0);
    ASSERT_EQ(run.frames.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t k = i / kFrames;
        const std::string where = "frame " + std::to_string(i) + ", near the join " + (k > 0 ? segment[k - 1] : "-")
                                  + " to " + segment[k] + " to " + (k + 1 < segment.size() ? segment[k + 1] : "-");
        EXPECT_EQ(run.frames[i].width, sizes[i].first) << where;
        EXPECT_EQ(run.frames[i].height, sizes[i].second) << where;
    }
    if (!HasFailure()) {
        EXPECT_EQ(compareWithRaw(run, raw), "");
    }
}

std::string nameOf(const ::testing::TestParamInfo<Tour>& info)
{
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

void PrintTo(const Tour& t, std::ostream* os) { *os << t.name << " (" << t.profile.options << ")"; }

INSTANTIATE_TEST_SUITE_P(Joined, DecoderSizeChange, ::testing::ValuesIn(tours()), nameOf);

} // namespace
