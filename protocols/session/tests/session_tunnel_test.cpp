// The session tunnel over a scripted transporter the test feeds and reads
// back: wire records, ordering, confirmations, resend requests and their
// throttle, pruning, the fast-tunnel reply, forwarding and the bounds on
// what a peer can make the tunnel keep.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FComFeedTransporter.h"
#include "FComSessionTunnel.h"
#include "FEncCryptAes.h"
#include "tunnel_peer_support.h"

namespace {

using namespace FSpace;
using FSpace::Testing::tunnelPacket;
using Bytes = std::vector<uint8_t>;
using Header = FComSessionTunnel::TunnelPacketHeader;
using FTest::FeedTransporter;

// The peers in these tests are mostly clients 2 and 3, so a fed packet with this sender claims to
// come from ourselves.
constexpr int Own = 1;

// The tunnel with the members the tests drive made reachable, and a
// fast-tunnel transporter the test supplies.
class TestTunnel : public FComSessionTunnel {
public:
    using FComSessionTunnel::FComSessionTunnel;
    using FComSessionTunnel::onTunnelDataReceived;
    using FComSessionTunnel::setTransporter;
};

struct Delivery {
    int sender;
    int channel;
    Bytes data;
    int path = 0;
    bool proven = false;
};

// Records the tunnel's events.
class Recorder {
public:
    explicit Recorder(FComSessionTunnel& tunnel) : m_tunnel(tunnel)
    {
        tunnel.DataReceived.add(
            new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Recorder::onData));
        tunnel.DataForwarding.add(new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(
            this, &Recorder::onForward));
        tunnel.ConnectionBroken.add(
            new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(this,
                                                                                                   &Recorder::onBroken));
    }
    ~Recorder()
    {
        m_tunnel.DataReceived.remove(
            new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Recorder::onData));
        m_tunnel.DataForwarding.remove(
            new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(this,
                                                                                                 &Recorder::onForward));
        m_tunnel.ConnectionBroken.remove(
            new FEventDelegate<Recorder, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(
                this, &Recorder::onBroken));
    }
    void onData(FComSessionTunnel*, FComSessionTunnel::DataReceivedArg& arg)
    {
        // Guards against events raised on the tunnel's other threads. The tests read the vectors
        // right after feeding and without this lock, which relies on feed() having raised its
        // events before it returns.
        std::lock_guard<std::mutex> guard(m_mutex);
        delivered.push_back(
            {arg.clientId, arg.channelId, Bytes(arg.data, arg.data + arg.length), arg.path, arg.proven});
    }
    void onForward(FComSessionTunnel*, FComSessionTunnel::DataForwardingArg& arg)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        forwarded.emplace_back(arg.data, arg.data + arg.length);
    }
    void onBroken(FComSessionTunnel*, FComSessionTunnel::ConnectionBrokenArg& arg)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        broken.emplace_back(arg.connectionType, arg.errorCode);
    }

    std::mutex m_mutex;
    std::vector<Delivery> delivered;
    std::vector<Bytes> forwarded;
    std::vector<std::pair<int, int>> broken;

private:
    FComSessionTunnel& m_tunnel;
};

Bytes packet(uint32_t type, int id, int sender, int target, const Bytes& payload, int channel = 7, uint8_t enc = 0)
{
    return tunnelPacket(type, id, sender, target, channel, payload, enc);
}

// A payload that names its sender and id, padded to size (at least 8).
Bytes tagged(int sender, int id, size_t size = 8)
{
    // Sender and id take four bytes each and 0x5A fills the rest. tagged(2, 1, 100) has 92 filler
    // bytes; a size below 8 is raised to 8 so that the tag always fits.
    Bytes out(std::max<size_t>(size, 8), 0x5A);
    std::memcpy(out.data(), &sender, 4);
    std::memcpy(out.data() + 4, &id, 4);
    return out;
}

std::pair<int, int> tagOf(const Bytes& payload)
{
    // A payload too short to hold a tag gives {0, 0}, which matches none of the expected pairs.
    int sender = 0, id = 0;
    if (payload.size() >= 8) {
        std::memcpy(&sender, payload.data(), 4);
        std::memcpy(&id, payload.data() + 4, 4);
    }
    return {sender, id};
}

// Walks from header to header by the stated length, so the stream must be made of whole packets. A
// length below 32 ends the walk after that header is recorded, since 0 would otherwise repeat the
// same position without end.
std::vector<Header> headersOf(const Bytes& stream)
{
    std::vector<Header> out;
    size_t at = 0;
    while (stream.size() - at >= 32) {
        Header h = Header::read(stream.data() + at);
        out.push_back(h);
        if (h.length < 32) {
            break;
        }
        at += h.length;
    }
    return out;
}

