// The session's fast-package path on a scripted packager: sealing and opening
// payloads, sending video frames, and handing received packages to the
// session's events and to every attached service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FComFastPackage.h"
#include "fast_support.h"

namespace FSpace::Testing {
namespace {

using S = FComSession;

// An encryptor that refuses every write, as one without a usable key does.
class FailingEncryptor : public FEncCryptAesEncStream {
public:
    FailingEncryptor() : FEncCryptAesEncStream(false, true) {}
    FailingEncryptor(const FailingEncryptor& other) : FEncCryptAesEncStream(other) {}
    // Reports that nothing was taken along with the failure, so a caller that looks at either
    // value sees the refusal.
    int write(const unsigned char*, long, long& count) override
    {
        count = 0;
        return F_ENC_FAILED;
    }
    // The session works from a prototype and uses a fresh stream per payload, so the refusal has
    // to survive cloning.
    FEncByteStream* clone() override { return new FailingEncryptor(*this); }
};

// Joined as client 1, which the session knows as its local client.
ScriptedSession fastSession()
{
    ScriptedSession s = joinedSession(65536);
    // The participant list is what makes client 1 known as the local client. Without it
    // sendVideoData refuses to send, as the row "no local client" shows.
    receive(s, infoXml({{1}, {2}, {3}}));
    return s;
}

// Sets both directions, so one session can open what it sealed itself. Only prototypes are handed
// over; tests that need plain payloads skip this call.
void encrypted(ScriptedSession& s)
{
    s.session->setEncryptionPrototype(aesEncryptor());
    s.session->setDecryptionPrototype(aesDecryptor());
}

// Delivers a package as the packager hands it on: length is the payload's
// plus 12, whatever form it came in.
void deliver(ScriptedSession& s, unsigned int kind, int param, const std::string& payload,
             long length = -1)
{
    // For "H264:FRAME0" the payload is 11 bytes and the length 23. A length of 0 or more replaces
    // the derived one without touching the payload, which lets a test announce a length that does
    // not fit. The session's handler is called directly, so the journal can be checked as soon as
    // this returns.
    FComFastPackage package;
    package.type = FComFastPackageTypeWord(static_cast<int>(kind), false);
    package.param = param;
    package.length = static_cast<uint32_t>(length >= 0 ? length : static_cast<long>(payload.size()) + 12);
    if (!payload.empty()) {
        package.content = new unsigned char[payload.size()];
        std::copy(payload.begin(), payload.end(), package.content);
    }
    s.session->onFastPackageReceived(s.packager, &package);
}

// Seals with a clone of the same encryptor prototype the session gets, so the result can be
// compared byte for byte with what the session sends. The buffer is sized from the stream and then
// cut to the number of bytes actually read.
std::string sealed(const std::string& plain)
{
    std::unique_ptr<FEncByteStream> stream(aesEncryptor()->clone());
    long count = 0;
    stream->write(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<long>(plain.size()), count);
    std::string out(static_cast<size_t>(stream->Size()), '\0');
    long got = 0;
    stream->read(reinterpret_cast<unsigned char*>(out.data()), static_cast<long>(out.size()), got);
    out.resize(static_cast<size_t>(got));
    return out;
}

TEST(SessionFast, WithoutStreamsPayloadsPassUnchanged)
{
    ScriptedSession s = fastSession();
    for (const std::string& text : {std::string(), std::string("H264:FRAME0"), std::string(70000, '\x5a')}) {
        // The flag selects the direction: false seals and true opens. Without prototypes both
        // leave the data alone and still report success.
        for (bool decode : {false, true}) {
            TFBinary<unsigned char> data = fastBinary(text);
            EXPECT_TRUE(s.session->encodeFastPackageData(data, decode));
            EXPECT_EQ(fastText(data), text) << decode;
        }
    }
}

TEST(SessionFast, SealedPayloadsOpenToWhatWasSealedEachOnItsOwn)
{
    ScriptedSession s = fastSession();
    encrypted(s);
    std::vector<std::string> seals;
    for (const std::string& text : {std::string(), std::string("H264:FRAME0"), std::string(33, 'x'),
                                    std::string(100000, '\x01')}) {
        TFBinary<unsigned char> data = fastBinary(text);
        ASSERT_TRUE(s.session->encodeFastPackageData(data, false));
        EXPECT_NE(fastText(data), text);
        // The sealed form consists of whole 16-byte blocks and has room for a 4-byte length field.
        // The 11 bytes of "H264:FRAME0" need 15 and fill one block; 33 bytes need 37 and take at
        // least 48. Even an empty payload becomes a non-empty one.
        EXPECT_EQ(data.Size() % 16, 0);
        EXPECT_GE(data.Size(), static_cast<long>(text.size()) + 4);
        seals.push_back(fastText(data));
        ASSERT_TRUE(s.session->encodeFastPackageData(data, true));
        EXPECT_EQ(fastText(data), text);
    }
    // A fresh stream per payload: the same frame seals the same way twice.
    TFBinary<unsigned char> again = fastBinary("H264:FRAME0");
    ASSERT_TRUE(s.session->encodeFastPackageData(again, false));
    // Index 1 is the seal of "H264:FRAME0" from the second round of the loop.
    EXPECT_EQ(fastText(again), seals[1]);
}

TEST(SessionFast, PlainBytesNeverOpenAsThemselves)
{
    ScriptedSession s = fastSession();
    encrypted(s);
    struct Case {
        std::string what;
        std::string payload;
        bool empty;  // the stream makes nothing of it
    };
    // The first and last rows have 11 and 15 bytes, less than one block, so nothing comes out. The
    // other two consist of whole blocks, 1 and 250, and do yield some output; the test only
    // demands that it differs from the input.
    const std::vector<Case> cases = {
        {"short", "H264:FRAME0", true},
        {"one block, length field zero", std::string(16, '\0'), false},
        {"plain video", std::string(4000, 'v'), false},
        {"sealed frame cut short", sealed("H264:FRAME1").substr(0, 15), true},
    };
    for (const Case& c : cases) {
        TFBinary<unsigned char> data = fastBinary(c.payload);
        // Success is reported even when the payload was never sealed, so the return value does not
        // tell a caller whether the content is genuine.
        EXPECT_TRUE(s.session->encodeFastPackageData(data, true)) << c.what;
        EXPECT_NE(fastText(data), c.payload) << c.what;
        if (c.empty) {
            EXPECT_EQ(data.Size(), 0) << c.what;
        }
    }
}

TEST(SessionFast, SendVideoDataHandsSealedFramesToTheVideoChannel)
{
    ScriptedSession s = fastSession();
    encrypted(s);
    TFBinary<unsigned char> frame = fastBinary("H264:FRAME0");
    ASSERT_TRUE(s.session->sendVideoData(frame, 7));
    const auto sent = s.packager->fastSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 2);
    EXPECT_EQ(sent[0].param, 7);
    // The caller's buffer holds what went out, and it opens to the frame.
    EXPECT_EQ(fastText(frame), sent[0].content);
    // Comparing with a separately made seal works because equal frames seal equally.
    EXPECT_EQ(sent[0].content, sealed("H264:FRAME0"));
    TFBinary<unsigned char> opened = fastBinary(sent[0].content);
    ASSERT_TRUE(s.session->encodeFastPackageData(opened, true));
    EXPECT_EQ(fastText(opened), "H264:FRAME0");

