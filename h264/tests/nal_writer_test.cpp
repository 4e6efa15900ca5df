// The NAL writers: bit storing, unit closing, start codes, emulation prevention,
// collect mode and buffer growth, read back through the decoder's NAL readers.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CNALReader.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "H264BitWriter.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// Everything the callback received, in order; (null, 0) is kept as an empty entry
// with the flag set.
struct Sink {
    // Both vectors grow by one entry per call, so index i describes the same call in each.
    std::vector<Bytes> units;
    std::vector<bool> dummy;
    // Static, so that it can be passed as a plain function pointer; the sink itself comes back
    // through user. The bytes are copied during the call, which keeps the record independent of
    // what the writer later does with its buffer.
    static bool receive(void* user, const unsigned char* data, int length)
    {
        auto* s = static_cast<Sink*>(user);
        s->dummy.push_back(data == nullptr);
        s->units.emplace_back(data == nullptr ? Bytes{} : Bytes(data, data + length));
        return true;
    }
};

// A unit's bits as written: the header byte, then fields of 1 to 32 bits.
struct Fields {
    uint8_t header = 0x65;
    std::vector<std::pair<unsigned, uint32_t>> bits;
};

// A higher zeroBias makes more fields zero, which creates the long zero runs that call for
// emulation prevention. The generator is passed by reference, so successive calls give different
// fields from one fixed seed.
Fields randomFields(std::mt19937& rng, int count, double zeroBias)
{
    Fields f;
    std::uniform_int_distribution<unsigned> len(1, 32);
    std::bernoulli_distribution zero(zeroBias);
    for (int i = 0; i < count; ++i) {
        const unsigned n = len(rng);
        // The value is masked to its width, for n = 5 with 31, because the tests compare it with
        // what the reader returns. Width 32 has its own mask, as shifting a 32-bit value by 32 is
        // undefined.
        const uint32_t v = zero(rng) ? 0u : static_cast<uint32_t>(rng()) & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
        f.bits.emplace_back(n, v);
    }
    return f;
}

// Leaves the unit open on purpose: the caller closes it with finishNALU() and can look at the
// writer's state before that.
void writeFields(CNALWriter& w, const Fields& f)
{
    w.startNALU(f.header);
    for (const auto& [n, v] : f.bits)
        w.putBits(n, v);
}

// The same fields through the test kit's independent bit writer, as a bare NAL unit.
Bytes expectedUnit(const Fields& f)
{
    H264BitWriter b;
    b.u(8, f.header);
    for (const auto& [n, v] : f.bits)
        b.u(static_cast<int>(n), v);
    // Appends the stop bit and the alignment zeros, which finishNALU() has to produce on its own
    // in the writer under test.
    b.trailing();
    return b.bytes();
}

std::string hex(const Bytes& b)
{
    std::string s;
    // Two digits, a space and the terminating zero fill the four bytes exactly. Every byte is
    // followed by a space, which is why the expected strings below end with one.
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

} // namespace

TEST(NalWriter, EmulationPreventionCases)
{
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;
    };
    // A 03 is inserted when two zeros have been written and the next byte is 03 or less. The
    // inserted byte ends the run: for 00 00 00 00 01 one goes before the third zero and, after two
    // more zeros, another before the 01. Zeros at the end of the input get no 03 behind them.
    const Case cases[] = {
        {"00 00 00 00 01", {0, 0, 0, 0, 1}, {0, 0, 3, 0, 0, 3, 1}},
        {"00 00 01", {0, 0, 1}, {0, 0, 3, 1}},
        {"00 00 02", {0, 0, 2}, {0, 0, 3, 2}},
        {"00 00 03", {0, 0, 3}, {0, 0, 3, 3}},
        {"00 00 04 is left", {0, 0, 4}, {0, 0, 4}},
        {"00 01 00 00 is left", {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"the 03 counts as output", {0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0}},
        {"one zero between", {0, 0, 5, 0, 0, 0}, {0, 0, 5, 0, 0, 3, 0}},
    };
    for (const Case& c : cases) {
        // protectedSize() gives the room to allocate before the call, and the returned count then
        // cuts the buffer to what was written.
        Bytes out(CNALWriter::protectedSize(c.in.size()));
        out.resize(CNALWriter::emulationPrevention(out.data(), c.in.data(), c.in.size()));
        EXPECT_EQ(hex(out), hex(c.out)) << c.name;
    }
}

