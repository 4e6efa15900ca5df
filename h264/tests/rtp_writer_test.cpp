// The RTP writer: single NAL unit packets, STAP-A, MTAP24, FU-A and FU-B packets
// byte by byte, the size thresholds, the headers, collect mode's numbering at
// output, and every packet read back through the decoder's RTP reader.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CNALReader.h"
#include "CNALWriter_RTP.h"
#include "CParamCenter.h"
#include "H264BitWriter.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// The receiving end of a writer: init gets receive as a plain function pointer and the Sink's
// address as user, which the static function casts back. Packets are copied, so they outlast the
// writer's buffer. A null data pointer is recorded as an empty packet, and answer is what the
// writer is told about the sending.
struct Sink {
    std::vector<Bytes> packets;
    bool answer = true;
    static bool receive(void* user, const unsigned char* data, int length)
    {
        auto* s = static_cast<Sink*>(user);
        s->packets.emplace_back(data == nullptr ? Bytes{} : Bytes(data, data + length));
        return s->answer;
    }
};

// The unit the writer closes for a header byte and n - 2 fill bytes: header, fill,
// then the stop bit byte 0x80. Fill bytes are never zero, so emulation prevention
// leaves the unit as it is and it is n bytes long.
Bytes unitOf(uint8_t header, std::size_t n, uint8_t fill = 0x5A)
{
    Bytes u(n, fill);
    u[0] = header;
    // This comes last and needs n of at least 2. unitOf(0x65, 4) is 65 5A 5A 80, and a length of 2
    // leaves just the header and the stop byte.
    u[n - 1] = 0x80;
    return u;
}

// Produces through the writer the unit that unitOf describes: n - 2 fill bytes go in, and
// finishNALU closes the unit with the last byte. The two must stay in step, since tests compare
// what is read back with unitOf.
int writeUnit(CNALWriter& w, uint8_t header, std::size_t n, bool marker = false, unsigned timestamp = 0,
              uint8_t fill = 0x5A)
{
    w.startNALU(header);
    // Written as i + 2 < n because n - 2 would wrap around for an unsigned n below 2.
    for (std::size_t i = 0; i + 2 < n; ++i)
        w.putBits(8, fill);
    return w.finishNALU(false, marker, timestamp);
}

// The writer keeps using the sink's address after this returns, so the sink has to outlive it; the
// tests declare it first. With collect at 0 packets go out directly or through aggregation,
// otherwise units wait for outputNALUs.
std::unique_ptr<CNALWriter_RTP> makeWriter(int mode, int size, Sink& sink, int collect = 0, int maxNal = 70000)
{
    auto w = std::make_unique<CNALWriter_RTP>(mode, size);
    w->init(collect, maxNal, &Sink::receive, &sink);
    return w;
}

unsigned seqOf(const Bytes& p) { return (unsigned(p[2]) << 8) | p[3]; }
uint32_t u32(const Bytes& p, std::size_t at)
{
    // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}
// Reads the byte right after the 12-byte header, which holds because the writer's packets carry no
// CSRC entries (their first byte is 0x80). For a single packet this is the unit's own type,
// otherwise the packet type from 24 up.
int typeOf(const Bytes& p) { return p.at(12) & 0x1F; }
bool markerOf(const Bytes& p) { return (p[1] & 0x80) != 0; }

// The NAL units a sequence of packets carries, as the decoder's RTP reader sees them.
std::vector<Bytes> readBack(std::vector<Bytes> packets)
{
    // One reader takes the whole sequence, because fragments are joined across packets. The vector
    // is passed by value, so the sink's packets are not touched and can be examined afterwards.
    CParamCenter center;
    CNALReader_RTP reader;
    std::vector<Bytes> units;
    for (Bytes& p : packets) {
        const int code = codeOf([&] { reader.newPacket(p.data(), static_cast<unsigned>(p.size()), &center); });
        EXPECT_EQ(code, 0);
        for (SNALU* e = reader.queue().head(); e != nullptr; e = e->next)
            units.emplace_back(e->data, e->data + e->length);
        // The queue is emptied after its units were copied; otherwise the next round would collect
        // them a second time.
        reader.clearQueue();
    }
    return units;
}

} // namespace

