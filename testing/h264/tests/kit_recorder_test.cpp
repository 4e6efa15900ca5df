// The encoder tests' recorder: its MD5s are ffmpeg's framemd5 of the same pictures,
// our decoder fed the calls as they come gives each picture by its end-of-frame
// flush, the Annex B form of bare units is what a decoder reads, and verify finds a
// wrong picture in every oracle and a damaged stream in the strict ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264EncodeRecorder.h"
#include "H264PeerCodecs.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    // A Baseline stream of one slice per picture whose size needs cropping on both axes.
    static std::string stream()
    {
        const std::string path = H264StreamMaker::shared().make(StreamRecipe{kContentDesktop, 100, 60, 6, "--profile baseline"});
        EXPECT_FALSE(path.empty()) << H264StreamMaker::shared().lastError();
        return path;
    }
    static std::string scratch(const std::string& name) { return H264StreamMaker::shared().folder() + "/" + name; }
};

bool isSlice(const Bytes& annexBUnit)
{
    const std::size_t header = annexBUnit.size() > 2 && annexBUnit[2] == 0 ? 4 : 3;
    const int type = annexBUnit.size() > header ? annexBUnit[header] & 31 : 0;
    return type == 1 || type == 5;
}

// Our decoder's pictures of the stream, each handed to the recorder as the encoder
// hands its reconstruction; picture `damaged` first gets its last visible luma
// sample changed.
struct Relay {
    H264EncodeRecorder* recorder;
    int index = 0;
    int damaged = -1;
};

bool relay(void* user, const SFrameInfo* info)
{
    auto* r = static_cast<Relay*>(user);
    SFrameInfo copy = *info;
    Bytes y;
    if (r->index == r->damaged) {
        y.assign(info->Y, info->Y + std::size_t(info->lumaStride) * info->height);
        y[std::size_t(info->lumaStride) * (info->height - 1) + info->width - 1] ^= 1;  // the last visible sample
        copy.Y = y.data();
    }
    H264EncodeRecorder::onFrameInfo(r->recorder, &copy);
    ++r->index;
    return true;
}

void describeThroughDecoder(const std::string& path, H264EncodeRecorder& recorder, int damaged = -1)
{
    Relay r{&recorder, 0, damaged};
    IFDecoder* decoder = nullptr;
    ASSERT_EQ(H264DecInit(&decoder, &r, relay, ePacketAnnexB), 0);
    for (Bytes p : splitAnnexB(readBinaryFile(path)))
        EXPECT_EQ(H264DecDecodePacket(decoder, p.data(), static_cast<int>(p.size())), 0);
    EXPECT_EQ(H264DecDecodePacket(decoder, nullptr, 0), 0);
    H264DecRelease(&decoder);
}

// Feeds the stream's units as an encoder would call, each picture followed by (null, 0).
void feedAsEncoder(const std::string& path, EPacketType framing, H264EncodeRecorder& recorder)
{
    const std::vector<Bytes> annexB = splitAnnexB(readBinaryFile(path));
    const std::vector<Bytes> units = packetsForFraming(path, framing);
    ASSERT_EQ(units.size(), annexB.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_TRUE(H264EncodeRecorder::onOutput(&recorder, units[i].data(), static_cast<int>(units[i].size())));
        if (isSlice(annexB[i]))
            H264EncodeRecorder::onOutput(&recorder, nullptr, 0);
    }
}

TEST_F(Recorder, Md5OfCroppedPlanesIsFfmpegsFramemd5)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    H264EncodeRecorder recorder(ePacketNAL, {.decode = false, .keepPictures = true});
    describeThroughDecoder(path, recorder);
    std::string error;
    const std::vector<std::string> ffmpeg = ffmpegFrameMd5(path, &error);
    ASSERT_EQ(ffmpeg.size(), 6u) << error;
    EXPECT_EQ(compareMd5Lists(ffmpeg, recorder.reconMd5(), "recorder"), "");
    ASSERT_EQ(recorder.pictures().size(), 6u);
    // The decoder's planes have padded strides; only the visible 100x60 is packed.
    EXPECT_EQ(recorder.pictures()[0].width, 100);
    EXPECT_EQ(recorder.pictures()[0].height, 60);
    EXPECT_EQ(recorder.pictures()[0].yuv.size(), 100u * 60 + 2u * 50 * 30);
}