    // An empty frame seals to a frame of its own and is sent too.
    TFBinary<unsigned char> empty;
    // Without an encryptor the same call also returns true but sends nothing, since the emptiness
    // is judged after sealing.
    EXPECT_TRUE(s.session->sendVideoData(empty, 8));
    EXPECT_EQ(s.packager->fastSent().size(), 2u);
}

TEST(SessionFast, SendVideoDataRefusals)
{
    struct Case {
        std::string what;
        bool local;        // the session knows its own client
        long queued;       // bytes waiting on the video channel
        bool failing;      // the encryptor fails
        std::string frame;
        bool result;
        bool sent;
    };
    // The limit is exclusive: 10,000 waiting bytes still let a frame through and 10,001 do not.
    // The rows with empty frames fix the order of the checks. A failing encryptor refuses even an
    // empty frame, so sealing comes before the emptiness test, and an empty frame succeeds on a
    // full queue, so that test comes before the queue limit.
    const std::vector<Case> cases = {
        {"sent", true, 0, false, "F", true, true},
        {"queue at 10,000", true, 10000, false, "F", true, true},
        {"queue at 10,001", true, 10001, false, "F", false, false},
        {"no local client", false, 0, false, "F", false, false},
        {"empty frame, no stream", true, 0, false, "", true, false},
        {"empty frame, full queue", true, 50000, false, "", true, false},
        {"encryption fails", true, 0, true, "F", false, false},
        {"encryption fails, empty frame", true, 0, true, "", false, false},
    };
    for (const Case& c : cases) {
        // joinedSession alone delivers no participant list, which leaves the session without a
        // local client.
        ScriptedSession s = c.local ? fastSession() : joinedSession(65536);
        s.packager->setFastQueueSize(c.queued);
        if (c.failing) {
            s.session->setEncryptionPrototype(FRef<FEncByteStream>(new FailingEncryptor()));
        }
        TFBinary<unsigned char> frame = fastBinary(c.frame);
        EXPECT_EQ(s.session->sendVideoData(frame, 3), c.result) << c.what;
        EXPECT_EQ(s.packager->fastSent().size(), c.sent ? 1u : 0u) << c.what;
        if (c.failing) {
            EXPECT_EQ(fastText(frame), c.frame) << c.what;  // nothing replaced it
        }
    }
}

TEST(SessionFast, ReceivedPackagesReachTheEventsAndEveryServiceWithTheSender)
{
    ScriptedSession s = fastSession();
    Journal journal;
    MediaListener listener(*s.session, journal);
    FReference<FastService> first(new FastService("a", 1, journal));
    FReference<FastService> second(new FastService("b", 2, journal));
    ASSERT_TRUE(s.session->attachService(first));
    ASSERT_TRUE(s.session->attachService(second));

    deliver(s, 2, 5, "H264:FRAME0");
    deliver(s, 1, 6, "pcm");
    deliver(s, 9, 7, "other");
    deliver(s, 2, 8, "");
    // For each package the event comes first and then the services in the order they were
    // attached. Kind 2 raises the video event and kind 1 the sound event, while kind 9 reaches the
    // services only. The package parameter arrives as the sender, and an empty payload is still
    // announced.
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                   "video 5 H264:FRAME0", "a 2 5 H264:FRAME0", "b 2 5 H264:FRAME0",
                                   "sound 6 MIC pcm", "a 1 6 pcm", "b 1 6 pcm",
                                   "a 9 7 other", "b 9 7 other",
                                   "video 8 ", "a 2 8 ", "b 2 8 ",
                               }));
}