TEST(RtpWriter, SizeThresholdsAt1400)
{
    struct Case {
        const char* name;
        int mode;
        std::size_t unit;
        std::vector<std::size_t> packetSizes;  // what one unit (then a flush) sends
        int type;                              // of the first packet: 1 single, 24, 27, 28, 29
    };
    // The sizes follow from the headers. A single packet adds 12 bytes, so 1388 just fits.
    // Fragments leave out the unit's header byte and add 14 bytes, so 1389 gives 1388 bytes to
    // carry: 1386 and 2. An MTAP24 with one unit adds 21 bytes, so 1379 fills 1400 exactly. The
    // first FU-B also holds a two-byte DON, which leaves 1384 and then 4.
    const Case cases[] = {
        {"mode 1, 1388 bytes: one single packet of 1400", 1, 1388, {1400}, 1},
        {"mode 1, 1389 bytes: FU-A of 1386 payload bytes", 1, 1389, {1400, 14 + 2}, 28},
        {"mode 1, 1380 bytes: single, too large to aggregate", 1, 1380, {1392}, 1},
        {"mode 1, 1379 bytes: aggregated", 1, 1379, {12 + 1 + 2 + 1379}, 24},
        {"mode 2, 1379 bytes: aggregated", 2, 1379, {12 + 3 + 6 + 1379}, 27},
        {"mode 2, 1389 bytes: FU-B, first fragment 1384 payload bytes", 2, 1389, {1400, 14 + 4}, 29},
        {"mode 0, 1388 bytes: single", 0, 1388, {1400}, 1},
        {"mode 0, 10 bytes: single, never aggregated", 0, 10, {22}, 1},
        {"mode 0, 4000 bytes: FU-A", 0, 4000, {1400, 1400, 14 + 3999 - 2 * 1386}, 28},
    };
    for (const Case& c : cases) {
        Sink sink;
        auto w = makeWriter(c.mode, 1400, sink);
        // The result is the unit's length plus one RTP header, whether the unit was sent whole,
        // held for aggregation or cut into several packets.
        EXPECT_EQ(writeUnit(*w, 0x65, c.unit), static_cast<int>(c.unit + 12)) << c.name;
        EXPECT_EQ(w->flush(), 0) << c.name;
        std::vector<std::size_t> sizes;
        for (const Bytes& p : sink.packets)
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, c.packetSizes) << c.name;
        ASSERT_FALSE(sink.packets.empty()) << c.name;
        // A single packet shows the unit's own type, here 5 from the header 0x65, which the table
        // writes as 1.
        EXPECT_EQ(typeOf(sink.packets[0]) == 5 ? 1 : typeOf(sink.packets[0]), c.type) << c.name;
        EXPECT_EQ(readBack(sink.packets), std::vector<Bytes>{unitOf(0x65, c.unit)}) << c.name;
    }
}

TEST(RtpWriter, FragmentsByteByByte)
{
    // 60 bytes at a maximum of 32: FU payloads of 18 bytes from the unit's second byte.
    Sink sink;
    auto w = makeWriter(1, 32, sink);
    writeUnit(*w, 0x41, 60, true, 7);
    const Bytes u = unitOf(0x41, 60);
    ASSERT_EQ(sink.packets.size(), 4u);  // 59 bytes: 18 + 18 + 18 + 5
    for (std::size_t i = 0; i < 4; ++i) {
        const Bytes& p = sink.packets[i];
        // The indicator takes the upper three bits of the unit's header: 0x41 & 0xE0 is 0x40, and
        // with type 28 that makes 0x5C.
        EXPECT_EQ(p[12], 0x40 | 28) << "FU indicator keeps F and NRI";
        const int se = (i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0);
        // The FU header carries the unit's type 1 beside the start and end bits, so the four
        // packets show 0x81, 0x01, 0x01 and 0x41.
        EXPECT_EQ(p[13], se | 1) << i;
        EXPECT_TRUE(markerOf(p)) << "the unit's marker is on every fragment";
        EXPECT_EQ(u32(p, 4), 7u);
        // Payloads start at offsets 1, 19, 37 and 55. Byte 0 is not sent as payload, because the
        // receiver rebuilds it from the indicator and the FU header.
        const std::size_t from = 1 + 18 * i;
        const std::size_t n = i == 3 ? 5 : 18;
        EXPECT_EQ(Bytes(p.begin() + 14, p.end()), Bytes(u.begin() + long(from), u.begin() + long(from + n))) << i;
    }

    // Mode 2: FU-B; the first fragment carries the unit's DON and 16 payload bytes.
    Sink sinkB;
    auto b = makeWriter(2, 32, sinkB);
    writeUnit(*b, 0x41, 10);  // aggregated: DON 0
    writeUnit(*b, 0x41, 40);  // DON 1, fragmented after the flush
    // The pending aggregation packet has to leave before the fragments, or the units would arrive
    // out of order. The 39 bytes after the header then take three packets: 16, 18 and 5.
    ASSERT_EQ(sinkB.packets.size(), 4u);
    EXPECT_EQ(typeOf(sinkB.packets[0]), 27);
    const Bytes& first = sinkB.packets[1];
    EXPECT_EQ(first[12], 0x40 | 29);
    EXPECT_EQ(first[13], 0x80 | 1);
    EXPECT_EQ(first[14], 0);
    EXPECT_EQ(first[15], 1) << "DON of the fragmented unit";
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(sinkB.packets[2][12], 0x40 | 29);
    EXPECT_EQ(sinkB.packets[2][13], 1) << "no DON after the first fragment";
    EXPECT_EQ(sinkB.packets[3][13], 0x40 | 1);
    EXPECT_EQ(sinkB.packets[3].size(), 14u + 39 - 16 - 18);
    EXPECT_EQ(readBack(sinkB.packets), (std::vector<Bytes>{unitOf(0x41, 10), unitOf(0x41, 40)}));
}

