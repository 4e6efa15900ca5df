// NAL unit readers of the three framings, the NAL unit queue and the bit reader.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264BitWriter.h"
#include "H264Exception.h"
#include "H264ParamSetWriter.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// Packs a string of '0' and '1' characters into bytes through the test kit's bit writer, so a test
// can spell out a code bit by bit.
Bytes bitsToBytes(const std::string& pattern)
{
    H264BitWriter w;
    w.bits(pattern);
    return w.bytes();
}

// A reader positioned on a NAL unit whose header byte is followed by the given bits.
struct BitFixture {
    // The bytes land in a member instead of a temporary, and because data is declared before
    // reader it is also destroyed after it. The reader's input therefore exists for as long as the
    // reader does.
    explicit BitFixture(const std::string& pattern)
    {
        startOnSlice(reader, data, bitsToBytes(pattern));
    }
    Bytes data;
    CNALReader reader;
};

// Walks the linked list from the head and copies each unit's bytes. Nothing is popped, so a test
// can call this and still extract the same units afterwards.
std::vector<Bytes> queued(CNALReader& r)
{
    std::vector<Bytes> out;
    for (SNALU* e = r.queue().head(); e != nullptr; e = e->next)
        out.emplace_back(e->data, e->data + e->length);
    return out;
}

const Bytes kSlice = {0x65, 0x88, 0x84, 0x00, 0x33, 0x80};

} // namespace

// ---------------------------------------------------------------- bit reader

TEST(BitReader, ExpGolombCodes)
{
    struct Case {
        const char* bits;
        uint32_t ue;
        int32_t se;
    };
    // A code with n leading zeros has the value 2^n - 1 plus its n-bit suffix. For 00111 that is 3
    // + 3 = 6. se() maps the same number to a signed one: odd values k become (k + 1) / 2 and even
    // ones -k / 2, so 6 gives -3 and 7 gives 4.
    const Case cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00111", 6, -3},
        {"0001000", 7, 4},
        {"000000011111111", 254, -127},
        {"0000000000000000" "1" "0000000000000000", 65535, 32768},
    };
    for (const Case& c : cases) {
        // The extra 1 bit behind the code is what u(1) must find, which ties the test to the
        // number of bits consumed as well as to the value.
        BitFixture a(std::string(c.bits) + "1");
        EXPECT_EQ(a.reader.ue(), c.ue) << c.bits;
        EXPECT_EQ(a.reader.u(1), 1u) << "position after " << c.bits;
        // se() needs its own fixture because ue() has already moved the first reader past the
        // code.
        BitFixture b(std::string(c.bits) + "1");
        EXPECT_EQ(b.reader.se(), c.se) << c.bits;
    }
}

TEST(BitReader, FixedFieldsAcrossWordBoundaries)
{
    // 24 bits remain in the first word behind the header: fields straddle it.
    H264BitWriter w;
    // After the 20-bit field 4 bits of the first word are left, so the 9-bit field takes 4 bits
    // there and 5 from the next word. The 32-bit field then takes the remaining 27 bits and 5 more
    // from the third word.
    w.u(20, 0xABCDE).u(9, 0x1F3).u(32, 0xDEADBEEF).u(7, 0x55).u(1, 1);
    const Bytes nal = nalUnit(0, 1, w.bytes());
    CNALReader r;
    r.startNALU(nal.data(), nal.size());
    EXPECT_EQ(r.u(20), 0xABCDEu);
    EXPECT_EQ(r.u(9), 0x1F3u);
    EXPECT_EQ(r.u(32), 0xDEADBEEFu);
    EXPECT_EQ(r.u(7), 0x55u);
    // The position counts from the start of the unit, header byte included: 8 + 20 + 9 + 32 + 7 =
    // 76.
    EXPECT_EQ(r.bitPosition(), 8u + 20 + 9 + 32 + 7);
}

TEST(BitReader, LeadingZerosCountedAcrossWords)
{
    // Prefixes start at every offset so that they cross the 32-bit fetches.
    for (int offset = 0; offset < 40; ++offset) {
        // 31 is the longest prefix ue() accepts. Its value here is 2^31 - 1 + 2^31 - 4 =
        // 4294967291, which still fits in 32 bits; the expected value is computed in 64 bits.
        for (int zeros : {0, 5, 17, 30, 31}) {
            H264BitWriter w;
            w.u(offset, 0);
            // Suffixes of more than 3 bits are all ones minus 3, so their low bits are mixed and a
            // shifted read changes the value. With 5 zeros the suffix is 31 - 3 = 28 and the
            // code's value is 31 + 28 = 59.
            w.u(zeros, 0).u(1, 1).u(zeros, (uint64_t(1) << zeros) - 1 - (zeros > 3 ? 3 : 0));
            w.u(8, 0xFF);
            const Bytes nal = nalUnit(0, 1, w.bytes());
            CNALReader r;
            r.startNALU(nal.data(), nal.size());
            if (offset)
                r.u(offset);
            const uint64_t expect = (uint64_t(1) << zeros) - 1 + (uint64_t(1) << zeros) - 1 - (zeros > 3 ? 3 : 0);
            EXPECT_EQ(r.ue(), expect) << "offset " << offset << " zeros " << zeros;
            // Eight ones behind the code show that the whole suffix was consumed and nothing
            // beyond it.
            EXPECT_EQ(r.u(8), 0xFFu);
        }
    }
}