// Client-to-client streams over one test key.
FRef<FComSessionTunnel::Stream> aes(bool encrypt)
{
    // Each call builds a new stream object over this one key, so tunnels set up separately can
    // open each other's packets.
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (encrypt) {
        return FRef<FComSessionTunnel::Stream>(new FEncCryptAesEncStream(false, key, sizeof(key), nullptr));
    }
    return FRef<FComSessionTunnel::Stream>(new FEncCryptAesDecStream(false, key, sizeof(key), nullptr));
}

struct Rig {
    explicit Rig(FComSessionTunnel::Timing timing = quietTiming())
        : tunnel(timing), recorder(tunnel), script(new FTest::FComTransporterScript("Feed", true))
    {
        tunnel.setClientId(Own);
        feed = new FeedTransporter(script);
        // This reference keeps the scripted transporter alive, while feed is only a plain pointer
        // for driving it. It also lets a test give the same transporter to the tunnel a second
        // time.
        transporter = FRef<FComTransporter>(static_cast<FComTransporter*>(feed));
        EXPECT_TRUE(feed->connect(L"peer", 1));
        // The connection comes up on another thread. The tunnel gets the transporter only
        // afterwards, so a test's first send already finds a connected link.
        for (int i = 0; i < 2000 && feed->State() != FComTransporter::STATE_CONNECTED; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        tunnel.setTransporter(transporter);
    }
    ~Rig()
    {
        // The tunnel gives the transporter up before the link is closed. The transporter member
        // still holds it, so feed stays valid for the disconnect and the wait below.
        tunnel.setTransporter(FRef<FComTransporter>());
        feed->disconnect();
        // The scripted transporter ends its threads before it goes.
        for (int i = 0; i < 5000 && feed->State() != FComTransporter::STATE_DISCONNECTED; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static FComSessionTunnel::Timing quietTiming()
    {
        FComSessionTunnel::Timing t;
        // An hour, so that no empty packet turns up among the sent packets that the tests count
        // and compare.
        t.keepAliveMs = 3600 * 1000;
        return t;
    }
    // Takes the bytes out of the feed, so each call returns only what was sent since the last one.
    // Tests also call it just to discard earlier packets.
    std::vector<Header> sent() { return headersOf(feed->takeSent()); }

    TestTunnel tunnel;
    Recorder recorder;
    FRef<FTest::FComTransporterScript> script;
    FeedTransporter* feed = nullptr;
    FRef<FComTransporter> transporter;
};

// ---------------------------------------------------------------------------
// Wire records against bytes written out by hand

TEST(TunnelWire, RecordsMatchTheirByteLayout)
{
    Header h;
    h.length = 0x28;
    h.type = 1;
    h.packetId = 0x01020304;
    h.sender = 2;
    h.target = -1;
    h.channel = 5009;
    h.encrypted = 1;
    // Filled with a value that occurs nowhere in the expected header, so a byte that write()
    // leaves out shows up in the comparison.
    Bytes out(32, 0xEE);
    h.write(out.data());
    // Eight 32-bit fields, lowest byte first: magic, length, type, packet id, sender, target,
    // channel and encrypted flag. Channel 5009 is 0x1391 and so appears as 91 13; target -1 is
    // four bytes of FF.
    const Bytes header = {0x92, 0xAF, 0xDE, 0xFA, 0x28, 0, 0, 0, 1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                          2,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x91, 0x13, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(out, header);
    const Header back = Header::read(header.data());
    EXPECT_EQ(back.packetId, 0x01020304);
    EXPECT_EQ(back.target, -1);
    EXPECT_EQ(back.channel, 5009);

    const FGUID guid(0x11223344u, 0x5566, 0x7788, 0x0A09, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF);
    Bytes request(28);
    FComSessionTunnel::writeTunnelRequest(request.data(), guid, 0x0203);
    Bytes memoryOrder(16);
    // The GUID travels as it lies in memory. The check of bytes 8 to 11 further down pins that to
    // the little-endian form, where the first part 0x11223344 is written as 44 33 22 11.
    std::memcpy(memoryOrder.data(), &guid, 16);
    Bytes expected = {0x90, 0xAF, 0xDE, 0xFA, 1, 0, 0, 0};
    expected.insert(expected.end(), memoryOrder.begin(), memoryOrder.end());
    expected.insert(expected.end(), {0x03, 0x02, 0, 0});
    EXPECT_EQ(request, expected);
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 12), (Bytes{0x44, 0x33, 0x22, 0x11}));

    Bytes reply(8);
    FComSessionTunnel::writeTunnelReply(reply.data(), FComSessionTunnel::ReplyMagic, -6);
    EXPECT_EQ(reply, (Bytes{0x91, 0xAF, 0xDE, 0xFA, 0xFA, 0xFF, 0xFF, 0xFF}));

    Bytes direct(12);
    FComSessionTunnel::writeDirectRecord(direct.data(), 0x0A0B0C0D, true);
    EXPECT_EQ(direct, (Bytes{0x98, 0xAF, 0xDE, 0xFA, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 0, 0}));
    // Written into the same buffer as the record before it, so the flag byte must be set back to 0
    // and not merely left alone.
    FComSessionTunnel::writeDirectRecord(direct.data(), 5, false);
    EXPECT_EQ(direct, (Bytes{0x98, 0xAF, 0xDE, 0xFA, 5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TunnelWire, ConnTypeFollowsThePath)
{
    FComSessionTunnel tunnel;
    EXPECT_EQ(tunnel.getConnType(), 0);
    tunnel.setDataForwarding(true);
    // Forwarding alone gives type 3, without any transporter; switched off again, with no
    // transporter set, the type returns to 0.
    EXPECT_EQ(tunnel.getConnType(), 3);
    tunnel.setDataForwarding(false);
    EXPECT_EQ(tunnel.getConnType(), 0);
}

// ---------------------------------------------------------------------------
// The receiving edge cases, one row each

struct In {
    // The rows use these types: 1 is a reliable packet, 2 is consumed unread, 3 is an empty
    // keep-alive, 4 confirms up to its id, and 7 asks for a resend from its id on.
    uint32_t type;
    int id;
    int sender;
    int target;
    size_t payload;  // reliable packets carry tagged(sender, id, payload)
};
struct Out {
    uint32_t type;
    int target;
    int id;
};
struct EdgeCase {
    const char* name;
    int ownPackets;           // reliable packets the tunnel sends first
    std::vector<In> feed;     // one stream ...
    std::vector<size_t> cuts; // ... fed in pieces cut at these offsets (none: one arrival)
    std::vector<std::pair<int, int>> delivered;  // (sender, id) in order
    std::vector<Out> sent;    // what the tunnel sent in answer
    long queueLeft;           // own packets still queued; -1 unchecked
};

// Reliable packets from client 2 with both ends included. gapRun(3, 43) is 41 packets, each of
// them a gap as long as id 2 has not come.
std::vector<In> gapRun(int from, int to)
{
    std::vector<In> out;
    for (int id = from; id <= to; ++id) {
        out.push_back({1, id, 2, 0, 8});
    }
    return out;
}

std::vector<In> concatIn(std::vector<In> a, const std::vector<In>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The confirmation rows turn on more than 40960 payload bytes. Four packets of 10240 make exactly
// that and stay unanswered; a fifth with 8 bytes brings the sum to 40968 and is confirmed with its
// own id, 5. One packet of 40961 bytes for another client is confirmed at once.
const std::vector<EdgeCase>& edgeCases()
{
    // With id 1 taken and 2 missing, packets 3 to 43 are 41 gaps, and the 1st, 21st and 41st each
    // ask for id 2. In the next row, 3 to 5 ask once, 2 then arrives and restarts the count, and 7
    // asks again at once, now for id 3. Packets 3 to 5 were not kept, so they have to be sent
    // again.
    static const std::vector<EdgeCase> cases = {
        {"split over two arrivals", 0, {{1, 1, 2, 0, 100}}, {10}, {{2, 1}}, {}, -1},
        {"split inside the header and the payload", 0, {{1, 1, 2, 0, 100}, {1, 2, 2, 0, 8}}, {1, 31, 33, 140},
         {{2, 1}, {2, 2}}, {}, -1},
        {"several packets in one arrival", 0, {{1, 1, 2, 0, 8}, {1, 2, 2, 0, 8}, {1, 1, 3, 0, 8}}, {},
         {{2, 1}, {2, 2}, {3, 1}}, {}, -1},
        {"first reliable packet taken whatever its id", 0, {{1, 57, 2, 0, 8}, {1, 58, 2, 0, 8}}, {},
         {{2, 57}, {2, 58}}, {}, -1},
        {"exactly 40960 payload bytes confirm nothing", 0,
         {{1, 1, 2, 0, 10240}, {1, 2, 2, 0, 10240}, {1, 3, 2, 0, 10240}, {1, 4, 2, 0, 10240}}, {},
         {{2, 1}, {2, 2}, {2, 3}, {2, 4}}, {}, -1},
        {"the next in-order packet confirms", 0,
         {{1, 1, 2, 0, 10240}, {1, 2, 2, 0, 10240}, {1, 3, 2, 0, 10240}, {1, 4, 2, 0, 10240}, {1, 5, 2, 0, 8}}, {},
         {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}, {{4, 2, 5}}, -1},
        {"resend requests at the 1st, 21st and 41st gap", 0, concatIn({{1, 1, 2, 0, 8}}, gapRun(3, 43)), {}, {{2, 1}},
         {{7, 2, 2}, {7, 2, 2}, {7, 2, 2}}, -1},
        {"an in-order packet restarts the gap count", 0,
         concatIn(concatIn({{1, 1, 2, 0, 8}}, gapRun(3, 5)), {{1, 2, 2, 0, 8}, {1, 7, 2, 0, 8}}), {},
         {{2, 1}, {2, 2}}, {{7, 2, 2}, {7, 2, 3}}, -1},
        {"duplicates dropped silently", 0, {{1, 1, 2, 0, 8}, {1, 2, 2, 0, 8}, {1, 2, 2, 0, 8}, {1, 1, 2, 0, 8}}, {},
         {{2, 1}, {2, 2}}, {}, -1},
        {"another target advances the order undelivered", 0,
         {{1, 1, 2, 3, 8}, {1, 2, 2, 0, 8}, {1, 3, 2, 3, 8}, {1, 4, 2, Own, 8}}, {}, {{2, 2}, {2, 4}}, {}, -1},
        {"another target still triggers the confirmation", 0, {{1, 1, 2, 3, 40961}}, {}, {}, {{4, 2, 1}}, -1},
        {"a confirmation for another changes nothing", 3, {{4, 3, 2, 3, 0}}, {}, {}, {}, 3},
        {"a confirmation for us prunes", 3, {{4, 2, 2, Own, 0}}, {}, {}, {}, 1},
        {"a resend request for another changes nothing", 3, {{7, 1, 2, 3, 0}}, {}, {}, {}, 3},
        {"a resend request resends from its id", 3, {{7, 2, 2, Own, 0}}, {}, {}, {{1, 0, 2}, {1, 0, 3}}, 3},
        {"the same id within the throttle resends once", 3, {{7, 2, 2, Own, 0}, {7, 2, 3, 0, 0}}, {}, {},
         {{1, 0, 2}, {1, 0, 3}}, 3},
        {"a later id within the throttle resends nothing", 3, {{7, 2, 2, Own, 0}, {7, 3, 2, Own, 0}}, {}, {},
         {{1, 0, 2}, {1, 0, 3}}, 3},
        {"an earlier id within the throttle resends at once", 3, {{7, 2, 2, Own, 0}, {7, 1, 2, Own, 0}}, {}, {},
         {{1, 0, 2}, {1, 0, 3}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}}, 3},
        {"keep-alives and type 2 consumed undelivered", 0, {{3, 0, 2, 0, 0}, {2, 0, 2, 0, 0}, {1, 1, 2, 0, 8}}, {},
         {{2, 1}}, {}, -1},
    };
    return cases;
}

TEST(TunnelReceiving, EdgeCases)
{
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, because packet ids, the gap count, the resend throttle and the
        // queue would otherwise carry over into the next one.
        Rig rig;
        for (int i = 0; i < c.ownPackets; ++i) {
            const Bytes payload = tagged(Own, i + 1);
            ASSERT_TRUE(rig.tunnel.sendData(0, 9, payload.data(), static_cast<long>(payload.size()),
                                            FComSessionTunnel::Reliable));
        }
        // Besides checking the count, this empties the feed's record of sent packets, so that the
        // later call sees only what the tunnel sent in answer.
        ASSERT_EQ(rig.sent().size(), static_cast<size_t>(c.ownPackets));
        Bytes stream;
        for (const In& in : c.feed) {
            const Bytes payload = in.type == 1 ? tagged(in.sender, in.id, in.payload) : Bytes(in.payload, 0);
            const Bytes p = packet(in.type, in.id, in.sender, in.target, payload);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        size_t from = 0;
        std::vector<size_t> cuts = c.cuts;
        // The end of the stream is always the last cut, so a row without cuts is fed as one
        // arrival.
        cuts.push_back(stream.size());
        for (size_t cut : cuts) {
            // For the cuts 1, 31, 33 and 140 the first packet is 132 bytes long. Two cuts fall in
            // its header, the third one byte into its payload, and the last 8 bytes into the
            // header of the second packet, which ends at 172.
            rig.feed->feed(Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(cut)));
            from = cut;
        }
        std::vector<std::pair<int, int>> delivered;
        for (const Delivery& d : rig.recorder.delivered) {
            delivered.push_back(tagOf(d.data));
        }
        EXPECT_EQ(delivered, c.delivered);
        std::vector<Header> sent = rig.sent();
        ASSERT_EQ(sent.size(), c.sent.size());
        // In the row with an earlier id, the request for 2 sends 2 and 3, and the one for 1 then
        // sends 1, 2 and 3 in spite of the throttle. That makes five packets with target 0, as
        // they were first sent.
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].type, c.sent[i].type) << i;
            EXPECT_EQ(sent[i].target, c.sent[i].target) << i;
            EXPECT_EQ(sent[i].packetId, c.sent[i].id) << i;
            EXPECT_EQ(sent[i].sender, Own) << i;
        }
        if (c.queueLeft >= 0) {
            // Resending takes nothing off the queue; confirming does. Of three own packets, a
            // confirmation of id 2 leaves just id 3, so one remains.
            EXPECT_EQ(rig.tunnel.UnconfirmedCount(), c.queueLeft);
        }
    }
}

TEST(TunnelReceiving, ThrottleEndsAfterItsPeriod)
{
    FComSessionTunnel::Timing timing = Rig::quietTiming();
    timing.resendThrottleMs = 30;
    Rig rig(timing);
    const Bytes payload = tagged(Own, 1);
    rig.tunnel.sendData(0, 9, payload.data(), 8, FComSessionTunnel::Reliable);
    rig.sent();
    rig.feed->feed(packet(7, 1, 2, Own, {}));
    EXPECT_EQ(rig.sent().size(), 1u);
    // Twice the 30 ms period. Without this pause the second request, being for the same id, would
    // be swallowed by the throttle and nothing would be sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    rig.feed->feed(packet(7, 1, 2, Own, {}));
    EXPECT_EQ(rig.sent().size(), 1u);
}

// ---------------------------------------------------------------------------
// Pruning

TEST(TunnelQueue, PruningByTheLeastConfirmedPresentClient)
{
    struct Row {
        const char* name;
        std::vector<int> clients;        // known by a packet from them
        std::vector<int> left;           // then marked left
        std::vector<std::pair<int, int>> confirms;  // (client, id)
        long left_in_queue;
        // Packets that must leave no client record behind (one would hold
        // the queue), fed first; with client-to-client encryption when set.
        std::vector<Bytes> strays = {};
        bool encrypted = false;
    };
    // Four own packets are queued in each row, and they go up to the lowest id confirmed by the
    // clients still present. With client 2 at 4 and client 3 at 2, packets 1 and 2 go and two
    // remain. Once client 3 has left, client 2's confirmation of 3 decides alone and one remains.
    const std::vector<Row> rows = {
        {"every client left prunes nothing", {2, 3}, {2, 3}, {{2, 4}}, 4},
        {"one that confirms nothing keeps every packet", {2, 3}, {}, {{2, 4}}, 4},
        {"the least confirmation counts", {2, 3}, {}, {{2, 4}, {3, 2}}, 2},
        {"a client leaving releases what it held", {2, 3}, {3}, {{2, 3}}, 1},
        {"packets in our own name leave no record", {2}, {}, {{2, 4}}, 0,
         {packet(3, 0, Own, 0, {}), packet(1, 1, Own, 0, tagged(Own, 1))}},
        {"a refused plain packet leaves no record", {2}, {}, {{2, 4}}, 0, {packet(1, 1, 3, 0, tagged(3, 1))}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        if (row.encrypted) {
            // Set before the strays are fed, because it is the encryption that makes the tunnel
            // refuse the plain reliable packet among them.
            rig.tunnel.setEncryptor(aes(true), aes(false));
        }
        for (const Bytes& stray : row.strays) {
            // Should one of these leave a client record behind, that client would never confirm
            // anything, and the four packets would stay queued instead of being pruned to 0.
            rig.feed->feed(stray);
        }
        EXPECT_TRUE(rig.recorder.delivered.empty());
        for (int i = 0; i < 4; ++i) {
            const Bytes payload = tagged(Own, i + 1);
            rig.tunnel.sendData(0, 9, payload.data(), 8, FComSessionTunnel::Reliable);
        }
        for (int client : row.clients) {
            // An empty packet is enough to make a client known. From then on the queue waits for
            // its confirmation, even though nothing was delivered from it.
            rig.feed->feed(packet(3, 0, client, 0, {}));
        }
        for (int client : row.left) {
            rig.tunnel.onClientLeft(client);
        }
        for (const auto& [client, id] : row.confirms) {
            rig.feed->feed(packet(4, id, client, Own, {}));
        }
        EXPECT_EQ(rig.tunnel.UnconfirmedCount(), row.left_in_queue);
    }
}

TEST(TunnelQueue, BoundDropsTheOldestPackets)
{
    // Room for three packets of a 32-byte header and 1000 bytes of payload, 3096 bytes in all.
    // After ten sends only ids 8, 9 and 10 are left.
    FComSetTunnelQueueMaxLength(3 * (32 + 1000));
    {
        Rig rig;
        const Bytes payload(1000, 1);
        for (int i = 0; i < 10; ++i) {
            rig.tunnel.sendData(0, 9, payload.data(), 1000, FComSessionTunnel::Reliable);
        }
        EXPECT_EQ(rig.tunnel.UnconfirmedCount(), 3);
        EXPECT_EQ(rig.tunnel.UnconfirmedBytes(), 3 * 1032);
        // Only the newest three can be resent.
        rig.sent();
        // Asks for id 1, which has been dropped. The answer starts at the oldest packet still
        // queued, id 8, instead of failing.
        rig.feed->feed(packet(7, 1, 2, Own, {}));
        std::vector<Header> resent = rig.sent();
        ASSERT_EQ(resent.size(), 3u);
        EXPECT_EQ(resent[0].packetId, 8);
        EXPECT_EQ(resent[2].packetId, 10);
    }
    // The limit is set through a free function and not on one tunnel, so it would carry over to
    // later tests. It is reset after the inner block has ended the rig.
    FComSetTunnelQueueMaxLength(0);
}

// ---------------------------------------------------------------------------
// Paths

TEST(TunnelPaths, NumberingRunsOnAcrossForwarding)
{
    Rig rig;
    const Bytes payload = tagged(Own, 0);
    rig.tunnel.sendData(0, 9, payload.data(), 8, FComSessionTunnel::Reliable);
    rig.tunnel.setDataForwarding(true);
    EXPECT_EQ(rig.tunnel.getConnType(), 3);
    // Turning forwarding on makes the tunnel let go of its transporter, which is why the test has
    // to set it again after turning forwarding off.
    EXPECT_FALSE(rig.tunnel.Transporter());
    rig.tunnel.sendData(0, 9, payload.data(), 8, FComSessionTunnel::Reliable);
    rig.tunnel.sendData(2, 0, nullptr, 0, FComSessionTunnel::Empty);
    ASSERT_EQ(rig.recorder.forwarded.size(), 2u);
    EXPECT_EQ(Header::read(rig.recorder.forwarded[0].data()).packetId, 2);
    EXPECT_EQ(Header::read(rig.recorder.forwarded[1].data()).type, 3u);
    rig.tunnel.setDataForwarding(false);
    rig.tunnel.setTransporter(rig.transporter);
    rig.tunnel.sendData(0, 9, payload.data(), 8, FComSessionTunnel::Reliable);
    std::vector<Header> sent = rig.sent();
    // Ids 1 and 3 went through the transporter and 2 was forwarded; the empty packet took no
    // number. Returning to the transporter does not resend 2 by itself, but with nobody
    // confirming, the three reliable packets stay in the one queue.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].packetId, 1);
    EXPECT_EQ(sent[1].packetId, 3);
    EXPECT_EQ(rig.tunnel.UnconfirmedCount(), 3);
}

TEST(TunnelPaths, ForwardedSendersReassembledApartAndForgedSendersDropped)
{
    TestTunnel tunnel(Rig::quietTiming());
    Recorder recorder(tunnel);
    tunnel.setClientId(Own);
    tunnel.setDataForwarding(true);
    const Bytes a = packet(1, 1, 2, 0, tagged(2, 1, 50));
    const Bytes b = packet(1, 1, 3, 0, tagged(3, 1, 70));
    const Bytes forged = packet(1, 2, 3, 0, tagged(3, 2));
    // This stops inside client 2's header, at 20 of 82 bytes. Client 3's 102 bytes then arrive
    // whole in two parts before client 2's remainder, so client 3 is delivered first. With one
    // buffer for both, the pieces would run into each other.
    tunnel.onSessionData(2, a.data(), 20);
    tunnel.onSessionData(3, b.data(), 40);
    tunnel.onSessionData(3, b.data() + 40, static_cast<long>(b.size() - 40));
    tunnel.onSessionData(2, a.data() + 20, static_cast<long>(a.size() - 20));
    tunnel.onSessionData(2, forged.data(), static_cast<long>(forged.size()));  // client 2 writing as 3
    std::vector<std::pair<int, int>> got;
    for (const Delivery& d : recorder.delivered) {
        got.push_back(tagOf(d.data));
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, 1}, {2, 1}}));
    for (const Delivery& d : recorder.delivered) {
        // The server named these senders.
        EXPECT_TRUE(d.proven);
        EXPECT_EQ(d.path, 0 + FComSessionTunnel::ConnForwarding);
    }
    // The forged packet carried id 2 in client 3's name. The value staying at 1 shows that it did
    // not advance client 3's order either, so a real packet 2 would still be accepted.
    EXPECT_EQ(tunnel.LastReceivedId(3), 1);
    // Client 2's stream goes on after the forged packet.
    const Bytes second = packet(1, 2, 2, 0, tagged(2, 2));
    tunnel.onSessionData(2, second.data(), static_cast<long>(second.size()));
    ASSERT_EQ(recorder.delivered.size(), 3u);
    EXPECT_EQ(tagOf(recorder.delivered[2].data), std::make_pair(2, 2));
    // Forwarding off: forwarded bytes go nowhere.
    tunnel.setDataForwarding(false);
    const Bytes next = packet(1, 3, 2, 0, tagged(2, 3));
    tunnel.onSessionData(2, next.data(), static_cast<long>(next.size()));
    EXPECT_EQ(recorder.delivered.size(), 3u);
}

