// The picture and sound service on a scripted session: keys, the picture
// value, the slot-mode cache and its pending writes, the fast path out and
// in, and what each received slot value raises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_support.h"

namespace FSpace::Testing {
namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

// Builds the string from pointer and size, not from a C string, so zero bytes in GUIDs and clear
// markers survive the comparison.
std::string bytesOf(const TFBinary<unsigned char>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
}

// Prints upper-case pairs with one space between them and none at the ends: "AB" gives "41 42",
// and an empty string stays empty.
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // A plain char may be signed. Without the cast a byte such as DA would be negative, and
        // the shifted value would index before the start of digits.
        const auto b = static_cast<unsigned char>(c);
        if (!out.empty()) {
            out += ' ';
        }
        // High half first: DA gives 13 and then 10, so 'D' and 'A'.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies the 16 bytes as they lie in memory, which is the tail pictureValue appends. The expected
// writes below can therefore be built by appending this to the picture's bytes.
std::string guidBytes(const FGUID& guid)
{
    return std::string(reinterpret_cast<const char*>(&guid), 16);
}

// The service's own GUID as text, plus a colon. The session sees this prefix before every key of
// the service, so a picture "photo" travels as the prefix followed by "photo#0".
const std::string ServicePrefix = "{69387a51-da16-4c13-d78a-d90c8bf9b603}:";

// Client 1 of a session that also holds clients 2 and 3, with a picture
// service and a listener on its events.
struct PictureSession {
    // fastMode is what the service is asked for, fastServer what the server announces. FastMode()
    // turns true only with both, so (true, false) gives the fallback to slots. The capability
    // reply is handled before the service is created and attached.
    explicit PictureSession(bool fastMode = false, bool fastServer = false, int grant = 65536)
        : s(joinedSession(grant))
    {
        receive(s, infoXml({{1}, {2}, {3}}));
        if (fastServer) {
            receive(s, "<CapabilityHandshakeReply><strVersion>9.1</strVersion><strCapabilities>"
                       "kmo.server.fastpackets=true;</strCapabilities></CapabilityHandshakeReply>");
            EXPECT_TRUE(s.session->ServerSupportsFastPackets());
        }
        service = new FComSessionPicture(testCodecs(), fastMode);
        listener = std::make_unique<PictureListener>(*service, journal);
        service->start();
        EXPECT_TRUE(s.session->attachService(service));
        EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
        // Forgets what joining and attaching sent, so writes() and fastSent() show only what the
        // test itself causes.
        s.packager->clearSent();
    }
    ~PictureSession()
    {
        // The listener was built on a reference to the service, so it goes first, while the
        // service is still attached and alive.
        listener.reset();
        s.session->detachAllServices();
    }

    // "<key> <type> <content>" of every slot write sent.
    std::vector<std::string> writes() const
    {
        // Reads update records only. A cleared slot leaves as SessionClearSlot and does not show
        // up here, so tests of clearing look at the sent records themselves.
        std::vector<std::string> out;
        for (const auto& record : sentRecords(*s.packager, "SessionUpdateSlot")) {
            out.push_back(xmlText(record.header, "sKey") + " " + xmlText(record.header, "dataType") + " " +
                          record.content);
        }
        return out;
    }

    // A slot record from client 2 of the service's key name.
    void slotFrom(int client, const std::string& name, int type, const std::string& content = std::string())
    {
        std::string members = "<dataType>" + std::to_string(type) + "</dataType>";
        // Binary types announce the length of the content that follows the header, and an int
        // carries its value inside the header. An announcement (128) has neither, just its key and
        // type. The name must already hold its "#type" tail, because only the prefix is added
        // here.
        if (Slot::isBinaryType(type)) {
            members += "<iBinaryDataLength>" + std::to_string(content.size()) + "</iBinaryDataLength>";
        } else if (type == Slot::TypeInt) {
            members += "<iIntValue>5</iIntValue>";
        }
        receive(s,
                "<SessionSlotData><iClientId>" + std::to_string(client) + "</iClientId><sKey>" + ServicePrefix +
                    name + "</sKey>" + members + "</SessionSlotData>",
                content);
    }