// Marks the border between the longest legal code and the first refused one. 31 zeros with an
// all-ones suffix give 2^31 - 1 + 0x7FFFFFFF = 0xFFFFFFFE; one more zero must raise the error in
// both ue() and se().
TEST(BitReader, ThirtyTwoLeadingZerosAreASyntaxError)
{
    H264BitWriter ok;
    ok.u(31, 0).u(1, 1).u(31, 0x7FFFFFFF).u(8, 0x80);
    Bytes nal = nalUnit(0, 1, ok.bytes());
    CNALReader r;
    r.startNALU(nal.data(), nal.size());
    EXPECT_EQ(r.ue(), 0xFFFFFFFEu);

    H264BitWriter bad;
    bad.u(32, 0).u(1, 1).u(32, 0).u(8, 0x80);
    nal = nalUnit(0, 1, bad.bytes());
    r.startNALU(nal.data(), nal.size());
    EXPECT_EQ(codeOf([&] { r.ue(); }), err::Syntax);
    // Starting the same unit again puts the reader back behind the header, so se() meets the full
    // run of zeros and not whatever position the failed ue() left.
    r.startNALU(nal.data(), nal.size());
    EXPECT_EQ(codeOf([&] { r.se(); }), err::Syntax);
}

TEST(BitReader, ReadingPastTheUnitIsASyntaxError)
{
    const Bytes nal = {0x65, 0x12, 0x34, 0x56, 0x78, 0x9A};
    CNALReader r;
    r.startNALU(nal.data(), nal.size());
    // Header and 24 bits use up the first 32-bit word. The second word has just two real bytes,
    // 0x78 and 0x9A, so the next reads test a partly filled last word.
    r.u(24);
    EXPECT_EQ(r.u(16), 0x789Au);            // the last real bytes
    EXPECT_EQ(codeOf([&] { r.u(32); }), err::Syntax);
    // A fresh start separates the ue() check from the failed u(32) before it.
    r.startNALU(nal.data(), nal.size());
    r.u(24);
    r.u(16);
    EXPECT_EQ(codeOf([&] { r.ue(); }), err::Syntax);  // only zero padding remains
}

// moreData() has to tell payload from the closing stop bit, which is the last 1 bit of the unit.
// The answer therefore depends on the read position within the last byte and not just on whether
// bytes are left.
TEST(BitReader, MoreRbspData)
{
    struct Case {
        const char* name;
        Bytes rbsp;
        int bitsRead;  // after the header
        bool more;
    };
    // 0xC0 is 1100 0000: at its start one payload bit precedes the stop bit, after one bit just
    // the stop bit and zeros remain. 0x9B is 1001 1011, so in the five-byte unit the stop bit is
    // bit 39 counted from 0; with 38 bits read one payload bit is still ahead.
    const Case cases[] = {
        {"last byte 0x80 at its start", {0x80}, 0, false},
        {"last byte 0xC0 at its start", {0xC0}, 0, true},
        {"last byte 0xC0 after one bit", {0xC0}, 1, false},
        {"data byte then 0x80", {0x12, 0x80}, 0, true},
        {"data byte read, then 0x80", {0x12, 0x80}, 8, false},
        {"stop bit inside a data byte", {0x12, 0x34, 0x56, 0x78, 0x9B}, 39, false},
        {"one bit before that stop bit", {0x12, 0x34, 0x56, 0x78, 0x9B}, 38, true},
    };
    for (const Case& c : cases) {
        const Bytes nal = nalUnit(0, 1, c.rbsp);
        CNALReader r;
        r.startNALU(nal.data(), nal.size());
        // Reading bit by bit brings the reader to the wanted position through the ordinary path,
        // including the step into the second word for the 38 and 39 bit cases.
        for (int i = 0; i < c.bitsRead; ++i)
            r.u(1);
        EXPECT_EQ(r.moreData(), c.more) << c.name;
    }
}

TEST(BitReader, RemoveEmulationPrevention)
{
    struct Case {
        Bytes in;
        Bytes out;
    };
    // A 03 goes when at least two zeros stand directly before it, also at the very end of the
    // data. Dropping it restarts the zero count: in 00 00 03 03 the second 03 stays. In 00 03 00
    // 03 no two zeros are adjacent, so nothing is removed.
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
        {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},
        {{0x01, 0x00, 0x00, 0x03}, {0x01, 0x00, 0x00}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Bytes buf = c.in;
        // Source and destination are the same buffer, which works as the output never gets ahead
        // of the input. The return value is the new length; bytes behind it are leftovers and are
        // not compared.
        const unsigned n = CNALReader::removeEmulationPrevention(buf.data(), buf.data(), static_cast<unsigned>(buf.size()));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.out);
    }
}

// ---------------------------------------------------------------- queue

