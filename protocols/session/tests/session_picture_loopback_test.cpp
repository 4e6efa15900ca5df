// The picture and sound service between real clients through the loopback
// session server, with client-to-client encryption on and off: a camera-like
// sender publishes "H264:FRAME0" to "H264:FRAME9" at 30 per second, through
// slots (announced first or sent at once) on a server without fast packages,
// or as fast video packages on one with them; receivers react as the camera
// video controller does; a late joiner, a leaving client, sound packages and
// plain packages in an encrypted session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "LoopbackSessionSlots.h"
#include "fast_room.h"
#include "picture_support.h"

namespace FSpace::Testing {
namespace {

using Slots = LoopbackSessionSlots;

// The seed of a one-pixel test picture value (its first pixel's red byte),
// or -1 when the bytes are no such value.
int seedOf(const TFBinary<unsigned char>* bytes)
{
    if (bytes == nullptr || bytes->Size() != 5 + 3 + FComSessionPicture::GuidSize) {
        return -1;
    }
    return bytes->Data()[5];
}

std::string frameName(int i)
{
    return "H264:FRAME" + std::to_string(i);
}

std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

struct Member {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<FComSessionPicture> service;
    Journal events;     // the listener's lines
    Journal reactions;  // what the handlers read
    std::unique_ptr<PictureListener> listener;

    FComSessionTestDriver& session() const { return *client->session; }
};

// Reacts as the camera video controller does: asks for announced pictures,
// decodes received ones, reads unknown bytes and sound.
void react(Member& m, const std::string& event, int client, const std::wstring& name)
{
    FComSessionPicture& service = *m.service;
    const std::string label = std::to_string(client) + " " + std::string(name.begin(), name.end());
    if (event == "notified") {
        m.reactions.add(std::string("asked ") + label + (service.requestPicture(client, name.c_str()) ? "" : " refused"));
    } else if (event == "received") {
        const FRef<PictureCodec> picture = service.getPicture(client, name.c_str());
        Pixel first{};
        const bool decoded = picture && picture->get(0, 0, first) == 0;
        m.reactions.add("picture " + label + " " + (decoded ? std::to_string(first.r) : "undecoded"));
    } else if (event == "unknown") {
        const FRef<TFBinary<unsigned char>> bytes = service.getBytes(client, name.c_str(), 0);
        m.reactions.add("bytes " + label + " " + std::to_string(seedOf(bytes.get())));
    } else if (event == "sound") {
        const FRef<TFBinary<unsigned char>> bytes = service.getBytes(client, name.c_str(), 1);
        m.reactions.add("sound " + label + " " + (bytes ? fastText(*bytes) : "-"));
    }
}

class PictureRoom {
public:
    struct Options {
        bool encrypted = true;
        bool fastServer = false;
        Slots::Unpaced unpaced = Slots::Unpaced::Bytes;
        Picture::CodecList (*codecs)() = testCodecs;
    };

