// Fast packages and channel transporters over scripted transporters: the
// wire forms, which transporter carries a package, reading from the stream,
// and how channel events affect the link.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComFastPackage.h"
#include "packager_test_support.h"

using namespace FSpace;
using namespace PackagerTest;
using FSpace::Server::fastPackageWire;

namespace {

// A scripted link feeds bytes to the packager and captures what it writes, and the tests compare
// both with hand-built wire forms. The helpers here decode captured fast packages, build payloads
// and server bodies, and open a link and its channels with the opening traffic already removed.
// Two transporter subclasses make connecting fail at chosen moments. A test opens the main link
// first, then the channels if it needs them, and then sends, feeds or raises transporter events
// directly. Since some work runs on other threads, results that may arrive late are polled or
// waited for.
uint32_t le32(const Bytes& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A fast package as the client wrote it.
struct SentFast {
    uint32_t type = 0;
    // Counts the whole package, header included.
    uint32_t length = 0;
    int32_t param = 0;
    // The two debug words stay zero when the package has the short header.
    uint32_t debug1 = 0;
    uint32_t debug2 = 0;
    Bytes body;
};

// The fast packages of a byte stream; stops at anything else.
std::vector<SentFast> splitFast(const Bytes& bytes)
{
    std::vector<SentFast> out;
    size_t at = 0;
    // Twelve bytes is the shorter header, enough for the three words read first. The subtraction
    // cannot wrap, because a package is accepted only if its length fits in what remains.
    while (bytes.size() - at >= 12) {
        SentFast fast;
        fast.type = le32(bytes, at);
        // The low byte of the type is the channel number, so it is masked out: 0xFFDEBF02 is the
        // debug form for channel 2, with two more words and a 20-byte header.
        const bool debug = (fast.type & 0xFFFFFF00u) == 0xFFDEBF00u;
        if (!debug && (fast.type & 0xFFFFFF00u) != 0xFFDEAF00u) {
            break;
        }
        const size_t header = debug ? 20 : 12;
        fast.length = le32(bytes, at + 4);
        // Checked before the debug words are read. Requiring at least a header's length also
        // guarantees progress, since a length of zero would repeat the loop forever.
        if (bytes.size() - at < header || fast.length < header || fast.length > bytes.size() - at) {
            break;
        }
        fast.param = static_cast<int32_t>(le32(bytes, at + 8));
        if (debug) {
            fast.debug1 = le32(bytes, at + 12);
            fast.debug2 = le32(bytes, at + 16);
        }
        fast.body.assign(bytes.begin() + static_cast<long>(at + header), bytes.begin() + static_cast<long>(at + fast.length));
        out.push_back(fast);
        at += fast.length;
    }
    return out;
}

Bytes payloadOf(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The step of 7 gives neighbouring bytes different values, wrapping at 256, so a shifted
        // or cut payload does not compare equal. Seed 3 starts 3, 10, 17.
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// The body of a fast package of the server: encrypted under the link's key.
Bytes serverFastBody(const Bytes& key, const Bytes& payload, uint32_t prefix = 0x0A0B0C0Du)
{
    // An empty key stands for a link without encryption, where the body is the payload itself.
    return key.empty() ? payload : Server::serverEncrypt(key, testIv(), prefix, payload);
}

bool isReady(FComTransporter* transporter) { return transporter->Properties().get(PROPERTY_READY, false); }

// Opens the link with a key (keyed) or without any (no handshake request
// went out, so the test makes the transporter ready as the request would).
bool openLink(ScriptedLink& link, bool keyed)
{
    const bool open = keyed ? link.open(key16()) : link.openPlain();
    if (!keyed) {
        link.main()->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
    }
    // Discards what opening the link wrote, so a test sees just its own traffic.
    link.main()->takeSent();
    return open;
}

// Connects the channel transporters of a multi-mode link and takes their
// handshakes.
bool openChannels(ScriptedLink& link)
{
    if (!link.packager.connectChannelTransporters()) {
        return false;
    }
    for (int number : {1, 2}) {
        FeedTransporter* channel = link.channel(number);
        // Both conditions are needed: the handshake bytes must be there to be taken below, and the
        // ready flag must be set before the channel can carry fast packages.
        if (channel == nullptr || !channel->waitSent(WireHeader::Size) ||
            !eventually([&] { return isReady(channel); })) {
            return false;
        }
        channel->takeSent();
    }
    return true;
}

// Fails to connect when it is a channel transporter (its log tag says so).
class FailingChannels : public FeedTransporter {
public:
    using FeedTransporter::FeedTransporter;
    FailingChannels(const FailingChannels& other) : FeedTransporter(other) {}
    // Waits while the object is still whole; a connect thread that outlived this part of it would
    // call into a class already destroyed.
    ~FailingChannels() override { waitForDisconnection(); }
    // The link works on clones of the transporter it is given, so the clone must keep this type or
    // the override below would be lost.
    FComTransporter* clone() const override { return new FailingChannels(*this); }
    int thread_connect(unsigned int& error) override
    {
        // Channel transporters carry "Ch-1" or "Ch-2" in their tag. The main one lacks it and
        // connects normally through the base.
        if (std::string(LogId().c_str()).find("Ch-") != std::string::npos) {
            error = 111;
            return 1;
        }
        return FeedTransporter::thread_connect(error);
    }
};

// The main transporter keeps its connect thread for a while after it has
// reported its failure: the base moves its state back to disconnected only
// then, so channels that fail meanwhile still read it as connecting.
class MainHeldAfterItsFailure : public FeedTransporter {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        // The flag is set under the mutex and tested by the waiter's predicate, so a release that
        // comes before the wait is not lost.
        void release()
        {
            {
                std::lock_guard<std::mutex> guard(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };

    MainHeldAfterItsFailure(FRef<FTest::FComTransporterScript> script, std::shared_ptr<Gate> gate)
        : FeedTransporter(script), m_gate(std::move(gate))
    {
    }
    // Clones share one gate, so the test can release a transporter that the link cloned for
    // itself.
    MainHeldAfterItsFailure(const MainHeldAfterItsFailure& other) : FeedTransporter(other), m_gate(other.m_gate) {}
    ~MainHeldAfterItsFailure() override { waitForDisconnection(); }
    FComTransporter* clone() const override { return new MainHeldAfterItsFailure(*this); }

    void onTransporterConnectFailed(FComTransporter* transporter, unsigned int error) override
    {
        // The base call comes first so the link hears of the failure; the thread is held only
        // after that.
        FeedTransporter::onTransporterConnectFailed(transporter, error);
        if (std::string(LogId().c_str()).find("Ch-") == std::string::npos) {
            std::unique_lock<std::mutex> lock(m_gate->mutex);
            // The time limit lets the thread end even if a test stops without opening the gate.
            m_gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_gate->open; });
        }
    }

private:
    std::shared_ptr<Gate> m_gate;
};

}  // namespace

// ---------------------------------------------------------------------------
// Sending

struct SendCase {
    const char* name;
    bool keyed;
    bool debug;
};

class FastSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(FastSend, WritesTheFormAndCountsTheLength)
{
    const SendCase c = GetParam();
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, c.keyed));
    // Opening the link may already have counted bytes, so the test compares the difference.
    const long before = link.packager.TotalBytesSent();
    const Bytes payload = payloadOf(100, 3);
    // The debug words 5 and 6 are passed in every case, but the short form has no room for them,
    // so the test expects zeros there.
    EXPECT_EQ(link.packager.sendFastPackage(2, payload.data(), 100, 7, c.debug, 5, 6), 0);
    ASSERT_TRUE(link.main()->waitSent(c.debug ? 20 : 12));
    const Bytes wire = link.main()->takeSent();
    const std::vector<SentFast> sent = splitFast(wire);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, c.debug ? 0xFFDEBF02u : 0xFFDEAF02u);
    // The length field covers the header and the body as sent, encryption included, unlike the
    // byte counter checked at the end.
    EXPECT_EQ(sent[0].length, wire.size());
    EXPECT_EQ(sent[0].param, 7);
    EXPECT_EQ(sent[0].debug1, c.debug ? 5u : 0u);
    EXPECT_EQ(sent[0].debug2, c.debug ? 6u : 0u);
    if (c.keyed) {
        Bytes plain;
        std::string why;
        ASSERT_TRUE(Server::serverDecrypt(link.key, testIv(), sent[0].body.data(), sent[0].body.size(), plain, why))
            << why;
        EXPECT_EQ(plain, payload);
    } else {
        EXPECT_EQ(sent[0].body, payload);
    }
    // The counter takes the plain length, whatever the encryption added.
    EXPECT_EQ(link.packager.TotalBytesSent() - before, c.debug ? 120 : 112);
    EXPECT_TRUE(link.book->contains("sendFastPackage: sending new package, ID="));
    EXPECT_TRUE(link.book->contains("Sending fastpacket on transporter"));
}