TEST(NALUContainer, AscendingKeysReplaceAndLookup)
{
    // With true the container keeps its own copies of the bytes, which the pointer comparison
    // further down confirms.
    CNALUContainer store(true);
    const unsigned char a[] = {1, 2, 3, 4, 5};
    const unsigned char b[] = {6};
    const unsigned char c[] = {7, 8};
    store.addAscending(a, 5, 7);
    store.addAscending(b, 1, 2);
    store.addAscending(c, 2, 30);
    // Keys arrive as 7, 2, 30, 7. The list must come out sorted, and the repeated 7 must replace
    // the five-byte entry with the two-byte one instead of adding a fourth element.
    store.addAscending(c, 2, 7);  // replaces key 7
    std::vector<int> keys;
    for (SNALU* e = store.head(); e != nullptr; e = e->next)
        keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<int>{2, 7, 30}));
    ASSERT_NE(store.getNALU(7), nullptr);
    EXPECT_EQ(store.getNALU(7)->length, 2);
    EXPECT_EQ(store.getNALU(7)->data[1], 8);
    EXPECT_NE(store.getNALU(7)->data, c);  // owning: a copy
    // Two kinds of miss: 3 lies between the stored keys 2 and 7, while 31 lies beyond the last
    // one, where the search runs off the end of the list.
    EXPECT_EQ(store.getNALU(3), nullptr);
    EXPECT_EQ(store.getNALU(31), nullptr);
    // Copies are padded with zeros to a multiple of 4 bytes.
    EXPECT_EQ(store.getNALU(7)->data[2], 0);
    EXPECT_EQ(store.getNALU(7)->data[3], 0);

    // 31 is larger than every stored key, so this takes the append path; the new element must be
    // the last in the chain.
    store.addAscending(b, 1, 31);
    SNALU* tailCheck = store.getNALU(31);
    ASSERT_NE(tailCheck, nullptr);
    EXPECT_EQ(tailCheck->next, nullptr);
}