TEST_F(Recorder, OurDecoderGivesEachPictureByItsEndOfFrameCall)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> ffmpeg = ffmpegFrameMd5(path);
    ASSERT_EQ(ffmpeg.size(), 6u);
    for (EPacketType framing : {ePacketNAL, ePacketAnnexB}) {
        SCOPED_TRACE("framing " + std::to_string(framing));
        H264EncodeRecorder recorder(framing);
        feedAsEncoder(path, framing, recorder);
        EXPECT_EQ(recorder.decoded().firstError(), 0);
        EXPECT_EQ(compareMd5Lists(ffmpeg, recorder.decodedMd5(), "our decoder"), "");
        // Picture i comes out after picture i - 1's flush and by its own: before the
        // next picture's units.
        std::vector<std::size_t> flushes;
        for (std::size_t i = 0; i < recorder.calls().size(); ++i)
            if (recorder.calls()[i].endOfFrame)
                flushes.push_back(i);
        ASSERT_EQ(recorder.decodedAtCall().size(), flushes.size());
        for (std::size_t i = 0; i < flushes.size(); ++i) {
            EXPECT_LE(recorder.decodedAtCall()[i], flushes[i]) << "picture " << i;
            if (i > 0) {
                EXPECT_GT(recorder.decodedAtCall()[i], flushes[i - 1]) << "picture " << i;
            }
        }
        // One result per call, the flushes included.
        EXPECT_EQ(recorder.decoded().codes.size(), recorder.calls().size());
    }
}

TEST_F(Recorder, AnnexBFormIsTheStreamAgain)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    std::vector<Bytes> original;
    for (const Bytes& p : splitAnnexB(readBinaryFile(path)))
        original.push_back(toPlainNal(p));
    for (EPacketType framing : {ePacketNAL, ePacketAnnexB}) {
        SCOPED_TRACE("framing " + std::to_string(framing));
        H264EncodeRecorder recorder(framing, {.decode = false});
        feedAsEncoder(path, framing, recorder);
        std::vector<Bytes> again;
        for (const Bytes& p : splitAnnexB(recorder.annexB()))
            again.push_back(toPlainNal(p));
        EXPECT_EQ(again, original);
    }
}

// The camera's frame buffers (length-prefixed bare units, empty end records)
// become the stream again; records that do not add up are refused.
TEST_F(Recorder, FrameBufferRecordsBecomeTheAnnexBStream)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    std::vector<Bytes> original;
    Bytes records;
    auto record = [&records](const Bytes& unit) {
        const uint32_t n = static_cast<uint32_t>(unit.size());
        for (int i = 0; i < 4; ++i)
            records.push_back(static_cast<unsigned char>(n >> (8 * i)));
        records.insert(records.end(), unit.begin(), unit.end());
    };
    for (const Bytes& p : splitAnnexB(readBinaryFile(path))) {
        original.push_back(toPlainNal(p));
        record(original.back());
        if ((p[p.size() > 2 && p[2] == 0 ? 4 : 3] & 0x1F) <= 5)
            record({});  // an end-of-frame record after each slice
    }
    Bytes annexB;
    ASSERT_TRUE(annexBFromFrameBuffer(records, annexB));
    std::vector<Bytes> again;
    for (const Bytes& p : splitAnnexB(annexB))
        again.push_back(toPlainNal(p));
    EXPECT_EQ(again, original);
    // Emulation prevention is put back: 00 00 01 inside a unit gets its 03.
    Bytes one;
    EXPECT_TRUE(annexBFromFrameBuffer(Bytes{4, 0, 0, 0, 0x65, 0, 0, 1, 0, 0, 0, 0}, one));
    EXPECT_EQ(one, (Bytes{0, 0, 0, 1, 0x65, 0, 0, 3, 1}));
    const Bytes bad[] = {{4, 0, 0}, {5, 0, 0, 0, 0x65, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}};
    for (const Bytes& b : bad) {
        Bytes out;
        EXPECT_FALSE(annexBFromFrameBuffer(b, out));
    }
}