    // Calls the service's handler directly, past the session and its client list. Tests can
    // therefore use client numbers that never joined, as the bound test does. Kind 2 is video and
    // 1 is sound.
    void fastFrom(unsigned int kind, int client, const std::string& payload)
    {
        service->onFastPackageReceived(kind, client, reinterpret_cast<const unsigned char*>(payload.data()),
                                       static_cast<unsigned int>(payload.size()));
    }

    // The order of members matters: they are destroyed from the last to the first, so the journal
    // and the service outlive the listener that refers to them, and the session goes last.
    ScriptedSession s;
    Journal journal;
    FReference<FComSessionPicture> service;
    std::unique_ptr<PictureListener> listener;
};

// --- Keys and the picture value ------------------------------------------------

TEST(PictureKeys, EncodeGivesNameHashAndDecimalType)
{
    struct Case {
        const wchar_t* name;
        int type;
        std::wstring key;
    };
    // A null name counts as an empty one. A hash inside a name is not escaped: "a#b" with -3
    // becomes "a#b#-3", which stays readable only because decodeKey splits at the last hash.
    const std::vector<Case> cases = {
        {L"H264:FRAME2", 0, L"H264:FRAME2#0"}, {L"mic", 1, L"mic#1"},     {nullptr, 0, L"#0"},
        {L"", 7, L"#7"},                        {L"a#b", -3, L"a#b#-3"}, {L"x", 2147483647, L"x#2147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(FComSessionPicture::encodeKey(c.name, c.type).c_str()), c.key);
    }
}

// The type is read leniently: leading digits count, anything else gives 0, and numbers out of
// range stop at the limits of int. So "x#1a" is type 1 and "x#a1" type 0. Only a key with no hash
// at all fails.
TEST(PictureKeys, DecodeSplitsAtTheLastHash)
{
    struct Case {
        const wchar_t* key;
        bool ok;
        std::wstring name;
        int type;
    };
    // "H264:FRAME#F" shows a trap: taken as a whole key, the reserved name of the fast frame loses
    // its "#F" and reads as picture "H264:FRAME". As a slot it needs a type of its own behind it,
    // "H264:FRAME#F#0".
    const std::vector<Case> cases = {
        {L"photo#3", true, L"photo", 3},
        {L"a#b#12", true, L"a#b", 12},
        {L"x#", true, L"x", 0},
        {L"#5", true, L"", 5},
        {L"x#-3", true, L"x", -3},
        {L"x#1a", true, L"x", 1},
        {L"x#a1", true, L"x", 0},
        {L"x#-", true, L"x", 0},
        {L"x#99999999999999999999", true, L"x", 2147483647},
        {L"x#-99999999999999999999", true, L"x", -2147483647 - 1},
        {L"H264:FRAME#F", true, L"H264:FRAME", 0},
        {L"nohash", false, L"kept", 42},
        {L"", false, L"kept", 42},
        {nullptr, false, L"kept", 42},
    };
    for (const Case& c : cases) {
        // Both outputs start with marked values, so the failing cases prove that decodeKey leaves
        // them untouched when it returns false.
        FGStr<wchar_t> name(L"kept");
        int type = 42;
        EXPECT_EQ(FComSessionPicture::decodeKey(c.key, name, type), c.ok) << narrowName(FGStr<wchar_t>(c.key));
        // An empty name may come back as a null pointer, from which std::wstring must not be
        // built.
        EXPECT_EQ(std::wstring(name.c_str() ? name.c_str() : L""), c.name) << narrowName(FGStr<wchar_t>(c.key));
        EXPECT_EQ(type, c.type) << narrowName(FGStr<wchar_t>(c.key));
    }
}

// The first three GUID fields are numbers and appear with their low byte first, as on a
// little-endian machine: 69387a51 becomes 51 7A 38 69 and da16 becomes 16 DA. The last eight bytes
// keep their written order.
TEST(PictureValue, BytesThenTheCodecGuidInMemoryOrder)
{
    EXPECT_EQ(std::wstring(FComSessionPicture::Guid.toWString().c_str()), L"{69387a51-da16-4c13-d78a-d90c8bf9b603}");
    const TFBinary<unsigned char> bytes(reinterpret_cast<const unsigned char*>("AB"), 2);
    EXPECT_EQ(hexOf(bytesOf(FComSessionPicture::pictureValue(bytes, FComSessionPicture::Guid))),
              "41 42 51 7A 38 69 16 DA 13 4C D7 8A D9 0C 8B F9 B6 03");
    // Without picture bytes the value is still the 16-byte tail. The receiving side raises nothing
    // for a picture value of that size.
    EXPECT_EQ(hexOf(bytesOf(FComSessionPicture::pictureValue(TFBinary<unsigned char>(), FGUID()))),
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// --- Slot mode out -------------------------------------------------------------

TEST(PictureSlotMode, TheCacheWaitsForReadyToSendAndKeepsTheNewestPerName)
{
    // In slot mode sendPicture only fills the cache, and its true means kept, not sent. The writes
    // happen in onReadyToSend or sendCache.
    PictureSession p;
    EXPECT_FALSE(p.service->FastMode());
    TFBinary<unsigned char> first = fastBinary("first");
    TFBinary<unsigned char> second = fastBinary("second");
    TFBinary<unsigned char> other = fastBinary("other");
    EXPECT_TRUE(p.service->sendPicture(L"H264:FRAME0", first, testCodecGuid(0), 1));
    EXPECT_TRUE(p.service->sendPicture(L"photo", other, testCodecGuid(1), 2));
    // Same name as the first picture, so this replaces both its bytes and its codec GUID. The
    // cache holds one entry per name, and "first" is never sent.
    EXPECT_TRUE(p.service->sendPicture(L"H264:FRAME0", second, testCodecGuid(1), 3));
    // The cache must own a copy of the bytes: changing the caller's buffer before the flush may
    // not change what goes out.
    first = fastBinary("changed after the call");
    EXPECT_TRUE(p.writes().empty());
    EXPECT_TRUE(p.s.packager->fastSent().empty());

    p.service->onReadyToSend();
    // The last argument of sendPicture (3 and 2 here) leaves no trace in the slot write: both keys
    // end in "#0", the picture type.
    EXPECT_EQ(p.writes(), (std::vector<std::string>{
                              ServicePrefix + "H264:FRAME0#0 64 second" + guidBytes(testCodecGuid(1)),
                              ServicePrefix + "photo#0 64 other" + guidBytes(testCodecGuid(1)),
                          }));
    // The cache is empty now: another pass sends nothing.
    p.service->sendCache();
    EXPECT_EQ(p.writes().size(), 2u);
    EXPECT_TRUE(p.s.packager->fastSent().empty());
}

// Clearing takes the same way through the cache as a picture. The frame has to be flushed before
// the empty bytes are given, or they would replace it there and no slot would exist to clear.
TEST(PictureSlotMode, EmptyBytesClearThePictureSlot)
{
    PictureSession p;
    TFBinary<unsigned char> frame = fastBinary("frame");
    TFBinary<unsigned char> none;
    p.service->sendPicture(L"H264:FRAME1", frame, testCodecGuid(0), 0);
    p.service->sendCache();
    p.service->sendPicture(L"H264:FRAME1", none, testCodecGuid(0), 0);
    p.service->sendCache();
    const auto clears = sentRecords(*p.s.packager, "SessionClearSlot");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(xmlText(clears[0].header, "sKey"), ServicePrefix + "H264:FRAME1#0");
    // The key names client 1, the session's own client: the clear must also remove the value from
    // the local store, not just tell the server.
    Slot gone{FComSessionSlotKey((std::wstring(ServicePrefix.begin(), ServicePrefix.end()) + L"H264:FRAME1#0").c_str(), 1)};
    EXPECT_FALSE(p.s.session->findSlotData(gone.Key(), gone));
}

TEST(PictureSlotMode, CanSendWaitsForTheWriteToLeaveTheSendBuffers)
{
    // A picture passes two places on its way out, the service's cache and then the session's send
    // buffers. This test holds it in the second one, and canSendPicture has to answer false for
    // either.
    PictureSession p;
    // Slot bytes past the unconfirmed bound hold binary values in the buffer.
    p.s.session->addUnconfirmedSlotBytes(240000);
    TFBinary<unsigned char> frame = fastBinary("frame");
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME0"));
    p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
    p.service->onReadyToSend();
    EXPECT_TRUE(p.writes().empty());
    // Asked twice on purpose: while the write is still in the buffers, asking must not use up the
    // pending mark.
    EXPECT_FALSE(p.service->canSendPicture(L"H264:FRAME0"));
    EXPECT_FALSE(p.service->canSendPicture(L"H264:FRAME0"));
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME1"));  // names wait on their own

    // The session reports the job done: the next picture may go.
    receive(p.s, slotReplyXml(true, 240000));
    // The reply before this confirms the 240000 bytes, so the held value may now leave. Sending it
    // is what completes the job and frees the name.
    p.s.session->try2senddata();
    EXPECT_EQ(p.writes().size(), 1u);
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME0"));
}

// A picture of the name still waiting in the cache would be replaced unsent,
// and the receivers' decoders would lose it (a key frame: the whole stream).
TEST(PictureSlotMode, CanSendWaitsForThePictureOfTheNameToLeaveTheCache)
{
    // Nothing is unconfirmed here, so the flush sends the write at once and the name is free again
    // right after onReadyToSend.
    PictureSession p;
    TFBinary<unsigned char> frame = fastBinary("key frame");
    p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
    EXPECT_FALSE(p.service->canSendPicture(L"H264:FRAME0"));
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME1"));
    p.service->onReadyToSend();
    ASSERT_EQ(p.writes().size(), 1u);
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME0"));
}

// A restarted encoder repeats its first frame under the same name: the
// value equals the one the session stored, yet it is a new picture for the
// receivers' decoders.
TEST(PictureSlotMode, APictureEqualToTheLastOfItsNameGoesOutAgain)
{
    PictureSession p;
    TFBinary<unsigned char> frame = fastBinary("key frame");
    // The second round must find the name free again and send the same bytes under the same key.
    // Dropping values equal to the stored one would lose that picture.
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(p.service->canSendPicture(L"H264:FRAME0")) << k;
        p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
        p.service->onReadyToSend();
    }
    const std::string value = ServicePrefix + "H264:FRAME0#0 64 key frame" + guidBytes(testCodecGuid(0));
    EXPECT_EQ(p.writes(), (std::vector<std::string>{value, value}));
}

// A lost completion must not block a name for good. The caller loses one attempt: the first
// question after the write has gone is answered false, the next one true.
TEST(PictureSlotMode, AWriteWhoseCompletionWasMissedAnswersFalseOnceThenTrue)
{
    PictureSession p;
    p.s.session->addUnconfirmedSlotBytes(240000);
    TFBinary<unsigned char> frame = fastBinary("frame");
    p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
    p.service->onReadyToSend();
    ASSERT_FALSE(p.service->canSendPicture(L"H264:FRAME0"));
    // The job completes while the service is away, so it never hears of it.
    ASSERT_TRUE(p.s.session->detachService(p.service));
    // The service is detached before the confirmation arrives, so the write leaves the buffers
    // while nobody can tell the service about it.
    receive(p.s, slotReplyXml(true, 240000));
    p.s.session->try2senddata();
    ASSERT_EQ(p.writes().size(), 1u);
    ASSERT_TRUE(p.s.session->attachService(p.service));
    EXPECT_FALSE(p.service->canSendPicture(L"H264:FRAME0"));
    EXPECT_TRUE(p.service->canSendPicture(L"H264:FRAME0"));
}

// Caching needs no session, so sendPicture still returns true. Everything that has to reach the
// session answers false or an empty reference, and sendCache must keep the picture instead of
// dropping it.
TEST(PictureSlotMode, WithoutASessionNothingGoesAndTheCacheStays)
{
    FReference<FComSessionPicture> service(new FComSessionPicture(testCodecs(), false));
    TFBinary<unsigned char> frame = fastBinary("frame");
    EXPECT_TRUE(service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0));
    service->sendCache();
    EXPECT_FALSE(service->canSendPicture(L"H264:FRAME0"));
    EXPECT_FALSE(service->requestPicture(2, L"H264:FRAME0"));
    EXPECT_FALSE(service->sendFastH264(frame, 0));
    EXPECT_FALSE(service->clearFastH264());
    EXPECT_FALSE(service->getBytes(2, L"H264:FRAME0", 0));

    // Once attached, the kept picture goes out at the next pass.
    PictureSession p;
    // The fixture's own service goes first, so the write seen below can only come from the service
    // that cached its picture before it had a session.
    p.s.session->detachAllServices();
    service->start();
    ASSERT_TRUE(p.s.session->attachService(service));
    service->onReadyToSend();
    EXPECT_EQ(p.writes(),
              (std::vector<std::string>{ServicePrefix + "H264:FRAME0#0 64 frame" + guidBytes(testCodecGuid(0))}));
    p.s.session->detachService(service);
}

// The request names the picture's slot, type 0, and the client whose slot is wanted. The picture
// itself would arrive later as an ordinary slot value.
TEST(PictureSlotMode, RequestPictureAsksForTheSlotManually)
{
    PictureSession p;
    EXPECT_TRUE(p.service->requestPicture(2, L"H264:FRAME4"));
    const auto requests = sentRecords(*p.s.packager, "SessionRequestManualSlot");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(xmlText(requests[0].header, "sKey"), ServicePrefix + "H264:FRAME4#0");
    EXPECT_EQ(xmlText(requests[0].header, "iClientId"), "2");
    EXPECT_EQ(xmlText(requests[0].header, "type"), "1");
}

// --- Fast mode out -------------------------------------------------------------

TEST(PictureFastMode, PicturesGoOutAtOnceAsVideoPackages)
{
    // No ready-to-send pass is needed here. The picture's name is not sent either: the package
    // holds just the bytes and the GUID, with the index as its parameter, which is why receivers
    // know fast frames by one reserved name.
    PictureSession p(true, true);
    ASSERT_TRUE(p.service->FastMode());
    TFBinary<unsigned char> frame = fastBinary("H264:FRAME3");
    TFBinary<unsigned char> none;
    EXPECT_TRUE(p.service->sendPicture(L"H264:FRAME3", frame, testCodecGuid(1), 3));
    // Neither the name nor the index 9 matters for a clear, and the marker carries no GUID behind
    // its four zero bytes.
    EXPECT_TRUE(p.service->sendPicture(L"any name", none, testCodecGuid(1), 9));
    const auto sent = p.s.packager->fastSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, 2);
    EXPECT_EQ(sent[0].param, 3);
    EXPECT_EQ(sent[0].content, "H264:FRAME3" + guidBytes(testCodecGuid(1)));
    // Clearing any picture sends the clear marker with index 0.
    EXPECT_EQ(sent[1].channel, 2);
    EXPECT_EQ(sent[1].param, 0);
    EXPECT_EQ(hexOf(sent[1].content), "00 00 00 00");
    EXPECT_TRUE(p.writes().empty());
}

TEST(PictureFastMode, CanSendFollowsTheVideoQueue)
{
    PictureSession p(true, true);
    // The limit itself still passes: 10000 is accepted and 10001 is not. The loop ends with the
    // queue at 10001, and the refused frame below depends on that.
    for (const auto& [queued, can] : std::vector<std::pair<long, bool>>{{0, true}, {10000, true}, {10001, false}}) {
        p.s.packager->setFastQueueSize(queued);
        EXPECT_EQ(p.service->canSendPicture(L"H264:FRAME0"), can) << queued;
    }
    // A refused frame is not tried again.
    TFBinary<unsigned char> frame = fastBinary("late");
    p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
    p.s.packager->setFastQueueSize(0);
    p.service->sendCache();
    EXPECT_TRUE(p.s.packager->fastSent().empty());
}

// The mode asked for is only a wish. Without the server's capability the picture takes the cached
// way and needs a ready-to-send pass like any other slot write.
TEST(PictureFastMode, OnAServerWithoutFastPackagesTheServiceSendsThroughSlots)
{
    PictureSession p(true, false);
    EXPECT_FALSE(p.service->FastMode());
    TFBinary<unsigned char> frame = fastBinary("frame");
    p.service->sendPicture(L"H264:FRAME0", frame, testCodecGuid(0), 0);
    EXPECT_TRUE(p.s.packager->fastSent().empty());
    p.service->onReadyToSend();
    EXPECT_EQ(p.writes().size(), 1u);
}

// --- Received slot values --------------------------------------------------------

TEST(PictureReceived, EachSlotValueRaisesWhatItsTypeAndSampleTypeSay)
{
    // The zero bytes are added as separate strings, because a literal holding them would end at
    // the first one when turned into a std::string.
    const std::string known = "PIC" + std::string(1, '\0') + std::string(1, '\0') + guidBytes(testCodecGuid(1));
    struct Case {
        const char* what;
        std::string name;
        int type;
        std::string content;
        std::vector<std::string> raised;
    };
    // The sizes sit on both sides of each limit: a picture needs more than its 16-byte GUID, a
    // sound more than 12 bytes. For "received" only the GUID has to be known: the single byte "y"
    // is no readable picture, yet its event is raised.
    const std::vector<Case> cases = {
        {"picture of 16 bytes", "a#0", 64, std::string(16, 'p'), {}},
        {"picture of 17 bytes, unknown codec", "a#0", 64, "x" + guidBytes(testCodecGuid(2)), {"unknown 2 a"}},
        {"picture of a known codec, unpaced", "b#0", 64, known, {"received 2 b"}},
        {"picture of a known codec, paced", "c#0", 32, "y" + guidBytes(testCodecGuid(0)), {"received 2 c"}},
        {"announcement", "H264:FRAME2#0", 128, "", {"notified 2 H264:FRAME2"}},
        {"sound announcement", "mic#1", 128, "", {"sound-notified 2 mic"}},
        {"announcement of sample type 2", "z#2", 128, "", {}},
        {"sound of 12 bytes", "s#1", 64, std::string(12, 's'), {}},
        {"sound of 13 bytes", "t#1", 32, std::string(13, 's'), {"sound 2 t"}},
        {"bytes of sample type 5", "u#5", 64, std::string(40, 'u'), {}},
        {"no hash: a picture with an empty name", "plain", 128, "", {"notified 2 "}},
        {"an int value", "n#0", 4, "", {}},
    };
    for (const Case& c : cases) {
        // A new session for each case, so no slot or journal line of an earlier case can leak into
        // the next.
        PictureSession p;
        p.slotFrom(2, c.name, c.type, c.content);
        EXPECT_EQ(p.journal.lines(), c.raised) << c.what;
    }
}

TEST(PictureReceived, ClearedSlotsRaiseClearedForPicturesAndSound)
{
    PictureSession p;
    for (const char* name : {"pic#0", "mic#1", "other#3"}) {
        p.slotFrom(2, name, 128);
    }
    // The announcements raised events of their own. They are dropped so that only the clears are
    // compared.
    p.journal.clear();
    for (const char* name : {"pic#0", "mic#1", "other#3"}) {
        receive(p.s, "<SessionClearSlotNotification><iClientId>2</iClientId><sKey>" + ServicePrefix + std::string(name) +
                         "</sKey></SessionClearSlotNotification>");
    }
    EXPECT_EQ(p.journal.lines(), (std::vector<std::string>{"cleared 2 pic", "sound-cleared 2 mic"}));
}

// Having raised "received" does not promise a picture: getPicture may still return an empty
// reference, and callers have to check it.
TEST(PictureReceived, GetPictureDecodesWithAFreshCodecOfTheNamedGuid)
{
    PictureSession p;
    const std::string picture = bytesOf(testPictureBytes(2, 3, 40));
    p.slotFrom(2, "photo#0", 64, picture + guidBytes(testCodecGuid(1)));
    p.slotFrom(2, "broken#0", 64, "PIC\x09\x09" + guidBytes(testCodecGuid(0)));
    p.slotFrom(2, "foreign#0", 64, picture + guidBytes(testCodecGuid(2)));
    p.slotFrom(2, "tiny#0", 64, guidBytes(testCodecGuid(0)));
    // Events are decided by size and GUID before any decoding. So "broken" is received although
    // its codec cannot read it, and "tiny", a bare GUID of 16 bytes, raises nothing.
    EXPECT_EQ(p.journal.lines(), (std::vector<std::string>{"received 2 photo", "received 2 broken", "unknown 2 foreign"}));

    const FRef<PictureCodec> decoded = p.service->getPicture(2, L"photo");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Guid(), testCodecGuid(1));
    EXPECT_EQ(decoded->Width(), 2);
    EXPECT_EQ(decoded->Height(), 3);
    Pixel last{};
    // In a picture 2 wide, column 1 of row 2 is pixel 2 * 2 + 1 = 5, the last of the six. With the
    // seed 40 its first channel is 45.
    ASSERT_EQ(decoded->get(1, 2, last), 0);
    EXPECT_EQ(last, (Pixel{45, 46, 47}));
    // Each call decodes into a codec of its own.
    EXPECT_NE(p.service->getPicture(2, L"photo").get(), decoded.get());

