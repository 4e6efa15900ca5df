// The camera's H.264 wrappers: the frame buffer's records, the codec's calls as
// the wrappers make them, their failures and log lines, the RGB surface's reuse
// and the trace files, on pictures of ffmpeg's testsrc2.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CameraFrames.h"
#include "FH264Decoder.h"
#include "FH264Encoder.h"
#include "FSysInfoPaths.h"
#include "H264Streams.h"
#include "IFCodec.h"
#include "LogCapture.h"
#include "support/PictureTools.h"

using namespace FSpace;
using FSpace::Testing::LogCapture;
using com::morvane::h264::testkit::H264StreamMaker;
using com::morvane::h264::testkit::StreamRecipe;

namespace {

using Packets = FH264Encoder::Packets;
using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const TFBinary<unsigned char>& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

TFBinary<unsigned char> binaryOf(const Bytes& b)
{
    TFBinary<unsigned char> out;
    if (!b.empty())
        out.assign(b.data(), static_cast<long>(b.size()));
    return out;
}

void appendRecord(Bytes& out, int32_t length, const Bytes& unit)
{
    const uint32_t n = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    out.insert(out.end(), unit.begin(), unit.end());
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// The encoder's codec handle, for a test that switches its rate control on.
class ReconfigurableEncoder : public FH264Encoder {
public:
    using FH264Encoder::FH264Encoder;
    using FH264Encoder::codecEncoder;
};

class H264Wrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
        const std::string dir = logDir.path("");
        FSysInfoPaths::setUserLogDirW(std::wstring(dir.begin(), dir.end()).c_str());
    }
    void TearDown() override { FSysInfoPaths::setUserLogDirW(nullptr); }

    // Frame i of testsrc2 at the size as a surface.
    static FRef<FWinDIBSurface> picture(int width, int height, int i, const char* source = "testsrc2")
    {
        const Bytes& frames = H264StreamMaker::shared().content(StreamRecipe{source, width, height, 30, ""});
        EXPECT_FALSE(frames.empty()) << H264StreamMaker::shared().lastError();
        const size_t size = static_cast<size_t>(width) * height * 3 / 2;
        if (frames.size() < size * (i + 1))
            return FRef<FWinDIBSurface>(new FWinDIBSurface(width, height, 32, true, nullptr));
        return Testing::surfaceFromI420(frames.data() + size * i, width, height);
    }
    // The frame buffers of count frames, the first a key frame.
    static std::vector<Bytes> frameBuffers(int width, int height, int count)
    {
        FH264Encoder encoder(width, height, 5);
        std::vector<Bytes> out;
        for (int i = 0; i < count; ++i) {
            TFBinary<unsigned char> buffer;
            EXPECT_EQ(encoder.encodeFrame(*picture(width, height, i), buffer, i == 0), 0);
            out.push_back(bytesOf(buffer));
        }
        return out;
    }

    kmo_test::ScratchDir logDir;
    LogCapture log;
};

TEST_F(H264Wrappers, FrameBufferEndsWithAnEmptyRecordAndSplitsIntoTheFramesPackets)
{
    // Two encoders fed the same pictures: one hands out packets, the other packs them.
    FH264Encoder listing(320, 240, 5);
    FH264Encoder packing(320, 240, 5);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Packets packets;
        TFBinary<unsigned char> buffer;
        const unsigned char before[2] = {0xAB, 0xCD};
        buffer.append(before, 2);  // packing appends to what is there
        ASSERT_EQ(listing.encodeFrame(*picture(320, 240, i), packets, i == 0), 0);
        ASSERT_EQ(packing.encodeFrame(*picture(320, 240, i), buffer, i == 0), 0);
        ASSERT_GE(packets.getCount(), 2);
        EXPECT_TRUE(packets[packets.getCount() - 1]->isEmpty());
        Bytes all = bytesOf(buffer);
        ASSERT_GE(all.size(), 6u);
        EXPECT_EQ(Bytes(all.begin(), all.begin() + 2), (Bytes{0xAB, 0xCD}));
        EXPECT_EQ(Bytes(all.end() - 4, all.end()), (Bytes{0, 0, 0, 0}));
        TFBinary<unsigned char> records = binaryOf(Bytes(all.begin() + 2, all.end()));
        Packets split;
        EXPECT_TRUE(FH264Decoder::splitFrameBuffer(records, split));
        EXPECT_TRUE(records.isEmpty());
        ASSERT_EQ(split.getCount(), packets.getCount());
        for (long k = 0; k < split.getCount(); ++k)
            EXPECT_EQ(bytesOf(*split[k]), bytesOf(*packets[k])) << k;
        // The first frame carries parameter sets and an IDR slice, the others a P slice.
        const int firstType = packets[0]->Data()[0] & 0x1F;
        EXPECT_EQ(firstType, i == 0 ? 7 : 1);
    }
}

