// The picture and sound service between real clients through the loopback
// session server, with client-to-client encryption on and off: a camera-like
// sender publishes "H264:FRAME0" to "H264:FRAME9" at 30 per second, through
// slots (announced first or sent at once) on a server without fast packages,
// or as fast video packages on one with them; receivers react as the camera
// video controller does; a late joiner, a leaving client, sound packages and
// plain packages in an encrypted session.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "picture_room.h"

namespace FSpace::Testing {
namespace {

// --- Slot mode ---------------------------------------------------------------------

class PictureSlotLoopback : public ::testing::TestWithParam<std::tuple<bool, Slots::Unpaced>> {};

TEST_P(PictureSlotLoopback, CameraFramesReachEveryReceiverAndALateJoinerThroughSlots)
{
    const auto [encrypted, unpaced] = GetParam();
    const bool announced = unpaced == Slots::Unpaced::AnnounceFirst;
    PictureRoom r(3, {encrypted, false, unpaced});
    PictureMember& sender = r.members[0];
    const std::string id = std::to_string(sender.id);

    const std::vector<int> sent = PictureRoom::camera(*sender.service, 0, 10, testCodecGuid(0));
    ASSERT_EQ(sent.size(), 10u);  // ten names: none waits for another
    TFBinary<unsigned char> raw = testPictureBytes(1, 1, 77);
    sender.service->sendPicture(L"H264:RAW", raw, testCodecGuid(2), 0);
    EXPECT_TRUE(r.slots.waitFor([&] { return r.slots.table(r.sessionId).size() >= 11u; }));

    PictureMember& late = r.add();
    for (PictureMember* receiver : {&r.members[1], &r.members[2], &late}) {
        SCOPED_TRACE("client " + std::to_string(receiver->id));
        ASSERT_TRUE(r.waitLine(receiver->reactions, "bytes " + id + " H264:RAW 77"));
        std::vector<std::string> pictures;
        for (int n = 0; n < 10; ++n) {
            const std::string line = "picture " + id + " " + frameName(n) + " " + std::to_string(n);
            ASSERT_TRUE(r.waitLine(receiver->reactions, line)) << line;
            pictures.push_back(line);
        }
        EXPECT_EQ(receiver->reactions.starting("picture "), pictures);
        EXPECT_EQ(receiver->events.starting("notified ").size(), announced ? 11u : 0u);
        EXPECT_EQ(receiver->reactions.starting("asked ").size(), announced ? 11u : 0u);
        EXPECT_EQ(receiver->events.starting("received ").size(), 10u);
        EXPECT_EQ(receiver->events.starting("unknown "), (std::vector<std::string>{"unknown " + id + " H264:RAW"}));
        // The sender's own slots are never announced back to it.
        EXPECT_TRUE(sender.events.lines().empty());
    }
    EXPECT_EQ(r.fast.relayed(), 0u);
    EXPECT_EQ(r.slots.stats().updates, 11u);

    // A receiver that leaves: the others hear its pictures cleared as a whole.
    const int leaver = r.members[2].id;
    ASSERT_TRUE(r.members[2].session().leave());
    for (PictureMember* other : {&r.members[0], &r.members[1], &late}) {
        EXPECT_TRUE(r.waitLine(other->events, "cleared " + std::to_string(leaver) + " "));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PictureSlotLoopback,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Slots::Unpaced::Bytes, Slots::Unpaced::AnnounceFirst)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Encrypted" : "Plain") +
                                    (std::get<1>(info.param) == Slots::Unpaced::Bytes ? "BytesAtOnce" : "AnnouncedFirst");
                         });

// The client's own list: JPEG of quality 60, 40 and 15, then GIF.
Picture::CodecList clientCodecs()
{
    Picture::CodecList codecs;
    for (unsigned char quality : {60, 40, 15}) {
        codecs.add(FRef<PictureCodec>(new FEncPictureRgbJpeg(quality)));
    }
    codecs.add(FRef<PictureCodec>(new FEncPictureRgbGif()));
    return codecs;
}

TEST(PictureCoderLoopback, GifAndJpegPicturesDecodeWithTheClientsCoders)
{
    PictureRoom::Options options;
    options.codecs = clientCodecs;
    PictureRoom r(2, options);
    PictureMember& sender = r.members[0];
    PictureMember& receiver = r.members[1];
    // Colours of the GIF coder's fixed palette come back exactly.
    std::vector<Pixel> pixels(4 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = Pixel{static_cast<unsigned char>(51 * (i % 6)), 102, static_cast<unsigned char>(255 - 51 * (i % 3))};
    }
    FEncPictureRgbGif gif;
    ASSERT_EQ(gif.create(4, 3, pixels.data()), 0);
    TFBinary<unsigned char> gifBytes;
    ASSERT_EQ(gif.serialize(gifBytes), 0);
    FEncPictureRgbJpeg jpeg(60);
    const std::vector<Pixel> grey(16 * 16, Pixel{128, 128, 128});
    ASSERT_EQ(jpeg.create(16, 16, grey.data()), 0);
    TFBinary<unsigned char> jpegBytes;
    ASSERT_EQ(jpeg.serialize(jpegBytes), 0);
    sender.service->sendPicture(L"photo", gifBytes, FEncPictureRgbGif::CodecGuid, 0);
    sender.service->sendPicture(L"H264:FRAME0", jpegBytes, FEncPictureRgbJpeg::CodecGuid, 0);

    const std::string id = std::to_string(sender.id);
    ASSERT_TRUE(r.waitLine(receiver.events, "received " + id + " H264:FRAME0"));
    ASSERT_TRUE(r.waitLine(receiver.events, "received " + id + " photo"));
    const FRef<PictureCodec> decoded = receiver.service->getPicture(sender.id, L"photo");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Guid(), FEncPictureRgbGif::CodecGuid);
    ASSERT_EQ(decoded->Width(), 4);
    ASSERT_EQ(decoded->Height(), 3);
    for (int i = 0; i < 12; ++i) {
        Pixel got{};
        ASSERT_EQ(decoded->get(i % 4, i / 4, got), 0);
        EXPECT_EQ(got, pixels[static_cast<size_t>(i)]) << i;
    }
    const FRef<PictureCodec> frame = receiver.service->getPicture(sender.id, L"H264:FRAME0");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Guid(), FEncPictureRgbJpeg::CodecGuid);
    EXPECT_EQ(frame->Width(), 16);
    Pixel centre{};
    ASSERT_EQ(frame->get(8, 8, centre), 0);
    EXPECT_NEAR(centre.g, 128, 4);
}