    EXPECT_FALSE(p.service->getPicture(2, L"broken"));   // the codec cannot read it
    EXPECT_FALSE(p.service->getPicture(2, L"foreign"));  // no codec of that GUID
    EXPECT_FALSE(p.service->getPicture(2, L"tiny"));     // the GUID alone
    EXPECT_FALSE(p.service->getPicture(3, L"photo"));    // nothing of that client

    // The bytes come as stored, tail included, a copy per call.
    const FRef<TFBinary<unsigned char>> bytes = p.service->getBytes(2, L"photo", 0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytesOf(*bytes), picture + guidBytes(testCodecGuid(1)));
    EXPECT_NE(p.service->getBytes(2, L"photo", 0).get(), bytes.get());
    // The sample type is part of the key: "photo" as type 1 would be slot "photo#1", which was
    // never set.
    EXPECT_FALSE(p.service->getBytes(2, L"photo", 1));
}

// --- Fast packages in ------------------------------------------------------------

TEST(PictureFastReceived, PackagesAreKeptPerClientAndRaiseTheirEvents)
{
    struct Case {
        unsigned int kind;
        std::string payload;
        std::string raised;  // empty: nothing
        std::string video;   // latest video of client 2 afterwards ("-": none)
        std::string sound;
    };
    const std::string zero(4, '\0');
    // Only a package of exactly four zero bytes is the clear marker. One differing bit makes it a
    // frame, and an empty package is kept as an empty frame. Kinds other than 1 and 2 are ignored.
    const std::vector<Case> cases = {
        {2, zero, "cleared 2 H264:FRAME#F", "-", "-"},
        {2, std::string("\0\0\0\1", 4), "unknown 2 H264:FRAME#F", std::string("\0\0\0\1", 4), "-"},
        {2, "", "unknown 2 H264:FRAME#F", "", "-"},
        {2, "H264:FRAME0", "unknown 2 H264:FRAME#F", "H264:FRAME0", "-"},
        {1, zero, "sound-cleared 2 MIC", "-", "-"},
        {1, "pcm", "sound 2 MIC", "-", "pcm"},
        {3, "other", "", "-", "-"},
        {0, "other", "", "-", "-"},
    };
    for (const Case& c : cases) {
        PictureSession p;
        p.fastFrom(c.kind, 2, c.payload);
        EXPECT_EQ(p.journal.lines(), c.raised.empty() ? std::vector<std::string>() : std::vector<std::string>{c.raised})
            << c.kind << " " << hexOf(c.payload);
        // A "-" stands for an empty reference, which keeps "no frame yet" apart from a kept frame
        // of no bytes.
        for (const auto& [name, expected] : {std::pair{L"H264:FRAME#F", c.video}, std::pair{L"MIC", c.sound}}) {
            const FRef<TFBinary<unsigned char>> latest = p.service->getBytes(2, name, 0);
            EXPECT_EQ(latest ? bytesOf(*latest) : "-", expected) << c.kind << " " << hexOf(c.payload);
        }
    }
}