TEST_F(H264Wrappers, ASkippedFrameIsFourZeroBytesAndSuccess)
{
    ReconfigurableEncoder encoder(176, 144, 5);
    ASSERT_NE(encoder.codecEncoder(), nullptr);
    // Rate control with a budget far below noisy content: the codec skips pictures.
    com::morvane::h264::SEncAdvancedParam param;
    param.setValuesSimple(5, 176, 144, static_cast<FH264Encoder*>(&encoder), FH264Encoder::s_callbackEncoder,
                          com::morvane::h264::ePacketNAL);
    param.bRateControl = 1;
    param.nBitrate = 50000;
    param.nBufferBits = 4000;
    ASSERT_EQ(encoder.codecEncoder()->Init(&param), 0);
    int skipped = 0;
    int coded = 0;
    for (int i = 0; i < 20; ++i) {
        TFBinary<unsigned char> buffer;
        ASSERT_EQ(encoder.encodeFrame(*picture(176, 144, i, "smptehdbars,noise=alls=40:allf=t"), buffer, false), 0);
        if (buffer.Size() == 4) {
            EXPECT_EQ(bytesOf(buffer), (Bytes{0, 0, 0, 0}));
            ++skipped;
        } else {
            ++coded;
        }
    }
    EXPECT_GT(skipped, 0);
    EXPECT_GT(coded, 0);
}

TEST_F(H264Wrappers, ChromaIsTheTruncatedMeanOfEach2x2Block)
{
    const struct {
        int width, height;
        Bytes full;
        Bytes half;
    } cases[] = {
        {2, 2, {1, 1, 1, 0}, {0}},
        {2, 2, {255, 255, 255, 254}, {254}},
        {4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 5}},  // (1+2+5+6)/4, (3+4+7+8)/4
        {3, 3, {9, 9, 1, 9, 9, 1, 1, 1, 1}, {9}},  // odd sizes: the last column and row are left out
    };
    for (const auto& c : cases) {
        Bytes out(c.half.size(), 0xEE);
        FH264Encoder::halveChroma(c.full.data(), c.width, c.height, out.data());
        EXPECT_EQ(out, c.half) << c.width << "x" << c.height;
    }
}

TEST_F(H264Wrappers, CameraSamplesOtherThanPackedI420OfTheEncodersSizeAreRefused)
{
    const Bytes& frames = H264StreamMaker::shared().content(StreamRecipe{"testsrc2", 320, 240, 30, ""});
    ASSERT_FALSE(frames.empty());
    FCameraSample good;
    good.planeCount = 3;
    good.planes[0] = frames.data();
    good.planes[1] = frames.data() + 320 * 240;
    good.planes[2] = good.planes[1] + 160 * 120;
    good.strides[0] = 320;
    good.strides[1] = good.strides[2] = 160;
    good.width = 320;
    good.height = 240;

    FH264Encoder encoder(320, 240, 5);
    {
        // Two planes are refused before any lock: a lock held elsewhere does not stop it.
        std::promise<void> held;
        std::promise<void> done;
        std::thread holder([&] {
            encoder.lock();
            held.set_value();
            done.get_future().wait();
            encoder.unlock();
        });
        held.get_future().wait();
        FCameraSample two = good;
        two.planeCount = 2;
        TFBinary<unsigned char> out;
        EXPECT_EQ(encoder.encodeFrameBuffer(two, out, true), -1);
        EXPECT_TRUE(out.isEmpty());
        done.set_value();
        holder.join();
        EXPECT_TRUE(log.contains("H264EncEncodeFrame: Invalid buffer format with 2 planes, I420 format expected."));
    }
    const struct {
        const char* name;
        void (*change)(FCameraSample&);
    } refused[] = {
        {"padded luma rows", [](FCameraSample& s) { s.strides[0] = 384; }},
        {"padded chroma rows", [](FCameraSample& s) { s.strides[2] = 192; }},
        {"other width", [](FCameraSample& s) { s.width = 352; }},
        {"other height", [](FCameraSample& s) { s.height = 288; }},
    };
    for (const auto& r : refused) {
        FCameraSample s = good;
        r.change(s);
        TFBinary<unsigned char> out;
        EXPECT_EQ(encoder.encodeFrameBuffer(s, out, false), -1) << r.name;
        EXPECT_TRUE(out.isEmpty()) << r.name;
    }
    // The packed sample itself codes, and decodes to its size.
    TFBinary<unsigned char> out;
    ASSERT_EQ(encoder.encodeFrameBuffer(good, out, true), 0);
    FH264Decoder decoder(true);
    FRef<FYUVFrame> frame;
    ASSERT_EQ(decoder.decodeFrame(out, frame), 0);
    EXPECT_EQ(frame->width, 320);
    EXPECT_EQ(frame->height, 240);
}