TEST(NALUContainer, QueueOrderAndPop)
{
    // With false the container refers to the caller's bytes and does not copy them: the last check
    // finds x itself as the data pointer. The array must therefore outlive the queued elements.
    CNALUContainer q(false);
    unsigned char x[3] = {1, 2, 3};
    q.add2End(x, 1);
    q.add2End(x + 1, 1);
    q.add2Beginning(x + 2, 1);
    std::vector<int> order;
    // pop() hands over the head element and returns null once the queue is empty, which ends the
    // loop. An element taken out this way is given back with deleteNALU() after its last use.
    while (SNALU* e = q.pop()) {
        order.push_back(e->data[0]);
        // Entries added by position, not by key, carry the key -1.
        EXPECT_EQ(e->key, -1);
        q.deleteNALU(e);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(q.pop(), nullptr);
    q.add2End(x, 1);  // tail reset after emptying
    EXPECT_EQ(q.head()->data, x);
}

// ---------------------------------------------------------------- plain and Annex B

TEST(NALReader, PlainPacketKeepsEmulationBytes)
{
    // 0x41 is 0 10 00001 in binary, hence nal_ref_idc 2 and nal_unit_type 1. The sequence 00 00 03
    // must survive, because in plain framing the bytes are taken as already free of emulation
    // prevention.
    Bytes pkt = {0x41, 0x00, 0x00, 0x03, 0x01, 0x80};
    CParamCenter pc;
    CNALReader r;
    r.newPacket(pkt.data(), static_cast<unsigned>(pkt.size()), &pc);
    // extractOneNALU() positions the reader on the head unit but leaves it in the queue, as the
    // next comparison shows. popNALU() is what removes it, and without that call the same unit
    // would remain at the head.
    ASSERT_TRUE(r.extractOneNALU());
    EXPECT_EQ(r.nal_unit_type, 1);
    EXPECT_EQ(r.nal_ref_idc, 2);
    EXPECT_EQ(queued(r), (std::vector<Bytes>{pkt}));
    r.popNALU();
    EXPECT_FALSE(r.extractOneNALU());
}

TEST(NALReader, TrailingZerosAreDropped)
{
    CParamCenter pc;
    Bytes plain = {0x41, 0x9A, 0x80, 0x00, 0x00};
    CNALReader r;
    r.newPacket(plain.data(), static_cast<unsigned>(plain.size()), &pc);
    EXPECT_EQ(queued(r), (std::vector<Bytes>{{0x41, 0x9A, 0x80}}));
    ASSERT_TRUE(r.extractOneNALU());
    // After the trim the unit is 41 9A 80. One bit into 0x9A there is payload left; after the
    // other seven bits the reader stands on 0x80, which is just the stop bit.
    r.u(1);
    EXPECT_TRUE(r.moreData());
    r.u(7);
    EXPECT_FALSE(r.moreData());

    // A PPS whose optional tail would be misread if its zero bytes stayed.
    PpsFields f;
    Bytes pps = makePPS(f);
    const std::size_t realLength = pps.size();
    Bytes packet = annexB(pps);
    packet.insert(packet.end(), {0x00, 0x00});
    CNALReader_AnnexB ab;
    ab.newPacket(packet.data(), static_cast<unsigned>(packet.size()), &pc);
    // The PPS ends up in the parameter centre and not in the queue, so its trimmed length is
    // checked there.
    ASSERT_NE(pc.getPPS(0), nullptr);
    EXPECT_EQ(pc.getPPS(0)->length, static_cast<int>(realLength));
}

TEST(NALReader, EmptyUnitsAreSyntaxErrors)
{
    CParamCenter pc;
    struct Case {
        const char* name;
        std::unique_ptr<CNALReader> reader;
        Bytes packet;
    };
    std::vector<Case> cases;
    // The cases are added one at a time because the elements of an initializer list are const and
    // a unique_ptr cannot be moved out of them.
    cases.push_back({"plain, empty", std::make_unique<CNALReader>(), {}});
    cases.push_back({"annex b, 4-byte start code only", std::make_unique<CNALReader_AnnexB>(), {0, 0, 0, 1}});
    cases.push_back({"annex b, 3-byte start code only", std::make_unique<CNALReader_AnnexB>(), {0, 0, 1}});
    cases.push_back({"annex b, two bytes", std::make_unique<CNALReader_AnnexB>(), {0, 0}});
    cases.push_back({"annex b, empty", std::make_unique<CNALReader_AnnexB>(), {}});
    for (Case& c : cases) {
        Bytes buf = c.packet;
        // data() of an empty vector may be null. Reserving four bytes gives even the empty packets
        // a real address, while the size passed on stays 0.
        buf.reserve(4);
        EXPECT_EQ(codeOf([&] { c.reader->newPacket(buf.data(), static_cast<unsigned>(buf.size()), &pc); }), err::Syntax)
            << c.name;
        // A refused packet must leave nothing in the queue.
        EXPECT_FALSE(c.reader->extractOneNALU()) << c.name;
    }
}

TEST(NALReader, AnnexBStartCodesGiveTheSameSps)
{
    SpsFields f;
    f.pic_width_in_mbs_minus1 = 21;
    const Bytes sps = makeSPS(f);
    for (bool four : {true, false}) {
        CParamCenter pc;
        // A nonzero marker for the active SPS. Receiving an SPS must reset it to -1, so that stale
        // decoder settings are not kept for a set whose content may have changed.
        pc.seq_parameter_set_id = 5;
        Bytes packet = annexB(sps, four);
        CNALReader_AnnexB r;
        // getNALInfo() has to run before newPacket(), which may rewrite the buffer from its first
        // byte and so overwrite the start code.
        EXPECT_EQ(r.getNALInfo(packet.data(), static_cast<unsigned>(packet.size())), 0x67);
        r.newPacket(packet.data(), static_cast<unsigned>(packet.size()), &pc);
        EXPECT_FALSE(r.extractOneNALU()) << "parameter sets are never queued";
        EXPECT_EQ(pc.seq_parameter_set_id, -1);
        SNALU* stored = nullptr;
        CNALUContainer dummy(false);
        PpsFields pf;
        // getSPS() finds an SPS through a PPS that refers to it, so a matching PPS is stored first
        // to reach the set under test.
        Bytes pps = makePPS(pf);
        pc.addPPS(pps.data(), static_cast<int>(pps.size()));
        stored = pc.getSPS(pc.getPPS(0));
        ASSERT_NE(stored, nullptr) << four;
        EXPECT_EQ(Bytes(stored->data, stored->data + stored->length), sps) << four;
    }
}

TEST(NALReader, AnnexBRemovesEmulationPreventionInPlace)
{
    // Contains 00 00 01 and 00 00 00, both of which annexB() has to break up with a 03. The size
    // check below proves that bytes were inserted, as otherwise the removal would go untested.
    const Bytes nal = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
    Bytes packet = annexB(nal);
    ASSERT_GT(packet.size(), nal.size() + 4);
    CParamCenter pc;
    CNALReader_AnnexB r;
    r.newPacket(packet.data(), static_cast<unsigned>(packet.size()), &pc);
    EXPECT_EQ(queued(r), (std::vector<Bytes>{nal}));
    EXPECT_EQ(r.queue().head()->data, packet.data());  // rewritten at the packet's start
}

TEST(ParamSetStore, LengthAndIdLimits)
{
    CParamCenter pc;
    SpsFields longSps;
    longSps.padding_bytes = 125;
    Bytes sps130 = makeSPS(longSps);
    // Makes sure the unit really is longer than 128 bytes before the length error is expected.
    ASSERT_GT(sps130.size(), 128u);
    CNALReader r;
    EXPECT_EQ(codeOf([&] { r.newPacket(sps130.data(), static_cast<unsigned>(sps130.size()), &pc); }), err::ParamSetLength);

    struct Case {
        const char* name;
        Bytes nal;
        int code;
    };
    SpsFields s31;
    s31.seq_parameter_set_id = 31;
    SpsFields s32;
    s32.seq_parameter_set_id = 32;
    PpsFields p255;
    p255.pic_parameter_set_id = 255;
    PpsFields p256;
    p256.pic_parameter_set_id = 256;
    // codeOf() yields 0 when nothing is thrown. The ids are tried on both sides of their limits,
    // 31 and 32 for an SPS, 255 and 256 for a PPS. The cut SPS stops after three bytes behind the
    // header, just where the id would begin.
    const Case cases[] = {
        {"sps id 31", makeSPS(s31), 0},
        {"sps id 32", makeSPS(s32), err::ParamSetId},
        {"pps id 255", makePPS(p255), 0},
        {"pps id 256", makePPS(p256), err::ParamSetId},
        {"sps cut before its id", {0x67, 0x42, 0x00, 0x1E}, err::Syntax},
        {"pps of its header byte only", {0x68}, err::Syntax},
    };
    for (const Case& c : cases) {
        Bytes buf = c.nal;
        // One reader and one parameter centre serve all cases, so each accepted set after a
        // refused one also shows that an error does not block later packets.
        EXPECT_EQ(codeOf([&] { r.newPacket(buf.data(), static_cast<unsigned>(buf.size()), &pc); }), c.code) << c.name;
    }
    // PPS 255 was accepted before the last refusals and must still be stored after them.
    EXPECT_NE(pc.getPPS(255), nullptr);
}

TEST(ParamSetStore, PpsTooShortToNameItsSpsNamesNone)
{
    CParamCenter pc;
    SpsFields sf;
    Bytes sps = makeSPS(sf);
    // With an SPS present, a null result below can come from the PPS alone and not from an empty
    // store.
    pc.addSPS(sps.data(), static_cast<int>(sps.size()));
    // The first bit of 0x80 is the code for id 0, and the seven zeros behind it form no complete
    // code, so the SPS id cannot be read. It must not silently count as 0.
    const Bytes shortPps = {0x68, 0x80};  // pic_parameter_set_id 0, nothing after it
    pc.addPPS(shortPps.data(), static_cast<int>(shortPps.size()));
    ASSERT_NE(pc.getPPS(0), nullptr);
    EXPECT_EQ(pc.getSPS(pc.getPPS(0)), nullptr);
    EXPECT_EQ(pc.getSPS(nullptr), nullptr);
}

// ---------------------------------------------------------------- RTP

namespace {

struct RtpFixture {
    CParamCenter pc;
    CNALReader_RTP reader;
    int feed(Bytes packet)
    {
        // The packet is stored before it is parsed, since queued units may point into it. When the
        // outer vector grows, it moves the inner vectors and their heap blocks stay where they
        // are, so earlier pointers remain valid.
        packets.push_back(std::move(packet));
        Bytes& p = packets.back();
        return codeOf([&] { reader.newPacket(p.data(), static_cast<unsigned>(p.size()), &pc); });
    }
    std::vector<Bytes> drain()
    {
        // Copy first, then clear: the next drain() returns just what was queued since this one.
        std::vector<Bytes> out = queued(reader);
        reader.clearQueue();
        return out;
    }
    std::vector<Bytes> packets;  // stable storage for the queue's pointers
};

// Builds one fragment of a unit. The first byte keeps the top three bits of the NAL header and
// takes type 28; the second holds the start flag, the end flag and the original type. For header
// 0x41 a start fragment begins 5C 81. As the header travels in these two bytes, the payload of a
// start fragment is taken from index 1.
Bytes fuA(const Bytes& nal, std::size_t from, std::size_t to, bool start, bool end)
{
    Bytes p = {static_cast<unsigned char>((nal[0] & 0xE0) | 28),
               static_cast<unsigned char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
    p.insert(p.end(), nal.begin() + static_cast<long>(from), nal.begin() + static_cast<long>(to));
    return p;
}

// Builds an aggregation packet. Each unit is preceded by a 16-bit size, high byte first, and by
// unitExtra filler bytes that the size does not count. Types other than 24 carry a two-byte
// decoding order number after the type byte.
Bytes stap(int type, const std::vector<Bytes>& nals, int unitExtra)
{
    Bytes p = {static_cast<unsigned char>(type)};
    if (type != 24)
        p.insert(p.end(), {0, 1});  // DON base
    for (const Bytes& n : nals) {
        p.push_back(static_cast<unsigned char>(n.size() >> 8));
        p.push_back(static_cast<unsigned char>(n.size()));
        for (int i = 0; i < unitExtra; ++i)
            p.push_back(0x11);
        p.insert(p.end(), n.begin(), n.end());
    }
    return p;
}

Bytes cut(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

// Makes a slice that passes through the reader unchanged. Neighbouring bytes differ by 7 modulo
// 256, so two zeros never touch and no emulation prevention is found; the final 0x80 keeps the end
// from being trimmed as trailing zeros. n must be at least 1.
Bytes bigSlice(std::size_t n)
{
    Bytes nal(n);
    nal[0] = 0x41;
    for (std::size_t i = 1; i < n; ++i)
        nal[i] = static_cast<unsigned char>(i * 7 + 1);
    nal.back() = 0x80;
    return nal;
}

} // namespace

TEST(RtpReader, HeaderFieldsAndSinglePackets)
{
    RtpFixture f;
    // The last argument puts two 4-byte CSRC entries behind the 12-byte fixed header, so the
    // payload starts at offset 20. The reader must skip them to find the slice.
    EXPECT_EQ(f.feed(rtpPacket(0x1234, 0xA0B0C0D0, kSlice, 2)), 0);
    EXPECT_EQ(f.reader.getRtpSeqNum(), 0x1234);
    EXPECT_EQ(f.reader.getRtpTimeStamp(), 0xA0B0C0D0u);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{kSlice}));
    const Bytes p = rtpPacket(1, 2, kSlice, 1);
    EXPECT_EQ(f.reader.getNALInfo(p.data(), static_cast<unsigned>(p.size())), 0x65);
    // 11 bytes are one short of the fixed RTP header. Here the answer is 0, not an exception as
    // from newPacket().
    EXPECT_EQ(f.reader.getNALInfo(p.data(), 11), 0);
    // Emulation prevention is removed from single packets.
    EXPECT_EQ(f.feed(rtpPacket(2, 2, {0x41, 0x00, 0x00, 0x03, 0x02, 0x80})), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{{0x41, 0x00, 0x00, 0x02, 0x80}}));
}