TEST(RtpWriter, StapAFillsWhileUnitsFitAndRaisesNalRefIdc)
{
    Sink sink;
    auto w = makeWriter(1, 1400, sink);
    // Four units of 400: three fit (13 + 3 x 402 = 1219), the fourth starts a new packet.
    const uint8_t headers[] = {0x01, 0x61, 0x21, 0x01};
    // A fourth unit would need 13 + 4 x 402 = 1621 bytes, so it closes the packet and waits in a
    // new one until the flush.
    for (uint8_t h : headers)
        writeUnit(*w, h, 400, false, 3600);
    ASSERT_EQ(sink.packets.size(), 1u) << "the first packet left when the fourth unit did not fit";
    w->flush();
    ASSERT_EQ(sink.packets.size(), 2u);
    const Bytes& p = sink.packets[0];
    EXPECT_EQ(p.size(), 13u + 3 * 402);
    // The units bring nal_ref_idc 0, 3 and 1; the packet's header takes the 3, giving 0x78.
    EXPECT_EQ(p[12], 0x60 | 24) << "nal_ref_idc raised to the highest unit's";
    EXPECT_EQ(p[13], 400 >> 8);
    EXPECT_EQ(p[14], 400 & 0xFF);
    EXPECT_EQ(Bytes(p.begin() + 15, p.begin() + 415), unitOf(0x01, 400));
    EXPECT_EQ(sink.packets[1][12], 24) << "nal_ref_idc 0 stays 0";
    EXPECT_EQ(seqOf(sink.packets[1]), seqOf(sink.packets[0]) + 1);
    EXPECT_EQ(w->flush(), 0);
    EXPECT_EQ(sink.packets.size(), 2u) << "nothing pending after a flush";

    // Another timestamp closes the packet; the marker of any unit is the packet's.
    Sink s2;
    auto m = makeWriter(1, 1400, s2);
    writeUnit(*m, 0x67, 20, false, 0);
    // An STAP-A has a single timestamp for its units, so the unit at 3000 cannot join the one at
    // 0, although there is plenty of room.
    writeUnit(*m, 0x41, 20, false, 3000);
    writeUnit(*m, 0x41, 20, true, 3000);
    m->flush();
    ASSERT_EQ(s2.packets.size(), 2u);
    EXPECT_EQ(s2.packets[0].size(), 13u + 22);
    EXPECT_EQ(u32(s2.packets[0], 4), 0u);
    EXPECT_FALSE(markerOf(s2.packets[0]));
    EXPECT_EQ(s2.packets[1].size(), 13u + 44);
    EXPECT_EQ(u32(s2.packets[1], 4), 3000u);
    EXPECT_TRUE(markerOf(s2.packets[1]));
}