TEST_F(H264Wrappers, ASurfaceSmallerThanTheEncoderIsRefused)
{
    FH264Encoder encoder(320, 240, 5);
    const struct {
        int width, height;
        short depth;
    } cases[] = {{320, 200, 32}, {256, 240, 32}, {352, 240, 32}, {320, 240, 24}};
    for (const auto& c : cases) {
        FWinDIBSurface surface(c.width, c.height, c.depth, true, nullptr);
        TFBinary<unsigned char> out;
        EXPECT_EQ(encoder.encodeFrame(surface, out, true), -1) << c.width << "x" << c.height << "x" << c.depth;
        EXPECT_TRUE(out.isEmpty());
    }
    // A taller one is read from its first rows.
    FWinDIBSurface taller(320, 260, 32, true, nullptr);
    TFBinary<unsigned char> out;
    EXPECT_EQ(encoder.encodeFrame(taller, out, true), 0);
}

TEST_F(H264Wrappers, EmptyInputFeedsNothingAndFindsNoPicture)
{
    FH264Decoder yuv(true);
    FRef<FYUVFrame> frame;
    TFBinary<unsigned char> empty;
    EXPECT_EQ(yuv.decodeFrame(empty, frame), -1);
    EXPECT_FALSE(frame);
    EXPECT_TRUE(log.contains("H264DecDecodePacket(FYUVFrame): no complete image frame in last packet"));
    FH264Decoder rgb(false);
    FRef<FWinDIBSurface> surface;
    EXPECT_EQ(rgb.decodeFrame(empty, surface), -1);
    EXPECT_FALSE(surface);
    EXPECT_TRUE(log.contains("H264DecDecodePacket(WinDIBSurface): no complete image frame in last packet"));
}

TEST_F(H264Wrappers, AFailingPacketStopsTheListAndNamesTheRestSkipped)
{
    const std::vector<Bytes> frames = frameBuffers(320, 240, 1);
    TFBinary<unsigned char> whole = binaryOf(frames[0]);
    Packets units;
    ASSERT_TRUE(FH264Decoder::splitFrameBuffer(whole, units));
    // Parameter sets, the slices of the IDR picture, the empty end record.
    ASSERT_GE(units.getCount(), 4);
    auto packetsOf = [](std::vector<FRef<TFBinary<unsigned char>>> list) {
        Packets out;
        for (auto& p : list)
            out.add(p);
        return out;
    };
    auto slices = [&] {
        Packets out;
        for (long k = 2; k < units.getCount(); ++k)
            out.add(units[k]);
        return out;
    };
    // A sequence parameter set of the High 4:4:4 profile (same id): a slice
    // under it is outside what the codec reads.
    const FRef<TFBinary<unsigned char>> unsupported(
        new TFBinary<unsigned char>(binaryOf(Bytes{0x67, 0xF4, 0x00, 0x1E, 0x91, 0x9B, 0x28, 0x28, 0x3F, 0x60})));
    for (bool yuv : {true, false}) {
        SCOPED_TRACE(yuv ? "YUV" : "RGB");
        LogCapture local;
        FH264Decoder decoder(yuv);
        auto decode = [&](Packets p) {
            FRef<FYUVFrame> frame;
            FRef<FWinDIBSurface> surface;
            const int code = yuv ? decoder.decodeFrame(p, frame) : decoder.decodeFrame(p, surface);
            EXPECT_EQ(code == 0, yuv ? bool(frame) : bool(surface));
            return code;
        };
        EXPECT_EQ(decode(packetsOf({units[0], units[1]})), -1);  // parameter sets only: no picture
        // The unsupported set, the first slice (fails), the good set again (not fed).
        const int code = decode(packetsOf({unsupported, units[2], units[0]}));
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1);
        char expected[96];
        std::snprintf(expected, sizeof expected, "H264DecDecodePacket(%s) failed: 0x%x packets skipped: 1",
                      yuv ? "FYUVFrame" : "WinDIBSurface", code);
        EXPECT_TRUE(local.contains(expected)) << local.text();
        // Had the good set been fed, the slices would decode now; they fail as before.
        EXPECT_EQ(decode(slices()), code);
        // Once it is fed they do, and the decoder is usable again.
        Packets again = packetsOf({units[0]});
        again.add(slices());
        EXPECT_EQ(decode(again), 0);
    }
}