INSTANTIATE_TEST_SUITE_P(Forms, FastSend,
                         ::testing::Values(SendCase{"Plain", false, false}, SendCase{"PlainDebug", false, true},
                                           SendCase{"Keyed", true, false}, SendCase{"KeyedDebug", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastSendDrops, OutsideStateFourNothingIsSentOrCounted)
{
    ScriptedLink link;
    const Bytes payload = payloadOf(10, 1);
    // The link was never opened. The call still returns 0, so the return value does not tell a
    // dropped package from a sent one.
    EXPECT_EQ(link.packager.sendFastPackage(1, payload.data(), 10, 0), 0);
    EXPECT_EQ(link.packager.TotalBytesSent(), 0);
    // No clone has been made yet, so the packager still holds the transporter it was constructed
    // with.
    EXPECT_EQ(link.packager.Transporter(), InspectablePackager::templateOf(link.packager));
}

TEST(FastSendDrops, NotReadyTransporterDropsButCounts)
{
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    // Raising the event directly clears the ready flag without a real connection loss.
    link.main()->onTransporterReconnecting(link.main());
    ASSERT_FALSE(isReady(link.main()));
    const long before = link.packager.TotalBytesSent();
    const Bytes payload = payloadOf(30, 2);
    EXPECT_EQ(link.packager.sendFastPackage(2, payload.data(), 30, 0), 0);
    EXPECT_TRUE(link.book->contains("transporter not ready to send fastpacket"));
    // The 30 content bytes and the 12-byte header are counted although nothing was written.
    EXPECT_EQ(link.packager.TotalBytesSent() - before, 42);
    // Whatever the transporter sends next is not the dropped package.
    link.packager.sendKeepAlive();
    ASSERT_TRUE(link.main()->waitSent(WireHeader::Size));
    const std::vector<SentPackage> sent = splitPackages(link.main()->takeSent());
    ASSERT_EQ(sent.size(), 1u);
    // The keepalive, with id -6, is all that comes out, so the dropped package was not queued for
    // later.
    EXPECT_EQ(sent[0].header.id, -6);
}

TEST(FastSendDrops, RefusesImpossibleArguments)
{
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    const long before = link.packager.TotalBytesSent();
    // Null content with a positive length and a negative length are both refused before the
    // counter moves.
    EXPECT_EQ(link.packager.sendFastPackage(2, nullptr, 10, 0), 0);
    const Bytes payload = payloadOf(4, 2);
    EXPECT_EQ(link.packager.sendFastPackage(2, payload.data(), -1, 0), 0);
    EXPECT_EQ(link.packager.TotalBytesSent(), before);
    EXPECT_TRUE(link.book->contains("sendFastPackage: refused, content length"));
    // A package without content is still a package: the prefix alone.
    EXPECT_EQ(link.packager.sendFastPackage(2, nullptr, 0, 9), 0);
    ASSERT_TRUE(link.main()->waitSent(12));
    const std::vector<SentFast> sent = splitFast(link.main()->takeSent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param, 9);
    // On a keyed link encryption adds bytes even to empty content, so the body is not empty.
    EXPECT_GT(sent[0].body.size(), 0u);
}

// ---------------------------------------------------------------------------
// Receiving

struct ReceiveCase {
    const char* name;
    bool keyed;
    bool debug;
    size_t contentLength;
};

class FastReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(FastReceive, DeliversContentWithLengthPlusTwelve)
{
    const ReceiveCase c = GetParam();
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, c.keyed));
    const Bytes payload = payloadOf(c.contentLength, 9);
    const Bytes body = serverFastBody(c.keyed ? link.key : Bytes(), payload);
    const Bytes wire = fastPackageWire(2, 7, body, c.debug, 5, 6);
    const long before = link.packager.TotalBytesReceived();
    link.main()->feed(wire);
    const auto fast = link.listener.fastPackages();
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].type, c.debug ? 0xFFDEBF02u : 0xFFDEAF02u);
    // The listener gets the decrypted content length plus 12, also for the debug form with its
    // 20-byte header: 100 bytes of content give 112 in both.
    EXPECT_EQ(fast[0].length, c.contentLength + 12);
    EXPECT_EQ(fast[0].content, payload);
    EXPECT_EQ(fast[0].param, 7);
    EXPECT_EQ(fast[0].debug, c.debug);
    EXPECT_EQ(fast[0].debug1, c.debug ? 5u : 0u);
    EXPECT_EQ(fast[0].debug2, c.debug ? 6u : 0u);
    // Received bytes are counted as they were on the wire, encryption included, whereas sending
    // counts the plain length.
    EXPECT_EQ(link.packager.TotalBytesReceived() - before, static_cast<long>(wire.size()));
    // Nothing is left in the receive buffer, so the whole package was consumed.
    EXPECT_EQ(link.main()->received(), 0);
    EXPECT_TRUE(link.book->contains("add_fast_regular_package(): fast package received"));
    EXPECT_EQ(link.book->contains(" dwDebug1=\t5\t dwDebug2=\t6"), c.debug);
    EXPECT_EQ(link.listener.count("protocolError"), 0u);
}