TEST(NalWriter, EmulationPreventionUndoneByTheReaderAndWorstCaseFits)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + rng() % 300;
        Bytes in(n);
        for (auto& b : in)
            b = (rng() % 4 == 0) ? static_cast<unsigned char>(rng() % 4) : 0;  // mostly zeros, some 01-03
        Bytes out(CNALWriter::protectedSize(n), 0xEE);
        const std::size_t m = CNALWriter::emulationPrevention(out.data(), in.data(), n);
        // Beyond the worst-case payload there must be four spare bytes, enough for the longest
        // start code.
        ASSERT_LE(m + 4, CNALWriter::protectedSize(n));
        // A remaining 00 00 03 is allowed, since that is the inserted pattern itself; 00, 01 or 02
        // after two zeros is not.
        for (std::size_t i = 2; i < m; ++i)
            ASSERT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && out[i] <= 2) << "start-code pattern left at " << i;
        const unsigned back = CNALReader::removeEmulationPrevention(out.data(), out.data(), static_cast<unsigned>(m));
        ASSERT_EQ(Bytes(out.begin(), out.begin() + back), in) << round;
    }
    // All zeros: the worst case, one 03 for every two bytes.
    Bytes zeros(1000, 0);
    Bytes out(CNALWriter::protectedSize(zeros.size()));
    // A 03 goes before the 3rd, 5th and so on up to the 999th zero. That makes 499 insertions, and
    // none follows the last pair.
    EXPECT_EQ(CNALWriter::emulationPrevention(out.data(), zeros.data(), zeros.size()), 1499u);
}

TEST(NalWriter, BitsAreStoredMostSignificantFirstAndClosedWithTheStopBit)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        const Fields f = randomFields(rng, 1 + round * 7, 0.3);
        Sink sink;
        CNALWriter w;
        // With 0 as the first argument the unit reaches the callback from within finishNALU(), so
        // the sink can be checked right after it.
        w.init(0, 1250, &Sink::receive, &sink);
        writeFields(w, f);
        const int n = w.finishNALU(true, false, 0);
        ASSERT_EQ(sink.units.size(), 1u);
        EXPECT_EQ(sink.units[0], expectedUnit(f)) << round;
        EXPECT_EQ(n, static_cast<int>(sink.units[0].size()));
    }
    // Header 0x65, then 1 0 1: 0x65 then 1011 0000 (stop bit, then alignment zeros).
    Sink sink;
    CNALWriter w;
    w.init(0, 1250, &Sink::receive, &sink);
    w.startNALU(0x65);
    w.putBits(3, 5);
    // 8 header bits and 3 payload bits; the stop bit is added later, when the unit is closed.
    EXPECT_EQ(w.bitsWritten(), 11u);
    w.finishNALU(false, false, 0);
    EXPECT_EQ(hex(sink.units.at(0)), "65 b0 ");
    // A unit already byte aligned gets a whole stop byte.
    w.startNALU(0x67);
    w.putBits(8, 0x42);
    w.finishNALU(false, false, 0);
    EXPECT_EQ(hex(sink.units.at(1)), "67 42 80 ");
}

TEST(NalWriter, AnnexBStartCodes)
{
    struct Case {
        const char* name;
        uint8_t header;
        bool first;
        int startCode;
    };
    // The unit type is the low five bits of the header, so 0x65 is type 5 and 0x12 is type 18. The
    // long start code is expected for types 6 to 9 and 14 to 18 and for the first slice of a
    // picture. Types 1, 5 and 19 get the short one otherwise.
    const Case cases[] = {
        {"SPS", 0x67, false, 4},        {"PPS", 0x68, false, 4},
        {"SEI", 0x06, false, 4},        {"access unit delimiter", 0x09, false, 4},
        {"type 14", 0x0E, false, 4},    {"type 18", 0x12, false, 4},
        {"first slice", 0x65, true, 4}, {"first P slice", 0x21, true, 4},
        {"later IDR slice", 0x65, false, 3}, {"later P slice", 0x01, false, 3},
        {"type 19", 0x13, false, 3},
    };
    for (const Case& c : cases) {
        Sink sink;
        CNALWriter_AnnexB w;
        w.init(0, 1250, &Sink::receive, &sink);
        w.startNALU(c.header);
        w.putBits(16, 0xABCD);
        // The returned length includes the start code, as the comparison with the delivered unit
        // shows.
        const int n = w.finishNALU(c.first, false, 0);
        ASSERT_EQ(sink.units.size(), 1u) << c.name;
        const Bytes& u = sink.units[0];
        EXPECT_EQ(n, static_cast<int>(u.size())) << c.name;
        Bytes code(static_cast<std::size_t>(c.startCode - 1), 0);
        code.push_back(1);
        EXPECT_EQ(Bytes(u.begin(), u.begin() + c.startCode), code) << c.name;
        EXPECT_EQ(u[static_cast<std::size_t>(c.startCode)], c.header) << c.name;
    }
}