TEST(RtpReader, AggregationQueuesOnlyTheSlice)
{
    SpsFields sf;
    PpsFields pf;
    const Bytes sps = makeSPS(sf);
    const Bytes pps = makePPS(pf);
    struct Case {
        int type;
        int unitExtra;
    };
    // The extra bytes per unit are one for the order number difference plus the timestamp offset,
    // two bytes in type 26 and three in type 27, hence 3 and 4.
    for (const Case c : {Case{24, 0}, Case{25, 0}, Case{26, 3}, Case{27, 4}}) {
        RtpFixture f;
        // Markers for the active ids; storing the two sets from the packet must reset both to -1.
        f.pc.pic_parameter_set_id = 3;
        f.pc.seq_parameter_set_id = 3;
        EXPECT_EQ(f.feed(rtpPacket(9, 90, stap(c.type, {sps, pps, kSlice}, c.unitExtra))), 0) << c.type;
        EXPECT_EQ(f.drain(), (std::vector<Bytes>{kSlice})) << c.type;
        EXPECT_EQ(f.pc.pic_parameter_set_id, -1);
        EXPECT_EQ(f.pc.seq_parameter_set_id, -1);
        ASSERT_NE(f.pc.getPPS(0), nullptr);
        EXPECT_NE(f.pc.getSPS(f.pc.getPPS(0)), nullptr);
    }
}