// The keyed case without content still has an encrypted body and must be delivered; a package that
// is a bare header is not.
INSTANTIATE_TEST_SUITE_P(Forms, FastReceive,
                         ::testing::Values(ReceiveCase{"Plain", false, false, 100},
                                           ReceiveCase{"PlainDebug", false, true, 100},
                                           ReceiveCase{"Keyed", true, false, 100},
                                           ReceiveCase{"KeyedDebug", true, true, 100},
                                           ReceiveCase{"KeyedNoContent", true, false, 0},
                                           ReceiveCase{"KeyedLarge", true, false, 70000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing of a fast package is taken before all of it has arrived.
TEST(FastReceiveStream, WaitsForTheWholePackage)
{
    for (const bool debug : {false, true}) {
        // Inside the first word, the header and the body, and one byte short.
        for (const int atOrFromEnd : {5, 11, 19, 40, -1}) {
            ScriptedLink link;
            ASSERT_TRUE(openLink(link, true));
            const Bytes payload = payloadOf(120, 4);
            const Bytes wire = fastPackageWire(1, 3, serverFastBody(link.key, payload), debug, 1, 2);
            // Positive entries are byte positions, and -1 stands for one byte less than the full
            // wire form, whose size depends on the header and the encryption.
            const size_t cut = atOrFromEnd > 0 ? static_cast<size_t>(atOrFromEnd) : wire.size() - 1;
            SCOPED_TRACE(std::to_string(cut) + (debug ? " debug" : ""));
            const long before = link.packager.TotalBytesReceived();
            link.main()->feed(Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
            EXPECT_EQ(link.listener.count("fastReceived"), 0u);
            // The partial package stays in the buffer and is not counted until the rest arrives.
            EXPECT_EQ(link.main()->received(), static_cast<long>(cut));
            EXPECT_EQ(link.packager.TotalBytesReceived(), before);
            link.main()->feed(Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
            ASSERT_EQ(link.listener.fastPackages().size(), 1u);
            EXPECT_EQ(link.listener.fastPackages()[0].content, payload);
            EXPECT_EQ(link.main()->received(), 0);
        }
    }
}

TEST(FastReceiveStream, EmptyPackageIsConsumedAndNotDelivered)
{
    for (const bool debug : {false, true}) {
        ScriptedLink link;
        ASSERT_TRUE(openLink(link, true));
        const long before = link.packager.TotalBytesReceived();
        // The body is empty even though the link has a key, so there is nothing to decrypt and the
        // length equals the header, 12 or 20.
        link.main()->feed(fastPackageWire(2, 0, Bytes(), debug));
        EXPECT_EQ(link.main()->received(), 0);
        EXPECT_EQ(link.listener.count("fastReceived"), 0u);
        EXPECT_EQ(link.packager.TotalBytesReceived() - before, debug ? 20 : 12);
        EXPECT_TRUE(link.book->contains("Empty fast package received"));
        EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    }
}

// Packages and fast packages share a stream; each is read in turn.
TEST(FastReceiveStream, InterleavedWithPackages)
{
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    Bytes stream = serverPackage(1, bytesOf("first"), link.key);
    stream = concat(stream, fastPackageWire(2, 1, serverFastBody(link.key, bytesOf("media")), false));
    stream = concat(stream, serverPackage(2, bytesOf("second"), link.key));
    stream = concat(stream, fastPackageWire(1, 2, serverFastBody(link.key, bytesOf("sound")), true, 8, 9));
    // All four packages arrive in a single feed, so the reader has to go on after each one and
    // recognise either kind by its first word.
    link.main()->feed(stream);
    ASSERT_EQ(link.listener.packageCount(), 2u);
    EXPECT_EQ(link.listener.packages()[0].content, bytesOf("first"));
    EXPECT_EQ(link.listener.packages()[1].content, bytesOf("second"));
    const auto fast = link.listener.fastPackages();
    ASSERT_EQ(fast.size(), 2u);
    EXPECT_EQ(fast[0].content, bytesOf("media"));
    EXPECT_EQ(fast[1].content, bytesOf("sound"));
    EXPECT_EQ(fast[1].debug2, 9u);
}

struct BadLengthCase {
    const char* name;
    bool debug;
    uint32_t length;
};

class FastBadLength : public ::testing::TestWithParam<BadLengthCase> {};

// A length the reader cannot honour ends the link; nothing is consumed.
TEST_P(FastBadLength, IsProtocolErrorTwo)
{
    const BadLengthCase c = GetParam();
    // The destructor resets the limit even when an assertion leaves the test early, so later tests
    // do not run with a bound of 4096.
    struct Bound {
        Bound() { FComSetPackageMaxLength(4096); }
        ~Bound() { FComSetPackageMaxLength(0); }
    } bound;
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    Bytes wire = fastPackageWire(2, 0, Bytes(40, 1), c.debug);
    // Overwrites the length field of an otherwise complete package, low byte first: 4097 becomes
    // 01 10 00 00.
    wire[4] = static_cast<uint8_t>(c.length);
    wire[5] = static_cast<uint8_t>(c.length >> 8);
    wire[6] = static_cast<uint8_t>(c.length >> 16);
    wire[7] = static_cast<uint8_t>(c.length >> 24);
    link.main()->feed(wire);
    EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{2}));
    // The buffer still holds every byte fed, so the length was rejected before anything was taken.
    EXPECT_EQ(link.main()->received(), static_cast<long>(wire.size()));
    EXPECT_EQ(link.listener.count("fastReceived"), 0u);
    EXPECT_TRUE(link.listener.waitFor("disconnected"));
}

// The short header needs 12 and the debug header 20, so 11 and 19 are each one too few, and 12 is
// too small for the debug form. 4097 is one above the bound. The huge length must fail at once and
// not leave the reader waiting for more data.
INSTANTIATE_TEST_SUITE_P(Lengths, FastBadLength,
                         ::testing::Values(BadLengthCase{"Zero", false, 0}, BadLengthCase{"BelowHeader", false, 11},
                                           BadLengthCase{"DebugBelowHeader", true, 19},
                                           BadLengthCase{"DebugNormalHeader", true, 12},
                                           BadLengthCase{"AboveBound", false, 4097},
                                           BadLengthCase{"Huge", true, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastReceiveStream, UndecryptableBodyIsProtocolErrorFour)
{
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    // The header and length are valid here, so the error comes from the body and has its own code,
    // 4 and not 2.
    link.main()->feed(fastPackageWire(2, 0, Bytes(21, 0x5A), false));
    EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{4}));
    EXPECT_EQ(link.listener.count("fastReceived"), 0u);
    EXPECT_TRUE(link.listener.waitFor("disconnected"));
}

// ---------------------------------------------------------------------------
// Channel transporters

TEST(Channels, ConnectMakesThemAndConnectChannelTransportersHandshakes)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_EQ(link.packager.channelCount(), 2);
    // One clone is the main transporter and two are the channels.
    EXPECT_EQ(link.script->clones(), 3);
    EXPECT_NE(std::string(link.channel(1)->LogId().c_str()).find("Ch-1"), std::string::npos);
    EXPECT_NE(std::string(link.channel(2)->LogId().c_str()).find("Ch-2"), std::string::npos);
    EXPECT_TRUE(link.book->contains("connect(): new Channel-Transporter object created"));
    // Made, not connected: the session decides when.
    EXPECT_EQ(link.channel(1)->State(), FComTransporter::STATE_DISCONNECTED);
    EXPECT_FALSE(isReady(link.channel(1)));

    ASSERT_TRUE(link.packager.connectChannelTransporters());
    for (int number : {1, 2}) {
        FeedTransporter* channel = link.channel(number);
        ASSERT_TRUE(channel->waitSent(WireHeader::Size));
        // Each channel must write exactly one package, the handshake that ties it to the session
        // through the link's GUID.
        const std::vector<SentPackage> sent = splitPackages(channel->takeSent());
        ASSERT_EQ(sent.size(), 1u);
        const WireHeader& header = sent[0].header;
        EXPECT_EQ(header.magic, 0xFADEAF01u);
        EXPECT_EQ(header.length, 44u);
        EXPECT_EQ(Bytes(header.guid, header.guid + 16), Bytes(testGuid(), testGuid() + 16));
        EXPECT_EQ(header.id, -7);
        EXPECT_EQ(header.confirmId, 0);
        EXPECT_EQ(header.answerToId, 0);
        EXPECT_EQ(header.errorCode, 0);
        // In this handshake the crc field carries the channel number, 1 or 2, and not a checksum.
        EXPECT_EQ(header.crc, static_cast<uint32_t>(number));
        // The flag may be set slightly after the bytes appear, so it is polled.
        EXPECT_TRUE(eventually([&] { return isReady(channel); }));
    }
    EXPECT_TRUE(link.book->contains("sendPackage: sending channel handshake package, ID=\t-7"));
    // Nothing of it on the main transporter.
    EXPECT_TRUE(link.main()->takeSent().empty());
}

TEST(Channels, NoneOutsideMultiMode)
{
    ScriptedLink link;
    ASSERT_TRUE(openLink(link, true));
    EXPECT_EQ(link.packager.channelCount(), 0);
    // With no channels to connect the call still succeeds, so a caller need not know the mode
    // first.
    EXPECT_TRUE(link.packager.connectChannelTransporters());
    EXPECT_EQ(link.packager.getFastPackageQueueSize(2), 0);
    EXPECT_EQ(link.script->clones(), 1);
}

// A channel carries its fast packages only while connected and handshaken.
TEST(Channels, FastPackagesTakeTheReadyChannelElseTheMainTransporter)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    const Bytes payload = payloadOf(50, 6);
    // Sends one package and names the transporter that wrote it. Taking the sent bytes also
    // empties the transporters it looks at, so the next call starts clean.
    auto carrier = [&](int channel) -> std::string {
        link.packager.sendFastPackage(channel, payload.data(), 50, channel);
        for (int number : {1, 2}) {
            if (!splitFast(link.channel(number)->takeSent()).empty()) {
                return "Ch-" + std::to_string(number);
            }
        }
        return splitFast(link.main()->takeSent()).empty() ? "none" : "main";
    };
    EXPECT_EQ(carrier(1), "Ch-1");
    EXPECT_EQ(carrier(2), "Ch-2");
    // There is no third channel, so the package falls back to the main transporter.
    EXPECT_EQ(carrier(3), "main");

    link.channel(1)->onTransporterReconnecting(link.channel(1));
    EXPECT_FALSE(isReady(link.channel(1)));
    EXPECT_TRUE(link.book->contains("Setting ready-flag to false"));
    EXPECT_EQ(carrier(1), "main");
    EXPECT_EQ(carrier(2), "Ch-2");

    // Reconnected: handshaken again before it carries anything.
    link.channel(1)->onTransporterReconnected(link.channel(1));
    // The handshake must be taken out before the next carrier call: splitFast stops at the first
    // package that is not a fast one and would miss the package behind it.
    const std::vector<SentPackage> again = splitPackages(link.channel(1)->takeSent());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header.id, -7);
    EXPECT_EQ(carrier(1), "Ch-1");
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    // The listener hears of the channel's reconnection even though the link itself stayed
    // connected throughout.
    EXPECT_EQ(link.listener.count("reconnected"), 1u);
}