// Framing 0 carries exactly what framing 1 carries once its start code and
// emulation prevention are taken off; both read back through the decoder's readers.
TEST(NalWriter, BareUnitEqualsAnnexBWithoutStartCodeAndEmulationPrevention)
{
    std::mt19937 rng(3);
    int protectedUnits = 0;
    for (int round = 0; round < 60; ++round) {
        // Up to 400 fields of up to 32 bits can reach 1600 bytes, well over the 512 given to
        // init(), so some rounds also write past the slice size.
        Fields f = randomFields(rng, 1 + static_cast<int>(rng() % 400), 0.7);
        // Both headers are slice types, so the start code length depends on the first argument of
        // finishNALU() alone: four bytes in every third round, three in the others.
        f.header = round % 2 ? 0x65 : 0x01;
        Sink bare, framedSink;
        CNALWriter w0;
        CNALWriter_AnnexB w1;
        w0.init(0, 512, &Sink::receive, &bare);
        w1.init(0, 512, &Sink::receive, &framedSink);
        writeFields(w0, f);
        writeFields(w1, f);
        w0.finishNALU(round % 3 == 0, false, 0);
        w1.finishNALU(round % 3 == 0, false, 0);
        ASSERT_EQ(bare.units.size(), 1u);
        ASSERT_EQ(framedSink.units.size(), 1u);
        const Bytes& plain = bare.units[0];
        Bytes framed = framedSink.units[0];
        EXPECT_EQ(plain, expectedUnit(f));
        EXPECT_EQ(framed, annexB(plain, round % 3 == 0))
            << "the test kit's framing of the bare unit";
        // Counts the rounds in which bytes were inserted, by taking the start code off the framed
        // length. The final check on this counter keeps the test from passing on data that needed
        // no protection.
        if (framed.size() - (round % 3 == 0 ? 4 : 3) != plain.size())
            ++protectedUnits;

        // The decoder's readers see the same bits in both.
        CParamCenter center;
        CNALReader r0;
        Bytes plainCopy = plain;
        r0.newPacket(plainCopy.data(), static_cast<unsigned>(plainCopy.size()), &center);
        ASSERT_TRUE(r0.extractOneNALU());
        CNALReader_AnnexB r1;
        // The Annex B reader removes the 03 bytes inside framed itself, so the comparisons of the
        // framed bytes have to come before this call.
        r1.newPacket(framed.data(), static_cast<unsigned>(framed.size()), &center);
        ASSERT_TRUE(r1.extractOneNALU());
        ASSERT_EQ(r1.nalLength(), plain.size());
        for (const auto& [n, v] : f.bits) {
            ASSERT_EQ(r0.u(static_cast<int>(n)), v);
            ASSERT_EQ(r1.u(static_cast<int>(n)), v);
        }
        // With all fields read, the stop bit is all that is left in either unit.
        EXPECT_FALSE(r0.moreData());
        EXPECT_FALSE(r1.moreData());
    }
    EXPECT_GT(protectedUnits, 10) << "the content exercised emulation prevention";
}

TEST(NalWriter, CollectModeKeepsUnitsUntilOutputAndReusesElements)
{
    for (int framing = 0; framing < 2; ++framing) {
        Sink sink;
        std::unique_ptr<CNALWriter> w(framing == 0 ? new CNALWriter : new CNALWriter_AnnexB);
        // Mode 2 makes finishNALU() keep the units. They are sent by outputNALUs(), which is
        // called with the same mode.
        w->init(2, 600, &Sink::receive, &sink);
        std::mt19937 rng(5);
        // Later pictures run with elements that earlier ones have released. A stale length or
        // leftover bytes from a previous unit would show up in the comparison.
        for (int picture = 0; picture < 3; ++picture) {
            std::vector<Bytes> expected;
            for (int k = 0; k < 3; ++k) {
                // Growing units, so a pooled element is sometimes too small for its next unit.
                const Fields f = randomFields(rng, 20 + 150 * k + 40 * picture, 0.5);
                writeFields(*w, f);
                // The length is returned at once, start code included, although nothing has been
                // sent yet.
                const int n = w->finishNALU(false, false, 0);
                const Bytes bare = expectedUnit(f);
                expected.push_back(framing == 0 ? bare : annexB(bare, false));
                EXPECT_EQ(n, static_cast<int>(expected.back().size()));
            }
            EXPECT_TRUE(sink.units.empty()) << "nothing is sent before outputNALUs";
            unsigned short seq = 0;
            w->outputNALUs(2, &seq);
            ASSERT_EQ(sink.units, expected) << "framing " << framing << " picture " << picture;
            sink.units.clear();
            // The second call must find nothing to send; a unit still held here would be delivered
            // twice.
            w->outputNALUs(2, &seq);
            EXPECT_TRUE(sink.units.empty()) << "each unit is sent once";
        }
    }
}