// --- Fast mode ---------------------------------------------------------------------

class PictureFastLoopback : public ::testing::TestWithParam<bool> {};

TEST_P(PictureFastLoopback, CameraFramesAsFastPackagesKeepTheLatestPerClient)
{
    const bool encrypted = GetParam();
    PictureRoom r(3, {encrypted, true, Slots::Unpaced::Bytes});
    PictureMember& sender = r.members[0];
    const std::string id = std::to_string(sender.id);

    const std::vector<int> sent = PictureRoom::camera(*sender.service, 0, 10, testCodecGuid(0));
    ASSERT_EQ(sent.size(), 10u);  // small frames never fill the video queue
    sendSoundPackage(sender.session(), "pcm-samples");
    for (PictureMember* receiver : {&r.members[1], &r.members[2]}) {
        SCOPED_TRACE("client " + std::to_string(receiver->id));
        ASSERT_TRUE(r.waitLine(receiver->reactions, "sound " + id + " MIC pcm-samples"));
        std::vector<std::string> frames;
        for (int n = 0; n < 10; ++n) {
            frames.push_back("bytes " + id + " H264:FRAME#F " + std::to_string(n));
        }
        EXPECT_EQ(receiver->reactions.starting("bytes "), frames);
        EXPECT_EQ(receiver->events.starting("unknown ").size(), 10u);
        EXPECT_EQ(receiver->events.starting("sound "), (std::vector<std::string>{"sound " + id + " MIC"}));
        EXPECT_EQ(seedOf(receiver->service->getBytes(sender.id, L"H264:FRAME#F", 0).get()), 9);
    }
    EXPECT_EQ(r.slots.stats().updates, 0u);

    // A late joiner hears the frames sent after it came.
    PictureMember& late = r.add();
    EXPECT_EQ(PictureRoom::camera(*sender.service, 10, 1, testCodecGuid(0)).size(), 1u);
    ASSERT_TRUE(r.waitLine(late.reactions, "bytes " + id + " H264:FRAME#F 10"));
    EXPECT_EQ(late.reactions.starting("bytes ").size(), 1u);

    // Clearing sends the clear marker; the last frame stays readable.
    TFBinary<unsigned char> none;
    sender.service->sendPicture(L"H264:FRAME1", none, testCodecGuid(0), 0);
    for (PictureMember* receiver : {&r.members[1], &r.members[2], &late}) {
        ASSERT_TRUE(r.waitLine(receiver->events, "cleared " + id + " H264:FRAME#F"));
        EXPECT_EQ(seedOf(receiver->service->getBytes(sender.id, L"H264:FRAME#F", 0).get()), 10);
    }

    // The sender leaves: every picture of it is cleared, its last frame stays.
    ASSERT_TRUE(sender.session().leave());
    for (PictureMember* receiver : {&r.members[1], &r.members[2], &late}) {
        ASSERT_TRUE(r.waitLine(receiver->events, "cleared " + id + " "));
        EXPECT_EQ(seedOf(receiver->service->getBytes(sender.id, L"H264:FRAME#F", 0).get()), 10);
    }
}

TEST_P(PictureFastLoopback, APlainPackageIsReadAsSentOnlyInAPlainSession)
{
    const bool encrypted = GetParam();
    PictureRoom r(2, {encrypted, true, Slots::Unpaced::Bytes});
    PictureMember& sender = r.members[0];
    PictureMember& receiver = r.members[1];
    const TFBinary<unsigned char> plain = FComSessionPicture::pictureValue(testPictureBytes(1, 1, 55), testCodecGuid(0));
    sender.session().Packager()->sendFastPackage(2, plain.Data(), plain.Size(), 0, false, 0, 0);
    // A frame through the service after it tells when the plain one was handled.
    PictureRoom::camera(*sender.service, 3, 1, testCodecGuid(0));
    const std::string id = std::to_string(sender.id);
    ASSERT_TRUE(r.waitLine(receiver.reactions, "bytes " + id + " H264:FRAME#F 3"));
    const auto lines = receiver.reactions.starting("bytes ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] == "bytes " + id + " H264:FRAME#F 55", !encrypted) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Encryption, PictureFastLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace FSpace::Testing