TEST(Channels, KeepAliveOnReadyChannelsOnly)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    // Leaves one channel ready and one not, so the same keepalive call shows both outcomes.
    link.channel(2)->onTransporterReconnecting(link.channel(2));
    link.packager.sendKeepAlive();
    const std::vector<SentPackage> main = splitPackages(link.main()->takeSent());
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].header.id, -6);
    // A bare fast package header for channel 1: type 0xFFDEAF01 with its low byte first, length 12
    // and param 0. It has no body to encrypt, even on a keyed link.
    EXPECT_EQ(link.channel(1)->takeSent(),
              (Bytes{0x01, 0xAF, 0xDE, 0xFF, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(link.channel(2)->takeSent().empty());
    EXPECT_TRUE(link.book->contains("Sending keepalive on channel transporter"));
}

TEST(Channels, FastPackagesArriveOnTheirChannel)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    link.channel(2)->feed(fastPackageWire(2, 11, serverFastBody(link.key, bytesOf("frame")), false));
    // A bare header on a channel is consumed there without reaching the listener, so one delivery
    // is expected in total.
    link.channel(1)->feed(fastPackageWire(1, 0, Bytes(), false));
    const auto fast = link.listener.fastPackages();
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].content, bytesOf("frame"));
    EXPECT_EQ(fast[0].param, 11);
    EXPECT_EQ(link.channel(1)->received(), 0);
}