TEST(SessionFast, LengthsBelowTheHeaderCarryNothing)
{
    ScriptedSession s = fastSession();
    Journal journal;
    FReference<FastService> service(new FastService("a", 1, journal));
    ASSERT_TRUE(s.session->attachService(service));
    // The payload size is the length minus 12, so these give 0, -9 and -12, and all must count as
    // empty. In unsigned 32-bit arithmetic 3 minus 12 would be 4294967287, a size far beyond the
    // content. The service is still called each time.
    deliver(s, 2, 4, "", 12);
    deliver(s, 2, 4, "", 3);
    deliver(s, 2, 4, "", 0);
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a 2 4 ", "a 2 4 ", "a 2 4 "}));
}

TEST(SessionFast, WithADecryptorServicesGetWhatTheStreamMade)
{
    ScriptedSession s = fastSession();
    encrypted(s);
    Journal journal;
    MediaListener listener(*s.session, journal);
    FReference<FastService> service(new FastService("a", 1, journal));
    ASSERT_TRUE(s.session->attachService(service));
    deliver(s, 2, 3, sealed("H264:FRAME0"));
    deliver(s, 1, 3, sealed("pcm"));
    deliver(s, 2, 4, "H264:FRAME1");  // plain, into an encrypted session
    // The plain frame has 11 bytes, less than a block, so the stream makes nothing of it. It is
    // not dropped: event and service both get an empty payload with the sender's number.
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"video 3 H264:FRAME0", "a 2 3 H264:FRAME0",
                                                         "sound 3 MIC pcm", "a 1 3 pcm", "video 4 ",
                                                         "a 2 4 "}));
}

}  // namespace
}  // namespace FSpace::Testing