TEST(RtpReader, FragmentsReassemble)
{
    const Bytes nal = bigSlice(1000);
    RtpFixture f;
    uint16_t seq = 100;
    // For 1000 bytes the fragments start at 1, 301, 601 and 901, the last with 99 bytes. The start
    // flag goes with the first and the end flag with the one that reaches the end of the unit.
    for (std::size_t at = 1; at < nal.size(); at += 300) {
        const std::size_t to = std::min(nal.size(), at + 300);
        EXPECT_EQ(f.feed(rtpPacket(seq++, 7, fuA(nal, at, to, at == 1, to == nal.size()))), 0);
    }
    // The comparison includes byte 0, which was in no payload and had to be rebuilt from the two
    // fragment header bytes.
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{nal}));

    // FU-B: the start fragment carries a decoding order number behind the FU header.
    Bytes start = fuA(nal, 1, 500, true, false);
    start[0] = static_cast<unsigned char>((start[0] & 0xE0) | 29);
    // Index 2 is directly behind the two fragment header bytes. The reader must skip these two
    // bytes, or they would end up in the unit as payload.
    start.insert(start.begin() + 2, {0x00, 0x07});
    EXPECT_EQ(f.feed(rtpPacket(seq++, 8, start)), 0);
    EXPECT_EQ(f.feed(rtpPacket(seq++, 8, fuA(nal, 500, nal.size(), false, true))), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{nal}));
}

// Joining a stream in the middle of a unit is not an error: both fragments return 0 and leave the
// queue empty. The sequence numbers are consecutive, so it is the missing start that causes the
// drop and not a gap.
TEST(RtpReader, LostStartFragmentDropsUntilTheNextStart)
{
    const Bytes nal = bigSlice(600);
    RtpFixture f;
    EXPECT_EQ(f.feed(rtpPacket(1, 5, fuA(nal, 200, 400, false, false))), 0);
    EXPECT_EQ(f.feed(rtpPacket(2, 5, fuA(nal, 400, 600, false, true))), 0);
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(f.feed(rtpPacket(3, 6, fuA(nal, 1, 300, true, false))), 0);
    EXPECT_EQ(f.feed(rtpPacket(4, 6, fuA(nal, 300, 600, false, true))), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{nal}));
}

TEST(RtpReader, SequenceGapAbandonsTheOpenUnit)
{
    const Bytes nal = bigSlice(900);
    RtpFixture f;
    EXPECT_EQ(f.feed(rtpPacket(65534, 5, fuA(nal, 1, 300, true, false))), 0);
    // 65535 lost; 0 follows after the wrap.
    EXPECT_EQ(f.feed(rtpPacket(0, 5, fuA(nal, 600, 900, false, true))), 0);
    EXPECT_TRUE(f.drain().empty());
    // A single packet after the abandoned unit is taken normally.
    EXPECT_EQ(f.feed(rtpPacket(1, 6, kSlice)), 0);
    // Had the gap left the unit open, this packet would have been refused with RtpUnitOpen.
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{kSlice}));
    // Consecutive numbers across the wrap keep a unit whole.
    EXPECT_EQ(f.feed(rtpPacket(65535, 7, fuA(nal, 1, 450, true, false))), 0);
    // Sequence numbers are 16 bits wide, so 0 directly follows 65535 and must not be taken for a
    // gap.
    EXPECT_EQ(f.feed(rtpPacket(0, 7, fuA(nal, 450, 900, false, true))), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{nal}));
}