// A channel that cannot connect goes out of service; the link stays.
TEST(Channels, ConnectFailureRetiresTheChannelWhileTheMainTransporterIsUp)
{
    ScriptedLink link(testVerifier(), true, [](FRef<FTest::FComTransporterScript> script) {
        return new FailingChannels(script);
    });
    ASSERT_TRUE(openLink(link, true));
    link.packager.connectChannelTransporters();
    // Connecting fails on other threads, so the retirement is polled.
    ASSERT_TRUE(eventually([&] { return link.packager.channelCount() == 0; }));
    EXPECT_EQ(link.packager.retiredCount(), 2);
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.listener.count("connectFailed"), 0u);
    EXPECT_TRUE(link.book->waitFor("channel transporter failed to connect, retired"));
    EXPECT_EQ(link.packager.getFastPackageQueueSize(1), 0);
    const Bytes payload = payloadOf(20, 1);
    // With channel 1 retired, its package goes out on the main transporter.
    link.packager.sendFastPackage(1, payload.data(), 20, 0);
    ASSERT_TRUE(link.main()->waitSent(12));
    EXPECT_EQ(splitFast(link.main()->takeSent()).size(), 1u);
}

// The channels fail while the failed main transporter's thread has not yet
// put its state back (a loaded machine may hold it there): the link has
// heard of the failure, so the channels' failures are reported too.
TEST(Channels, ConnectFailureWithTheMainTransporterDownFailsTheConnection)
{
    // This script makes each connect attempt fail with error 111. The factory below uses it in
    // place of the script it is handed.
    FRef<FTest::FComTransporterScript> failing(new FTest::FComTransporterScript("TCP Socket", false, 111));
    auto gate = std::make_shared<MainHeldAfterItsFailure::Gate>();
    ScriptedLink link(testVerifier(), true, [&](FRef<FTest::FComTransporterScript>) {
        return new MainHeldAfterItsFailure(failing, gate);
    });
    // The call returns 1 although the connection fails; the failure arrives later through the
    // listener.
    EXPECT_EQ(link.packager.connect(L"server"), 1);
    ASSERT_TRUE(link.listener.waitFor("connectFailed"));
    // Confirms that the gate is holding the main transporter's thread, without which the channels
    // would not meet the state this test is about.
    EXPECT_EQ(link.main()->State(), FComTransporter::STATE_CONNECTING);
    link.packager.connectChannelTransporters();
    // Three reports are expected: one from the main transporter and one from each channel.
    const bool all = eventually([&] { return link.packager.retiredCount() == 2; }) &&
                     link.listener.waitFor("connectFailed", 3, 5000);
    // Released before the assertion, which could otherwise leave the test with the thread still
    // waiting at the gate.
    gate->release();
    ASSERT_TRUE(all);
    EXPECT_EQ(link.listener.values("connectFailed"), (std::vector<unsigned int>{111, 111, 111}));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_DISCONNECTED);
    EXPECT_EQ(link.packager.channelCount(), 0);
}

