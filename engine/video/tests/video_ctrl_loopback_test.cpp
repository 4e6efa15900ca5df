// The camera-video controller between real clients of the loopback session
// server: the items it sends (names, key-frame flags, frame numbers, the
// eleven empty items of a stop), how receivers recognise camera items and
// start and end streams; then whole camera streams in slot and fast mode, with
// client-to-client encryption on and off, checked against the source frames.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "FEncPictureRgbJpeg.h"
#include "FH264Encoder.h"
#include "H264PeerCodecs.h"
#include "LogCapture.h"
#include "video_room.h"

namespace FSpace::Testing {
namespace {

using namespace std::chrono_literals;

std::string id(const VideoSide& side) { return std::to_string(side.id()); }

// The frame's payload as a test sends it through a bare service: the flag
// byte, then a frame buffer.
TFBinary<unsigned char> cameraPayload(FH264Encoder& encoder, FWinDIBSurface& picture, bool key)
{
    TFBinary<unsigned char> buffer;
    EXPECT_EQ(encoder.encodeFrame(picture, buffer, key), 0);
    TFBinary<unsigned char> payload;
    const unsigned char flag = key ? 1 : 0;
    payload.append(&flag, 1);
    payload.append(buffer.Data(), buffer.Size());
    return payload;
}

// Sends frame i from A once its name may go, then waits until every receiver
// has the picture count it should have.
void sendAndWait(VideoRoom& v, VideoSide& a, int counter, FRef<FWinDIBSurface> picture,
                 const std::vector<std::pair<VideoSide*, size_t>>& expect)
{
    ASSERT_TRUE(v.waitSendable(a, counter));
    ASSERT_TRUE(a.ctrl->sendMP4(picture));
    for (const auto& [side, pictures] : expect)
        ASSERT_TRUE(v.waitFor([&, side = side, pictures = pictures] {
            return side->callback->pictures(a.uid()).size() >= pictures;
        }))
            << "client " << side->id() << " waits for picture " << pictures;
}

struct Sent {
    int number;
    int flag;
};

// The fast packages the server took from a: frame number and flag byte.
std::vector<Sent> sentFrames(const VideoRoom& v, const VideoSide& a)
{
    std::vector<Sent> out;
    for (const auto& p : v.fastFrom(a))
        if (p.content.size() > 4)
            out.push_back({p.param, p.content[0]});
    return out;
}

TEST(VideoCtrlItems, TheClockAndANewSizeMakeKeyFramesAndAStopSendsElevenClears)
{
    VideoRoom v({.encrypted = false, .fast = true, .yuv = {true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    LogCapture log;
    a.ctrl->setQuality(1);
    // Frames two seconds apart: the first is a key frame (no key frame sent
    // yet), then numbers rise until more than five whole seconds have passed.
    int counter = 0;
    size_t pictures = 0;
    for (int i = 0; i < 6; ++i, ++counter) {
        sendAndWait(v, a, counter, cameraSurface(320, 240, 30, i), {{&b, ++pictures}});
        v.clock.advance(2s);
    }
    // A new size for quality 1: the next frame needs a new encoder and is a key frame.
    FEngineVideoQuality::setSupportedCamVideoSizeForQuality(1, 352, 288);
    EXPECT_FALSE(a.ctrl->sendMP4(cameraSurface(320, 240, 30, 6)));
    sendAndWait(v, a, counter++, cameraSurface(352, 288, 30, 0), {{&b, ++pictures}});
    EXPECT_EQ(log.count("Resolution does not match, need new H264 Encoder"), 1u);
    for (int i = 1; i < 5; ++i, ++counter)
        sendAndWait(v, a, counter, cameraSurface(352, 288, 30, i), {{&b, ++pictures}});

    const std::vector<Sent> sent = sentFrames(v, a);
    ASSERT_EQ(sent.size(), 11u);
    // Seconds since the last key frame: 0, 2, 4, 6 (> 5: key), 2, 4, then the new encoder.
    const int numbers[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4};
    const int flags[] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0};
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].number, numbers[k]) << k;
        EXPECT_EQ(sent[k].flag, flags[k]) << k;
    }
    // One stream on b: the new size comes from the same decoder without a second start.
    EXPECT_EQ(b.callback->count("new "), 1u);
    const auto got = b.callback->pictures(a.uid());
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[5].frame->width, 320);
    EXPECT_EQ(got[6].frame->width, 352);
    EXPECT_EQ(got[6].frame->height, 288);