TEST(RtpWriter, Mtap24DonAndTimestampOffsets)
{
    Sink sink;
    auto w = makeWriter(2, 1400, sink);
    // This unit is too large to aggregate but still uses up DON 0 and leaves as two packets. The
    // MTAP is therefore the third packet, and its DONB of 1 cannot be confused with a field left
    // at zero.
    writeUnit(*w, 0x41, 1389, false, 100);  // DON 0, FU-B
    writeUnit(*w, 0x21, 30, false, 100);    // DON 1: starts the MTAP, DONB 1
    writeUnit(*w, 0x01, 40, false, 3100);   // DON 2, offset 3000
    // 69900 is 0x01110C, more than 16 bits hold, so the highest of the three offset bytes is
    // tested too.
    writeUnit(*w, 0x61, 50, true, 70000);   // DON 3, offset 69900
    w->flush();
    ASSERT_EQ(sink.packets.size(), 3u);
    const Bytes& p = sink.packets[2];
    EXPECT_EQ(p[12], 0x60 | 27);
    EXPECT_EQ(p[13], 0);
    EXPECT_EQ(p[14], 1) << "DONB";
    EXPECT_TRUE(markerOf(p));
    EXPECT_EQ(u32(p, 4), 100u) << "the first unit's timestamp";
    struct Unit {
        std::size_t size;
        int dond;
        uint32_t offset;
    };
    const Unit units[] = {{30, 0, 0}, {40, 1, 3000}, {50, 2, 69900}};
    // The units start after the 12-byte header, the type byte and the two bytes of DONB. Each has
    // 6 bytes in front: size, DOND and a 24-bit offset. So at runs 15, 51, 97 and ends at 153, the
    // packet's size.
    std::size_t at = 15;
    for (const Unit& u : units) {
        ASSERT_LE(at + 6, p.size());
        EXPECT_EQ((std::size_t(p[at]) << 8) | p[at + 1], u.size);
        EXPECT_EQ(p[at + 2], u.dond);
        EXPECT_EQ((uint32_t(p[at + 3]) << 16) | (uint32_t(p[at + 4]) << 8) | p[at + 5], u.offset);
        at += 6 + u.size;
    }
    EXPECT_EQ(at, p.size());
    EXPECT_EQ(w->don(), 4);
    EXPECT_EQ(readBack(sink.packets), (std::vector<Bytes>{unitOf(0x41, 1389), unitOf(0x21, 30), unitOf(0x01, 40),
                                                          unitOf(0x61, 50)}));
}

// DOND has 8 bits: a packet never holds a unit 256 or more after its DONB, so the
// DON a receiver computes is each unit's own.
TEST(RtpWriter, Mtap24NeverWrapsDond)
{
    Sink sink;
    // The size limit plays no part here: 600 units at 14 bytes each come to 8400 bytes, far below
    // 65535. What splits them is DOND, which allows at most 256 units in a packet, so 600 units
    // need three.
    auto w = makeWriter(2, 65535, sink);
    for (int i = 0; i < 600; ++i)
        writeUnit(*w, 0x41, 8);
    w->flush();
    int expected = 0;
    for (const Bytes& p : sink.packets) {
        ASSERT_EQ(typeOf(p), 27);
        const int donb = (p[13] << 8) | p[14];
        // The running count goes on across packets, so a lost, repeated or reordered DON shows at
        // the first unit concerned.
        for (std::size_t at = 15; at < p.size(); at += 6 + 8)
            EXPECT_EQ(donb + p[at + 2], expected++);
    }
    EXPECT_EQ(expected, 600);
    EXPECT_EQ(sink.packets.size(), 3u);
}

TEST(RtpWriter, HeaderFields)
{
    Sink sink;
    auto w = makeWriter(0, 1400, sink);
    w->setPInf(0xFFFE);
    writeUnit(*w, 0x67, 10, false, 0xDEADBEEF);
    writeUnit(*w, 0x65, 10, true, 0xDEADBEEF);
    // The 2999 bytes after the header make three fragments of 1386, 1386 and 227, which with the
    // two single packets gives the five expected below.
    writeUnit(*w, 0x41, 3000, true, 3600);
    Sink other;
    auto w2 = makeWriter(0, 1400, other);
    writeUnit(*w2, 0x67, 10);
    ASSERT_EQ(sink.packets.size(), 5u);
    const unsigned seqs[] = {0xFFFE, 0xFFFF, 0, 1, 2};
    for (std::size_t i = 0; i < sink.packets.size(); ++i) {
        const Bytes& p = sink.packets[i];
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, 105);
        EXPECT_EQ(markerOf(p), i > 0) << i;
        EXPECT_EQ(seqOf(p), seqs[i]) << "16-bit numbers wrap";
        EXPECT_EQ(u32(p, 4), i < 2 ? 0xDEADBEEFu : 3600u);
        EXPECT_EQ(u32(p, 8), w->ssrc()) << "one SSRC per writer";
    }
    EXPECT_EQ(u32(other.packets.at(0), 8), w2->ssrc());
    EXPECT_NE(w->ssrc(), w2->ssrc()) << "each writer draws its own";
    unsigned short seq = 0;
    // The first argument is 0 and nothing was collected, so the call just stores the number after
    // the last packet's 2.
    w->outputNALUs(0, &seq);
    EXPECT_EQ(seq, 3) << "a direct writer reports its next number";
    // The dummy reaches the callback without bytes, which the sink records as an empty entry.
    w->writeDummyPacket();
    EXPECT_TRUE(sink.packets.back().empty());
}

