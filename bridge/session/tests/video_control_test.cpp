// The camera-video control without a network: what it hands the engine for
// each kind of camera sample, the frames it builds from decoded pictures
// (JPEG bytes checked against djpeg) and its life after shutdown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FEncPictureRgbJpeg.h"
#include "FEngineVideoQuality.h"
#include "FH264Encoder.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "session_support.h"
#include "video_control.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Q = FEngineVideoQuality;
using Bytes = std::vector<unsigned char>;

// Every call the control makes, frames kept.
class RecordingOwner : public FVideoControlOwner {
public:
    // Tests switch this during a control's life to see that the answer is respected for later
    // callbacks.
    bool videoRenderingSupported() override { return rendering; }
    void videoStartedFromClient(int32_t c, double w, double h) override
    {
        // Sizes are cut to whole numbers to keep the expected lines short, so a fraction would not
        // be noticed here.
        add("start " + std::to_string(c) + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    }
    void videoSizeChangedFromClient(int32_t c, double w, double h) override
    {
        add("size " + std::to_string(c) + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    }
    void videoReceivedFromClient(int32_t c, const VideoFrame& frame, double w, double h) override
    {
        // Line and frame are added under one lock, so the two lists stay in step. Calling add()
        // here would lock the same mutex a second time, which std::mutex does not allow.
        std::lock_guard<std::mutex> guard(m_lock);
        lines.push_back("frame " + std::to_string(c) + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
        // The copied frame still refers to the same plane buffers, which the test for passing
        // without a copy relies on when it compares addresses.
        frames.push_back(frame);
    }
    void videoStoppedFromClient(int32_t c) override { add("stop " + std::to_string(c)); }

    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        lines.push_back(line);
    }

    bool rendering = true;
    std::vector<std::string> lines;
    std::vector<VideoFrame> frames;

private:
    std::mutex m_lock;
};

// A control whose handovers to the engine are kept before the engine gets them.
class WatchedControl : public video_control {
public:
    using video_control::video_control;

    std::vector<FCameraSample> planar;
    std::vector<FRef<FWinDIBSurface>> surfaces;

protected:
    void sendPlanesToEngine(const FCameraSample& sample) override
    {
        // The stored sample keeps the plane pointers, not the pixels, so it is of use only while
        // the test's own byte arrays live.
        planar.push_back(sample);
        video_control::sendPlanesToEngine(sample);
    }
    void sendSurfaceToEngine(FRef<FWinDIBSurface> surface) override
    {
        // The kept reference holds the surface alive, so its bytes can be read after
        // send_video_frame has returned.
        surfaces.push_back(surface);
        video_control::sendSurfaceToEngine(surface);
    }
};

// A surface's bytes in memory order (memory row m is picture line H-1-m).
Bytes memoryBytes(FWinDIBSurface& s)
{
    const int w = s.Width();
    const int h = s.Height();
    std::vector<TFEncColorRgba<unsigned char>> lines(static_cast<size_t>(w) * h);
    s.getRange(0, 0, w - 1, h - 1, lines.data());
    Bytes out;
    for (int m = 0; m < h; ++m)
        for (int x = 0; x < w; ++x) {
            const auto& p = lines[static_cast<size_t>(h - 1 - m) * w + x];
            // Written as B, G, R, A, the byte order of a 32-bit surface in memory.
            out.insert(out.end(), {p.b, p.g, p.r, p.a});
        }
    return out;
}

Bytes planeBytes(const VideoFrame& frame, size_t plane = 0)
{
    // at() throws for a missing plane, so the test fails instead of reading past the list. The
    // whole buffer is returned, row padding included.
    const auto& buffer = frame.imagePlanes().at(plane).buffer();
    return Bytes(buffer->Data(), buffer->Data() + buffer->Size());
}

class VideoControl : public ::testing::Test {
protected:
    // The quality table is shared by all controls, and sending a sample rewrites a row in it. It
    // is reset before and after each test so that the order of tests doesn't matter.
    void SetUp() override { Q::resetTable(); }
    void TearDown() override { Q::resetTable(); }

    // Without an argument the control has no session, which is enough for the tests that only look
    // at handovers and callbacks.
    std::unique_ptr<WatchedControl> control(FReference<FComSession> session = FReference<FComSession>())
    {
        return std::make_unique<WatchedControl>(session, owner, false);
    }

    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
};

TEST_F(VideoControl, StartAttachesTheServiceUntilShutdownThenOnlyLogs)
{
    ScriptedSession scripted = makeScriptedSession();
    const FReference<FComSession> session(scripted.session);
    {
        // The inner scope destroys this control before another one is made for the same session.
        auto running = control(session);
        running->start();
        EXPECT_EQ(session->ServiceCount(), 1);
        running->stop();
        EXPECT_EQ(session->ServiceCount(), 0);
    }
    LogCapture log;
    auto c = control(session);
    // Shut down before it was ever started, so the start and stop that follow may only log and
    // must leave the service count at 0.
    c->shutdown();
    c->shutdown();  // once only
    c->start();
    EXPECT_EQ(session->ServiceCount(), 0);
    EXPECT_TRUE(log.contains("start called after shutdown")) << log.text();
    c->stop();
    EXPECT_TRUE(log.contains("video_control stop called after shutdown"));
}

TEST_F(VideoControl, CameraSamplesReachTheEngineAsTheirFormatAsks)
{
    // quality 1 has 320 x 240 in the table.
    Bytes yuv(352 * 288 * 3 / 2, 0x80);
    // Two ARGB pixels in one row. Each group of four is reversed to become BGRA, so 01 02 03 04 is
    // expected as 04 03 02 01.
    const Bytes argb{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Two rows of one pixel, 8 bytes apart (4 bytes of padding each).
    const Bytes bgraRows{0x11, 0x12, 0x13, 0x14, 0xEE, 0xEE, 0xEE, 0xEE, 0x21, 0x22, 0x23, 0x24, 0xEE, 0xEE, 0xEE, 0xEE};
    // Four bytes that must not show up in the result: an unknown format yields a surface of zeros,
    // not a copy.
    const Bytes other{0x31, 0x32, 0x33, 0x34};
    // The BGRA case expects both the padding and the row order to change: the 0xEE bytes are gone,
    // and the second source row, 21 22 23 24, comes first in memory. The three-plane case has an
    // empty surface, which selects the other branch of the checks below.
    const struct {
        const char* name;
        uint32_t format;
        int planes, width, height, stride;
        const Bytes* data;
        Bytes surface;  // memory order; empty: the planes go unchanged
    } cases[] = {
        {"3 planes", FCameraSample::FormatYU12, 3, 352, 288, 352, &yuv, {}},
        {"ARGB", FCameraSample::FormatARGB32, 1, 2, 1, 8, &argb, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}},
        {"BGRA, rows reversed", FCameraSample::FormatBGRA, 1, 1, 2, 8, &bgraRows,
         {0x21, 0x22, 0x23, 0x24, 0x11, 0x12, 0x13, 0x14}},
        {"other format: the blank surface", 0x56595559, 1, 1, 1, 4, &other, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs the original row of 320 x 240 again, because the case before has
        // replaced it with its own size and the log line below names the old one.
        Q::resetTable();
        LogCapture log;
        auto ctl = control();
        FCameraSample s;
        s.format = c.format;
        s.planeCount = c.planes;
        s.width = c.width;
        s.height = c.height;
        s.planes[0] = c.data->data();
        s.strides[0] = c.stride;
        if (c.planes == 3) {
            // The planes lie one after another. For 352 x 288, U starts at 101376 and V 25344
            // bytes later, which ends exactly at the 152064 bytes of the buffer.
            s.planes[1] = s.planes[0] + c.width * c.height;
            s.planes[2] = s.planes[1] + c.width * c.height / 4;
            s.strides[1] = s.strides[2] = c.width / 2;
        }
        ctl->send_video_frame(s);
        // The quality's size follows the sample before the engine sees it.
        EXPECT_TRUE(log.contains("Redefining video size: (320, 240) for quality: 1")) << log.text();
        Q::sVideoSize size;
        ASSERT_TRUE(ctl->getCurrentVideoCamSize(size, true));
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        if (c.surface.empty()) {
            // Fatal, since the first element is used straight after.
            ASSERT_EQ(ctl->planar.size(), 1u);
            EXPECT_TRUE(ctl->surfaces.empty());
            // The same addresses show that planar samples are handed on without copying pixels.
            EXPECT_EQ(ctl->planar[0].planes[0], s.planes[0]);
            EXPECT_EQ(ctl->planar[0].planes[2], s.planes[2]);
            EXPECT_EQ(ctl->planar[0].width, 352);
        } else {
            ASSERT_EQ(ctl->surfaces.size(), 1u);
            EXPECT_TRUE(ctl->planar.empty());
            EXPECT_EQ(ctl->surfaces[0]->Depth(), 32);
            EXPECT_EQ(memoryBytes(*ctl->surfaces[0]), c.surface);
        }
    }
}

TEST_F(VideoControl, SamplesWithoutACameraSizeOrUsableRowsAreDropped)
{
    const Bytes pixel{1, 2, 3, 4};
    FCameraSample s;
    s.format = FCameraSample::FormatBGRA;
    s.planeCount = 1;
    // Two BGRA pixels need 8 bytes but the stride is 4, so reading the row would run past the four
    // bytes there are. The sample has to be refused before any pixel is touched.
    s.width = 2;  // two pixels claimed over rows of one
    s.height = 1;
    s.planes[0] = pixel.data();
    s.strides[0] = 4;
    LogCapture log;
    auto ctl = control();
    ctl->send_video_frame(s);
    EXPECT_TRUE(log.contains("not usable, dropped")) << log.text();
    ctl->setQuality(9);
    // The sample itself is made valid now, so the second drop can only come from quality 9 having
    // no size.
    s.width = 1;
    ctl->send_video_frame(s);
    EXPECT_TRUE(log.contains("No current video cam size defined, dropping video frame"));
    EXPECT_TRUE(ctl->surfaces.empty());
    EXPECT_TRUE(ctl->planar.empty());
}

TEST_F(VideoControl, ThePreferredSizeIsTheQualitysRowOrNone)
{
    auto ctl = control();
    // A new control starts at quality 1, whose row is 320 x 240.
    EXPECT_EQ(ctl->get_prefered_video_size(), (FVideoSize{320, 240}));
    ctl->setQuality(3);
    EXPECT_EQ(ctl->get_prefered_video_size(), (FVideoSize{640, 480}));
    LogCapture log;
    // A quality without a row is accepted by the setter; only the lookup reports it, with a log
    // line and the size 0 x 0.
    ctl->setQuality(7);
    EXPECT_EQ(ctl->get_prefered_video_size(), (FVideoSize{0, 0}));
    EXPECT_TRUE(log.contains("Cannot determine correct video size"));
    EXPECT_FALSE(ctl->autoShareVideo());  // no session
}

// Builds a frame whose rows may be wider than the picture. Chroma is halved in both directions, so
// width, height and stride should be even. For (6, 4, 8) the Y plane has 8 * 4 = 32 bytes and U
// and V have 4 * 2 = 8 each.
FRef<FYUVFrame> planarFrame(int w, int h, int stride)
{
    FRef<FYUVFrame> f(new FYUVFrame());
    const Bytes y(static_cast<size_t>(stride) * h, 0x51);
    const Bytes c(static_cast<size_t>(stride / 2) * (h / 2), 0x52);
    f->Y = fMakeBytes(y.data(), static_cast<long>(y.size()));
    f->U = fMakeBytes(c.data(), static_cast<long>(c.size()));
    f->V = fMakeBytes(c.data(), static_cast<long>(c.size()));
    f->width = w;
    f->height = h;
    f->yStride = stride;
    f->chromaWidth = w / 2;
    f->chromaHeight = h / 2;
    f->chromaStride = stride / 2;
    return f;
}

TEST_F(VideoControl, PlanarFramesPassTheirBuffersWithoutACopy)
{
    auto ctl = control();
    const FRef<FYUVFrame> f = planarFrame(6, 4, 8);
    ctl->onNewVideoStream(7, 6, 4);
    ctl->onReceivedFrame(7, f);
    ctl->onSizeChanged(7, 8, 6);
    ctl->onRemoveVideoStream(7);
    // Each callback gives exactly one call to the owner, in the same order, with the size it was
    // given.
    EXPECT_EQ(owner->lines, (std::vector<std::string>{"start 7 6x4", "frame 7 6x4", "size 7 8x6", "stop 7"}));
    ASSERT_EQ(owner->frames.size(), 1u);
    const VideoFrame& frame = owner->frames[0];
    EXPECT_EQ(frame.frameType(), VideoFrame::YUV);
    ASSERT_EQ(frame.imagePlanes().size(), 3u);
    const FRef<TFBinary<unsigned char>>* buffers[] = {&f->Y, &f->U, &f->V};
    for (size_t i = 0; i < 3; ++i) {
        const ImagePlane& p = frame.imagePlanes()[i];
        // The addresses are compared, not the contents: equal bytes in a new buffer would fail.
        EXPECT_EQ(p.buffer().get(), buffers[i]->get()) << "plane " << i;
        EXPECT_EQ(p.bytesPerPixel(), 1u);
        // Widths are those of the picture, 6 and 6 / 2 = 3, while the strides 8 and 4 keep the
        // padding. An owner has to step by the stride.
        EXPECT_EQ(p.width(), i == 0 ? 6u : 3u);
        EXPECT_EQ(p.stride(), i == 0 ? 8u : 4u);
    }
}

TEST_F(VideoControl, PicturesAreCopiedWithTheirRowsReversedAndBytesKept)
{
    auto ctl = control();
    // Memory rows: 0 holds A B, 1 holds C D; four distinct bytes a pixel.
    auto* bytes = new unsigned char[16]{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3,
                                        0xC0, 0xC1, 0xC2, 0xC3, 0xD0, 0xD1, 0xD2, 0xD3};
    ctl->onReceivedPicture(3, FRef<FWinDIBSurface>(new FWinDIBSurface(2, 2, 32, bytes, true)));
    ASSERT_EQ(owner->frames.size(), 1u);
    EXPECT_EQ(owner->frames[0].frameType(), VideoFrame::RGB);
    // The stride counts pixels, not bytes: 2 pixels of 4 bytes make rows of 8 bytes.
    EXPECT_EQ(owner->frames[0].imagePlanes()[0].stride(), 2u);
    EXPECT_EQ(owner->frames[0].imagePlanes()[0].bytesPerPixel(), 4u);
    // Memory row 1 comes first because surfaces are stored bottom up and frames top down. The four
    // bytes of a pixel keep their order, and the distinct values would reveal any swap.
    EXPECT_EQ(planeBytes(owner->frames[0]), (Bytes{0xC0, 0xC1, 0xC2, 0xC3, 0xD0, 0xD1, 0xD2, 0xD3, 0xA0, 0xA1, 0xA2,
                                                   0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
}

TEST_F(VideoControl, ADecodedRedCameraPictureStaysRedInByteZero)
{
    // BT.601 limited-range red, as the decoder imports it.
    const Bytes y(4 * 4, 81), u(2 * 2, 90), v(2 * 2, 240);
    FRef<FWinDIBSurface> picture(new FWinDIBSurface(4, 4, 32, true, nullptr));
    // The strides are 4 for Y and 2 for each chroma plane, equal to the plane widths, so there is
    // no padding.
    picture->importI420(y.data(), 4, u.data(), v.data(), 2);
    auto ctl = control();
    ctl->onReceivedPicture(1, picture);
    ASSERT_EQ(owner->frames.size(), 1u);
    const Bytes b = planeBytes(owner->frames[0]);
    ASSERT_EQ(b.size(), 64u);
    for (size_t i = 0; i < b.size(); i += 4) {
        // By BT.601, red is 1.164 * (81 - 16) + 1.596 * (240 - 128), about 254, while green and
        // blue come out near 0. The limits leave room for rounding but not for red and blue
        // changing places.
        EXPECT_GT(b[i], 230) << "red, pixel " << i / 4;
        EXPECT_LT(b[i + 1], 30);
        EXPECT_LT(b[i + 2], 30) << "blue, pixel " << i / 4;
    }
}

// A JPEG of w × h pixels of one colour, written by our coder.
Bytes solidJpeg(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<TFEncColorRgb<unsigned char>> pixels(static_cast<size_t>(w) * h);
    for (auto& p : pixels)
        p = {r, g, b};
    FEncPictureRgbJpeg coder(95);
    EXPECT_EQ(coder.create(w, h, pixels.data()), 0);
    TFBinary<unsigned char> out;
    EXPECT_EQ(coder.serialize(out), 0);
    return Bytes(out.Data(), out.Data() + out.Size());
}

// djpeg's decoding of the bytes as rows of R, G, B.
Bytes djpegPixels(const Bytes& jpeg, int& w, int& h)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char name[] = "/tmp/kmo-jpeg-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
    close(fd);
    std::FILE* pipe = popen((std::string("djpeg -pnm ") + name).c_str(), "r");
    Bytes out;
    // If djpeg can't be started or prints no such header, the result stays empty and w and h keep
    // their values. Callers therefore have to check the size first.
    if (pipe != nullptr && std::fscanf(pipe, "P6 %d %d 255", &w, &h) == 2) {
        // Takes the one line end after "255". A blank in the format above would skip all white
        // space, and a first pixel byte of 10, as in the colour used below, is a line end too and
        // would be lost.
        std::fgetc(pipe);
        out.resize(static_cast<size_t>(w) * h * 3);
        // Cut to what was really read, so a short output shows as a wrong size instead of trailing
        // zeros.
        out.resize(std::fread(out.data(), 1, out.size(), pipe));
    }
    if (pipe != nullptr)
        pclose(pipe);
    unlink(name);
    return out;
}

TEST_F(VideoControl, JpegPixelsComeAsDjpegDecodesThemThenOpaque)
{
    const Bytes jpeg = solidJpeg(16, 8, 10, 20, 30);
    int w = 0, h = 0;
    const Bytes reference = djpegPixels(jpeg, w, h);
    // Fatal, as the comparison below indexes this array by the full picture size.
    ASSERT_EQ(reference.size(), 16u * 8 * 3) << "djpeg did not run";
    // Near (10, 20, 30); the exact bytes are djpeg's.
    EXPECT_NEAR(reference[0], 10, 2);
    EXPECT_NEAR(reference[1], 20, 2);
    EXPECT_NEAR(reference[2], 30, 2);
    auto ctl = control();
    const struct {
        unsigned int width, height;
    } sizes[] = {{16, 8}, {32, 4}, {5, 3}};  // the picture's own, then scaled
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        // All sizes share one owner, so the frames of the last round have to go for the count of 1
        // to hold.
        owner->frames.clear();
        ctl->onReceivedJPEG(2, fMakeBytes(jpeg.data(), static_cast<long>(jpeg.size())), s.width, s.height);
        ASSERT_EQ(owner->frames.size(), 1u);
        EXPECT_EQ(owner->frames[0].width(), s.width);
        const Bytes got = planeBytes(owner->frames[0]);
        ASSERT_EQ(got.size(), size_t{s.width} * s.height * 4);
        for (unsigned int y = 0; y < s.height; ++y)
            for (unsigned int x = 0; x < s.width; ++x) {
                const size_t from = ((y * h / s.height) * w + x * w / s.width) * 3;
                // The target has four bytes a pixel against three in the reference, hence the
                // separate index; the fourth is the opaque 0xFF.
                const size_t at = (size_t{y} * s.width + x) * 4;
                ASSERT_EQ((Bytes{got[at], got[at + 1], got[at + 2], got[at + 3]}),
                          (Bytes{reference[from], reference[from + 1], reference[from + 2], 0xFF}))
                    << x << "," << y;
            }
    }
    // The golden pixel: (10, 20, 30) as decoded lands as 0A 14 1E FF.
    const Bytes exact = solidJpeg(8, 8, 10, 20, 30);
    const Bytes exactReference = djpegPixels(exact, w, h);
    ASSERT_GE(exactReference.size(), 3u);
    // Makes sure that djpeg gives exactly 10, 20, 30 for this picture. JPEG is lossy, so without
    // this a difference below could come from the coding instead of the control.
    ASSERT_EQ(Bytes(exactReference.begin(), exactReference.begin() + 3), (Bytes{10, 20, 30}));
    owner->frames.clear();
    ctl->onReceivedJPEG(2, fMakeBytes(exact.data(), static_cast<long>(exact.size())), 8, 8);
    ASSERT_EQ(owner->frames.size(), 1u);
    const Bytes got = planeBytes(owner->frames[0]);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x0A, 0x14, 0x1E, 0xFF}));
}

TEST_F(VideoControl, BadJpegBytesAndOversizedPicturesAreDroppedWithALogLine)
{
    auto ctl = control();
    LogCapture log;
    Bytes cut = solidJpeg(16, 16, 200, 0, 0);
    // A third of the file still begins like a proper JPEG, so the failure comes while decoding.
    // The noise has only the two start bytes right.
    cut.resize(cut.size() / 3);
    const Bytes noise{0xFF, 0xD8, 0x00, 0x01, 0x02};
    for (const Bytes* bytes : {static_cast<const Bytes*>(&cut), &noise})
        ctl->onReceivedJPEG(4, fMakeBytes(bytes->data(), static_cast<long>(bytes->size())), 16, 16);
    EXPECT_EQ(log.count("not decoded, dropped"), 2u) << log.text();
    const Bytes good = solidJpeg(8, 8, 1, 2, 3);
    // The picture is good but the requested size is not: at four bytes a pixel it would come to
    // nearly 2 to the power of 64 bytes. It has to be turned down before memory is asked for.
    ctl->onReceivedJPEG(4, fMakeBytes(good.data(), static_cast<long>(good.size())), 0x7FFFFFFF, 0x7FFFFFFF);
    ctl->onReceivedJPEG(4, fMakeBytes(good.data(), static_cast<long>(good.size())), 0, 8);
    // The two decoding failures above also contain "dropped", so the huge size and the zero width
    // add one line each.
    EXPECT_EQ(log.count("dropped"), 4u);
    EXPECT_TRUE(owner->frames.empty());
}

TEST_F(VideoControl, NothingReachesAnOwnerThatDrawsNothingOrAfterShutdown)
{
    const Bytes jpeg = solidJpeg(8, 8, 1, 2, 3);
    // Calls each of the six stream callbacks once with valid data, so that silence can only come
    // from the owner's answer or from the shutdown.
    auto everyCallback = [&](video_control& c) {
        c.onNewVideoStream(5, 8, 8);
        c.onReceivedFrame(5, planarFrame(8, 8, 8));
        c.onReceivedPicture(5, FRef<FWinDIBSurface>(new FWinDIBSurface(8, 8, 32, true, nullptr)));
        c.onReceivedJPEG(5, fMakeBytes(jpeg.data(), static_cast<long>(jpeg.size())), 8, 8);
        c.onSizeChanged(5, 4, 4);
        c.onRemoveVideoStream(5);
    };
    auto ctl = control();
    // The control exists already when this changes, so the owner has to be asked at each callback
    // and not once at construction.
    owner->rendering = false;
    everyCallback(*ctl);
    EXPECT_TRUE(owner->lines.empty());
    owner->rendering = true;
    everyCallback(*ctl);
    // One start, three frames, one size change and one stop. This round proves that the same calls
    // do get through, which gives the two empty results their meaning.
    EXPECT_EQ(owner->lines.size(), 6u);
    owner->lines.clear();
    ctl->shutdown();
    // The owner would still draw, so only the shutdown keeps these calls from it. Late callbacks
    // must be harmless, not just absent.
    everyCallback(*ctl);
    EXPECT_TRUE(owner->lines.empty());
    EXPECT_TRUE(ctl->isShutDown());
}

}  // namespace