TEST_F(Recorder, BareUnitsGetStartCodesAndEmulationPrevention)
{
    H264EncodeRecorder recorder(ePacketNAL, {.decode = false});
    const Bytes unit = {0x65, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x80};
    H264EncodeRecorder::onOutput(&recorder, unit.data(), static_cast<int>(unit.size()));
    H264EncodeRecorder::onOutput(&recorder, nullptr, 0);
    ASSERT_EQ(recorder.calls().size(), 2u);
    EXPECT_FALSE(recorder.calls()[0].endOfFrame);
    EXPECT_EQ(recorder.calls()[0].data, unit);
    EXPECT_TRUE(recorder.calls()[1].endOfFrame);
    EXPECT_EQ(recorder.annexB(), (Bytes{0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 3, 0, 2, 0x80}));
    // Annex B calls are kept as they came.
    H264EncodeRecorder annexB(ePacketAnnexB, {.decode = false});
    const Bytes framed = {0, 0, 1, 0x65, 0, 0, 3, 1};
    H264EncodeRecorder::onOutput(&annexB, framed.data(), static_cast<int>(framed.size()));
    EXPECT_EQ(annexB.annexB(), framed);
}

TEST_F(Recorder, VerifyFindsAWrongPictureInEachOracle)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    struct Case {
        const char* name;
        bool decode;
        int damaged;
        const char* expected;  // "" for a clean run, else the start of the difference
    } cases[] = {
        {"intact", true, -1, ""},
        {"wrong picture, our decoder first", true, 2, "frame 2: our decoder"},
        {"wrong picture, ffmpeg", false, 4, "frame 4: ffmpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264EncodeRecorder recorder(ePacketNAL, {.decode = c.decode});
        feedAsEncoder(path, ePacketNAL, recorder);
        describeThroughDecoder(path, recorder, c.damaged);
        const std::string result = recorder.verify(scratch("verify.264"), openh264Available());
        if (*c.expected == '\0') {
            EXPECT_EQ(result, "");
        } else {
            EXPECT_EQ(result.rfind(c.expected, 0), 0u) << result;
        }
    }
}

TEST_F(Recorder, DamagedStreamFailsTheStrictOracles)
{
    const std::string path = stream();
    ASSERT_FALSE(path.empty());
    std::vector<Bytes> units = splitAnnexB(readBinaryFile(path));
    int slices = 0;
    for (Bytes& u : units) {
        if (isSlice(u) && ++slices == 3)
            u.resize(u.size() / 2);  // a P slice cut in the middle of its macroblocks
    }
    Bytes damaged;
    for (const Bytes& u : units)
        damaged.insert(damaged.end(), u.begin(), u.end());
    const std::string bad = scratch("damaged.264");
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(damaged.data(), 1, damaged.size(), f);
    std::fclose(f);

    std::string error;
    EXPECT_TRUE(ffmpegFrameMd5(bad, &error).empty());
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_TRUE(ffmpegRawYuv(bad, &error).empty());
    EXPECT_FALSE(error.empty());
    if (openh264Available()) {
        error.clear();
        EXPECT_TRUE(openh264FrameMd5(bad, &error).empty());
        EXPECT_NE(error.find("decode error"), std::string::npos) << error;
    }
}

} // namespace
