// Fast packages between real clients through the loopback session server,
// with client-to-client encryption on and off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fast_room.h"

namespace FSpace::Testing {
using Server::LoopbackSessionFast;
namespace {

using S = FComSession;

// The parameter tells whether client-to-client encryption is on, and each test below runs once for
// either value.
class FastLoopback : public ::testing::TestWithParam<bool> {};

TEST_P(FastLoopback, FramesAndSoundReachTheOthersWithTheSendersId)
{
    FastRoom r(GetParam());
    EXPECT_EQ(r.session(1).UseClient2ClientEncryption(), GetParam());
    const int sender = r.clientId(0);
    for (int i = 0; i < 10; ++i) {
        TFBinary<unsigned char> frame = fastBinary("H264:FRAME" + std::to_string(i));
        ASSERT_TRUE(r.session(0).sendVideoData(frame, i));
        ASSERT_TRUE(r.session(0).canSendVideoData());  // ten small frames never fill the queue
    }
    r.sendSound(0, "pcm-samples");
    // The sender passes the frame number as the package parameter, yet receivers see the sender's
    // client id in that place. The value is replaced on the way through the server, so a receiver
    // can tell who sent a frame but not the number given with it.
    const std::string id = std::to_string(sender);
    for (size_t receiver : {1u, 2u}) {
        // The sound goes out last and its service line is written last, so once it is there the
        // journal is complete: two lines for each of the ten frames and two for the sound, 22 in
        // all.
        ASSERT_TRUE(r.waitLine(receiver, "svc 1 " + id + " pcm-samples")) << receiver;
        std::vector<std::string> expected;
        for (int i = 0; i < 10; ++i) {
            const std::string frame = "H264:FRAME" + std::to_string(i);
            expected.push_back("video " + id + " " + frame);
            expected.push_back("svc 2 " + id + " " + frame);
        }
        expected.push_back("sound " + id + " MIC pcm-samples");
        expected.push_back("svc 1 " + id + " pcm-samples");
        EXPECT_EQ(r.journals[receiver].lines(), expected) << receiver;
    }
    // A receiver's own frame goes to the others, never back to itself.
    TFBinary<unsigned char> reply = fastBinary("H264:REPLY");
    ASSERT_TRUE(r.session(2).sendVideoData(reply, 0));
    ASSERT_TRUE(r.waitLine(0, "svc 2 " + std::to_string(r.clientId(2)) + " H264:REPLY"));
    ASSERT_TRUE(r.waitLine(1, "svc 2 " + std::to_string(r.clientId(2)) + " H264:REPLY"));
    // One reply makes two lines, the event and the service. The eleven packages this client sent
    // itself add none.
    EXPECT_EQ(r.journals[0].lines().size(), 2u);
    // Ten frames, one sound and one reply make 12 packages, each relayed to two others, so 24. The
    // count is waited for because it need not be up to date when the last line arrives.
    EXPECT_TRUE(r.room.meetings.waitFor([&] { return r.fast.relayed() == 2u * 12u; }));
    EXPECT_EQ(r.fast.strays(), 0u);
}

TEST_P(FastLoopback, APlainPackageIsReadOnlyInAPlainSession)
{
    const bool encrypted = GetParam();
    FastRoom r(encrypted);
    const std::string plain = "H264:PLAIN-FRAME-OF-THIRTY-TWO-BYTES!";
    // Going straight to the packager bypasses the sealing in sendVideoData, so the bytes leave as
    // they are even in an encrypted session.
    r.session(0).Packager()->sendFastPackage(2, plain.data(), static_cast<long>(plain.size()), 0, false, 0, 0);
    // A sealed frame after it tells when the plain one has been handled.
    TFBinary<unsigned char> marker = fastBinary("H264:AFTER");
    ASSERT_TRUE(r.session(0).sendVideoData(marker, 0));
    const std::string id = std::to_string(r.clientId(0));
    for (size_t receiver : {1u, 2u}) {
        ASSERT_TRUE(r.waitLine(receiver, "svc 2 " + id + " H264:AFTER"));
        const auto lines = r.journals[receiver].lines();
        // Two packages with an event and a service line each. The count is the same in both modes:
        // an encrypted session still announces the plain package, but with different content.
        ASSERT_EQ(lines.size(), 4u);
        const bool readAsSent = lines[1] == "svc 2 " + id + " " + plain;
        EXPECT_EQ(readAsSent, !encrypted) << lines[1];
        EXPECT_EQ(lines[0] == "video " + id + " " + plain, !encrypted) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Encryption, FastLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(FastLoopbackCapability, TheServerSwitchSetsServerSupportsFastPackets)
{
    for (bool on : {true, false}) {
        // The capabilities are given to the room at construction and learned by the client while
        // connecting, so each setting needs a room of its own.
        MeetingRoom room(LoopbackSessionFast::capabilities(on));
        MeetingClient& client = room.connect();
        EXPECT_EQ(client.session->ServerSupportsFastPackets(), on);
    }
}

}  // namespace
}  // namespace FSpace::Testing