TEST(RtpWriter, CollectModeNumbersAtOutputAndKeepsEachUnitsDon)
{
    for (int mode : {0, 1, 2}) {
        Sink sink;
        auto w = makeWriter(mode, 200, sink, 3);
        w->setPInf(0);
        writeUnit(*w, 0x41, 50, false, 9);
        writeUnit(*w, 0x41, 10, false, 9);
        // The 499 bytes after the header split into 186, 186 and 127, or 184, 186 and 129 in mode
        // 2, where the first fragment also carries the DON.
        writeUnit(*w, 0x41, 500, true, 9);  // DON 2: fragmented at output
        EXPECT_TRUE(sink.packets.empty()) << "collected until output";
        EXPECT_EQ(w->flush(), 0);
        EXPECT_TRUE(sink.packets.empty()) << "a collecting writer never aggregates";
        // At output the writer's count is 3 already: the fragment carries the unit's 2.
        unsigned short seq = 0x1234;
        // seq goes in as the first packet's number and comes back as the next free one: five
        // packets take it from 0x1234 to 0x1239. The 0 given to setPInf does not appear in the
        // packets.
        w->outputNALUs(3, &seq);
        const std::size_t fragments = 3;  // 499 bytes: 186 (184 for FU-B) + 186 + the rest
        ASSERT_EQ(sink.packets.size(), 2 + fragments) << mode;
        for (std::size_t i = 0; i < sink.packets.size(); ++i) {
            const Bytes& p = sink.packets[i];
            EXPECT_EQ(seqOf(p), 0x1234 + i) << mode;
            EXPECT_LE(p.size(), 200u);
            EXPECT_EQ(u32(p, 4), 9u);
            EXPECT_EQ(u32(p, 8), w->ssrc());
            EXPECT_EQ(markerOf(p), i >= 2) << mode << " " << i;
        }
        EXPECT_EQ(seq, 0x1234 + sink.packets.size());
        EXPECT_EQ(typeOf(sink.packets[0]), 1);
        EXPECT_EQ(typeOf(sink.packets[2]), mode == 2 ? 29 : 28);
        if (mode == 2) {
            EXPECT_EQ((sink.packets[2][14] << 8) | sink.packets[2][15], 2);
        }
        EXPECT_EQ(readBack(sink.packets),
                  (std::vector<Bytes>{unitOf(0x41, 50), unitOf(0x41, 10), unitOf(0x41, 500)}));

        // Elements are reused: a second round sends only its own units.
        sink.packets.clear();
        writeUnit(*w, 0x01, 20, true, 12);
        seq = 7;
        w->outputNALUs(3, &seq);
        ASSERT_EQ(sink.packets.size(), 1u);
        EXPECT_EQ(seqOf(sink.packets[0]), 7u);
        EXPECT_EQ(Bytes(sink.packets[0].begin() + 12, sink.packets[0].end()), unitOf(0x01, 20));
    }
}

TEST(RtpWriter, EmulationPreventionBeforePacketising)
{
    // A unit of zeros grows by half; the packets carry the protected bytes and the
    // reader gives back the unit.
    Sink sink;
    auto w = makeWriter(1, 100, sink);
    // The 298 zeros get a 0x03 after every second one while another zero follows, 148 in all, so
    // the protected unit has 448 bytes and the call returns 460.
    const int n = writeUnit(*w, 0x41, 300, false, 0, 0x00);
    Bytes u = unitOf(0x41, 300, 0x00);
    const Bytes prot = addEmulationPrevention(u);
    EXPECT_EQ(n, static_cast<int>(prot.size() + 12));
    for (const Bytes& p : sink.packets)
        EXPECT_LE(p.size(), 100u);
    EXPECT_EQ(readBack(sink.packets), std::vector<Bytes>{u});
}