struct ReconnectCase {
    const char* name;
    const char* transporterName;
    bool retires;
};

class ChannelsOnReconnect : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(ChannelsOnReconnect, RetiredOverHttpOnly)
{
    const ReconnectCase c = GetParam();
    // The transporter's name is what the cases vary, and the packager decides by it whether
    // channels survive a reconnect.
    ScriptedLink link(testVerifier(), true, nullptr, c.transporterName);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    link.main()->onTransporterReconnecting(link.main());
    link.main()->onTransporterReconnected(link.main());
    EXPECT_EQ(link.book->contains("deleteMultiTransporter()"), c.retires);
    EXPECT_EQ(link.packager.channelCount(), c.retires ? 0 : 2);
    EXPECT_EQ(link.packager.retiredCount(), c.retires ? 2 : 0);
    // The resend request made the main transporter ready again.
    const std::vector<SentPackage> resend = splitPackages(link.main()->takeSent());
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0].header.id, -1);
    const Bytes payload = payloadOf(20, 1);
    link.packager.sendFastPackage(2, payload.data(), 20, 0);
    // With the channels retired the package appears on the main transporter; over TCP channel 2 is
    // still ready and takes it, so the main one has none.
    EXPECT_EQ(splitFast(link.main()->takeSent()).size(), c.retires ? 1u : 0u);
    if (c.retires) {
        EXPECT_EQ(link.packager.getFastPackageQueueSize(2), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ChannelsOnReconnect,
                         ::testing::Values(ReconnectCase{"Http", "HTTP", true},
                                           ReconnectCase{"FastHttp", "Fast HTTP", true},
                                           ReconnectCase{"Tcp", "TCP Socket", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening and closing a channel is not the link's opening and closing.
TEST(Channels, ChannelEventsLeaveTheLinkState)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    // Forgets the events from opening, so the empty list below covers the three channel events
    // alone.
    link.listener.clear();
    FeedTransporter* channel = link.channel(1);
    channel->onTransporterConnecting(channel);
    channel->onTransporterClosing(channel);
    channel->onTransporterClosed(channel);
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    EXPECT_TRUE(link.listener.names().empty());
    // Unlike those events, a receive error is passed on to the listener with its code, yet the
    // link stays connected.
    channel->onTransporterReceiveError(channel, 104);
    EXPECT_EQ(link.listener.values("failure"), (std::vector<unsigned int>{104}));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
}

TEST(Channels, DisconnectRetiresThemAndTheNextConnectMakesNewOnes)
{
    ScriptedLink link(testVerifier(), true);
    ASSERT_TRUE(openLink(link, true));
    ASSERT_TRUE(openChannels(link));
    FComTransporter* first = link.channel(1);
    EXPECT_TRUE(link.packager.disconnect());
    EXPECT_EQ(link.packager.channelCount(), 0);
    EXPECT_EQ(link.packager.retiredCount(), 2);
    // Retiring a channel also disconnects it, but not necessarily before disconnect() returns.
    EXPECT_TRUE(eventually([&] { return first->State() == FComTransporter::STATE_DISCONNECTED; }));
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    // Waits for the main transporter to finish closing before the link is opened again.
    ASSERT_TRUE(eventually([&] { return link.main()->State() == FComTransporter::STATE_DISCONNECTED; }));

    ASSERT_TRUE(link.open(key16()));
    EXPECT_EQ(link.packager.channelCount(), 2);
    EXPECT_NE(link.channel(1), first);
    // The first connect made three clones and the second adds two channels, so the main
    // transporter is reused: 3 + 2 = 5.
    EXPECT_EQ(link.script->clones(), 5);
}