TEST(RtpReader, ErrorCodes)
{
    const Bytes nal = bigSlice(400);
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // fed first, each must succeed
        Bytes packet;
        int code;
    };
    // 0x7C carries type 28 and 0x85 sets the start flag with type 5. The type 29 variant below has
    // one byte behind these two, too few for its two-byte order number.
    Bytes fuOnlyHeaders = {0x7C, 0x85};
    Bytes fuBNoDon = {0x7D, 0x85, 0x00};
    Bytes overrun = stap(24, {kSlice}, 0);
    // Byte 2 is the low byte of the first unit's size. It goes from 6 to 7 while the packet still
    // holds six bytes.
    overrun[2] = static_cast<unsigned char>(overrun[2] + 1);  // size one beyond the packet
    Bytes emptyUnit = {24, 0x00, 0x00};
    std::vector<Bytes> sixtyFour;
    // One start fragment and 63 middle ones, with sequence numbers 1 to 64, fill the unit to the
    // largest count accepted. The case itself adds number 65.
    sixtyFour.push_back(rtpPacket(1, 9, fuA(nal, 1, 3, true, false)));
    for (int i = 1; i < 64; ++i)
        sixtyFour.push_back(rtpPacket(static_cast<uint16_t>(1 + i), 9, fuA(nal, 3, 5, false, false)));
    // Three CSRC entries make 12 + 12 = 24 bytes with no payload behind them; fifteen would need
    // 72 bytes and the packet is cut to 20. The type 26 packet announces a unit of 4 bytes but
    // ends after one of its three extra bytes.
    const Case cases[] = {
        {"11 bytes", {}, Bytes(11, 0x80), err::RtpShort},
        {"CSRC list fills the packet", {}, rtpPacket(1, 1, {}, 3), err::RtpShort},
        {"CSRC list past the end", {}, cut(rtpPacket(1, 1, {}, 15), 20), err::RtpShort},
        {"FU-A without payload", {}, rtpPacket(1, 1, fuOnlyHeaders), err::RtpFragmentEmpty},
        {"FU-B start without payload", {}, rtpPacket(1, 1, fuBNoDon), err::RtpFragmentEmpty},
        {"aggregation unit past the end", {}, rtpPacket(1, 1, overrun), err::RtpAggregation},
        {"aggregation unit header past the end", {}, rtpPacket(1, 1, {26, 0, 1, 0, 4, 0x11}), err::RtpAggregation},
        {"empty aggregation unit", {}, rtpPacket(1, 1, emptyUnit), err::Syntax},
        {"single packet inside a unit", {rtpPacket(1, 9, fuA(nal, 1, 100, true, false))}, rtpPacket(2, 9, kSlice), err::RtpUnitOpen},
        {"aggregation inside a unit", {rtpPacket(1, 9, fuA(nal, 1, 100, true, false))}, rtpPacket(2, 9, stap(24, {kSlice}, 0)), err::RtpUnitOpen},
        {"65th fragment", sixtyFour, rtpPacket(65, 9, fuA(nal, 5, 7, false, true)), err::RtpTooManyFragments},
        {"timestamp change", {rtpPacket(1, 9, fuA(nal, 1, 100, true, false))}, rtpPacket(2, 10, fuA(nal, 100, 400, false, true)), err::RtpTimestamp},
        {"type 30", {}, rtpPacket(1, 1, {0x1E, 0x00, 0x01}), err::NalUnitType},
        {"type 31", {}, rtpPacket(1, 1, {0x1F, 0x00, 0x01}), err::NalUnitType},
    };
    for (const Case& c : cases) {
        // Each case gets a new reader, because a fragment unit left open by one case would change
        // the result of the next.
        RtpFixture f;
        for (const Bytes& b : c.before)
            ASSERT_EQ(f.feed(b), 0) << c.name;
        EXPECT_EQ(f.feed(c.packet), c.code) << c.name;
    }
}

TEST(RtpReader, AbandonedUnitsLeaveTheReaderUsable)
{
    const Bytes nal = bigSlice(400);
    RtpFixture f;
    ASSERT_EQ(f.feed(rtpPacket(1, 9, fuA(nal, 1, 100, true, false))), 0);
    // The error also closes the open unit. That is why the end fragment that follows is dropped
    // quietly instead of completing a unit.
    EXPECT_EQ(f.feed(rtpPacket(2, 9, kSlice)), err::RtpUnitOpen);
    EXPECT_TRUE(f.drain().empty()) << "the single packet is not used";
    // The abandoned unit's end fragment is dropped; the next packet is taken.
    EXPECT_EQ(f.feed(rtpPacket(3, 9, fuA(nal, 100, 400, false, true))), 0);
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(f.feed(rtpPacket(4, 9, kSlice)), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{kSlice}));

    // After a refused 65th fragment the unit is closed; a new start works.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(f.feed(rtpPacket(static_cast<uint16_t>(10 + i), 11, fuA(nal, 1 + i, 2 + i, i == 0, false))), 0);
    // The 64 fragments carry bytes 1 to 64 one at a time, so this one would complete the unit
    // exactly. It is refused for the count alone.
    EXPECT_EQ(f.feed(rtpPacket(74, 11, fuA(nal, 65, 400, false, true))), err::RtpTooManyFragments);
    EXPECT_EQ(f.feed(rtpPacket(75, 12, fuA(nal, 1, 200, true, false))), 0);
    EXPECT_EQ(f.feed(rtpPacket(76, 12, fuA(nal, 200, 400, false, true))), 0);
    EXPECT_EQ(f.drain(), (std::vector<Bytes>{nal}));
}