TEST(NalWriter, DirectModeSendsAtOnceAndDummyPacketIsNullZero)
{
    for (int framing = 0; framing < 2; ++framing) {
        Sink sink;
        std::unique_ptr<CNALWriter> w(framing == 0 ? new CNALWriter : new CNALWriter_AnnexB);
        w->init(0, 600, &Sink::receive, &sink);
        w->startNALU(0x67);
        w->putBits(8, 0x42);
        w->finishNALU(false, false, 0);
        EXPECT_EQ(sink.units.size(), 1u);
        unsigned short seq = 0;
        // In direct mode nothing was kept back, so this call adds no unit to the sink.
        w->outputNALUs(0, &seq);
        EXPECT_EQ(sink.units.size(), 1u);
        w->writeDummyPacket();
        ASSERT_EQ(sink.units.size(), 2u);
        EXPECT_TRUE(sink.dummy[1]);
        EXPECT_TRUE(sink.units[1].empty());
    }
}

TEST(NalWriter, InitRefusesNoSizeOrNoCallback)
{
    Sink sink;
    struct Case {
        const char* name;
        int maxSize;
        PFNOutput callback;
    };
    // A size must be positive and a callback must be given. Each case breaks one of the two
    // conditions, so the error can be traced to it.
    const Case cases[] = {
        {"size 0", 0, &Sink::receive},
        {"negative size", -5, &Sink::receive},
        {"no callback", 1250, nullptr},
    };
    for (const Case& c : cases) {
        CNALWriter_AnnexB w;
        EXPECT_EQ(codeOf([&] { w.init(1, c.maxSize, c.callback, &sink); }), err::InvalidConfig) << c.name;
    }
}

TEST(NalWriter, BufferStartsBoundedAndGrowsForLargeUnits)
{
    Sink sink;
    CNALWriter_AnnexB w;
    w.init(0, 8 << 20, &Sink::receive, &sink);
    // Both capacities are the slice size plus 512 bytes of reserve, with the slice size capped at
    // 1 MiB: 8 MiB gives 1048576 + 512, and 512 gives 1024. The second init() shows that the same
    // writer can be set up again with a smaller buffer.
    EXPECT_EQ(w.capacity(), (1 << 20) + 512) << "a large slice size does not allocate up front";
    w.init(0, 512, &Sink::receive, &sink);
    EXPECT_EQ(w.capacity(), 1024);

    // A unit far beyond the buffer (an intra macroblock at QP 0 can pass the reserve).
    std::mt19937 rng(9);
    const Fields f = randomFields(rng, 40000, 0.8);
    writeFields(w, f);
    // Reaching the limit is a signal for the caller and does not stop the writer: every field is
    // still stored, and the unit must come out complete.
    EXPECT_TRUE(w.reachedLimit());
    const int n = w.finishNALU(true, false, 0);
    EXPECT_GT(w.capacity(), 1024);
    ASSERT_EQ(sink.units.size(), 1u);
    EXPECT_EQ(sink.units[0], annexB(expectedUnit(f), true));
    EXPECT_EQ(n, static_cast<int>(sink.units[0].size()));

    // The limit is the slice size itself.
    w.startNALU(0x01);
    // The buffer has grown by now, yet the limit still follows the slice size. 127 fields of 4
    // bytes make 508 bytes, and the next one brings the count to exactly 512, which already counts
    // as reached.
    for (int i = 0; i < 127; ++i)
        w.putBits(32, 0x12345678);
    EXPECT_FALSE(w.reachedLimit()) << "508 bytes stored";
    w.putBits(32, 0x12345678);
    EXPECT_TRUE(w.reachedLimit()) << "512 bytes stored";
}