TEST_F(H264Wrappers, RgbPicturesOfOneSizeShareTheSurfaceAndANewSizeMakesANewOne)
{
    const std::vector<Bytes> small = frameBuffers(176, 144, 2);
    const std::vector<Bytes> large = frameBuffers(320, 240, 1);
    FH264Decoder decoder(false);
    // A surface of the picture's size given in out is drawn into.
    FRef<FWinDIBSurface> given(new FWinDIBSurface(176, 144, 32, true, nullptr));
    FRef<FWinDIBSurface> out = given;
    TFBinary<unsigned char> first = binaryOf(small[0]);
    ASSERT_EQ(decoder.decodeFrame(first, out), 0);
    EXPECT_EQ(out.get(), given.get());
    EXPECT_FALSE(log.contains("callbackDecoder: Deleting FWinDIBSurface"));
    // Two pictures of the same size within one call: one surface, nothing deleted.
    {
        Bytes both = small[1];
        both.insert(both.end(), small[1].begin(), small[1].end());  // the same P picture again
        FRef<FWinDIBSurface> two;
        TFBinary<unsigned char> in = binaryOf(both);
        ASSERT_EQ(decoder.decodeFrame(in, two), 0);
        EXPECT_EQ(two->Width(), 176);
        EXPECT_FALSE(log.contains("callbackDecoder: Deleting FWinDIBSurface"));
    }
    // A 320 × 240 picture and then a 176 × 144 one within one call: the first
    // surface is dropped with the debug line, the call ends with a new one.
    Bytes mixed = large[0];
    mixed.insert(mixed.end(), small[0].begin(), small[0].end());
    FRef<FWinDIBSurface> last;
    TFBinary<unsigned char> in = binaryOf(mixed);
    ASSERT_EQ(decoder.decodeFrame(in, last), 0);
    EXPECT_EQ(last->Width(), 176);
    EXPECT_EQ(last->Height(), 144);
    EXPECT_EQ(log.count("callbackDecoder: Deleting FWinDIBSurface, pFrameInfo count: "), 1u) << log.text();
    EXPECT_TRUE(log.contains(" size (176, 144) surface size: (320, 240)")) << log.text();
}