    // A stop sends eleven empty items: in fast mode eleven clear markers.
    const size_t before = v.fastFrom(a).size();
    EXPECT_TRUE(a.ctrl->stopSendMP4Video());
    ASSERT_TRUE(v.waitFor([&] { return v.fastFrom(a).size() >= before + 11; }));
    const auto packages = v.fastFrom(a);
    for (size_t k = before; k < packages.size(); ++k)
        EXPECT_EQ(packages[k].content, Bytes(4, 0)) << k;
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("remove " + id(a)) >= 11; }));
}

// Back at a quality, a new encoder's key frame of the same picture under the
// name that carried the first one is the very value sent then; the receiver,
// decoding the other size meanwhile, needs it all the same.
TEST(VideoCtrlItems, AKeyFrameThatRepeatsAnEarlierOneReachesTheReceiver)
{
    VideoRoom v({.encrypted = false, .fast = false, .yuv = {true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    const FRef<FWinDIBSurface> large = cameraSurface(320, 240, 10, 0);
    a.ctrl->setQuality(1);
    sendAndWait(v, a, 0, large, {{&b, 1}});
    a.ctrl->setQuality(0);
    for (int i = 1; i < 10; ++i)
        sendAndWait(v, a, i, cameraSurface(240, 192, 10, i), {{&b, static_cast<size_t>(i + 1)}});
    a.ctrl->setQuality(1);
    sendAndWait(v, a, 10, large, {{&b, 11}});
    const auto got = b.callback->pictures(a.uid());
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[9].frame->width, 240);
    EXPECT_EQ(got[10].frame->width, 320);
}

// The server holds its replies back, so a write past the unconfirmed bound
// leaves no room: the key frame waits in the picture cache while the camera
// goes round the ten names. The next frame of its name must not replace it,
// or the receiver never gets a key frame of the stream.
TEST(VideoCtrlItems, AKeyFrameWaitingForRoomIsNotReplacedByTheNextFrameOfItsName)
{
    VideoRoom v({.encrypted = false, .fast = false, .yuv = {true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    a.ctrl->setQuality(0);
    v.r.slots.withholdReplies(true);
    FComSessionTestDriver& session = a.member->session();
    const TFBinary<unsigned char> filler(std::vector<unsigned char>(240000, 7).data(), 240000);
    ASSERT_TRUE(session.setSlotData(FComSessionSlotKey(L"filler", a.id()), filler));
    ASSERT_TRUE(v.waitFor([&] { return session.UnconfirmedSlotBytes() >= 240000; }));
    for (int i = 0; i < 11; ++i) {
        EXPECT_TRUE(a.ctrl->sendMP4(cameraSurface(240, 192, 10, i % 10)));
        v.clock.advance(33ms);
    }
    EXPECT_TRUE(b.callback->pictures(a.uid()).empty());
    v.r.slots.withholdReplies(false);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->pictures(a.uid()).size() >= 10; }))
        << b.callback->pictures(a.uid()).size();
}

TEST(VideoCtrlItems, SlotNamesRunFromFrame0ToFrame9AndAStopClearsTheFrameSlots)
{
    VideoRoom v({.encrypted = false, .fast = false, .yuv = {true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    a.ctrl->setQuality(1);
    for (int i = 0; i < 11; ++i) {
        sendAndWait(v, a, i, cameraSurface(320, 240, 30, i), {{&b, static_cast<size_t>(i + 1)}});
        v.clock.advance(33ms);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 11; ++i)
        expected.push_back("unknown " + id(a) + " " + frameName(i % 10));
    EXPECT_EQ(b.member->events.starting("unknown "), expected);
    // The slot values: the first item carries flag 1, the others 0, each ending with the null GUID.
    const auto relayed = v.r.slots.relayed(v.r.sessionId);
    ASSERT_EQ(relayed.size(), 11u);
    for (size_t k = 0; k < relayed.size(); ++k) {
        const std::string& content = relayed[k].slot.content;
        ASSERT_GT(content.size(), 1u + 4 + 16);
        EXPECT_EQ(content[0], k == 0 ? 1 : 0) << k;
        EXPECT_EQ(content.substr(content.size() - 16), std::string(16, '\0')) << k;
        EXPECT_EQ(content.substr(content.size() - 20, 4), std::string(4, '\0')) << "end-of-frame record " << k;
    }

    // A stop clears every item: the session sends a clear for each name it
    // holds a slot of (the ten frame names), in the stop's order.
    EXPECT_TRUE(a.ctrl->stopSendMP4Video());
    std::vector<std::string> cleared;
    for (int i = 0; i < 10; ++i)
        cleared.push_back("cleared " + id(a) + " " + frameName(i));
    ASSERT_TRUE(v.waitFor([&] { return b.member->events.starting("cleared ").size() >= 10; }));
    EXPECT_EQ(b.member->events.starting("cleared "), cleared);
    EXPECT_EQ(v.r.slots.stats().clears, 10u);
    // Every cleared item ends b's stream once more.
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("remove ") >= 10; }));
    EXPECT_EQ(b.callback->count("remove " + id(a)), 10u);
}

TEST(VideoCtrlItems, CameraItemsAreKnownByTheirFirstTenCharactersAndStreamsEndWhenCleared)
{
    VideoRoom v({.encrypted = true, .fast = false, .yuv = {true, true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    VideoSide& c = v.sides[2];
    FH264Encoder encoder(320, 240, 5);
    FComSessionPicture& service = *a.member->service;
    TFBinary<unsigned char> first = cameraPayload(encoder, *cameraSurface(320, 240, 30, 0), true);
    TFBinary<unsigned char> second = cameraPayload(encoder, *cameraSurface(320, 240, 30, 1), false);
    TFBinary<unsigned char> copy = first;
    service.sendPicture(L"H264:FRAM", copy, FGUID(), 0);
    service.sendPicture(L"H264:FRAMEx", first, FGUID(), 0);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("frame ") == 1; }));
    const std::string n = id(a);
    EXPECT_EQ(b.callback->lines(), (std::vector<std::string>{"new " + n + " 320 240", "frame " + n + " 320 240"}));
    EXPECT_TRUE(PictureRoom::has(b.member->events, "unknown " + n + " H264:FRAM"));

    service.sendPicture(L"H264:FRAMEy", second, FGUID(), 1);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("frame ") == 2; }));
    EXPECT_EQ(b.callback->count("new "), 1u);
    // A cleared item ends the stream; the next picture starts it again.
    TFBinary<unsigned char> none;
    service.sendPicture(L"H264:FRAMEx", none, FGUID(), 0);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("remove ") == 1; }));
    TFBinary<unsigned char> key = cameraPayload(encoder, *cameraSurface(320, 240, 30, 2), true);
    service.sendPicture(L"H264:FRAMEz", key, FGUID(), 0);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("frame ") == 3; }));
    EXPECT_EQ(b.callback->lines(),
              (std::vector<std::string>{"new " + n + " 320 240", "frame " + n + " 320 240", "frame " + n + " 320 240",
                                        "remove " + n, "new " + n + " 320 240", "frame " + n + " 320 240"}));
    // A client that never sent leaves: its pictures are cleared, which ends its stream once.
    ASSERT_TRUE(c.member->session().leave());
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("remove " + id(c)) == 1; }));
    ASSERT_TRUE(v.waitFor([&] { return a.callback->count("remove " + id(c)) == 1; }));
    EXPECT_EQ(b.callback->count("remove "), 2u);
}