// On the relay a packet's sender is whatever its header says: delivered, but
// never as proven.
TEST(TunnelPaths, TransporterPacketsAreNotProvenWhateverTheirSender)
{
    Rig rig;
    for (int sender : {2, 3}) {
        const Bytes p = packet(1, 1, sender, 0, tagged(sender, 1));
        // Fed straight to the receiving method and not through the scripted transporter. The two
        // packets differ only in sender and tag, and both must come out unproven.
        rig.tunnel.onTunnelDataReceived(0, p.data(), static_cast<long>(p.size()));
    }
    ASSERT_EQ(rig.recorder.delivered.size(), 2u);
    for (const Delivery& d : rig.recorder.delivered) {
        EXPECT_FALSE(d.proven) << d.sender;
        EXPECT_EQ(d.path, 0 + FComSessionTunnel::ConnTunnel);
    }
}

TEST(TunnelPaths, CorruptStreams)
{
    struct Row {
        const char* name;
        Bytes bad;
    };
    Bytes badMagic = packet(1, 1, 2, 0, tagged(2, 1));
    // Each bad packet differs from a well-formed one in a single header field. The length is four
    // bytes from offset 4, lowest first, so setting byte 4 to 31 turns a length of 32 into one
    // below the header's own size.
    badMagic[0] = 0x93;
    Bytes badType = packet(5, 1, 2, 0, {});
    Bytes shortLength = packet(1, 1, 2, 0, {});
    shortLength[4] = 31;
    Bytes tooLong = packet(1, 1, 2, 0, {});
    const uint32_t over = FComGetTunnelPacketMaxLength() + 1;
    std::memcpy(tooLong.data() + 4, &over, 4);
    const std::vector<Row> rows = {
        {"wrong magic", badMagic}, {"unlisted type", badType}, {"length below 32", shortLength},
        {"length above the bound", tooLong}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // A forwarding client's stream: emptied, later bytes dropped.
            TestTunnel tunnel(Rig::quietTiming());
            Recorder recorder(tunnel);
            tunnel.setClientId(Own);
            tunnel.setDataForwarding(true);
            const Bytes good = packet(1, 1, 2, 0, tagged(2, 1));
            Bytes stream = row.bad;
            // A well-formed packet follows the bad one in the same arrival and comes again in the
            // next. Neither may be delivered: after a corrupt header there is no known packet
            // boundary in that sender's stream.
            stream.insert(stream.end(), good.begin(), good.end());
            tunnel.onSessionData(2, stream.data(), static_cast<long>(stream.size()));
            tunnel.onSessionData(2, good.data(), static_cast<long>(good.size()));
            EXPECT_TRUE(recorder.delivered.empty());
            // Another sender is not affected.
            const Bytes other = packet(1, 1, 3, 0, tagged(3, 1));
            tunnel.onSessionData(3, other.data(), static_cast<long>(other.size()));
            EXPECT_EQ(recorder.delivered.size(), 1u);
        }
        {
            // The transporter is disconnected.
            Rig rig;
            rig.feed->feed(row.bad);
            // Disconnecting finishes on the transporter's own threads, so the state is polled for
            // up to about five seconds before it is checked.
            for (int i = 0; i < 5000 && rig.feed->State() != FComTransporter::STATE_DISCONNECTED; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(rig.feed->State(), FComTransporter::STATE_DISCONNECTED);
            EXPECT_TRUE(rig.recorder.delivered.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Client-to-client encryption

TEST(TunnelEncryption, PayloadsSealedPerPacketAndOpenedByThePeer)
{
    Rig sender;
    sender.tunnel.setEncryptor(aes(true), aes(false));
    const Bytes payload = tagged(Own, 1, 300);
    sender.tunnel.sendData(0, 9, payload.data(), 300, FComSessionTunnel::Reliable);
    sender.tunnel.sendData(0, 9, payload.data(), 300, FComSessionTunnel::Reliable);
    const Bytes wire = sender.feed->takeSent();
    std::vector<Header> headers = headersOf(wire);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].encrypted, 1);
    // Each packet from the stream's first state: the same plain gives the same cipher.
    const size_t first = headers[0].length;
    // Compares the first packet's payload with the second's, which begins one whole packet and
    // another header further on. Equal bytes show that sealing the first packet left no state
    // behind for the second.
    EXPECT_TRUE(std::equal(wire.begin() + 32, wire.begin() + static_cast<long>(first), wire.begin() + static_cast<long>(first) + 32));
    // Looks for 32 of the filler bytes from the plain payload, beginning right after the tag.
    // Finding them anywhere on the wire would mean that the payload went out readable.
    EXPECT_EQ(std::search(wire.begin(), wire.end(), payload.begin() + 8, payload.begin() + 40), wire.end());

    Rig receiver;
    // The rig starts with the sender's own id, 1. Left like that, the tunnel would take the
    // packets for ones in its own name and deliver nothing.
    receiver.tunnel.setClientId(2);
    receiver.tunnel.setEncryptor(aes(true), aes(false));
    receiver.feed->feed(wire);
    ASSERT_EQ(receiver.recorder.delivered.size(), 2u);
    EXPECT_EQ(receiver.recorder.delivered[0].data, payload);
}

TEST(TunnelEncryption, PlainReliablePacketsRefusedFromATransporter)
{
    Rig rig;
    rig.tunnel.setEncryptor(aes(true), aes(false));
    rig.feed->feed(packet(1, 1, 2, 0, tagged(2, 1)));
    EXPECT_TRUE(rig.recorder.delivered.empty());
    // The refused packet must not advance the order. This is what lets a packet with the same id 1
    // be delivered below when it arrives by forwarding.
    EXPECT_EQ(rig.tunnel.LastReceivedId(2), 0);
    // Forwarded packets travel plain here (sealed as channel data) and pass.
    rig.tunnel.setDataForwarding(true);
    const Bytes forwarded = packet(1, 1, 2, 0, tagged(2, 1));
    rig.tunnel.onSessionData(2, forwarded.data(), static_cast<long>(forwarded.size()));
    EXPECT_EQ(rig.recorder.delivered.size(), 1u);
}

TEST(TunnelEncryption, EncryptedPacketWithoutDecryptorIsNeverDelivered)
{
    Rig rig;
    rig.feed->feed(packet(1, 1, 2, 0, tagged(2, 1, 32), 7, 1));
    EXPECT_TRUE(rig.recorder.delivered.empty());
    // The id counts as received although nothing was delivered, so the sender's order moves on and
    // packet 2 is not held back as a gap.
    EXPECT_EQ(rig.tunnel.LastReceivedId(2), 1);
    // The next arrival drops it as a duplicate and goes on.
    rig.feed->feed(packet(1, 2, 2, 0, tagged(2, 2)));
    ASSERT_EQ(rig.recorder.delivered.size(), 1u);
    EXPECT_EQ(tagOf(rig.recorder.delivered[0].data), std::make_pair(2, 2));
}

// ---------------------------------------------------------------------------
// Keep-alive

TEST(TunnelKeepAlive, EmptyPacketsWhileIdle)
{
    FComSessionTunnel::Timing timing;
    timing.keepAliveMs = 10;
    Rig rig(timing);
    // 64 bytes are two empty packets of 32 each, so the thread has repeated its send and not
    // merely made one at the start.
    ASSERT_TRUE(rig.feed->waitSent(64));
    for (const Header& h : rig.sent()) {
        EXPECT_EQ(h.type, 3u);
        EXPECT_EQ(h.packetId, 0);
        EXPECT_EQ(h.length, 32u);
    }
    EXPECT_EQ(rig.tunnel.LastPacketId(), 0);
}

}  // namespace