TEST(RtpWriter, FailedCallbackGives0x20000FromFlush)
{
    Sink sink;
    sink.answer = false;
    auto w = makeWriter(1, 1400, sink);
    // The small unit is merely held for aggregation, so the refusal by the callback can first show
    // in the flush.
    writeUnit(*w, 0x41, 20);
    EXPECT_EQ(w->flush(), CNALWriter_RTP::kSendFailed);
    EXPECT_EQ(w->flush(), 0) << "the packet went, nothing is pending";
    sink.answer = true;
    writeUnit(*w, 0x41, 20);
    EXPECT_EQ(w->flush(), 0);
}

TEST(RtpWriter, RefusesModeAndSizeOutOfRange)
{
    const struct {
        int mode, size;
    } bad[] = {{3, 1400}, {-1, 1400}, {1, 31}, {1, 65536}, {0, 0}};
    // The pairs 31 and 65536 lie just outside the accepted sizes; 32 and 65535 in the next loop
    // are the limits themselves.
    for (const auto& b : bad)
        EXPECT_EQ(codeOf([&] { CNALWriter_RTP w(b.mode, b.size); }), err::InvalidConfig) << b.mode << " " << b.size;
    for (const auto& ok : {std::pair{0, 32}, std::pair{2, 65535}})
        EXPECT_EQ(codeOf([&] { CNALWriter_RTP w(ok.first, ok.second); }), 0);
    Sink sink;
    CNALWriter_RTP w(1, 1400);
    EXPECT_EQ(codeOf([&] { w.init(0, 0, &Sink::receive, &sink); }), err::InvalidConfig);
    EXPECT_EQ(codeOf([&] { w.init(0, 1250, nullptr, &sink); }), err::InvalidConfig);
}

// Random units of every size class, in every mode and at small and usual packet
// sizes: no packet beyond the maximum, consecutive numbers, and the reader gets the
// units back in order.
TEST(RtpWriter, RandomUnitsRoundTripThroughTheReader)
{
    std::mt19937 rng(21);
    for (int mode : {0, 1, 2}) {
        for (int size : {32, 100, 1400}) {
            Sink sink;
            auto w = makeWriter(mode, size, sink);
            // Numbering starts anywhere in 16 bits, so it may wrap within a run; the check below
            // masks with 0xFFFF for that reason.
            w->setPInf(static_cast<unsigned short>(rng()));
            std::vector<Bytes> expected;
            for (int i = 0; i < 200; ++i) {
                // The length is at least 2, the shortest unit that unitOf can build. One unit in
                // five may reach 701 bytes, the others stop at 61, so single, aggregated and
                // fragmented packets mix.
                const std::size_t n = 2 + rng() % (i % 5 == 0 ? 700 : 60);
                const unsigned nri = rng() % 4;
                const uint8_t header = static_cast<uint8_t>((nri << 5) | (rng() % 2 ? 1 : 5));
                // About a third of the units are filled with zeros, which makes emulation
                // prevention change their length before they are packetised.
                const uint8_t fill = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 255);
                // Seven units form a picture with one timestamp, and the seventh has the marker.
                // The 200 units end with an unfinished picture of four, which the flush after the
                // loop sends.
                writeUnit(*w, header, n, i % 7 == 6, 3000u * static_cast<unsigned>(i / 7), fill);
                expected.push_back(unitOf(header, n, fill));
                if (i % 7 == 6)
                    w->flush();  // end of a picture
            }
            w->flush();
            for (std::size_t i = 0; i < sink.packets.size(); ++i) {
                ASSERT_LE(sink.packets[i].size(), static_cast<std::size_t>(size)) << mode << " " << size;
                if (i > 0) {
                    ASSERT_EQ(seqOf(sink.packets[i]), (seqOf(sink.packets[i - 1]) + 1) & 0xFFFF);
                }
                if (mode == 0) {
                    ASSERT_TRUE(typeOf(sink.packets[i]) < 24 || typeOf(sink.packets[i]) == 28);
                }
            }
            EXPECT_EQ(readBack(sink.packets), expected) << "mode " << mode << " size " << size;
        }
    }
}