    PictureRoom(size_t count, const Options& options)
        : room(withEncryption(options.fastServer, options.encrypted)),
          fast(room.server, room.meetings),
          slots(room.meetings),
          m_options(options)
    {
        slots.setUnpaced(options.unpaced);
        for (size_t i = 0; i < count; ++i) {
            add();
        }
    }
    ~PictureRoom()
    {
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (Member& member : members) {
            member.listener.reset();
            member.session().detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    // A new member whose service, built in fast mode, is attached before it
    // joins, so that it hears the slots the server gives joiners; once every
    // member knows every other.
    Member& add()
    {
        MeetingClient& client = room.connect();
        room.layers[client.link]->useSlots(&slots);
        Member& member = members.emplace_back();
        member.client = &client;
        member.service = new FComSessionPicture(m_options.codecs(), true);
        member.listener = std::make_unique<PictureListener>(*member.service, member.events);
        Member* self = &member;
        member.listener->onPicture = [self](const std::string& event, int id, const std::wstring& name) {
            react(*self, event, id, name);
        };
        member.service->start();
        EXPECT_TRUE(client.session->attachService(member.service));
        EXPECT_TRUE(room.enter(client, sessionId));
        EXPECT_EQ(client.session->UseClient2ClientEncryption(), m_options.encrypted);
        member.id = client.session->ClientId();
        EXPECT_TRUE(slots.waitFor([&] { return member.service->State() == FComSessionService::ServiceRunning; }));
        EXPECT_EQ(member.service->FastMode(), m_options.fastServer);
        for (Member& one : members) {
            for (Member& other : members) {
                EXPECT_TRUE(slots.waitFor([&] { return bool(one.service->getClient(other.id)); }));
            }
        }
        return member;
    }

    // Publishes the frames at 30 per second as the camera does, each only
    // when canSendPicture allows its name; the seeds of the frames sent.
    static std::vector<int> camera(FComSessionPicture& service, int first, int count, const FGUID& codec)
    {
        std::vector<int> sent;
        auto next = std::chrono::steady_clock::now();
        for (int n = first; n < first + count; ++n) {
            const std::wstring name = wide(frameName(n % 10));
            if (service.canSendPicture(name.c_str())) {
                TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
                EXPECT_TRUE(service.sendPicture(name.c_str(), bytes, codec, n % 10));
                sent.push_back(n);
            }
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);  // the camera's frame rate, not a wait for an event
        }
        return sent;
    }

    static bool has(const Journal& journal, const std::string& line)
    {
        const auto lines = journal.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool waitLine(const Journal& journal, const std::string& line) const
    {
        return slots.waitFor([&] { return has(journal, line); });
    }

    MeetingRoom room;
    LoopbackSessionFast fast;
    Slots slots;
    int sessionId = 0;
    std::deque<Member> members;

private:
    Options m_options;
};

// --- Slot mode ---------------------------------------------------------------------

class PictureSlotLoopback : public ::testing::TestWithParam<std::tuple<bool, Slots::Unpaced>> {};

TEST_P(PictureSlotLoopback, CameraFramesReachEveryReceiverAndALateJoinerThroughSlots)
{
    const auto [encrypted, unpaced] = GetParam();
    const bool announced = unpaced == Slots::Unpaced::AnnounceFirst;
    PictureRoom r(3, {encrypted, false, unpaced});
    Member& sender = r.members[0];
    const std::string id = std::to_string(sender.id);

    const std::vector<int> sent = PictureRoom::camera(*sender.service, 0, 10, testCodecGuid(0));
    ASSERT_EQ(sent.size(), 10u);  // ten names: none waits for another
    TFBinary<unsigned char> raw = testPictureBytes(1, 1, 77);
    sender.service->sendPicture(L"H264:RAW", raw, testCodecGuid(2), 0);
    EXPECT_TRUE(r.slots.waitFor([&] { return r.slots.table(r.sessionId).size() >= 11u; }));

    Member& late = r.add();
    for (Member* receiver : {&r.members[1], &r.members[2], &late}) {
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
    for (Member* other : {&r.members[0], &r.members[1], &late}) {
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
    Member& sender = r.members[0];
    Member& receiver = r.members[1];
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
    Member& sender = r.members[0];
    const std::string id = std::to_string(sender.id);

    const std::vector<int> sent = PictureRoom::camera(*sender.service, 0, 10, testCodecGuid(0));
    ASSERT_EQ(sent.size(), 10u);  // small frames never fill the video queue
    sendSoundPackage(sender.session(), "pcm-samples");
    for (Member* receiver : {&r.members[1], &r.members[2]}) {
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
    Member& late = r.add();
    EXPECT_EQ(PictureRoom::camera(*sender.service, 10, 1, testCodecGuid(0)).size(), 1u);
    ASSERT_TRUE(r.waitLine(late.reactions, "bytes " + id + " H264:FRAME#F 10"));
    EXPECT_EQ(late.reactions.starting("bytes ").size(), 1u);

    // Clearing sends the clear marker; the last frame stays readable.
    TFBinary<unsigned char> none;
    sender.service->sendPicture(L"H264:FRAME1", none, testCodecGuid(0), 0);
    for (Member* receiver : {&r.members[1], &r.members[2], &late}) {
        ASSERT_TRUE(r.waitLine(receiver->events, "cleared " + id + " H264:FRAME#F"));
        EXPECT_EQ(seedOf(receiver->service->getBytes(sender.id, L"H264:FRAME#F", 0).get()), 10);
    }

    // The sender leaves: every picture of it is cleared, its last frame stays.
    ASSERT_TRUE(sender.session().leave());
    for (Member* receiver : {&r.members[1], &r.members[2], &late}) {
        ASSERT_TRUE(r.waitLine(receiver->events, "cleared " + id + " "));
        EXPECT_EQ(seedOf(receiver->service->getBytes(sender.id, L"H264:FRAME#F", 0).get()), 10);
    }
}

TEST_P(PictureFastLoopback, APlainPackageIsReadAsSentOnlyInAPlainSession)
{
    const bool encrypted = GetParam();
    PictureRoom r(2, {encrypted, true, Slots::Unpaced::Bytes});
    Member& sender = r.members[0];
    Member& receiver = r.members[1];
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