Picture::CodecList jpegCodecs()
{
    Picture::CodecList codecs;
    codecs.add(FRef<PictureCodec>(new FEncPictureRgbJpeg(60)));
    return codecs;
}

TEST(VideoCtrlItems, StillPicturesReachTheCallbackWithTheirSize)
{
    VideoRoom v({.encrypted = true, .fast = false, .yuv = {true, false}, .codecs = jpegCodecs});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    FEncPictureRgbJpeg jpeg(60);
    const std::vector<Pixel> grey(24 * 16, Pixel{128, 128, 128});
    ASSERT_EQ(jpeg.create(24, 16, grey.data()), 0);
    TFBinary<unsigned char> still;
    ASSERT_EQ(jpeg.serialize(still), 0);
    a.member->service->sendPicture(L"photo", still, FEncPictureRgbJpeg::CodecGuid, 0);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("jpeg ") == 1; }));
    EXPECT_EQ(b.callback->lines(), (std::vector<std::string>{"new " + id(a) + " 24 16", "jpeg " + id(a) + " 24 16"}));
    // The bytes are the picture's coded form again: a JPEG of its size.
    const VideoCall call = b.callback->calls()[1];
    ASSERT_TRUE(call.bytes);
    FEncPictureRgbJpeg again(60);
    TFBinary<unsigned char> copy = *call.bytes;
    ASSERT_EQ(again.deserialize(copy), 0);
    EXPECT_EQ(again.Width(), 24);
    EXPECT_EQ(again.Height(), 16);
    // A second (other) picture is no new stream.
    const std::vector<Pixel> light(24 * 16, Pixel{200, 200, 200});
    ASSERT_EQ(jpeg.create(24, 16, light.data()), 0);
    TFBinary<unsigned char> second;
    ASSERT_EQ(jpeg.serialize(second), 0);
    a.member->service->sendPicture(L"photo", second, FEncPictureRgbJpeg::CodecGuid, 0);
    ASSERT_TRUE(v.waitFor([&] { return b.callback->count("jpeg ") == 2; }));
    EXPECT_EQ(b.callback->count("new "), 1u);
}

}  // namespace
}  // namespace FSpace::Testing