// Each client has one latest frame, so the package of client 3 must not disturb that of client 2.
TEST(PictureFastReceived, TheLatestReplacesTheLastAndIsHandedOutShared)
{
    PictureSession p;
    p.fastFrom(2, 2, "H264:FRAME0");
    p.fastFrom(2, 2, "H264:FRAME1");
    p.fastFrom(2, 3, "H264:FRAME7");
    p.fastFrom(2, 2, std::string(4, '\0'));  // a clear keeps the last frame
    const FRef<TFBinary<unsigned char>> two = p.service->getBytes(2, L"H264:FRAME#F", 0);
    ASSERT_TRUE(two);
    EXPECT_EQ(bytesOf(*two), "H264:FRAME1");
    // The sample type, 5 here, is ignored for a kept fast frame, and the very same object comes
    // back. Slot values behave differently: there each call gives a copy, so a holder of a fast
    // frame should treat it as shared.
    EXPECT_EQ(p.service->getBytes(2, L"H264:FRAME#F", 5).get(), two.get());
    EXPECT_EQ(bytesOf(*p.service->getBytes(3, L"H264:FRAME#F", 0)), "H264:FRAME7");
    // Only the exact reserved name reads the latest frame.
    EXPECT_FALSE(p.service->getBytes(2, L"h264:frame#f", 0));
    // A client without fast packages: its service slot of that name.
    p.slotFrom(4, "H264:FRAME#F#0", 64, "slot value");
    // The slot key "H264:FRAME#F#0" splits at its last hash into the reserved name and type 0. It
    // is read only because client 4 has no fast frame kept.
    const FRef<TFBinary<unsigned char>> slot = p.service->getBytes(4, L"H264:FRAME#F", 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(bytesOf(*slot), "slot value");
}

TEST(PictureFastReceived, PackagesOfEverNewClientsStopAtTheBound)
{
    PictureSession p;
    const int bound = static_cast<int>(FComSessionPicture::MaxFastClients);
    // Runs one client past the bound. That last package is dropped whole: it raises no event, so
    // the journal has one line fewer than the packages sent, and nothing is kept for it.
    for (int client = 1; client <= bound + 1; ++client) {
        p.fastFrom(2, client, "f");
    }
    EXPECT_EQ(p.journal.lines().size(), static_cast<size_t>(bound));
    EXPECT_FALSE(p.service->getBytes(bound + 1, L"H264:FRAME#F", 0));
    // A client already kept still gets its newest frame.
    p.fastFrom(2, 1, "newer");
    EXPECT_EQ(bytesOf(*p.service->getBytes(1, L"H264:FRAME#F", 0)), "newer");
    // Sound has a bound of its own.
    p.fastFrom(1, bound + 1, "pcm");
    // The client refused for video is accepted here, so a full table of frames does not silence
    // new speakers.
    EXPECT_EQ(bytesOf(*p.service->getBytes(bound + 1, L"MIC", 0)), "pcm");
}

}  // namespace
}  // namespace FSpace::Testing