TEST_F(H264Wrappers, TraceFilesHoldTheFrameBuffersUnderTheirNames)
{
    FH264Encoder encoder(320, 240, 5);
    encoder.traceOutputWithId(0);
    TFBinary<unsigned char> coded;
    ASSERT_EQ(encoder.encodeFrame(*picture(320, 240, 0), coded, true), 0);
    ASSERT_EQ(encoder.encodeFrame(*picture(320, 240, 1), coded, false), 0);
    encoder.stopTracing();
    // After stopTracing nothing more is written.
    TFBinary<unsigned char> untraced;
    ASSERT_EQ(encoder.encodeFrame(*picture(320, 240, 2), untraced, false), 0);

    FH264Decoder decoder(true);
    decoder.traceInputWithId(7);
    // Whatever arrives is traced as it came, also bytes that do not add up.
    Bytes given = bytesOf(coded);
    given.insert(given.end(), {0x05, 0x00, 0x00});
    TFBinary<unsigned char> in = binaryOf(given);
    FRef<FYUVFrame> frame;
    EXPECT_EQ(decoder.decodeFrame(in, frame), 0);
    decoder.stopTracing();

    std::string encoded, decoded;
    for (const std::string& name : filesIn(logDir.path(""))) {
        if (name.rfind("EncodedVideo-0-320x240-5.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".h264")
            encoded = name;
        if (name.rfind("DecodedVideo-7.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".h264")
            decoded = name;
    }
    ASSERT_FALSE(encoded.empty());
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(kmo_test::readFile(logDir.path(encoded)), bytesOf(coded));
    EXPECT_EQ(kmo_test::readFile(logDir.path(decoded)), given);
    EXPECT_TRUE(log.contains("Creating FH264Encoder trace file: " + logDir.path(encoded)));
    EXPECT_TRUE(log.contains("Creating FH264Decoder trace file: " + logDir.path(decoded)));
}

TEST_F(H264Wrappers, AFailedInitialisationIsLoggedAndEveryEncodeReturnsMinusOne)
{
    const struct {
        int width, height, code;
    } cases[] = {{321, 240, 0x4202F}, {320, 0, 0x4202F}};
    for (const auto& c : cases) {
        FH264Encoder encoder(c.width, c.height, 5);
        EXPECT_TRUE(log.contains("H264 initialization failed with error code: " + std::to_string(c.code))) << log.text();
        FWinDIBSurface surface(c.width, c.height > 0 ? c.height : 2, 32, true, nullptr);
        TFBinary<unsigned char> out;
        Packets packets;
        EXPECT_EQ(encoder.encodeFrame(surface, out, true), -1);
        EXPECT_EQ(encoder.encodeFrame(surface, packets, false), -1);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(packets.isEmpty());
        EXPECT_EQ(encoder.Width(), c.width);
        EXPECT_EQ(encoder.Quality(), 5);
    }
}

// Records that do not add up: the whole ones before the bad record are decoded,
// the rest is dropped with one line.
TEST_F(H264Wrappers, RecordsThatDoNotAddUpStopTheSplitting)
{
    const std::vector<Bytes> frames = frameBuffers(320, 240, 1);
    const Bytes& good = frames[0];
    const struct {
        const char* name;
        Bytes tail;
        bool keepsPicture;
    } cases[] = {
        {"length -1", [] { Bytes b; appendRecord(b, -1, {1, 2, 3}); return b; }(), true},
        {"length 2^31-1", [] { Bytes b; appendRecord(b, 0x7FFFFFFF, {1, 2, 3}); return b; }(), true},
        {"length cut short", Bytes{0x10, 0x00}, true},
        {"unit cut short", [] { Bytes b; appendRecord(b, 100, {0x41, 0x9A}); return b; }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        // After a whole frame: the frame's picture still comes out.
        Bytes after = good;
        after.insert(after.end(), c.tail.begin(), c.tail.end());
        FH264Decoder decoder(true);
        TFBinary<unsigned char> in = binaryOf(after);
        FRef<FYUVFrame> frame;
        EXPECT_EQ(decoder.decodeFrame(in, frame), c.keepsPicture ? 0 : -1);
        EXPECT_TRUE(in.isEmpty());
        EXPECT_EQ(local.count("does not add up"), 1u) << local.text();
        // Alone: nothing is fed and there is no picture.
        FH264Decoder fresh(false);
        TFBinary<unsigned char> alone = binaryOf(c.tail);
        FRef<FWinDIBSurface> surface;
        EXPECT_EQ(fresh.decodeFrame(alone, surface), -1);
        EXPECT_FALSE(surface);
    }
    Packets split;
    TFBinary<unsigned char> shortLength = binaryOf(Bytes{0, 0});
    EXPECT_FALSE(FH264Decoder::splitFrameBuffer(shortLength, split));
    EXPECT_EQ(split.getCount(), 0);
}

// The 16 zero bytes of the picture GUID after a frame read as four empty
// records: they add nothing and the picture is the frame's.
TEST_F(H264Wrappers, TrailingEmptyRecordsChangeNothing)
{
    const std::vector<Bytes> frames = frameBuffers(320, 240, 3);
    FH264Decoder plain(true);
    FH264Decoder padded(true);
    for (const Bytes& f : frames) {
        TFBinary<unsigned char> a = binaryOf(f);
        Bytes g = f;
        g.insert(g.end(), 16, 0);
        TFBinary<unsigned char> b = binaryOf(g);
        FRef<FYUVFrame> fa, fb;
        ASSERT_EQ(plain.decodeFrame(a, fa), 0);
        ASSERT_EQ(padded.decodeFrame(b, fb), 0);
        EXPECT_EQ(Testing::packedFrame(*fa), Testing::packedFrame(*fb));
    }
}

}  // namespace
