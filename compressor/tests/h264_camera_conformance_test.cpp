// The camera wrappers against real programs: every frame buffer our encoder
// packs, made an Annex B stream, decodes in ffmpeg to exactly the pictures our
// decoder delivers; ffmpeg's psnr filter measures the luma against the source,
// and ImageMagick the RGB path (surface in, surface out).
//
// CI runs one camera row; the whole set of rows runs with
//   KMO_CAMERA_FULL_MATRIX=1 build/asan/compressor/compressor_h264_camera_conformance_test

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CameraFrames.h"
#include "FH264Decoder.h"
#include "FH264Encoder.h"
#include "H264DecodeOracle.h"
#include "H264PeerCodecs.h"
#include "H264Streams.h"
#include "support/PictureTools.h"

using namespace FSpace;
using namespace com::morvane::h264::testkit;

namespace {

struct CameraRow {
    const char* name;
    int width, height, level;
    double lumaFloor;  // dB
};

// The H.264 rows of the camera size table and the CIF size a camera may report.
const CameraRow kRows[] = {
    {"quality 0", 240, 192, 3, 30.0},
    {"quality 1", 320, 240, 5, 32.0},
    {"quality 2", 320, 240, 7, 32.0},
    {"quality 3", 640, 480, 7, 32.0},
    {"cif", 352, 288, 5, 32.0},
};
constexpr int kFrames = 300;
// Key frames: forced ones, and where the controller's time rule (more than
// five whole seconds, at 30 frames a second) asks for one.
bool keyAt(int i) { return i == 0 || i == 97 || i == 180 || i == 250; }

bool fullMatrix() { return std::getenv("KMO_CAMERA_FULL_MATRIX") != nullptr; }

class CameraConformance : public ::testing::TestWithParam<CameraRow> {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
        if (!fullMatrix() && std::string(GetParam().name) != "quality 1")
            GTEST_SKIP() << "the whole set of rows runs with KMO_CAMERA_FULL_MATRIX=1";
    }
};

TEST_P(CameraConformance, FfmpegDecodesOurFramesToOurPicturesAboveTheLumaFloor)
{
    const CameraRow row = GetParam();
    const StreamRecipe recipe{"testsrc2", row.width, row.height, kFrames, ""};
    H264StreamMaker& maker = H264StreamMaker::shared();
    const std::string source = maker.rawYuv(recipe);
    ASSERT_FALSE(source.empty()) << maker.lastError();
    const Bytes& frames = maker.content(recipe);
    const size_t size = static_cast<size_t>(row.width) * row.height * 3 / 2;
    ASSERT_EQ(frames.size(), size * kFrames);

    FH264Encoder encoder(row.width, row.height, static_cast<unsigned char>(row.level));
    FH264Decoder decoder(true);
    Bytes stream;
    std::vector<std::string> ours;
    for (int i = 0; i < kFrames; ++i) {
        FCameraSample sample;
        sample.planeCount = 3;
        sample.planes[0] = frames.data() + size * i;
        sample.planes[1] = sample.planes[0] + row.width * row.height;
        sample.planes[2] = sample.planes[1] + (row.width / 2) * (row.height / 2);
        sample.strides[0] = row.width;
        sample.strides[1] = sample.strides[2] = row.width / 2;
        sample.width = row.width;
        sample.height = row.height;
        TFBinary<unsigned char> buffer;
        ASSERT_EQ(encoder.encodeFrameBuffer(sample, buffer, keyAt(i)), 0) << i;
        const Bytes records(buffer.Data(), buffer.Data() + buffer.Size());
        ASSERT_TRUE(annexBFromFrameBuffer(records, stream)) << i;
        FRef<FYUVFrame> frame;
        ASSERT_EQ(decoder.decodeFrame(buffer, frame), 0) << i;
        ASSERT_EQ(frame->width, row.width);
        ASSERT_EQ(frame->height, row.height);
        ours.push_back(md5Hex(Testing::packedFrame(*frame)));
    }
    const std::string path = maker.folder() + "/camera-" + std::to_string(row.width) + "x"
        + std::to_string(row.height) + "-" + std::to_string(row.level) + ".264";
    kmo_test::writeFile(path, stream);
    std::string error;
    const std::vector<std::string> ffmpeg = ffmpegFrameMd5(path, &error);
    ASSERT_FALSE(ffmpeg.empty()) << error;
    EXPECT_EQ(compareMd5Lists(ours, ffmpeg, "ffmpeg"), "");
    // Every key frame we asked for is an IDR picture in the stream.
    int idr = 0;
    for (const Bytes& unit : splitAnnexB(stream))
        idr += (unit[unit[2] == 0 ? 4 : 3] & 0x1F) == 5 && (unit[(unit[2] == 0 ? 4 : 3) + 1] & 0x80) != 0;
    EXPECT_EQ(idr, 4);
    const std::optional<double> psnr = ffmpegPsnrY(path, source, row.width, row.height, &error);
    ASSERT_TRUE(psnr) << error;
    std::printf("%s %dx%d level %d: luma PSNR %.2f dB, %zu bytes\n", row.name, row.width, row.height, row.level, *psnr,
                stream.size());
    EXPECT_GE(*psnr, row.lumaFloor);
}

// Surface in, surface out: the encoder's conversion and chroma halving, the
// decoder's chroma doubling and conversion, against ImageMagick's PSNR.
TEST_P(CameraConformance, RgbPathKeepsTheFloor)
{
    const CameraRow row = GetParam();
    const StreamRecipe recipe{"testsrc2", row.width, row.height, 60, ""};
    const Bytes& frames = H264StreamMaker::shared().content(recipe);
    const size_t size = static_cast<size_t>(row.width) * row.height * 3 / 2;
    ASSERT_EQ(frames.size(), size * 60);
    kmo_test::ScratchDir dir;
    FH264Encoder encoder(row.width, row.height, static_cast<unsigned char>(row.level));
    FH264Decoder decoder(false);
    double lowest = 99;
    for (int i = 0; i < 60; ++i) {
        FRef<FWinDIBSurface> in = Testing::surfaceFromI420(frames.data() + size * i, row.width, row.height);
        TFBinary<unsigned char> buffer;
        ASSERT_EQ(encoder.encodeFrame(*in, buffer, i == 0), 0);
        FRef<FWinDIBSurface> out;
        ASSERT_EQ(decoder.decodeFrame(buffer, out), 0);
        if (i % 15 != 14)
            continue;
        ASSERT_TRUE(Testing::writeSurfacePpm(dir.path("in.ppm"), *in, false));
        ASSERT_TRUE(Testing::writeSurfacePpm(dir.path("out.ppm"), *out, true));
        std::string error;
        const std::optional<double> psnr = Testing::imageMagickPsnr(dir.path("in.ppm"), dir.path("out.ppm"), &error);
        ASSERT_TRUE(psnr) << error;
        EXPECT_GE(*psnr, 28.0) << "frame " << i;
        lowest = std::min(lowest, *psnr);
    }
    std::printf("%s %dx%d level %d: RGB PSNR at least %.2f dB\n", row.name, row.width, row.height, row.level, lowest);
}

INSTANTIATE_TEST_SUITE_P(Rows, CameraConformance, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<CameraRow>& info) {
                             return std::string("w") + std::to_string(info.param.width) + "h"
                                 + std::to_string(info.param.height) + "l" + std::to_string(info.param.level);
                         });

}  // namespace