// ---------------------------------------------------------------- bounds

namespace {
// A buffer whose end touches an inaccessible page: any read beyond it faults.
class GuardedBuffer {
public:
    // Maps two adjacent pages and removes all access from the second, so the boundary between them
    // acts as the end of the buffer.
    GuardedBuffer()
    {
        m_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        m_base = static_cast<unsigned char*>(mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(m_base, MAP_FAILED);
        EXPECT_EQ(mprotect(m_base + m_page, m_page, PROT_NONE), 0);
    }
    ~GuardedBuffer() { munmap(m_base, 2 * m_page); }
    // Puts the bytes flush against the boundary: with 4096-byte pages, three bytes go to offset
    // 4093. An empty input yields the boundary address itself, where the first read faults. Each
    // call overwrites the previous content, and the input must not exceed one page.
    unsigned char* place(const Bytes& b)
    {
        unsigned char* p = m_base + m_page - b.size();
        if (!b.empty())
            std::memcpy(p, b.data(), b.size());
        return p;
    }

private:
    unsigned char* m_base = nullptr;
    std::size_t m_page = 0;
};

// Reads every queued unit to its end with ue() and u(); only codec errors may result.
void readAll(CNALReader& r)
{
    while (r.extractOneNALU()) {
        try {
            // Each pass consumes at least 4 bits, one for the shortest ue() and three for u(3).
            // 200 passes need 100 bytes, more than any seed here holds, so the loop is left
            // through the reader's exception.
            for (int i = 0; i < 200; ++i) {
                r.moreData();
                r.ue();
                r.u(3);
            }
        } catch (const H264Exception&) {
        }
        // Runs after an exception as well; without it the same unit would be extracted again and
        // the outer loop would not end.
        r.popNALU();
    }
}
} // namespace

TEST(NALReader, NeverReadsPastTheEndOfAGuardedPacket)
{
    GuardedBuffer guard;
    const Bytes seeds[] = {
        {0x65}, {0x65, 0x00}, {0x65, 0x01, 0x00}, {0x41, 0xFF, 0xFF}, {0x41, 0x00, 0x00, 0x03},
        {0x00, 0x00, 0x00, 0x01, 0x41, 0x80}, {0x00, 0x00, 0x01, 0x41}, {0x00, 0x00, 0x00, 0x01, 0x41},
        {0x67, 0x42, 0x00, 0x1E}, {0x68}, {0x68, 0xCE},
    };
    for (const Bytes& s : seeds) {
        for (std::size_t cut = 1; cut <= s.size(); ++cut) {
            const Bytes b(s.begin(), s.begin() + static_cast<long>(cut));
            CParamCenter pc;
            CNALReader plain;
            unsigned char* p = guard.place(b);
            // The returned code is ignored, since many of these prefixes are invalid. The test
            // passes as long as no access touches the guard page and no other exception type
            // escapes.
            codeOf([&] { plain.newPacket(p, static_cast<unsigned>(b.size()), &pc); });
            readAll(plain);
            CNALReader_AnnexB ab;
            // The bytes are placed again so that the second reader gets them unmodified. The first
            // reader's queue has been emptied by readAll() by then, so nothing still refers to the
            // overwritten area.
            p = guard.place(b);
            codeOf([&] { ab.newPacket(p, static_cast<unsigned>(b.size()), &pc); });
            readAll(ab);
        }
    }
    // RTP: every prefix of single, aggregation and fragment packets.
    const Bytes rtpSeeds[] = {
        rtpPacket(1, 1, kSlice), rtpPacket(1, 1, stap(24, {kSlice, kSlice}, 0), 2),
        rtpPacket(1, 1, stap(27, {kSlice}, 4)), rtpPacket(1, 1, {0x7C, 0xC5, 0x88}),
        rtpPacket(1, 1, {0x7D, 0xC5, 0x00, 0x01, 0x88}),
    };
    for (const Bytes& s : rtpSeeds) {
        // Starts at 0, unlike the loop above, so the RTP reader is also given a packet with no
        // readable byte at all.
        for (std::size_t cut = 0; cut <= s.size(); ++cut) {
            const Bytes b(s.begin(), s.begin() + static_cast<long>(cut));
            CParamCenter pc;
            CNALReader_RTP r;
            unsigned char* p = guard.place(b);
            r.getNALInfo(p, static_cast<unsigned>(b.size()));
            codeOf([&] { r.newPacket(p, static_cast<unsigned>(b.size()), &pc); });
            readAll(r);
        }
    }
}
